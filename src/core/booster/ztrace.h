/*
 * Times scopes into one process-wide buffer of up to kCap events, and only when the ZTRACE
 * environment variable is set. A ZTRACE macro declares a Scope that takes a start time when built
 * and records the label, the count, a thread hash and both times when destroyed. dump writes the
 * raw Ev records to the file named by ZTRACE and resets the count.
 */
#pragma once
// TEMPORARY timeline tracer (not to be committed).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <functional>

namespace ztrace {
struct Ev { std::uint64_t t0, t1; std::uint32_t tid; std::uint32_t label; std::uint64_t n; };
inline constexpr std::size_t kCap = 1u << 24;
inline Ev* events() { static Ev* e = static_cast<Ev*>(std::calloc(kCap, sizeof(Ev))); return e; }
inline std::atomic<std::size_t>& count() { static std::atomic<std::size_t> c{0}; return c; }
inline bool on() { static const bool o = std::getenv("ZTRACE") != nullptr; return o; }
inline std::uint64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
inline std::uint32_t tid() { thread_local std::uint32_t t = static_cast<std::uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0xffffffff); return t; }
inline void rec(std::uint32_t label, std::uint64_t n, std::uint64_t t0) {
    // Each event claims a slot with a relaxed fetch_add; past kCap the count keeps rising but the
    // event is dropped, which is why dump clamps with min.
    std::size_t i = count().fetch_add(1, std::memory_order_relaxed);
    if (i < kCap) events()[i] = Ev{t0, now(), tid(), label, n};
}
struct Scope {
    std::uint32_t label; std::uint64_t n; std::uint64_t t0;
    Scope(std::uint32_t l, std::uint64_t nn) : label(l), n(nn), t0(on() ? now() : 0) {}
    ~Scope() { if (on()) rec(label, n, t0); }
};
inline void dump() {
    if (!on()) return;
    FILE* f = std::fopen(std::getenv("ZTRACE"), "wb");
    std::size_t c = std::min(count().load(), kCap);
    std::fwrite(events(), sizeof(Ev), c, f);
    std::fclose(f);
    count() = 0;
}
}
#define ZT_CAT2(a, b) a##b
#define ZT_CAT(a, b) ZT_CAT2(a, b)
#define ZTRACE(label, n) ::ztrace::Scope ZT_CAT(zt_, __LINE__)(label, n)

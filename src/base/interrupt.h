// A pending Ctrl-C stops long native work between its steps. Loops over rounds, epochs, iterations or sweeps
// call check_interrupt() once per step; it throws (KeyboardInterrupt at the module boundary) and the work
// unwinds, leaving the caller's object as it was. Inside parallel work it also throws TaskCancelled once
// another task of the same call has failed. Without a module installed it does nothing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zandrel {

using InterruptCheck = void (*)();

// Set by the Python module when it loads; the libraries below it only call through it.
inline std::atomic<InterruptCheck> g_interrupt_check{nullptr};

// Thrown by check_interrupt() in a task whose call already failed elsewhere (its task group is cancelled): the
// task stops at once and the other task's error is the one the call reports.
struct TaskCancelled {};

inline void check_interrupt() {
    if (InterruptCheck check = g_interrupt_check.load(std::memory_order_relaxed)) check();
}

// About how many elementary operations may pass between two looks: a small fraction of a second of work.
inline constexpr std::uint64_t kInterruptWork = std::uint64_t{1} << 20;

// Counts work and calls Look each time about `Every` units of it have been done.
template <void (*Look)(), std::uint64_t Every = kInterruptWork> class WorkBudget {
public:
    void spend(std::uint64_t work) {
        used_ += work;
        if (used_ < Every) return;
        used_ = 0;
        Look();
    }

private:
    std::uint64_t used_ = 0;
};

// Looks for Ctrl-C each time about kInterruptWork has been done: for loops whose steps differ widely in size
// (a row of d values, a step of k draws), so short steps pay for no check and long ones still stop promptly.
using InterruptBudget = WorkBudget<check_interrupt>;

// `count` copies of `value`, written slice by slice with a look for Ctrl-C between slices: filling a buffer of
// gigabytes takes seconds. Check the count against memory first.
template <class T> std::vector<T> filled_vector(std::size_t count, const T& value) {
    std::vector<T> out;
    out.reserve(count);
    while (out.size() < count) {
        check_interrupt();
        out.resize(std::min<std::size_t>(count, out.size() + kInterruptWork), value);
    }
    return out;
}

} // namespace zandrel

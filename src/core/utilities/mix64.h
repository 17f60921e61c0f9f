// The 64-bit mixing steps shared by the seeded generators and hashes of the graph models: the SplitMix64
// increment and finaliser, and the xorshift hash that decides a dropout. All arithmetic wraps modulo 2^64.
#pragma once

#include <cstdint>

namespace zandrel::core {

inline constexpr std::uint64_t kSplitMixGamma = 0x9E3779B97F4A7C15ull;

// The SplitMix64 finaliser M(z).
constexpr std::uint64_t splitmix64_mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// seed XOR (counter * gamma), then one xorshift round 13, 7, 17.
constexpr std::uint64_t xorshift_counter_hash(std::uint64_t seed, std::uint64_t counter) {
    std::uint64_t h = seed ^ (counter * kSplitMixGamma);
    h ^= h << 13;
    h ^= h >> 7;
    h ^= h << 17;
    return h;
}

} // namespace zandrel::core

// SplitMix64, the seeded generator of the graph encoders, and the ways a draw becomes a number. Everything is
// wrapping 64-bit arithmetic and fixed single-precision steps, so equal seeds give bit-identical results.
#pragma once

#include "base/interrupt.h"
#include "core/utilities/mix64.h"

#include <cmath>
#include <cstdint>

namespace zandrel::neural {

using core::kSplitMixGamma;
using core::splitmix64_mix;

struct SplitMix64 {
    std::uint64_t state = 0;
    // Adds gamma to the state and returns M(state).
    std::uint64_t next() {
        state += kSplitMixGamma;
        return splitmix64_mix(state);
    }
};

// u(z): a weight in [-0.1 * scale, 0.1 * scale], in single precision and this order: f32(z) * 2^-64, * 2,
// - 1, * scale, * 0.1.
inline float symmetric_weight(std::uint64_t z, float scale) {
    float u = static_cast<float>(z) * 0x1p-64f;
    u = u * 2.0f;
    u = u - 1.0f;
    u = u * scale;
    return u * 0.1f;
}

// A node id from a draw: the draw's remainder modulo node_count, in integers. (Rounding the draw to a double
// first, as a floating remainder would, leaves it a multiple of 2^10 or 2^11, so with an even node count almost
// every candidate lands on a few ids.)
inline std::uint64_t node_from_draw(std::uint64_t z, std::uint64_t node_count) { return z % node_count; }

inline constexpr int kNegativeDraws = 32;

// One negative node for a source whose excluded set answers `excluded(id)`: up to 32 draws, then the smallest
// id not excluded (counting up from 0). The caller makes sure such an id exists.
template <class Excluded>
std::uint64_t draw_negative(SplitMix64& rng, std::uint64_t node_count, Excluded&& excluded) {
    for (int attempt = 0; attempt < kNegativeDraws; ++attempt) {
        const std::uint64_t candidate = node_from_draw(rng.next(), node_count);
        if (!excluded(candidate)) return candidate;
    }
    std::uint64_t id = 0;
    while (excluded(id))
        if ((++id & 0xFFFF) == 0) check_interrupt(); // a near-complete list is scanned id by id
    return id;
}

// The linear congruential generator of the graph forecasters' fixed projections: the state advances before
// each draw, and a draw is ((state >> 11) * 2^-53 * 2 - 1) * scale, uniform in [-scale, scale).
struct Lcg64 {
    std::uint64_t state = 0;
    double next_symmetric(double scale) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(state >> 11) * 0x1p-53 * 2.0 - 1.0) * scale;
    }
};

} // namespace zandrel::neural

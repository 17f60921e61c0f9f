/*
 * Derives a fixed vector from a key's bytes, a seed and a salt, and memoizes it per key in a
 * byte-ordered map. A later call for the same key returns the stored vector, whatever seed, dim or
 * salt it passes.
 */
#include "neural/forecasting/lane_embedding.h"

#include <cmath>

#include "base/allocation.h"
#include "base/interrupt.h"

namespace zandrel::neural {

std::vector<double> hashed_lane_embedding(std::string_view key, std::uint64_t seed, std::uint64_t dim,
                                          std::uint64_t salt) {
    std::uint64_t h = seed ^ salt;
    for (const char byte : key) {
        // The 64-bit product wraps, so the hash stays defined for keys of any length.
        h *= 16777619u;
        h ^= static_cast<unsigned char>(byte);
    }
    const double c = static_cast<double>(h) + 1.0;
    std::vector<double> v(checked_allocation_count<double>(dim));
    for (std::uint64_t i = 0; i < dim; ++i) {
        // The interrupt check runs once every 65536 entries; a dim of 0 returns an empty vector
        // without entering the loop.
        if ((i & 0xffff) == 0xffff) check_interrupt(); // only a very wide vector takes long
        v[i] = ((std::sin((static_cast<double>(i + 1) * c) * 0.037)) * 0.01) * 100.0;
    }
    return v;
}

const std::vector<double>& lane_key_embedding(LaneKeyCache& cache, const std::string& key, std::uint64_t seed,
                                              std::uint64_t dim, std::uint64_t salt) {
    // The lookup runs before any insertion, so emplace never meets an existing key, and the
    // returned reference stays valid as the map later grows.
    if (const auto it = cache.find(key); it != cache.end()) return it->second;
    return cache.emplace(key, hashed_lane_embedding(key, seed, dim, salt)).first->second;
}

} // namespace zandrel::neural

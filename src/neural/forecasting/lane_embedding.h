// Fixed vectors for the origin, destination and lane keys of the lane forecaster: derived from the key text
// and the seed alone, never trained, and cached per kind of key so that a key keeps its first vector.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::neural {

// The salt of each kind of key, combined with the seed so that one text gets a different vector per kind.
inline constexpr std::uint64_t kOriginKeySalt = 0;
inline constexpr std::uint64_t kDestinationKeySalt = 0xd057;
inline constexpr std::uint64_t kLaneKeySalt = 0x1a9e;

// Key text -> vector, keys in byte order.
using LaneKeyCache = std::map<std::string, std::vector<double>>;

// h = seed ^ salt, then per byte h = h * 16777619 (wrapping), h ^= byte; c = double(h) + 1 and
// v[i] = ((sin(((i + 1) * c) * 0.037)) * 0.01) * 100, in exactly that order. AllocationError for a dim that
// cannot be held.
std::vector<double> hashed_lane_embedding(std::string_view key, std::uint64_t seed, std::uint64_t dim,
                                          std::uint64_t salt);

// The cached vector of the key; computed and stored on first request only, whatever seed or dim later
// calls pass.
const std::vector<double>& lane_key_embedding(LaneKeyCache& cache, const std::string& key, std::uint64_t seed,
                                              std::uint64_t dim, std::uint64_t salt);

} // namespace zandrel::neural

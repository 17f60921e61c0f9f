// Per-row kernels that the directional-pair and temporal-entity models build on: their seeded initial
// weights, the additive pair effects and their shrunken estimates, and the attention score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "neural/deep/deep_network.h"

namespace zandrel::neural::deep {

using EffectMap = std::map<std::string, double>;

// Every value replaced by its f32 tanh.
void tanh_in_place(std::span<float> values);
// R rows of w values in [-s, s) from the MMIX linear congruential generator; the state is advanced before
// each value and carries over from row to row.
Rows lcg_uniform_rows(std::size_t rows, std::size_t width, double scale, std::uint64_t& state);
// Every value multiplied by 0.1.
void tenth_scaling(Rows& rows);

// "{source}->{target}"
std::string pair_key(std::string_view source_id, std::string_view target_id);
// global mean + pair, source and target effects; a key missing from its map adds 0.
double directional_pair_effect_score(std::string_view source_id, std::string_view target_id,
                                     double global_mean, const EffectMap& pair_weights,
                                     const EffectMap& source_weights, const EffectMap& target_weights);
// target - the effect score.
double directional_pair_effect_residual(double target, std::string_view source_id, std::string_view target_id,
                                        double global_mean, const EffectMap& pair_weights,
                                        const EffectMap& source_weights, const EffectMap& target_weights);

struct KeySum {
    double sum = 0.0;
    std::uint64_t count = 0;
};
// sum / (count + k) per key, in key order.
std::vector<std::pair<std::string, double>> shrunken_key_mean(const std::map<std::string, KeySum>& sums,
                                                              double k);

// tanh(q[i] * x[i] + k[i]) for i in [begin, end); the range lies within all three lists.
std::vector<double> attention_score(std::span<const double> query, std::span<const double> series,
                                    std::span<const double> key, std::size_t begin, std::size_t end);

} // namespace zandrel::neural::deep

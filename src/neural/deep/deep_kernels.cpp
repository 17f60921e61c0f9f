/*
 * Implements the small kernels declared alongside them. They cover f32 tanh over a span, seeded
 * uniform weight rows and their tenfold shrink, and the additive directional pair-effect score and
 * residual built from three keyed effect maps. They also cover per-key shrunken means and a
 * range-checked tanh attention score.
 */
#include "neural/deep/deep_kernels.h"

#include <cmath>

#include "neural/error.h"

namespace zandrel::neural::deep {

void tanh_in_place(std::span<float> values) {
    for (float& v : values)
        v = std::tanh(v);
}

// Values are filled row by row, so the same seed and shape always give the same rows. The top 53
// bits of each new state become a fraction in [0, 1), which is doubled, shifted to [-1, 1) and
// scaled. For example, a shifted state of 2^52 gives 0.5, then 0.0.
Rows lcg_uniform_rows(std::size_t rows, std::size_t width, double scale, std::uint64_t& state) {
    Rows out(rows, std::vector<double>(width));
    for (auto& row : out) {
        for (double& value : row) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            value = (static_cast<double>(state >> 11) * 0x1.0p-53 * 2.0 - 1.0) * scale;
        }
    }
    return out;
}

void tenth_scaling(Rows& rows) {
    for (auto& row : rows)
        for (double& value : row)
            value *= 0.1;
}

std::string pair_key(std::string_view source_id, std::string_view target_id) {
    std::string key(source_id);
    key += "->";
    key += target_id;
    return key;
}

namespace {

// Lookups through this helper never insert, so an unknown id or pair contributes 0.0 and leaves
// the maps unchanged.
double effect(const EffectMap& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? 0.0 : it->second;
}

} // namespace

double directional_pair_effect_score(std::string_view source_id, std::string_view target_id,
                                     double global_mean, const EffectMap& pair_weights,
                                     const EffectMap& source_weights, const EffectMap& target_weights) {
    // Example: mean 1.0, pair effect 0.5, source effect 0.2 and an absent target give 1.7. Against
    // the same maps, a target of 2.0 has residual 0.3.
    return global_mean + effect(pair_weights, pair_key(source_id, target_id)) +
           effect(source_weights, std::string(source_id)) + effect(target_weights, std::string(target_id));
}

double directional_pair_effect_residual(double target, std::string_view source_id, std::string_view target_id,
                                        double global_mean, const EffectMap& pair_weights,
                                        const EffectMap& source_weights, const EffectMap& target_weights) {
    return target - global_mean - effect(pair_weights, pair_key(source_id, target_id)) -
           effect(source_weights, std::string(source_id)) - effect(target_weights, std::string(target_id));
}

std::vector<std::pair<std::string, double>> shrunken_key_mean(const std::map<std::string, KeySum>& sums,
                                                              double k) {
    std::vector<std::pair<std::string, double>> out;
    out.reserve(sums.size());
    // k acts as a pseudo-count that pulls keys with few rows toward zero: sum 6 over count 2 with
    // k = 1 gives 2 rather than 3.
    for (const auto& [key, s] : sums)
        out.emplace_back(key, s.sum / (static_cast<double>(s.count) + k));
    return out;
}

std::vector<double> attention_score(std::span<const double> query, std::span<const double> series,
                                    std::span<const double> key, std::size_t begin, std::size_t end) {
    // Bounding end alone is enough because begin <= end is checked first. begin == end is allowed
    // and yields an empty list.
    if (begin > end || end > query.size() || end > series.size() || end > key.size())
        throw invalid_argument("attention range lies outside its lists");
    std::vector<double> out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        out.push_back(std::tanh(query[i] * series[i] + key[i]));
    return out;
}

} // namespace zandrel::neural::deep

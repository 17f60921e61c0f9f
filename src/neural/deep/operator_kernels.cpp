/*
 * Holds two per-node helpers for the graph neural operator. smoothing_normalisation finishes a
 * diffusion by dividing each accumulated sum by its normaliser. synthetic_operator_target computes
 * the benchmark's expected next value for each node from the current, previous and smoothed fields
 * and the node's coordinates.
 */
#include "neural/deep/operator_kernels.h"

#include "neural/error.h"

#include <algorithm>
#include <cmath>

namespace zandrel::neural {

std::vector<double> smoothing_normalisation(std::span<const double> accumulated,
                                            std::span<const double> normalisers) {
    // Inputs of different lengths are cut to the shorter one rather than rejected. A normaliser
    // below 1 is raised to 1, so that node keeps its sum.
    const std::size_t n = std::min(accumulated.size(), normalisers.size());
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = accumulated[i] / std::max(normalisers[i], 1.0);
    return out;
}

std::vector<double> synthetic_operator_target(std::span<const double> current,
                                              std::span<const double> previous,
                                              std::span<const double> smoothed,
                                              std::span<const std::vector<double>> coordinates,
                                              std::size_t start) {
    constexpr double kTwoPi = 6.283185307179586;
    const std::size_t nodes = coordinates.size();
    if (current.size() < nodes || previous.size() < nodes || smoothed.size() < nodes)
        throw invalid_argument("operator fields must cover every node");
    std::vector<double> out;
    // A start at or past the node count gives an empty result, but only after the sizes have been
    // checked.
    if (start >= nodes) return out;
    out.reserve(nodes - start);
    for (std::size_t j = start; j < nodes; ++j) {
        const std::vector<double>& c = coordinates[j];
        if (c.size() < 2) throw invalid_argument("operator coordinates must hold x and y");
        const double pattern = 0.08 * (std::sin(kTwoPi * c[0]) + 0.25 * std::cos(kTwoPi * c[1]));
        // 2u - p is the momentum extrapolation; the smoothed field gets weight 0.35 and the
        // extrapolation 0.65.
        const double dynamics = 0.35 * smoothed[j] + 0.65 * (2.0 * current[j] - previous[j]);
        out.push_back(pattern + dynamics + 0.01);
    }
    return out;
}

} // namespace zandrel::neural

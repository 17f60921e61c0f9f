/*
 * Standalone helpers with no shared state: enumerating feature pairs for two-feature split
 * searches, a Kalman variance record checked on creation, and the error raised for a singular
 * kriging system.
 */
#include "core/booster/fit/engine_routines.h"

#include "core/data/checked_loops.h"

#include <cmath>
#include <string>

namespace zandrel::core {

std::vector<PairCandidate>
pair_candidates_for_feature(std::size_t i, std::span<const std::size_t> candidates,
                            const std::array<std::pair<double, double>, 3>& parameters) {
    std::vector<PairCandidate> out;
    // Only j > i is kept, so across calls for every i each unordered pair appears once; e.g. i=1
    // with candidates {0,2,3} gives six entries: variants 0, 1, 2 for j=2, then the same for j=3.
    for_each_checked(candidates, [&](std::size_t j) {
        if (j > i)
            for (std::size_t v = 0; v < 3; ++v)
                out.push_back({i, j, v, parameters[v]});
    });
    return out;
}

KalmanVariances KalmanVariances::make(double level, double trend, double observation) {
    const auto check = [](double v, const char* name) {
        if (!std::isfinite(v) || !(v > 0.0))
            raise_invalid_input(std::string(name) + " must be positive and finite");
    };
    check(level, "level_process_variance");
    check(trend, "trend_process_variance");
    check(observation, "observation_variance");
    return {level, trend, observation};
}

CoreError kriging_singular_error() {
    return CoreError::invalid_input("kriging system is singular or numerically ill-conditioned; adjust "
                                    "coordinates, variogram scale, or nugget");
}

} // namespace zandrel::core

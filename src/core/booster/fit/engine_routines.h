// Small routines kept beside the boosting engine for other subsystems: the feature-pair enumeration of the
// two-feature split searches, the Kalman variance record and the kriging solver's singular-system error.
#pragma once

#include "core/error.h"

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace zandrel::core {

struct PairCandidate {
    std::size_t first = 0;
    std::size_t second = 0;
    std::size_t variant = 0;
    std::pair<double, double> parameters;
    friend bool operator==(const PairCandidate&, const PairCandidate&) = default;
};

// For every candidate index j > i, in list order: variants 0, 1, 2 with their parameter pairs.
std::vector<PairCandidate>
pair_candidates_for_feature(std::size_t i, std::span<const std::size_t> candidates,
                            const std::array<std::pair<double, double>, 3>& parameters);

struct KalmanVariances {
    double level_process_variance = 0.0;
    double trend_process_variance = 0.0;
    double observation_variance = 0.0;

    // Each must be positive and finite, checked in this order.
    static KalmanVariances make(double level_process_variance, double trend_process_variance,
                                double observation_variance);
};

CoreError kriging_singular_error();

} // namespace zandrel::core

// Conformal residual quantiles: the half-width of a symmetric interval around a prediction from held-out
// absolute residuals, in split, rolling-origin, per-group, weighted and nearest-neighbour forms. Failures
// throw the core invalid-input error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "prob/metrics.h"

namespace zandrel::prob {

// The split the calibration rows came from; only validated, never used to select rows.
struct ConformalCalibrationWindow {
    std::uint64_t train_end_exclusive = 0;
    std::uint64_t calibration_start = 0;
    std::uint64_t calibration_end_exclusive = 0;
    std::uint64_t test_start = 0;
};

// Labels in ascending byte order with their quantiles.
using GroupQuantiles = std::vector<std::pair<std::string, double>>;

void validate_calibration_window(const ConformalCalibrationWindow& window);
// Finite-sample rule: stable ascending sort, k = ceil((1 - alpha)(n + 1)) saturated to an unsigned value,
// quantile at index min(n - 1, max(k, 1) - 1).
double conformal_residual_quantile(std::span<const double> residuals, double alpha);
double split_conformal_residual_quantile(std::span<const double> actual, std::span<const double> prediction,
                                         const ConformalCalibrationWindow& window, double alpha);
std::vector<double> rolling_origin_conformal_residual_quantiles(std::span<const double> actual,
                                                                std::span<const double> prediction,
                                                                std::span<const std::uint64_t> cutoffs,
                                                                double alpha);
GroupQuantiles group_conformal_residual_quantiles(std::span<const double> actual,
                                                  std::span<const double> prediction,
                                                  std::span<const std::string> groups, double alpha,
                                                  const ConformalCalibrationWindow& window);
double weighted_conformal_residual_quantile(std::span<const double> actual,
                                            std::span<const double> prediction,
                                            std::span<const double> weights, double alpha,
                                            const ConformalCalibrationWindow& window);
std::vector<double> nearest_conformal_residual_quantiles(
    std::span<const double> actual, std::span<const double> prediction, std::span<const double> calibration_x,
    std::span<const double> calibration_y, std::span<const double> query_x, std::span<const double> query_y,
    std::uint64_t neighbor_count, const ConformalCalibrationWindow& window, double alpha,
    BackendName backend);

// Compact JSON object from label to quantile, labels in the map's order.
std::string serialize(const GroupQuantiles& quantiles);

} // namespace zandrel::prob

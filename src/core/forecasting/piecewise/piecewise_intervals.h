// Central prediction intervals of the piecewise-linear seasonal model: a normal spread from the residual
// scale and the coefficient standard error, shifted by the empirical quantiles of simulated offsets; for
// logistic growth the interval is formed on the linear-predictor scale and mapped through the logistic.
#pragma once

#include "core/forecasting/frame/result.h"
#include "core/forecasting/local/local_kernels.h"
#include "core/forecasting/piecewise/piecewise_design.h"

#include <span>
#include <string_view>
#include <vector>

namespace zandrel::core {

struct PiecewiseLinearSeasonalConfig;

// The interval of level `level` on the linear-predictor scale around eta, shifted by the sample's quantiles
// (none for an empty sample), mapped through floor + (cap - floor) sigmoid(.) for logistic growth.
Interval logistic_residual_quantile_interval(std::span<const double> sorted, const LogisticBounds& bounds,
                                             const PiecewiseLinearSeasonalConfig& config, double eta,
                                             double scale, double level);

// What one forecast row's intervals need.
struct PiecewiseIntervalInputs {
    std::string_view series_id;
    Timestamp timestamp;
    std::uint64_t step = 0;
    std::string_view model;
    double point = 0.0;                   // the point forecast
    std::vector<double> response_offsets; // sample A: offsets on the target scale
    std::vector<double> link_offsets;     // sample B: offsets on the linear-predictor scale
    double residual_scale = 0.0;
    double coefficient_se = 0.0;
    double link_residual_scale = 0.0;
    double link_centre = 0.0;
    double link_coefficient_se = 0.0;
    LogisticBounds bounds;
};

// One interval row per level in the given order; none (and no checks) without levels. "piecewise seasonal
// residual scale must be finite and nonnegative", "piecewise seasonal coefficient uncertainty scale must be
// finite and nonnegative".
std::vector<ForecastIntervalPrediction>
piecewise_interval_predictions(PiecewiseIntervalInputs inputs, std::span<const double> levels,
                               const PiecewiseLinearSeasonalConfig& config);

// One quantile row per level in the given order: {"series_id", "timestamp", "horizon", "quantile",
// "prediction", "mean"}. The value is the point plus the target-scale sample quantile and z times the total
// scale; for logistic growth the linear-predictor value mapped through the logistic, kept strictly inside
// (floor, cap). No checks of its own.
std::vector<json::Value> piecewise_quantile_predictions(PiecewiseIntervalInputs inputs,
                                                        std::span<const double> levels,
                                                        const PiecewiseLinearSeasonalConfig& config);

} // namespace zandrel::core

// Forecasts of a fitted piecewise-linear seasonal model at future timestamps, with central intervals that
// combine a normal spread (residual scale and coefficient uncertainty) with the empirical quantiles of the
// trend draws. Logistic models form their intervals on the link scale and map them through the response.
#pragma once

#include "core/forecasting/piecewise_predict.h"
#include "core/forecasting/result.h"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::core {

using PiecewiseTimestampMap = std::map<std::string, std::vector<Timestamp>>;

// The value at position clamp(q, 0, 1) x (n - 1) of an ascending sample of n >= 1 values, interpolated.
double piecewise_sample_quantile(std::span<const double> sorted, double q);

// Central interval of `level` around m: sample quantiles of the draws plus a normal half width z x s.
std::pair<double, double> residual_quantile_interval(std::span<const double> sorted, double m, double s,
                                                     double level);
// The same on the link scale around eta, mapped through the logistic response for logistic growth.
std::pair<double, double> logistic_residual_quantile_interval(std::span<const double> sorted,
                                                              const LogisticBounds& bounds,
                                                              const PiecewiseLinearSeasonalConfig& config,
                                                              double eta, double s, double level);

// One interval row per configured level for one step; `residual_spread` is the series' residual scale.
std::vector<ForecastIntervalPrediction>
piecewise_interval_rows(const ForecastPrediction& row, const PiecewiseStepPrediction& prediction,
                        std::vector<double> trend_draws, std::vector<double> link_trend_draws,
                        double residual_spread, const LogisticBounds& bounds,
                        const PiecewiseLinearSeasonalConfig& config);

// For every fitted series (id order) its future timestamps: `horizon` steps from its anchor (its
// last_timestamp when it has none).
PiecewiseTimestampMap piecewise_horizon_timestamps(const FittedPiecewiseLinearSeasonalState& fitted,
                                                   std::uint64_t horizon);

// Forecast of every fitted series at its timestamps in the map (checked first), with intervals when levels
// are configured.
ForecastResult
piecewise_forecast_at_timestamps(const PiecewiseLinearSeasonalConfig& config,
                                 const std::optional<FittedPiecewiseLinearSeasonalState>& fitted,
                                 const PiecewiseTimestampMap& timestamps);

// `horizon` steps of every fitted series from its anchor.
ForecastResult piecewise_forecast(const PiecewiseLinearSeasonalConfig& config,
                                  const std::optional<FittedPiecewiseLinearSeasonalState>& fitted,
                                  std::uint64_t horizon);

} // namespace zandrel::core

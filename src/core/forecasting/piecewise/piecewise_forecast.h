// Forecasts of a fitted piecewise-linear seasonal model at future timestamps, with central intervals that
// combine a normal spread (residual scale and coefficient uncertainty) with the empirical quantiles of the
// trend draws. Logistic models form their intervals on the link scale and map them through the response.
#pragma once

#include "core/forecasting/frame/result.h"
#include "core/forecasting/piecewise/piecewise_intervals.h"
#include "core/forecasting/piecewise/piecewise_predict.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::core {

using PiecewiseTimestampMap = std::map<std::string, std::vector<Timestamp>>;

// The series' residual spread: its transformed residual scale when positive, else the root mean square of its
// stored residuals (0 without any).
double piecewise_residual_spread(const FittedPiecewiseLinearSeasonalSeries& series);

// What the interval and quantile rows of one step need: its prediction, the trend draws on both scales and
// the residual spread on both.
PiecewiseIntervalInputs piecewise_interval_inputs(const PiecewiseStep& step, const PiecewiseStepPrediction& p,
                                                  const LogisticBounds& bounds, double spread,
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

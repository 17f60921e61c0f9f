// JSON shapes of the Kalman results handed to Python, and the runs behind the two Kalman utility functions.
#pragma once

#include <string>

#include "core/utilities/kalman.h"
#include "json/value.h"

namespace zandrel::core {

// Row builders: one key-sorted object per record, non-finite numbers as null.
json::Value kalman_level_step_row(const LocalLevelKalmanStep& step);
json::Value kalman_trend_step_row(const LocalLinearTrendKalmanStep& step);
json::Value kalman_level_smoothed_row(const LocalLevelKalmanState& state);
json::Value kalman_trend_smoothed_row(const LocalLinearTrendKalmanState& state);
json::Value kalman_forecast_row(const KalmanForecastStep& step);
json::Value matrix2_to_json_value(const Covariance2& matrix);

// The compact documents of the two utility functions. The lists grow with the horizon, so each row is
// written as soon as it is built (never the whole document as a tree) and the writing looks for Ctrl-C.
std::string local_level_kalman_filter_json(const LocalLevelKalmanRun& run, double interval_z);
std::string kalman_filter_json(const LocalLinearTrendKalmanRun& run, double interval_z);

} // namespace zandrel::core

// JSON shapes of the Kalman results handed to Python, and the runs behind the two Kalman utility functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/utilities/kalman.h"
#include "json/value.h"

namespace zandrel::core {

// Row builders: one key-sorted object per record, non-finite numbers as null.
json::Value kalman_level_step_rows(std::span<const LocalLevelKalmanStep> steps);
json::Value kalman_trend_step_rows(std::span<const LocalLinearTrendKalmanStep> steps);
json::Value kalman_level_smoothed_rows(std::span<const LocalLevelKalmanState> states);
json::Value kalman_trend_smoothed_rows(std::span<const LocalLinearTrendKalmanState> states);
json::Value kalman_forecast_rows(std::span<const KalmanForecastStep> steps);
json::Value matrix2_to_json_value(const Covariance2& matrix);
json::Value f64_slice_to_json_value(std::span<const double> values);

// The compact documents of the two utility functions.
std::string local_level_kalman_filter_json(const LocalLevelKalmanRun& run, double interval_z);
std::string kalman_filter_json(const LocalLinearTrendKalmanRun& run, double interval_z);

} // namespace zandrel::core

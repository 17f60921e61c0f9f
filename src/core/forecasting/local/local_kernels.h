// Small numeric kernels of the per-series forecasters: the standard normal quantile, sample quantiles and the
// intervals built from them, one step of each point forecast, the exponential smoothing and theta formulas,
// and the candidate orderings of the grid searches. All are pure functions.
#pragma once

#include "core/forecasting/frame/frequency.h"
#include "core/forecasting/frame/result.h"
#include "core/forecasting/frame/timestamp.h"
#include "core/forecasting/local/local_config.h"

#include "json/value.h"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

// Acklam's rational approximation without refinement: -inf for p <= 0, +inf for p >= 1, NaN for NaN.
double inverse_normal_cdf(double p);

// The value at position clamp(q, 0, 1) * (n - 1) of an ascending sample of n >= 1 values, interpolated.
double sample_quantile(std::span<const double> sorted, double q);

struct Interval {
    double lower = 0.0;
    double upper = 0.0;
};

// The central interval of level `level` around `centre`: the sample's quantiles at (1 - level) / 2 and its
// complement, widened by z * scale on each side. Both bounds are NaN for an empty sample.
Interval residual_quantile_interval(std::span<const double> sorted, double centre, double scale,
                                    double level);

// "%Y-%m-%dT%H:%M:%S": the timestamp text of the JSON rows the per-series kernels write (whole seconds).
std::string kernel_timestamp_text(Timestamp timestamp);

// Series id, "%Y-%m-%dT%H:%M:%S" timestamp and step joined by U+001F: how a forecast row is matched with its
// inputs. The JSON form reads "series_id", "timestamp" and "horizon" from a prediction row (empty / 0 when
// missing or of another type).
std::string forecast_row_key(std::string_view series_id, Timestamp timestamp, std::uint64_t step);
std::string forecast_row_key_from_json(const json::Value& row);

// ---- one forecast step

// The prediction of step h stamped advance_timestamp(anchor, frequency, h).
ForecastPrediction forecast_step(std::string_view series_id, std::string_view model, Timestamp anchor,
                                 Frequency frequency, std::uint64_t h, double mean);

// ---- exponential smoothing and theta

// The fitted state of one ETS series as the forecast reads it: the seasonal pattern (empty without
// seasonality) is aligned so that step 1 reads pattern[phase mod m].
struct EtsState {
    double level = 0.0;
    double trend = 0.0;
    double damping_phi = 1.0;
    std::span<const double> pattern;
    std::uint64_t phase = 0;
};

// h for phi within machine epsilon of 1, else phi (1 - phi^h) / (1 - phi) with phi^h by repeated squaring.
double damped_trend_multiplier(double phi, std::uint64_t h);
double ets_point_forecast(const EtsState& state, std::uint64_t h);

// The fitted state of one theta series as the forecast reads it. `pattern` holds at least `period` values
// when a seasonality is configured; without a pattern the unseasoned value is the forecast.
struct ThetaState {
    double level = 0.0;
    double slope = 0.0;
    double theta = 2.0;
    double alpha = 0.2;
    std::uint64_t observation_count = 0;
    std::span<const double> pattern;
    std::uint64_t phase = 0;
};
double theta_point_forecast(const ThetaState& state, const std::optional<ThetaSeasonality>& seasonality,
                            std::uint64_t h);

// One-step in-sample theta forecasts of y (deseasonalised when seasonal) from the smoothing forecasts L.
std::vector<double> theta_in_sample_forecasts(std::span<const double> y, std::span<const double> smoothed,
                                              double alpha, double theta);

// ---- grid searches

struct OptimizedThetaCandidate {
    double theta = 0.0;
    double alpha = 0.0;
    double mse = 0.0;
};

struct AutoEtsCandidate {
    std::optional<double> gamma;
    double alpha = 0.0;
    double beta = 0.0;
    double damping_phi = 1.0;
    double mse = 0.0;
};

// The smallest under (mse, theta, alpha); full ties keep the earlier one. At least one candidate.
const OptimizedThetaCandidate& select_optimized_theta_candidate(std::span<const OptimizedThetaCandidate> all);
// The smallest under (mse, alpha, beta, damping_phi, gamma with absent first); full ties keep the earlier
// one.
const AutoEtsCandidate& select_auto_ets_candidate(std::span<const AutoEtsCandidate> all);

json::Value optimized_theta_score_rows(std::span<const OptimizedThetaCandidate> all);
json::Value auto_ets_score_rows(std::span<const AutoEtsCandidate> all);

// The predictions with the model name "auto_ets".
std::vector<ForecastPrediction> relabel_auto_ets_predictions(std::vector<ForecastPrediction> predictions);

// Component by component from the first; the first difference decides. A NaN anywhere fails with
// "auto_kalman candidate scores must be finite".
std::weak_ordering compare_score_keys(const std::array<double, 5>& a, const std::array<double, 5>& b);

} // namespace zandrel::core

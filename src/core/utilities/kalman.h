// Local-level and local-linear-trend Kalman filters with Joseph-form updates, Rauch-Tung-Striebel smoothers,
// fit diagnostics and forecasts. Sequential double-precision arithmetic; 2x2 algebra is written out
// element-wise.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zandrel::core {

struct KalmanConfig {
    double level_process_variance = 0.0;
    double trend_process_variance = 0.0;
    double observation_variance = 0.0;
};

// A 2x2 covariance in row order: level-level, level-trend, trend-level, trend-trend.
struct Covariance2 {
    double p00 = 0.0;
    double p01 = 0.0;
    double p10 = 0.0;
    double p11 = 0.0;
};

struct LocalLevelKalmanStep {
    std::uint64_t step = 0;
    double observed = 0.0;
    double prior_level = 0.0;
    double prior_variance = 0.0;
    double level = 0.0;
    double variance = 0.0;
    double innovation = 0.0;
    double innovation_variance = 0.0;
    double gain = 0.0;
    double log_likelihood = 0.0;
};

struct LocalLevelKalmanState {
    std::uint64_t step = 0;
    double level = 0.0;
    double variance = 0.0;
};

struct LocalLinearTrendKalmanStep {
    Covariance2 prior_covariance;
    Covariance2 covariance;
    std::uint64_t step = 0;
    double observed = 0.0;
    double prior_level = 0.0;
    double prior_trend = 0.0;
    double prior_level_variance = 0.0;
    double prior_trend_variance = 0.0;
    double level = 0.0;
    double trend = 0.0;
    double level_variance = 0.0;
    double trend_variance = 0.0;
    double innovation = 0.0;
    double innovation_variance = 0.0;
    double level_gain = 0.0;
    double trend_gain = 0.0;
    double log_likelihood = 0.0;
};

struct LocalLinearTrendKalmanState {
    Covariance2 covariance;
    std::uint64_t step = 0;
    double level = 0.0;
    double trend = 0.0;
};

struct KalmanDiagnostics {
    std::uint64_t observation_count = 0;
    std::uint64_t fitted_count = 0;
    double log_likelihood = 0.0;
    double aic = 0.0;
    double bic = 0.0;
    double mse = 0.0;
    double rmse = 0.0;
    double mae = 0.0;
    double mean_standardized_innovation = 0.0;
    double max_abs_standardized_innovation = 0.0;
};

struct LocalLevelFinalState {
    double level = 0.0;
    double variance = 0.0;
};

struct LocalLinearTrendFinalState {
    double level = 0.0;
    double trend = 0.0;
    Covariance2 covariance;
};

struct LocalLevelKalmanResult {
    std::vector<LocalLevelKalmanStep> estimates;
    std::vector<LocalLevelKalmanState> smoothed_states;
    LocalLevelFinalState final_state;
    KalmanDiagnostics diagnostics;
    double log_likelihood = 0.0;
};

struct LocalLinearTrendKalmanResult {
    std::vector<LocalLinearTrendKalmanStep> estimates;
    std::vector<LocalLinearTrendKalmanState> smoothed_states;
    LocalLinearTrendFinalState final_state;
    KalmanDiagnostics diagnostics;
    double log_likelihood = 0.0;
};

struct KalmanForecastStep {
    std::uint64_t step = 0;
    double mean = 0.0;
    double variance = 0.0;
    double lower = 0.0;
    double upper = 0.0;
};

struct LocalLevelVariances {
    double level_process_variance = 0.0;
    double observation_variance = 0.0;
};

KalmanConfig validate_kalman_variances(KalmanConfig config);
LocalLevelVariances validate_local_level_kalman_variances(double level_process_variance,
                                                          double observation_variance);

LocalLevelKalmanResult local_level_kalman_smooth(std::span<const double> observations,
                                                 double level_process_variance, double observation_variance);
LocalLinearTrendKalmanResult local_linear_trend_kalman_smooth(std::span<const double> observations,
                                                              const KalmanConfig& config);

std::vector<double> local_level_kalman_forecast(std::uint64_t horizon, double level);
std::vector<double> local_linear_trend_kalman_forecast(std::uint64_t horizon, double level, double trend);

std::vector<KalmanForecastStep> local_level_kalman_forecast_distribution(std::uint64_t horizon, double level,
                                                                         double variance,
                                                                         double level_process_variance,
                                                                         double observation_variance,
                                                                         double interval_z);
// Step h of the local-linear-trend forecast from the final level, trend and covariance: mean level + h trend,
// state variance P00 + h (P01 + P10) + h^2 P11 + h q_level + q_trend (h - 1) h (2h - 1) / 6 plus the observation
// variance. "kalman forecast state variance must be finite"; "... is negative ({v}); ..." below the rounding
// tolerance, small negatives within it become 0.
KalmanForecastStep llt_kalman_forecast_step(std::uint64_t h, double level, double trend, const Covariance2& p,
                                            const KalmanConfig& config, double interval_z);

std::vector<KalmanForecastStep>
local_linear_trend_kalman_forecast_distribution(const Covariance2& final_covariance,
                                                const KalmanConfig& config, std::uint64_t horizon,
                                                double level, double trend, double interval_z);

// Smoothing, then point forecasts and forecast steps from the final filtered state when the horizon is positive;
// with horizon 0 both lists stay empty and interval_z is not examined.
struct LocalLevelKalmanRun {
    LocalLevelKalmanResult result;
    std::vector<double> forecast;
    std::vector<KalmanForecastStep> forecast_distribution;
};
struct LocalLinearTrendKalmanRun {
    LocalLinearTrendKalmanResult result;
    std::vector<double> forecast;
    std::vector<KalmanForecastStep> forecast_distribution;
};

LocalLevelKalmanRun run_local_level_kalman_filter(std::span<const double> values, double level_process_variance,
                                                  double observation_variance, std::uint64_t horizon,
                                                  double interval_z);
LocalLinearTrendKalmanRun run_kalman_filter(std::span<const double> values, const KalmanConfig& config,
                                            std::uint64_t horizon, double interval_z);

// Checks finiteness, symmetry, non-negative diagonal and positive semidefiniteness within tolerance; returns
// the symmetric, clamped matrix.
Covariance2 validate_state_covariance(const Covariance2& covariance, std::string_view name);

} // namespace zandrel::core

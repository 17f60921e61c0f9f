// Per-series state-space forecasters: the local linear trend (level and slope) and the local level Kalman
// models with fixed variances, and their automatic variants, which pick one variance set for the panel by the
// Gaussian negative log-likelihood of held-out observations under the model's own forecast distribution.
#pragma once

#include "core/forecasting/local/local.h"
#include "core/forecasting/local/local_config.h"
#include "core/utilities/kalman.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

struct KalmanSeriesFit {
    double level = 0.0;
    double slope = 0.0;
    Timestamp anchor_timestamp;
};

struct LocalLevelSeriesFit {
    double level = 0.0;
    Timestamp anchor_timestamp;
};

// "series {} requires at least two rows for local-linear kalman forecasting"; smoother errors as "{id}: {}".
KalmanSeriesFit fit_kalman_series(const std::string& series_id, std::span<const ForecastRow> rows,
                                  const KalmanConfig& variances);
// "series {} requires at least one row for local level kalman forecasting"; smoother errors as "{id}: {}".
LocalLevelSeriesFit fit_local_level_series(const std::string& series_id, std::span<const ForecastRow> rows,
                                           const LocalLevelKalmanConfig& variances);

struct FittedKalmanState {
    ForecastFrame frame;
    std::map<std::string, KalmanSeriesFit> series_fits;
};

struct FittedLocalLevelKalmanState {
    ForecastFrame frame;
    std::map<std::string, LocalLevelSeriesFit> series_fits;
};

// The predict drivers: horizon check, fitted check, then level + h slope (or the level) per step.
ForecastResult predict_kalman_series_map(const std::optional<FittedKalmanState>& fitted,
                                         std::uint64_t horizon, std::string_view model);
ForecastResult predict_local_level_series_map(const std::optional<FittedLocalLevelKalmanState>& fitted,
                                              std::uint64_t horizon, std::string_view model);

class KalmanForecaster final : public Forecaster {
public:
    std::optional<FittedKalmanState> fitted;
    double level_process_variance = 0.05;
    double trend_process_variance = 0.005;
    double observation_variance = 1.0;

    // validate_kalman_variances.
    static KalmanForecaster create(const KalmanConfig& config);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return "kalman"; }
    json::Value metadata() const override;
};

class LocalLevelKalmanForecaster final : public Forecaster {
public:
    std::optional<FittedLocalLevelKalmanState> fitted;
    double level_process_variance = 0.05;
    double observation_variance = 1.0;

    static LocalLevelKalmanForecaster create(const LocalLevelKalmanConfig& config);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return "local_level_kalman"; }
    json::Value metadata() const override;
};

struct KalmanValidationScore {
    double level_process_variance = 0.0;
    double trend_process_variance = 0.0;
    double observation_variance = 0.0;
    double mse = 0.0;
    double negative_log_likelihood = 0.0;
};

struct LocalLevelValidationScore {
    double level_process_variance = 0.0;
    double observation_variance = 0.0;
    double mse = 0.0;
    double negative_log_likelihood = 0.0;
};

// The held-out rows of one series of n rows keeping at least r for training. Without a window: min(n - r,
// n < 5 ? 1 : min(n / 5, 12)), or 0 (in-sample scoring) when n <= r. "series {} has {} rows, so {kind}
// validation_window must be <= {}; got {}", "series {} has {} rows; {kind} requires at least {} rows for {}
// training observations and a real holdout".
std::uint64_t kalman_holdout_size(const std::string& series_id, std::uint64_t n, std::uint64_t required,
                                  std::optional<std::uint64_t> window, std::string_view kind);

// The smallest candidate under (nll, mse, level, observation), replacing only on strictly smaller; at least
// one candidate.
const LocalLevelValidationScore&
select_local_level_kalman_candidate(std::span<const LocalLevelValidationScore> all);

json::Value auto_kalman_score_rows(std::span<const KalmanValidationScore> all);
json::Value auto_local_level_kalman_score_rows(std::span<const LocalLevelValidationScore> all);

class AutoKalmanForecaster final : public Forecaster {
public:
    std::optional<std::uint64_t> validation_window;
    std::optional<KalmanConfig> selected_params;
    std::vector<double> level_process_variance_grid;
    std::vector<double> trend_process_variance_grid;
    std::vector<double> observation_variance_grid;
    std::vector<KalmanValidationScore> validation_scores;
    std::optional<KalmanForecaster> model;

    static AutoKalmanForecaster create(const AutoKalmanConfig& config);

    void fit(const ForecastFrame& frame) override;
    // "forecaster must be fitted before predict" comes before the horizon check.
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return "auto_kalman"; }
    json::Value metadata() const override;
};

class AutoLocalLevelKalmanForecaster final : public Forecaster {
public:
    std::optional<std::uint64_t> validation_window;
    std::optional<LocalLevelKalmanConfig> selected_params;
    std::vector<double> level_process_variance_grid;
    std::vector<double> observation_variance_grid;
    std::vector<LocalLevelValidationScore> validation_scores;
    std::optional<LocalLevelKalmanForecaster> model;

    static AutoLocalLevelKalmanForecaster create(const AutoLocalLevelKalmanConfig& config);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return "auto_local_level_kalman"; }
    json::Value metadata() const override;
};

} // namespace zandrel::core

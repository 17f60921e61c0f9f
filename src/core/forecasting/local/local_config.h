// The configurations of the per-series statistical models beyond the baselines: the theta seasonal
// adjustment, the parameter checks of theta and exponential smoothing, and the ARIMA and Kalman settings
// with their search grids. Each constructor checks in a fixed order and reports the first failing rule as
// invalid input.
#pragma once

#include "core/utilities/kalman.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zandrel::core {

enum class ComponentMode : std::uint8_t;

// How the theta models remove a seasonal pattern before smoothing and restore it after.
struct ThetaSeasonality {
    std::uint64_t period = 2;
    ComponentMode mode{};

    // "season_length must be greater than 1 for theta seasonality" for 0 and 1.
    static ThetaSeasonality additive(std::uint64_t period);
    static ThetaSeasonality multiplicative(std::uint64_t period);
};

// "theta must be a positive finite value with a finite reciprocal", then "alpha must be finite and in (0,
// 1]".
void check_theta_parameters(double theta, double alpha);

// alpha in (0, 1], beta in [0, 1], damping_phi in (0, 1] ("{} must be finite and in {}"), then a present
// gamma in [0, 1] with a season length ("ETS gamma requires season_length") above 1 ("ETS season_length must
// be greater than 1"); a season length without gamma: "ETS season_length requires gamma".
void check_ets_parameters(std::optional<double> gamma, std::optional<std::uint64_t> season_length,
                          double alpha, double beta, double damping_phi);

// The minimal history of the grid searches: 2, or twice the season length. "{kind} seasonal history
// requirement overflowed usize" when doubling overflows.
std::uint64_t seasonal_history_requirement(std::optional<std::uint64_t> season_length, std::string_view kind);

struct ArimaConfig {
    std::uint64_t p = 1;
    std::uint64_t d = 0;
    std::uint64_t q = 0;

    // "ARIMA p must be <= 8", "ARIMA d must be <= 2", "ARIMA q must be <= 8".
    static ArimaConfig create(std::uint64_t p, std::uint64_t d, std::uint64_t q);
};

struct AutoArimaConfig {
    std::uint64_t max_p = 3;
    std::uint64_t max_d = 1;
    std::uint64_t max_q = 2;

    // "max_p must be <= 8 for auto_arima", then max_d <= 2, then max_q <= 8.
    static AutoArimaConfig create(std::uint64_t max_p, std::uint64_t max_d, std::uint64_t max_q);
};

// The local-linear-trend variances (KalmanConfig) are checked by validate_kalman_variances.
struct LocalLevelKalmanConfig {
    double level_process_variance = 0.05;
    double observation_variance = 1.0;

    // "{} must be positive and finite", level first.
    static LocalLevelKalmanConfig create(double level_process_variance, double observation_variance);
};

struct AutoKalmanConfig {
    std::vector<double> level_process_variance_grid;
    std::vector<double> trend_process_variance_grid;
    std::vector<double> observation_variance_grid;
    std::optional<std::uint64_t> validation_window;

    // Grid by grid (level, trend, observation): "auto_kalman {grid} must not be empty", then "auto_kalman
    // {grid} values must be positive finite numbers"; then "auto_kalman validation_window must be positive
    // when provided".
    static AutoKalmanConfig create(std::vector<double> level_grid, std::vector<double> trend_grid,
                                   std::vector<double> observation_grid, std::optional<std::uint64_t> window);
    static AutoKalmanConfig bank_default();
};

struct AutoLocalLevelKalmanConfig {
    std::vector<double> level_process_variance_grid;
    std::vector<double> observation_variance_grid;
    std::optional<std::uint64_t> validation_window;

    // The grid checks of AutoKalmanConfig (with the "auto_kalman" messages), then "auto_local_level_kalman
    // validation_window must be positive when provided".
    static AutoLocalLevelKalmanConfig create(std::vector<double> level_grid,
                                             std::vector<double> observation_grid,
                                             std::optional<std::uint64_t> window);
    static AutoLocalLevelKalmanConfig bank_default();
};

// The default grids of the Python constructors and the classical bank.
std::vector<double> default_theta_grid();
std::vector<double> default_theta_alpha_grid();
std::vector<double> default_kalman_level_grid();
std::vector<double> default_kalman_trend_grid();
std::vector<double> default_kalman_observation_grid();

} // namespace zandrel::core

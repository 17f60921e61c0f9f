/*
 * Implements the checked constructors and parameter checks of the per-series statistical models,
 * plus the default search grids. Each constructor validates its arguments in a fixed order and
 * raises invalid input with the message of the first rule that fails, so the order of the checks
 * decides which error a caller sees. The anonymous helpers hold the shared interval tests and the
 * Kalman grid check, which the auto Kalman configurations both reuse. The bank_default
 * constructors send the default grids through the same create path, so defaults are checked
 * exactly like grids supplied by a caller.
 */
#include "core/forecasting/local/local_config.h"

#include "core/error.h"
#include "core/forecasting/piecewise/piecewise_config.h"

#include <cmath>
#include <limits>
#include <string>

namespace zandrel::core {
namespace {

// NaN and infinities fail the isfinite test; 0.0 is rejected and 1.0 accepted.
bool in_half_open_unit(double v) { // (0, 1]
    return std::isfinite(v) && v > 0.0 && v <= 1.0;
}
bool in_closed_unit(double v) { // [0, 1]; -0 counts as 0
    return std::isfinite(v) && v >= 0.0 && v <= 1.0;
}
bool positive_finite(double v) {
    return std::isfinite(v) && v > 0.0;
}

// The interval text is pasted into the message as given, e.g. "beta must be finite and in [0, 1]",
// so it must match the range the caller actually tested.
void require_unit(bool ok, std::string_view name, std::string_view interval) {
    if (!ok) raise_invalid_input(std::string(name) + " must be finite and in " + std::string(interval));
}

// Shared by both factories, so additive and multiplicative reject 0 and 1 with the same message; 2
// is the smallest accepted period, the struct's default.
ThetaSeasonality theta_seasonality(std::uint64_t period, ComponentMode mode) {
    if (period <= 1) raise_invalid_input("season_length must be greater than 1 for theta seasonality");
    return {period, mode};
}

// Emptiness is checked before values, so an empty grid always reports "must not be empty"; values
// must be strictly positive, so a 0.0 entry fails.
void check_kalman_grid(const std::vector<double>& grid, std::string_view name) {
    if (grid.empty()) raise_invalid_input("auto_kalman " + std::string(name) + " must not be empty");
    for (double v : grid)
        if (!positive_finite(v))
            raise_invalid_input("auto_kalman " + std::string(name) +
                                " values must be positive finite numbers");
}

} // namespace

ThetaSeasonality ThetaSeasonality::additive(std::uint64_t period) {
    return theta_seasonality(period, ComponentMode::Additive);
}

ThetaSeasonality ThetaSeasonality::multiplicative(std::uint64_t period) {
    return theta_seasonality(period, ComponentMode::Multiplicative);
}

// The reciprocal test rejects a theta so small that 1/theta overflows, e.g. 1e-320 gives an
// infinite 1/theta, which the theta forecast formulas use through 1 - 1/theta.
void check_theta_parameters(double theta, double alpha) {
    if (!(std::isfinite(theta) && theta > 0.0 && std::isfinite(1.0 / theta)))
        raise_invalid_input("theta must be a positive finite value with a finite reciprocal");
    if (!in_half_open_unit(alpha)) raise_invalid_input("alpha must be finite and in (0, 1]");
}

// alpha, beta and damping_phi are checked before gamma, and gamma's range before its season
// length, so gamma = 2 with no season length reports the gamma range error.
void check_ets_parameters(std::optional<double> gamma, std::optional<std::uint64_t> season_length,
                          double alpha, double beta, double damping_phi) {
    require_unit(in_half_open_unit(alpha), "alpha", "(0, 1]");
    require_unit(in_closed_unit(beta), "beta", "[0, 1]");
    require_unit(in_half_open_unit(damping_phi), "damping_phi", "(0, 1]");
    if (gamma) {
        require_unit(in_closed_unit(*gamma), "gamma", "[0, 1]");
        if (!season_length) raise_invalid_input("ETS gamma requires season_length");
        if (*season_length <= 1) raise_invalid_input("ETS season_length must be greater than 1");
    } else if (season_length) {
        raise_invalid_input("ETS season_length requires gamma");
    }
}

// Example: no season length gives 2, a season length of 12 gives 24. The bound max/2 is tested
// before multiplying so the unsigned doubling cannot wrap; max/2 itself doubles to max - 1 and is
// accepted.
std::uint64_t seasonal_history_requirement(std::optional<std::uint64_t> season_length,
                                           std::string_view kind) {
    if (!season_length) return 2;
    if (*season_length > std::numeric_limits<std::uint64_t>::max() / 2)
        raise_invalid_input(std::string(kind) + " seasonal history requirement overflowed usize");
    return 2 * *season_length;
}

// Zero is allowed for every order; the limits are checked one field at a time in p, d, q order.
ArimaConfig ArimaConfig::create(std::uint64_t p, std::uint64_t d, std::uint64_t q) {
    if (p > 8) raise_invalid_input("ARIMA p must be <= 8");
    if (d > 2) raise_invalid_input("ARIMA d must be <= 2");
    if (q > 8) raise_invalid_input("ARIMA q must be <= 8");
    return {p, d, q};
}

AutoArimaConfig AutoArimaConfig::create(std::uint64_t max_p, std::uint64_t max_d, std::uint64_t max_q) {
    if (max_p > 8) raise_invalid_input("max_p must be <= 8 for auto_arima");
    if (max_d > 2) raise_invalid_input("max_d must be <= 2 for auto_arima");
    if (max_q > 8) raise_invalid_input("max_q must be <= 8 for auto_arima");
    return {max_p, max_d, max_q};
}

// The checks and the order of their messages belong to validate_local_level_kalman_variances; its
// returned values become the config fields.
LocalLevelKalmanConfig LocalLevelKalmanConfig::create(double level_process_variance,
                                                      double observation_variance) {
    const LocalLevelVariances v =
        validate_local_level_kalman_variances(level_process_variance, observation_variance);
    return {v.level_process_variance, v.observation_variance};
}

// All three grids are checked, in level, trend, observation order, before the window, so a bad
// grid hides a zero window.
AutoKalmanConfig AutoKalmanConfig::create(std::vector<double> level_grid, std::vector<double> trend_grid,
                                          std::vector<double> observation_grid,
                                          std::optional<std::uint64_t> window) {
    check_kalman_grid(level_grid, "level_process_variance_grid");
    check_kalman_grid(trend_grid, "trend_process_variance_grid");
    check_kalman_grid(observation_grid, "observation_variance_grid");
    // An absent window is allowed; only an explicit 0 is rejected.
    if (window && *window == 0)
        raise_invalid_input("auto_kalman validation_window must be positive when provided");
    return {std::move(level_grid), std::move(trend_grid), std::move(observation_grid), window};
}

// The defaults go through create, so a change to a default grid that broke the positivity rule
// would raise here.
AutoKalmanConfig AutoKalmanConfig::bank_default() {
    return create(default_kalman_level_grid(), default_kalman_trend_grid(), default_kalman_observation_grid(),
                  std::nullopt);
}

AutoLocalLevelKalmanConfig AutoLocalLevelKalmanConfig::create(std::vector<double> level_grid,
                                                              std::vector<double> observation_grid,
                                                              std::optional<std::uint64_t> window) {
    check_kalman_grid(level_grid, "level_process_variance_grid");
    check_kalman_grid(observation_grid, "observation_variance_grid");
    if (window && *window == 0)
        raise_invalid_input("auto_local_level_kalman validation_window must be positive when provided");
    return {std::move(level_grid), std::move(observation_grid), window};
}

AutoLocalLevelKalmanConfig AutoLocalLevelKalmanConfig::bank_default() {
    return create(default_kalman_level_grid(), default_kalman_observation_grid(), std::nullopt);
}

// Every value in these grids is positive and finite, and the alpha values lie in (0, 1], so they
// pass the checks above.
std::vector<double> default_theta_grid() {
    return {1.0, 1.5, 2.0, 2.5, 3.0};
}
std::vector<double> default_theta_alpha_grid() {
    return {0.1, 0.2, 0.4, 0.6, 0.8};
}
std::vector<double> default_kalman_level_grid() {
    return {0.001, 0.01, 0.05, 0.1};
}
std::vector<double> default_kalman_trend_grid() {
    return {0.0001, 0.001, 0.005, 0.01};
}
std::vector<double> default_kalman_observation_grid() {
    return {0.1, 0.5, 1.0, 2.0};
}

} // namespace zandrel::core

// The Kalman classes: constructors, then the shared forecaster shape. Absent or None grids take the default
// grids.
#include "py/forecasting/local/kalman_forecasters.h"

#include "py/forecasting/frame/statistical_forecaster.h"

namespace zandrel::py {
namespace {

using Kalman = KalmanForecasterObject;
using LocalLevel = LocalLevelKalmanForecasterObject;
using AutoKalman = AutoKalmanForecasterObject;
using AutoLocalLevel = AutoLocalLevelKalmanForecasterObject;

// The fallback is called only when the grid is absent; a given empty list stays an empty grid, so
// AutoKalmanForecaster(level_process_variance_grid=[]) passes an empty level grid to the core
// rather than the default.
std::vector<double> grid_or(std::optional<std::vector<double>> grid, std::vector<double> (*fallback)()) {
    return grid ? std::move(*grid) : fallback();
}

Ref kalman_new(Call& c) {
    // Elements of a braced initialiser are evaluated left to right, so arguments 0, 1 and 2 are
    // converted in signature order into the level, trend and observation fields.
    const core::KalmanConfig config{c.f64_or(0, 0.05), c.f64_or(1, 0.005), c.f64_or(2, 1.0)};
    return new_object<Kalman>(c.type(), Kalman{core::KalmanForecaster::create(config)});
}

// Both variances pass through LocalLevelKalmanConfig::create before the forecaster is built, and
// nothing here checks their range.
Ref local_level_new(Call& c) {
    const double level = c.f64_or(0, 0.05);
    const double observation = c.f64_or(1, 1.0);
    return new_object<LocalLevel>(c.type(), LocalLevel{core::LocalLevelKalmanForecaster::create(
                                                core::LocalLevelKalmanConfig::create(level, observation))});
}

Ref auto_kalman_new(Call& c) {
    // The three grids and then the window are converted in signature order; a default grid is
    // built only for an argument that is absent or None.
    std::vector<double> level = grid_or(c.opt_f64s(0), core::default_kalman_level_grid);
    std::vector<double> trend = grid_or(c.opt_f64s(1), core::default_kalman_trend_grid);
    std::vector<double> observation = grid_or(c.opt_f64s(2), core::default_kalman_observation_grid);
    // None leaves the window unset and hands that choice to AutoKalmanConfig::create.
    const std::optional<std::uint64_t> window = c.opt_u64(3);
    return new_object<AutoKalman>(
        c.type(), AutoKalman{core::AutoKalmanForecaster::create(core::AutoKalmanConfig::create(
                      std::move(level), std::move(trend), std::move(observation), window))});
}

// Same as auto_kalman_new without a trend grid, so the window sits at slot 2 instead of 3.
Ref auto_local_level_new(Call& c) {
    std::vector<double> level = grid_or(c.opt_f64s(0), core::default_kalman_level_grid);
    std::vector<double> observation = grid_or(c.opt_f64s(1), core::default_kalman_observation_grid);
    const std::optional<std::uint64_t> window = c.opt_u64(2);
    return new_object<AutoLocalLevel>(
        c.type(),
        AutoLocalLevel{core::AutoLocalLevelKalmanForecaster::create(
            core::AutoLocalLevelKalmanConfig::create(std::move(level), std::move(observation), window))});
}

const Entry kalman_constructor =
    constructor<"KalmanForecaster(level_process_variance=0.05, trend_process_variance=0.005, "
                "observation_variance=1.0)",
                kalman_new, py_err_from_core_error>();
const Entry local_level_constructor =
    constructor<"LocalLevelKalmanForecaster(level_process_variance=0.05, observation_variance=1.0)",
                local_level_new, py_err_from_core_error>();
const Entry auto_kalman_constructor =
    constructor<"AutoKalmanForecaster(level_process_variance_grid=None, trend_process_variance_grid=None, "
                "observation_variance_grid=None, validation_window=None)",
                auto_kalman_new, py_err_from_core_error>();
const Entry auto_local_level_constructor = constructor<
    "AutoLocalLevelKalmanForecaster(level_process_variance_grid=None, observation_variance_grid=None, "
    "validation_window=None)",
    auto_local_level_new, py_err_from_core_error>();

// All four classes take the shared entries from forecaster_shape; none of them declares write_json
// or read_json, so no saved form is registered.
const auto kalman_entries = forecaster_shape::forecaster_entries<Kalman>();
const auto local_level_entries = forecaster_shape::forecaster_entries<LocalLevel>();
const auto auto_kalman_entries = forecaster_shape::forecaster_entries<AutoKalman>();
const auto auto_local_level_entries = forecaster_shape::forecaster_entries<AutoLocalLevel>();

} // namespace

// Each ClassDef ties the Python class name to its constructor entry and the entry table built
// above.
const ClassDef KalmanForecasterObject::python{"KalmanForecaster", &kalman_constructor, kalman_entries};
const ClassDef LocalLevelKalmanForecasterObject::python{"LocalLevelKalmanForecaster",
                                                        &local_level_constructor, local_level_entries};
const ClassDef AutoKalmanForecasterObject::python{"AutoKalmanForecaster", &auto_kalman_constructor,
                                                  auto_kalman_entries};
const ClassDef AutoLocalLevelKalmanForecasterObject::python{
    "AutoLocalLevelKalmanForecaster", &auto_local_level_constructor, auto_local_level_entries};

} // namespace zandrel::py

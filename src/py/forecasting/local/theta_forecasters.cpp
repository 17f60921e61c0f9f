// The theta classes: constructors, then the shared forecaster shape. The interval levels are checked and
// dropped; these models forecast points only.
#include "py/forecasting/local/theta_forecasters.h"

#include "core/error.h"
#include "py/forecasting/frame/statistical_forecaster.h"

namespace zandrel::py {
namespace {

using Theta = ThetaForecasterObject;
using Optimized = OptimizedThetaForecasterObject;

// No seasonality text: no adjustment, whatever the season length. The two texts this raises directly carry
// no core prefix; a season length below 2 is the core's error.
std::optional<core::ThetaSeasonality>
resolve_theta_seasonality(const std::optional<std::uint64_t>& season_length,
                          const std::optional<std::string>& seasonality) {
    if (!seasonality) return std::nullopt;
    if (!season_length) throw value_error("season_length is required when seasonality is set");
    if (*seasonality == "additive") return core::ThetaSeasonality::additive(*season_length);
    if (*seasonality == "multiplicative") return core::ThetaSeasonality::multiplicative(*season_length);
    throw value_error("seasonality must be 'additive' or 'multiplicative'");
}

Ref theta_new(Call& c) {
    // All five arguments are converted and the levels checked before seasonality is resolved, so a
    // bad levels value is reported ahead of an unknown seasonality text.
    const double theta = c.f64_or(0, 2.0);
    const double alpha = c.f64_or(1, 0.2);
    const std::optional<std::uint64_t> season_length = c.opt_u64(2);
    const std::optional<std::string> seasonality = c.opt_str(3);
    check_prediction_interval_levels(c.opt_f64s(4));
    // adjustment is nullopt when seasonality is None, even when season_length is given.
    auto adjustment = resolve_theta_seasonality(season_length, seasonality);
    return new_object<Theta>(c.type(), Theta{core::ThetaForecaster::create(theta, alpha, adjustment)});
}

Ref optimized_theta_new(Call& c) {
    // A None grid becomes the core default through the conditional below, but a given empty list
    // is kept as an empty grid.
    std::optional<std::vector<double>> theta_grid = c.opt_f64s(0);
    std::optional<std::vector<double>> alpha_grid = c.opt_f64s(1);
    const std::optional<std::uint64_t> season_length = c.opt_u64(2);
    const std::optional<std::string> seasonality = c.opt_str(3);
    check_prediction_interval_levels(c.opt_f64s(4));
    // Seasonality is resolved after the grids are converted, so a grid type error is reported
    // before any seasonality error.
    auto adjustment = resolve_theta_seasonality(season_length, seasonality);
    return new_object<Optimized>(
        c.type(), Optimized{core::OptimizedThetaForecaster::create(
                      theta_grid ? std::move(*theta_grid) : core::default_theta_grid(),
                      alpha_grid ? std::move(*alpha_grid) : core::default_theta_alpha_grid(), adjustment)});
}

const Entry theta_constructor =
    constructor<"ThetaForecaster(theta=2.0, alpha=0.2, season_length=None, seasonality=None, "
                "prediction_interval_levels=None)",
                theta_new, py_err_from_core_error>();
const Entry optimized_theta_constructor = constructor<
    "OptimizedThetaForecaster(theta_grid=None, alpha_grid=None, season_length=None, seasonality=None, "
    "prediction_interval_levels=None)",
    optimized_theta_new, py_err_from_core_error>();

// Both theta classes take the shared entries without a saved form, unlike the naive classes.
const auto theta_entries = forecaster_shape::forecaster_entries<Theta>();
const auto optimized_theta_entries = forecaster_shape::forecaster_entries<Optimized>();

} // namespace

const ClassDef ThetaForecasterObject::python{"ThetaForecaster", &theta_constructor, theta_entries};
const ClassDef OptimizedThetaForecasterObject::python{"OptimizedThetaForecaster",
                                                      &optimized_theta_constructor, optimized_theta_entries};

} // namespace zandrel::py

// The ETS and ARIMA classes: constructors, the shared forecaster shape, and the fitted ETS components of one
// series.
#include "py/forecasting/local/ets_arima_forecasters.h"

#include "py/forecasting/frame/statistical_forecaster.h"

namespace zandrel::py {
namespace {

using Ets = EtsForecasterObject;
using Arima = ArimaForecasterObject;
using AutoArima = AutoArimaForecasterObject;

Ref ets_new(Call& c) {
    // The arguments are read in signature order (alpha, beta, gamma, season_length), but create
    // takes gamma and season_length first.
    const double alpha = c.f64_or(0, 0.5);
    const double beta = c.f64_or(1, 0.1);
    const std::optional<double> gamma = c.opt_f64(2);
    const std::optional<std::uint64_t> season_length = c.opt_u64(3);
    // Errors from create are translated by the py_err_from_core_error registered on
    // ets_constructor.
    return new_object<Ets>(c.type(), Ets{core::EtsForecaster::create(gamma, season_length, alpha, beta)});
}

Ref arima_new(Call& c) {
    // With no arguments this gives ARIMA(1, 0, 0). The configuration is built first and then
    // handed to the forecaster.
    const std::uint64_t p = c.u64_or(0, 1);
    const std::uint64_t d = c.u64_or(1, 0);
    const std::uint64_t q = c.u64_or(2, 0);
    return new_object<Arima>(c.type(),
                             Arima{core::ArimaForecaster::create(core::ArimaConfig::create(p, d, q))});
}

Ref auto_arima_new(Call& c) {
    // The defaults 3, 1 and 2 are upper bounds given to AutoArimaConfig::create, not fixed orders.
    const std::uint64_t max_p = c.u64_or(0, 3);
    const std::uint64_t max_d = c.u64_or(1, 1);
    const std::uint64_t max_q = c.u64_or(2, 2);
    return new_object<AutoArima>(c.type(), AutoArima{core::AutoArimaForecaster::create(
                                               core::AutoArimaConfig::create(max_p, max_d, max_q))});
}

using Component = std::optional<std::vector<double>> (core::EtsForecaster::*)(std::string_view) const;

// A copy of one fitted component; unfitted or unknown ids raise the unavailable message as is.
Ref ets_component(Call& c, Component component, std::string_view name) {
    // A shared borrow is enough, because each component accessor is a const member.
    auto self = self_ref<Ets>(c);
    const std::string series_id = c.str(0);
    // Calls whichever EtsForecaster accessor was passed, so all five readers share this one lookup
    // and error path.
    const std::optional<std::vector<double>> values = (self->model.*component)(series_id);
    if (!values)
        throw value_error("ETS " + std::string(name) + " are unavailable for series " + series_id +
                          "; fit the model and check the series id");
    // Converts a copy of the values, so later changes to the model do not affect the returned
    // list.
    return to_py(*values);
}

Ref fitted_values(Call& c) {
    return ets_component(c, &core::EtsForecaster::fitted_values, "fitted values");
}
Ref residuals(Call& c) {
    return ets_component(c, &core::EtsForecaster::residuals, "residuals");
}
Ref level_values(Call& c) {
    return ets_component(c, &core::EtsForecaster::level_values, "level values");
}
Ref trend_values(Call& c) {
    return ets_component(c, &core::EtsForecaster::trend_values, "trend values");
}
Ref seasonal_values(Call& c) {
    return ets_component(c, &core::EtsForecaster::seasonal_values, "seasonal values");
}

// Only the constructors carry the core error translator; the component readers raise their own
// ValueError directly.
const Entry ets_constructor =
    constructor<"ETSForecaster(alpha=0.5, beta=0.1, gamma=None, season_length=None)", ets_new,
                py_err_from_core_error>();
const Entry arima_constructor =
    constructor<"ArimaForecaster(p=1, d=0, q=0)", arima_new, py_err_from_core_error>();
const Entry auto_arima_constructor =
    constructor<"AutoARIMAForecaster(max_p=3, max_d=1, max_q=2)", auto_arima_new, py_err_from_core_error>();

// Spells out the three common methods instead of using forecaster_entries so the five component
// readers can be appended. There is no save or load. Because EtsForecasterObject sets quick_fit, a
// frame of up to 2048 rows is fitted as Short work.
const auto ets_entries = std::array{
    def<"fit($self, frame)", forecaster_shape::fit<Ets>>(),
    def<"predict($self, horizon)", forecaster_shape::predict<Ets>>(),
    def<"metadata_json($self)", forecaster_shape::metadata_json<Ets>>(),
    def<"fitted_values($self, series_id)", fitted_values>(),
    def<"residuals($self, series_id)", residuals>(),
    def<"level_values($self, series_id)", level_values>(),
    def<"trend_values($self, series_id)", trend_values>(),
    def<"seasonal_values($self, series_id)", seasonal_values>(),
};
// ARIMA has no quick_fit, so its fits always run as Unknown length.
const auto arima_entries = forecaster_shape::forecaster_entries<Arima>();
const auto auto_arima_entries = forecaster_shape::forecaster_entries<AutoArima>();

} // namespace

const ClassDef EtsForecasterObject::python{"ETSForecaster", &ets_constructor, ets_entries};
const ClassDef ArimaForecasterObject::python{"ArimaForecaster", &arima_constructor, arima_entries};
const ClassDef AutoArimaForecasterObject::python{"AutoARIMAForecaster", &auto_arima_constructor,
                                                 auto_arima_entries};

} // namespace zandrel::py

// The intermittent-demand classes (constructors, then the shared forecaster shape) and the forecasting
// utility functions.
#include "py/forecasting/local/intermittent_forecasters.h"

#include "base/quoted.h"
#include "core/error.h"
#include "core/forecasting/frame/frequency.h"
#include "py/forecasting/frame/statistical_forecaster.h"
#include "py/frame/interrupt.h"

namespace zandrel::py {
namespace {

using core::IntermittentForecaster;
using core::IntermittentMethod;

// Argument 0 is alpha, 0.2 when not given; this function does no range check of its own, so
// whatever IntermittentForecaster::croston rejects reaches Python through the
// py_err_from_core_error named in the constructor entry.
Ref croston_new(Call& c) {
    const double alpha = c.f64_or(0, 0.2);
    return new_object<CrostonForecasterObject>(
        c.type(), CrostonForecasterObject{IntermittentForecaster::croston(alpha)});
}

// Same shape and same 0.2 default as croston_new; only the core factory differs.
Ref sba_new(Call& c) {
    const double alpha = c.f64_or(0, 0.2);
    return new_object<SbaForecasterObject>(c.type(), SbaForecasterObject{IntermittentForecaster::sba(alpha)});
}

// Both arguments are converted before either is range-checked.
Ref tsb_new(Call& c) {
    const double alpha = c.f64_or(0, 0.2);
    const double beta = c.f64_or(1, 0.2);
    return new_object<TsbForecasterObject>(c.type(),
                                           TsbForecasterObject{IntermittentForecaster::tsb(alpha, beta)});
}

const Entry croston_constructor =
    constructor<"CrostonForecaster(alpha=0.2)", croston_new, py_err_from_core_error>();
const Entry sba_constructor = constructor<"SbaForecaster(alpha=0.2)", sba_new, py_err_from_core_error>();
const Entry tsb_constructor =
    constructor<"TsbForecaster(alpha=0.2, beta=0.2)", tsb_new, py_err_from_core_error>();

// These classes register forecaster_entries rather than saved_forecaster_entries, and their
// objects declare no write_json or read_json, so no JSON save and load entries come with them.
const auto croston_entries = forecaster_shape::forecaster_entries<CrostonForecasterObject>();
const auto sba_entries = forecaster_shape::forecaster_entries<SbaForecasterObject>();
const auto tsb_entries = forecaster_shape::forecaster_entries<TsbForecasterObject>();

// The method text matches exactly; anything else is refused here, without the core prefix.
IntermittentMethod utility_method(const std::string& text) {
    // Matching is case-sensitive and untrimmed: "Croston" or " sba" fall through to the
    // ValueError.
    if (text == "croston") return IntermittentMethod::Croston;
    if (text == "sba") return IntermittentMethod::Sba;
    if (text == "tsb") return IntermittentMethod::Tsb;
    throw value_error("unsupported intermittent demand method " + quoted_literal(text));
}

// Every step holds the same value: one float object fills all slots, as [x] * n does, with Ctrl-C honoured
// on long lists.
Ref repeated_float_list(double value, std::size_t count) {
    // PyList_SET_ITEM takes over one reference per slot, so each iteration hands over a fresh
    // reference from Ref::borrow while item keeps its own until the function returns.
    Ref item = Ref::steal(check(PyFloat_FromDouble(value)));
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(count))));
    for (std::size_t k = 0; k < count; ++k) {
        // The mask 0xfffff is zero at k = 0 and then once every 1048576 slots, so the check costs
        // almost nothing per item.
        if ((k & 0xfffff) == 0) look_or_let_the_lock_go();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), Ref::borrow(item.get()).release());
    }
    return list;
}

Ref utility_intermittent_demand_forecast(Call& c) {
    // All five arguments are converted before the method text is checked, so a wrong type for
    // alpha is reported ahead of an unknown method; the 0.1 defaults differ from the classes' 0.2.
    const std::vector<double> values = c.f64s(0);
    const std::uint64_t horizon = c.u64(1);
    const std::string method_text = c.str_or(2, "croston");
    const double alpha = c.f64_or(3, 0.1);
    const double beta = c.f64_or(4, 0.1);
    const IntermittentMethod method = utility_method(method_text);
    const std::vector<double> forecast = run_released(std::nullopt, [&] {
        return core::intermittent_demand_forecast(values, horizon, method, alpha, beta);
    });
    // An empty forecast yields value 0.0 with count 0, so the result is an empty list and front()
    // is never read on an empty vector.
    return repeated_float_list(forecast.empty() ? 0.0 : forecast.front(), forecast.size());
}

Ref forecast_parse_frequency(Call& c) {
    const std::string text = c.str(0);
    // Parsing and then naming gives a round trip, so any two texts that parse to the same
    // frequency come back as the same name.
    return to_py(core::frequency_name(core::parse_frequency(text)));
}

} // namespace

const ClassDef CrostonForecasterObject::python{"CrostonForecaster", &croston_constructor, croston_entries};
const ClassDef SbaForecasterObject::python{"SbaForecaster", &sba_constructor, sba_entries};
const ClassDef TsbForecasterObject::python{"TsbForecaster", &tsb_constructor, tsb_entries};

// The order matches the two names in the header's declaration, whose array size of 2 must change
// with any added entry.
const Entry forecast_utility_function_entries[] = {
    def<"utility_intermittent_demand_forecast(values, horizon, method=\"croston\", alpha=0.1, beta=0.1)",
        utility_intermittent_demand_forecast>(),
    def<"forecast_parse_frequency(value)", forecast_parse_frequency>(),
};

} // namespace zandrel::py

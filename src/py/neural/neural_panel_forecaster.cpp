// NeuralPanelForecaster's constructor and methods. Every argument is converted before any name is read, and
// every name is read before the model checks the numbers, so a caller sees the first failure of that order.
#include "py/neural/neural_panel_forecaster.h"

#include "accelerator/backend.h"
#include "core/error.h"
#include "neural/error.h"
#include "py/forecasting/frame/forecast_conversions.h"
#include "py/forecasting/frame/forecast_frame.h"
#include "py/forecasting/frame/forecast_result.h"
#include "py/forecasting/frame/statistical_forecaster.h"
#include "py/frame/convert.h"
#include "py/frame/pool.h"
#include "py/neural/neural_support.h"
#include "json/writer.h"

#include <climits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::py {
namespace {

namespace nn = zandrel::neural;
using Self = NeuralPanelForecasterObject;

// Goes through to_i64 first, so values beyond the 64-bit range fail there. Values that fit in 64
// bits but not 32 raise OverflowError here: 2147483648 fails, and 2147483647 passes.
std::int32_t to_i32(PyObject* object) {
    const std::int64_t v = to_i64(object);
    if (v < INT32_MIN || v > INT32_MAX)
        throw PythonError::fixed(ExcClass::Overflow, "out of range integral type conversion attempted");
    return static_cast<std::int32_t>(v);
}

// Items convert in iteration order. The first item that fails raises, and the partial vector is
// discarded.
std::vector<std::int32_t> to_i32s(PyObject* object) {
    std::vector<std::int32_t> out;
    for_each_item(object, [&](PyObject* item) { out.push_back(to_i32(item)); });
    return out;
}

// None becomes an empty optional. Any other object must convert to str.
std::optional<std::string> to_opt_str(PyObject* object) {
    if (object == Py_None) return std::nullopt;
    return to_str(object);
}

// Each entry must be a 4-tuple of (name, period, fourier_order, condition), and the condition may
// be None.
std::vector<PanelSeasonalityArgument> to_seasonalities(PyObject* object) {
    return tuples_from_python<PanelSeasonalityArgument>(object, 4, [](PyObject* const* items) {
        PanelSeasonalityArgument s;
        s.name = to_str(items[0]);
        s.period = to_f64(items[1]);
        s.fourier_order = to_u64(items[2]);
        s.condition = to_opt_str(items[3]);
        return s;
    });
}

// When the argument is not given, the result is T{}: an empty list or map.
template <class T, class F> T opt_arg(const Call& c, std::size_t i, F&& conversion) {
    if (!c.given(i)) return T{};
    return c.convert(i, std::forward<F>(conversion));
}

} // namespace

// f is 0 for NeuralPanelForecaster, and the lane class passes 0 too. The offsets follow the order
// of ZANDREL_NEURAL_PANEL_PARAMETERS, and the defaults here repeat that text, so a change must be
// made in both places.
NeuralPanelArguments neural_panel_arguments(const Call& c, std::size_t f) {
    NeuralPanelArguments a;
    a.n_lags = c.u64_or(f + 0, 8);
    a.n_forecasts = c.u64_or(f + 1, 1);
    // A missing quantiles argument stays empty here and becomes {0.5} in
    // parse_neural_panel_config.
    a.quantiles = c.opt_f64s(f + 2);
    a.trend = c.str_or(f + 3, "piecewise_linear");
    a.n_changepoints = c.u64_or(f + 4, 10);
    a.changepoints_range = c.f64_or(f + 5, 0.8);
    a.daily = c.u64_or(f + 6, 0);
    a.weekly = c.u64_or(f + 7, 0);
    a.yearly = c.u64_or(f + 8, 0);
    a.seasonalities = opt_arg<std::vector<PanelSeasonalityArgument>>(c, f + 9, to_seasonalities);
    a.seasonality_mode = c.str_or(f + 10, "additive");
    // Maps each event name to a list of 32-bit integers.
    a.events = opt_arg<std::map<std::string, std::vector<std::int32_t>>>(
        c, f + 11, [](PyObject* o) { return text_map(o, to_i32s); });
    a.event_mode = c.str_or(f + 12, "additive");
    a.future_regressors = opt_arg<std::map<std::string, std::string>>(
        c, f + 13, [](PyObject* o) { return text_map(o, to_str); });
    a.lagged_regressors = opt_arg<std::map<std::string, std::uint64_t>>(
        c, f + 14, [](PyObject* o) { return text_map(o, to_u64); });
    // When ar_layers or lagged_reg_layers is not given, the list stays empty.
    if (c.given(f + 15)) a.ar_layers = c.u64s(f + 15);
    if (c.given(f + 16)) a.lagged_reg_layers = c.u64s(f + 16);
    a.trend_mode = c.str_or(f + 17, "global");
    a.seasonality_global_local = c.str_or(f + 18, "global");
    a.event_global_local = c.str_or(f + 19, "global");
    a.regressor_global_local = c.str_or(f + 20, "global");
    a.local_l2 = c.f64_or(f + 21, 0.0);
    a.seed = c.u64_or(f + 22, 0);
    a.loss = c.str_or(f + 23, "smooth_l1");
    a.epochs = c.u64_or(f + 24, 80);
    a.learning_rate = c.f64_or(f + 25, 0.01);
    a.weight_decay = c.f64_or(f + 26, 0.0);
    a.newer_sample_weight = c.boolean_or(f + 27, false);
    // A None backend stays empty and is resolved in parse_neural_panel_config.
    a.backend = c.opt_str(f + 28);
    return a;
}

namespace {

// The name parsers report with their bare message: the model's own error carries a kind prefix.
template <class E> E parse_name(E (*parse)(std::string_view), const std::string& text) {
    // Only NeuralError is caught. The prefix is removed only when present: "invalid argument: bad"
    // becomes ValueError("bad").
    try {
        return parse(text);
    } catch (const nn::NeuralError& error) {
        constexpr std::string_view prefix = "invalid argument: ";
        std::string_view message = error.message();
        if (message.starts_with(prefix)) message.remove_prefix(prefix.size());
        throw value_error(std::string(message));
    }
}

} // namespace

// Names are read in this order: future regressor modes, then trend, seasonality_mode, event_mode,
// the four global/local modes, loss and backend. The first bad name raises. The plain numbers are
// copied at the end without checks.
nn::NeuralPanelConfig parse_neural_panel_config(NeuralPanelArguments a) {
    nn::NeuralPanelConfig config;
    for (const auto& [name, mode] : a.future_regressors)
        config.future_regressors.emplace(name, parse_name(nn::parse_neural_panel_component_mode, mode));
    for (PanelSeasonalityArgument& s : a.seasonalities) {
        // This line copies s.name as a key before the next line moves it; swapping the two lines
        // would key the conditions by a moved-from string. With insert_or_assign, a later
        // seasonality with the same name replaces the earlier one in both maps.
        config.custom_seasonality_conditions.insert_or_assign(s.name, std::move(s.condition));
        config.custom_seasonalities.insert_or_assign(std::move(s.name),
                                                     nn::CustomSeasonality{s.period, s.fourier_order});
    }
    // An explicit empty list stays empty; only a missing argument becomes {0.5}.
    config.quantiles = a.quantiles ? std::move(*a.quantiles) : std::vector<double>{0.5};
    config.trend = parse_name(nn::parse_neural_panel_trend, a.trend);
    config.seasonality_mode = parse_name(nn::parse_neural_panel_component_mode, a.seasonality_mode);
    config.event_mode = parse_name(nn::parse_neural_panel_component_mode, a.event_mode);
    config.events = std::move(a.events);
    config.lagged_regressors = std::move(a.lagged_regressors);
    config.ar_layers = std::move(a.ar_layers);
    config.lagged_reg_layers = std::move(a.lagged_reg_layers);
    config.trend_mode = parse_name(nn::parse_neural_panel_global_local_mode, a.trend_mode);
    config.seasonality_global_local =
        parse_name(nn::parse_neural_panel_global_local_mode, a.seasonality_global_local);
    config.event_global_local = parse_name(nn::parse_neural_panel_global_local_mode, a.event_global_local);
    config.regressor_global_local =
        parse_name(nn::parse_neural_panel_global_local_mode, a.regressor_global_local);
    config.loss = parse_name(nn::parse_neural_panel_loss, a.loss);
    // The backend is resolved for a dense operation. A missing name is passed as an empty
    // optional.
    config.backend = accelerator::select_backend_for_operation(
        a.backend ? std::optional<std::string_view>(*a.backend) : std::nullopt,
        accelerator::AcceleratorOperation::Dense);
    config.n_lags = a.n_lags;
    config.n_forecasts = a.n_forecasts;
    config.n_changepoints = a.n_changepoints;
    config.changepoints_range = a.changepoints_range;
    config.daily_fourier_order = a.daily;
    config.weekly_fourier_order = a.weekly;
    config.yearly_fourier_order = a.yearly;
    config.local_l2 = a.local_l2;
    config.seed = a.seed;
    config.epochs = a.epochs;
    config.learning_rate = a.learning_rate;
    config.weight_decay = a.weight_decay;
    config.newer_sample_weight = a.newer_sample_weight;
    return config;
}

namespace {

// The configuration arguments start at position 0, and the model applies its own numeric checks
// inside create.
Ref neural_panel_new(Call& c) {
    return new_object<Self>(c.type(),
                            Self{nn::NeuralPanelForecaster::create(neural_panel_config_args(c, 0))});
}

Ref to_json(Call& c) {
    auto self = self_ref<Self>(c);
    const auto& model = self->model;
    return to_py(std::string_view(run_released(std::nullopt, [&] { return model.to_json(); })));
}

// The text is copied into a std::string with the lock held, so the released lambda reads only C++
// memory.
Ref from_json(Call& c) {
    const std::string text = c.str(0);
    nn::NeuralPanelForecaster model =
        run_released(std::nullopt, [&] { return nn::NeuralPanelForecaster::from_json(text); });
    return new_object<Self>(c.type(), Self{std::move(model)});
}

const Entry neural_panel_constructor =
    constructor<"NeuralPanelForecaster(" ZANDREL_NEURAL_PANEL_PARAMETERS ")", neural_panel_new,
                py_err_from_neural_error>();

// There is no predict_for_lanes here; to_json and from_json give this class a saved form.
const Entry neural_panel_entries[] = {
    def<"fit($self, frame)", forecaster_shape::fit<Self>, py_err_from_core_error>(),
    def<"predict($self, horizon)", forecaster_shape::predict<Self>, py_err_from_core_error>(),
    def<"components_json($self, horizon, frame=None)", panel_reports::components_json<Self>,
        py_err_from_core_error>(),
    def<"history_components_json($self)", panel_reports::history_components_json<Self>,
        py_err_from_core_error>(),
    def<"predict_with_known_future($self, horizon, frame)", panel_reports::predict_with_known_future<Self>,
        py_err_from_core_error>(),
    def<"quantiles_json($self, horizon)", panel_reports::quantiles_json<Self>, py_err_from_core_error>(),
    def<"metadata_json($self)", panel_reports::metadata_json<Self>, py_err_from_core_error>(),
    def<"to_json($self)", to_json, py_err_from_core_error>(),
    def<"from_json($cls, value)", from_json, py_err_from_core_error>(),
};

} // namespace

// Converts first and parses after, so every conversion error comes before any name error.
nn::NeuralPanelConfig neural_panel_config_args(const Call& c, std::size_t first) {
    return parse_neural_panel_config(neural_panel_arguments(c, first));
}

// object_arg requires a ForecastFrame at position i, and its rows are read with the lock held.
nn::KnownFutureCovariates known_from_frame(const Call& c, std::size_t i) {
    auto frame = object_arg<ForecastFrameObject>(c, i);
    return nn::known_future_covariates(frame->frame.rows);
}

const ClassDef NeuralPanelForecasterObject::python{"NeuralPanelForecaster", &neural_panel_constructor,
                                                   neural_panel_entries};

} // namespace zandrel::py

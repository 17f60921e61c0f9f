// The piecewise-linear seasonal forecaster class. Construction has three stages: every argument converted
// in signature order (a later TypeError wins over an earlier bad value), then the option texts, levels and
// timestamps parsed, then the assembled configuration validated by the core.
#include "py/forecasting/piecewise/piecewise_forecaster.h"

#include "core/error.h"
#include "core/forecasting/piecewise/piecewise_documents.h"
#include "core/forecasting/piecewise/piecewise_forecast.h"
#include "py/boosting/booster_results.h"
#include "py/forecasting/frame/forecast_conversions.h"
#include "py/forecasting/frame/forecast_result.h"
#include "py/forecasting/frame/statistical_forecaster.h"
#include "py/frame/convert.h"

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace zandrel::py {
namespace {

using core::ComponentMode;

// Unicode White_Space code points.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// The code point of well-formed UTF-8 starting at s[0] with `length` bytes.
char32_t decode(const unsigned char* s, std::size_t length) {
    // The lead byte keeps its low 7 - length bits, then each continuation byte adds six: bytes C2
    // A0 give (0xC2 & 0x1f) = 0x02, shifted and joined with 0xA0 & 0x3f = 0x20, so 0xA0.
    if (length == 1) return s[0];
    char32_t c = s[0] & (0xff >> (length + 1));
    for (std::size_t k = 1; k < length; ++k)
        c = (c << 6) | (s[k] & 0x3f);
    return c;
}

// Below 0x80 is one byte, from 0xf0 four, from 0xe0 three, and every other byte, continuation
// bytes included, two.
std::size_t lead_length(unsigned char b) {
    return b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
}

// One accepted spelling, written in normalised form, and the value it maps to.
template <class T> struct Alias {
    std::string_view text;
    T value;
};

template <class T>
T parse_option(std::string_view text, std::initializer_list<Alias<T>> aliases, std::string_view message) {
    // The text is normalised before the search, and the error quotes the normalised text: "
    // Foo-Bar " is reported as foo_bar.
    const std::string normal = normalise_option_text(text);
    for (const Alias<T>& alias : aliases)
        if (normal == alias.text) return alias.value;
    throw value_error(std::string(message) + quoted_text(normal));
}

std::optional<ComponentMode> parse_optional_component_mode(const std::optional<std::string>& text) {
    // None stays unset, while an empty or all-space string maps to Additive through the "" alias.
    if (!text) return std::nullopt;
    return parse_component_mode(*text);
}

std::optional<std::string> opt_text(PyObject* object) {
    // Null is accepted alongside None, both meaning unset.
    if (object == nullptr || object == Py_None) return std::nullopt;
    return to_str(object);
}

std::optional<double> opt_float(PyObject* object) {
    if (object == nullptr || object == Py_None) return std::nullopt;
    return to_f64(object);
}

// The value is first read as 64-bit and then range-checked, so 2**31 raises OverflowError with the
// fixed text rather than wrapping.
std::int32_t to_i32(PyObject* object) {
    const std::int64_t v = to_i64(object);
    if (v < INT32_MIN || v > INT32_MAX)
        throw PythonError::fixed(ExcClass::Overflow, "out of range integral type conversion attempted");
    return static_cast<std::int32_t>(v);
}

// Used for the monotonic constraints, so -1, 0 and 1 fit and 200 raises OverflowError.
std::int8_t to_i8(PyObject* object) {
    const std::int64_t v = to_i64(object);
    if (v < INT8_MIN || v > INT8_MAX)
        throw PythonError::fixed(ExcClass::Overflow, "out of range integral type conversion attempted");
    return static_cast<std::int8_t>(v);
}

// Keys become forecast steps through to_u64; insert_or_assign lets a later key converting to the
// same step overwrite an earlier one.
core::TrendAdjustmentMap step_map(PyObject* object) {
    core::TrendAdjustmentMap out;
    for_each_pair(object, [&](PyObject* key, PyObject* item) {
        const std::uint64_t step = to_u64(key);
        out.insert_or_assign(step, to_f64(item));
    });
    return out;
}

// Each text key maps to a list of floats converted with to_f64s.
core::FutureRegressorMap future_map(PyObject* object) {
    return text_map(object, to_f64s);
}

// One custom seasonality as read from its tuple; mode, condition name and L2 value stay unset for
// None.
struct RawSeasonality {
    std::string name;
    double period_days;
    std::uint64_t fourier_order;
    std::optional<std::string> mode;
    std::optional<std::string> condition_name;
    std::optional<double> l2_regularization;
};

// One event as read from its tuple; the timestamp stays text until parse_piecewise_config.
struct RawEvent {
    std::string name;
    std::string timestamp;
    std::int32_t lower_window;
    std::int32_t upper_window;
};

std::vector<RawSeasonality> raw_seasonalities(PyObject* object) {
    std::vector<RawSeasonality> out;
    out.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* item) {
        // hold keeps a reference to the tuple while its items are read through t.
        const Ref hold = Ref::borrow(item);
        // Each custom seasonality is a six-item tuple: name, period in days, Fourier order, then
        // mode, condition name and L2 regularisation, each of the last three allowed to be None.
        PyObject* const* t = fixed_tuple_items(item, 6);
        // The placeholder values are overwritten field by field in tuple order, so the first
        // failing conversion names the earliest bad item.
        RawSeasonality s{to_str(t[0]), 0.0, 0, std::nullopt, std::nullopt, std::nullopt};
        s.period_days = to_f64(t[1]);
        s.fourier_order = to_u64(t[2]);
        s.mode = opt_text(t[3]);
        s.condition_name = opt_text(t[4]);
        s.l2_regularization = opt_float(t[5]);
        out.push_back(std::move(s));
    });
    return out;
}

std::vector<RawEvent> raw_events(PyObject* object) {
    std::vector<RawEvent> out;
    out.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* item) {
        const Ref hold = Ref::borrow(item);
        PyObject* const* t = fixed_tuple_items(item, 4);
        RawEvent e{to_str(t[0]), to_str(t[1]), 0, 0};
        // A None window means 0 days on that side of the event.
        e.lower_window = t[2] == Py_None ? 0 : to_i32(t[2]);
        e.upper_window = t[3] == Py_None ? 0 : to_i32(t[3]);
        out.push_back(std::move(e));
    });
    return out;
}

// The constructor's arguments once converted, before any text is parsed or value checked.
struct RawArguments {
    std::string growth, component_mode, regressor_standardization, trend_uncertainty_policy, fit_loss;
    std::vector<std::string> changepoint_timestamps;
    std::vector<RawSeasonality> custom_seasonalities;
    std::vector<RawEvent> events;
    std::optional<std::string> event_mode;
    std::map<std::string, std::string> regressor_modes;
    std::optional<std::vector<double>> interval_levels, quantile_levels;
    core::PiecewiseLinearSeasonalConfig config; // the fields taken as passed
};

// A list or map argument: empty when None or left out.
template <class T, class F> T given_or_empty(const Call& c, std::size_t i, F&& conversion) {
    if (!c.given(i)) return T{};
    return c.convert(i, std::forward<F>(conversion));
}

RawArguments convert_arguments(const Call& c) {
    RawArguments a;
    core::PiecewiseLinearSeasonalConfig& g = a.config;
    // Each index is the parameter's position in the constructor signature, and the statements run
    // in index order, so conversion errors surface in signature order; keep both when adding a
    // parameter.
    a.growth = c.str_or(0, "linear");
    a.component_mode = c.str_or(1, "additive");
    g.changepoints = c.u64_or(2, 25);
    g.changepoint_range = c.f64_or(3, 1.0);
    a.changepoint_timestamps = given_or_empty<std::vector<std::string>>(c, 4, to_strs);
    g.yearly_fourier_order = c.u64_or(5, 0);
    g.weekly_fourier_order = c.u64_or(6, 3);
    g.daily_fourier_order = c.u64_or(7, 0);
    g.auto_yearly_seasonality = c.boolean_or(8, true);
    g.auto_weekly_seasonality = c.boolean_or(9, true);
    g.auto_daily_seasonality = c.boolean_or(10, true);
    a.custom_seasonalities = given_or_empty<std::vector<RawSeasonality>>(c, 11, raw_seasonalities);
    g.changepoint_l2_regularization = c.f64_or(12, 0.05);
    g.changepoint_l1_regularization = c.f64_or(13, 0.0);
    g.seasonality_l2_regularization = c.f64_or(14, 0.01);
    g.yearly_l2_regularization = c.opt_f64(15);
    g.weekly_l2_regularization = c.opt_f64(16);
    g.daily_l2_regularization = c.opt_f64(17);
    g.event_l2_regularization = c.f64_or(18, 0.01);
    g.regressor_l2_regularization = c.f64_or(19, 0.01);
    // One lambda serves both per-name L2 maps, slots 20 and 21.
    const auto float_map = [](PyObject* o) { return text_map(o, to_f64); };
    g.event_l2_regularization_by_name = given_or_empty<std::map<std::string, double>>(c, 20, float_map);
    g.regressor_l2_regularization_by_name = given_or_empty<std::map<std::string, double>>(c, 21, float_map);
    a.events = given_or_empty<std::vector<RawEvent>>(c, 22, raw_events);
    a.event_mode = c.opt_str(23);
    g.extra_regressors = given_or_empty<std::vector<std::string>>(c, 24, to_strs);
    a.regressor_modes = given_or_empty<std::map<std::string, std::string>>(
        c, 25, [](PyObject* o) { return text_map(o, to_str); });
    // The constraint values go through to_i8, so a value such as 128 raises OverflowError during
    // conversion.
    g.extra_regressor_monotonic_constraints = given_or_empty<std::map<std::string, std::int8_t>>(
        c, 26, [](PyObject* o) { return text_map(o, to_i8); });
    a.regressor_standardization = c.str_or(27, "auto");
    g.future_regressors = given_or_empty<core::FutureRegressorMap>(c, 28, future_map);
    g.future_regressors_by_series = given_or_empty<std::map<std::string, core::FutureRegressorMap>>(
        c, 29, [](PyObject* o) { return text_map(o, future_map); });
    g.trend_adjustments = given_or_empty<core::TrendAdjustmentMap>(c, 30, step_map);
    g.trend_adjustments_by_series = given_or_empty<std::map<std::string, core::TrendAdjustmentMap>>(
        c, 31, [](PyObject* o) { return text_map(o, step_map); });
    g.residual_shock_window = c.u64_or(32, 0);
    g.residual_shock_scale = c.f64_or(33, 0.0);
    g.residual_shock_decay = c.f64_or(34, 1.0);
    a.interval_levels = c.opt_f64s(35);
    a.quantile_levels = c.opt_f64s(36);
    g.uncertainty_samples = c.u64_or(37, 0);
    a.trend_uncertainty_policy = c.str_or(38, "laplace");
    g.trend_uncertainty_scale = c.f64_or(39, 1.0);
    g.coefficient_uncertainty_scale = c.f64_or(40, 1.0);
    g.uncertainty_seed = c.u64_or(41, 14172296343723622691ULL);
    g.cap = c.opt_f64(42);
    g.floor = c.f64_or(43, 0.0);
    g.cap_regressor = c.opt_str(44);
    g.floor_regressor = c.opt_str(45);
    a.fit_loss = c.str_or(46, "squared");
    g.huber_delta = c.f64_or(47, 1.345);
    g.irls_iterations = c.u64_or(48, 5);
    return a;
}

core::PiecewiseLinearSeasonalForecaster parse_piecewise_config(RawArguments a) {
    // Both level lists are checked before any option text is parsed, so a bad quantile level is
    // reported ahead of a bad growth text.
    check_prediction_interval_levels(a.interval_levels);
    check_prediction_interval_levels(a.quantile_levels);
    core::PiecewiseLinearSeasonalConfig& g = a.config;
    // Texts are parsed in this fixed order, not signature order: with bad growth and bad fit_loss,
    // the growth error wins, and fit_loss is checked before any timestamp.
    g.growth = parse_growth(a.growth);
    g.component_mode = parse_component_mode(a.component_mode);
    g.fit_loss = parse_fit_loss(a.fit_loss);
    for (const std::string& text : a.changepoint_timestamps)
        g.changepoint_timestamps.push_back(core::parse_forecast_timestamp(text));
    for (RawSeasonality& s : a.custom_seasonalities)
        g.custom_seasonalities.push_back({std::move(s.name), s.period_days, s.fourier_order,
                                          parse_optional_component_mode(s.mode), std::move(s.condition_name),
                                          s.l2_regularization});
    for (RawEvent& e : a.events)
        g.events.push_back(
            {std::move(e.name), core::parse_forecast_timestamp(e.timestamp), e.lower_window, e.upper_window});
    g.event_mode = parse_optional_component_mode(a.event_mode);
    // regressor_modes is a std::map, so the modes are parsed in name order and the first bad one
    // by name is reported.
    for (const auto& [name, mode] : a.regressor_modes)
        g.regressor_modes.emplace(name, parse_component_mode(mode));
    g.regressor_standardization = parse_regressor_standardization(a.regressor_standardization);
    g.trend_uncertainty_policy = parse_trend_uncertainty_policy(a.trend_uncertainty_policy);
    // None levels become empty lists in the configuration.
    g.interval_levels = a.interval_levels.value_or(std::vector<double>{});
    g.quantile_levels = a.quantile_levels.value_or(std::vector<double>{});
    // The assembled configuration goes to the core factory only after every text and timestamp has
    // parsed.
    return core::PiecewiseLinearSeasonalForecaster::create(std::move(g));
}

Ref piecewise_new(Call& c) {
    return new_object<PiecewiseLinearSeasonalForecasterObject>(
        c.type(), PiecewiseLinearSeasonalForecasterObject{parse_piecewise_config(convert_arguments(c))});
}

// The defaults in this signature are kept by hand equal to the fallbacks in convert_arguments, the
// seed literal included.
const Entry piecewise_constructor = constructor<
    "PiecewiseLinearSeasonalForecaster(growth=\"linear\", component_mode=\"additive\", changepoints=25, "
    "changepoint_range=1.0, changepoint_timestamps=None, yearly_fourier_order=0, weekly_fourier_order=3, "
    "daily_fourier_order=0, auto_yearly_seasonality=True, auto_weekly_seasonality=True, "
    "auto_daily_seasonality=True, custom_seasonalities=None, changepoint_l2_regularization=0.05, "
    "changepoint_l1_regularization=0.0, seasonality_l2_regularization=0.01, yearly_l2_regularization=None, "
    "weekly_l2_regularization=None, daily_l2_regularization=None, event_l2_regularization=0.01, "
    "regressor_l2_regularization=0.01, event_l2_regularization_by_name=None, "
    "regressor_l2_regularization_by_name=None, events=None, event_mode=None, extra_regressors=None, "
    "regressor_modes=None, extra_regressor_monotonic_constraints=None, regressor_standardization=\"auto\", "
    "future_regressors=None, future_regressors_by_series=None, trend_adjustments=None, "
    "trend_adjustments_by_series=None, residual_shock_window=0, residual_shock_scale=0.0, "
    "residual_shock_decay=1.0, prediction_interval_levels=None, quantile_levels=None, uncertainty_samples=0, "
    "trend_uncertainty_policy=\"laplace\", trend_uncertainty_scale=1.0, coefficient_uncertainty_scale=1.0, "
    "uncertainty_seed=14172296343723622691, cap=None, floor=0.0, cap_regressor=None, floor_regressor=None, "
    "fit_loss=\"squared\", huber_delta=1.345, irls_iterations=5)",
    piecewise_new, py_err_from_core_error>();

using Self = PiecewiseLinearSeasonalForecasterObject;

// Where a method's signature holds each per-call option; kNone where it has none.
constexpr std::size_t kNone = SIZE_MAX;
// Fields left out of a designated initialiser stay kNone, so a method reads only the options its
// signature has.
struct OptionSlots {
    std::size_t future = kNone, future_by_series = kNone, levels = kNone, quantiles = kNone, samples = kNone,
                adjustments = kNone, adjustments_by_series = kNone;
};

// An unset field keeps the stored configuration's value; a set one replaces it.
struct PredictionOptions {
    std::optional<core::FutureRegressorMap> future;
    std::optional<std::map<std::string, core::FutureRegressorMap>> future_by_series;
    std::optional<std::vector<double>> levels;
    std::optional<std::vector<double>> quantiles;
    std::optional<std::uint64_t> samples;
    std::optional<core::TrendAdjustmentMap> adjustments;
    std::optional<std::map<std::string, core::TrendAdjustmentMap>> adjustments_by_series;
};

template <class T, class F> std::optional<T> given_option(const Call& c, std::size_t slot, F&& conversion) {
    // kNone or an argument that is absent or None both give nullopt.
    if (slot == kNone || !c.given(slot)) return std::nullopt;
    return c.convert(slot, std::forward<F>(conversion));
}

// Converted in signature order: the slots ascend in the option order, except quantile levels, which come
// first wherever a method takes them.
PredictionOptions read_options(const Call& c, const OptionSlots& slots) {
    PredictionOptions o;
    // opt_f64s gives nullopt for None as well as absence, matching given_option for the other
    // fields.
    if (slots.quantiles != kNone) o.quantiles = c.opt_f64s(slots.quantiles);
    o.future = given_option<core::FutureRegressorMap>(c, slots.future, future_map);
    o.future_by_series = given_option<std::map<std::string, core::FutureRegressorMap>>(
        c, slots.future_by_series, [](PyObject* x) { return text_map(x, future_map); });
    if (slots.levels != kNone) o.levels = c.opt_f64s(slots.levels);
    if (slots.samples != kNone) o.samples = c.opt_u64(slots.samples);
    o.adjustments = given_option<core::TrendAdjustmentMap>(c, slots.adjustments, step_map);
    o.adjustments_by_series = given_option<std::map<std::string, core::TrendAdjustmentMap>>(
        c, slots.adjustments_by_series, [](PyObject* x) { return text_map(x, step_map); });
    return o;
}

// The stored configuration with each given option replacing its field whole, validated again.
core::PiecewiseLinearSeasonalConfig with_options(const core::PiecewiseLinearSeasonalConfig& stored,
                                                 PredictionOptions o) {
    // Replacement is whole-field: stored future regressors for a and b, given only a, leave b out
    // of this call's configuration.
    core::PiecewiseLinearSeasonalConfig config = stored;
    if (o.future) config.future_regressors = std::move(*o.future);
    if (o.future_by_series) config.future_regressors_by_series = std::move(*o.future_by_series);
    if (o.levels) config.interval_levels = std::move(*o.levels);
    if (o.quantiles) config.quantile_levels = std::move(*o.quantiles);
    if (o.samples) config.uncertainty_samples = *o.samples;
    if (o.adjustments) config.trend_adjustments = std::move(*o.adjustments);
    if (o.adjustments_by_series) config.trend_adjustments_by_series = std::move(*o.adjustments_by_series);
    // Validation runs on the copy, so a failure leaves the stored configuration untouched.
    config.validate();
    return config;
}

std::vector<core::Timestamp> parse_timestamps(const std::vector<std::string>& texts, std::uint64_t horizon) {
    std::vector<core::Timestamp> out;
    out.reserve(texts.size());
    for (const std::string& text : texts) {
        // check_interrupt runs before the first timestamp and then every 8192.
        if ((out.size() & 0x1fff) == 0) check_interrupt();
        out.push_back(core::parse_forecast_timestamp(text));
    }
    // The length is checked after all texts are parsed, so a bad text is reported first; 3 texts
    // for horizon 5 give "got 3 timestamps for horizon 5".
    if (out.size() != horizon)
        throw value_error("future_timestamps length must match horizon; got " + std::to_string(out.size()) +
                          " timestamps for horizon " + std::to_string(horizon));
    return out;
}

Ref predict(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    // Slots follow predict's signature: horizon at 0, the options 1 to 6, quantiles absent.
    PredictionOptions options = read_options(c, {.future = 1,
                                                 .future_by_series = 2,
                                                 .levels = 3,
                                                 .samples = 4,
                                                 .adjustments = 5,
                                                 .adjustments_by_series = 6});
    // Slots 7 and 8 hold the two forms of future timestamps, read after the options.
    const auto shared = given_option<std::vector<std::string>>(c, 7, to_strs);
    const auto by_series = given_option<std::map<std::string, std::vector<std::string>>>(
        c, 8, [](PyObject* x) { return text_map(x, to_strs); });

    // Levels are checked only after every argument has converted, then with_options validates the
    // combined configuration.
    check_prediction_interval_levels(options.levels);
    const core::PiecewiseLinearSeasonalConfig config = with_options(self->model.config, std::move(options));
    const auto& fitted = self->model.fitted;
    std::optional<core::PiecewiseTimestampMap> timestamps;
    if (shared) {
        // This check comes after with_options, so an invalid option set is reported ahead of
        // passing both timestamp forms.
        if (by_series)
            throw value_error("pass either future_timestamps or future_timestamps_by_series, not both");
        const std::vector<core::Timestamp> list = parse_timestamps(*shared, horizon);
        timestamps.emplace();
        // The shared list is copied to each fitted series id, so the work grows with series count
        // times horizon.
        for (const std::string& id : self->model.fitted_series_ids()) {
            check_interrupt(); // a copy of the whole list per series
            timestamps->emplace(id, list);
        }
    } else if (by_series) {
        timestamps.emplace();
        // Keys go through as given, in id order, each list parsed and checked against horizon.
        for (const auto& [id, texts] : *by_series)
            timestamps->emplace(id, parse_timestamps(texts, horizon));
    }
    return forecast_result_to_python(run_released(std::nullopt, [&] {
        // With timestamps the forecast uses them; otherwise it uses horizon alone.
        return timestamps ? core::piecewise_forecast_at_timestamps(config, fitted, *timestamps)
                          : core::piecewise_forecast(config, fitted, horizon);
    }));
}

Ref fit(Call& c) {
    return forecaster_shape::fit<Self>(c);
}

Ref to_json(Call& c) {
    auto self = self_ref<Self>(c);
    const auto& model = self->model;
    // The core JSON text is returned as a Python string.
    return to_py(std::string_view(
        run_released(std::nullopt, [&] { return core::PiecewiseLinearSeasonalArtifact::to_json(model); })));
}

Ref samples_json(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    // Slots follow samples_json's signature: no levels or quantiles, samples at 3.
    const core::PiecewiseLinearSeasonalConfig config =
        with_options(self->model.config, read_options(c, {.future = 1,
                                                          .future_by_series = 2,
                                                          .samples = 3,
                                                          .adjustments = 4,
                                                          .adjustments_by_series = 5}));
    const auto& fitted = self->model.fitted;
    return to_py(std::string_view(
        run_released(std::nullopt, [&] { return core::piecewise_samples_json(config, fitted, horizon); })));
}

Ref metadata_json(Call& c) {
    return forecaster_shape::metadata_json<Self>(c);
}

Ref components_json(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    // Only regressors and trend adjustments can be replaced here; levels and samples keep their
    // stored values.
    const core::PiecewiseLinearSeasonalConfig config = with_options(
        self->model.config,
        read_options(c, {.future = 1, .future_by_series = 2, .adjustments = 3, .adjustments_by_series = 4}));
    const auto& fitted = self->model.fitted;
    return to_py(std::string_view(run_released(
        std::nullopt, [&] { return core::piecewise_components_json(config, fitted, horizon); })));
}

Ref history_components_json(Call& c) {
    auto self = self_ref<Self>(c);
    const auto& model = self->model;
    return to_py(
        std::string_view(run_released(std::nullopt, [&] { return model.history_components_json(); })));
}

Ref quantiles_json(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    // quantile_levels sits at slot 1, before the regressors, which is why read_options converts
    // quantiles first.
    PredictionOptions options = read_options(c, {.future = 2,
                                                 .future_by_series = 3,
                                                 .quantiles = 1,
                                                 .samples = 4,
                                                 .adjustments = 5,
                                                 .adjustments_by_series = 6});
    check_prediction_interval_levels(options.quantiles);
    // The copy is taken before options is moved into with_options, which would leave
    // options.quantiles moved-from; None stays nullopt for the core call.
    const std::optional<std::vector<double>> levels = options.quantiles;
    const core::PiecewiseLinearSeasonalConfig config = with_options(self->model.config, std::move(options));
    const auto& fitted = self->model.fitted;
    return to_py(std::string_view(run_released(
        std::nullopt, [&] { return core::piecewise_quantiles_json(config, fitted, horizon, levels); })));
}

Ref from_json(Call& c) {
    const std::string text = c.str(0);
    auto model =
        run_released(std::nullopt, [&] { return core::PiecewiseLinearSeasonalArtifact::from_json(text); });
    // The object is built with c.type(), the class the method was called on.
    return new_object<Self>(c.type(), Self{std::move(model)});
}

// The order here is the order the methods are registered on the class.
const Entry piecewise_entries[] = {
    def<"fit($self, frame)", fit, py_err_from_core_error>(),
    def<"predict($self, horizon, future_regressors=None, future_regressors_by_series=None, "
        "prediction_interval_levels=None, uncertainty_samples=None, trend_adjustments=None, "
        "trend_adjustments_by_series=None, future_timestamps=None, future_timestamps_by_series=None)",
        predict, py_err_from_core_error>(),
    def<"metadata_json($self)", metadata_json, py_err_from_core_error>(),
    def<"to_json($self)", to_json, py_err_from_core_error>(),
    def<"components_json($self, horizon, future_regressors=None, future_regressors_by_series=None, "
        "trend_adjustments=None, trend_adjustments_by_series=None)",
        components_json, py_err_from_core_error>(),
    def<"history_components_json($self)", history_components_json, py_err_from_core_error>(),
    def<"samples_json($self, horizon, future_regressors=None, future_regressors_by_series=None, "
        "uncertainty_samples=None, trend_adjustments=None, trend_adjustments_by_series=None)",
        samples_json, py_err_from_core_error>(),
    def<"quantiles_json($self, horizon, quantile_levels=None, future_regressors=None, "
        "future_regressors_by_series=None, uncertainty_samples=None, trend_adjustments=None, "
        "trend_adjustments_by_series=None)",
        quantiles_json, py_err_from_core_error>(),
    def<"from_json($cls, value)", from_json, py_err_from_core_error>(),
};

} // namespace

std::string normalise_option_text(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    // Leading code points are decoded forward and trailing ones found by stepping back to a lead
    // byte; only Unicode White_Space is trimmed.
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        // The length is clamped to the bytes left, so a truncated sequence at the end never reads
        // past the text.
        const std::size_t n = std::min(lead_length(s[begin]), end - begin);
        if (!is_unicode_space(decode(s + begin, n))) break;
        begin += n;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        // Bytes of the form 10xxxxxx are continuation bytes; the scan stops at begin so it never
        // crosses into trimmed text.
        while (start > begin && (s[start] & 0xc0) == 0x80)
            --start;
        if (!is_unicode_space(decode(s + start, end - start))) break;
        end = start;
    }
    std::string out(text.substr(begin, end - begin));
    // Only ASCII letters are lowercased and only '-' becomes '_': a no-break space, then
    // Least-Squares and a space, gives least_squares.
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch == '-') ch = '_';
    }
    return out;
}

core::Growth parse_growth(std::string_view text) {
    using core::Growth;
    // The "" alias makes an empty or all-space text mean the default, here Linear.
    return parse_option<Growth>(text,
                                {{"", Growth::Linear},
                                 {"linear", Growth::Linear},
                                 {"flat", Growth::Flat},
                                 {"logistic", Growth::Logistic}},
                                "growth must be 'linear', 'flat', or 'logistic', got ");
}

core::ComponentMode parse_component_mode(std::string_view text) {
    return parse_option<ComponentMode>(text,
                                       {{"", ComponentMode::Additive},
                                        {"additive", ComponentMode::Additive},
                                        {"multiplicative", ComponentMode::Multiplicative}},
                                       "component_mode must be 'additive' or 'multiplicative', got ");
}

core::FitLoss parse_fit_loss(std::string_view text) {
    using core::FitLoss;
    // l2 and least_squares also give Squared, robust gives Huber; the message lists only the main
    // names.
    return parse_option<FitLoss>(text,
                                 {{"", FitLoss::Squared},
                                  {"squared", FitLoss::Squared},
                                  {"l2", FitLoss::Squared},
                                  {"least_squares", FitLoss::Squared},
                                  {"huber", FitLoss::Huber},
                                  {"robust", FitLoss::Huber}},
                                 "fit_loss must be 'squared' or 'huber', got ");
}

core::RegressorStandardization parse_regressor_standardization(std::string_view text) {
    using R = core::RegressorStandardization;
    // off and false are accepted as None alongside none.
    return parse_option<R>(
        text, {{"", R::Auto}, {"auto", R::Auto}, {"none", R::None}, {"off", R::None}, {"false", R::None}},
        "regressor_standardization must be 'auto' or 'none', got ");
}

core::UncertaintyDistribution parse_trend_uncertainty_policy(std::string_view text) {
    using U = core::UncertaintyDistribution;
    // gaussian is accepted as Normal.
    return parse_option<U>(
        text, {{"", U::Laplace}, {"laplace", U::Laplace}, {"normal", U::Normal}, {"gaussian", U::Normal}},
        "trend_uncertainty_policy must be 'laplace' or 'normal', got ");
}

// The class ties the constructor to the method table above.
const ClassDef PiecewiseLinearSeasonalForecasterObject::python{"PiecewiseLinearSeasonalForecaster",
                                                               &piecewise_constructor, piecewise_entries};

} // namespace zandrel::py

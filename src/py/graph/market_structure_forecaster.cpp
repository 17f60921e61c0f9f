// MarketStructureForecaster's constructor, fit, backend, result views and model texts and files. The fit and
// the forecast-based views run with the interpreter lock released, the rest hold it; every model error is
// ValueError with its display text, file failures included.
#include "py/graph/market_structure_forecaster.h"

#include "geo_st/market/market_fit.h"
#include "geo_st/market/market_forecast.h"
#include "geo_st/market/market_records.h"
#include "geo_st/market/market_views.h"
#include "json/value.h"
#include "json/writer.h"

#include "py/frame/convert.h"
#include "py/frame/pool.h"
#include "py/graph/market_panel_frame.h"
#include "py/graph/spatio_temporal_error.h"

#include <optional>
#include <string>
#include <string_view>

namespace zandrel::py {
namespace {

using Self = MarketStructureForecasterObject;

// Starts from a default config and overrides each field whose argument is given, at positions 0 to
// 12 as in the signature.
Ref market_structure_new(Call& c) {
    st::MarketStructureConfig config;
    config.top_k = c.u64_or(0, config.top_k);
    config.neural_hidden_dim = c.u64_or(1, config.neural_hidden_dim);
    config.neural_epochs = c.u64_or(2, config.neural_epochs);
    config.head_epochs = c.u64_or(3, config.head_epochs);
    config.head_learning_rate = c.f64_or(4, config.head_learning_rate);
    config.huber_delta = c.f64_or(5, config.huber_delta);
    // quantile_levels is replaced only when opt_f64s yields a list; otherwise the config default
    // stays.
    if (std::optional<std::vector<double>> levels = c.opt_f64s(6))
        config.quantile_levels = std::move(*levels);
    config.graph_strength = c.f64_or(7, config.graph_strength);
    config.local_strength = c.f64_or(8, config.local_strength);
    config.correlation_floor = c.f64_or(9, config.correlation_floor);
    config.shift_zscore = c.f64_or(10, config.shift_zscore);
    config.calibrate_intervals = c.boolean_or(11, config.calibrate_intervals);
    // The backend is stored as a plain string, and backend() later returns that same string.
    config.backend = c.str_or(12, config.backend);
    return new_object<Self>(c.type(), Self{st::MarketStructureForecaster::make(std::move(config))});
}

// Needs a mutable self and a MarketPanelFrame at position 0; returns None.
Ref fit(Call& c) {
    auto self = self_mut<Self>(c);
    auto frame = object_arg<MarketPanelFrameObject>(c, 0);
    // The fit builds a new model from the configuration alone, so a failure part way leaves the object as it
    // was.
    st::MarketStructureForecaster model;
    // Only the configuration carries over; any earlier fitted state is left behind.
    model.config = self->model.config;
    // fit_market runs the stages from market_fit_stages() on the new model without the interpreter
    // lock.
    run_released(
        std::nullopt, [&] { st::fit_market(model, frame->frame, st::market_fit_stages()); },
        py_err_from_spatio_temporal_error);
    // Reached only after fit_market returned normally, so the object's model changes only to a
    // fully fitted one.
    self->model = std::move(model);
    return none();
}

Ref backend(Call& c) {
    return to_py(std::string_view(self_ref<Self>(c)->model.config.backend));
}

// Returns nullopt when argument i is omitted, otherwise its rows of doubles.
std::optional<st::MarketStructureForecaster::Rows> future_calendar(Call& c, std::size_t i) {
    std::optional<st::MarketStructureForecaster::Rows> calendar;
    if (c.given(i)) calendar = c.f64_rows(i);
    return calendar;
}

// Horizon and calendar are converted with the lock held; the forecast and its JSON text are built
// while released.
Ref predict_json(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    const std::optional<st::MarketStructureForecaster::Rows> calendar = future_calendar(c, 1);
    const st::MarketStructureForecaster& model = self->model;
    const std::string text = run_released(
        std::nullopt,
        [&] { return st::market_forecast_rows_to_json(st::predict_market(model, horizon, calendar)); },
        py_err_from_spatio_temporal_error);
    return to_py(std::string_view(text));
}

// The same argument handling as predict_json, but the result is the weekly rollups serialized as
// JSON.
Ref weekly_rollups_json(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    const std::optional<st::MarketStructureForecaster::Rows> calendar = future_calendar(c, 1);
    const st::MarketStructureForecaster& model = self->model;
    const std::string text = run_released(
        std::nullopt,
        [&] {
            return st::market_weekly_rollups_to_json(st::market_weekly_rollups(model, horizon, calendar));
        },
        py_err_from_spatio_temporal_error);
    return to_py(std::string_view(text));
}

// Takes no arguments; the nowcast and its JSON text are built while released.
Ref nowcast_json(Call& c) {
    auto self = self_ref<Self>(c);
    const st::MarketStructureForecaster& model = self->model;
    const std::string text = run_released(
        std::nullopt, [&] { return st::market_explorer_rows_to_json(st::market_nowcast(model)); },
        py_err_from_spatio_temporal_error);
    return to_py(std::string_view(text));
}

// Unlike the forecast views, the relationships are computed and serialized with the lock held.
Ref relationships_json(Call& c) {
    auto self = self_ref<Self>(c);
    return to_py(std::string_view(st::market_relationships_to_json(st::market_relationships(self->model))));
}

// The explorer view is serialized with json::to_text in the compact layout while released.
Ref explorer_json(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    const st::MarketStructureForecaster& model = self->model;
    const std::string text = run_released(
        std::nullopt,
        [&] { return json::to_text(st::market_explorer(model, horizon), json::Layout::Compact); },
        py_err_from_spatio_temporal_error);
    return to_py(std::string_view(text));
}

// Writes the file on the calling thread with the lock held; the path goes through to_fs_path
// first.
Ref save(Call& c) {
    auto self = self_ref<Self>(c);
    st::save_market_structure_file(self->model, c.convert(0, to_fs_path));
    return none();
}

// A class method: the loaded model is wrapped in a new object of c.type().
Ref load(Call& c) {
    const std::string path = c.convert(0, to_fs_path);
    return new_object<Self>(c.type(), Self{st::load_market_structure_file(path)});
}

// Serializes the whole model record with the lock held and returns it as a Python str.
Ref to_json(Call& c) {
    return to_py(std::string_view(st::market_structure_to_json(self_ref<Self>(c)->model)));
}

// The text is copied into an owned string before decoding.
Ref from_json(Call& c) {
    const std::string text = c.str(0);
    return new_object<Self>(c.type(), Self{st::market_structure_from_json(text)});
}

// The signature text gives the parameter order that the positions in market_structure_new rely on.
const Entry market_structure_constructor =
    constructor<"MarketStructureForecaster(top_k=8, neural_hidden_dim=16, neural_epochs=20, head_epochs=80, "
                "head_learning_rate=0.02, huber_delta=1.0, quantile_levels=None, graph_strength=0.55, "
                "local_strength=0.35, correlation_floor=0.10, shift_zscore=2.0, calibrate_intervals=True, "
                "backend=\"cpu\")",
                market_structure_new, py_err_from_spatio_temporal_error>();

// In the class's member order: fit, backend, the five result methods, save, load, to_json, from_json.
const Entry market_structure_entries[] = {
    def<"fit($self, frame)", fit, py_err_from_spatio_temporal_error>(),
    def<"backend($self)", backend, py_err_from_spatio_temporal_error>(),
    def<"predict_json($self, horizon, future_calendar)", predict_json, py_err_from_spatio_temporal_error>(),
    def<"weekly_rollups_json($self, horizon, future_calendar)", weekly_rollups_json,
        py_err_from_spatio_temporal_error>(),
    def<"nowcast_json($self)", nowcast_json, py_err_from_spatio_temporal_error>(),
    def<"relationships_json($self)", relationships_json, py_err_from_spatio_temporal_error>(),
    def<"explorer_json($self, horizon)", explorer_json, py_err_from_spatio_temporal_error>(),
    def<"save($self, path)", save, py_err_from_spatio_temporal_error>(),
    def<"load($cls, path)", load, py_err_from_spatio_temporal_error>(),
    def<"to_json($self)", to_json, py_err_from_spatio_temporal_error>(),
    def<"from_json($cls, value)", from_json, py_err_from_spatio_temporal_error>(),
};

} // namespace

// Binds the class name, constructor entry and method table into the Python class definition.
const ClassDef MarketStructureForecasterObject::python{
    "MarketStructureForecaster", &market_structure_constructor, market_structure_entries};

} // namespace zandrel::py

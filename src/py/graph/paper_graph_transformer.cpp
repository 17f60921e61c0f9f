// PaperGraphTransformerForecaster. Training, prediction, in-sample fits, the forecast of the conformal bands
// and the shard methods that train run without the interpreter lock; reports and files keep it. Every model
// error is ValueError with its display text.
#include "py/graph/paper_graph_transformer.h"

#include "geo_st/frame/error.h"
#include "geo_st/lsttn/lsttn_checkpoint.h"
#include "geo_st/lsttn/lsttn_shared_state.h"
#include "geo_st/transformer/training/graph_transformer_fit.h"
#include "geo_st/transformer/model/graph_transformer_json.h"
#include "geo_st/transformer/forward/graph_transformer_predict.h"
#include "geo_st/transformer/reports/graph_transformer_reports.h"
#include "py/frame/convert.h"
#include "py/frame/pool.h"
#include "py/graph/graph_temporal_frame.h"
#include "py/graph/spatio_temporal_error.h"
#include "json/writer.h"

#include <optional>
#include <string>

namespace zandrel::py {
namespace {

using Self = PaperGraphTransformerForecasterObject;
using st::PaperGraphTransformerForecaster;

// Every binding in this file passes kErrors as its error translator, so changing it here changes
// the Python exception raised by the constructor and every method at once.
constexpr auto kErrors = py_err_from_spatio_temporal_error;

// Text results (JSON reports, shard round texts, the backend name) all pass through this as a
// string_view, so the std::string must still be alive when to_py runs; callers keep it in a named
// local or a temporary for the whole call.
Ref text(const std::string& value) {
    return to_py(std::string_view(value));
}

// Exactly this class, whatever class the loader was called on.
Ref new_forecaster(PaperGraphTransformerForecaster model) {
    // The model is moved into the new object, and no type argument is passed. forecaster_new
    // passes c.type() instead.
    return new_object<Self>(Self{std::move(model)});
}

// Runs the work with the interpreter lock released and returns whatever the work returns. Errors
// it throws go through kErrors. Because the lock is not held inside, the lambda must touch only
// C++ values; every caller converts its Python arguments before calling this and converts the
// result after it returns.
template <class F> auto released(F&& work) {
    return run_released(std::nullopt, std::forward<F>(work), kErrors);
}

// Each item of the outer iterable becomes one origin, converted with to_f64_rows and appended in
// iteration order, so origin i is the i-th Python item. An empty iterable gives an empty array.
// For example, [[[1, 2]], [[3, 4], [5, 6]]] gives two origins: the first has one row and the
// second has two.
st::CalibrationArray to_calibration_array(PyObject* object) {
    st::CalibrationArray origins;
    for_each_item(object, [&](PyObject* item) { origins.push_back(to_f64_rows(item)); });
    return origins;
}

// Argument indices follow the constructor signature: 0 is profile and is required, 1 to 11 are the
// settings in signature order, and 12 is backend. Each *_or call falls back to the value already
// in the default-constructed settings. Reordering these indices without reordering the signature
// string binds values to the wrong fields.
Ref forecaster_new(Call& c) {
    st::PaperGraphTransformerArguments arguments;
    arguments.profile = c.str(0);
    st::PaperGraphTransformerConfig& s = arguments.settings;
    s.lookback = c.u64_or(1, s.lookback);
    s.hidden_size = c.u64_or(2, s.hidden_size);
    s.attention_heads = c.u64_or(3, s.attention_heads);
    s.graph_order = c.u64_or(4, s.graph_order);
    s.experts = c.u64_or(5, s.experts);
    s.periodicity = c.u64_or(6, s.periodicity);
    s.recent_window = c.u64_or(7, s.recent_window);
    s.epochs = c.u64_or(8, s.epochs);
    s.learning_rate = c.f64_or(9, s.learning_rate);
    s.weight_decay = c.f64_or(10, s.weight_decay);
    s.batch_size = c.u64_or(11, s.batch_size);
    arguments.backend = c.opt_str(12);
    // c.type() is the class the constructor was called on, so a Python subclass gets an instance
    // of itself here.
    return new_object<Self>(c.type(), Self{st::new_paper_graph_transformer_forecaster(arguments)});
}

// Shared by fit and fit_checkpointed, which differ only in whether checkpoint_path is set.
// Argument 0 must be a GraphTemporalFrameObject. self_mut is used because fit_core changes the
// model in place, and it does so while the lock is released.
void train(Call& c, std::optional<std::string> checkpoint_path) {
    auto self = self_mut<Self>(c);
    auto frame = object_arg<GraphTemporalFrameObject>(c, 0);
    st::LsttnTrainingInputs inputs;
    inputs.checkpoint_path = std::move(checkpoint_path);
    released([&] { st::fit_core(self->model, frame->frame, inputs); });
}

Ref fit(Call& c) {
    std::optional<std::string> path;
    // Argument 1 is converted only when given, so an omitted or None checkpoint leaves the path
    // empty. fit_checkpointed converts it unconditionally and so requires it.
    if (c.given(1)) path = c.convert(1, to_fs_path);
    train(c, std::move(path));
    return none();
}

Ref fit_checkpointed(Call& c) {
    train(c, c.convert(1, to_fs_path));
    return none();
}

// Arguments 1 to 7 fill the request in signature order. phase defaults to "supervised", and the
// two normalization values are optional. The returned text is what reduce_shard_rounds later takes
// in its list of rounds.
Ref fit_shard_round(Call& c) {
    auto self = self_mut<Self>(c);
    auto frame = object_arg<GraphTemporalFrameObject>(c, 0);
    st::LsttnShardRoundRequest request;
    request.shared_state_path = c.convert(1, to_fs_path);
    request.checkpoint_path = c.convert(2, to_fs_path);
    request.identity_json = c.str(3);
    request.objective_weight = c.f64(4);
    request.phase = c.str_or(5, "supervised");
    request.normalization_mean = c.opt_f64(6);
    request.normalization_scale = c.opt_f64(7);
    // Both normalization values must be given or both omitted. The check runs with the lock held
    // and before any model work, so a mismatch raises ValueError and leaves the model untouched.
    // For example, mean=0.0 with scale=None raises.
    if (request.normalization_mean.has_value() != request.normalization_scale.has_value())
        throw value_error("normalization_mean and normalization_scale must be supplied together");
    // The request is moved into the call, so it must not be read afterwards. The result is kept as
    // a std::string until the lock is back, and only then turned into a Python str.
    const std::string round = released(
        [&] { return st::fit_graph_transformer_shard_round(self->model, frame->frame, std::move(request)); });
    return text(round);
}

// Argument 0 is the identity_json of the signature. The model is changed in place without the
// lock.
Ref prepare_shard_warm_start(Call& c) {
    auto self = self_mut<Self>(c);
    const std::string identity = c.str(0);
    released([&] { st::prepare_shard_warm_start(self->model, identity); });
    return none();
}

// Takes no self, and its signature has neither $self nor $cls. Argument 1 is the
// expected_base_hash. Unlike the other model work, the reduction runs with the lock held.
Ref reduce_shard_rounds(Call& c) {
    const std::vector<std::string> rounds = c.strs(0);
    const std::uint64_t expected = c.u64(1);
    return text(st::reduce_shard_rounds(rounds, expected));
}

// Read-only access through self_ref. The horizon is converted before the lock is released. The
// predict_median entry also binds this function.
Ref predict(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    return to_py(released([&] { return st::graph_transformer_predict(self->model, horizon); }));
}

// Same flow as predict but calls the _owned variant. Its result is converted by to_py only after
// the lock is back.
Ref predict_owned(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    return to_py(released([&] { return st::graph_transformer_predict_owned(self->model, horizon); }));
}

// Arguments 1 and 2 are nested sequences converted by to_calibration_array before the lock is
// released. alpha falls back to 0.1, the same value the signature shows. The bands are computed
// without the lock, and their JSON is written with the lock held.
Ref predict_conformal_json(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    const st::CalibrationArray actual = c.convert(1, to_calibration_array);
    const st::CalibrationArray median = c.convert(2, to_calibration_array);
    const double alpha = c.f64_or(3, 0.1);
    const st::ConformalGraphIntervals bands = released(
        [&] { return st::graph_transformer_predict_conformal(self->model, horizon, actual, median, alpha); });
    return text(st::conformal_graph_intervals_json(bands));
}

Ref historical_fits(Call& c) {
    auto self = self_ref<Self>(c);
    // The fit returns a start value and the fitted rows. Each is converted separately and packed
    // into a two-item tuple (start, fitted).
    auto [start, rows] = released([&] { return st::graph_transformer_historical_fits(self->model); });
    const Ref first = to_py(start);
    const Ref fitted = to_py(rows);
    return tuple_of({first.get(), fitted.get()});
}

// The actual rows are converted to C++ before the lock is released, so a malformed argument fails
// before any scoring starts.
Ref score(Call& c) {
    auto self = self_ref<Self>(c);
    const std::vector<std::vector<double>> actual = c.f64_rows(0);
    return to_py(released([&] { return st::graph_transformer_score(self->model, actual); }));
}

// File writes run with the lock held, not through released.
Ref save(Call& c) {
    auto self = self_ref<Self>(c);
    st::save_paper_graph_transformer(self->model, c.convert(0, to_fs_path));
    return none();
}

Ref save_local(Call& c) {
    auto self = self_ref<Self>(c);
    st::save_paper_graph_transformer_local(self->model, c.convert(0, to_fs_path));
    return none();
}

// Takes three paths in the order local, shared, manifest, the same order load_shard_pair reads
// them in.
Ref save_shard_pair(Call& c) {
    auto self = self_ref<Self>(c);
    const std::string local = c.convert(0, to_fs_path);
    const std::string shared = c.convert(1, to_fs_path);
    const std::string manifest = c.convert(2, to_fs_path);
    st::save_shard_pair(self->model, local, shared, manifest);
    return none();
}

// Although it is bound as a class method, new_forecaster ignores the class it was called on.
Ref load(Call& c) {
    return new_forecaster(st::load_paper_graph_transformer(c.convert(0, to_fs_path)));
}

// Reads a local file and a shared-state file with no manifest. load_shard_pair takes the manifest
// that save_shard_pair writes.
Ref load_shard(Call& c) {
    const std::string local = c.convert(0, to_fs_path);
    const std::string shared = c.convert(1, to_fs_path);
    return new_forecaster(st::load_shard(local, shared));
}

Ref load_shard_pair(Call& c) {
    const std::string local = c.convert(0, to_fs_path);
    const std::string shared = c.convert(1, to_fs_path);
    const std::string manifest = c.convert(2, to_fs_path);
    return new_forecaster(st::load_shard_pair(local, shared, manifest));
}

// Uses the compact layout, and with the lock held. from_json reads this text back into a new
// object.
Ref to_json(Call& c) {
    auto self = self_ref<Self>(c);
    return text(st::paper_graph_transformer_to_json(self->model, json::Layout::Compact));
}

Ref from_json(Call& c) {
    return new_forecaster(st::paper_graph_transformer_from_json(c.str(0)));
}

// Returns the backend selection stored in the model's config.
Ref backend(Call& c) {
    auto self = self_ref<Self>(c);
    return text(self->model.config.backend.selected);
}

// The reports of a model, each a compact JSON text made with the lock held.
template <std::string (*Report)(const PaperGraphTransformerForecaster&)> Ref report(Call& c) {
    auto self = self_ref<Self>(c);
    return text(Report(self->model));
}

// Adapts memory telemetry to the same const-model-to-string form as the other reports, so it can
// be a template argument of report. It collects the telemetry first and then serializes it.
std::string memory_telemetry_report(const PaperGraphTransformerForecaster& model) {
    return st::memory_telemetry_json(st::memory_telemetry(model));
}

// The argument order in this string must match the indices read in forecaster_new.
const Entry forecaster_constructor =
    constructor<"PaperGraphTransformerForecaster(profile, lookback=12, hidden_size=16, attention_heads=4, "
                "graph_order=2, experts=4, periodicity=24, recent_window=12, epochs=80, learning_rate=0.01, "
                "weight_decay=0.00001, batch_size=32, backend=None)",
                forecaster_new, kErrors>();

// Entries marked $self are instance methods and entries marked $cls are class methods.
// reduce_shard_rounds has neither marker. Each report entry instantiates report with a different
// function.
const Entry forecaster_entries[] = {
    def<"fit($self, frame, checkpoint_path=None)", fit, kErrors>(),
    def<"fit_checkpointed($self, frame, checkpoint_path)", fit_checkpointed, kErrors>(),
    def<"fit_shard_round($self, frame, shared_state_path, checkpoint_path, identity_json, objective_weight, "
        "phase=\"supervised\", normalization_mean=None, normalization_scale=None)",
        fit_shard_round, kErrors>(),
    def<"prepare_shard_warm_start($self, identity_json)", prepare_shard_warm_start, kErrors>(),
    def<"reduce_shard_rounds(rounds, expected_base_hash)", reduce_shard_rounds, kErrors>(),
    def<"predict($self, horizon)", predict, kErrors>(),
    def<"predict_owned($self, horizon)", predict_owned, kErrors>(),
    // The median forecast is the point forecast.
    def<"predict_median($self, horizon)", predict, kErrors>(),
    def<"predict_conformal_json($self, horizon, calibration_actual, calibration_median, alpha=0.1)",
        predict_conformal_json, kErrors>(),
    def<"historical_fits($self)", historical_fits, kErrors>(),
    def<"score($self, actual)", score, kErrors>(),
    def<"save($self, path)", save, kErrors>(),
    def<"save_local($self, path)", save_local, kErrors>(),
    def<"save_shard_pair($self, local_path, shared_path, manifest_path)", save_shard_pair, kErrors>(),
    def<"load($cls, path)", load, kErrors>(),
    def<"load_shard($cls, local_path, shared_state_path)", load_shard, kErrors>(),
    def<"load_shard_pair($cls, local_path, shared_path, manifest_path)", load_shard_pair, kErrors>(),
    def<"to_json($self)", to_json, kErrors>(),
    def<"from_json($cls, value)", from_json, kErrors>(),
    def<"backend($self)", backend, kErrors>(),
    def<"architecture_json($self)", report<st::architecture_json>, kErrors>(),
    def<"parameter_inventory_json($self)", report<st::parameter_inventory_json>, kErrors>(),
    def<"memory_telemetry_json($self)", report<memory_telemetry_report>, kErrors>(),
    def<"edge_diagnostics_json($self)", report<st::edge_diagnostics_json>, kErrors>(),
};

} // namespace

// Joins the Python class name, the constructor entry and the method table. module.cpp registers
// this type through type_object<PaperGraphTransformerForecasterObject>.
const ClassDef PaperGraphTransformerForecasterObject::python{"PaperGraphTransformerForecaster",
                                                             &forecaster_constructor, forecaster_entries};

} // namespace zandrel::py

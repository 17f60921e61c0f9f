// The graph forecaster classes: one set of method bodies, each class a constructor, its model-file functions
// and its method table. Fit, forecast, score and back-test run without the interpreter lock; every model
// error is ValueError with its display text.
#include "py/graph/graph_forecasters.h"

#include "geo_st/frame/error.h"
#include "py/frame/convert.h"
#include "py/frame/pool.h"
#include "py/graph/graph_temporal_frame.h"
#include "py/graph/spatio_temporal_error.h"
#include "json/writer.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zandrel::py {
namespace {

// The model-file and text functions of one model record.
template <class Model> struct Codec {
    // Renders the model as JSON text in the given layout; to_json<Self> below always passes
    // json::Layout::Compact.
    std::string (*to_json)(const Model&, json::Layout);
    // Builds a model record from JSON text; from_json<Self> passes it a std::string it owns, so
    // the view stays valid for the whole call.
    Model (*from_json)(std::string_view);
    // Writes the model to the file named by the path; save<Self> calls it directly, outside
    // run_released.
    void (*save)(const Model&, const std::string&);
    // Reads a model record back from the file at the path; load<Self> wraps the result in a new
    // object.
    Model (*load)(const std::string&);
};

// Only declared, never defined, so the codec-based methods compile only for the four object types
// specialized below; any other Self fails to build.
template <class Self> struct Family;

// Each specialization fills the Codec in member order: to_json, from_json, save, load, all taken
// from the st functions for that model type.
template <> struct Family<DcrnnForecasterObject> {
    static constexpr Codec<st::DcrnnForecaster> codec{st::dcrnn_forecaster_to_json,
                                                      st::dcrnn_forecaster_from_json,
                                                      st::save_dcrnn_forecaster, st::load_dcrnn_forecaster};
};

template <> struct Family<STAEformerForecasterObject> {
    static constexpr Codec<st::STAEformerForecaster> codec{
        st::staeformer_forecaster_to_json, st::staeformer_forecaster_from_json,
        st::save_staeformer_forecaster, st::load_staeformer_forecaster};
};

template <> struct Family<GraphWaveNetForecasterObject> {
    static constexpr Codec<st::GraphWaveNetForecaster> codec{
        st::graph_wavenet_forecaster_to_json, st::graph_wavenet_forecaster_from_json,
        st::save_graph_wavenet_forecaster, st::load_graph_wavenet_forecaster};
};

// This object's model is a DelayAwareGraphTransformer, so the codec pairs the transformer's text
// functions with the propagation-delay file functions.
template <> struct Family<PropagationDelayGraphForecasterObject> {
    static constexpr Codec<st::DelayAwareGraphTransformer> codec{
        st::delay_aware_graph_transformer_to_json, st::delay_aware_graph_transformer_from_json,
        st::save_propagation_delay_forecaster, st::load_propagation_delay_forecaster};
};

// Reads argument i as an optional backend name and passes it, together with the class's
// accelerator operation list, to resolve_graph_backend; backend<Self> later reports the
// selection's selected string.
st::ComputeBackendSelection resolve_backend(Call& c, std::size_t i,
                                            std::span<const st::AcceleratorOperation> operations) {
    // The name is held in a local std::string so the string_view handed to resolve_graph_backend
    // points at live storage for the whole call.
    const std::optional<std::string> backend = c.opt_str(i);
    return st::resolve_graph_backend(backend ? std::optional<std::string_view>(*backend) : std::nullopt,
                                     operations);
}

// One fit body serves all four classes: it needs a mutable self and a GraphTemporalFrame at
// position 0, and returns None.
template <class Self> Ref fit(Call& c) {
    auto self = self_mut<Self>(c);
    auto frame = object_arg<GraphTemporalFrameObject>(c, 0);
    // The fit works on a copy so that a failure part way leaves the object as it was.
    auto model = self->model;
    // The lambda runs inside run_released, without the interpreter lock; anything it throws is
    // turned into a Python error by py_err_from_spatio_temporal_error.
    run_released(
        std::nullopt, [&] { model.fit(frame->frame); }, py_err_from_spatio_temporal_error);
    // Reached only when the fit returned normally, so the stored model is replaced only by a fully
    // fitted copy.
    self->model = std::move(model);
    return none();
}

// The step count is converted with the lock held, before the release, because argument conversion
// touches Python objects.
template <class Self> Ref predict(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t steps = c.u64(0);
    // The model is read through a const reference while the lock is released, so predict works on
    // the stored model without copying it.
    const auto& model = self->model;
    return to_py(run_released(
        std::nullopt, [&] { return model.predict(steps); }, py_err_from_spatio_temporal_error));
}

// Listed in the readout and propagation-delay tables; DCRNN's table has backtest in its place.
template <class Self> Ref score(Call& c) {
    auto self = self_ref<Self>(c);
    // The actual values are converted to rows of doubles before the release, so only C++ data
    // reaches the released lambda.
    const std::vector<std::vector<double>> actual = c.f64_rows(0);
    const auto& model = self->model;
    return to_py(run_released(
        std::nullopt, [&] { return model.score(actual); }, py_err_from_spatio_temporal_error));
}

// The path is converted by to_fs_path first, then the codec writes the stored model on the calling
// thread.
template <class Self> Ref save(Call& c) {
    auto self = self_ref<Self>(c);
    Family<Self>::codec.save(self->model, c.convert(0, to_fs_path));
    return none();
}

// A class method: the new object is created with c.type(), and its model comes straight from the
// file.
template <class Self> Ref load(Call& c) {
    const std::string path = c.convert(0, to_fs_path);
    return new_object<Self>(c.type(), Self{Family<Self>::codec.load(path)});
}

// Returns the compact JSON text as a Python str, not as a parsed object.
template <class Self> Ref to_json(Call& c) {
    auto self = self_ref<Self>(c);
    return to_py(std::string_view(Family<Self>::codec.to_json(self->model, json::Layout::Compact)));
}

// The argument is copied into an owned string before decoding, so the codec's string_view stays
// valid.
template <class Self> Ref from_json(Call& c) {
    const std::string text = c.str(0);
    return new_object<Self>(c.type(), Self{Family<Self>::codec.from_json(text)});
}

// Returns config.backend.selected, the name resolve_backend chose when the constructor built the
// config.
template <class Self> Ref backend(Call& c) {
    auto self = self_ref<Self>(c);
    return to_py(std::string_view(self->model.config.backend.selected));
}

// ---- DCRNNForecaster --------------------------------------------------------------------------------------

using Dcrnn = DcrnnForecasterObject;

// Starts from a default DcrnnConfig and overrides only the fields whose arguments are given, at
// positions 0 to 7 as in the signature; an omitted argument keeps the config's own default, so the
// defaults shown in the signature text are not what gets applied.
Ref dcrnn_new(Call& c) {
    st::DcrnnConfig config;
    config.diffusion_steps = c.u64_or(0, config.diffusion_steps);
    config.hidden_size = c.u64_or(1, config.hidden_size);
    config.epochs = c.u64_or(2, config.epochs);
    config.learning_rate = c.f64_or(3, config.learning_rate);
    config.teacher_forcing_start = c.f64_or(4, config.teacher_forcing_start);
    config.teacher_forcing_end = c.f64_or(5, config.teacher_forcing_end);
    config.ridge = c.f64_or(6, config.ridge);
    // The backend comes last, at position 7, and is resolved against DCRNN's own operation list.
    config.backend = resolve_backend(c, 7, st::kDcrnnOperations);
    // The config is moved into make, so it is not read again after this line.
    return new_object<Dcrnn>(c.type(), Dcrnn{st::DcrnnForecaster::make(std::move(config))});
}

// Only DCRNN has backtest: it runs the model over the frame with train_size training steps and
// turns the breakdown into JSON text while still released, so only a string crosses back under the
// lock.
Ref backtest(Call& c) {
    auto self = self_ref<Dcrnn>(c);
    auto frame = object_arg<GraphTemporalFrameObject>(c, 0);
    const std::uint64_t train_size = c.u64(1);
    const st::DcrnnForecaster& model = self->model;
    const std::string text = run_released(
        std::nullopt,
        [&] { return st::backtest_breakdown_to_json(model.backtest(frame->frame, train_size)); },
        py_err_from_spatio_temporal_error);
    // The result is a Python str holding JSON; callers parse it themselves.
    return to_py(std::string_view(text));
}

// The signature text gives Python the parameter names and order that the positions in dcrnn_new
// rely on.
const Entry dcrnn_constructor =
    constructor<"DCRNNForecaster(diffusion_steps=2, hidden_size=8, epochs=160, learning_rate=0.03, "
                "teacher_forcing_start=1.0, teacher_forcing_end=0.2, ridge=0.0001, backend=None)",
                dcrnn_new, py_err_from_spatio_temporal_error>();

// DCRNN's method table: unlike the other three classes it has backtest and no score.
const Entry dcrnn_entries[] = {
    def<"fit($self, frame)", fit<Dcrnn>, py_err_from_spatio_temporal_error>(),
    def<"predict($self, horizon)", predict<Dcrnn>, py_err_from_spatio_temporal_error>(),
    def<"backtest($self, frame, train_size)", backtest, py_err_from_spatio_temporal_error>(),
    def<"save($self, path)", save<Dcrnn>, py_err_from_spatio_temporal_error>(),
    def<"load($cls, path)", load<Dcrnn>, py_err_from_spatio_temporal_error>(),
    def<"to_json($self)", to_json<Dcrnn>, py_err_from_spatio_temporal_error>(),
    def<"backend($self)", backend<Dcrnn>, py_err_from_spatio_temporal_error>(),
    def<"from_json($cls, value)", from_json<Dcrnn>, py_err_from_spatio_temporal_error>(),
};

// ---- the window read-out forecasters
// ------------------------------------------------------------------------

// lookback, the class's level count (dilation depth or attention heads), hidden_size, epochs, learning_rate,
// ridge, backend.
template <class Self, auto Levels, const auto& Operations> Ref readout_new(Call& c) {
    using Model = decltype(Self::model);
    // The config type is taken from the model's own config member, so one body builds either
    // readout config.
    decltype(Model::config) config;
    config.lookback = c.u64_or(0, config.lookback);
    // Levels is a pointer to member, so position 1 fills attention_heads for STAEformer and
    // dilation_depth for GraphWaveNet through the same line.
    config.*Levels = c.u64_or(1, config.*Levels);
    config.hidden_size = c.u64_or(2, config.hidden_size);
    config.epochs = c.u64_or(3, config.epochs);
    config.learning_rate = c.f64_or(4, config.learning_rate);
    config.ridge = c.f64_or(5, config.ridge);
    // Operations is the class's operation list, bound by reference as a template argument, and the
    // backend sits at position 6 here.
    config.backend = resolve_backend(c, 6, Operations);
    // Model::make receives the moved config; which model it builds follows from Self.
    return new_object<Self>(c.type(), Self{Model::make(std::move(config))});
}

// A variable template: each readout class gets its own copy of this identical table, with score
// but without backtest.
template <class Self>
constexpr Entry readout_entries[] = {
    def<"fit($self, frame)", fit<Self>, py_err_from_spatio_temporal_error>(),
    def<"predict($self, horizon)", predict<Self>, py_err_from_spatio_temporal_error>(),
    def<"score($self, actual)", score<Self>, py_err_from_spatio_temporal_error>(),
    def<"save($self, path)", save<Self>, py_err_from_spatio_temporal_error>(),
    def<"load($cls, path)", load<Self>, py_err_from_spatio_temporal_error>(),
    def<"to_json($self)", to_json<Self>, py_err_from_spatio_temporal_error>(),
    def<"from_json($cls, value)", from_json<Self>, py_err_from_spatio_temporal_error>(),
    def<"backend($self)", backend<Self>, py_err_from_spatio_temporal_error>(),
};

using Staeformer = STAEformerForecasterObject;
using GraphWaveNet = GraphWaveNetForecasterObject;

// Binds readout_new to STAEformer with attention_heads as the level field, matching the
// signature's second parameter.
const Entry staeformer_constructor =
    constructor<"STAEformerForecaster(lookback=8, attention_heads=4, hidden_size=8, epochs=120, "
                "learning_rate=0.02, ridge=0.0001, backend=None)",
                readout_new<Staeformer, &st::STAEformerConfig::attention_heads, st::kStaeformerOperations>,
                py_err_from_spatio_temporal_error>();

// Same binding for GraphWaveNet, with dilation_depth as the level field at position 1.
const Entry graph_wavenet_constructor = constructor<
    "GraphWaveNetForecaster(lookback=8, dilation_depth=3, hidden_size=8, epochs=120, "
    "learning_rate=0.02, ridge=0.0001, backend=None)",
    readout_new<GraphWaveNet, &st::GraphWaveNetConfig::dilation_depth, st::kGraphWaveNetOperations>,
    py_err_from_spatio_temporal_error>();

// ---- PropagationDelayGraphForecaster ----------------------------------------------------------------------

using PropagationDelay = PropagationDelayGraphForecasterObject;

// Reads positions 0 to 3 as in the signature; each field keeps the config's default when its
// argument is omitted.
Ref propagation_delay_new(Call& c) {
    st::DelayAwareGraphConfig config;
    config.horizon = c.u64_or(0, config.horizon);
    // There is no defaulting helper for a list here, so given() decides whether edge_delay_prior
    // is replaced.
    if (c.given(1)) config.edge_delay_prior = c.u64s(1);
    config.ridge = c.f64_or(2, config.ridge);
    config.backend = resolve_backend(c, 3, st::kPropagationDelayOperations);
    return new_object<PropagationDelay>(
        c.type(), PropagationDelay{st::DelayAwareGraphTransformer::make(std::move(config))});
}

// Computed on the calling thread with the lock held, then returned as a JSON string rather than as
// Python objects.
Ref edge_delay_sensitivity(Call& c) {
    auto self = self_ref<PropagationDelay>(c);
    return to_py(std::string_view(st::edge_delay_sensitivity_to_json(self->model.edge_delay_sensitivity())));
}

const Entry propagation_delay_constructor = constructor<
    "PropagationDelayGraphForecaster(horizon=1, edge_delay_prior=None, ridge=0.000001, backend=None)",
    propagation_delay_new, py_err_from_spatio_temporal_error>();

// The propagation-delay table: score and edge_delay_sensitivity, no backtest.
const Entry propagation_delay_entries[] = {
    def<"fit($self, frame)", fit<PropagationDelay>, py_err_from_spatio_temporal_error>(),
    def<"predict($self, horizon)", predict<PropagationDelay>, py_err_from_spatio_temporal_error>(),
    def<"score($self, actual)", score<PropagationDelay>, py_err_from_spatio_temporal_error>(),
    def<"edge_delay_sensitivity($self)", edge_delay_sensitivity, py_err_from_spatio_temporal_error>(),
    def<"save($self, path)", save<PropagationDelay>, py_err_from_spatio_temporal_error>(),
    def<"load($cls, path)", load<PropagationDelay>, py_err_from_spatio_temporal_error>(),
    def<"to_json($self)", to_json<PropagationDelay>, py_err_from_spatio_temporal_error>(),
    def<"from_json($cls, value)", from_json<PropagationDelay>, py_err_from_spatio_temporal_error>(),
    def<"backend($self)", backend<PropagationDelay>, py_err_from_spatio_temporal_error>(),
};

} // namespace

// Each ClassDef ties the Python class name to its constructor entry and its method table.
const ClassDef DcrnnForecasterObject::python{"DCRNNForecaster", &dcrnn_constructor, dcrnn_entries};
// The two readout classes share readout_entries, instantiated once for each Self.
const ClassDef STAEformerForecasterObject::python{"STAEformerForecaster", &staeformer_constructor,
                                                  readout_entries<Staeformer>};
const ClassDef GraphWaveNetForecasterObject::python{"GraphWaveNetForecaster", &graph_wavenet_constructor,
                                                    readout_entries<GraphWaveNet>};

const ClassDef PropagationDelayGraphForecasterObject::python{
    "PropagationDelayGraphForecaster", &propagation_delay_constructor, propagation_delay_entries};

} // namespace zandrel::py

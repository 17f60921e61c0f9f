// ZandrelClassifier's constructor, properties, predictions and model files. Bodies convert every Python input
// first, run the model work with the interpreter lock released (in the worker pool of the object's
// n_threads) and convert the result afterwards.
#include "py/boosting/classifier.h"

#include "core/booster/config/metadata.h"
#include "core/booster/fit/classifier_fit.h"
#include "core/booster/model/model_file.h"
#include "core/error.h"
#include "py/boosting/booster_input.h"
#include "py/boosting/booster_properties.h"
#include "py/boosting/booster_results.h"
#include "py/frame/convert.h"
#include "py/frame/numpy.h"
#include "py/frame/pool.h"
#include "py/frame/small_work.h"
#include "json/writer.h"

#include <cmath>

namespace zandrel::py {
namespace {

using Self = ZandrelClassifier;

// Prediction and save on an unfitted object raise RuntimeError rather than ValueError.
[[noreturn]] void refuse_unfitted() {
    throw PythonError::fixed(ExcClass::Runtime, "ZandrelClassifier is not fitted");
}

// Returns the stored model, or raises the not-fitted RuntimeError when none is stored.
const core::ClassifierModel& fitted_model(const Self& self) {
    if (!self.model) refuse_unfitted();
    return *self.model;
}

// ---- constructor

Ref classifier_new(Call& c) {
    // Arguments are read by position 0..22 in the order of the signature text in
    // classifier_constructor, and each default here must match the one written there.
    ClassifierSettings s;
    s.n_estimators = c.u64_or(0, 100);
    s.learning_rate = c.f64_or(1, 0.05);
    s.max_depth = c.u64_or(2, 4);
    s.min_samples_leaf = c.u64_or(3, 20);
    s.min_gain = c.f64_or(4, 1e-8);
    s.objective = c.str_or(5, "auto");
    s.class_count = c.u64_or(6, 2);
    if (c.given(7)) s.class_weights = c.f64s(7);
    if (c.given(8)) s.splitters = c.strs(8);
    s.leaf_predictor = c.str_or(9, "constant");
    if (c.given(10)) s.linear_leaf_features = c.u64s(10);
    s.l2_regularization = c.f64_or(11, 1.0);
    s.constant_l2_regularization = c.f64_or(12, 0.0);
    s.fuzzy = c.boolean_or(13, false);
    s.fuzzy_bandwidth = c.f64_or(14, 0.0);
    s.fuzzy_kernel = c.str_or(15, "linear");
    // n_threads is overwritten only when given; otherwise the settings default goes through the
    // check below.
    if (std::optional<std::uint64_t> n = c.opt_u64(16)) s.n_threads = static_cast<std::size_t>(*n);
    s.graph.indptr = opt_u64s(c, 17);
    s.graph.indices = opt_u64s(c, 18);
    s.graph.weights = c.opt_f64s(19);
    s.graph.smoothing = c.f64_or(20, 0.0);
    s.graph.iterations = c.u64_or(21, 4);
    s.backend = c.str_or(22, "cpu");

    s.n_threads = checked_thread_count(s.n_threads);
    // The classifier has no quantile, Huber or log-offset settings, so it passes the values 0.5,
    // 1.0 and 1.0, which satisfy those checks.
    validate_booster_hyperparameters(s.n_estimators, s.min_samples_leaf, s.learning_rate, s.min_gain,
                                     s.l2_regularization, s.constant_l2_regularization, s.fuzzy_bandwidth,
                                     0.5, 1.0, 1.0);
    // class_count is checked before the objective because "auto" picks binary or multiclass from
    // it.
    if (s.class_count < 2) throw PythonError::fixed(ExcClass::Value, "class_count must be at least 2");
    (void)parse_classification_objective(s.objective, s.class_count);
    // An empty list means no class weights; otherwise the lengths must match, e.g. 3 weights with
    // class_count 2 gives "class_weights has length 3, but class_count is 2".
    if (!s.class_weights.empty() && s.class_weights.size() != s.class_count)
        throw value_error("class_weights has length " + std::to_string(s.class_weights.size()) +
                          ", but class_count is " + std::to_string(s.class_count));
    // isfinite also rejects NaN here.
    for (double w : s.class_weights)
        if (!std::isfinite(w) || w < 0.0)
            throw PythonError::fixed(ExcClass::Value, "class_weights must be finite and non-negative");
    (void)parse_splitter_kinds(s.splitters);
    (void)parse_leaf_predictor(s.leaf_predictor);
    (void)parse_fuzzy_kernel(s.fuzzy_kernel);
    // The graph is built once here to check it and then dropped; the fit builds it again.
    validate_graph_arguments(s.graph);
    // The new object starts unfitted, with no model stored.
    return new_object<Self>(c.type(), Self{std::move(s), std::nullopt});
}

// ---- properties

template <class F> Ref read(Call& c, F&& get) {
    auto self = self_ref<Self>(c);
    return get(*self);
}

Ref p_class_values(Call& c) {
    // An unfitted object gives an empty list rather than an error.
    return read(c,
                [](const Self& s) { return to_py(s.model ? s.model->class_values : std::vector<double>{}); });
}

// ---- prediction

enum class Output { Labels, Probabilities, Margins };

// Runs one prediction over a built matrix in the pool of n_threads; labels are a flat list, the others rows.
// Few rows run inline (see small_work.h).
Ref predict_matrix(const Self& self, const core::ClassifierModel& model, const core::FeatureMatrix& matrix,
                   Output output) {
    // Passes the flat margin table to the model when store_classifier_model built one, and a null
    // pointer otherwise.
    const core::FlatMargins* kept = self.flat_margins ? &*self.flat_margins : nullptr;
    // The work size is trees times margin columns, e.g. 100 trees with 3 margins give 300 units;
    // run_by_size weighs it with the row count.
    const std::size_t units = model.trees.size() * model.init_margins.size();
    const auto run = [&](auto job) { return run_by_size(self.settings.n_threads, matrix.rows(), units, job); };
    switch (output) {
    case Output::Labels:
        // Labels come back as one flat list, one entry per row.
        return to_py(run([&] { return model.predict(matrix, kept); }));
    case Output::Probabilities:
        // Probabilities are reshaped into rows of probability_count values.
        return row_lists(run([&] { return model.predict_proba(matrix, kept); }), model.probability_count());
    case Output::Margins:
        // Margins are reshaped into rows with one value per initial margin.
        return row_lists(run([&] { return model.decision_function(matrix, kept); }),
                         model.init_margins.size());
    }
    // Reached only for an Output value outside the three handled ones.
    return none();
}

template <Output O> Ref predict_rows(Call& c) {
    auto self = self_ref<Self>(c);
    // Inputs are converted before the fitted check, so a bad argument is reported even on an
    // unfitted object.
    std::vector<std::vector<double>> rows = c.f64_rows(0);
    std::optional<SparseSetColumns> sparse_sets = optional_sparse_sets(c, 1);
    const core::ClassifierModel& model = fitted_model(*self);
    const core::FeatureMatrix matrix =
        rows_to_feature_matrix(std::move(rows), std::move(sparse_sets), std::nullopt);
    return predict_matrix(*self, model, matrix, O);
}

template <Output O> Ref predict_arrays(Call& c) {
    auto self = self_ref<Self>(c);
    // x must be a 2-D float64 array.
    ArrayRef x = array_arg(c, 0, ElementType::Float64, 2);
    const SparseOffsetColumns offsets = offsets_arg(c, 1);
    const SparseIdColumns ids = ids_arg(c, 2);
    const core::ClassifierModel& model = fitted_model(*self);
    const core::FeatureMatrix matrix = array_to_feature_matrix(x, offsets, ids, std::nullopt);
    return predict_matrix(*self, model, matrix, O);
}

// ---- fitting

// Parses the stored texts again, assembles the configuration, fits in the pool of n_threads without the
// interpreter lock, and stores the model only once the fit has succeeded.
void fit_classifier_on(Self& self, const core::FeatureMatrix& matrix, const std::vector<double>& y,
                       const std::optional<std::vector<double>>& sample_weight) {
    // The stored texts are parsed while the interpreter lock is still held, so parse errors are
    // raised before any worker runs.
    core::ClassifierConfig config = build_classifier_config(self.settings);
    // backend is copied into a local string before the lambda runs with the lock released.
    const std::string backend = self.settings.backend;
    core::ClassifierModel model = run_released(self.settings.n_threads, [&] {
        // Plain core errors from backend selection are reported as invalid input; other core
        // errors pass through unchanged.
        const core::ClassifierTrainingConfigMetadata completed = plain_errors_as_invalid_input(
            [&] { return core::select_classifier_fit_backend(std::move(config), backend); });
        std::optional<std::span<const double>> weights;
        // The weights are passed as a span over the caller's vector, which outlives the fit.
        if (sample_weight) weights = std::span<const double>(*sample_weight);
        return core::fit_classifier(completed, matrix, y, weights);
    });
    // The model is stored only after fit_classifier returns, so a failed fit leaves any previous
    // model in place.
    store_classifier_model(self, std::move(model));
}

Ref fit(Call& c) {
    auto self = self_mut<Self>(c);
    std::vector<std::vector<double>> rows = c.f64_rows(0);
    const std::vector<double> y = c.f64s(1);
    const std::optional<std::vector<double>> sample_weight = c.opt_f64s(2);
    std::optional<SparseSetColumns> sparse_sets = optional_sparse_sets(c, 3);
    const std::optional<std::string> schema = c.opt_str(4);
    const core::FeatureMatrix matrix =
        rows_to_feature_matrix(std::move(rows), std::move(sparse_sets), schema);
    // The rows-form and array-form fits converge on fit_classifier_on.
    fit_classifier_on(*self, matrix, y, sample_weight);
    return none();
}

Ref fit_arrays(Call& c) {
    auto self = self_mut<Self>(c);
    ArrayRef x = array_arg(c, 0, ElementType::Float64, 2);
    ArrayRef y = array_arg(c, 1, ElementType::Float64, 1);
    // The array-form extras start at position 2, right after x and y.
    ArrayFitInputs in = array_fit_inputs(c, x, y, 2);
    fit_classifier_on(*self, in.matrix, in.targets, in.weights);
    return none();
}

// ---- model files

Ref save(Call& c) {
    auto self = self_ref<Self>(c);
    const std::string path = c.path(0);
    // The fitted check runs with the lock held, before the file write.
    const core::ClassifierModel& model = fitted_model(*self);
    {
        // The lock is released for the file write and taken again when this scope ends.
        InterpreterLockRelease unlocked;
        core::save_classifier_artifact(model, path);
    }
    return none();
}

Ref load(Call& c) {
    const std::string path = c.path(0);
    // The optional lets the model be built inside the unlocked scope and live past it.
    std::optional<core::ClassifierModel> model;
    {
        InterpreterLockRelease unlocked;
        model.emplace(core::load_classifier_artifact(path));
    }
    // load creates a new object; the settings are rebuilt from the model.
    return new_object<Self>(classifier_state_from_model(std::move(*model)));
}

// The signature text is what Python shows; its defaults must match those in classifier_new.
const Entry classifier_constructor = constructor<
    "ZandrelClassifier(n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, "
    "min_gain=1e-8, "
    "objective=\"auto\", class_count=2, class_weights=None, splitters=None, leaf_predictor=\"constant\", "
    "linear_leaf_features=None, l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, "
    "fuzzy_bandwidth=0.0, fuzzy_kernel=\"linear\", n_threads=None, graph_indptr=None, graph_indices=None, "
    "graph_weights=None, graph_smoothing=0.0, graph_smoothing_iterations=4, backend=\"cpu\")",
    classifier_new, py_err_from_core_error>();

// save_weights and load_weights are bound to the same functions as save and load.
const Entry classifier_entries[] = {
    readonly<"backend", member_getter<Self, &Self::settings, &ClassifierSettings::backend>>(),
    readonly<"selected_backend", booster_properties::selected_backend<Self>>(),
    readonly<"n_estimators", member_getter<Self, &Self::settings, &ClassifierSettings::n_estimators>>(),
    readonly<"learning_rate", member_getter<Self, &Self::settings, &ClassifierSettings::learning_rate>>(),
    readonly<"max_depth", member_getter<Self, &Self::settings, &ClassifierSettings::max_depth>>(),
    readonly<"min_samples_leaf",
             member_getter<Self, &Self::settings, &ClassifierSettings::min_samples_leaf>>(),
    readonly<"min_gain", member_getter<Self, &Self::settings, &ClassifierSettings::min_gain>>(),
    readonly<"objective", member_getter<Self, &Self::settings, &ClassifierSettings::objective>>(),
    readonly<"class_count", member_getter<Self, &Self::settings, &ClassifierSettings::class_count>>(),
    readonly<"class_weights", member_getter<Self, &Self::settings, &ClassifierSettings::class_weights>>(),
    readonly<"graph_indptr", booster_properties::graph_indptr<Self>>(),
    readonly<"graph_indices", booster_properties::graph_indices<Self>>(),
    readonly<"graph_weights", booster_properties::graph_weights<Self>>(),
    readonly<"graph_smoothing", booster_properties::graph_smoothing<Self>>(),
    readonly<"graph_smoothing_iterations", booster_properties::graph_smoothing_iterations<Self>>(),
    readonly<"splitters", member_getter<Self, &Self::settings, &ClassifierSettings::splitters>>(),
    readonly<"feature_count", booster_properties::feature_count<Self>>(),
    readonly<"requires_sparse_sets", booster_properties::requires_sparse_sets<Self>>(),
    readonly<"class_values", p_class_values>(),
    readonly<"feature_schema_json", booster_properties::feature_schema_json<Self>, py_err_from_json_error>(),
    readonly<"metadata_json", booster_properties::metadata_json<Self>, py_err_from_json_error>(),
    readonly<"training_config_json", booster_properties::training_config_json<Self>,
             py_err_from_json_error>(),
    readonly<"training_history_json", booster_properties::training_history_json<Self>,
             py_err_from_json_error>(),
    def<"fit($self, x, y, sample_weight=None, sparse_sets=None, feature_schema_json=None)", fit,
        py_err_from_core_error>(),
    def<"fit_arrays($self, x, y, sample_weight=None, sparse_offsets=None, sparse_ids=None, "
        "feature_schema_json=None)",
        fit_arrays, py_err_from_core_error>(),
    def<"predict($self, x, sparse_sets=None)", predict_rows<Output::Labels>, py_err_from_core_error>(),
    def<"predict_arrays($self, x, sparse_offsets=None, sparse_ids=None)", predict_arrays<Output::Labels>,
        py_err_from_core_error>(),
    def<"predict_proba($self, x, sparse_sets=None)", predict_rows<Output::Probabilities>,
        py_err_from_core_error>(),
    def<"predict_proba_arrays($self, x, sparse_offsets=None, sparse_ids=None)",
        predict_arrays<Output::Probabilities>, py_err_from_core_error>(),
    def<"decision_function($self, x, sparse_sets=None)", predict_rows<Output::Margins>,
        py_err_from_core_error>(),
    def<"save($self, path)", save, py_err_from_core_error_with_io>(),
    def<"save_weights($self, path)", save, py_err_from_core_error_with_io>(),
    def<"load(path)", load, py_err_from_core_error_with_io>(),
    def<"load_weights(path)", load, py_err_from_core_error_with_io>(),
};

} // namespace

const ClassDef ZandrelClassifier::python{"ZandrelClassifier", &classifier_constructor, classifier_entries};

core::ClassificationObjective parse_classification_objective(std::string_view text,
                                                             std::uint64_t class_count) {
    using O = core::ClassificationObjective;
    // "auto" picks binary log loss for exactly 2 classes and multiclass otherwise, e.g.
    // class_count 3 gives multiclass; an explicit name is accepted here whatever the class count.
    if (text == "auto") return class_count == 2 ? O::BinaryLogLoss : O::MulticlassLogLoss;
    if (text == "binary" || text == "logloss" || text == "binary_logloss") return O::BinaryLogLoss;
    if (text == "multiclass" || text == "multi_logloss" || text == "multiclass_logloss")
        return O::MulticlassLogLoss;
    throw value_error("unknown classification objective " + std::string(text) +
                      "; expected 'auto', 'binary_logloss', or 'multiclass_logloss'");
}

std::string_view classification_objective_name(core::ClassificationObjective objective) {
    // Any objective other than binary log loss is named multiclass_logloss.
    return objective == core::ClassificationObjective::BinaryLogLoss ? "binary_logloss"
                                                                     : "multiclass_logloss";
}

// Every text setting is parsed again from the stored strings, and the graph goes through
// build_graph_leaf_smoothing, which validates it again before building it.
core::ClassifierConfig build_classifier_config(const ClassifierSettings& s) {
    core::ClassifierConfig config;
    config.splitters = parse_splitter_kinds(s.splitters);
    config.leaf_predictor = parse_leaf_predictor(s.leaf_predictor);
    config.linear_leaf_features = s.linear_leaf_features;
    config.fuzzy_kernel = parse_fuzzy_kernel(s.fuzzy_kernel);
    config.objective = parse_classification_objective(s.objective, s.class_count);
    config.class_weights = s.class_weights;
    // nullopt when no graph arrays were given.
    config.graph_leaf_smoothing = build_graph_leaf_smoothing(s.graph);
    config.n_estimators = s.n_estimators;
    config.learning_rate = s.learning_rate;
    config.max_depth = s.max_depth;
    config.min_samples_leaf = s.min_samples_leaf;
    config.min_gain = s.min_gain;
    config.linear_lambda_l2 = s.l2_regularization;
    config.constant_lambda_l2 = s.constant_l2_regularization;
    config.fuzzy_bandwidth = s.fuzzy_bandwidth;
    config.class_count = s.class_count;
    config.fuzzy = s.fuzzy;
    return config;
}

// Rebuilds the settings from a loaded model so that the properties reflect it: n_estimators
// becomes the tree count and class_count becomes the number of class values.
ZandrelClassifier classifier_state_from_model(core::ClassifierModel model) {
    ClassifierSettings s;
    s.objective = classification_objective_name(model.objective);
    s.n_estimators = model.trees.size();
    s.learning_rate = model.learning_rate;
    s.class_count = model.class_values.size();
    if (const auto& k = model.training_config) {
        // The recorded backend selection becomes the backend setting, and "cpu" is used when there
        // is no backend record.
        s.backend = k->backend ? k->backend->selected : "cpu";
        s.max_depth = k->max_depth;
        s.min_samples_leaf = k->min_samples_leaf;
        s.min_gain = k->min_gain;
        s.splitters.clear();
        for (const core::SplitterKind& kind : k->splitters)
            s.splitters.push_back(core::splitter_kind_name(kind));
        s.leaf_predictor = leaf_predictor_name(k->leaf_predictor);
        s.linear_leaf_features = k->linear_leaf_features;
        s.l2_regularization = k->linear_lambda_l2;
        s.constant_l2_regularization = k->constant_lambda_l2;
        s.fuzzy = k->fuzzy;
        s.fuzzy_bandwidth = k->fuzzy_bandwidth;
        s.fuzzy_kernel = fuzzy_kernel_name(k->fuzzy_kernel);
        s.class_weights = k->class_weights;
        // Graph settings are filled only when the model recorded graph leaf smoothing; otherwise
        // they keep the GraphArguments defaults.
        if (const auto& g = k->graph_leaf_smoothing) {
            s.graph.indptr = g->graph.indptr;
            s.graph.indices = g->graph.indices;
            s.graph.weights = g->graph.weights;
            s.graph.smoothing = g->lambda;
            s.graph.iterations = g->iterations;
        }
    } else {
        // A model without a training config gets these fixed values for the settings it cannot
        // supply.
        s.splitters = {"axis"};
        s.max_depth = 1;
        s.min_samples_leaf = 1;
        s.min_gain = 0.0;
    }
    // Both the model and the flat margins start empty and are filled by store_classifier_model.
    ZandrelClassifier state{std::move(s), std::nullopt, std::nullopt};
    store_classifier_model(state, std::move(model));
    return state;
}

void store_classifier_model(ZandrelClassifier& classifier, core::ClassifierModel model) {
    // The flat margins are built before the model is moved into the object, because the model is
    // no longer readable from this variable after the move.
    std::optional<core::FlatMargins> flat = model.build_flat_margins();
    classifier.model = std::move(model);
    classifier.flat_margins = std::move(flat);
}

} // namespace zandrel::py

// ZandrelRanker's constructor, properties, fits, scores, ranking metrics and model files. Bodies convert
// every Python input first, run the model work with the interpreter lock released (in the worker pool of the
// object's n_threads) and convert the result afterwards.
#include "py/boosting/ranker.h"

#include "core/booster/config/metadata.h"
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
#include <span>

namespace zandrel::py {
namespace {

using Self = ZandrelRanker;

// Marked noreturn so that fitted_model needs no return value after the call. The message is fixed
// text and is raised as a Python RuntimeError.
[[noreturn]] void refuse_unfitted() {
    throw PythonError::fixed(ExcClass::Runtime, "ZandrelRanker is not fitted");
}

// Returns a reference into the object's stored optional model. A later fit or load replaces that
// model through store_ranker_model, so callers use the reference only within one call.
const core::RankerModel& fitted_model(const Self& self) {
    if (!self.model) refuse_unfitted();
    return *self.model;
}

// A single offset reaches the graph itself, which refuses a graph without nodes; the other cases are the
// shared graph check's.
void check_graph(const GraphArguments& g) {
    // All three arrays must be given. An indptr of length 1 describes zero nodes. For example,
    // indptr [0], indices [] and weights [] with smoothing 0.0 and 4 iterations reach
    // CsrGraph::make with 0 nodes. The core's message then comes back as a ValueError.
    const bool complete = g.indptr && g.indices && g.weights;
    // If smoothing is non-finite or negative, or iterations is 0, the graph is not built here. The
    // shared check below then reports those problems first.
    if (complete && g.indptr->size() == 1 && std::isfinite(g.smoothing) && g.smoothing >= 0.0 &&
        g.iterations > 0) {
        try {
            (void)core::CsrGraph::make(0, *g.indptr, *g.indices, *g.weights);
        } catch (const core::CoreError& error) {
            throw value_error(error.what());
        }
    }
    // Runs in every case, including after a zero-node graph that make accepted without throwing.
    validate_graph_arguments(g);
}

// Positional indices 0 to 20 follow the order of the constructor signature text in
// ranker_constructor. Reordering either one without the other would bind arguments to the wrong
// settings.
Ref ranker_new(Call& c) {
    RankerSettings s;
    s.n_estimators = c.u64_or(0, 100);
    s.learning_rate = c.f64_or(1, 0.05);
    s.max_depth = c.u64_or(2, 4);
    s.min_samples_leaf = c.u64_or(3, 20);
    s.min_gain = c.f64_or(4, 1e-8);
    s.objective = c.str_or(5, "lambdarank");
    // When splitters is not given, the RankerSettings default {"auto"} is kept.
    if (c.given(6)) s.splitters = c.strs(6);
    s.leaf_predictor = c.str_or(7, "constant");
    if (c.given(8)) s.linear_leaf_features = c.u64s(8);
    s.l2_regularization = c.f64_or(9, 1.0);
    s.constant_l2_regularization = c.f64_or(10, 0.0);
    s.fuzzy = c.boolean_or(11, false);
    s.fuzzy_bandwidth = c.f64_or(12, 0.0);
    s.fuzzy_kernel = c.str_or(13, "linear");
    // An omitted or None n_threads leaves the optional empty rather than storing a number.
    if (std::optional<std::uint64_t> n = c.opt_u64(14)) s.n_threads = static_cast<std::size_t>(*n);
    s.graph.indptr = opt_u64s(c, 15);
    s.graph.indices = opt_u64s(c, 16);
    s.graph.weights = c.opt_f64s(17);
    s.graph.smoothing = c.f64_or(18, 0.0);
    s.graph.iterations = c.u64_or(19, 4);
    s.backend = c.str_or(20, "cpu");

    // The thread count is checked before the other settings, so an invalid value fails here.
    s.n_threads = checked_thread_count(s.n_threads);
    // The ranker has no quantile, Huber or log-offset settings. It passes 0.5, 1.0 and 1.0, the
    // same defaults the regressor stores, so those three checks always pass.
    validate_booster_hyperparameters(s.n_estimators, s.min_samples_leaf, s.learning_rate, s.min_gain,
                                     s.l2_regularization, s.constant_l2_regularization, s.fuzzy_bandwidth,
                                     0.5, 1.0, 1.0);
    (void)parse_ranking_objective(s.objective);
    // The texts are only checked here and are stored exactly as given. build_ranker_config parses
    // them again at each fit.
    check_splitter_texts_quoted(s.splitters);
    check_leaf_predictor_quoted(s.leaf_predictor);
    check_fuzzy_kernel_quoted(s.fuzzy_kernel);
    // Uses the local check_graph, so a zero-node graph gets the core's message before the shared
    // validation runs.
    check_graph(s.graph);
    // Only the settings and the model are given in the braces. flat_trees is value-initialized to
    // empty, so a new object has no model and no tables.
    return new_object<Self>(c.type(), Self{std::move(s), std::nullopt});
}

// ---- properties

// ---- fitting

// Parses the stored texts again, fits in the pool of n_threads without the interpreter lock, and stores the
// model only once the fit has succeeded.
void fit_ranker_on(Self& self, const core::FeatureMatrix& matrix, const std::vector<double>& y,
                   const std::vector<std::uint64_t>& groups,
                   const std::optional<std::vector<double>>& sample_weight) {
    // Built while the interpreter lock is still held, so an unparsable stored text raises before
    // any pool work starts.
    core::RankerConfig config = build_ranker_config(self.settings);
    // Copied into a local before the lock is released, and the lambda captures it by reference.
    const std::string backend = self.settings.backend;
    core::RankerModel model = run_released(self.settings.n_threads, [&] {
        // Backend selection takes the config by move and runs inside the released region. Its
        // errors pass through plain_errors_as_invalid_input.
        const core::RankerTrainingConfigMetadata completed = plain_errors_as_invalid_input(
            [&] { return core::select_ranker_fit_backend(std::move(config), backend); });
        // The span views the caller's vector without copying it. The vector outlives run_released,
        // so the view stays valid for the whole fit.
        std::optional<std::span<const double>> weights;
        if (sample_weight) weights = std::span<const double>(*sample_weight);
        return core::fit_ranker(completed, matrix, y, groups, weights);
    });
    // Reached only when run_released returns normally. A failed fit therefore leaves the previous
    // model and flat tables in place.
    store_ranker_model(self, std::move(model));
}

Ref fit(Call& c) {
    auto self = self_mut<Self>(c);
    // The rows are moved into the feature matrix so the nested vectors are not duplicated.
    std::vector<std::vector<double>> rows = c.f64_rows(0);
    const std::vector<double> y = c.f64s(1);
    const std::vector<std::uint64_t> groups = c.u64s(2);
    const std::optional<std::vector<double>> sample_weight = c.opt_f64s(3);
    std::optional<SparseSetColumns> sparse_sets = optional_sparse_sets(c, 4);
    const std::optional<std::string> schema = c.opt_str(5);
    const core::FeatureMatrix matrix =
        rows_to_feature_matrix(std::move(rows), std::move(sparse_sets), schema);
    fit_ranker_on(*self, matrix, y, groups, sample_weight);
    return none();
}

Ref fit_arrays(Call& c) {
    auto self = self_mut<Self>(c);
    ArrayRef x = array_arg(c, 0, ElementType::Float64, 2);
    ArrayRef y = array_arg(c, 1, ElementType::Float64, 1);
    const std::vector<std::uint64_t> groups = c.u64s(2);
    // array_fit_inputs reads sample_weight, the sparse columns and the schema from argument 3
    // onward, after the groups at index 2.
    ArrayFitInputs in = array_fit_inputs(c, x, y, 3);
    fit_ranker_on(*self, in.matrix, in.targets, groups, in.weights);
    return none();
}

// ---- scores and metrics

// With the kept flat tables; few rows run inline (see small_work.h).
Ref scores(const Self& self, const core::RankerModel& model, const core::FeatureMatrix& matrix) {
    // Null when no flat tables are kept, so predict takes its other path.
    const core::FlatTreeEnsemble* kept = self.flat_trees ? &*self.flat_trees : nullptr;
    // run_by_size receives the row count and the tree count to decide between inline and pooled
    // work.
    return to_py(run_by_size(self.settings.n_threads, matrix.rows(), model.trees.size(),
                             [&] { return model.predict(matrix, kept); }));
}

Ref predict(Call& c) {
    auto self = self_ref<Self>(c);
    std::vector<std::vector<double>> rows = c.f64_rows(0);
    std::optional<SparseSetColumns> sparse_sets = optional_sparse_sets(c, 1);
    // Arguments are converted before the fitted check. On an unfitted object, a badly typed x
    // raises its conversion error before "not fitted".
    const core::RankerModel& model = fitted_model(*self);
    const core::FeatureMatrix matrix =
        rows_to_feature_matrix(std::move(rows), std::move(sparse_sets), std::nullopt);
    return scores(*self, model, matrix);
}

Ref predict_arrays(Call& c) {
    auto self = self_ref<Self>(c);
    ArrayRef x = array_arg(c, 0, ElementType::Float64, 2);
    const SparseOffsetColumns offsets = offsets_arg(c, 1);
    const SparseIdColumns ids = ids_arg(c, 2);
    const core::RankerModel& model = fitted_model(*self);
    const core::FeatureMatrix matrix = array_to_feature_matrix(x, offsets, ids, std::nullopt);
    return scores(*self, model, matrix);
}

// Builds a dict with the keys "map", "mrr" and "ndcg", each set to its metric converted to a
// Python float.
Ref metrics_dict(const core::RankingMetrics& m) {
    Ref dict = Ref::steal(check(PyDict_New()));
    for (const auto& [key, value] :
         {std::pair{"map", m.map}, std::pair{"mrr", m.mrr}, std::pair{"ndcg", m.ndcg}}) {
        Ref v = to_py(value);
        // PyDict_SetItemString does not steal the value, so v keeps and then drops its own
        // reference. On failure the pending Python error is fetched and thrown, and the dict Ref
        // releases the partial dict.
        if (PyDict_SetItemString(dict.get(), key, v.get()) != 0) throw PythonError::fetch();
    }
    return dict;
}

Ref metrics(Call& c) {
    auto self = self_ref<Self>(c);
    std::vector<std::vector<double>> rows = c.f64_rows(0);
    const std::vector<double> y = c.f64s(1);
    const std::vector<std::uint64_t> groups = c.u64s(2);
    std::optional<SparseSetColumns> sparse_sets = optional_sparse_sets(c, 3);
    const core::RankerModel& model = fitted_model(*self);
    const core::FeatureMatrix matrix =
        rows_to_feature_matrix(std::move(rows), std::move(sparse_sets), std::nullopt);
    // Unlike scores, metrics always run in the released pool, whatever the number of rows.
    return metrics_dict(run_released(self->settings.n_threads,
                                     [&] { return core::predict_with_groups(model, matrix, y, groups); }));
}

Ref metrics_arrays(Call& c) {
    auto self = self_ref<Self>(c);
    ArrayRef x = array_arg(c, 0, ElementType::Float64, 2);
    ArrayRef y = array_arg(c, 1, ElementType::Float64, 1);
    const std::vector<std::uint64_t> groups = c.u64s(2);
    const SparseOffsetColumns offsets = offsets_arg(c, 3);
    const SparseIdColumns ids = ids_arg(c, 4);
    const core::RankerModel& model = fitted_model(*self);
    const core::FeatureMatrix matrix = array_to_feature_matrix(x, offsets, ids, std::nullopt);
    // predict_with_groups takes a vector, so the y array is copied into one here.
    const std::vector<double> targets = contiguous_values(y);
    return metrics_dict(run_released(
        self->settings.n_threads, [&] { return core::predict_with_groups(model, matrix, targets, groups); }));
}

// ---- model files

// A str, bytes or os.PathLike path.
std::string path_arg(const Call& c, std::size_t i) {
    // The conversion goes through to_fs_path, whose result is a std::string.
    return c.convert(i, to_fs_path);
}

Ref save(Call& c) {
    auto self = self_ref<Self>(c);
    const std::string path = path_arg(c, 0);
    // The fitted check runs while the lock is still held, so "not fitted" raises without any file
    // being touched.
    const core::RankerModel& model = fitted_model(*self);
    {
        // The lock is released only for the artifact write and is reacquired at the end of the
        // block, before none() builds a Python object.
        InterpreterLockRelease unlocked;
        core::save_ranker_artifact(model, path);
    }
    return none();
}

Ref load(Call& c) {
    const std::string path = path_arg(c, 0);
    // An optional lets the model be built inside the unlocked block and used after the lock
    // returns.
    std::optional<core::RankerModel> model;
    {
        InterpreterLockRelease unlocked;
        // A load failure throws out of the block. The scoped release restores the lock as it
        // unwinds, and no object is created.
        model.emplace(core::load_ranker_artifact(path));
    }
    // The settings are rebuilt from the model, not taken from any constructor call.
    return new_object<Self>(ranker_state_from_model(std::move(*model)));
}

// The argument order in this text is the index order that ranker_new reads.
const Entry ranker_constructor = constructor<
    "ZandrelRanker(n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, min_gain=1e-8, "
    "objective=\"lambdarank\", splitters=None, leaf_predictor=\"constant\", linear_leaf_features=None, "
    "l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, fuzzy_bandwidth=0.0, "
    "fuzzy_kernel=\"linear\", n_threads=None, graph_indptr=None, graph_indices=None, graph_weights=None, "
    "graph_smoothing=0.0, graph_smoothing_iterations=4, backend=\"cpu\")",
    ranker_new, py_err_from_core_error>();

// save_weights and load_weights bind the same save and load functions. For the ranker, a weights
// file is therefore the full artifact.
const Entry ranker_entries[] = {
    readonly<"backend", member_getter<Self, &Self::settings, &RankerSettings::backend>>(),
    readonly<"selected_backend", booster_properties::selected_backend<Self>>(),
    readonly<"n_estimators", member_getter<Self, &Self::settings, &RankerSettings::n_estimators>>(),
    readonly<"learning_rate", member_getter<Self, &Self::settings, &RankerSettings::learning_rate>>(),
    readonly<"max_depth", member_getter<Self, &Self::settings, &RankerSettings::max_depth>>(),
    readonly<"min_samples_leaf", member_getter<Self, &Self::settings, &RankerSettings::min_samples_leaf>>(),
    readonly<"min_gain", member_getter<Self, &Self::settings, &RankerSettings::min_gain>>(),
    readonly<"objective", member_getter<Self, &Self::settings, &RankerSettings::objective>>(),
    readonly<"graph_indptr", booster_properties::graph_indptr<Self>>(),
    readonly<"graph_indices", booster_properties::graph_indices<Self>>(),
    readonly<"graph_weights", booster_properties::graph_weights<Self>>(),
    readonly<"graph_smoothing", booster_properties::graph_smoothing<Self>>(),
    readonly<"graph_smoothing_iterations", booster_properties::graph_smoothing_iterations<Self>>(),
    readonly<"splitters", member_getter<Self, &Self::settings, &RankerSettings::splitters>>(),
    readonly<"feature_count", booster_properties::feature_count<Self>>(),
    readonly<"requires_sparse_sets", booster_properties::requires_sparse_sets<Self>>(),
    readonly<"feature_schema_json", booster_properties::feature_schema_json<Self>, py_err_from_json_error>(),
    readonly<"metadata_json", booster_properties::metadata_json<Self>, py_err_from_json_error>(),
    readonly<"training_config_json", booster_properties::training_config_json<Self>,
             py_err_from_json_error>(),
    readonly<"training_history_json", booster_properties::training_history_json<Self>,
             py_err_from_json_error>(),
    def<"fit($self, x, y, groups, sample_weight=None, sparse_sets=None, feature_schema_json=None)", fit,
        py_err_from_core_error>(),
    def<"fit_arrays($self, x, y, groups, sample_weight=None, sparse_offsets=None, sparse_ids=None, "
        "feature_schema_json=None)",
        fit_arrays, py_err_from_core_error>(),
    def<"predict($self, x, sparse_sets=None)", predict, py_err_from_core_error>(),
    def<"predict_arrays($self, x, sparse_offsets=None, sparse_ids=None)", predict_arrays,
        py_err_from_core_error>(),
    def<"metrics($self, x, y, groups, sparse_sets=None)", metrics, py_err_from_core_error>(),
    def<"metrics_arrays($self, x, y, groups, sparse_offsets=None, sparse_ids=None)", metrics_arrays,
        py_err_from_core_error>(),
    def<"save($self, path)", save, py_err_from_core_error_with_io>(),
    def<"save_weights($self, path)", save, py_err_from_core_error_with_io>(),
    def<"load(path)", load, py_err_from_core_error_with_io>(),
    def<"load_weights(path)", load, py_err_from_core_error_with_io>(),
};

// Any objective other than LambdaRank maps to "pairwise_logit". Both results are spellings that
// parse_ranking_objective accepts.
std::string_view ranking_objective_text(core::RankingObjective objective) {
    return objective == core::RankingObjective::LambdaRank ? "lambdarank" : "pairwise_logit";
}

} // namespace

const ClassDef ZandrelRanker::python{"ZandrelRanker", &ranker_constructor, ranker_entries};

// Two spellings are accepted for each objective. The object keeps the text as given, so a ranker
// built with "pairwise" reports objective "pairwise" and not "pairwise_logit".
core::RankingObjective parse_ranking_objective(std::string_view text) {
    if (text == "lambdarank" || text == "lambda_rank") return core::RankingObjective::LambdaRank;
    if (text == "pairwise_logit" || text == "pairwise") return core::RankingObjective::PairwiseLogit;
    // The unknown text is quoted in the message, and the message lists the two canonical
    // spellings.
    throw value_error("unknown ranking objective " + quoted_text(text) +
                      "; expected 'pairwise_logit' or 'lambdarank'");
}

core::RankerConfig build_ranker_config(const RankerSettings& s) {
    core::RankerConfig config;
    // Each call parses the stored texts again, so these parse errors can also arise at fit time.
    config.splitters = parse_splitter_kinds(s.splitters);
    config.leaf_predictor = parse_leaf_predictor(s.leaf_predictor);
    config.linear_leaf_features = s.linear_leaf_features;
    config.fuzzy_kernel = parse_fuzzy_kernel(s.fuzzy_kernel);
    config.objective = parse_ranking_objective(s.objective);
    // The graph arguments become the optional smoothing setting of the config.
    config.graph_leaf_smoothing = build_graph_leaf_smoothing(s.graph);
    config.n_estimators = s.n_estimators;
    config.learning_rate = s.learning_rate;
    config.max_depth = s.max_depth;
    config.min_samples_leaf = s.min_samples_leaf;
    config.min_gain = s.min_gain;
    // The l2_regularization setting feeds linear_lambda_l2, and constant_l2_regularization feeds
    // constant_lambda_l2.
    config.linear_lambda_l2 = s.l2_regularization;
    config.constant_lambda_l2 = s.constant_l2_regularization;
    config.fuzzy_bandwidth = s.fuzzy_bandwidth;
    config.fuzzy = s.fuzzy;
    return config;
}

ZandrelRanker ranker_state_from_model(core::RankerModel model) {
    RankerSettings s;
    // Reports the number of trees stored in the model, which is not necessarily the value given at
    // construction.
    s.n_estimators = model.trees.size();
    s.learning_rate = model.learning_rate;
    // Taken from the model first, then overwritten by the training config's objective when one is
    // recorded.
    s.objective = ranking_objective_text(model.objective);
    if (const auto& k = model.training_config) {
        s.objective = ranking_objective_text(k->objective);
        // Uses the selected backend when the config records one, else "cpu".
        s.backend = k->backend ? k->backend->selected : "cpu";
        s.max_depth = k->max_depth;
        s.min_samples_leaf = k->min_samples_leaf;
        s.min_gain = k->min_gain;
        // The default {"auto"} is cleared so only the recorded splitter names remain.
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
        if (const auto& g = k->graph_leaf_smoothing) {
            s.graph.indptr = g->graph.indptr;
            s.graph.indices = g->graph.indices;
            s.graph.weights = g->graph.weights;
            s.graph.smoothing = g->lambda;
            s.graph.iterations = g->iterations;
        }
    } else {
        // With no training config recorded, fixed values stand in for splitters, depth, leaf size
        // and gain. Leaf predictor, fuzzy, regularization and graph settings keep the
        // RankerSettings defaults.
        s.splitters = {"axis"};
        s.max_depth = 1;
        s.min_samples_leaf = 1;
        s.min_gain = 0.0;
    }
    // Both optionals start empty, and store_ranker_model fills them.
    ZandrelRanker state{std::move(s), std::nullopt, std::nullopt};
    store_ranker_model(state, std::move(model));
    return state;
}

// The flat tables are built from the argument before it is moved. After the move the local is in a
// moved-from state.
void store_ranker_model(ZandrelRanker& ranker, core::RankerModel model) {
    std::optional<core::FlatTreeEnsemble> flat = model.build_flat_trees();
    ranker.model = std::move(model);
    // Both members are assigned together. If the new model has no flat form, any tables from an
    // earlier model are cleared.
    ranker.flat_trees = std::move(flat);
}

} // namespace zandrel::py

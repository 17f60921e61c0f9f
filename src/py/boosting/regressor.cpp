// ZandrelRegressor's constructor, properties, predictions, explanations and model files. Bodies convert
// every Python input first, run the model work with the interpreter lock released (in the worker pool of the
// object's n_threads for predictions) and convert the result afterwards.
#include "py/boosting/regressor.h"

#include "core/booster/fit/fit.h"
#include "core/booster/model/model_file.h"
#include "core/error.h"
#include "py/boosting/booster_input.h"
#include "py/boosting/booster_properties.h"
#include "py/boosting/booster_results.h"
#include "py/frame/convert.h"
#include "py/frame/interrupt.h"
#include "py/frame/numpy.h"
#include "py/frame/pool.h"
#include "py/frame/small_work.h"
#include "json/value.h"
#include "json/writer.h"

#include <span>

namespace zandrel::py {
namespace {

using Self = ZandrelRegressor;

// Marked noreturn so that fitted_model needs no return after the call. The message is raised as a
// Python RuntimeError.
[[noreturn]] void refuse_unfitted() {
    throw PythonError::fixed(ExcClass::Runtime, "ZandrelRegressor is not fitted");
}

// Returns a reference into the object's optional model. A later fit or load replaces that model,
// so the reference is used only within one call.
const core::Model& fitted_model(const Self& self) {
    if (!self.model) refuse_unfitted();
    return *self.model;
}

// ---- results

Ref i8_list(const std::vector<std::int8_t>& values) {
    // The list is created at full length. PyList_SET_ITEM steals each released reference and fills
    // every slot in turn.
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    OutputBudget budget;
    for (std::size_t k = 0; k < values.size(); ++k) {
        // Each element spends one unit of the OutputBudget before it is converted.
        budget.spend(1);
        // An int8 is widened to int64 for the conversion. For example, -1 becomes the Python int
        // -1.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k),
                        to_py(static_cast<std::int64_t>(values[k])).release());
    }
    return list;
}

// ---- constructor

Ref regressor_new(Call& c) {
    // Positional indices 0 to 24 follow the order of the constructor signature text in
    // regressor_constructor.
    RegressorSettings s;
    s.n_estimators = c.u64_or(0, 100);
    s.learning_rate = c.f64_or(1, 0.05);
    s.max_depth = c.u64_or(2, 4);
    s.min_samples_leaf = c.u64_or(3, 20);
    s.min_gain = c.f64_or(4, 1e-8);
    s.loss = c.str_or(5, "l2");
    s.quantile_alpha = c.f64_or(6, 0.5);
    s.huber_delta = c.f64_or(7, 1.0);
    s.log_offset = c.f64_or(8, 1.0);
    // When splitters is not given, the RegressorSettings default is kept. That type is declared
    // outside these files.
    if (c.given(9)) s.splitters = c.strs(9);
    s.leaf_predictor = c.str_or(10, "constant");
    if (c.given(11)) s.linear_leaf_features = c.u64s(11);
    s.l2_regularization = c.f64_or(12, 1.0);
    s.constant_l2_regularization = c.f64_or(13, 0.0);
    s.fuzzy = c.boolean_or(14, false);
    s.fuzzy_bandwidth = c.f64_or(15, 0.0);
    s.fuzzy_kernel = c.str_or(16, "linear");
    // An omitted or None n_threads leaves the optional empty. The n_threads property then returns
    // None.
    if (std::optional<std::uint64_t> n = c.opt_u64(17)) s.n_threads = static_cast<std::size_t>(*n);
    // Converted with to_i8s, so each constraint is held as an int8. The monotonic_constraints
    // property reads them back as Python ints.
    if (c.given(18)) s.monotonic_constraints = c.convert(18, to_i8s);
    s.graph.indptr = opt_u64s(c, 19);
    s.graph.indices = opt_u64s(c, 20);
    s.graph.weights = c.opt_f64s(21);
    s.graph.smoothing = c.f64_or(22, 0.0);
    s.graph.iterations = c.u64_or(23, 4);
    s.backend = c.str_or(24, "cpu");

    // The thread count is checked before every other setting.
    s.n_threads = checked_thread_count(s.n_threads);
    // The regressor passes its own quantile_alpha, huber_delta and log_offset, where the ranker
    // passes fixed values.
    validate_booster_hyperparameters(s.n_estimators, s.min_samples_leaf, s.learning_rate, s.min_gain,
                                     s.l2_regularization, s.constant_l2_regularization, s.fuzzy_bandwidth,
                                     s.quantile_alpha, s.huber_delta, s.log_offset);
    (void)parse_loss_config(s.loss, s.quantile_alpha, s.huber_delta, s.log_offset);
    (void)parse_splitter_kinds(s.splitters);
    (void)parse_leaf_predictor(s.leaf_predictor);
    (void)parse_fuzzy_kernel(s.fuzzy_kernel);
    // Unlike the ranker, the regressor calls only the shared graph check, with no zero-node
    // pre-check.
    validate_graph_arguments(s.graph);
    // All three members are given, and both optionals start empty.
    return new_object<Self>(c.type(), Self{std::move(s), std::nullopt, std::nullopt});
}

// ---- properties

template <class F> Ref read(Call& c, F&& get) {
    auto self = self_ref<Self>(c);
    return get(*self);
}

Ref p_linear_leaf_features(Call& c) {
    return read(c, [](const Self& s) { return u64_list(s.settings.linear_leaf_features); });
}
Ref p_n_threads(Call& c) {
    // Returns None when n_threads was not given, else the number as an unsigned int.
    return read(c, [](const Self& s) {
        return s.settings.n_threads ? to_py(static_cast<std::uint64_t>(*s.settings.n_threads)) : none();
    });
}
Ref p_monotonic_constraints(Call& c) {
    return read(c, [](const Self& s) { return i8_list(s.settings.monotonic_constraints); });
}
Ref p_is_fitted(Call& c) {
    // Reflects only whether a model is stored, after either a fit or a load.
    return read(c, [](const Self& s) { return to_py_bool(s.model.has_value()); });
}

// ---- prediction

// A list-form matrix for a fitted model; its width is checked so no tree reads past a row.
core::FeatureMatrix prediction_rows(const core::Model& model, std::vector<std::vector<double>> rows,
                                    std::optional<SparseSetColumns> sparse_sets) {
    core::FeatureMatrix matrix =
        rows_to_feature_matrix(std::move(rows), std::move(sparse_sets), std::nullopt);
    // Rows are only checked for width against the model. For example, a model with 5 features
    // given rows of 4 raises "X has 4 features, but model expects 5".
    if (matrix.cols() != model.feature_count)
        core::raise_invalid_input("X has " + std::to_string(matrix.cols()) + " features, but model expects " +
                                  std::to_string(model.feature_count));
    return matrix;
}

// A plain function pointer chooses how argument 1 becomes sparse sets. The captureless lambdas in
// predict and predict_mixed convert to it.
Ref predict_rows_with(Call& c, std::optional<SparseSetColumns> (*sparse)(const Call&)) {
    auto self = self_ref<Self>(c);
    std::vector<std::vector<double>> rows = c.f64_rows(0);
    std::optional<SparseSetColumns> sparse_sets = sparse(c);
    const core::Model& model = fitted_model(*self);
    const core::FeatureMatrix matrix = prediction_rows(model, std::move(rows), std::move(sparse_sets));
    // Null when the model has no flat tables, so predict_dataset takes its other path.
    const core::FlatTreeEnsemble* kept = self->flat_trees ? &*self->flat_trees : nullptr;
    return to_py(run_by_size(self->settings.n_threads, matrix.rows(), model.trees.size(),
                                       [&] { return model.predict_dataset(matrix, kept); }));
}

Ref predict(Call& c) {
    // Here argument 1 is optional, so None gives no sparse sets.
    return predict_rows_with(c, [](const Call& call) { return optional_sparse_sets(call, 1); });
}

Ref predict_mixed(Call& c) {
    return predict_rows_with(c, [](const Call& call) {
        // predict_mixed always converts argument 1 and wraps the result, so the sparse sets are
        // always present.
        return std::optional<SparseSetColumns>(call.convert(1, to_sparse_set_columns));
    });
}

Ref predict_additive(Call& c) {
    auto self = self_ref<Self>(c);
    std::vector<std::vector<double>> rows = c.f64_rows(0);
    std::optional<SparseSetColumns> sparse_sets = optional_sparse_sets(c, 1);
    const core::Model& model = fitted_model(*self);
    const core::FeatureMatrix matrix = prediction_rows(model, std::move(rows), std::move(sparse_sets));
    // Additive terms always run in the released pool, with no inline path for few rows.
    std::vector<double> terms =
        run_released(self->settings.n_threads, [&] { return model.predict_additive(matrix); });
    // The flat vector is split into rows of trees.size() + 1 values. For example, a model with 3
    // trees gives lists of 4 values per row.
    return row_lists(terms, model.trees.size() + 1);
}

// The array's values in row-major order: read in place when C-ordered, else copied in index order.
struct ArrayValues {
    // Filled only for a non-contiguous array. Otherwise it stays empty and view points at the
    // array's buffer.
    std::vector<double> copy;
    // Points either into the array's own buffer or into copy. The caller's ArrayRef must therefore
    // stay alive while view is used.
    std::span<const double> view;
};

ArrayValues array_values(const ArrayRef& x) {
    ArrayValues out;
    if (x.c_contiguous) {
        // A C-ordered array is read in place, with rows × cols values. For example, a 3×4 array
        // gives a 12-element view.
        out.view = {static_cast<const double*>(x.data), x.rows * x.cols};
    } else {
        out.copy = contiguous_values(x);
        // The view covers the copy. Moving the struct on return moves the vector, which keeps its
        // buffer, so the view stays valid.
        out.view = out.copy;
    }
    return out;
}

Ref predict_arrays(Call& c) {
    auto self = self_ref<Self>(c);
    ArrayRef x = array_arg(c, 0, ElementType::Float64, 2);
    const SparseOffsetColumns offsets = offsets_arg(c, 1);
    const SparseIdColumns ids = ids_arg(c, 2);
    const core::Model& model = fitted_model(*self);
    const ArrayValues values = array_values(x);
    const core::PredictionArrays input{x.rows, x.cols, values.view, offsets, ids};
    // A plain reference to the object is captured by the work lambda instead of the self handle.
    const Self& state = *self;
    std::vector<double> predictions = run_by_size(state.settings.n_threads, input.rows, model.trees.size(), [&] {
        // The flat tables exist only for a model without sparse-set splits.
        if (state.flat_trees) {
            // The raw values go to the flat tables unchecked, so their shape is validated against
            // the model first.
            model.validate_dense_prediction_arrays(input.rows, input.cols, input.values);
            return core::predict_rows_parallel(*state.flat_trees, input.rows, input.cols, input.values);
        }
        // Without flat tables, the model's own array path also takes the sparse offsets and ids.
        return model.predict_arrays(input);
    });
    // Returns a NumPy array, where predict returns a converted list.
    return to_numpy(std::move(predictions));
}

Ref predict_additive_arrays(Call& c) {
    auto self = self_ref<Self>(c);
    ArrayRef x = array_arg(c, 0, ElementType::Float64, 2);
    const SparseOffsetColumns offsets = offsets_arg(c, 1);
    const SparseIdColumns ids = ids_arg(c, 2);
    const core::Model& model = fitted_model(*self);
    const ArrayValues values = array_values(x);
    const core::PredictionArrays input{x.rows, x.cols, values.view, offsets, ids};
    std::vector<double> terms =
        run_released(self->settings.n_threads, [&] { return model.predict_additive_arrays(input); });
    // The terms are split into rows of trees.size() + 1 values, as in predict_additive.
    return row_lists(terms, model.trees.size() + 1);
}

Ref predict_feature_contributions_arrays(Call& c) {
    auto self = self_ref<Self>(c);
    ArrayRef x = array_arg(c, 0, ElementType::Float64, 2);
    const core::Model& model = fitted_model(*self);
    const ArrayValues values = array_values(x);
    // This path takes only the dense array, with no sparse offsets or ids.
    std::vector<double> contributions = run_released(self->settings.n_threads, [&] {
        return model.predict_feature_contributions_arrays(x.rows, x.cols, values.view);
    });
    // Rows have feature_count + 1 values, with the base value last. For example, 3 features give 4
    // values per row.
    return row_lists(contributions, model.feature_count + 1);
}

// Computed with the interpreter lock held and no pool.
Ref feature_contribution_base_value(Call& c) {
    auto self = self_ref<Self>(c);
    return to_py(fitted_model(*self).feature_contribution_base_value());
}

Ref tree_shap_ensemble_json(Call& c) {
    auto self = self_ref<Self>(c);
    const json::Value ensemble = fitted_model(*self).tree_shap_ensemble();
    // The ensemble is serialized in the compact layout and returned as a Python str.
    return to_py(std::string_view(json::to_text(ensemble, json::Layout::Compact)));
}

// ---- fitting

// Parses the stored texts again, assembles the configuration, fits in the pool of n_threads without the
// interpreter lock, and stores the model only once the fit has succeeded.
void fit_regressor(Self& self, const core::FeatureMatrix& matrix, const std::vector<double>& y,
                   const std::optional<std::vector<double>>& sample_weight) {
    const RegressorSettings& s = self.settings;
    // The splitters and leaf predictor are parsed here and passed in already parsed.
    // build_regressor_booster_config parses the loss and kernel itself.
    std::vector<core::SplitterKind> splitters = parse_splitter_kinds(s.splitters);
    const core::LeafPredictorKind leaf_predictor = parse_leaf_predictor(s.leaf_predictor);
    core::BoosterConfig config = build_regressor_booster_config(s, std::move(splitters), leaf_predictor);
    const std::string backend = s.backend;
    // Backend selection and the fit both run inside the released region. Unlike the ranker, the
    // selection is not wrapped in plain_errors_as_invalid_input.
    core::Model model = run_released(s.n_threads, [&] {
        const core::TrainingConfigMetadata completed =
            core::select_regressor_fit_backend(std::move(config), backend);
        std::optional<std::span<const double>> weights;
        if (sample_weight) weights = std::span<const double>(*sample_weight);
        return core::booster_fit(completed, matrix, y, weights);
    });
    // Reached only after a successful fit. A failed fit leaves the earlier model and tables as
    // they were.
    store_fitted_regressor_model(self, std::move(model));
}

Ref fit(Call& c) {
    auto self = self_mut<Self>(c);
    std::vector<std::vector<double>> rows = c.f64_rows(0);
    const std::vector<double> y = c.f64s(1);
    // This call's order is x, y, sample_weight, sparse_sets, schema, matching the fit signature
    // text.
    const std::optional<std::vector<double>> sample_weight = c.opt_f64s(2);
    std::optional<SparseSetColumns> sparse_sets = optional_sparse_sets(c, 3);
    const std::optional<std::string> schema = c.opt_str(4);
    const core::FeatureMatrix matrix =
        rows_to_feature_matrix(std::move(rows), std::move(sparse_sets), schema);
    fit_regressor(*self, matrix, y, sample_weight);
    return none();
}

Ref fit_mixed(Call& c) {
    auto self = self_mut<Self>(c);
    std::vector<std::vector<double>> rows = c.f64_rows(0);
    const std::vector<double> y = c.f64s(1);
    // Here sparse sets are required at index 2. The schema and sample_weight follow at 3 and 4, as
    // in the fit_mixed signature.
    SparseSetColumns sparse_sets = c.convert(2, to_sparse_set_columns);
    const std::optional<std::string> schema = c.opt_str(3);
    const std::optional<std::vector<double>> sample_weight = c.opt_f64s(4);
    const core::FeatureMatrix matrix =
        rows_to_feature_matrix(std::move(rows), std::move(sparse_sets), schema);
    fit_regressor(*self, matrix, y, sample_weight);
    return none();
}

Ref fit_arrays(Call& c) {
    auto self = self_mut<Self>(c);
    ArrayRef x = array_arg(c, 0, ElementType::Float64, 2);
    ArrayRef y = array_arg(c, 1, ElementType::Float64, 1);
    // array_fit_inputs reads sample_weight, the sparse columns and the schema from index 2, since
    // this fit has no groups.
    ArrayFitInputs in = array_fit_inputs(c, x, y, 2);
    fit_regressor(*self, in.matrix, in.targets, in.weights);
    return none();
}

// ---- model files

template <class F> Ref save_with(Call& c, F&& save) {
    auto self = self_ref<Self>(c);
    const std::string path = c.path(0);
    // The fitted check runs while the lock is held, so an unfitted object raises before any write.
    const core::Model& model = fitted_model(*self);
    {
        InterpreterLockRelease unlocked;
        // Only the artifact write runs without the interpreter lock.
        save(model, path);
    }
    return none();
}

Ref save(Call& c) {
    // save writes the full artifact and save_weights writes the weights form. Each binds a
    // different core function, unlike the ranker, where both names share one.
    return save_with(c, core::save_regressor_artifact);
}
Ref save_weights(Call& c) {
    return save_with(c, core::save_regressor_weights);
}

template <class F> Ref load_with(Call& c, F&& load) {
    const std::string path = c.path(0);
    // An optional lets the model be built inside the unlocked block and used after the lock is
    // back.
    std::optional<core::Model> model;
    {
        InterpreterLockRelease unlocked;
        model.emplace(load(path));
    }
    // The object's settings come from the loaded model, not from any constructor arguments.
    return new_object<Self>(regressor_state_from_model(std::move(*model)));
}

Ref load(Call& c) {
    return load_with(c, core::load_regressor_artifact);
}
Ref load_weights(Call& c) {
    return load_with(c, core::load_regressor_weights);
}

// The argument order in this text is the index order that regressor_new reads.
const Entry regressor_constructor = constructor<
    "ZandrelRegressor(n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, min_gain=1e-8, "
    "loss=\"l2\", quantile_alpha=0.5, huber_delta=1.0, log_offset=1.0, splitters=None, "
    "leaf_predictor=\"constant\", linear_leaf_features=None, l2_regularization=1.0, "
    "constant_l2_regularization=0.0, fuzzy=False, fuzzy_bandwidth=0.0, fuzzy_kernel=\"linear\", "
    "n_threads=None, monotonic_constraints=None, graph_indptr=None, graph_indices=None, graph_weights=None, "
    "graph_smoothing=0.0, graph_smoothing_iterations=4, backend=\"cpu\")",
    regressor_new, py_err_from_core_error>();

// Most properties read settings directly. is_fitted, n_threads, linear_leaf_features and
// monotonic_constraints go through local converters.
const Entry regressor_entries[] = {
    readonly<"backend", member_getter<Self, &Self::settings, &RegressorSettings::backend>>(),
    readonly<"selected_backend", booster_properties::selected_backend<Self>>(),
    readonly<"n_estimators", member_getter<Self, &Self::settings, &RegressorSettings::n_estimators>>(),
    readonly<"learning_rate", member_getter<Self, &Self::settings, &RegressorSettings::learning_rate>>(),
    readonly<"max_depth", member_getter<Self, &Self::settings, &RegressorSettings::max_depth>>(),
    readonly<"min_samples_leaf",
             member_getter<Self, &Self::settings, &RegressorSettings::min_samples_leaf>>(),
    readonly<"min_gain", member_getter<Self, &Self::settings, &RegressorSettings::min_gain>>(),
    readonly<"splitters", member_getter<Self, &Self::settings, &RegressorSettings::splitters>>(),
    readonly<"loss", member_getter<Self, &Self::settings, &RegressorSettings::loss>>(),
    readonly<"quantile_alpha", member_getter<Self, &Self::settings, &RegressorSettings::quantile_alpha>>(),
    readonly<"huber_delta", member_getter<Self, &Self::settings, &RegressorSettings::huber_delta>>(),
    readonly<"log_offset", member_getter<Self, &Self::settings, &RegressorSettings::log_offset>>(),
    readonly<"leaf_predictor", member_getter<Self, &Self::settings, &RegressorSettings::leaf_predictor>>(),
    readonly<"linear_leaf_features", p_linear_leaf_features>(),
    readonly<"l2_regularization",
             member_getter<Self, &Self::settings, &RegressorSettings::l2_regularization>>(),
    readonly<"constant_l2_regularization",
             member_getter<Self, &Self::settings, &RegressorSettings::constant_l2_regularization>>(),
    readonly<"fuzzy", member_getter<Self, &Self::settings, &RegressorSettings::fuzzy>>(),
    readonly<"fuzzy_bandwidth", member_getter<Self, &Self::settings, &RegressorSettings::fuzzy_bandwidth>>(),
    readonly<"fuzzy_kernel", member_getter<Self, &Self::settings, &RegressorSettings::fuzzy_kernel>>(),
    readonly<"n_threads", p_n_threads>(),
    readonly<"monotonic_constraints", p_monotonic_constraints>(),
    readonly<"graph_indptr", booster_properties::graph_indptr<Self>>(),
    readonly<"graph_indices", booster_properties::graph_indices<Self>>(),
    readonly<"graph_weights", booster_properties::graph_weights<Self>>(),
    readonly<"graph_smoothing", booster_properties::graph_smoothing<Self>>(),
    readonly<"graph_smoothing_iterations", booster_properties::graph_smoothing_iterations<Self>>(),
    readonly<"is_fitted", p_is_fitted>(),
    readonly<"feature_count", booster_properties::feature_count<Self>>(),
    readonly<"requires_sparse_sets", booster_properties::requires_sparse_sets<Self>>(),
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
    def<"fit_mixed($self, x, y, sparse_sets, feature_schema_json=None, sample_weight=None)", fit_mixed,
        py_err_from_core_error>(),
    def<"predict($self, x, sparse_sets=None)", predict, py_err_from_core_error>(),
    def<"predict_arrays($self, x, sparse_offsets=None, sparse_ids=None)", predict_arrays,
        py_err_from_core_error>(),
    def<"predict_mixed($self, x, sparse_sets)", predict_mixed, py_err_from_core_error>(),
    def<"predict_additive($self, x, sparse_sets=None)", predict_additive, py_err_from_core_error>(),
    def<"predict_additive_arrays($self, x, sparse_offsets=None, sparse_ids=None)", predict_additive_arrays,
        py_err_from_core_error>(),
    def<"predict_feature_contributions_arrays($self, x)", predict_feature_contributions_arrays,
        py_err_from_core_error>("Return exact path-dependent TreeSHAP values followed by the base value."),
    def<"feature_contribution_base_value($self)", feature_contribution_base_value, py_err_from_core_error>(),
    def<"tree_shap_ensemble_json($self)", tree_shap_ensemble_json, py_err_from_core_error>(
        "Serialize the exact axis-tree ensemble accepted by SHAP's TreeExplainer."),
    def<"save($self, path)", save, py_err_from_core_error_with_io>(),
    def<"save_weights($self, path)", save_weights, py_err_from_core_error_with_io>(),
    def<"load(path)", load, py_err_from_core_error_with_io>(),
    def<"load_weights(path)", load_weights, py_err_from_core_error_with_io>(),
};

} // namespace

const ClassDef ZandrelRegressor::python{"ZandrelRegressor", &regressor_constructor, regressor_entries};

// Takes the splitters and leaf predictor already parsed. It parses the loss and fuzzy kernel from
// the stored texts on each call.
core::BoosterConfig build_regressor_booster_config(const RegressorSettings& s,
                                                   std::vector<core::SplitterKind> splitters,
                                                   core::LeafPredictorKind leaf_predictor) {
    core::BoosterConfig config;
    config.graph_leaf_smoothing = regressor_graph_leaf_smoothing(s.graph);
    // quantile_alpha, huber_delta and log_offset are all passed. parse_loss_config receives all
    // three whatever the loss text.
    config.loss = parse_loss_config(s.loss, s.quantile_alpha, s.huber_delta, s.log_offset);
    // The indices are copied element by element into the config's own container.
    config.linear_leaf_features.assign(s.linear_leaf_features.begin(), s.linear_leaf_features.end());
    config.fuzzy_kernel = parse_fuzzy_kernel(s.fuzzy_kernel);
    config.splitters = std::move(splitters);
    config.leaf_predictor = leaf_predictor;
    config.monotonic_constraints = s.monotonic_constraints;
    config.n_estimators = s.n_estimators;
    config.learning_rate = s.learning_rate;
    config.max_depth = s.max_depth;
    config.min_samples_leaf = s.min_samples_leaf;
    config.min_gain = s.min_gain;
    config.linear_lambda_l2 = s.l2_regularization;
    config.constant_lambda_l2 = s.constant_l2_regularization;
    config.fuzzy = s.fuzzy;
    config.fuzzy_bandwidth = s.fuzzy_bandwidth;
    return config;
}

void store_fitted_regressor_model(ZandrelRegressor& regressor, core::Model model) {
    // The tables are built before the model is moved, while the argument is still intact.
    std::optional<core::FlatTreeEnsemble> flat = model.build_flat_trees();
    regressor.model = std::move(model);
    // Both members are replaced together. A model with no flat form clears tables left by an
    // earlier model.
    regressor.flat_trees = std::move(flat);
}

ZandrelRegressor regressor_state_from_model(core::Model model) {
    RegressorSettings s;
    // Reports the number of trees stored, not a requested count.
    s.n_estimators = model.trees.size();
    s.learning_rate = model.learning_rate;
    if (const auto& stored = model.training_config) {
        const core::BoosterConfig& k = stored->config;
        s.loss = loss_name(k.loss);
        // Only the parameter of the recorded loss is restored. For example, a Huber model sets
        // huber_delta while quantile_alpha and log_offset keep their defaults of 0.5 and 1.0.
        if (const auto* q = std::get_if<core::QuantileLossConfig>(&k.loss)) s.quantile_alpha = q->alpha;
        if (const auto* h = std::get_if<core::HuberLossConfig>(&k.loss)) s.huber_delta = h->delta;
        if (const auto* l = std::get_if<core::LogL2LossConfig>(&k.loss)) s.log_offset = l->offset;
        // The default splitters are cleared so only the recorded names remain.
        s.splitters.clear();
        for (const core::SplitterKind& kind : k.splitters)
            s.splitters.push_back(core::splitter_kind_name(kind));
        s.leaf_predictor = leaf_predictor_name(k.leaf_predictor);
        s.linear_leaf_features.assign(k.linear_leaf_features.begin(), k.linear_leaf_features.end());
        s.l2_regularization = k.linear_lambda_l2;
        s.constant_l2_regularization = k.constant_lambda_l2;
        s.fuzzy = k.fuzzy;
        s.fuzzy_bandwidth = k.fuzzy_bandwidth;
        s.fuzzy_kernel = fuzzy_kernel_name(k.fuzzy_kernel);
        s.monotonic_constraints = k.monotonic_constraints;
        s.max_depth = k.max_depth;
        s.min_samples_leaf = k.min_samples_leaf;
        s.min_gain = k.min_gain;
        if (const auto& g = k.graph_leaf_smoothing) {
            s.graph.indptr = g->graph.indptr;
            s.graph.indices = g->graph.indices;
            s.graph.weights = g->graph.weights;
            s.graph.smoothing = g->lambda;
            s.graph.iterations = g->iterations;
        }
        // Uses the selected backend when one is recorded, else "cpu".
        s.backend = stored->backend ? stored->backend->selected : "cpu";
    } else {
        // With no training config recorded, fixed values stand in for splitters, depth, leaf size
        // and gain. Loss, regularization and graph settings keep the RegressorSettings defaults.
        s.splitters = {"axis"};
        s.max_depth = 1;
        s.min_samples_leaf = 1;
        s.min_gain = 0.0;
    }
    // Both optionals start empty, and store_fitted_regressor_model fills them.
    ZandrelRegressor regressor{std::move(s), std::nullopt, std::nullopt};
    store_fitted_regressor_model(regressor, std::move(model));
    return regressor;
}

} // namespace zandrel::py

// QuantileRegressorSet's constructor, attributes, fit, predictions and JSON text. The fit runs in the cached
// pool of n_threads without the interpreter lock; predictions release the lock on the calling thread.
#include "py/boosting/quantile_set.h"

#include "core/error.h"
#include "py/boosting/booster_input.h"
#include "py/boosting/booster_results.h"
#include "py/boosting/booster_settings.h"
#include "py/frame/convert.h"
#include "py/frame/interrupt.h"
#include "py/frame/numpy.h"
#include "py/frame/pool.h"
#include "json/error.h"
#include "json/writer.h"

#include <span>

namespace zandrel::py {
namespace {

using Self = QuantileRegressorSetObject;

// Every read of a fitted set goes through here, so predict_quantiles and dumps raise a runtime
// error before touching anything when the object was constructed but never fitted. Objects made by
// loads always pass, since loads builds them with a set already in place.
const core::QuantileRegressorSet& fitted_set(const Self& self) {
    if (!self.fitted) throw PythonError::fixed(ExcClass::Runtime, "QuantileRegressorSet is not fitted");
    return *self.fitted;
}

// Arguments are read by position, index 0 (quantiles) through index 16 (backend), in the same
// order as the constructor signature text further down. Changing one without the other shifts
// every later argument.
Ref quantile_set_new(Call& c) {
    QuantileSetSettings s;
    // The levels are stored as given; nothing in this constructor checks their range or order.
    s.quantiles = c.f64s(0);
    const std::uint64_t n_estimators = c.u64_or(1, 100);
    const double learning_rate = c.f64_or(2, 0.05);
    const std::uint64_t max_depth = c.u64_or(3, 4);
    const std::uint64_t min_samples_leaf = c.u64_or(4, 20);
    const double min_gain = c.f64_or(5, 1e-8);
    std::vector<std::string> splitters{"auto"};
    if (c.given(6)) splitters = c.strs(6);
    const std::string leaf_predictor = c.str_or(7, "constant");
    std::vector<std::uint64_t> linear_leaf_features;
    if (c.given(8)) linear_leaf_features = c.u64s(8);
    const double l2_regularization = c.f64_or(9, 1.0);
    const double constant_l2_regularization = c.f64_or(10, 0.0);
    const bool fuzzy = c.boolean_or(11, false);
    const double fuzzy_bandwidth = c.f64_or(12, 0.0);
    const std::string fuzzy_kernel = c.str_or(13, "linear");
    // n_threads stays empty unless the caller passes one, and the empty value is what
    // checked_thread_count receives below.
    if (std::optional<std::uint64_t> n = c.opt_u64(14)) s.n_threads = static_cast<std::size_t>(*n);
    std::vector<std::int8_t> monotonic_constraints;
    if (c.given(15)) monotonic_constraints = c.convert(15, to_i8s);
    s.backend = c.str_or(16, "cpu");

    // Validation runs only after every argument is read and before any config field is written, so
    // a rejected value raises before an object exists.
    s.n_threads = checked_thread_count(s.n_threads);
    validate_booster_hyperparameters(n_estimators, min_samples_leaf, learning_rate, min_gain,
                                     l2_regularization, constant_l2_regularization, fuzzy_bandwidth, 0.5, 1.0,
                                     1.0);
    // Each text is checked here and only afterwards parsed into the config, so the parse calls
    // below see texts that already passed these checks.
    check_splitter_texts_quoted(splitters);
    check_leaf_predictor_quoted(leaf_predictor);
    check_fuzzy_kernel_quoted(fuzzy_kernel);

    core::BoosterConfig& k = s.config;
    // The loss written here always has the fixed level 0.5. The levels a fit actually uses are
    // passed to it separately from s.quantiles.
    k.loss = core::QuantileLossConfig{0.5};
    k.splitters = parse_splitter_kinds(splitters);
    k.linear_leaf_features.assign(linear_leaf_features.begin(), linear_leaf_features.end());
    k.monotonic_constraints = std::move(monotonic_constraints);
    // Interaction constraints and both graph options are cleared, so this class never carries them
    // whatever the config held before.
    k.interaction_constraints.clear();
    k.graph_split_regularization.reset();
    k.graph_leaf_smoothing.reset();
    k.n_estimators = n_estimators;
    k.learning_rate = learning_rate;
    k.max_depth = max_depth;
    k.min_samples_leaf = min_samples_leaf;
    k.min_gain = min_gain;
    k.linear_lambda_l2 = l2_regularization;
    k.constant_lambda_l2 = constant_l2_regularization;
    k.fuzzy_bandwidth = fuzzy_bandwidth;
    k.leaf_predictor = parse_leaf_predictor(leaf_predictor);
    k.fuzzy = fuzzy;
    k.fuzzy_kernel = parse_fuzzy_kernel(fuzzy_kernel);
    // A new object has no fitted set, so is_fitted reads False until fit succeeds.
    return new_object<Self>(c.type(), Self{std::move(s), std::nullopt});
}

// ---- attributes

Ref p_backend(Call& c) {
    auto self = self_ref<Self>(c);
    return to_py(std::string_view(self->settings.backend));
}
Ref p_is_fitted(Call& c) {
    auto self = self_ref<Self>(c);
    return to_py_bool(self->fitted.has_value());
}
// Reports the backend recorded by the fitted set when there is one. Otherwise it returns the
// requested backend text, so before a fit this matches the backend attribute.
Ref p_selected_backend(Call& c) {
    auto self = self_ref<Self>(c);
    if (self->fitted && self->fitted->backend)
        return to_py(std::string_view(self->fitted->backend->selected));
    return to_py(std::string_view(self->settings.backend));
}

// ---- fit and predictions

Ref fit(Call& c) {
    // Every Python array is copied into native vectors and a feature matrix while the lock is
    // still held. The lambda below runs with the lock released and must reach only those copies.
    auto self = self_mut<Self>(c);
    ArrayRef x = array_arg(c, 0, ElementType::Float64, 2);
    ArrayRef y = array_arg(c, 1, ElementType::Float64, 1);
    std::optional<ArrayRef> sample_weight;
    if (c.given(2)) sample_weight = array_arg(c, 2, ElementType::Float64, 1);
    const core::FeatureMatrix matrix = array_to_feature_matrix(x, {}, {}, std::nullopt);
    const std::vector<double> targets = contiguous_values(y);
    std::optional<std::vector<double>> weights;
    if (sample_weight) weights = contiguous_values(*sample_weight);
    const QuantileSetSettings& s = self->settings;
    // The weight span is built inside the lambda from the copied vector. Errors without their own
    // category leave the fit as invalid-input errors.
    core::QuantileRegressorSet fitted = run_released(s.n_threads, [&] {
        std::optional<std::span<const double>> w;
        if (weights) w = std::span<const double>(*weights);
        return plain_errors_as_invalid_input([&] {
            return core::QuantileRegressorSet::fit(matrix, targets, w, s.config, s.quantiles, s.backend);
        });
    });
    // The assignment happens only after a fit returns, so a failed fit leaves any earlier fitted
    // set in place; a successful refit replaces it.
    self->fitted = std::move(fitted);
    return none();
}

// Rows by levels; rows of another length than the first cannot form the array.
Ref quantile_array(const std::vector<core::QuantilePrediction>& rows) {
    // The width comes from the first row and every later row must match it. For example, 3 rows of
    // 2 levels give 6 flat values reshaped to (3, 2), and no rows give a (0, 0) array. Each row
    // spends 1 + width from the output budget.
    const std::size_t width = rows.empty() ? 0 : rows.front().values.size();
    std::vector<double> flat;
    flat.reserve(rows.size() * width);
    OutputBudget budget;
    for (const core::QuantilePrediction& row : rows) {
        budget.spend(1 + width);
        if (row.values.size() != width)
            throw value_error("setting an array element with a sequence. The requested array has an "
                              "inhomogeneous shape after 1 dimensions.");
        flat.insert(flat.end(), row.values.begin(), row.values.end());
    }
    // The values are flattened row by row, then shaped into rows by levels through numpy's reshape
    // method.
    Ref array = to_numpy(std::move(flat));
    return Ref::steal(
        check(PyObject_CallMethod(array.get(), "reshape", "(nn)", static_cast<Py_ssize_t>(rows.size()),
                                  static_cast<Py_ssize_t>(width))));
}

Ref predict_quantiles(Call& c) {
    auto self = self_ref<Self>(c);
    ArrayRef x = array_arg(c, 0, ElementType::Float64, 2);
    const core::QuantileRegressorSet& set = fitted_set(*self);
    const core::FeatureMatrix matrix = array_to_feature_matrix(x, {}, {}, std::nullopt);
    std::vector<core::QuantilePrediction> rows;
    {
        // The lock is released only for the engine call. Matrix conversion before it and array
        // building after it need the interpreter.
        InterpreterLockRelease unlocked;
        rows = set.predict(matrix);
    }
    return quantile_array(rows);
}

// ---- JSON text

Ref dumps(Call& c) {
    auto self = self_ref<Self>(c);
    return to_py(std::string_view(fitted_set(*self).serialize(json::Layout::Compact)));
}

Ref loads(Call& c) {
    const std::string payload = c.str(0);
    // The member trees are checked before an object is built, so a text that names an out-of-range
    // column creates no object.
    core::QuantileRegressorSet set = core::QuantileRegressorSet::deserialize(payload);
    // Text from outside: no member tree may read a column its model does not have.
    for (const core::Model& model : set.models)
        for (const core::Tree& tree : model.trees)
            core::check_tree_features(tree.root, model.feature_count);
    QuantileSetSettings s;
    // A loaded object's settings do not come from the text. The config is the default, n_threads
    // is empty, and only the levels and backend are taken from the set, with backend falling back
    // to "cpu" when none is recorded.
    s.config = core::BoosterConfig::default_config();
    s.quantiles = set.quantiles;
    s.backend = set.backend ? set.backend->selected : "cpu";
    return new_object<Self>(Self{std::move(s), std::move(set)});
}

// This signature's parameter order is the index order quantile_set_new reads, so the two must
// change together.
const Entry quantile_set_constructor = constructor<
    "QuantileRegressorSet(quantiles, n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, "
    "min_gain=1e-8, splitters=None, leaf_predictor=\"constant\", linear_leaf_features=None, "
    "l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, fuzzy_bandwidth=0.0, "
    "fuzzy_kernel=\"linear\", n_threads=None, monotonic_constraints=None, backend=\"cpu\")",
    quantile_set_new, py_err_from_core_error>();

// dumps and loads translate JSON errors, while the other methods translate engine errors.
const Entry quantile_set_entries[] = {
    def<"fit($self, x, y, sample_weight=None)", fit, py_err_from_core_error>(),
    def<"predict_quantiles($self, x)", predict_quantiles, py_err_from_core_error>(),
    def<"dumps($self)", dumps, py_err_from_json_error>(),
    def<"loads(payload)", loads, py_err_from_json_error>(),
    readonly<"backend", p_backend>(),
    readonly<"is_fitted", p_is_fitted>(),
    readonly<"selected_backend", p_selected_backend>(),
};

} // namespace

const ClassDef QuantileRegressorSetObject::python{"QuantileRegressorSet", &quantile_set_constructor,
                                                  quantile_set_entries};

} // namespace zandrel::py

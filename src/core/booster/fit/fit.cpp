// The regressor fit driver. Every check runs before any tree is grown and throws its message at once; the
// model is assembled only after the last round.
#include "core/booster/fit/fit.h"

#include "accelerator/error.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/booster/fit/fit_profile.h"
#include "core/booster/fit/round.h"
#include "core/booster/fit/sample_weights.h"
#include "core/booster/predict/predict_rows.h"
#include "core/data/matrix.h"
#include "core/error.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

namespace zandrel::core {
namespace {

// Block size for the parallel row scans in all_rows and the LogL2 target transform.
constexpr std::size_t kCheckGrain = 16384;

// True when pred holds for every value; workers stop once one of them finds a violation.
template <class Pred> bool all_rows(std::span<const double> values, Pred pred) {
    // The flag only ever moves from true to false, so relaxed ordering gives the same answer
    // whatever order the blocks run in.
    std::atomic<bool> ok{true};
    for_row_blocks(values.size(), kCheckGrain, [&](std::size_t begin, std::size_t end) {
        // Each block rechecks the flag on every row, so it quits early once any block has found a
        // failing value.
        for (std::size_t i = begin; i < end && ok.load(std::memory_order_relaxed); ++i)
            if (!pred(values[i])) ok.store(false, std::memory_order_relaxed);
    });
    // An empty span never runs the predicate, so zero rows count as passing.
    return ok.load();
}

// Used for the graph lambdas, where zero is allowed; NaN and infinities fail isfinite.
bool finite_non_negative(double v) {
    return std::isfinite(v) && v >= 0.0; // -0.0 passes
}

bool positive_finite(double v) {
    return std::isfinite(v) && v > 0.0;
}

// Checks on the data, in order: learning rate, row count against y length, finite targets, then
// the LogL2 domain. The first failure decides the message.
void validate(const BoosterConfig& c, const FeatureMatrix& x, std::span<const double> y) {
    if (!std::isfinite(c.learning_rate)) raise_invalid_input("learning_rate must be finite");
    if (x.rows() != y.size()) raise_invalid_input("X row count must match y length");
    if (!all_rows(y, [](double v) { return std::isfinite(v); }))
        raise_invalid_input("targets must be finite");
    // booster_fit later takes log(y + offset), so each target must keep that sum positive; e.g.
    // with offset 1, y = -1 gives 0 and is rejected.
    if (const auto* log = std::get_if<LogL2LossConfig>(&c.loss)) {
        const double offset = log->offset;
        if (!all_rows(y, [offset](double v) { return v + offset > 0.0; }))
            raise_invalid_input("log_l2 targets must be greater than -offset");
    }
}

// Checks on the settings: the loss parameters, then monotonic constraints, interaction groups and
// graph settings. Every loss except L2 demands constant leaves.
void validate_settings(const BoosterConfig& c, const FeatureMatrix& x) {
    const bool constant = c.leaf_predictor == LeafPredictorKind::Constant;
    switch (loss_kind(c.loss)) {
    case LossKind::L2:
        break;
    case LossKind::L1:
        if (!constant) raise_invalid_input("l1 loss currently requires constant leaves");
        break;
    case LossKind::Huber:
        if (!positive_finite(std::get<HuberLossConfig>(c.loss).delta))
            raise_invalid_input("huber delta must be positive and finite");
        if (!constant) raise_invalid_input("huber loss currently requires constant leaves");
        break;
    case LossKind::LogL2:
        // The negated comparison also rejects a NaN offset, which makes every comparison false.
        if (!(std::abs(std::get<LogL2LossConfig>(c.loss).offset - 1.0) <= 1e-12))
            raise_invalid_input("log_l2 currently supports offset=1.0");
        if (!constant) raise_invalid_input("log_l2 loss currently requires constant leaves");
        break;
    case LossKind::Quantile: {
        const double alpha = std::get<QuantileLossConfig>(c.loss).alpha;
        // Written as a negated conjunction so that NaN fails, as do the endpoints 0 and 1.
        if (!(std::isfinite(alpha) && alpha > 0.0 && alpha < 1.0))
            raise_invalid_input("quantile alpha must be finite and in (0, 1)");
        if (!constant) raise_invalid_input("quantile loss currently requires constant leaves");
        break;
    }
    }

    // An empty list means no monotonic constraints. Otherwise it needs one entry per x.cols()
    // column, while interaction groups below are bounded by x.feature_count().
    if (!c.monotonic_constraints.empty()) {
        if (c.monotonic_constraints.size() != x.cols())
            raise_invalid_input("monotonic_constraints has length " +
                                std::to_string(c.monotonic_constraints.size()) + ", but X has " +
                                std::to_string(x.cols()) + " features");
        for (std::int8_t v : c.monotonic_constraints)
            if (v < -1 || v > 1) raise_invalid_input("monotonic_constraints values must be -1, 0, or 1");
        if (!constant) raise_invalid_input("monotonic constraints currently require constant leaves");
        if (c.fuzzy) raise_invalid_input("monotonic constraints currently require hard routing");
        // Only tags whose numeric value is at most AxisHistogram pass, so the declaration order of
        // SplitterKind::Tag decides what this check accepts.
        for (const SplitterKind& s : c.splitters)
            if (static_cast<std::uint32_t>(s.tag) >
                static_cast<std::uint32_t>(SplitterKind::Tag::AxisHistogram))
                raise_invalid_input("monotonic constraints currently support only axis splitters");
    }

    const std::size_t total_columns = x.feature_count();
    for (const std::vector<std::size_t>& group : c.interaction_constraints) {
        if (group.empty()) raise_invalid_input("interaction constraint groups must not be empty");
        for (std::size_t f : group)
            if (f >= total_columns) raise_invalid_input("interaction constraint feature index out of range");
        // Groups must be strictly increasing; e.g. {0,2,2} fails at i=2 and {3,1} fails at i=1.
        for (std::size_t i = 1; i < group.size(); ++i)
            if (group[i] <= group[i - 1])
                raise_invalid_input("interaction constraint groups must be sorted and deduplicated");
    }

    // The graph needs exactly one node per training row, and its lambda must be finite and
    // non-negative; zero passes.
    if (const auto& g = c.graph_split_regularization) {
        if (g->graph.node_count != x.rows())
            raise_invalid_input("graph split regularization node_count " +
                                std::to_string(g->graph.node_count) + " must match training row count " +
                                std::to_string(x.rows()));
        if (!finite_non_negative(g->lambda))
            raise_invalid_input("graph split regularization lambda must be finite and non-negative");
    }
    if (const auto& g = c.graph_leaf_smoothing) {
        if (g->graph.node_count != x.rows())
            raise_invalid_input("graph leaf smoothing node_count " + std::to_string(g->graph.node_count) +
                                " must match training row count " + std::to_string(x.rows()));
        if (!finite_non_negative(g->lambda))
            raise_invalid_input("graph leaf smoothing lambda must be finite and non-negative");
        if (!constant) raise_invalid_input("graph_leaf_smoothing requires constant leaves");
        if (c.fuzzy) raise_invalid_input("graph_leaf_smoothing requires hard routing");
    }
}

} // namespace

// Dense is always requested, and CSR diffusion only with leaf smoothing. An AcceleratorError is
// rethrown as a CoreError invalid-input error carrying the same message, and the config is moved
// into the result only after selection succeeds.
TrainingConfigMetadata select_regressor_fit_backend(BoosterConfig config,
                                                    std::string_view requested_backend) {
    using Op = accelerator::AcceleratorOperation;
    std::vector<Op> operations{Op::Dense};
    if (config.graph_leaf_smoothing) operations.push_back(Op::CsrDiffusion);
    TrainingConfigMetadata out;
    try {
        out.backend = accelerator::select_backend_for_operations(requested_backend, operations);
    } catch (const accelerator::AcceleratorError& e) {
        raise_invalid_input(e.what());
    }
    out.config = std::move(config);
    return out;
}

// Auto becomes a 512-bin axis histogram only when there are no monotonic constraints, at least
// 2048 rows, hard routing, squared loss and constant leaves; e.g. 2047 rows gives the plain Axis
// splitter. Explicit non-Auto entries are kept in order.
std::vector<SplitterKind> resolve_splitters(const BoosterConfig& c, std::size_t rows) {
    const bool histogram = c.monotonic_constraints.empty() && rows >= kAutoHistogramMinRows && !c.fuzzy &&
                           is_squared_loss(c.loss) && c.leaf_predictor == LeafPredictorKind::Constant;
    const SplitterKind automatic = histogram ? SplitterKind::axis_histogram(kAutoHistogramBins)
                                             : SplitterKind::of(SplitterKind::Tag::Axis);
    if (c.splitters.empty()) return {automatic};
    std::vector<SplitterKind> out;
    out.reserve(c.splitters.size());
    for (const SplitterKind& s : c.splitters)
        out.push_back(s.tag == SplitterKind::Tag::Auto ? automatic : s);
    return out;
}

// Without a schema, numeric columns come first, then one sparse_set_i column for each sparse set,
// in index order.
FeatureSchema training_feature_names(const FeatureMatrix& x) {
    if (x.feature_schema()) return *x.feature_schema();
    FeatureSchema schema = FeatureSchema::numeric(x.cols());
    for (std::size_t i = 0; i < x.sparse_sets().size(); ++i) {
        schema.names.push_back("sparse_set_" + std::to_string(i));
        schema.kinds.push_back(FeatureKind::sparse_set());
    }
    return schema;
}

// Splitters are passed in separately so that the resolved list is used rather than the config's,
// which may still hold Auto.
TreeBuildParams tree_params(const BoosterConfig& c, std::vector<SplitterKind> splitters) {
    TreeBuildParams p;
    p.loss = c.loss;
    p.splitters = std::move(splitters);
    p.linear_leaf_features = c.linear_leaf_features;
    p.monotonic_constraints = c.monotonic_constraints;
    p.interaction_constraints = c.interaction_constraints;
    p.graph_split_regularization = c.graph_split_regularization;
    p.max_depth = c.max_depth;
    p.min_samples_leaf = c.min_samples_leaf;
    p.min_gain = c.min_gain;
    p.linear_lambda_l2 = c.linear_lambda_l2;
    p.constant_lambda_l2 = c.constant_lambda_l2;
    p.fuzzy_bandwidth = c.fuzzy_bandwidth;
    p.leaf_predictor = c.leaf_predictor;
    p.fuzzy = c.fuzzy;
    p.fuzzy_kernel = c.fuzzy_kernel;
    return p;
}

// Validates everything, transforms targets for LogL2, computes the initial prediction, builds the
// fit context once, then runs up to n_estimators rounds that share one RoundState, and finally
// assembles the Model.
Model booster_fit(const TrainingConfigMetadata& config, const FeatureMatrix& x, std::span<const double> y,
                  std::optional<std::span<const double>> sample_weight) {
    if (fit_profiling_enabled()) reset_profile();
    const auto start = std::chrono::steady_clock::now();
    const BoosterConfig& c = config.config;

    // Data checks come before weight resolution and settings checks, so a bad target is reported
    // ahead of a bad setting.
    validate(c, x, y);
    const std::vector<double> weights = resolve_sample_weights(sample_weight, x.rows());
    validate_settings(c, x);
    std::vector<SplitterKind> splitters = resolve_splitters(c, x.rows());

    // The caller's targets serve as they are; only LogL2 fits its own log-scale copy.
    std::vector<double> log_targets;
    std::span<const double> targets = y;
    // The transform writes to a copy, block by block, so the caller's y is never changed; e.g. y=3
    // with offset 1 becomes log 4 ≈ 1.386.
    if (const auto* log = std::get_if<LogL2LossConfig>(&c.loss)) {
        const double offset = log->offset;
        log_targets.assign(y.begin(), y.end());
        for_row_blocks(log_targets.size(), kCheckGrain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                log_targets[i] = std::log(log_targets[i] + offset);
        });
        targets = log_targets;
    }
    // Computed on the transformed targets, so a LogL2 fit starts in log space.
    const double init = initial_prediction(c.loss, targets, std::span<const double>(weights));

    const TreeBuildParams params = tree_params(c, splitters);
    FitContext built = profile_phase(FitPhase::Context, [&] { return FitContext::build(x, splitters); });
    // The weights are recorded in the context only when every one of them is exactly 1.0.
    if (all_rows(weights, [](double w) { return w == 1.0; })) built.unit_weights = weights;
    const FitContext& context = built;
    // Without a recorded backend, the rounds run on the CPU.
    const accelerator::BackendSelection backend =
        config.backend ? *config.backend : accelerator::BackendSelection{"cpu", "cpu", {"cpu"}};

    std::vector<Tree> trees;
    std::vector<TrainingMetric> history;
    const bool constant = c.leaf_predictor == LeafPredictorKind::Constant;
    // With zero estimators, or depth 0 with constant leaves, no round runs, and the model is still
    // returned with no trees and an empty history.
    if (c.n_estimators > 0 && !(c.max_depth == 0 && constant)) {
        // Every row's running prediction starts at init, and a second per-row vector starts at
        // zero; both live in this state across all rounds.
        RoundState state{x,
                         targets,
                         weights,
                         params,
                         context,
                         c.graph_leaf_smoothing,
                         backend,
                         c.learning_rate,
                         round_fast_path(params, c.graph_leaf_smoothing.has_value()),
                         filled_vector(x.rows(), init),
                         filled_vector(x.rows(), 0.0)};
        // Both vectors get room for one entry per round.
        checked_reserve(trees, c.n_estimators);
        checked_reserve(history, c.n_estimators);
        // k is 1-based. An interrupt is checked before each tree, so the loop can stop only
        // between rounds.
        for (std::size_t k = 1; k <= c.n_estimators; ++k) {
            check_interrupt();
            trees.push_back(boosting_round(state, k, history));
        }
    }

    Model model;
    model.artifact_version = kModelArtifactVersion;
    model.metadata = ModelMetadata::default_metadata();
    model.init_prediction = init;
    model.learning_rate = c.learning_rate;
    model.feature_count = x.cols();
    model.feature_schema = training_feature_names(x);
    model.training_config = config;
    // The stored config keeps the resolved splitters, so the model records what was actually used
    // instead of Auto.
    model.training_config->config.splitters = std::move(splitters);
    model.training_history = std::move(history);
    // The transform follows the loss, e.g. mapping LogL2 predictions back from log space.
    model.prediction_transform = prediction_transform(c.loss);
    model.trees = std::move(trees);

    // Elapsed time covers the whole fit, including validation and model assembly.
    report_profile("booster_fit", std::chrono::steady_clock::now() - start);
    return model;
}

// The base config is copied, so the caller's settings keep their original loss.
Model fit_quantile_member(const BoosterConfig& base, double alpha, std::string_view requested_backend,
                          const FeatureMatrix& x, std::span<const double> y,
                          std::optional<std::span<const double>> sample_weight) {
    BoosterConfig config = base;
    config.loss = QuantileLossConfig{alpha};
    Model model =
        booster_fit(select_regressor_fit_backend(std::move(config), requested_backend), x, y, sample_weight);
    char name[64];
    // Three decimals; e.g. alpha 0.5 gives "quantile_0.500". Any finite alpha in (0,1) fits well
    // within 64 bytes.
    std::snprintf(name, sizeof name, "quantile_%.3f", alpha);
    model.target_name = name;
    return model;
}

} // namespace zandrel::core

/*
 * Turns classifier settings and data into a fitted model. select_classifier_fit_backend copies the
 * settings that have no backend yet and adds a backend chosen for the operations the fit needs.
 * start_classifier_fit checks settings and data and settles the class count, combined weights,
 * objective and initial margins. run_classifier_rounds grows the trees, and fit_classifier chains
 * those two and packs a ClassifierModel. Raw scores are one row-major vector of n rows by d
 * outputs, seeded with the initial margins and raised by learning_rate times each tree's row
 * outputs.
 */
#include "core/booster/fit/classifier_fit.h"

#include "accelerator/error.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/booster/fit/fit.h"
#include "core/booster/fit/fit_context.h"
#include "core/booster/fit/graph_leaf_smoothing.h"
#include "core/booster/fit/objective_fit.h"
#include "core/booster/fit/round.h"
#include "core/booster/fit/sample_weights.h"
#include "core/booster/model/model.h"
#include "core/booster/objective/numeric_kernels.h"
#include "core/data/checked_loops.h"
#include "core/data/matrix.h"
#include "core/error.h"
#include "core/tree/builder/grow.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

namespace zandrel::core {
namespace {

// Each task takes a block of at most 1024 rows, as simple_partitioner does not merge blocks, and
// checks for an interrupt once per block. body runs concurrently for different rows.
template <class F> void for_row_blocks(std::size_t rows, F&& body) {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, rows, 1024),
        [&](const tbb::blocked_range<std::size_t>& r) {
            check_interrupt();
            for (std::size_t i = r.begin(); i < r.end(); ++i)
                body(i);
        },
        tbb::simple_partitioner());
}

} // namespace

std::vector<accelerator::AcceleratorOperation> classifier_fit_operations(const ClassifierConfig& config) {
    using Op = accelerator::AcceleratorOperation;
    // Dense is always needed. For example, a multiclass fit with leaf smoothing needs Dense,
    // CsrRowSoftmax and CsrDiffusion.
    std::vector<Op> ops = {Op::Dense};
    if (config.objective == ClassificationObjective::MulticlassLogLoss) ops.push_back(Op::CsrRowSoftmax);
    if (config.graph_leaf_smoothing) ops.push_back(Op::CsrDiffusion);
    return ops;
}

ClassifierTrainingConfigMetadata select_classifier_fit_backend(ClassifierConfig config,
                                                               std::string_view requested_backend) {
    const auto ops = classifier_fit_operations(config);
    ClassifierTrainingConfigMetadata out;
    // A backend that cannot serve the operations shows up as CoreError with the same message, so
    // callers deal with a single error type.
    try {
        out.backend = accelerator::select_backend_for_operations(requested_backend, ops);
    } catch (const accelerator::AcceleratorError& e) {
        throw CoreError(std::string(e.what()));
    }
    // config is taken by value, so its vectors are moved rather than copied. Every other setting
    // is copied as it stands.
    out.n_estimators = config.n_estimators;
    out.learning_rate = config.learning_rate;
    out.max_depth = config.max_depth;
    out.min_samples_leaf = config.min_samples_leaf;
    out.min_gain = config.min_gain;
    out.splitters = std::move(config.splitters);
    out.leaf_predictor = config.leaf_predictor;
    out.linear_leaf_features = std::move(config.linear_leaf_features);
    out.linear_lambda_l2 = config.linear_lambda_l2;
    out.constant_lambda_l2 = config.constant_lambda_l2;
    out.fuzzy = config.fuzzy;
    out.fuzzy_bandwidth = config.fuzzy_bandwidth;
    out.fuzzy_kernel = config.fuzzy_kernel;
    out.objective = config.objective;
    out.class_count = config.class_count;
    out.class_weights = std::move(config.class_weights);
    out.graph_leaf_smoothing = std::move(config.graph_leaf_smoothing);
    return out;
}

std::uint64_t resolve_class_count(ClassificationObjective objective, std::uint64_t class_count,
                                  std::span<const double> targets) {
    // 2^64 as a double: ids at or beyond it do not fit an unsigned count and are refused later.
    constexpr double too_large = 18446744073709551616.0;
    // seen ends as one more than the largest usable id, or 0 if no target is usable.
    std::uint64_t seen = 0;
    for_checked_slices(0, targets.size(), [&](std::size_t begin, std::size_t end) {
        for (const double y : targets.subspan(begin, end - begin)) {
            // Non-finite targets and those at or above 2^64 are left for validate_class_ids to
            // refuse.
            if (!std::isfinite(y) || y >= too_large) continue;
            // Negative ids count as 0 and fractions are cut off. For example, 2.7 becomes id 2 and
            // raises seen to 3.
            const std::uint64_t id = y <= 0.0 ? 0 : static_cast<std::uint64_t>(y);
            if (id != std::numeric_limits<std::uint64_t>::max()) seen = std::max(seen, id + 1);
        }
    });
    // For example, a configured 0 with targets {0, 1, 2} gives k = 3, and a configured 5 with
    // targets {0, 1} gives 5.
    const std::uint64_t k = std::max(class_count, seen);
    // Binary needs exactly two classes, so a configured count of 3 is refused even when the
    // targets use only 0 and 1.
    if (objective == ClassificationObjective::BinaryLogLoss) {
        if (k != 2) raise_invalid_input("binary_logloss requires exactly two classes");
    } else if (k < 2) {
        raise_invalid_input("multiclass_logloss requires at least two classes");
    }
    return k;
}

// There are three full passes in a fixed order. A non-integer anywhere is reported before an
// out-of-range id, even if the out-of-range id comes earlier.
void validate_class_ids(std::span<const double> targets, std::uint64_t class_count) {
    if (targets.empty()) raise_invalid_input("classifier targets must not be empty");
    const auto each_slice = [&](auto&& check) {
        for_checked_slices(0, targets.size(), [&](std::size_t begin, std::size_t end) {
            for (const double y : targets.subspan(begin, end - begin))
                check(y);
        });
    };
    each_slice([](double y) {
        if (!std::isfinite(y) || y < 0.0 || y != std::floor(y))
            raise_invalid_input("classifier targets must be finite non-negative integer class ids");
    });
    each_slice([&](double y) {
        // After the first pass y is finite and whole, so this refuses y >= class_count. For
        // example, with k = 3 the id 3 is refused.
        if (!(y < static_cast<double>(class_count)))
            raise_invalid_input("classifier target class id is out of range");
    });
    // Index 0 exists because empty targets were refused above.
    const double first = targets[0];
    bool varied = false;
    for_checked_slices(0, targets.size(), [&](std::size_t begin, std::size_t end) {
        // Once a differing id is found, the short-circuit skips the scan in the later slices.
        varied = varied || std::any_of(targets.begin() + static_cast<std::ptrdiff_t>(begin),
                                       targets.begin() + static_cast<std::ptrdiff_t>(end),
                                       [&](double y) { return y != first; });
    });
    if (!varied) raise_invalid_input("classifier targets must contain at least two classes");
}

ClassifierFitStart start_classifier_fit(const ClassifierTrainingConfigMetadata& config,
                                        const FeatureMatrix& x, std::span<const double> y,
                                        std::optional<std::span<const double>> sample_weight) {
    // Settings are checked first, then class weights and leaf smoothing, and only then the shapes.
    // A bad setting is therefore reported before a row-count mismatch.
    validate_objective_fit_settings(objective_fit_settings(config), x.cols());
    for (double w : config.class_weights)
        if (!std::isfinite(w) || w < 0.0)
            raise_invalid_input("class_weights must be finite and non-negative");
    if (config.graph_leaf_smoothing)
        validate_fit_leaf_smoothing(*config.graph_leaf_smoothing, x.rows(), config.leaf_predictor,
                                    config.fuzzy);
    if (x.rows() != y.size()) raise_invalid_input("X row count must match y length");

    ClassifierFitStart start;
    start.class_count = resolve_class_count(config.objective, config.class_count, y);
    const std::uint64_t k = start.class_count;
    // The length must equal the resolved k, not the configured count. For example, targets up to 3
    // with class_count 0 need four weights.
    if (!config.class_weights.empty() && config.class_weights.size() != k)
        raise_invalid_input("class_weights has length " + std::to_string(config.class_weights.size()) +
                            ", but classifier has " + std::to_string(k) + " classes");
    validate_class_ids(y, k);
    // Scores and their gradient pairs are rows x classes, and a round keeps a tree a class: refuse a count no
    // machine could hold before anything is sized by it.
    checked_allocation_bytes(std::max<std::size_t>(x.rows(), 1),
                             checked_allocation_bytes(k, sizeof(double) + sizeof(GradientPair)));
    checked_allocation_bytes(k, sizeof(Tree));
    // Output index c stands for class id c, so class_values is 0, 1, …, k-1 as doubles.
    start.class_values.resize(k);
    for_checked_slices(0, k, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c)
            start.class_values[c] = static_cast<double>(c);
    });

    // Class weights scale the per-sample weights only when some are given. Otherwise the resolved
    // sample weights are used as they are.
    std::vector<double> weights = resolve_sample_weights(sample_weight, x.rows());
    start.weights = config.class_weights.empty()
                        ? std::move(weights)
                        : class_weighted_sample_weights(weights, y, config.class_weights);
    start.objective =
        make_classification_objective(config.objective == ClassificationObjective::MulticlassLogLoss, k);
    // The margins are computed from the targets and the final combined weights, so they already
    // reflect class weighting.
    start.init_margins = start.objective->initial_raw_predictions(y, start.weights);
    return start;
}

ClassifierRounds run_classifier_rounds(const ClassifierTrainingConfigMetadata& config, const FeatureMatrix& x,
                                       std::span<const double> y, const ClassifierFitStart& start,
                                       const FinishTree& finish_tree) {
    const Objective& objective = *start.objective;
    // There are d outputs per row, and row i's scores start at raw[i * d].
    const std::size_t d = objective.output_dimension();
    const std::size_t n = x.rows();
    std::vector<double> raw = filled_vector(n * d, 0.0);
    // Each row starts from the same margins. This needs init_margins to hold exactly d values, or
    // the copy would run into the next row.
    for_row_blocks(n, [&](std::size_t i) {
        std::copy(start.init_margins.begin(), start.init_margins.end(), raw.begin() + i * d);
    });

    const TreeBuildParams params = objective_tree_params(config);
    const FitContext context = FitContext::build(x, config.splitters);
    const accelerator::BackendSelection backend =
        config.backend ? *config.backend : accelerator::BackendSelection{"cpu", "cpu", {"cpu"}};
    // The device path is used only for multiclass, and only when multiclass_on_backend accepts n
    // rows and K classes. Binary fits always compute gradients and metrics on the host.
    const bool on_device = config.objective == ClassificationObjective::MulticlassLogLoss &&
                           multiclass_on_backend(backend, n, start.class_count);

    // Where the grown leaves are final and every row reaches its leaf as the tree routes it, the grower hands
    // back each row's leaf value and no row walks the tree again.
    const bool row_values = !finish_tree && round_fast_path(params, false);

    ClassifierRounds out;
    checked_reserve(out.trees, config.n_estimators);
    checked_reserve(out.metrics, config.n_estimators);
    for (std::uint64_t r = 0; r < config.n_estimators; ++r) {
        check_interrupt();
        // One set of pairs per round, shared by every output's tree.
        const std::vector<GradientPair> pairs =
            on_device ? multiclass_gradients_on_backend(backend, raw, y, start.weights, d)
                      : objective.gradients(y, raw, start.weights, std::nullopt);
        std::vector<Tree> round;
        round.reserve(d);
        for (std::size_t k = 0; k < d; ++k) {
            if (k > 0) check_interrupt(); // a tree a class: many classes make a long round
            // These are the Newton targets and weights for output k, taken from the shared pairs
            // with stride d.
            const NewtonTargets step = newton_targets(pairs, d, k);
            Tree tree;
            std::vector<double> outputs;
            if (row_values) {
                std::tie(tree, outputs) =
                    fit_tree_with_row_values(params, x, step.targets, step.weights, context);
            } else {
                tree = fit_tree(params, x, step.targets, step.weights, context);
                if (finish_tree) finish_tree(tree);
                outputs = tree_outputs(tree, x);
            }
            // Only column k of each row moves. For example, with rate 0.1 and a tree output of
            // 2.0, raw[i * d + k] rises by 0.2.
            for_row_blocks(n, [&](std::size_t i) { raw[i * d + k] += config.learning_rate * outputs[i]; });
            round.push_back(std::move(tree));
        }
        out.trees.push_back(std::move(round));
        // The metric is taken after all d trees of the round have been added to raw.
        out.metrics.push_back(on_device ? multiclass_logloss_on_backend(backend, raw, y, d)
                                        : objective.evaluate(y, raw, std::nullopt));
    }
    return out;
}

FinishTree leaf_smoothing_step(const std::optional<GraphLeafSmoothing>& smoothing,
                               const std::optional<accelerator::BackendSelection>& backend,
                               const FeatureMatrix& x) {
    // With no smoothing this is an empty function, which lets run_classifier_rounds take the
    // row-values path.
    if (!smoothing) return nullptr;
    const accelerator::BackendSelection selection =
        backend ? *backend : accelerator::BackendSelection{"cpu", "cpu", {"cpu"}};
    // smoothing and x are captured by reference, so they must outlive the returned function. The
    // backend selection is copied.
    return [&smoothing, selection, &x](Tree& tree) { smooth_tree_leaves(tree, x, *smoothing, selection); };
}

ClassifierModel fit_classifier(const ClassifierTrainingConfigMetadata& config, const FeatureMatrix& x,
                               std::span<const double> y,
                               std::optional<std::span<const double>> sample_weight) {
    ClassifierFitStart start = start_classifier_fit(config, x, y, sample_weight);
    ClassifierRounds rounds = run_classifier_rounds(
        config, x, y, start, leaf_smoothing_step(config.graph_leaf_smoothing, config.backend, x));

    ClassifierModel model;
    model.artifact_version = kClassifierArtifactVersion;
    model.metadata = ModelMetadata::default_metadata();
    model.objective = config.objective;
    model.init_margins = std::move(start.init_margins);
    model.learning_rate = config.learning_rate;
    model.feature_count = x.cols();
    model.feature_schema = training_feature_names(x);
    model.class_values = std::move(start.class_values);
    // The stored settings are the input config with class_count replaced by the resolved count,
    // for example 0 becomes 3.
    model.training_config = config;
    model.training_config->class_count = start.class_count;
    model.training_history.reserve(rounds.metrics.size());
    // Each entry gets iteration r + 1 and a name of "train/" followed by the metric name, one
    // entry per round.
    for (std::size_t r = 0; r < rounds.metrics.size(); ++r)
        model.training_history.push_back(
            {r + 1, "train/" + std::string(rounds.metrics[r].name), rounds.metrics[r].value});
    model.trees = std::move(rounds.trees);
    return model;
}

} // namespace zandrel::core

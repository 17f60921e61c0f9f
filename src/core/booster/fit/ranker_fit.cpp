/*
 * Drives a ranking fit from settings to model. select_ranker_fit_backend picks a backend for the
 * operations the settings need and carries the settings into the metadata the later steps and the
 * model keep. start_ranker_fit checks everything and fixes weights and the starting score. Each
 * round of run_ranker_rounds reads gradients from a cache of query groups ordered by current
 * scores (or from the device), fits a tree to the Newton targets, moves every score by
 * learning_rate times that row's output, and reorders the cache before taking the round's metrics.
 */
#include "core/booster/fit/ranker_fit.h"

#include "accelerator/error.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/booster/fit/fit.h"
#include "core/booster/fit/fit_context.h"
#include "core/booster/fit/objective_fit.h"
#include "core/booster/fit/round.h"
#include "core/booster/fit/sample_weights.h"
#include "core/booster/model/model.h"
#include "core/booster/ranking/ranking.h"
#include "core/data/matrix.h"
#include "core/error.h"
#include "core/tree/builder/grow.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <string>
#include <tuple>

namespace zandrel::core {

std::vector<accelerator::AcceleratorOperation> ranker_fit_operations(const RankerConfig& config) {
    using Op = accelerator::AcceleratorOperation;
    // Every ranker fit needs Dense and PairScoring; CsrDiffusion is asked for only when leaves are
    // smoothed, so a backend without it can still serve other fits.
    std::vector<Op> ops = {Op::Dense, Op::PairScoring};
    if (config.graph_leaf_smoothing) ops.push_back(Op::CsrDiffusion);
    return ops;
}

RankerTrainingConfigMetadata select_ranker_fit_backend(RankerConfig config,
                                                       std::string_view requested_backend) {
    const auto ops = ranker_fit_operations(config);
    RankerTrainingConfigMetadata out;
    try {
        out.backend = accelerator::select_backend_for_operations(requested_backend, ops);
    } catch (const accelerator::AcceleratorError& e) {
        throw CoreError(std::string(e.what()));
    }
    // config is taken by value, so its vectors and the smoothing are moved into the metadata
    // rather than copied.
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
    out.graph_leaf_smoothing = std::move(config.graph_leaf_smoothing);
    return out;
}

RankerFitStart start_ranker_fit(const RankerTrainingConfigMetadata& config, const FeatureMatrix& x,
                                std::span<const double> y, std::span<const std::uint64_t> group_sizes,
                                std::optional<std::span<const double>> sample_weight) {
    // Settings are checked before the data, so a bad setting is reported even when shapes or
    // targets are also wrong.
    validate_objective_fit_settings(objective_fit_settings(config), x.cols());
    if (config.graph_leaf_smoothing)
        validate_fit_leaf_smoothing(*config.graph_leaf_smoothing, x.rows(), config.leaf_predictor,
                                    config.fuzzy);
    if (x.rows() != y.size()) raise_invalid_input("X row count must match y length");
    validate_ranking_targets(y);
    validate_group_sizes(group_sizes, x.rows());
    RankerFitStart start;
    start.weights = resolve_sample_weights(sample_weight, x.rows());
    start.objective = make_ranking_objective(config.objective);
    // Only the first of the objective's initial raw predictions is kept; it becomes the starting
    // score of every row.
    start.init_score = start.objective->initial_raw_predictions(y, start.weights).front();
    return start;
}

std::vector<GradientPair> ranker_round_gradients(const RankingRoundCache& cache, bool ndcg_weighting,
                                                 const accelerator::BackendSelection& selection,
                                                 std::span<const double> targets,
                                                 std::span<const double> scores,
                                                 std::span<const double> weights,
                                                 std::span<const std::uint64_t> group_sizes) {
    // A device result is used whenever one comes back; an empty optional falls back to the host,
    // which reads the cache and so needs it ordered by these same scores.
    if (auto on_device =
            accelerated_ranking_gradients(ndcg_weighting, targets, scores, weights, group_sizes, selection))
        return std::move(*on_device);
    return cached_ranking_gradients(cache, targets, scores, weights, ndcg_weighting);
}

RankerRounds run_ranker_rounds(const RankerTrainingConfigMetadata& config, const FeatureMatrix& x,
                               std::span<const double> y, std::span<const std::uint64_t> group_sizes,
                               const RankerFitStart& start, const FinishTree& finish_tree) {
    const std::size_t n = x.rows();
    std::vector<double> scores(n, start.init_score);
    const TreeBuildParams params = objective_tree_params(config);
    const FitContext context = FitContext::build(x, config.splitters);
    const accelerator::BackendSelection backend =
        config.backend ? *config.backend : accelerator::BackendSelection{"cpu", "cpu", {"cpu"}};
    const bool ndcg_weighting = config.objective == RankingObjective::LambdaRank;
    // Without a step that changes the finished tree, growing it gives every row's leaf value.
    const bool row_values_from_growth = !finish_tree && round_fast_path(params, false);
    // The cache is built from group offsets and ordered by the starting scores before pairs are
    // listed from it.
    RankingRoundCache cache = make_ranking_round_cache(y, objective_group_offsets(group_sizes, n));
    order_by_scores(cache, scores);
    // Pairs are listed when they take at most 256 bytes per row and 256 MiB in all.
    list_ranking_pairs(cache, y, std::min<std::uint64_t>(std::uint64_t{64} * n, std::uint64_t{1} << 26));

    RankerRounds out;
    checked_reserve(out.trees, config.n_estimators);
    checked_reserve(out.metrics, config.n_estimators);
    for (std::uint64_t r = 0; r < config.n_estimators; ++r) {
        check_interrupt();
        const std::vector<GradientPair> pairs =
            ranker_round_gradients(cache, ndcg_weighting, backend, y, scores, start.weights, group_sizes);
        // The ranking objective has one output per row, so the pairs are read as a single column.
        const NewtonTargets step = newton_targets(pairs, 1, 0);
        Tree tree;
        std::vector<double> outputs;
        // On the fast path one growth yields both the tree and each row's leaf value; otherwise
        // the tree is first finished, so that the scores are updated with the leaf values the
        // model will keep, and is then evaluated on x.
        if (row_values_from_growth) {
            std::tie(tree, outputs) =
                fit_tree_with_row_values(params, x, step.targets, step.weights, context);
        } else {
            tree = fit_tree(params, x, step.targets, step.weights, context);
            if (finish_tree) finish_tree(tree);
            outputs = tree_outputs(tree, x);
        }
        // Rows are split into fixed blocks of 1024, each checking for interrupts first and each
        // row written by one task; with learning rate 0.1 and output 2.0 a score rises by 0.2.
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n, 1024),
            [&](const tbb::blocked_range<std::size_t>& b) {
                check_interrupt();
                for (std::size_t i = b.begin(); i < b.end(); ++i)
                    scores[i] += config.learning_rate * outputs[i];
            },
            tbb::simple_partitioner());
        out.trees.push_back(std::move(tree));
        // Reordering must follow the score update: this round's metrics and the next round's host
        // gradients both read the cache in current score order.
        order_by_scores(cache, scores);
        out.metrics.push_back(cached_ranking_metrics(cache, y, scores));
    }
    return out;
}

RankerModel fit_ranker(const RankerTrainingConfigMetadata& config, const FeatureMatrix& x,
                       std::span<const double> y, std::span<const std::uint64_t> group_sizes,
                       std::optional<std::span<const double>> sample_weight) {
    RankerFitStart start = start_ranker_fit(config, x, y, group_sizes, sample_weight);
    // The step from leaf_smoothing_step becomes finish_tree; when it is set, run_ranker_rounds
    // skips the growth fast path and finishes every tree before scoring.
    RankerRounds rounds =
        run_ranker_rounds(config, x, y, group_sizes, start,
                          leaf_smoothing_step(config.graph_leaf_smoothing, config.backend, x));
    RankerModel model;
    model.artifact_version = kRankerArtifactVersion;
    model.metadata = ModelMetadata::default_metadata();
    model.objective = config.objective;
    model.init_score = start.init_score;
    model.learning_rate = config.learning_rate;
    model.feature_count = x.cols();
    model.feature_schema = training_feature_names(x);
    // The model keeps the full metadata, backend included.
    model.training_config = config;
    // History rounds count from 1, so the first tree's metrics are listed as round 1.
    model.training_history.reserve(3 * rounds.metrics.size());
    for (std::size_t r = 0; r < rounds.metrics.size(); ++r) {
        const RankingMetrics& m = rounds.metrics[r];
        model.training_history.push_back({r + 1, "train/ndcg", m.ndcg});
        model.training_history.push_back({r + 1, "train/map", m.map});
        model.training_history.push_back({r + 1, "train/mrr", m.mrr});
    }
    model.trees = std::move(rounds.trees);
    return model;
}

} // namespace zandrel::core

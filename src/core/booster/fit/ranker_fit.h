// The ranker fit: resolve the compute backend for the settings, check settings, targets and query groups,
// then boost one tree per round on Newton steps of a ranking objective, recording NDCG, MAP and MRR.
// Failures throw CoreError (invalid input); nothing is kept from a failed fit.
#pragma once

#include "core/booster/config/ranker_config.h"
#include "core/booster/fit/classifier_fit.h"
#include "core/booster/model/ranker_model.h"
#include "core/booster/objective/objective.h"
#include "core/booster/ranking/ranking.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zandrel::core {

class FeatureMatrix;

// The settings before a backend is chosen.
struct RankerConfig {
    std::uint64_t n_estimators = 0;
    double learning_rate = 0.0;
    std::uint64_t max_depth = 0;
    std::uint64_t min_samples_leaf = 0;
    double min_gain = 0.0;
    std::vector<SplitterKind> splitters;
    LeafPredictorKind leaf_predictor = LeafPredictorKind::Constant;
    std::vector<std::uint64_t> linear_leaf_features;
    double linear_lambda_l2 = 0.0;
    double constant_lambda_l2 = 0.0;
    bool fuzzy = false;
    double fuzzy_bandwidth = 0.0;
    FuzzyKernel fuzzy_kernel = FuzzyKernel::Linear;
    RankingObjective objective = RankingObjective::PairwiseLogit;
    std::optional<GraphLeafSmoothing> graph_leaf_smoothing;
};

// dense and pair_scoring; csr_diffusion when leaves are smoothed.
std::vector<accelerator::AcceleratorOperation> ranker_fit_operations(const RankerConfig& config);
RankerTrainingConfigMetadata select_ranker_fit_backend(RankerConfig config,
                                                       std::string_view requested_backend);

// Everything a fit settles before its first round.
struct RankerFitStart {
    std::vector<double> weights;
    std::unique_ptr<Objective> objective;
    double init_score = 0.0;
};
RankerFitStart start_ranker_fit(const RankerTrainingConfigMetadata& config, const FeatureMatrix& x,
                                std::span<const double> y, std::span<const std::uint64_t> group_sizes,
                                std::optional<std::span<const double>> sample_weight);

// One pair per row: from device pair probabilities when the selection and pair count call for it, else as the
// objective computes them, from the cache ordered by `scores`.
std::vector<GradientPair> ranker_round_gradients(const RankingRoundCache& cache, bool ndcg_weighting,
                                                 const accelerator::BackendSelection& selection,
                                                 std::span<const double> targets,
                                                 std::span<const double> scores,
                                                 std::span<const double> weights,
                                                 std::span<const std::uint64_t> group_sizes);

// The boosted rounds: per round one gradient pair per row, one tree on the Newton targets, the score update,
// then NDCG, MAP and MRR of the updated scores.
struct RankerRounds {
    std::vector<Tree> trees;
    std::vector<RankingMetrics> metrics; // one per round
};
RankerRounds run_ranker_rounds(const RankerTrainingConfigMetadata& config, const FeatureMatrix& x,
                               std::span<const double> y, std::span<const std::uint64_t> group_sizes,
                               const RankerFitStart& start, const FinishTree& finish_tree);

// The whole fit: start, rounds (with graph leaf smoothing when configured), then the model with three
// history entries per round: train/ndcg, train/map, train/mrr.
RankerModel fit_ranker(const RankerTrainingConfigMetadata& config, const FeatureMatrix& x,
                       std::span<const double> y, std::span<const std::uint64_t> group_sizes,
                       std::optional<std::span<const double>> sample_weight);

} // namespace zandrel::core

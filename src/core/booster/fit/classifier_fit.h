// The classifier fit: resolve the compute backend for the settings, then check settings and data, work out
// the class count, and boost D trees per round (one per raw output) on Newton steps of the objective.
// Failures throw CoreError (invalid input); nothing is kept from a failed fit.
#pragma once

#include "core/booster/config/classifier_config.h"
#include "core/booster/model/classifier_model.h"
#include "core/booster/objective/objective.h"
#include "core/tree/builder/build_params.h"
#include "core/tree/tree.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zandrel::core {

class FeatureMatrix;

// The settings before a backend is chosen.
struct ClassifierConfig {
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
    ClassificationObjective objective = ClassificationObjective::BinaryLogLoss;
    std::uint64_t class_count = 0;
    std::vector<double> class_weights;
    std::optional<GraphLeafSmoothing> graph_leaf_smoothing;
};

// dense; csr_row_softmax for multiclass; csr_diffusion when leaves are smoothed.
std::vector<accelerator::AcceleratorOperation> classifier_fit_operations(const ClassifierConfig& config);
ClassifierTrainingConfigMetadata select_classifier_fit_backend(ClassifierConfig config,
                                                               std::string_view requested_backend);

// K: the larger of the configured count and one more than the largest finite id (truncated, negatives as 0).
std::uint64_t resolve_class_count(ClassificationObjective objective, std::uint64_t class_count,
                                  std::span<const double> targets);
// Non-empty, whole non-negative finite ids below K, at least two classes present.
void validate_class_ids(std::span<const double> targets, std::uint64_t class_count);

// Everything a fit settles before its first round.
struct ClassifierFitStart {
    std::uint64_t class_count = 0;
    std::vector<double> class_values;
    std::vector<double> weights; // sample weights times class weights
    std::unique_ptr<Objective> objective;
    std::vector<double> init_margins;
};
ClassifierFitStart start_classifier_fit(const ClassifierTrainingConfigMetadata& config,
                                        const FeatureMatrix& x, std::span<const double> y,
                                        std::optional<std::span<const double>> sample_weight);

// The per-tree settings of a classifier or ranker fit: squared loss on Newton targets, no constraints.
template <class Config> TreeBuildParams objective_tree_params(const Config& c) {
    TreeBuildParams p;
    p.loss = L2Loss{};
    p.splitters = c.splitters;
    p.linear_leaf_features.assign(c.linear_leaf_features.begin(), c.linear_leaf_features.end());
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

// Applied to every new tree before its outputs update the raw predictions (graph leaf smoothing).
using FinishTree = std::function<void(Tree&)>;

// The boosted rounds: per round one set of gradient pairs, then D trees (one per output) grown on their
// Newton targets, then the round's metric on the updated raw predictions.
struct ClassifierRounds {
    std::vector<std::vector<Tree>> trees;
    std::vector<ObjectiveMetric> metrics; // one per round
};
ClassifierRounds run_classifier_rounds(const ClassifierTrainingConfigMetadata& config, const FeatureMatrix& x,
                                       std::span<const double> y, const ClassifierFitStart& start,
                                       const FinishTree& finish_tree);

// smooth_tree_leaves on the fit's backend (the CPU when none is recorded), or nothing without smoothing.
FinishTree leaf_smoothing_step(const std::optional<GraphLeafSmoothing>& smoothing,
                               const std::optional<accelerator::BackendSelection>& backend,
                               const FeatureMatrix& x);

// The whole fit: start, rounds (with graph leaf smoothing when configured), then the model. The model's
// training configuration is the input one with class_count set to the resolved K.
ClassifierModel fit_classifier(const ClassifierTrainingConfigMetadata& config, const FeatureMatrix& x,
                               std::span<const double> y,
                               std::optional<std::span<const double>> sample_weight);

} // namespace zandrel::core

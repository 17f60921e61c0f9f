// The classifier fit: resolve the compute backend for the settings, then check settings and data, work out
// the class count, and boost D trees per round (one per raw output) on Newton steps of the objective.
// Failures throw CoreError (invalid input); nothing is kept from a failed fit.
#pragma once

#include "core/booster/classifier_config.h"
#include "core/booster/objective.h"

#include <cstdint>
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

} // namespace zandrel::core

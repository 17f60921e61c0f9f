// Checks and per-round steps that the classifier and ranker fits share: the settings both validate before
// looking at data, Newton targets of one output, and the accelerated multiclass softmax steps.
#pragma once

#include "accelerator/backend.h"
#include "core/booster/fit/graph_regularization.h"
#include "core/booster/objective/objective.h"
#include "core/tree/build_records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zandrel::core {

// Settings the two fits check the same way, in the order checked.
struct ObjectiveFitSettings {
    std::uint64_t n_estimators = 0;
    double learning_rate = 0.0;
    std::uint64_t min_samples_leaf = 0;
    double min_gain = 0.0;
    double constant_lambda_l2 = 0.0;
    double linear_lambda_l2 = 0.0;
    double fuzzy_bandwidth = 0.0;
    std::span<const std::uint64_t> linear_leaf_features;
};

template <class Config> ObjectiveFitSettings objective_fit_settings(const Config& c) {
    return {c.n_estimators,       c.learning_rate,    c.min_samples_leaf, c.min_gain,
            c.constant_lambda_l2, c.linear_lambda_l2, c.fuzzy_bandwidth,  c.linear_leaf_features};
}

// Counts positive, learning rate positive and finite, penalties and bandwidth finite and not negative,
// linear leaf features inside the dense columns.
void validate_objective_fit_settings(const ObjectiveFitSettings& settings, std::size_t dense_cols);
// Node count equal to the rows, lambda finite and not negative, constant leaves, hard routing.
void validate_fit_leaf_smoothing(const GraphLeafSmoothing& smoothing, std::size_t rows,
                                 LeafPredictorKind leaf_predictor, bool fuzzy);

// Working response of output k of D: target -g / h' and weight h' with h' = max(h, 1e-12) (NaN gives 1e-12).
struct NewtonTargets {
    std::vector<double> targets;
    std::vector<double> weights;
};
NewtonTargets newton_targets(std::span<const GradientPair> pairs, std::size_t outputs, std::size_t k);

// Gradient pairs from probabilities of the row softmax computed on the device.
std::vector<GradientPair> multiclass_gradients_on_backend(const accelerator::BackendSelection& selection,
                                                          std::span<const double> raw,
                                                          std::span<const double> targets,
                                                          std::span<const double> weights,
                                                          std::size_t classes);
// Mean of -ln(clamped probability of the true class), from the device's row softmax.
ObjectiveMetric multiclass_logloss_on_backend(const accelerator::BackendSelection& selection,
                                              std::span<const double> raw, std::span<const double> targets,
                                              std::size_t classes);

// n x K reaches 16384 (or overflows) and the selection is a device.
bool multiclass_on_backend(const accelerator::BackendSelection& selection, std::size_t rows,
                           std::size_t classes);

} // namespace zandrel::core

// One boosting round of the regressor.
#pragma once

#include "accelerator/backend.h"
#include "core/booster/config/metadata.h"
#include "core/booster/fit/fit_context.h"
#include "core/booster/fit/graph_regularization.h"
#include "core/booster/objective/loss.h"
#include "core/tree/builder/build_params.h"
#include "core/tree/tree.h"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace zandrel::core {

class FeatureMatrix;

// What every round reads and the predictions the rounds accumulate.
struct RoundState {
    const FeatureMatrix& x;
    std::span<const double> targets; // training targets (log scale for LogL2)
    std::span<const double> weights;
    const TreeBuildParams& params;
    const FitContext& context;
    const std::optional<GraphLeafSmoothing>& leaf_smoothing;
    const accelerator::BackendSelection& backend;
    double learning_rate = 0.0;
    bool fast_path = false;
    std::vector<double> predictions;
    std::vector<double> residuals;
    // Set when the last round's update already took the residuals of the current predictions.
    bool residuals_ready = false;
    // The fast path's leaf value of every row, all zero between rounds.
    std::vector<double> row_values;
};

// Constant leaves, hard routing, a squared loss, no monotone constraints and no leaf smoothing: the learner
// hands back each row's leaf value and the tree is not walked again.
bool round_fast_path(const TreeBuildParams& params, bool leaf_smoothing);

// Residuals, one tree, optional smoothing, prediction update; returns the tree and appends the metric.
Tree boosting_round(RoundState& state, std::size_t iteration, std::vector<TrainingMetric>& history);

// sqrt(sum w (t - p)^2 / sum w), or 0 when the weight sum is not positive; fixed blocks summed in order.
double weighted_rmse(std::span<const double> targets, std::span<const double> predictions,
                     std::span<const double> weights);

} // namespace zandrel::core

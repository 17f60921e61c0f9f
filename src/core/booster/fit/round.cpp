// One round of the regressor fit: residuals of the loss, one tree grown on them, optional leaf smoothing,
// and the prediction update, each in its profile phase. Per-row loops run over fixed row blocks; the metric's
// block sums are added in block order, so a fit gives the same model on any number of threads.
#include "core/booster/fit/round.h"

#include "base/interrupt.h"
#include "core/booster/fit/fit_profile.h"
#include "core/booster/fit/graph_leaf_smoothing.h"
#include "core/booster/predict/predict_rows.h"
#include "core/data/matrix.h"
#include "core/tree/builder/grow.h"
#include "core/tree/flat_tree.h"
#include "core/utilities/parallel_items.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

namespace zandrel::core {
namespace {

constexpr std::size_t kRoundRowGrain = 4096;
constexpr std::size_t kMetricBlock = 16384;

} // namespace

bool round_fast_path(const TreeBuildParams& params, bool leaf_smoothing) {
    return params.leaf_predictor == LeafPredictorKind::Constant && !params.fuzzy &&
           is_squared_loss(params.loss) && params.monotonic_constraints.empty() && !leaf_smoothing;
}

namespace {

// One metric block's (sum of w (t - p)^2, sum of w), rows in order.
struct BlockError {
    double error = 0.0;
    double weight = 0.0;

    void add(double target, double prediction, double w) {
        const double e = target - prediction;
        error += w * (e * e);
        weight += w;
    }
};

double rmse_of(std::span<const BlockError> blocks) {
    double s = 0.0, w = 0.0;
    for (const BlockError& b : blocks) {
        s += b.error;
        w += b.weight;
    }
    return w > 0.0 ? std::sqrt(s / w) : 0.0;
}

std::size_t metric_blocks(std::size_t rows) {
    return (rows + kMetricBlock - 1) / kMetricBlock;
}

} // namespace

double weighted_rmse(std::span<const double> targets, std::span<const double> predictions,
                     std::span<const double> weights) {
    const std::size_t n = std::min({targets.size(), predictions.size(), weights.size()});
    std::vector<BlockError> partial(metric_blocks(n));
    for_each_item(partial.size(), [&](std::size_t b) {
        BlockError sums;
        for (std::size_t i = b * kMetricBlock, end = std::min(n, (b + 1) * kMetricBlock); i < end; ++i)
            sums.add(targets[i], predictions[i], weights[i]);
        partial[b] = sums;
    });
    return rmse_of(partial);
}

Tree boosting_round(RoundState& s, std::size_t iteration, std::vector<TrainingMetric>& history) {
    const std::size_t n = s.predictions.size();
    if (!s.residuals_ready) {
        profile_phase(FitPhase::Residual, [&] {
            for_row_blocks(n, kRoundRowGrain, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i)
                    s.residuals[i] = loss_residual(s.params.loss, s.targets[i], s.predictions[i]);
            });
        });
    }
    s.residuals_ready = false;

    Tree tree;
    std::vector<double> slow_outputs;
    std::span<double> outputs;
    if (s.fast_path) {
        // The learner writes every row's leaf value into the zeroed buffer; the update below clears it again.
        if (s.row_values.empty())
            s.row_values = filled_vector(n, 0.0);
        else
            s.row_values.resize(n, 0.0);
        profile_phase(FitPhase::TreeFit, [&] {
            tree = fit_tree_into_row_values(s.params, s.x, s.residuals, s.weights, s.context, s.row_values);
        });
        outputs = s.row_values;
    } else {
        profile_phase(FitPhase::TreeFit,
                      [&] { tree = fit_tree(s.params, s.x, s.residuals, s.weights, s.context); });
        if (s.leaf_smoothing) smooth_tree_leaves(tree, s.x, *s.leaf_smoothing, s.backend);
        slow_outputs = filled_vector(n, 0.0);
        const FlatTree flat(tree);
        for_row_blocks(n, kRoundRowGrain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                slow_outputs[i] = flat.predict(s.x, i);
        });
        outputs = slow_outputs;
    }

    // One pass over the metric's blocks: the prediction update, the metric's block sums and the next round's
    // residuals, each row as the separate loops would take it; the blocks' sums are added in block order.
    const std::size_t m = std::min({n, s.targets.size(), s.weights.size()});
    std::vector<BlockError> partial(metric_blocks(m));
    profile_phase(FitPhase::PredUpdate, [&] {
        const double lr = s.learning_rate;
        const LossConfig& loss = s.params.loss;
        const std::span<const double> targets = s.targets, weights = s.weights;
        const std::span<double> predictions = s.predictions, residuals = s.residuals;
        for_each_item(partial.size(), [&](std::size_t b) {
            // Summed in a local: the blocks' entries share cache lines, and the row stores would otherwise
            // make every add go through memory.
            BlockError sums;
            for (std::size_t i = b * kMetricBlock, end = std::min(m, (b + 1) * kMetricBlock); i < end; ++i) {
                const double step = lr * outputs[i];
                const double p = predictions[i] + step;
                predictions[i] = p;
                sums.add(targets[i], p, weights[i]);
                residuals[i] = loss_residual(loss, targets[i], p);
                outputs[i] = 0.0;
            }
            partial[b] = sums;
        });
    });
    s.residuals_ready = m == n;

    history.push_back({iteration, "train/rmse", rmse_of(partial)});
    return tree;
}

} // namespace zandrel::core

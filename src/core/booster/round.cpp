// One round of the regressor fit: residuals of the loss, one tree grown on them, optional leaf smoothing,
// and the prediction update, each in its profile phase. Per-row loops run over fixed row blocks; the metric's
// block sums are added in block order, so a fit gives the same model on any number of threads.
#include "core/booster/round.h"

#include "core/booster/fit_profile.h"
#include "core/booster/graph_leaf_smoothing.h"
#include "core/booster/predict_rows.h"
#include "core/data/matrix.h"
#include "core/tree/builder/grow.h"
#include "core/tree/flat_tree.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

namespace zandrel::core {
namespace {

// Block size for the per-row residual and output loops; the prediction update uses four times
// this.
constexpr std::size_t kRoundRowGrain = 4096;
// Fixed metric block size, so block boundaries, and with them the sum order, do not depend on the
// thread count.
constexpr std::size_t kMetricBlock = 16384;

} // namespace

bool round_fast_path(const TreeBuildParams& params, bool leaf_smoothing) {
    // The fast path needs constant leaves, no fuzzy splits, squared loss, no monotonic constraints
    // and no leaf smoothing. Only then are row outputs taken straight from the tree fit.
    return params.leaf_predictor == LeafPredictorKind::Constant && !params.fuzzy &&
           is_squared_loss(params.loss) && params.monotonic_constraints.empty() && !leaf_smoothing;
}

double weighted_rmse(std::span<const double> targets, std::span<const double> predictions,
                     std::span<const double> weights) {
    // Only the shortest span's length is used; extra entries in the others are ignored.
    const std::size_t n = std::min({targets.size(), predictions.size(), weights.size()});
    // Ceiling division: n = 20000 gives 2 blocks, the second holding 3616 rows.
    const std::size_t blocks = (n + kMetricBlock - 1) / kMetricBlock;
    std::vector<std::pair<double, double>> partial(blocks, {0.0, 0.0});
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
        const std::size_t begin = b * kMetricBlock, end = std::min(n, begin + kMetricBlock);
        double s = 0.0, w = 0.0;
        for (std::size_t i = begin; i < end; ++i) {
            const double e = targets[i] - predictions[i];
            s += weights[i] * (e * e);
            w += weights[i];
        }
        partial[b] = {s, w};
    });
    double s = 0.0, w = 0.0;
    for (const auto& [ps, pw] : partial) {
        s += ps;
        w += pw;
    }
    // Zero total weight yields 0 instead of 0 / 0.
    return w > 0.0 ? std::sqrt(s / w) : 0.0;
}

Tree boosting_round(RoundState& s, std::size_t iteration, std::vector<TrainingMetric>& history) {
    const std::size_t n = s.predictions.size();
    profile_phase(FitPhase::Residual, [&] {
        // Residuals are computed from the predictions before the tree is fit, and the fit reads
        // them.
        for_row_blocks(n, kRoundRowGrain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                s.residuals[i] = loss_residual(s.params.loss, s.targets[i], s.predictions[i]);
        });
    });

    Tree tree;
    std::vector<double> outputs;
    if (s.fast_path) {
        profile_phase(FitPhase::TreeFit, [&] {
            std::tie(tree, outputs) =
                fit_tree_with_row_values(s.params, s.x, s.residuals, s.weights, s.context);
        });
    } else {
        profile_phase(FitPhase::TreeFit,
                      [&] { tree = fit_tree(s.params, s.x, s.residuals, s.weights, s.context); });
        // Smoothing changes leaf values, so outputs are predicted from the tree only after it.
        if (s.leaf_smoothing) smooth_tree_leaves(tree, s.x, *s.leaf_smoothing, s.backend);
        outputs.resize(n);
        const FlatTree flat(tree);
        for_row_blocks(n, kRoundRowGrain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                outputs[i] = flat.predict(s.x, i);
        });
    }

    profile_phase(FitPhase::PredUpdate, [&] {
        // Rows beyond the outputs' length keep their predictions.
        const std::size_t m = std::min(n, outputs.size());
        const double lr = s.learning_rate;
        for_row_blocks(m, kRoundRowGrain * 4, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const double step = lr * outputs[i];
                s.predictions[i] = s.predictions[i] + step;
            }
        });
    });

    // The RMSE is taken after this round's update, so the history records the loss with the new
    // tree included.
    history.push_back({iteration, "train/rmse", weighted_rmse(s.targets, s.predictions, s.weights)});
    return tree;
}

} // namespace zandrel::core

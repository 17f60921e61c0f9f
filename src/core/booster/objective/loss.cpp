/*
 * Computes the starting score of a regression fit and the output transform each loss needs. Every
 * target is first checked to be finite. The chosen loss then picks the start: a weighted mean for
 * L2, LogL2 and Huber, a weighted median for L1, and a weighted alpha-quantile for Quantile.
 * Weight length and values are checked only on the L2, LogL2 and Quantile paths. Both quantile
 * cases go through one weighted-quantile routine, and unit weights are supplied when none are
 * given.
 */
#include "core/booster/objective/loss.h"

#include "base/interrupt.h"
#include "core/booster/objective/weighted_quantile.h"
#include "core/data/checked_loops.h"
#include "core/error.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

// Weights must be as many as the targets, and each must be finite and non-negative. The first
// broken rule throws, and the length is checked before any value is looked at.
void check_weights(std::span<const double> targets, std::span<const double> weights) {
    if (weights.size() != targets.size())
        raise_invalid_input("objective weight length " + std::to_string(weights.size()) + " does not match " +
                            std::to_string(targets.size()) + " targets");
    for_each_checked(weights, [](double w) {
        if (!std::isfinite(w) || w < 0.0)
            raise_invalid_input("objective weights must be finite and non-negative");
    });
}

// Unweighted, this is the plain mean, and an empty list gives 0. Weighted, it is the sum of target
// × weight divided by the sum of all weights, so targets {1, 3} with weights {1, 3} give (1 + 9) /
// 4 = 2.5.
double weighted_mean(std::span<const double> targets, std::optional<std::span<const double>> weights) {
    if (!weights) {
        if (targets.empty()) return 0.0;
        double sum = 0.0;
        for_each_checked(targets, [&](double t) { sum += t; });
        return sum / static_cast<double>(targets.size());
    }
    double total = 0.0;
    for_each_checked(*weights, [&](double w) { total += w; });
    // All-zero or empty weights give 0 instead of dividing by zero.
    if (total == 0.0) return 0.0;
    // Products are taken only over indices present in both spans, so a length mismatch on an
    // unchecked path cannot read past either span.
    const std::size_t n = std::min(targets.size(), weights->size());
    double sum = 0.0;
    for_checked_slices(0, n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            sum += targets[i] * (*weights)[i];
    });
    return sum / total;
}

double quantile_of(std::span<const double> targets, std::optional<std::span<const double>> weights,
                   double alpha) {
    if (weights) return weighted_quantile(targets, *weights, alpha);
    // Unit weights make the weighted quantile equal the plain sample quantile.
    const std::vector<double> ones = filled_vector(targets.size(), 1.0);
    return weighted_quantile(targets, ones, alpha);
}

} // namespace

PredictionTransform prediction_transform(const LossConfig& loss) {
    // LogL2 trains on log-scale targets, so its predictions are mapped back through expm1. Every
    // other loss predicts on the target's own scale.
    return loss_kind(loss) == LossKind::LogL2 ? PredictionTransform::Expm1 : PredictionTransform::Identity;
}

double initial_prediction(const LossConfig& loss, std::span<const double> targets,
                          std::optional<std::span<const double>> weights) {
    for_each_checked(targets, [](double t) {
        if (!std::isfinite(t)) raise_invalid_input("objective targets must be finite");
    });
    switch (loss_kind(loss)) {
    case LossKind::L2:
    case LossKind::LogL2:
        if (weights) check_weights(targets, *weights);
        return weighted_mean(targets, weights);
    case LossKind::Huber:
        return weighted_mean(targets, weights);
    case LossKind::L1:
        return quantile_of(targets, weights, 0.5);
    case LossKind::Quantile: {
        // The kind came from the variant's index, so this alternative is the one held and std::get
        // cannot throw.
        const double alpha = std::get<QuantileLossConfig>(loss).alpha;
        // Alpha of 0 or 1 and NaN are rejected before any weight or target is used.
        if (!std::isfinite(alpha) || alpha <= 0.0 || alpha >= 1.0)
            raise_invalid_input("quantile alpha must be finite and in (0, 1)");
        if (weights) check_weights(targets, *weights);
        return quantile_of(targets, weights, alpha);
    }
    }
    // Fallback for a kind that none of the cases name.
    return 0.0;
}

} // namespace zandrel::core

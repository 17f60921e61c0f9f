/*
 * Computes leaf values and losses for each loss kind. leaf_value gives a weighted median or
 * quantile for L1 and Quantile, and an L2-shrunk weighted mean otherwise, taken from given
 * statistics or from the rows. node_loss measures the rows at their own value: through the
 * dedicated L1 and Quantile routines, through loss_at_value at the Huber leaf's mean, or as a
 * two-pass squared error. constant_leaf clamps the value into the bounds and takes its training
 * loss from the statistics only for a squared loss whose value the clamp left unchanged.
 */
#include "core/tree/builder/leaf_values.h"

#include "core/booster/objective/weighted_quantile.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zandrel::core {
namespace {

double huber(double d, double delta) {
    const double a = std::fabs(d);
    // Quadratic within delta, linear beyond it: d = 0.5, delta = 1 gives 0.125; d = 3 gives 1 * (3
    // - 0.5) = 2.5.
    return a <= delta ? 0.5 * d * d : delta * (a - 0.5 * delta);
}

double pinball(double d, double alpha) {
    // Here d = y - v; with alpha = 0.9, d = 2 costs 1.8 and d = -2 costs 0.2, so under-prediction
    // is penalised more.
    return d >= 0.0 ? alpha * d : (alpha - 1.0) * d;
}

double gathered_quantile(std::span<const double> targets, std::span<const double> weights,
                         std::span<const std::size_t> rows, double alpha) {
    // Copies the node's targets and weights into contiguous arrays for weighted_quantile.
    std::vector<double> y(rows.size()), w(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        y[i] = targets[rows[i]];
        w[i] = weights[rows[i]];
    }
    return weighted_quantile(y, w, alpha);
}

} // namespace

double leaf_value(const LossConfig& loss, double constant_lambda_l2, std::span<const double> targets,
                  std::span<const double> weights, std::span<const std::size_t> rows,
                  const std::optional<NodeStats>& stats) {
    // A negative lambda is treated as 0.
    const double lambda = std::max(constant_lambda_l2, 0.0);
    switch (loss_kind(loss)) {
    case LossKind::L1:
        return gathered_quantile(targets, weights, rows, 0.5);
    case LossKind::Quantile:
        return gathered_quantile(targets, weights, rows, std::get<QuantileLossConfig>(loss).alpha);
    default:
        break;
    }
    // For example, a weighted sum of 6 over weight 3 with lambda 1 gives 1.5; a node with no
    // positive weight gives 0 rather than dividing.
    if (stats) return stats->weight_sum > 0.0 ? stats->weighted_sum / (stats->weight_sum + lambda) : 0.0;
    double s = 0.0, w = 0.0;
    for (std::size_t r : rows) {
        s += weights[r] * targets[r];
        w += weights[r];
    }
    return w > 0.0 ? s / (lambda + w) : 0.0;
}

double squared_rows_loss(std::span<const double> targets, std::span<const double> weights,
                         std::span<const std::size_t> rows) {
    double w = 0.0;
    for (std::size_t r : rows)
        w += weights[r];
    // The weight is summed first so that an empty or weightless node returns 0 before any
    // division.
    if (rows.empty() || w <= 0.0) return 0.0;
    double s = 0.0;
    for (std::size_t r : rows)
        s += targets[r] * weights[r];
    // The second pass sums squared deviations from the mean, instead of subtracting the squared
    // mean from the sum of squares, which avoids cancellation.
    const double m = s / w;
    double loss = 0.0;
    for (std::size_t r : rows) {
        const double d = targets[r] - m;
        loss += weights[r] * d * d;
    }
    return loss;
}

double loss_at_value(const LossConfig& loss, std::span<const double> targets, std::span<const double> weights,
                     std::span<const std::size_t> rows, double v) {
    double sum = 0.0;
    switch (loss_kind(loss)) {
    case LossKind::L1:
        for (std::size_t r : rows)
            sum += weights[r] * std::fabs(targets[r] - v);
        return sum;
    case LossKind::Huber: {
        const double delta = std::get<HuberLossConfig>(loss).delta;
        for (std::size_t r : rows)
            sum += weights[r] * huber(targets[r] - v, delta);
        return sum;
    }
    case LossKind::Quantile: {
        const double alpha = std::get<QuantileLossConfig>(loss).alpha;
        for (std::size_t r : rows)
            sum += weights[r] * pinball(targets[r] - v, alpha);
        return sum;
    }
    // Squared loss and any kind not named above are scored by squared error.
    default:
        for (std::size_t r : rows) {
            const double d = targets[r] - v;
            sum += weights[r] * d * d;
        }
        return sum;
    }
}

double node_loss(const LossConfig& loss, double constant_lambda_l2, std::span<const double> targets,
                 std::span<const double> weights, std::span<const std::size_t> rows) {
    switch (loss_kind(loss)) {
    case LossKind::L1:
        return absolute_leaf_loss(targets, weights, rows);
    case LossKind::Quantile:
        return quantile_leaf_loss(targets, weights, rows, std::get<QuantileLossConfig>(loss).alpha);
    case LossKind::Huber:
        // Huber is scored at the L2-shrunk mean leaf value, not at a Huber minimiser.
        return loss_at_value(loss, targets, weights, rows,
                             leaf_value(loss, constant_lambda_l2, targets, weights, rows));
    default:
        return squared_rows_loss(targets, weights, rows);
    }
}

ConstantLeaf constant_leaf(const LossConfig& loss, double constant_lambda_l2, std::span<const double> targets,
                           std::span<const double> weights, std::span<const std::size_t> rows,
                           ValueBounds bounds, const NodeStats& stats) {
    const double u = leaf_value(loss, constant_lambda_l2, targets, weights, rows, stats);
    const double v = std::min(std::max(u, bounds.lower), bounds.upper);
    const bool mean_valued = is_squared_loss(loss);
    // node_sse(stats) is used only when the loss is squared and clamping left the value unchanged;
    // otherwise the rows are scored again at the clamped v.
    const double training_loss =
        (!mean_valued || v != u) ? loss_at_value(loss, targets, weights, rows, v) : node_sse(stats);
    return {v, stats.weight_sum, training_loss};
}

} // namespace zandrel::core

// Loss-aware leaf values and node losses of the tree learner: weighted median or quantile for L1 and
// Quantile, the L2-penalised weighted mean for the others (the Huber leaf is that mean, not a Huber
// estimate).
#pragma once

#include "core/booster/objective/loss.h"
#include "core/tree/builder/constraints.h"
#include "core/tree/builder/node_stats.h"

#include <cstddef>
#include <optional>
#include <span>

namespace zandrel::core {

// Given statistics are used by the mean-valued losses and ignored by L1 and Quantile. lambda < 0 acts as 0.
double leaf_value(const LossConfig& loss, double constant_lambda_l2, std::span<const double> targets,
                  std::span<const double> weights, std::span<const std::size_t> rows,
                  const std::optional<NodeStats>& stats = std::nullopt);

// The rows' loss at their own leaf value: absolute / Huber / pinball, or the exact weighted squared error.
double node_loss(const LossConfig& loss, double constant_lambda_l2, std::span<const double> targets,
                 std::span<const double> weights, std::span<const std::size_t> rows);

// Two-pass weighted squared error around the weighted mean; 0 without rows or positive weight.
double squared_rows_loss(std::span<const double> targets, std::span<const double> weights,
                         std::span<const std::size_t> rows);

// The rows' loss at a given value v (w * |y - v|, Huber, pinball or squared, by loss).
double loss_at_value(const LossConfig& loss, std::span<const double> targets, std::span<const double> weights,
                     std::span<const std::size_t> rows, double v);

// A constant leaf: its value clamped into the bounds, its weight and its training loss.
struct ConstantLeaf {
    double value = 0.0;
    double sample_weight_sum = 0.0;
    double training_loss = 0.0;
};
ConstantLeaf constant_leaf(const LossConfig& loss, double constant_lambda_l2, std::span<const double> targets,
                           std::span<const double> weights, std::span<const std::size_t> rows,
                           ValueBounds bounds, const NodeStats& stats);

} // namespace zandrel::core

// The weighted quantile shared by the L1 and quantile losses, the leaf losses the tree learner asks for
// with those losses, and the robust per-residual weights of the local forecasters' refits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zandrel::core {

// Pairs value i with weight i over the shorter list, keeping finite values with finite positive weights,
// sorted stably by value (-0 before +0). Returns the first value at which the running weight reaches
// clamp(alpha, 0, 1) x the kept total; 0 when nothing is kept; the last input value when the target is NaN.
double weighted_quantile(std::span<const double> values, std::span<const double> weights, double alpha);

// Pinball loss of a node's rows at their own weighted alpha-quantile; 0 for no rows.
double quantile_leaf_loss(std::span<const double> values, std::span<const double> weights,
                          std::span<const std::size_t> rows, double alpha);
// Weighted absolute deviation of a node's rows from their weighted median; 0 for no rows.
double absolute_leaf_loss(std::span<const double> values, std::span<const double> weights,
                          std::span<const std::size_t> rows);

// Huber weights of iteratively reweighted least squares with cut-off delta x a robust residual scale.
std::vector<double> huber_irls_weights(std::span<const double> residuals, double delta);

} // namespace zandrel::core

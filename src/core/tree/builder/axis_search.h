// The exact axis search on its scan path: each dense feature's rows in value order (from the fit context),
// filtered to the node, with running sums; every cut between two different values is a threshold.
#pragma once

#include "core/booster/fit/fit_context.h"
#include "core/tree/builder/node_orders.h"
#include "core/tree/builder/node_stats.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zandrel::core {

class FeatureMatrix;

// One byte per matrix row, set for the node's rows.
std::vector<std::uint8_t> node_mask(std::size_t matrix_rows, std::span<const std::size_t> rows);

// An Axis split (feature, threshold, missing goes left): the first `left_count` node rows of the feature's
// value order go left.
struct AxisCut {
    std::size_t feature = 0;
    double threshold = 0.0;
    double gain = 0.0;
    std::size_t left_count = 0;
};

// The node's rows with a finite value of the feature, in the order of the fit's sorted rows (value in the
// total order, then row): filtered from that list for large nodes, sorted directly for small ones.
std::vector<std::size_t> node_feature_order(const FeatureMatrix& matrix, std::size_t feature,
                                            std::span<const std::size_t> sorted_rows,
                                            std::span<const std::uint8_t> mask,
                                            std::span<const std::size_t> rows);

// Best cut of one feature over the node rows in value order; among equal gains (within 1e-12) the lowest
// threshold.
std::optional<AxisCut> axis_feature_scan(const FeatureMatrix& matrix, std::size_t feature,
                                         std::span<const std::size_t> order, std::span<const double> targets,
                                         std::span<const double> weights, double parent_loss,
                                         std::uint64_t min_samples_leaf);

// All dense features in parallel, results taken in feature order; the winner must beat the node's best (when
// given) and every earlier feature by more than 1e-12. SparseSet-kind features and features without sorted
// rows are skipped. With the tree's node orders (and the node's segments) the orders are read from them.
std::optional<AxisCut> exact_axis_scan(const FitContext& context, const FeatureMatrix& matrix,
                                       std::span<const std::size_t> rows, std::span<const double> targets,
                                       std::span<const double> weights, double parent_loss,
                                       std::uint64_t min_samples_leaf, std::optional<double> best_gain,
                                       const NodeOrders* orders = nullptr,
                                       const NodeSegments* segments = nullptr);

// The first left_count rows of the winning feature's node order go left, the rest right.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>>
materialize_axis_cut(std::span<const std::size_t> order, std::size_t left_count);

} // namespace zandrel::core

// The per-node search over the configured splitters, and the generators it runs.
#pragma once

#include "core/booster/fit/fit_context.h"
#include "core/tree/builder/build_params.h"
#include "core/tree/builder/histogram.h"
#include "core/tree/builder/node_orders.h"

#include <optional>
#include <span>

namespace zandrel::core {

class FeatureMatrix;

struct NodeSearch {
    std::span<const std::size_t> rows;
    std::span<const double> weights;
    const NodeHistogram* parent_histogram = nullptr; // handed down by the parent, if any
    // The storage of parent_histogram when the node needs that histogram no more once its split is found: the
    // larger child's histogram then takes it over.
    NodeHistogram* spare_histogram = nullptr;
    bool children_can_split = false;
    std::span<double> row_values; // empty unless the caller wants ready-made leaves' outputs
    std::span<const std::size_t> used_features;
    // The tree's row orders and this node's segments of them, when the tree keeps them.
    const NodeOrders* orders = nullptr;
    const NodeSegments* segments = nullptr;
    // Where a histogram split may write the children's rows (rows.size() entries, apart from `rows`), and
    // room for the node rows' gathered terms; empty when the tree keeps no row store.
    std::span<std::size_t> partition_out;
    std::span<RowTermSlot> terms;
};

// Runs the splitters in list order (an empty list acts as [Axis]), all offering into one best; stops early
// once the best reaches the parent loss.
std::optional<SplitCandidate> find_best_split(const TreeBuildParams& params, const FeatureMatrix& matrix,
                                              std::span<const double> targets, const FitContext& context,
                                              const NodeSearch& node);

// The generators, each offering into `best`.
void exact_axis_search(const TreeBuildParams& params, const FeatureMatrix& matrix,
                       std::span<const double> targets, const FitContext& context, const NodeSearch& node,
                       double parent_loss, std::optional<SplitCandidate>& best);
void histogram_axis_search(const TreeBuildParams& params, const FeatureMatrix& matrix,
                           std::span<const double> targets, const FitContext& context, const NodeSearch& node,
                           std::uint64_t bins, double parent_loss, std::optional<SplitCandidate>& best);
void periodic_candidates(const TreeBuildParams& params, const FeatureMatrix& matrix,
                         std::span<const double> targets, const NodeSearch& node, double period,
                         double parent_loss, std::optional<SplitCandidate>& best);
void sparse_set_candidates(const TreeBuildParams& params, const FeatureMatrix& matrix,
                           std::span<const double> targets, const NodeSearch& node, double parent_loss,
                           std::optional<SplitCandidate>& best);

} // namespace zandrel::core

// Leaves and the evaluated path shared by every generator.
#pragma once

#include "core/booster/fit/fit_context.h"
#include "core/tree/builder/build_params.h"

#include <optional>
#include <span>

namespace zandrel::core {

class FeatureMatrix;

// A constant or linear leaf over the rows: value from the loss, clamped into the bounds, written to
// row_values (when given) at every row of the node. Statistics come from `stats`, else from the first binned
// feature's block of `histogram`, else from the rows.
Node make_leaf(const TreeBuildParams& params, const FeatureMatrix& matrix, std::span<const double> targets,
               std::span<const double> weights, std::span<const std::size_t> rows, ValueBounds bounds,
               const std::optional<NodeStats>& stats, const NodeHistogram* histogram,
               const FitContext& context, std::span<double> row_values);

// Scores one split over the node rows with (fuzzy) routing weights: minimum rows per side, the monotone check
// of plain Axis splits, the loss-specific gain and the graph penalty. Rejections give nothing.
std::optional<SplitCandidate> evaluate_split_exact(const TreeBuildParams& params, Split split,
                                                   const FeatureMatrix& matrix,
                                                   std::span<const double> targets, double parent_loss,
                                                   std::span<const double> weights,
                                                   std::span<const std::size_t> rows);

// The features a split reads (a Fuzzy split counts as its base); sparse-set columns after the dense ones.
std::vector<std::size_t> split_features(const Split& split, std::size_t cols);

} // namespace zandrel::core

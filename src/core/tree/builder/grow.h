// Growing one regression tree on (targets, weights): the boosting engine passes each row's Newton step as its
// target and its hessian as its weight, so a leaf's weighted mean is a Newton step.
#pragma once

#include "core/booster/fit/fit_context.h"
#include "core/tree/builder/build_params.h"

#include <span>
#include <utility>
#include <vector>

namespace zandrel::core {

class FeatureMatrix;

Tree fit_tree(const TreeBuildParams& params, const FeatureMatrix& matrix, std::span<const double> targets,
              std::span<const double> weights, const FitContext& context);

// As fit_tree, also returning each training row's value of the leaf it reached.
std::pair<Tree, std::vector<double>> fit_tree_with_row_values(const TreeBuildParams& params,
                                                              const FeatureMatrix& matrix,
                                                              std::span<const double> targets,
                                                              std::span<const double> weights,
                                                              const FitContext& context);

// As fit_tree_with_row_values, writing the values into `row_values`: one per training row, all zero on
// entry.
Tree fit_tree_into_row_values(const TreeBuildParams& params, const FeatureMatrix& matrix,
                              std::span<const double> targets, std::span<const double> weights,
                              const FitContext& context, std::span<double> row_values);

} // namespace zandrel::core

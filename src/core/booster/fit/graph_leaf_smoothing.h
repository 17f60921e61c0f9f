// Smoothing a new tree's leaf values along the row graph, carried over to a graph between leaves.
#pragma once

#include "accelerator/backend.h"
#include "core/booster/fit/graph_regularization.h"
#include "core/tree/tree.h"

#include <cstddef>
#include <vector>

namespace zandrel::core {

class FeatureMatrix;

// Leaves in depth-first order, left before right; every non-branch node counts.
std::size_t leaf_count(const Node& node);
std::vector<double> constant_leaf_values(const Node& node);
// Writes values into the constant leaves in leaf order; leaves beyond the list keep theirs.
void set_constant_leaf_values(Node& node, std::span<const double> values);
// The number of the leaf a row reaches by hard routing.
std::size_t row_leaf_number(const Node& node, const FeatureMatrix& matrix, std::size_t row);

// Sums the row graph's edges between rows of different leaves into a leaf graph and smooths the constant leaf
// values over it (the tree is left as grown for lambda 0, no iterations or fewer than two constant leaves).
void smooth_tree_leaves(Tree& tree, const FeatureMatrix& matrix, const GraphLeafSmoothing& smoothing,
                        const accelerator::BackendSelection& selection);

} // namespace zandrel::core

// Small builders for the tree tests: nodes and splits written the way the tests read.
#pragma once

#include "core/tree/tree.h"

#include <cstdint>
#include <vector>

namespace zandrel::core::testing {

// Arguments go in the order value, weight, loss; weight is 1.0 and loss is 0.0 unless given.
inline Node leaf(double value, double weight = 1.0, double loss = 0.0) {
    return node::Leaf{value, weight, loss};
}
// Coefficients and features are moved into the model; the leaf's loss is always 0.0 and its weight
// defaults to 1.0.
inline Node linear_leaf(double intercept, std::vector<double> coefficients, std::vector<std::size_t> features,
                        double weight = 1.0) {
    return node::LinearLeaf{LinearLeafModel{intercept, std::move(coefficients), std::move(features)}, weight,
                            0.0};
}
// Both children are moved into boxes; gain defaults to 1.0 and weight to 2.0, and the export test
// reads that weight back as node_sample_weight.
inline Node branch(Split split, Node left, Node right, double gain = 1.0, double weight = 2.0) {
    return node::Branch{std::move(split), Box<Node>(std::move(left)), Box<Node>(std::move(right)), gain,
                        weight};
}
// missing_left defaults to false, which the TreeSHAP export turns into a right default child.
inline Split axis(std::size_t feature, double threshold, bool missing_left = false) {
    return split::Axis{feature, threshold, missing_left};
}
// period, start and end follow the feature index in that order.
inline Split periodic(std::size_t feature, double period, double start, double end,
                      bool missing_left = false) {
    return split::PeriodicInterval{feature, period, start, end, missing_left};
}
// The base split is boxed and wrapped with the bandwidth; the kernel defaults to
// FuzzyKernel::Linear.
inline Split fuzzy(Split base, double bandwidth, FuzzyKernel kernel = FuzzyKernel::Linear) {
    return split::Fuzzy{Box<Split>(std::move(base)), bandwidth, kernel};
}
// The id list is moved in; this builder takes a feature index, while sparse_list below takes a
// column.
inline Split sparse_set(std::size_t feature, std::vector<std::uint64_t> ids, bool missing_left = false) {
    return split::SparseSetContainsAny{feature, std::move(ids), missing_left};
}
inline Split sparse_list(std::size_t column, std::vector<std::uint64_t> ids, bool missing_left = false) {
    return split::SparseListContainsAny{column, std::move(ids), missing_left};
}

} // namespace zandrel::core::testing

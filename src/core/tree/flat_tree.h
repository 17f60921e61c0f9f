// A tree laid out in pre-order as parallel arrays for batch prediction over many rows. Constant leaves and
// hard splits are walked in one loop over contiguous arrays (a node's left child is the next entry); a fuzzy
// branch or a linear leaf hands its subtree to the recursive predictor. Results equal the recursive
// predictor's bit for bit. It borrows the tree, which must outlive it and stay unchanged.
#pragma once

#include "core/tree/tree.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zandrel::core {

class FlatTree {
public:
    explicit FlatTree(const Tree& tree);

    double predict(std::span<const double> row) const;
    double predict(const ArrayRows& rows, std::size_t row) const;
    double predict(const FeatureMatrix& matrix, std::size_t row) const;
    std::size_t size() const noexcept { return step_.size(); }

private:
    enum class Step : std::uint8_t { Leaf, Axis, Hard, Recursive };
    template <class View> double walk(const View& v) const;

    std::vector<Step> step_;
    std::vector<std::size_t> feature_;       // Axis
    std::vector<double> value_;              // Axis: threshold; Leaf: value
    std::vector<std::size_t> right_;         // Axis, Hard: index of the right child
    std::vector<std::uint8_t> missing_left_; // Axis
    std::vector<const Node*> node_;          // Hard: the branch; Recursive: the subtree
};

} // namespace zandrel::core

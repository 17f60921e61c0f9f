/*
 * Checks the tree builder's leaf value, node loss, constant leaf and constraint helpers against
 * values worked out by hand, each on small target and weight vectors over the rows that all_rows
 * lists. The leaf cases run once through the row-based leaf_value. For squared losses they run
 * again with precomputed row_stats, so both routes must agree. The constraint tests cover monotone
 * direction checks, child bounds that meet between two child values, and membership in interaction
 * groups.
 */
#include "core/tree/builder/constraints.h"
#include "core/tree/builder/leaf_values.h"
#include "core/tree/builder/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using Rows = std::vector<std::size_t>;
const double inf = std::numeric_limits<double>::infinity();

// Lists every row index 0..n-1 in order, so each helper below sees the whole node.
Rows all_rows(std::size_t n) {
    Rows r(n);
    for (std::size_t i = 0; i < n; ++i)
        r[i] = i;
    return r;
}

TEST(LeafValue, ByLoss) {
    struct Case {
        const char* label;
        LossConfig loss;
        double lambda;
        V targets, weights;
        double expected;
    };
    // Worked values: L2 on [2,4] with lambda 1 gives a sum of 6 over a weight of 2 plus 1, which
    // is 2. With lambda -1 the expected 3 is the plain mean. The L1 median of [1,2,10] is 2. The
    // Huber mean of [0,0,9] is 3. With all weights zero, both L1 and L2 expect 0.
    const std::vector<Case> cases = {
        {"L1 leaf of [1,2,10] is the median", L1Loss{}, 0, {1, 2, 10}, {1, 1, 1}, 2.0},
        {"quantile 0.9 leaf of [1,2,10]", QuantileLossConfig{0.9}, 0, {1, 2, 10}, {1, 1, 1}, 10.0},
        {"L2 leaf of [2,4] with lambda 1", L2Loss{}, 1, {2, 4}, {1, 1}, 2.0},
        {"negative lambda acts as 0", L2Loss{}, -1, {2, 4}, {1, 1}, 3.0},
        {"Huber leaf is the penalised mean", HuberLossConfig{0.1}, 0, {0, 0, 9}, {1, 1, 1}, 3.0},
        {"L2 with zero weights", L2Loss{}, 0, {2, 4}, {0, 0}, 0.0},
        {"L1 with zero weights", L1Loss{}, 0, {2, 4}, {0, 0}, 0.0},
    };
    for (const auto& c : cases) {
        const Rows rows = all_rows(c.targets.size());
        EXPECT_DOUBLE_EQ(leaf_value(c.loss, c.lambda, c.targets, c.weights, rows), c.expected) << c.label;
        // The mean-valued losses give the same value from statistics.
        if (is_squared_loss(c.loss))
            EXPECT_DOUBLE_EQ(leaf_value(c.loss, c.lambda, c.targets, c.weights, rows,
                                        row_stats(c.targets, c.weights, rows)),
                             c.expected)
                << c.label;
    }
}

TEST(NodeLoss, ByLoss) {
    const V t = {1, 2, 10};
    const V w = {1, 1, 1};
    const Rows rows = all_rows(3);
    // At the median 2 the absolute errors are 1, 0 and 8.
    EXPECT_DOUBLE_EQ(node_loss(L1Loss{}, 0, t, w, rows), 1 + 0 + 8);
    // Pinball at the 0.9-quantile 10: (0.9 - 1) * (-9) + (0.9 - 1) * (-8).
    EXPECT_DOUBLE_EQ(node_loss(QuantileLossConfig{0.9}, 0, t, w, rows), 1.7);
    // Mean 13/3; squared error 1 + 4 + 100 - 169/3.
    EXPECT_NEAR(node_loss(L2Loss{}, 0, t, w, rows), 105 - 169.0 / 3, 1e-12);
    // Huber at the mean 5 of [0, 10] with delta 1: 2 x (5 - 0.5).
    EXPECT_DOUBLE_EQ(node_loss(HuberLossConfig{1.0}, 0, V{0, 10}, V{1, 1}, all_rows(2)), 9.0);
    // With all weights zero the squared row loss must be exactly 0, so EXPECT_EQ is used rather
    // than a tolerance.
    EXPECT_EQ(squared_rows_loss(t, V{0, 0, 0}, rows), 0.0);
}

TEST(ConstantLeaf, ClampsIntoBoundsAndScoresAtTheClampedValue) {
    const V t = {1, 2};
    const V w = {1, 1};
    const Rows rows = all_rows(2);
    const NodeStats s = row_stats(t, w, rows);
    // Unbounded, the L2 leaf is the mean 1.5, with loss (1-1.5)^2 + (2-1.5)^2 = 0.5 and a weight
    // sum of 2.
    const ConstantLeaf free = constant_leaf(L2Loss{}, 0, t, w, rows, {-inf, inf}, s);
    EXPECT_DOUBLE_EQ(free.value, 1.5);
    EXPECT_DOUBLE_EQ(free.training_loss, 0.5);
    EXPECT_DOUBLE_EQ(free.sample_weight_sum, 2.0);
    // Bounds [0,1] pull the mean 1.5 down to 1, and the loss is then measured at that clamped
    // value.
    const ConstantLeaf clamped = constant_leaf(L2Loss{}, 0, t, w, rows, {0, 1}, s);
    EXPECT_DOUBLE_EQ(clamped.value, 1.0);
    EXPECT_DOUBLE_EQ(clamped.training_loss, 1.0); // (1-1)^2 + (2-1)^2, not the node's squared error
    // For L1 the leaf is the median 2 and the loss is the absolute error 1 + 0 + 8 = 9.
    const ConstantLeaf l1 = constant_leaf(L1Loss{}, 0, V{1, 2, 10}, V{1, 1, 1}, all_rows(3), {-inf, inf},
                                          row_stats(V{1, 2, 10}, V{1, 1, 1}, all_rows(3)));
    EXPECT_DOUBLE_EQ(l1.value, 2.0);
    EXPECT_DOUBLE_EQ(l1.training_loss, 9.0);
}

TEST(Constraints, MonotoneDirections) {
    // An increasing constraint (1) accepts a right value below the left by 5e-13, so a small
    // tolerance applies, but it rejects 2.9 against 3.0. A constraint of -1 mirrors this, and 0
    // accepts any pair.
    EXPECT_TRUE(monotone_allows(1, 3.0, 3.0 - 5e-13));
    EXPECT_FALSE(monotone_allows(1, 3.0, 2.9));
    EXPECT_TRUE(monotone_allows(-1, 3.0 - 5e-13, 3.0));
    EXPECT_FALSE(monotone_allows(-1, 2.9, 3.0));
    EXPECT_TRUE(monotone_allows(0, 5.0, -5.0));
    // A feature past the end of the constraint list reads as 0.
    const std::vector<std::int8_t> c = {0, 1};
    EXPECT_EQ(monotone_constraint(c, 1), 1);
    EXPECT_EQ(monotone_constraint(c, 7), 0);

    using B = ValueBounds;
    // Child values 1 and 3 meet at 2: an increasing constraint caps the left child at 2 and floors
    // the right at 2, and a decreasing one swaps the two.
    EXPECT_EQ(monotone_child_bounds(1, 1, 3, {-inf, inf}), std::make_pair(B{-inf, 2}, B{2, inf}));
    EXPECT_EQ(monotone_child_bounds(-1, 1, 3, {-inf, inf}), std::make_pair(B{2, inf}, B{-inf, 2}));
    // The meeting point 2 is held inside the parent's bounds [0,1.5], so the right child's bounds
    // collapse to [1.5,1.5]. With no constraint both children keep the parent's bounds.
    EXPECT_EQ(monotone_child_bounds(1, 1, 3, {0, 1.5}), std::make_pair(B{0, 1.5}, B{1.5, 1.5}));
    EXPECT_EQ(monotone_child_bounds(0, 1, 3, {0, 1.5}), std::make_pair(B{0, 1.5}, B{0, 1.5}));
}

TEST(Constraints, InteractionGroups) {
    // Used and added features together must fit inside one group: 0 with 1 passes, 0 with 2 spans
    // two groups, and 4 belongs to no group. Empty used and added lists pass.
    const InteractionGroups groups = {{0, 1}, {2, 3}};
    struct Case {
        Rows used, added;
        bool expected;
    };
    const std::vector<Case> cases = {
        {{0}, {1}, true}, {{0}, {2}, false}, {{}, {4}, false}, {{}, {}, true}, {{2}, {3, 2}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(interaction_allowed(groups, c.used, c.added), c.expected);
    // With no groups at all, any combination passes.
    EXPECT_TRUE(interaction_allowed({}, Rows{9}, Rows{4}));
    const InteractionGroups with_empty = {{}, {5}};
    // An empty group admits nothing extra: 5 alone fits {5}, but 5 with 6 fits no group.
    EXPECT_TRUE(interaction_allowed(with_empty, Rows{}, Rows{5}));
    EXPECT_FALSE(interaction_allowed(with_empty, Rows{5}, Rows{6}));
}

} // namespace
} // namespace zandrel::core

/*
 * Tests weighted_quantile and three helpers that use it. quantile_leaf_loss is the pinball loss of
 * a set of rows at their own weighted quantile. absolute_leaf_loss is the absolute deviation from
 * the weighted median. huber_irls_weights gives per-residual weights from a robust scale. The
 * cases fix which value-weight pairs are dropped, how alpha is clamped, and what is returned when
 * nothing usable remains.
 */
#include "core/booster/objective/weighted_quantile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using Rows = std::vector<std::size_t>;
// Shared quiet NaN, used both as a value and as an alpha.
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(WeightedQuantile, WalksSortedWeightsToTheTarget) {
    struct Case {
        const char* label;
        V values, weights;
        double alpha, expected;
    };
    // The cases follow a walk over values in sorted order, adding weights until the total reaches
    // alpha times the whole weight. For example, {1,2,3,4} with weights {3,1,1,1} gives a target
    // of 3, which the first value reaches alone, so the result is 1. Pairs with zero weight
    // (including -0.0) or a non-finite value are dropped. Alpha is clamped to [0,1], and NaN
    // counts as 0. In the last case the weights sum to infinity and 0 times infinity is NaN, so
    // the result is 2, the last value in input order.
    const std::vector<Case> cases = {
        {"median is the second of four", {4, 2, 3, 1}, {1, 1, 1, 1}, 0.5, 2.0},
        {"alpha 0.9 of 1..10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, V(10, 1.0), 0.9, 9.0},
        {"no values", {}, {}, 0.5, 0.0},
        {"all weights zero", {1, 2}, {0, 0}, 0.5, 0.0},
        {"negative zero weight dropped", {5, 1}, {-0.0, 1}, 0.5, 1.0},
        {"non-finite value dropped", {nan, 3, 7}, {5, 1, 1}, 0.5, 3.0},
        {"shorter weights bound the pairs", {1, 2, 3}, {1, 1}, 1.0, 2.0},
        {"alpha above one clamps", {3, 1, 2}, {1, 1, 1}, 5.0, 3.0},
        {"alpha below zero clamps", {3, 1, 2}, {1, 1, 1}, -1.0, 1.0},
        {"nan alpha counts as zero", {3, 1, 2}, {1, 1, 1}, nan, 1.0},
        {"weights shift the median", {1, 2, 3, 4}, {3, 1, 1, 1}, 0.5, 1.0},
        {"nan target returns the last input", {1, 3, 2}, {1e308, 1e308, 1e308}, 0.0, 2.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(weighted_quantile(c.values, c.weights, c.alpha), c.expected) << c.label;
}

TEST(WeightedQuantile, NegativeZeroSortsBeforePositiveZeroAndTheSortIsStable) {
    // The inputs hold 0.0 then -0.0. The result keeps its negative sign, so -0.0 is ranked first
    // even though it comes second.
    const double q = weighted_quantile(V{0.0, -0.0}, V{1, 1}, 0.5);
    EXPECT_EQ(q, 0.0);
    EXPECT_TRUE(std::signbit(q));
}

TEST(LeafLosses, PinballAtTheNodesOwnQuantile) {
    const V values = {1, 2, 3, 10};
    const V ones = {1, 1, 1, 1};
    // Median 2: 0.5 * (1 + 0 + 1 + 8).
    EXPECT_DOUBLE_EQ(quantile_leaf_loss(values, ones, Rows{0, 1, 2, 3}, 0.5), 5.0);
    // Rows 3 and 0: median 1, loss 0.5 * 9.
    EXPECT_DOUBLE_EQ(quantile_leaf_loss(values, ones, Rows{3, 0}, 0.5), 4.5);
    // alpha 0.9: quantile 10, loss 0.1 * (9 + 8 + 7).
    EXPECT_DOUBLE_EQ(quantile_leaf_loss(values, ones, Rows{0, 1, 2, 3}, 0.9), 2.4);
    // An empty row list has no quantile and a loss of 0.
    EXPECT_EQ(quantile_leaf_loss(values, ones, Rows{}, 0.5), 0.0);
}

TEST(LeafLosses, AbsoluteDeviationFromTheWeightedMedian) {
    const V values = {1, 2, 3, 10};
    // With equal weights the median of four is the lower middle value 2, so the loss is 1 + 0 + 1
    // + 8.
    EXPECT_DOUBLE_EQ(absolute_leaf_loss(values, V{1, 1, 1, 1}, Rows{0, 1, 2, 3}), 10.0);
    // Weight 3 on the first row moves the median to 1: 0 + 1 + 2 + 9.
    EXPECT_DOUBLE_EQ(absolute_leaf_loss(values, V{3, 1, 1, 1}, Rows{0, 1, 2, 3}), 12.0);
    EXPECT_EQ(absolute_leaf_loss(values, V{1, 1, 1, 1}, Rows{}), 0.0);
}

// The scale is 1.4826 times the median of the finite |r|. When that median is 0 but residuals
// spread, the scale is their root mean square, and when nothing spreads it is 1. A residual within
// delta times scale gets weight 1, and a larger one gets the cut-off divided by |r|.
TEST(HuberIrlsWeights, UseARobustScale) {
    // Zero residuals: median 0 and no spread, scale 1.
    EXPECT_EQ(huber_irls_weights(V{0, 0, 0}, 1.0), (V{1, 1, 1}));
    // Median |r| = 2, scale 2.9652, cut-off 2.9652.
    const V w = huber_irls_weights(V{1, -2, 3, nan}, 1.0);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], 1.0);
    EXPECT_EQ(w[1], 1.0);
    EXPECT_DOUBLE_EQ(w[2], 2.9652 / 3.0);
    // A NaN residual takes no part in the median and keeps weight 1.
    EXPECT_EQ(w[3], 1.0);
    // Median 0 with spread: root mean square sqrt(16 / 3), cut-off half of it.
    const V rms = huber_irls_weights(V{0, 0, 4}, 0.5);
    EXPECT_EQ(rms[0], 1.0);
    EXPECT_EQ(rms[1], 1.0);
    EXPECT_DOUBLE_EQ(rms[2], 0.5 * std::sqrt(16.0 / 3.0) / 4.0);
    // Even count: the mean of the two middle magnitudes.
    const V even = huber_irls_weights(V{1, -3}, 0.25);
    // The cut-off is 0.25 × 2.9652 = 0.7413, so even the residual of 1 lies beyond it and is
    // down-weighted.
    EXPECT_DOUBLE_EQ(even[0], 0.25 * 2.0 * 1.4826);
    EXPECT_DOUBLE_EQ(even[1], 0.25 * 2.0 * 1.4826 / 3.0);
    // Nothing finite: scale 1 and every weight 1.
    EXPECT_EQ(huber_irls_weights(V{INFINITY, nan}, 1.0), (V{1, 1}));
}

} // namespace
} // namespace zandrel::core

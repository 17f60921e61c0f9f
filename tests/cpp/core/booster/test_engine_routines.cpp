/*
 * Checks several fitting helpers, each through its public results. Pair candidates are built from
 * a feature list and parameter pairs. Kalman variances are validated, and the kriging failure has
 * its own message. Covariate indicator names are built from numeric tokens. Graph leaf smoothing
 * moves a tree's leaf values toward each other along a row graph. The stump helper builds a
 * two-leaf tree over a one-column, four-row matrix, so leaf membership and smoothed values can be
 * followed by hand.
 */
#include "core/booster/fit/engine_routines.h"
#include "core/booster/fit/graph_leaf_smoothing.h"
#include "core/booster/objective/numeric_kernels.h"
#include "core/data/matrix.h"

#include "../data_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zandrel::core {
namespace {

using testing::core_error_text;
using V = std::vector<double>;

// Feature 1 pairs only with 2, the list entry after it, once for each parameter pair in order.
// Feature 2 is last in the list, so it gets no candidates.
TEST(EngineRoutines, PairCandidatesForFeature) {
    const std::array<std::pair<double, double>, 3> params = {{{1, 1}, {1, -1}, {-1, 1}}};
    const std::vector<std::size_t> list = {0, 1, 2};
    EXPECT_EQ(pair_candidates_for_feature(1, list, params),
              (std::vector<PairCandidate>{{1, 2, 0, {1, 1}}, {1, 2, 1, {1, -1}}, {1, 2, 2, {-1, 1}}}));
    EXPECT_TRUE(pair_candidates_for_feature(2, list, params).empty());
}

// The first call breaks two arguments (-1 and NaN), but only the level variance is named, so the
// checks run in argument order and stop at the first failure. The next two calls show that zero
// fails "positive" and infinity fails "finite".
TEST(EngineRoutines, KalmanVariancesAndKrigingError) {
    EXPECT_EQ(core_error_text([] { KalmanVariances::make(-1, 1, std::nan("")); }),
              "invalid input: level_process_variance must be positive and finite");
    EXPECT_EQ(core_error_text([] { KalmanVariances::make(1, 0, 1); }),
              "invalid input: trend_process_variance must be positive and finite");
    EXPECT_EQ(core_error_text([] { KalmanVariances::make(1, 1, INFINITY); }),
              "invalid input: observation_variance must be positive and finite");
    EXPECT_DOUBLE_EQ(KalmanVariances::make(1, 2, 3).trend_process_variance, 2.0);
    EXPECT_EQ(kriging_singular_error().detail(), "kriging system is singular or numerically ill-conditioned; "
                                                 "adjust coordinates, variogram scale, or nugget");
}

TEST(EngineRoutines, CovariateIndicatorNames) {
    // Integers print as bare digits, a minus sign becomes "neg", and a fraction becomes "p" with
    // six decimals. 1e20 prints in full, with no exponent.
    EXPECT_EQ(numeric_name_token(3), "3");
    EXPECT_EQ(numeric_name_token(-1), "neg1");
    EXPECT_EQ(numeric_name_token(-0.5), "neg0p500000");
    EXPECT_EQ(numeric_name_token(2.25), "2p250000");
    EXPECT_EQ(numeric_name_token(1e20), "100000000000000000000");
    EXPECT_EQ(covariate_indicator_names("region", V{3, -0.5}),
              (std::vector<std::string>{"covariate_region_is_3", "covariate_region_is_neg0p500000"}));
}

// A stump on x <= 1.5 over four rows: leaves 0 (rows 0, 1) and 1 (rows 2, 3).
Tree stump(double left, double right) {
    node::Branch b;
    b.split = split::Axis{0, 1.5, true};
    b.left = Box<Node>(Node(node::Leaf{left, 2, 0}));
    b.right = Box<Node>(Node(node::Leaf{right, 2, 0}));
    return Tree{Node(std::move(b))};
}

TEST(GraphLeafSmoothing, SmoothsLeafValuesOverTheRowGraph) {
    const FeatureMatrix m = FeatureMatrix::from_flat(4, 1, {1, 1, 2, 2});
    // Rows 1 and 2 (different leaves) joined both ways with weight 1; rows 0 and 1 (same leaf) too.
    const CsrGraph rows = CsrGraph::make(4, {0, 1, 3, 4, 4}, {1, 0, 2, 1}, {1, 1, 1, 1});
    Tree tree = stump(0, 2);
    // Row 3 holds x = 2, above the 1.5 threshold, so it falls in the right leaf, number 1.
    EXPECT_EQ(row_leaf_number(tree.root, m, 3), 1u);
    const auto cpu = accelerator::select_backend("cpu");
    // With lambda 1 and one iteration, the leaf values 0 and 2 meet at 1.
    smooth_tree_leaves(tree, m, GraphLeafSmoothing::make(rows, 1, 1.0), cpu);
    EXPECT_EQ(constant_leaf_values(tree.root), (V{1, 1}));

    Tree untouched = stump(0, 2);
    // Lambda 0 and, on the next call, zero iterations each leave the tree exactly as built.
    smooth_tree_leaves(untouched, m, GraphLeafSmoothing::make(rows, 1, 0.0), cpu);
    EXPECT_EQ(untouched, stump(0, 2));
    smooth_tree_leaves(untouched, m, GraphLeafSmoothing::make(rows, 0, 1.0), cpu);
    EXPECT_EQ(untouched, stump(0, 2));
    Tree single{Node(node::Leaf{5, 4, 0})};
    // A tree with one leaf has no other leaf to smooth toward, so its value stays 5 even with
    // three iterations.
    smooth_tree_leaves(single, m, GraphLeafSmoothing::make(rows, 3, 1.0), cpu);
    EXPECT_EQ(std::get<node::Leaf>(single.root).value, 5.0);

    const CsrGraph small = CsrGraph::make(2, {0, 1, 2}, {1, 0}, {1, 1});
    EXPECT_EQ(core_error_text([&] {
                  // The braced form fills the fields in the order graph, lambda, iterations,
                  // unlike make's order of graph, iterations, lambda. The two-node graph's size is
                  // caught by smooth_tree_leaves against the matrix's four rows.
                  smooth_tree_leaves(tree, m, GraphLeafSmoothing{small, 1.0, 1}, cpu);
              }),
              "invalid input: graph leaf smoothing node_count 2 must match training row count 4");
}

} // namespace
} // namespace zandrel::core

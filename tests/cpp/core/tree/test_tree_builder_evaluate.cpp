/*
 * Tests single steps of tree building: evaluate_split_exact on fuzzy, monotone and
 * graph-regularised axis splits, make_leaf with a linear predictor and its clamped per-row values,
 * the replaces_best rule for taking over the best candidate, and interaction constraints. The
 * constraints are checked on every path of a tree fitted with fit_tree.
 */
#include "core/data/matrix.h"
#include "core/tree/builder/best_so_far.h"
#include "core/tree/builder/grow.h"
#include "core/tree/builder/leaf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using Rows = std::vector<std::size_t>;
using Tag = SplitterKind::Tag;

TEST(EvaluateSplit, FuzzyRowsCanReachBothSides) {
    const FeatureMatrix m = FeatureMatrix::from_flat(2, 1, {-0.5, 0.5});
    const V t = {1, 3}, w = {1, 1};
    TreeBuildParams p;
    p.fuzzy = true;
    p.fuzzy_bandwidth = 10;
    p.min_samples_leaf = 2;
    // Bandwidth 10 against points at -0.5 and 0.5 makes the split fuzzy, so both rows reach both
    // sides and each side counts two rows.
    const auto c = evaluate_split_exact(p, split::Axis{0, 0.0, true}, m, t, 2.0, w, Rows{0, 1});
    ASSERT_TRUE(c);
    ASSERT_TRUE(std::holds_alternative<split::Fuzzy>(c->split));
    EXPECT_EQ(c->left_rows, (Rows{0, 1}));
    EXPECT_EQ(c->right_rows, (Rows{0, 1}));
    // Linear kernel at |m| / h = 0.05: k = 0.95; the left side of x = -0.5 gets 0.5 k + (1 - k).
    EXPECT_NEAR((*c->left_weights)[0], 0.525, 1e-12);
    EXPECT_NEAR((*c->right_weights)[0], 0.475, 1e-12);
    // Each side holds only two rows, so a minimum of three rejects the split.
    p.min_samples_leaf = 3;
    EXPECT_FALSE(evaluate_split_exact(p, split::Axis{0, 0.0, true}, m, t, 2.0, w, Rows{0, 1}));
}

TEST(EvaluateSplit, MonotoneCheckAppliesToPlainAxisSplitsOnly) {
    const FeatureMatrix m = FeatureMatrix::from_flat(2, 1, {1, 2});
    const V t = {3, 2.9}, w = {1, 1};
    TreeBuildParams p;
    p.monotonic_constraints = {1};
    // Targets fall from 3 to 2.9 as x rises, so direction +1 rejects the plain axis split.
    EXPECT_FALSE(evaluate_split_exact(p, split::Axis{0, 1.5, true}, m, t, 0.005, w, Rows{0, 1}));
    const V nearly = {3, 3 - 5e-13};
    // A drop of 5e-13 is accepted, so the check tolerates differences this small.
    EXPECT_TRUE(evaluate_split_exact(p, split::Axis{0, 1.5, true}, m, nearly, 0.0, w, Rows{0, 1}));
    p.fuzzy = true;
    p.fuzzy_bandwidth = 0.1;
    // Fuzzy routing skips the monotone check, and the same falling targets pass.
    EXPECT_TRUE(evaluate_split_exact(p, split::Axis{0, 1.5, true}, m, t, 0.005, w, Rows{0, 1}));
}

TEST(EvaluateSplit, GainByLossAndGraphPenalty) {
    const FeatureMatrix m = FeatureMatrix::from_flat(2, 1, {1, 2});
    const V t = {0, 2}, w = {1, 1};
    TreeBuildParams p;
    // Targets 0 and 2 split into pure sides with zero loss each, so the gain equals the parent
    // loss 2.0.
    const auto plain = evaluate_split_exact(p, split::Axis{0, 1.5, true}, m, t, 2.0, w, Rows{0, 1});
    ASSERT_TRUE(plain);
    EXPECT_DOUBLE_EQ(plain->gain, 2.0);
    // Leaf values 0 and 2 on a two-node graph of weight 1 both ways: energy 4, lambda 0.25 -> penalty 1.
    p.graph_split_regularization =
        GraphSplitRegularization{CsrGraph::make(2, {0, 1, 2}, {1, 0}, {1, 1}), 0.25};
    EXPECT_DOUBLE_EQ(evaluate_split_exact(p, split::Axis{0, 1.5, true}, m, t, 2.0, w, Rows{0, 1})->gain, 1.0);
    // Lambda 0: no penalty, and a graph of the wrong size does not reject.
    const CsrGraph three = CsrGraph::make(3, {0, 0, 0, 0}, {}, {});
    p.graph_split_regularization = GraphSplitRegularization{three, 0.0};
    EXPECT_DOUBLE_EQ(evaluate_split_exact(p, split::Axis{0, 1.5, true}, m, t, 2.0, w, Rows{0, 1})->gain, 2.0);
    // A nonzero lambda with a three-node graph for two rows rejects the split.
    p.graph_split_regularization = GraphSplitRegularization{three, 1.0};
    EXPECT_FALSE(evaluate_split_exact(p, split::Axis{0, 1.5, true}, m, t, 2.0, w, Rows{0, 1}));
    // L1: parent minus the absolute deviations of each side (0 and 0).
    TreeBuildParams l1;
    l1.loss = L1Loss{};
    EXPECT_DOUBLE_EQ(evaluate_split_exact(l1, split::Axis{0, 1.5, true}, m, t, 2.0, w, Rows{0, 1})->gain,
                     2.0);
}

TEST(MakeLeaf, LinearLeavesUseEveryFeatureAndRowValuesTakeTheClampedConstant) {
    // Targets 1, 3 and 5 over two features, fitted with lambda 0, so the plane through them
    // predicts 4 at (1.5, 5.5).
    const FeatureMatrix m = FeatureMatrix::from_rows({{0, 5}, {1, 5}, {2, 6}});
    const V t = {1, 3, 5}, w = {1, 1, 1};
    TreeBuildParams p;
    p.leaf_predictor = LeafPredictorKind::Linear;
    p.linear_lambda_l2 = 0.0;
    std::vector<double> row_values(3, -1);
    const Node leaf =
        make_leaf(p, m, t, w, Rows{0, 1, 2}, {0, 1}, std::nullopt, nullptr, FitContext{}, row_values);
    const auto* linear = std::get_if<node::LinearLeaf>(&leaf);
    ASSERT_NE(linear, nullptr);
    EXPECT_EQ(linear->model.features, (Rows{0, 1}));
    EXPECT_NEAR(predict_linear(linear->model, V{1.5, 5.5}), 4.0, 1e-6);
    // Every row receives the clamped constant 1 instead of its linear prediction.
    EXPECT_EQ(row_values, (V{1, 1, 1}));
    EXPECT_DOUBLE_EQ(linear->sample_weight_sum, 3.0);
    // Clamped to 1 from 3: training loss at 1, not the squared error around the mean.
    EXPECT_DOUBLE_EQ(linear->training_loss, 0 + 4 + 16);
}

TEST(CandidateRule, SpatialMarginAndPeriodicTies) {
    // With the third argument true a candidate must beat the best by a margin of about a tenth of
    // |best|. 1.05 fails against 1.0 while 1.2 passes, and -1.79 passes against -2.0 while -1.81
    // fails. Against 0 the floor lies between 5e-14 and 2e-13.
    const BestSoFar axis{1.0, false, std::nullopt};
    EXPECT_FALSE(replaces_best(axis, 1.05, true));
    EXPECT_TRUE(replaces_best(axis, 1.2, true));
    EXPECT_TRUE(replaces_best(BestSoFar{0.0, false, std::nullopt}, 2e-13, true));
    EXPECT_FALSE(replaces_best(BestSoFar{0.0, false, std::nullopt}, 5e-14, true));
    EXPECT_TRUE(replaces_best(BestSoFar{-2.0, false, std::nullopt}, -1.79, true));
    EXPECT_FALSE(replaces_best(BestSoFar{-2.0, false, std::nullopt}, -1.81, true));
    // When the best's second field is true, 1.0 + 2e-12 replaces it without the third argument.
    EXPECT_TRUE(replaces_best(BestSoFar{1.0, true, std::nullopt}, 1.0 + 2e-12));
    // Equal gains are settled by the last value: 6.0 does not replace a best holding 4.0, but 4.0
    // replaces 6.0.
    EXPECT_FALSE(replaces_best(BestSoFar{1.0, false, 4.0}, 1.0, false, 6.0));
    EXPECT_TRUE(replaces_best(BestSoFar{1.0, false, 6.0}, 1.0, false, 4.0));
}

// Every split below a node reads features of one group with the path's features.
void expect_one_group(const Node& node, std::vector<std::size_t> path, const InteractionGroups& groups,
                      std::size_t cols) {
    const auto* b = std::get_if<node::Branch>(&node);
    if (!b) return;
    // The path is taken by value, so a branch's features reach only its own subtree.
    for (std::size_t f : split_features(b->split, cols))
        path.push_back(f);
    EXPECT_TRUE(interaction_allowed(groups, path, {}));
    expect_one_group(*b->left, path, groups, cols);
    expect_one_group(*b->right, path, groups, cols);
}

TEST(InteractionConstraints, PathsStayInsideOneGroup) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(0, 1);
    const std::size_t n = 400;
    V values(n * 3), t(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < 3; ++j)
            values[i * 3 + j] = u(rng);
        // Features 0 and 2 enter through steps and feature 1 linearly, so useful splits exist in
        // both constraint groups.
        t[i] = (values[i * 3] > 0.5 ? 1.0 : 0.0) + (values[i * 3 + 2] > 0.3 ? 1.0 : 0.0) + values[i * 3 + 1];
    }
    const FeatureMatrix m = FeatureMatrix::from_flat(n, 3, values);
    TreeBuildParams p;
    p.splitters = {SplitterKind::of(Tag::Axis)};
    p.max_depth = 4;
    p.min_samples_leaf = 5;
    // Groups {0, 1} and {2}: no path may combine feature 2 with feature 0 or 1.
    p.interaction_constraints = {{0, 1}, {2}};
    const Tree tree = fit_tree(p, m, t, V(n, 1.0), FitContext::build(m, p.splitters));
    // The root must be a branch so that the walk checks at least one split.
    ASSERT_TRUE(std::holds_alternative<node::Branch>(tree.root));
    expect_one_group(tree.root, {}, p.interaction_constraints, 3);

    // A Gaussian2D split reports both of its feature indices, 3 then 1.
    const Split g = split::Gaussian2D{3, 1, 0, 0, 1, true};
    EXPECT_EQ(split_features(g, 5), (Rows{3, 1}));
    // The sparse list split is reported as index 6, beyond the 5 columns given.
    EXPECT_EQ(split_features(split::SparseListContainsAny{1, {4}, false}, 5), (Rows{6}));
}

} // namespace
} // namespace zandrel::core

/*
 * Tests tree growing through fit_tree and its row-value variants, along with the histogram,
 * Gaussian and spatial searches that growing uses. Each test builds a small FeatureMatrix with
 * targets and weights, then builds a FitContext from that matrix and the same splitter list the
 * params carry. It then checks the root split, a leaf's statistics or every row's value. Several
 * tests grow the same tree in tbb arenas of one and eight workers and require equal trees and
 * identical row values, so the result must not depend on how work is scheduled. The helpers
 * all_rows, params_with and root_split are shared by every test here.
 */
#include "core/booster/fit/fit_profile.h"
#include "core/data/matrix.h"
#include "core/tree/builder/grow.h"
#include "core/tree/builder/spatial_search.h"
#include "core/tree/builder/split_search.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <random>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using Rows = std::vector<std::size_t>;
using Tag = SplitterKind::Tag;

// Gives row indices 0 .. n-1 in order, the node that holds every row; n of 0 gives an empty node.
Rows all_rows(std::size_t n) {
    Rows r(n);
    for (std::size_t i = 0; i < n; ++i)
        r[i] = i;
    return r;
}

// Sets only the splitters, max_depth and min_samples_leaf; every other field keeps the
// TreeBuildParams default, so tests that need a loss, min_gain or constraints assign them
// afterwards.
TreeBuildParams params_with(std::vector<SplitterKind> splitters, std::size_t depth = 4,
                            std::uint64_t msl = 1) {
    TreeBuildParams p;
    p.splitters = std::move(splitters);
    p.max_depth = depth;
    p.min_samples_leaf = msl;
    return p;
}

// std::get throws std::bad_variant_access when the root is a leaf, so this is only called where a
// branch is expected; gtest then reports the throw as a failure.
const Split& root_split(const Tree& t) {
    return std::get<node::Branch>(t.root).split;
}

TEST(GrowTree, DepthZeroIsOneLeafOverAllRows) {
    // One feature with values 1..4, so any axis threshold falls between neighbouring values.
    const FeatureMatrix m = FeatureMatrix::from_flat(4, 1, {1, 2, 3, 4});
    const V t = {1, 2, 3, 6}, w(4, 1.0);
    const auto params = params_with({SplitterKind::of(Tag::Axis)}, 0);
    const Tree tree = fit_tree(params, m, t, w, FitContext::build(m, params.splitters));
    const auto* leaf = std::get_if<node::Leaf>(&tree.root);
    ASSERT_NE(leaf, nullptr);
    // The leaf value is the weighted mean of the targets, (1 + 2 + 3 + 6) / 4 = 3.
    EXPECT_DOUBLE_EQ(leaf->value, 3.0);
    EXPECT_DOUBLE_EQ(leaf->sample_weight_sum, 4.0);
    // The training loss is the sum of squared deviations from 3: 4 + 1 + 0 + 9 = 14, over a weight
    // sum of 4.
    EXPECT_DOUBLE_EQ(leaf->training_loss, 4 + 1 + 0 + 9);
}

TEST(GrowTree, StoppingRules) {
    const FeatureMatrix m = FeatureMatrix::from_flat(4, 1, {1, 2, 3, 4});
    const V t = {0, 0, 1, 1}, w(4, 1.0);
    // Fewer than 2 x min_samples_leaf rows: a leaf, though the split at 2.5 would gain 1.
    auto p = params_with({SplitterKind::of(Tag::Axis)}, 3, 3);
    EXPECT_TRUE(
        std::holds_alternative<node::Leaf>(fit_tree(p, m, t, w, FitContext::build(m, p.splitters)).root));
    // A gain equal to min_gain branches; a larger min_gain gives a leaf.
    p = params_with({SplitterKind::of(Tag::Axis)}, 1, 1);
    // Targets 0, 0, 1, 1 have mean 0.5 and parent squared error 4 x 0.25 = 1; the split at 2.5
    // leaves two pure children, so its gain is exactly 1.
    p.min_gain = 1.0;
    const Tree equal = fit_tree(p, m, t, w, FitContext::build(m, p.splitters));
    ASSERT_TRUE(std::holds_alternative<node::Branch>(equal.root));
    // The threshold 2.5 is the midpoint between the values 2 and 3.
    EXPECT_EQ(root_split(equal), Split(split::Axis{0, 2.5, true}));
    // A min_gain just above 1 is enough to reject the gain of exactly 1.
    p.min_gain = 1.0 + 1e-9;
    EXPECT_TRUE(
        std::holds_alternative<node::Leaf>(fit_tree(p, m, t, w, FitContext::build(m, p.splitters)).root));
    // An empty splitter list behaves as [Axis].
    auto none = params_with({}, 1);
    const Tree empty = fit_tree(none, m, t, w, FitContext::build(m, p.splitters));
    // The empty-list tree must match `equal` in its split and its leaves.
    EXPECT_EQ(empty, equal);
}

struct Data {
    FeatureMatrix matrix;
    V targets, weights;
};

// Fixed seed 42 makes the data repeatable; each feature is rounded to hundredths in [-5, 5], so it
// has at most 1001 distinct values.
Data wavy(std::size_t n) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(-1, 1);
    V values(n * 4), t(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < 4; ++j)
            values[i * 4 + j] = std::round(u(rng) * 500) / 100;
        const double* x = &values[i * 4];
        // The target mixes a sine of x0, a step at x1 = 0.3, an x2 x x3 interaction and noise of
        // at most 0.1, so splits on every feature can pay.
        t[i] = std::sin(x[0]) + (x[1] > 0.3 ? 1.0 : -0.5) + 0.3 * x[2] * x[3] + 0.1 * u(rng);
        // u + 1 lies in [0, 2], so the weights lie in [0.5, 1.5].
        w[i] = 0.5 + 0.5 * (u(rng) + 1);
    }
    return {FeatureMatrix::from_flat(n, 4, values), t, w};
}

TEST(GrowTree, OneThreadAndEightThreadsGrowTheSameTree) {
    const Data d = wavy(60000);
    // Both the 64-bin histogram splitter and the exact axis splitter must be independent of the
    // worker count.
    for (const auto& splitters : {std::vector<SplitterKind>{SplitterKind::axis_histogram(64)},
                                  std::vector<SplitterKind>{SplitterKind::of(Tag::Axis)}}) {
        const auto p = params_with(splitters, 6, 20);
        const FitContext ctx = FitContext::build(d.matrix, p.splitters);
        // fit_tree runs inside arena.execute, so any TBB work it starts is limited to the arena's
        // thread count; the context is built once and shared by both runs.
        auto grow_in = [&](int threads) {
            tbb::task_arena arena(threads);
            Tree t;
            arena.execute([&] { t = fit_tree(p, d.matrix, d.targets, d.weights, ctx); });
            return t;
        };
        const Tree one = grow_in(1);
        const Tree eight = grow_in(8);
        EXPECT_EQ(one, eight);
        // Reaching depth 6 shows growth did not stop early, so the comparison covers a full-depth
        // tree.
        EXPECT_EQ(tree_depth(one.root), 6u);
    }
}

TEST(GrowTree, RowValuesAreTheLeafEachRowReaches) {
    const Data d = wavy(3000);
    for (const auto& splitters : {std::vector<SplitterKind>{SplitterKind::axis_histogram(32)},
                                  std::vector<SplitterKind>{SplitterKind::of(Tag::Axis)}}) {
        const auto p = params_with(splitters, 3, 5);
        // Structured bindings take the tree and the per-row values that fit_tree_with_row_values
        // returns together.
        const auto [tree, values] = fit_tree_with_row_values(p, d.matrix, d.targets, d.weights,
                                                             FitContext::build(d.matrix, p.splitters));
        ASSERT_EQ(values.size(), 3000u);
        for (std::size_t r = 0; r < 3000; ++r)
            ASSERT_DOUBLE_EQ(values[r], predict_dataset_row(tree.root, d.matrix, r)) << r;
        // Same tree as without row values.
        EXPECT_EQ(tree,
                  fit_tree(p, d.matrix, d.targets, d.weights, FitContext::build(d.matrix, p.splitters)));
    }
}

TEST(GrowTree, RowValuesIntoACallersBufferMatchTheReturnedOnes) {
    const Data d = wavy(40000);
    const auto p = params_with({SplitterKind::axis_histogram(64)}, 5, 20);
    const FitContext ctx = FitContext::build(d.matrix, p.splitters);
    const auto [tree, values] = fit_tree_with_row_values(p, d.matrix, d.targets, d.weights, ctx);
    // The caller's buffer has exactly one slot per row; its zero starting values must all be
    // overwritten.
    V into(40000, 0.0);
    EXPECT_EQ(fit_tree_into_row_values(p, d.matrix, d.targets, d.weights, ctx, into), tree);
    EXPECT_EQ(into, values);
    // A buffer one row short must be refused with std::logic_error.
    V short_buffer(39999, 0.0);
    EXPECT_THROW(fit_tree_into_row_values(p, d.matrix, d.targets, d.weights, ctx, short_buffer),
                 std::logic_error);
}

TEST(GrowTree, RowValuesGrownSideBySideMatchOnOneAndEightThreads) {
    // Children grow side by side while they write their rows' values: same tree and same values either way.
    const Data d = wavy(60000);
    const auto p = params_with({SplitterKind::axis_histogram(64)}, 6, 20);
    const FitContext ctx = FitContext::build(d.matrix, p.splitters);
    auto grow_in = [&](int threads) {
        tbb::task_arena arena(threads);
        std::pair<Tree, std::vector<double>> out;
        arena.execute([&] { out = fit_tree_with_row_values(p, d.matrix, d.targets, d.weights, ctx); });
        return out;
    };
    const auto [one, one_values] = grow_in(1);
    const auto [eight, eight_values] = grow_in(8);
    EXPECT_EQ(one, eight);
    ASSERT_EQ(one_values.size(), 60000u);
    // ASSERT_EQ on doubles compares exactly, which is stricter than the DOUBLE_EQ prediction check
    // on the next line.
    for (std::size_t r = 0; r < 60000; ++r) {
        ASSERT_EQ(one_values[r], eight_values[r]) << r;
        ASSERT_DOUBLE_EQ(eight_values[r], predict_dataset_row(eight.root, d.matrix, r)) << r;
    }
}

// Over the fit's own list of unit weights the histograms hold each bin's count once; the tree, its leaves'
// values, weight sums and losses and every row's value must be those grown over full bins, which the same
// weights in another list give. One- and two-byte codes, min_samples_leaf 20 and 1, with and without row
// values (leaves then read their totals from the node histogram).
TEST(GrowTree, UnitWeightBinsGrowTheTreeOfFullBins) {
    Data d = wavy(60000);
    // All weights become 1, so the fit's unit-weight list and the copy below hold equal values.
    d.weights.assign(60000, 1.0);
    // same_weights is a separate vector with the same values, so the `full` context is never given
    // the fit's own list.
    const V same_weights = d.weights;
    const FeatureMatrix& m = d.matrix;
    for (const auto& [bins, msl] : {std::pair<std::uint64_t, std::uint64_t>{64, 20}, {300, 1}}) {
        const auto p = params_with({SplitterKind::axis_histogram(bins)}, 6, msl);
        FitContext unit = FitContext::build(m, p.splitters);
        ASSERT_TRUE(unit.all_columns_binned);
        // unit_weights refers to d.weights, which therefore must stay alive and unchanged for
        // every fit below.
        unit.unit_weights = d.weights;
        const FitContext full = FitContext::build(m, p.splitters);
        tbb::task_arena arena(2);
        arena.execute([&] {
            const Tree a = fit_tree(p, m, d.targets, d.weights, unit);
            const Tree b = fit_tree(p, m, d.targets, same_weights, full);
            EXPECT_EQ(a, b) << bins;
            EXPECT_EQ(tree_depth(a.root), 6u) << bins;
            const auto [ta, va] = fit_tree_with_row_values(p, m, d.targets, d.weights, unit);
            const auto [tb, vb] = fit_tree_with_row_values(p, m, d.targets, same_weights, full);
            EXPECT_EQ(ta, tb) << bins;
            EXPECT_EQ(ta, a) << bins;
            ASSERT_EQ(va.size(), vb.size());
            for (std::size_t r = 0; r < va.size(); ++r)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(va[r]), std::bit_cast<std::uint64_t>(vb[r])) << r;
        });
    }
}

TEST(GrowTree, MonotoneConstraintHoldsAcrossTheWholeTree) {
    // A staircase rising with x, with a dip at 120..139 that an unconstrained tree follows.
    const std::size_t n = 200;
    // Row i has x = i, so walking rows in order walks x upwards.
    V x(n), t(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<double>(i);
        // Steps of 1 every 50 rows, e.g. i = 130: 130 / 50 = 2, minus 2.5 gives -0.5, below the
        // 1.0 of rows 50..119.
        t[i] = static_cast<double>(i / 50) + (i >= 120 && i < 140 ? -2.5 : 0.0);
    }
    const FeatureMatrix m = FeatureMatrix::from_flat(n, 1, x);
    auto p = params_with({SplitterKind::of(Tag::Axis)}, 5, 3);
    // Counts falls and rises between consecutive rows' predictions beyond 1e-12; rises comes back
    // through the reference.
    const auto count_falls = [&](const Tree& tree, std::size_t& rises) {
        std::size_t falls = 0;
        rises = 0;
        double previous = predict_dataset_row(tree.root, m, 0);
        for (std::size_t i = 1; i < n; ++i) {
            const double v = predict_dataset_row(tree.root, m, i);
            if (v < previous - 1e-12) ++falls;
            if (v > previous + 1e-12) ++rises;
            previous = v;
        }
        return falls;
    };
    std::size_t rises = 0;
    const Tree free = fit_tree(p, m, t, V(n, 1.0), FitContext::build(m, p.splitters));
    // Without the constraint the dip at rows 120..139 must show as at least one fall.
    EXPECT_GT(count_falls(free, rises), 0u);
    // The constraint 1 on feature 0 must leave no fall anywhere along x.
    p.monotonic_constraints = {1};
    const Tree constrained = fit_tree(p, m, t, V(n, 1.0), FitContext::build(m, p.splitters));
    EXPECT_EQ(count_falls(constrained, rises), 0u);
    EXPECT_GE(rises, 2u); // the constraint shapes the tree; it does not flatten it
}

TEST(GrowTree, EachSplitterFindsItsStructure) {
    // A ring: target 1 inside radius 3 around (1, -2).
    {
        V values;
        V t;
        // A 21 x 21 grid of step 0.5 centred on (1, -2), so coordinates run from -4 to 6 and from
        // -7 to 3.
        for (int a = -10; a <= 10; ++a)
            for (int b = -10; b <= 10; ++b) {
                const double lat = 1 + a * 0.5, lon = -2 + b * 0.5;
                values.push_back(lat);
                values.push_back(lon);
                t.push_back(std::hypot(lat - 1, lon + 2) <= 3 ? 1.0 : 0.0);
            }
        const FeatureMatrix m = FeatureMatrix::from_flat(t.size(), 2, values);
        const auto p = params_with({SplitterKind::of(Tag::Gaussian2D)}, 1, 5);
        const Tree tree = fit_tree(p, m, t, V(t.size(), 1.0), FitContext::build(m, p.splitters));
        const auto* g = std::get_if<split::Gaussian2D>(&root_split(tree));
        ASSERT_NE(g, nullptr);
        EXPECT_NEAR(g->center_x, 1, 1e-9);
        EXPECT_NEAR(g->center_y, -2, 1e-9);
        EXPECT_GT(g->radius, 3.0 - 1e-9);
        // hypot(2, 2.5) is about 3.2, the grid distance of the closest point that is labelled 0.
        EXPECT_LT(g->radius, std::hypot(2.0, 2.5)); // below the nearest outside point's distance
        // Every grid point's prediction must fall on the side of 0.5 that matches its label.
        for (std::size_t r = 0; r < t.size(); ++r)
            ASSERT_EQ(predict_dataset_row(tree.root, m, r) > 0.5, t[r] == 1.0) << r;
    }
    // A weekly cycle: days 5 and 6 high.
    {
        const std::size_t n = 70;
        V day(n), t(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Days cycle 0..6 ten times, so each day appears exactly 10 times.
            day[i] = static_cast<double>(i % 7);
            t[i] = i % 7 >= 5 ? 3.0 : 0.0;
        }
        FeatureSchema schema = FeatureSchema::numeric(1);
        schema.kinds[0] = FeatureKind::periodic(7);
        const FeatureMatrix m =
            FeatureMatrix::with_feature_schema(FeatureMatrix::from_flat(n, 1, day), schema);
        // min_samples_leaf 2 leaves room for the interval holding days 5 and 6, which has 20 rows.
        const auto p = params_with({SplitterKind::periodic(24)}, 1, 2);
        const Tree tree = fit_tree(p, m, t, V(n, 1.0), FitContext::build(m, p.splitters));
        // The expected split names feature 0, the period 7 and the days 5 and 6 that carry target
        // 3.
        EXPECT_EQ(root_split(tree), Split(split::PeriodicInterval{0, 7, 5, 6, true}));
    }
    // An id set: rows carrying id 13 are high.
    {
        const std::size_t n = 120;
        SparseSetRows ids(n);
        V t(n), dense(n, 0.5);
        for (std::size_t i = 0; i < n; ++i) {
            // The ids i % 5 and 10 + i % 4 never overlap, and id 13 appears exactly when i % 4 ==
            // 3, matching the high target.
            ids[i] = {i % 5, 10 + i % 4};
            t[i] = i % 4 == 3 ? 2.0 : 0.0; // id 13
        }
        // The dense column is constant at 0.5, so only the sparse sets can separate the rows.
        const FeatureMatrix m = FeatureMatrix::with_sparse_sets(FeatureMatrix::from_flat(n, 1, dense), {ids});
        const auto p = params_with({SplitterKind::of(Tag::SparseSet)}, 1, 2);
        const Tree tree = fit_tree(p, m, t, V(n, 1.0), FitContext::build(m, p.splitters));
        EXPECT_EQ(root_split(tree), Split(split::SparseListContainsAny{0, {13}, false}));
    }
}

TEST(GrowTree, EvaluatedPathsAgreeWithTheScans) {
    // With L1 loss every generator takes its evaluated path; on a clean step both paths pick the same cut.
    const std::size_t n = 40;
    V x(n), t(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The values 0..19 appear twice each, so both copies of a value always land on the same
        // side.
        x[i] = static_cast<double>(i % 20);
        t[i] = i % 20 < 8 ? 0.0 : 4.0;
    }
    const FeatureMatrix m = FeatureMatrix::from_flat(n, 1, x);
    for (const auto& s : {SplitterKind::of(Tag::Axis), SplitterKind::axis_histogram(256)}) {
        auto p = params_with({s}, 1, 2);
        const Tree scan = fit_tree(p, m, t, V(n, 1.0), FitContext::build(m, p.splitters));
        p.loss = L1Loss{};
        const Tree evaluated = fit_tree(p, m, t, V(n, 1.0), FitContext::build(m, p.splitters));
        // 7.5 is the midpoint between 7 and 8, the exact boundary between targets 0 and 4, under
        // L2 and L1 alike.
        EXPECT_EQ(root_split(scan), Split(split::Axis{0, 7.5, true}));
        EXPECT_EQ(root_split(evaluated), Split(split::Axis{0, 7.5, true}));
    }
}

TEST(GrowTree, DiagonalAndEvaluatedNonAxisPathsFindTheirStructure) {
    // A diagonal boundary x - y <= 0.5 on a grid: direction (1, -1).
    {
        V values, t;
        for (int a = 0; a < 12; ++a)
            for (int b = 0; b < 12; ++b) {
                values.push_back(a);
                values.push_back(b);
                // The target is 5 exactly where a - b >= 1.
                t.push_back(a - b <= 0 ? 0.0 : 5.0);
            }
        const FeatureMatrix m = FeatureMatrix::from_flat(t.size(), 2, values);
        for (const LossConfig& loss : {LossConfig(L2Loss{}), LossConfig(L1Loss{})}) {
            auto p = params_with({SplitterKind::of(Tag::Diagonal2D)}, 1, 3);
            p.loss = loss;
            const Tree tree = fit_tree(p, m, t, V(t.size(), 1.0), FitContext::build(m, p.splitters));
            // a - b takes only integer values, so the threshold 0.5 on direction (1, -1) separates
            // 0 from 1, and both losses must agree on it.
            EXPECT_EQ(root_split(tree), Split(split::Diagonal2D{0, 1, 1, -1, 0.5, true}));
        }
    }
    // Weekly cycle and id set under L1: every candidate evaluated exactly, same answers as the scans.
    {
        const std::size_t n = 70;
        V day(n), t(n);
        for (std::size_t i = 0; i < n; ++i) {
            day[i] = static_cast<double>(i % 7);
            t[i] = i % 7 >= 5 ? 3.0 : 0.0;
        }
        FeatureSchema schema = FeatureSchema::numeric(1);
        schema.kinds[0] = FeatureKind::periodic(7);
        const FeatureMatrix m =
            FeatureMatrix::with_feature_schema(FeatureMatrix::from_flat(n, 1, day), schema);
        auto p = params_with({SplitterKind::periodic(24)}, 1, 2);
        p.loss = L1Loss{};
        const Tree tree = fit_tree(p, m, t, V(n, 1.0), FitContext::build(m, p.splitters));
        EXPECT_EQ(root_split(tree), Split(split::PeriodicInterval{0, 7, 5, 6, true}));
    }
    {
        const std::size_t n = 120;
        SparseSetRows ids(n);
        V t(n), dense(n, 0.5);
        for (std::size_t i = 0; i < n; ++i) {
            ids[i] = {i % 5, 10 + i % 4};
            t[i] = i % 4 == 3 ? 2.0 : 0.0;
        }
        const FeatureMatrix m = FeatureMatrix::with_sparse_sets(FeatureMatrix::from_flat(n, 1, dense), {ids});
        auto p = params_with({SplitterKind::of(Tag::SparseSet)}, 1, 2);
        // The 0.5 quantile loss drives the sparse-set search down its evaluated path.
        p.loss = QuantileLossConfig{0.5};
        const Tree tree = fit_tree(p, m, t, V(n, 1.0), FitContext::build(m, p.splitters));
        EXPECT_EQ(root_split(tree), Split(split::SparseListContainsAny{0, {13}, false}));
    }
}

TEST(GrowTree, EarlyStopSkipsLaterSplittersAndPhasesAreTimed) {
    // The variable is set before reset_profile, which clears the phase timers so the checks below
    // see only this fit.
    setenv("ZANDREL_PROFILE_FIT", "", 1);
    reset_profile();
    const FeatureMatrix m = FeatureMatrix::from_rows({{1, 5}, {2, 1}, {3, 4}, {4, 2}});
    const V t = {0, 0, 1, 1}, w(4, 1.0);
    const auto p = params_with({SplitterKind::of(Tag::Axis), SplitterKind::of(Tag::Diagonal2D)}, 1, 1);
    const Tree tree = fit_tree(p, m, t, w, FitContext::build(m, p.splitters));
    // The axis cut at 2.5 separates the targets perfectly, so the Diagonal2D splitter listed after
    // it is never timed.
    EXPECT_EQ(root_split(tree), Split(split::Axis{0, 2.5, true}));
    EXPECT_GT(fit_phase_nanoseconds(FitPhase::Axis), 0u);
    EXPECT_GT(fit_phase_nanoseconds(FitPhase::ParentSse), 0u);
    EXPECT_EQ(fit_phase_nanoseconds(FitPhase::Diagonal), 0u);
    // EXPECT failures do not return early, so the variable is always cleared for the tests that
    // follow.
    unsetenv("ZANDREL_PROFILE_FIT");
}

TEST(GrowTree, HistogramSplitterWithOtherBinCountUsesNodeLocalBins) {
    V x, t;
    for (int i = 0; i < 10; ++i) {
        x.push_back(i);
        t.push_back(i < 5 ? 0.0 : 1.0);
    }
    const FeatureMatrix m = FeatureMatrix::from_flat(10, 1, x);
    // The second splitter's 4 bins differ from the 64 bins the context's codes were built with.
    const auto p = params_with({SplitterKind::axis_histogram(64), SplitterKind::axis_histogram(4)}, 1);
    const FitContext ctx = FitContext::build(m, p.splitters);
    const Rows rows = all_rows(10);
    const V w(10, 1.0);
    NodeSearch node;
    node.rows = rows;
    node.weights = w;
    std::optional<SplitCandidate> best;
    // A node range of [0, 9] in 4 bins has width 2.25, so the cut after bin 1 lands at 2 x 2.25 =
    // 4.5.
    histogram_axis_search(p, m, t, ctx, node, 4, 0.0, best);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->split, Split(split::Axis{0, 4.5, true}));
    // The left and right rows must keep the node's order.
    EXPECT_EQ(best->left_rows, (Rows{0, 1, 2, 3, 4}));
    EXPECT_EQ(best->right_rows, (Rows{5, 6, 7, 8, 9}));
}

TEST(GrowTree, GaussianScanKeepsRowsWithOverflowingDistances) {
    // The last row's squared distance overflows; it follows missing_goes_left instead of vanishing.
    const FeatureMatrix m =
        FeatureMatrix::from_rows({{0, 0}, {0.1, 0}, {0, 0.1}, {5, 5}, {5, 5.1}, {1e200, 0}});
    const V t = {1, 1, 1, 0, 0, 0}, w(6, 1.0);
    const auto p = params_with({SplitterKind::of(Tag::Gaussian2D)}, 1, 1);
    std::optional<SplitCandidate> best;
    // The extra row at x = 1e200 has a squared distance of about 1e400, which overflows a double.
    gaussian_2d_search(p, m, t, w, all_rows(6), 2.0, {}, best);
    ASSERT_TRUE(best);
    Rows all = best->left_rows;
    all.insert(all.end(), best->right_rows.begin(), best->right_rows.end());
    std::sort(all.begin(), all.end());
    // Joined and sorted, the two sides must hold each of the six rows once.
    EXPECT_EQ(all, all_rows(6));
    // Row 5 must be found among the left rows.
    EXPECT_NE(std::find(best->left_rows.begin(), best->left_rows.end(), 5u), best->left_rows.end());
    // The left side's statistics must count exactly the rows listed on the left.
    EXPECT_EQ(best->left_stats->count, best->left_rows.size());
}

TEST(SpatialSearch, CoordinatesAndCentres) {
    // With no schema, a three-column matrix offers columns 0 and 1 as coordinates and a one-column
    // matrix offers none.
    EXPECT_EQ(coordinate_features(FeatureMatrix::from_rows({{1, 2, 3}})), (Rows{0, 1}));
    EXPECT_TRUE(coordinate_features(FeatureMatrix::from_rows({{1}})).empty());
    FeatureSchema spatial = FeatureSchema::numeric(3);
    spatial.kinds[2] = FeatureKind::spatial();
    spatial.kinds[0] = FeatureKind::spatial();
    // Columns marked spatial are returned in ascending order, whatever order they were marked in.
    EXPECT_EQ(coordinate_features(
                  FeatureMatrix::with_feature_schema(FeatureMatrix::from_rows({{1, 2, 3}}), spatial)),
              (Rows{0, 2}));
    // An all-numeric schema offers every column.
    EXPECT_EQ(coordinate_features(FeatureMatrix::with_feature_schema(FeatureMatrix::from_rows({{1, 2, 3}}),
                                                                     FeatureSchema::numeric(3))),
              (Rows{0, 1, 2}));
    // Centres: all rows (1, 1), high targets (2, 2), low targets (0, 0).
    const FeatureMatrix m = FeatureMatrix::from_rows({{0, 0}, {2, 2}});
    const auto centres = center_candidates(m, 0, 1, all_rows(2), V{0, 1}, V{1, 1}, 1);
    EXPECT_EQ(centres, (std::vector<std::pair<double, double>>{{1, 1}, {2, 2}, {0, 0}}));
    // All rows at one point: the centres collapse into one.
    const FeatureMatrix same = FeatureMatrix::from_rows({{3, 3}, {3, 3}});
    // Two rows at the same point give one centre, where distinct points give three.
    EXPECT_EQ(center_candidates(same, 0, 1, all_rows(2), V{0, 1}, V{1, 1}, 1).size(), 1u);
}

} // namespace
} // namespace zandrel::core

/*
 * Checks the exact axis scan, the periodic arc scan and the sparse id scans on small matrices
 * whose best cut can be worked out by hand. The axis tests build a FitContext with the Axis
 * splitter and read its presorted rows. They check the chosen feature, threshold, left count and
 * gain. They also check that node_feature_order and materialize_axis_cut reproduce the presorted
 * order restricted to the node. The periodic tests cover phase wrapping, boundary candidates, arc
 * membership and the narrowest-arc tie rule. The sparse tests cover id parsing, grouping by
 * ascending id, and dense versus list eligibility.
 */
#include "core/data/matrix.h"
#include "core/tree/builder/axis_search.h"
#include "core/tree/builder/periodic_sparse_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using Rows = std::vector<std::size_t>;
using Ids = std::vector<std::uint64_t>;

Rows all_rows(std::size_t n) {
    Rows r(n);
    for (std::size_t i = 0; i < n; ++i)
        r[i] = i;
    return r;
}

// Builds the context for the Axis splitter kind; the tests read its sorted_rows[0] as the
// presorted order of column 0.
FitContext sorted_context(const FeatureMatrix& m) {
    const std::vector<SplitterKind> s = {SplitterKind::of(SplitterKind::Tag::Axis)};
    return FitContext::build(m, s);
}

// Unweighted sum of squared deviations from the mean, passed to the scans as the parent's error.
// For {5,0,6,1} the mean is 3 and the sum is 9+4+9+4 = 26.
double sse(const V& t) {
    double mean = 0;
    for (double y : t)
        mean += y;
    mean /= static_cast<double>(t.size());
    double s = 0;
    for (double y : t)
        s += (y - mean) * (y - mean);
    return s;
}

// Rows with x=1 (targets 0 and 1) and x=2 (targets 5 and 6) must stay together, so the only cut is
// at 1.5. Each side's error is 0.5, so the gain is 26 - 1.
TEST(AxisScan, EqualValuesAreNeverSeparated) {
    const FeatureMatrix m = FeatureMatrix::from_flat(4, 1, {2, 1, 2, 1});
    const V t = {5, 0, 6, 1};
    const V w(4, 1.0);
    const FitContext ctx = sorted_context(m);
    // The arguments after the parent error are min_samples_leaf and an optional best gain already
    // found, which the later tie test sets.
    const auto cut = exact_axis_scan(ctx, m, all_rows(4), t, w, sse(t), 1, std::nullopt);
    ASSERT_TRUE(cut);
    EXPECT_DOUBLE_EQ(cut->threshold, 1.5);
    EXPECT_EQ(cut->left_count, 2u);
    EXPECT_DOUBLE_EQ(cut->gain, sse(t) - 0.5 - 0.5);
    const auto mask = node_mask(4, all_rows(4));
    // The order lists the node's rows by value with ties by row index: 1 and 3 (x=1), then 0 and 2
    // (x=2). A left count of 2 cuts it between them.
    const auto order = node_feature_order(m, 0, *ctx.sorted_rows[0], mask, all_rows(4));
    EXPECT_EQ(order, (Rows{1, 3, 0, 2}));
    const auto [left, right] = materialize_axis_cut(order, cut->left_count);
    EXPECT_EQ(left, (Rows{1, 3}));
    EXPECT_EQ(right, (Rows{0, 2}));
}

TEST(AxisScan, MinSamplesLeafAndTies) {
    // Six distinct values with min_samples_leaf 3: only the cut after the third row.
    const FeatureMatrix six = FeatureMatrix::from_flat(6, 1, {6, 5, 4, 3, 2, 1});
    const V t6 = {1, 2, 3, 4, 5, 6};
    // Sorted by value, the rows split three and three only between values 3 and 4, so the
    // threshold is 3.5.
    const auto cut =
        exact_axis_scan(sorted_context(six), six, all_rows(6), t6, V(6, 1.0), sse(t6), 3, std::nullopt);
    ASSERT_TRUE(cut);
    EXPECT_DOUBLE_EQ(cut->threshold, 3.5);
    // Five rows cannot give two sides of at least 3 each.
    EXPECT_FALSE(
        exact_axis_scan(sorted_context(six), six, Rows{0, 1, 2, 3, 4}, t6, V(6, 1.0), 1.0, 3, std::nullopt));

    // Targets 1, 0, 0, 1 over x = 1..4: the cuts at 1.5 and 3.5 tie (gain 1/3); the lower threshold stays.
    // A second identical column ties across features; the lower feature stays.
    const FeatureMatrix m = FeatureMatrix::from_rows({{1, 1}, {2, 2}, {3, 3}, {4, 4}});
    const V t = {1, 0, 0, 1};
    // The parent error of 1,0,0,1 is 1. The cut at 1.5 leaves {1} with error 0 and {0,0,1} with
    // error 2/3, a gain of 1/3; the cut at 3.5 is its mirror.
    const auto tie = exact_axis_scan(sorted_context(m), m, all_rows(4), t, V(4, 1.0), 1.0, 1, std::nullopt);
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->feature, 0u);
    EXPECT_DOUBLE_EQ(tie->threshold, 1.5);
    EXPECT_NEAR(tie->gain, 1.0 / 3, 1e-12);
    // It must beat the node's best by more than 1e-12.
    EXPECT_FALSE(exact_axis_scan(sorted_context(m), m, all_rows(4), t, V(4, 1.0), 1.0, 1, 1.0 / 3));

    // A column with a single value has no place to cut.
    const FeatureMatrix constant = FeatureMatrix::from_flat(3, 1, {7, 7, 7});
    EXPECT_FALSE(exact_axis_scan(sorted_context(constant), constant, all_rows(3), V{0, 1, 2}, V(3, 1.0), 2.0,
                                 1, std::nullopt));
}

TEST(AxisScan, SmallNodesSortTheirOwnRowsIntoTheSameOrder) {
    // 200 rows with repeated values and -0/+0: a node of 5 rows is sorted locally, a node of 150 filtered.
    const std::size_t n = 200;
    V x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = i % 9 == 0 ? (i % 2 ? -0.0 : 0.0) : static_cast<double>((i * 37) % 11) - 5;
    const FeatureMatrix m = FeatureMatrix::from_flat(n, 1, x);
    const FitContext ctx = sorted_context(m);
    // Either route, local sort or filtering of the presorted list, must give the presorted order
    // filtered by the node's mask, including where -0 and +0 meet.
    for (const Rows& rows : {Rows{199, 9, 18, 3, 27}, Rows(all_rows(150))}) {
        const auto mask = node_mask(n, rows);
        Rows filtered;
        for (std::size_t r : *ctx.sorted_rows[0])
            if (mask[r]) filtered.push_back(r);
        EXPECT_EQ(node_feature_order(m, 0, *ctx.sorted_rows[0], mask, rows), filtered);
    }
}

TEST(AxisScan, FindsAStepInX) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> noise(0, 1);
    const std::size_t n = 200;
    V values(n * 3), t(n);
    for (std::size_t i = 0; i < n; ++i) {
        values[i * 3] = noise(rng);
        // Column 1 holds i % 100 and the target jumps from -1 to 2 after 36, while columns 0 and 2
        // are noise. The best cut is therefore feature 1 at 36.5.
        values[i * 3 + 1] = static_cast<double>(i % 100);
        values[i * 3 + 2] = noise(rng);
        t[i] = (i % 100) < 37 ? -1.0 : 2.0;
    }
    const FeatureMatrix m = FeatureMatrix::from_flat(n, 3, values);
    // min_samples_leaf 5 still allows this cut, since each side holds 74 or 126 rows.
    const auto cut =
        exact_axis_scan(sorted_context(m), m, all_rows(n), t, V(n, 1.0), sse(t), 5, std::nullopt);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->feature, 1u);
    EXPECT_DOUBLE_EQ(cut->threshold, 36.5);
    EXPECT_NEAR(cut->gain, sse(t), 1e-9); // both sides pure
}

TEST(PeriodicScan, PhasesAndBoundaries) {
    // Phases wrap into [0, period): -1 becomes 23 and 25 becomes 1.
    EXPECT_DOUBLE_EQ(phase_key(-1, 24), 23);
    EXPECT_DOUBLE_EQ(phase_key(25, 24), 1);
    // The boundaries are the sorted values followed by the midpoints between neighbours (3, 12.5,
    // 21.5) and the wrap midpoint of 23 and 1+24, which is 24 and folds to 0.
    EXPECT_EQ(periodic_boundaries(V{1, 5, 20, 23}, 24), (V{1, 5, 20, 23, 3, 12.5, 21.5, 0}));
    // The arc from 21.5 to 3 runs through 0, so 23 and 1 are inside while 5 and 20 are not.
    EXPECT_TRUE(phase_in_arc(23, 21.5, 3, 24));
    EXPECT_TRUE(phase_in_arc(1, 21.5, 3, 24));
    EXPECT_FALSE(phase_in_arc(5, 21.5, 3, 24));
    EXPECT_FALSE(phase_in_arc(20, 21.5, 3, 24));
    // Phases closer than the tolerance merge: a gap of 5e-13 gives one phase and 2e-12 gives two.
    // The values 25, 1, 47 and 2 fold to 1, 1, 23 and 2, which come back sorted and merged.
    EXPECT_EQ(distinct_phases(V{1.0 + 5e-13, 1.0}, 24).size(), 1u);
    EXPECT_EQ(distinct_phases(V{1.0, 1.0 + 2e-12}, 24).size(), 2u);
    EXPECT_EQ(distinct_phases(V{25, 1, 47, 2}, 24), (V{1, 2, 23}));
}

TEST(PeriodicScan, FeatureEligibility) {
    V low, wide, over, under;
    for (int i = 0; i <= 17; ++i)
        low.push_back(i);
    for (int i = 0; i <= 23; ++i)
        wide.push_back(i);
    over = wide;
    over.push_back(25);
    under = wide;
    under.push_back(-1);
    const auto period_of = [](const V& x, double p) {
        return periodic_feature_period(FeatureMatrix::from_flat(x.size(), 1, x), 0, all_rows(x.size()), p);
    };
    // Values 0..17 alone, or 0..23 with an extra 25 or -1, are refused for period 24; 0..23 alone
    // is accepted with period 24.
    EXPECT_FALSE(period_of(low, 24));
    EXPECT_FALSE(period_of(over, 24));
    EXPECT_FALSE(period_of(under, 24));
    EXPECT_EQ(period_of(wide, 24), 24.0);

    FeatureSchema schema = FeatureSchema::numeric(2);
    schema.kinds[0] = FeatureKind::periodic(7);
    const FeatureMatrix m =
        FeatureMatrix::with_feature_schema(FeatureMatrix::from_rows({{1, 0}, {3, 20}}), schema);
    // A schema marking column 0 as periodic with 7 overrides the requested 24, and column 1, left
    // numeric with values 0 and 20, is refused.
    EXPECT_EQ(periodic_feature_period(m, 0, all_rows(2), 24), 7.0);
    EXPECT_FALSE(periodic_feature_period(m, 1, all_rows(2), 24));

    // A period of zero, negative, NaN or infinite makes the scan return nothing.
    for (double bad : V{0.0, -24.0, std::nan(""), HUGE_VAL})
        EXPECT_FALSE(periodic_scan(FeatureMatrix::from_flat(24, 1, wide), bad, all_rows(24), V(24, 1.0),
                                   V(24, 1.0), 0.0, SplitSearchLimits{}, std::nullopt));
}

TEST(PeriodicScan, FindsAWeeklyCycleWithTheNarrowestArc) {
    // Day of week 0..6 over four weeks; days 5 and 6 are high.
    const std::size_t n = 28;
    V day(n), t(n);
    for (std::size_t i = 0; i < n; ++i) {
        day[i] = static_cast<double>(i % 7);
        t[i] = i % 7 >= 5 ? 10.0 : 1.0;
    }
    const FeatureMatrix m = FeatureMatrix::from_flat(n, 1, day);
    // Seven days over four weeks, with days 5 and 6 high, so a pure arc exists.
    const auto cut = periodic_scan(m, 7, all_rows(n), t, V(n, 1.0), 0.0, SplitSearchLimits{2}, std::nullopt);
    ASSERT_TRUE(cut);
    EXPECT_DOUBLE_EQ(cut->period, 7);
    // Arcs [4.5, 6.5], [5, 6.5], [0, 4] ... all separate the weekend; the narrowest, [5, 6], wins.
    EXPECT_DOUBLE_EQ(cut->start, 5);
    EXPECT_DOUBLE_EQ(cut->end, 6);
    EXPECT_NEAR(cut->gain, sse(t), 1e-9);
    // Days 5 and 6 in each of four weeks give the 8 rows inside.
    EXPECT_EQ(cut->inside.count, 8u);
    const auto [inside, outside] = partition_by_arc(m, *cut, all_rows(n));
    EXPECT_EQ(inside, (Rows{5, 6, 12, 13, 19, 20, 26, 27}));
    EXPECT_EQ(outside.size(), 20u);
    // Against a node best of the same gain and a wider arc, the narrower arc replaces it; a non-periodic best
    // of the same gain stays.
    EXPECT_TRUE(periodic_scan(m, 7, all_rows(n), t, V(n, 1.0), 0.0, SplitSearchLimits{2},
                              BestSoFar{cut->gain, false, 2.0}));
    EXPECT_FALSE(periodic_scan(m, 7, all_rows(n), t, V(n, 1.0), 0.0, SplitSearchLimits{2},
                               BestSoFar{cut->gain, false, std::nullopt}));
}

TEST(SparseSetScan, IdsAreTriedInAscendingOrder) {
    // Only non-negative whole values become ids; -0 reads as 0, and 2.5, -1 and NaN give nothing.
    EXPECT_EQ(value_as_id(2.0), 2u);
    EXPECT_EQ(value_as_id(-0.0), 0u);
    EXPECT_FALSE(value_as_id(2.5));
    EXPECT_FALSE(value_as_id(-1.0));
    EXPECT_FALSE(value_as_id(std::nan("")));

    const FeatureMatrix base = FeatureMatrix::from_flat(4, 1, {0, 0, 0, 0});
    // The row sets are {7}, {3}, {3} and {9}, so id 3 covers two rows.
    const FeatureMatrix m = FeatureMatrix::with_sparse_sets(base, {{{7}, {3}, {3}, {9}}});
    const V t(4, 1.0), w(4, 1.0);
    const auto groups = sparse_column_id_groups(m, 0, all_rows(4), t, w);
    Ids ids;
    for (const auto& [id, s] : groups)
        ids.push_back(id);
    EXPECT_EQ(ids, (Ids{3, 7, 9}));
    EXPECT_EQ(groups.at(3).count, 2u);
    // Equal targets: every id has gain 0; the first, 3, stays.
    const auto cut = scan_id_groups(groups, NodeStats{4, 4, 4, 4}, 1);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->id, 3u);
    // An id on fewer than min_samples_leaf rows, or on all but fewer, gives nothing.
    EXPECT_FALSE(scan_id_groups(groups, NodeStats{4, 4, 4, 4}, 3));
}

TEST(SparseSetScan, DenseIdsAndEligibility) {
    const FeatureMatrix m = FeatureMatrix::from_flat(4, 1, {2.0, 2.5, -1.0, 4.0});
    const V t = {5, 0, 0, 0};
    // Only 2.0 and 4.0 are ids in this dense column. Target 5 sits on row 0 alone, so id 2 cuts it
    // off, and the rows whose value is not an id fall on the right with id 4.
    const auto cut = sparse_set_scan(m, all_rows(4), t, V(4, 1.0), SplitSearchLimits{1}, std::nullopt);
    ASSERT_TRUE(cut);
    EXPECT_FALSE(cut->sparse_list);
    EXPECT_EQ(cut->id, 2u);
    const auto [left, right] = partition_by_id(m, *cut, all_rows(4));
    EXPECT_EQ(left, (Rows{0}));
    EXPECT_EQ(right, (Rows{1, 2, 3}));

    FeatureSchema with_sparse = FeatureSchema::numeric(2);
    with_sparse.kinds[1] = FeatureKind::sparse_set();
    const FeatureMatrix sparse_m = FeatureMatrix::with_feature_schema(
        FeatureMatrix::with_sparse_sets(FeatureMatrix::from_flat(2, 1, {1, 2}), {{{1}, {2}}}), with_sparse);
    // The matrix that carries sparse sets is eligible for the sparse scan but not for dense ids on
    // column 0. The same values without sets are eligible for dense ids.
    EXPECT_FALSE(dense_id_feature_eligible(sparse_m, 0));
    EXPECT_TRUE(sparse_column_eligible(sparse_m, 0));
    const FeatureMatrix numeric_m =
        FeatureMatrix::with_feature_schema(FeatureMatrix::from_flat(2, 1, {1, 2}), FeatureSchema::numeric(1));
    EXPECT_TRUE(dense_id_feature_eligible(numeric_m, 0));
}

TEST(SparseSetScan, FindsTheIdThatCarriesTheSignal) {
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<std::uint64_t> pick(1, 20);
    const std::size_t n = 300;
    SparseSetRows rows(n);
    V t(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Each row draws three ids from 1..20, possibly repeated, and its target is 4 exactly when
        // 13 is among them.
        for (int k = 0; k < 3; ++k)
            rows[i].push_back(pick(rng));
        const bool has13 = std::find(rows[i].begin(), rows[i].end(), 13u) != rows[i].end();
        t[i] = has13 ? 4.0 : 0.0;
    }
    V dense(n);
    // The dense values 0.5, 1.5 and 2.5 are never whole, so only the sparse list can give the cut,
    // and with both sides pure the gain equals the whole error.
    for (std::size_t i = 0; i < n; ++i)
        dense[i] = 0.5 + static_cast<double>(i % 3); // never an id
    const FeatureMatrix m = FeatureMatrix::with_sparse_sets(FeatureMatrix::from_flat(n, 1, dense), {rows});
    const auto cut = sparse_set_scan(m, all_rows(n), t, V(n, 1.0), SplitSearchLimits{5}, std::nullopt);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->sparse_list);
    EXPECT_EQ(cut->id, 13u);
    EXPECT_NEAR(cut->gain, sse(t), 1e-9);
    const auto [left, right] = partition_by_id(m, *cut, all_rows(n));
    for (std::size_t r : left)
        EXPECT_EQ(t[r], 4.0);
    for (std::size_t r : right)
        EXPECT_EQ(t[r], 0.0);
}

} // namespace
} // namespace zandrel::core

/*
 * Checks that tree routing and prediction agree across three row forms: dense spans or vectors,
 * `ArrayRows`, and `FeatureMatrix`. `goes_left` is tested for axis, periodic, sparse-set,
 * sparse-list, diagonal-line and disc splits, including how missing values and out-of-range
 * indices are routed. `signed_margin` feeds `fuzzy_routing_weights`, which blends the two children
 * near a boundary, and the prediction tests trace those blends through recursive nodes,
 * `FlatTree`, linear leaves and batch prediction. Further tests cover flattening axis-only trees
 * into pre-order arrays, stump accumulation over row chunks and the feature-index check that runs
 * before a tree is used on data.
 */
#include "../data_test_support.h"
#include "../tree_support.h"
#include "core/data/matrix.h"
#include "core/tree/flat_tree.h"
#include "core/tree/tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using namespace testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The single-value row in all three forms: dense, array and feature matrix (which holds finite values only).
struct OneValue {
    std::vector<double> values;
    ArrayRows rows;
    // `rows` views the member `values` as one row of one column, with no sparse-set offsets or
    // ids.
    explicit OneValue(double x) : values{x} { rows = ArrayRows{1, values, {}, {}}; }
};

TEST(TreeRouting, AxisSendsEqualityLeftAndMissingValuesTheConfiguredWay) {
    for (bool missing_left : {false, true}) {
        Split s = axis(0, 2.0, missing_left);
        struct Case {
            double x;
            bool left;
        };
        // A value equal to the threshold goes left. NaN and both infinities count as missing and
        // follow `missing_left`.
        for (Case c : {Case{2.0, true}, Case{1.0, true}, Case{2.5, false}, Case{kNaN, missing_left},
                       Case{kInf, missing_left}, Case{-kInf, missing_left}}) {
            OneValue v(c.x);
            EXPECT_EQ(goes_left(s, std::span<const double>(v.values)), c.left) << c.x;
            EXPECT_EQ(goes_left(s, v.rows, 0), c.left) << c.x;
        }
        // a dense row shorter than the feature index: the value is missing
        EXPECT_EQ(goes_left(axis(3, 2.0, missing_left), std::vector<double>{1.0}), missing_left);
        // an array row that lies beyond the values, likewise
        OneValue v(1.0);
        EXPECT_EQ(goes_left(s, v.rows, 5), missing_left);
    }
    // The matrix holds only finite values, so only the equal and greater cases are checked here.
    FeatureMatrix m = FeatureMatrix::from_rows({{2.0}, {2.5}});
    EXPECT_TRUE(goes_left(axis(0, 2.0), m, 0));
    EXPECT_FALSE(goes_left(axis(0, 2.0), m, 1));
}

TEST(TreeRouting, PeriodicIntervalsWrapAndIncludeBothEnds) {
    struct Case {
        double period, start, end, x;
        bool left;
    };
    // For interval 22..2 with period 24, the interval wraps through 0. So 23, 0 and 2 are inside,
    // 46 reduces to 22 (inside) and −1 reduces to 23 (inside), while 12 and 21 are outside. For
    // 2..22, 26 reduces to 2 (inside) and 23 is outside. A zero, negative, infinite or NaN period
    // sends every value right, even though `missing_left` is true.
    const Case cases[] = {
        {24, 22, 2, 23, true},  {24, 22, 2, 0, true},    {24, 22, 2, 2, true},    {24, 22, 2, 46, true},
        {24, 22, 2, 12, false}, {24, 22, 2, -1, true},   {24, 22, 2, 21, false},  {24, 2, 22, 2, true},
        {24, 2, 22, 22, true},  {24, 2, 22, 23, false},  {24, 2, 22, 26, true},   {0, 2, 22, 5, false},
        {-24, 2, 22, 5, false}, {kInf, 2, 22, 5, false}, {kNaN, 2, 22, 5, false},
    };
    for (const Case& c : cases) {
        Split s = periodic(0, c.period, c.start, c.end, true);
        OneValue v(c.x);
        EXPECT_EQ(goes_left(s, std::span<const double>(v.values)), c.left)
            << c.period << " " << c.start << ".." << c.end << " x=" << c.x;
        EXPECT_EQ(goes_left(s, v.rows, 0), c.left);
        EXPECT_EQ(goes_left(s, FeatureMatrix::from_rows({{c.x}}), 0), c.left);
    }
    // A NaN value with a usable period follows the missing direction.
    EXPECT_TRUE(goes_left(periodic(0, 24, 22, 2, true), std::vector<double>{kNaN}));
    EXPECT_FALSE(goes_left(periodic(0, 0, 22, 2, false), std::vector<double>{kNaN}));
}

TEST(TreeRouting, SparseSetIdsMatchWholeNonNegativeValuesOnly) {
    struct Case {
        std::vector<std::uint64_t> ids;
        double x;
        bool left;
    };
    // Id order does not matter, and −0.0 matches id 0. Fractional, negative and very large values
    // match nothing, and an empty id set never matches.
    const Case cases[] = {
        {{3, 7}, 7.0, true}, {{3, 7}, 7.5, false}, {{3, 7}, -3.0, false}, {{3, 7}, 3.0, true},
        {{7, 3}, 3.0, true}, {{7, 3}, 4.0, false}, {{0}, -0.0, true},     {{3, 7}, 1e30, false},
        {{}, 3.0, false},    {{3, 7}, kInf, true}, // infinite: missing, sent left below
    };
    for (const Case& c : cases) {
        Split s = sparse_set(0, c.ids, true);
        EXPECT_EQ(goes_left(s, std::vector<double>{c.x}), c.left) << c.x;
    }
    EXPECT_TRUE(goes_left(sparse_set(0, {3, 7}, true), std::vector<double>{kNaN}));
    EXPECT_FALSE(goes_left(sparse_set(0, {3, 7}, false), std::vector<double>{kNaN}));
    // Infinity is never a member, which is why the earlier case is left only through the missing
    // direction.
    EXPECT_FALSE(contains_id_value(std::vector<std::uint64_t>{3, 7}, kInf));
}

TEST(TreeRouting, SparseListSplitsReadEachFormsSparseColumns) {
    // two sparse-set columns over two rows; column 1 row 0 holds {2, 9}
    FeatureMatrix m =
        FeatureMatrix::with_sparse_sets(FeatureMatrix::from_rows({{0.0}, {0.0}}), {{{1}, {}}, {{9, 2}, {4}}});
    std::vector<double> values{0.0, 0.0};
    // In the array form each column has its own offsets into its own ids. Column 0 gives row 0 {1}
    // and row 1 nothing. Column 1 gives row 0 ids[0..2] = {9, 2} and row 1 {4}.
    std::vector<std::vector<std::size_t>> offsets{{0, 1, 1}, {0, 2, 3}};
    std::vector<std::vector<std::uint64_t>> ids{{1}, {9, 2, 4}}; // column 1, row 0 unsorted in the array form
    ArrayRows rows{1, values, offsets, ids};

    struct Case {
        Split split;
        std::size_t row;
        bool left;
    };
    // A row goes left when its set shares an id with the list. An empty list follows the flag. A
    // column or row that does not exist goes right whatever the flag says.
    const Case cases[] = {
        {sparse_list(1, {2}), 0, true},        {sparse_list(1, {3, 4}), 0, false},
        {sparse_list(1, {4}), 1, true},        {sparse_list(0, {1}), 1, false}, // empty row
        {sparse_list(1, {}, true), 0, true},   {sparse_list(1, {}, false), 0, false},
        {sparse_list(2, {2}, true), 0, false}, // no such column: right
        {sparse_list(1, {2}, true), 5, false}, // no such row: right
    };
    for (const Case& c : cases) {
        EXPECT_EQ(goes_left(c.split, m, c.row), c.left) << c.row;
        EXPECT_EQ(goes_left(c.split, rows, c.row), c.left) << c.row;
    }
    // a dense row carries no sparse-set data
    EXPECT_TRUE(goes_left(sparse_list(0, {1}, true), std::vector<double>{0.0}));
    EXPECT_FALSE(goes_left(sparse_list(0, {1}, false), std::vector<double>{0.0}));

    // offsets that run past the ids hold nothing readable
    std::vector<std::vector<std::size_t>> bad_offsets{{0, 5, 9}};
    std::vector<std::vector<std::uint64_t>> few_ids{{1}};
    ArrayRows bad{1, values, bad_offsets, few_ids};
    EXPECT_FALSE(goes_left(sparse_list(0, {1}, true), bad, 0));
}

TEST(TreeRouting, TwoDimensionalSplitsTestTheLineAndTheDisc) {
    Split diagonal = split::Diagonal2D{0, 1, 1.0, 1.0, 1.0, true};
    Split disc = split::Gaussian2D{0, 1, 0.0, 0.0, 5.0, false};
    struct Case {
        const Split* split;
        std::vector<double> row;
        bool left;
    };
    // Diagonal: 0.5 + 0.5 = 1 lies on the line and goes left, while 1.5 goes right. A NaN or a row
    // too short to hold feature 1 is missing and goes left by the flag. Disc: (3, 4) and (−3, −4)
    // lie exactly 5 from the origin and go left, (3, 4.1) goes right, and an infinite coordinate
    // is missing and goes right.
    const Case cases[] = {
        {&diagonal, {0.5, 0.5}, true}, {&diagonal, {1.0, 0.5}, false}, {&diagonal, {kNaN, 0.0}, true},
        {&diagonal, {0.0}, true},      {&disc, {3.0, 4.0}, true},      {&disc, {3.0, 4.1}, false},
        {&disc, {-3.0, -4.0}, true},   {&disc, {0.0, kInf}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(goes_left(*c.split, c.row), c.left) << c.row[0];
}

TEST(TreeRouting, SignedMarginsAreDistancesNegativeOnTheLeft) {
    struct Case {
        Split split;
        std::vector<double> row;
        std::optional<double> margin;
    };
    // Worked margins: the axis case gives 3 − 1 = 2. The diagonal case gives 2·1 − 1·3 − 1 = −2.
    // The disc case gives distance 5 minus radius 2 = 3. For periodic 22..2, x = 23 is 1 inside,
    // 12 is 10 from either end, 3 is 1 past the end 2, and −1 reduces to 23. Sparse and fuzzy
    // splits have no margin.
    const Case cases[] = {
        {axis(0, 1.0), {3.0}, 2.0},
        {axis(0, 1.0), {kNaN}, std::nullopt},
        {split::Diagonal2D{0, 1, 2.0, -1.0, 1.0, false}, {1.0, 3.0}, -2.0},
        {split::Gaussian2D{0, 1, 0.0, 0.0, 2.0, false}, {3.0, 4.0}, 3.0},
        {periodic(0, 24, 22, 2), {23.0}, -1.0},
        {periodic(0, 24, 22, 2), {12.0}, 10.0},
        {periodic(0, 24, 22, 2), {3.0}, 1.0},
        {periodic(0, 24, 22, 2), {-1.0}, -1.0},
        {sparse_set(0, {1}), {1.0}, std::nullopt},
        {sparse_list(0, {1}), {1.0}, std::nullopt},
        {fuzzy(axis(0, 0.0), 1.0), {1.0}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<double> m = signed_margin(c.split, c.row);
        ASSERT_EQ(m.has_value(), c.margin.has_value()) << c.row[0];
        if (m) EXPECT_DOUBLE_EQ(*m, *c.margin) << c.row[0];
        ArrayRows rows{c.row.size(), c.row, {}, {}};
        std::optional<double> ma = signed_margin(c.split, rows, 0);
        ASSERT_EQ(ma.has_value(), c.margin.has_value());
        if (ma) EXPECT_DOUBLE_EQ(*ma, *c.margin);
    }
    // An unusable period yields a margin that is present but NaN, rather than no margin.
    std::optional<double> bad = signed_margin(periodic(0, 0.0, 1, 2), std::vector<double>{5.0});
    ASSERT_TRUE(bad.has_value());
    EXPECT_TRUE(std::isnan(*bad));
}

TEST(TreeRouting, FuzzyKernelsBlendNearTheBoundaryAndTurnHardBeyondTheBandwidth) {
    // left weight at margin +0.5 with bandwidth 1: half the kernel value, worked out by hand
    struct Case {
        FuzzyKernel kernel;
        double left_at_half; // margin +0.5
    };
    const Case cases[] = {
        {FuzzyKernel::Linear, 0.25},
        {FuzzyKernel::Gaussian, 0.22891668088580713}, // exp(-0.78125) / 2
        {FuzzyKernel::Exponential, 0.11156508007421491},
        {FuzzyKernel::Bisquare, 0.28125},
        {FuzzyKernel::Epanechnikov, 0.375},
        {FuzzyKernel::Tricube, 0.3349609375},
    };
    // For every kernel the checks are: an even split at margin 0, hard routing once the margin
    // reaches ±bandwidth, mirrored weights for a negative margin, and the axis default for a
    // missing value, which here goes right.
    for (const Case& c : cases) {
        Split s = fuzzy(axis(0, 0.0), 1.0, c.kernel);
        auto at = [&](double x) { return fuzzy_routing_weights(s, std::vector<double>{x}); };
        EXPECT_DOUBLE_EQ(at(0.5).first, c.left_at_half);
        EXPECT_DOUBLE_EQ(at(0.5).second, 1.0 - c.left_at_half);
        EXPECT_DOUBLE_EQ(at(-0.5).first, 1.0 - c.left_at_half); // mirrored
        EXPECT_EQ(at(0.0), (std::pair{0.5, 0.5}));
        EXPECT_EQ(at(1.0), (std::pair{0.0, 1.0}));
        EXPECT_EQ(at(-1.0), (std::pair{1.0, 0.0}));
        EXPECT_EQ(at(kNaN), (std::pair{0.0, 1.0})); // missing: the base's hard routing
    }
    // A zero, negative, NaN or infinite bandwidth makes the fuzzy split route exactly like its
    // base.
    for (double h : {0.0, -1.0, kNaN, kInf}) {
        Split hard = fuzzy(axis(0, 0.0), h);
        EXPECT_EQ(fuzzy_routing_weights(hard, std::vector<double>{-0.1}), (std::pair{1.0, 0.0})) << h;
        EXPECT_EQ(fuzzy_routing_weights(hard, std::vector<double>{0.1}), (std::pair{0.0, 1.0})) << h;
    }
    // non-fuzzy splits give the hard pair
    EXPECT_EQ(fuzzy_routing_weights(axis(0, 0.0), std::vector<double>{0.0}), (std::pair{1.0, 0.0}));
    // a base without a margin routes hard; a periodic base with an unusable period goes right
    EXPECT_EQ(fuzzy_routing_weights(fuzzy(sparse_set(0, {4}), 1.0), std::vector<double>{4.0}),
              (std::pair{1.0, 0.0}));
    // Period 0 gives a NaN margin, and that sends the row right.
    EXPECT_EQ(fuzzy_routing_weights(fuzzy(periodic(0, 0.0, 1, 2), 1.0), std::vector<double>{1.5}),
              (std::pair{0.0, 1.0}));
}

TEST(TreeRouting, FuzzyWeightsAgreeAcrossTheThreeRowForms) {
    Split s = fuzzy(split::Gaussian2D{0, 1, 0.0, 0.0, 1.0, false}, 2.0, FuzzyKernel::Epanechnikov);
    std::vector<double> values{0.6, 0.8, 3.0, 4.0}; // distances 1 and 5 from the centre
    ArrayRows rows{2, values, {}, {}};
    FeatureMatrix m = FeatureMatrix::from_flat(2, 2, values);
    // row 0: margin 0, half and half; row 1: margin 4 >= bandwidth, hard right
    EXPECT_EQ(fuzzy_routing_weights(s, std::span<const double>(values).first(2)), (std::pair{0.5, 0.5}));
    EXPECT_EQ(fuzzy_routing_weights(s, rows, 0), (std::pair{0.5, 0.5}));
    EXPECT_EQ(fuzzy_routing_weights(s, m, 0), (std::pair{0.5, 0.5}));
    EXPECT_EQ(fuzzy_routing_weights(s, rows, 1), (std::pair{0.0, 1.0}));
    EXPECT_EQ(fuzzy_routing_weights(s, m, 1), (std::pair{0.0, 1.0}));

    // a list-valued sparse base routes hard on the matrix's own sparse data
    FeatureMatrix with_sets = FeatureMatrix::with_sparse_sets(m, {{{5}, {6}}});
    Split over_list = fuzzy(sparse_list(0, {5}), 1.0);
    EXPECT_EQ(fuzzy_routing_weights(over_list, with_sets, 0), (std::pair{1.0, 0.0}));
    EXPECT_EQ(fuzzy_routing_weights(over_list, with_sets, 1), (std::pair{0.0, 1.0}));
}

TEST(TreeRouting, PredictionBlendsFuzzyChildrenAndFollowsHardSplits) {
    // fuzzy root at x0 = 0 (linear kernel, bandwidth 1) over a hard split on x1 <= 5
    Node tree = branch(fuzzy(axis(0, 0.0), 1.0), leaf(10.0), branch(axis(1, 5.0), leaf(20.0), leaf(40.0)));
    struct Case {
        std::vector<double> row;
        double expected;
    };
    // With the linear kernel, x0 = −0.5 gives a left weight of 0.75, x0 = 0.5 gives 0.25, and x0 =
    // 0 gives 0.5. At |x0| ≥ 1 routing is hard: −2 reaches leaf 10, and 2 takes the right branch,
    // where x1 = 5 ≤ 5 gives 20.
    const Case cases[] = {
        {{-0.5, 0.0}, 0.75 * 10.0 + 0.25 * 20.0},
        {{-0.5, 9.0}, 0.75 * 10.0 + 0.25 * 40.0},
        {{0.5, 9.0}, 0.25 * 10.0 + 0.75 * 40.0},
        {{-2.0, 9.0}, 10.0},
        {{2.0, 5.0}, 20.0},
        {{0.0, 6.0}, 0.5 * 10.0 + 0.5 * 40.0},
    };
    // The rows are packed row-major into one buffer, which the array and matrix forms read as two
    // columns.
    std::vector<double> flat;
    for (const Case& c : cases)
        flat.insert(flat.end(), c.row.begin(), c.row.end());
    ArrayRows rows{2, flat, {}, {}};
    FeatureMatrix m = FeatureMatrix::from_flat(std::size(cases), 2, flat);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_DOUBLE_EQ(predict_dense_row(tree, cases[i].row), cases[i].expected) << i;
        EXPECT_DOUBLE_EQ(predict_matrix_row(tree, rows, i), cases[i].expected) << i;
        EXPECT_DOUBLE_EQ(predict_dataset_row(tree, m, i), cases[i].expected) << i;
    }
}

TEST(TreeRouting, TheFlatFormWalksHardSplitsAndHandsSoftOnesToTheRecursion) {
    // a hard diagonal root (x0 + x1 <= 1); left: axis x0 <= 0 over a leaf and a linear leaf 1 + 2 x1;
    // right: a fuzzy axis x1 at 5 (bandwidth 2, linear kernel) over leaves 100 and 200
    Tree tree{branch(split::Diagonal2D{0, 1, 1.0, 1.0, 1.0, false},
                     branch(axis(0, 0.0, true), leaf(-1.0), linear_leaf(1.0, {2.0}, {1})),
                     branch(fuzzy(axis(1, 5.0), 2.0), leaf(100.0), leaf(200.0)))};
    struct Case {
        std::vector<double> row;
        double expected;
    };
    // The first row sums to −0.5 ≤ 1 and has x0 ≤ 0, so it gets −1. The second sums to 0.75 with
    // x0 > 0, so it reaches the linear leaf. Rows three and four take the right branch with
    // margins +1 and −1 of bandwidth 2. The fifth row's margin of 4 is past the band, so it gets
    // 200.
    const Case cases[] = {
        {{-1.0, 0.5}, -1.0},
        {{0.5, 0.25}, 1.0 + 2.0 * 0.25},
        {{0.5, 6.0}, 0.25 * 100.0 + 0.75 * 200.0}, // margin 1 of bandwidth 2: left weight 0.25
        {{0.5, 4.0}, 0.25 * 200.0 + 0.75 * 100.0},
        {{9.0, 9.0}, 200.0},
        {{kNaN, 0.0}, 100.0}, // missing: the diagonal sends it right; x1 = 0 lies beyond the band, left
    };
    FlatTree flat(tree);
    // The five entries are the diagonal root, the axis split, its two leaves and the single fuzzy
    // entry.
    EXPECT_EQ(flat.size(), 5u); // the fuzzy subtree is one entry
    std::vector<double> values;
    for (const Case& c : cases)
        values.insert(values.end(), c.row.begin(), c.row.end());
    ArrayRows rows{2, values, {}, {}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        double expected = cases[i].expected;
        EXPECT_DOUBLE_EQ(flat.predict(cases[i].row), expected) << i;
        EXPECT_DOUBLE_EQ(flat.predict(rows, i), expected) << i;
        // The flat walk must match the recursive predictor exactly, not just to within rounding.
        EXPECT_EQ(flat.predict(cases[i].row), predict_dense_row(tree.root, cases[i].row)) << i;
    }
    // The first ten values are the first five rows. The NaN row is left out because a
    // `FeatureMatrix` holds only finite values.
    std::vector<double> finite(values.begin(), values.begin() + 10);
    FeatureMatrix m = FeatureMatrix::from_flat(5, 2, finite);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_DOUBLE_EQ(flat.predict(m, i), cases[i].expected) << i;
    EXPECT_EQ(predict_dataset(tree, m), (std::vector<double>{-1.0, 1.5, 175.0, 125.0, 200.0}));
}

TEST(TreeRouting, LinearLeavesUseTheShorterListAndFallBackToTheIntercept) {
    std::vector<double> row{1.0, 100.0, 2.0};
    struct Case {
        Node node;
        double expected;
    };
    // The terms used are as many as the shorter of the coefficient and feature lists. If any used
    // feature lies past the row, the whole linear part is dropped: the fourth case gives 1, not 1
    // + 2·1.
    const Case cases[] = {
        {linear_leaf(1.0, {2.0, 3.0}, {0, 2}), 1.0 + 2.0 * 1.0 + 3.0 * 2.0},
        {linear_leaf(1.0, {2.0, 3.0, 4.0}, {0, 2}), 9.0}, // third coefficient unused
        {linear_leaf(1.0, {2.0}, {0, 2}), 3.0},           // second feature unused
        {linear_leaf(1.0, {2.0, 3.0}, {0, 3}), 1.0},      // a feature beyond the row
        {linear_leaf(-4.0, {}, {}), -4.0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(predict_dense_row(c.node, row), c.expected);
        ArrayRows rows{3, row, {}, {}};
        EXPECT_DOUBLE_EQ(predict_matrix_row(c.node, rows, 0), c.expected);
        EXPECT_DOUBLE_EQ(predict_dataset_row(c.node, FeatureMatrix::from_rows({row}), 0), c.expected);
    }
}

TEST(TreeRouting, AxisTreesFlattenInPreOrderAndOtherTreesDoNot) {
    std::vector<FlatAxisNode> flat;
    auto [ok, index] = flatten_axis_tree(leaf(2.5), flat);
    EXPECT_TRUE(ok);
    EXPECT_EQ(index, 0u);
    ASSERT_EQ(flat.size(), 1u);
    // A lone leaf becomes one entry with zero split fields and its value. The returned index 0 is
    // that root.
    EXPECT_EQ(flat[0], (FlatAxisNode{0, 0.0, 0, 0, 2.5, true}));

    Node tree = branch(axis(3, 1.5), branch(axis(1, -1.0), leaf(1.0), leaf(2.0)), leaf(3.0));
    flat.clear();
    std::tie(ok, index) = flatten_axis_tree(tree, flat);
    EXPECT_TRUE(ok);
    EXPECT_EQ(index, 0u);
    // In pre-order, the root is entry 0 with children 1 and 4, the inner split is entry 1 with
    // children 2 and 3, and the leaves carry their values with zeroed split fields.
    const std::vector<FlatAxisNode> expected{
        {3, 1.5, 1, 4, 0.0, false}, {1, -1.0, 2, 3, 0.0, false}, {0, 0.0, 0, 0, 1.0, true},
        {0, 0.0, 0, 0, 2.0, true},  {0, 0.0, 0, 0, 3.0, true},
    };
    EXPECT_EQ(flat, expected);

    // A diagonal split, a linear leaf or a fuzzy wrapper each make flattening report failure.
    for (const Node& other : {branch(split::Diagonal2D{0, 1, 1.0, 1.0, 0.0, false}, leaf(1), leaf(2)),
                              branch(axis(0, 0.0), leaf(1), linear_leaf(0.0, {}, {})),
                              branch(fuzzy(axis(0, 0.0), 1.0), leaf(1), leaf(2))}) {
        std::vector<FlatAxisNode> none;
        EXPECT_FALSE(flatten_axis_tree(other, none).first);
    }
}

TEST(TreeRouting, SparseListSplitsAreFoundThroughFuzzyWrappers) {
    EXPECT_FALSE(contains_sparse_list_split(leaf(1.0)));
    EXPECT_FALSE(contains_sparse_list_split(branch(sparse_set(0, {1}), leaf(1), leaf(2))));
    // The sparse-list split is three levels down and inside two fuzzy wrappers, and it is still
    // found. A sparse-set split does not count.
    Node deep = branch(axis(0, 0.0), leaf(1.0),
                       branch(axis(1, 0.0), leaf(2.0),
                              branch(fuzzy(fuzzy(sparse_list(0, {1}), 1.0), 1.0), leaf(3), leaf(4))));
    EXPECT_TRUE(contains_sparse_list_split(deep));
}

TEST(TreeRouting, StumpKernelAddsTheSideValueOfEachRowOfItsChunk) {
    // three rows of two columns; the test reads column 1 at 0.5, missing values left
    std::vector<double> values{9.0, 0.5, 9.0, 0.6, 9.0, kNaN};
    std::vector<double> acc{1.0, 1.0};
    // Accumulator i takes row 1 + i. Row 1 has 0.6 > 0.5, so it goes right and adds 20 (total 21).
    // Row 2 is NaN, so it goes left and adds 10 (total 11).
    accumulate_stump(acc, 1, values, 2, split::Axis{1, 0.5, true}, 10.0, 20.0); // rows 1 and 2
    EXPECT_EQ(acc, (std::vector<double>{21.0, 11.0}));
    std::vector<double> first{0.0};
    // 0.5 equals the threshold, so row 0 goes left.
    accumulate_stump(first, 0, values, 2, split::Axis{1, 0.5, false}, 10.0, 20.0);
    EXPECT_EQ(first, std::vector<double>{10.0});

    // Three accumulators starting at row 1 would need rows up to 4, but the six values hold only
    // three rows.
    std::vector<double> too_many(3, 0.0);
    EXPECT_EQ(core_error_text([&] {
                  accumulate_stump(too_many, 1, values, 2, split::Axis{1, 0.5, true}, 1, 2);
              }),
              "invalid input: stump rows 1..4 with feature 1 lie outside 6 values of 2 columns");
    // Feature 2 does not exist in two columns, so some error is raised.
    EXPECT_NE(core_error_text([&] {
                  accumulate_stump(acc, 0, values, 2, split::Axis{2, 0.5, true}, 1, 2);
              }),
              "<no error>");
}

TEST(TreeRouting, TreesReadingBeyondTheDataAreRefusedBeforeUse) {
    FeatureMatrix m = FeatureMatrix::from_rows({{1.0, 2.0, 3.0}});
    struct Case {
        Node tree;
        const char* error; // nullptr: accepted
    };
    // A linear leaf with no coefficients does not count its listed feature as used. A sparse-list
    // column past the data is accepted because it routes right. Every other out-of-range index,
    // including one nested in a 2D split or a fuzzy periodic base, is rejected with the same
    // message by both `predict_dataset` and `check_tree_features`.
    const Case cases[] = {
        {branch(axis(2, 0.0), leaf(1), leaf(2)), nullptr},
        {branch(axis(3, 0.0), leaf(1), leaf(2)),
         "invalid input: tree uses feature index 3, but the data have 3 features"},
        {branch(axis(0, 0.0), leaf(1), branch(split::Gaussian2D{1, 7, 0, 0, 1, false}, leaf(1), leaf(2))),
         "invalid input: tree uses feature index 7, but the data have 3 features"},
        {branch(fuzzy(periodic(5, 24, 0, 1), 1.0), leaf(1), leaf(2)),
         "invalid input: tree uses feature index 5, but the data have 3 features"},
        {branch(axis(0, 0.0), linear_leaf(0.0, {1.0}, {4}), leaf(2)),
         "invalid input: tree uses feature index 4, but the data have 3 features"},
        {branch(axis(0, 0.0), linear_leaf(0.0, {}, {4}), leaf(2)), nullptr}, // an unused feature
        {branch(sparse_list(9, {1}), leaf(1), leaf(2)), nullptr},            // sparse columns route right
    };
    for (const Case& c : cases) {
        Tree tree{c.tree};
        std::string error = core_error_text([&] { predict_dataset(tree, m); });
        EXPECT_EQ(error, c.error ? c.error : "<no error>");
        EXPECT_EQ(core_error_text([&] { check_tree_features(tree.root, 3); }),
                  c.error ? c.error : "<no error>");
    }
    // routing an unchecked tree over a matrix row still reads nothing beyond it: the value is missing
    EXPECT_TRUE(goes_left(axis(3, 0.0, true), m, 0));
    EXPECT_DOUBLE_EQ(predict_dataset_row(branch(axis(7, 0.0, false), leaf(1), leaf(2)), m, 0), 2.0);
}

TEST(TreeRouting, BatchPredictionMatchesTheTreeOnEveryRow) {
    // 20001 rows: x0 alternates 0, 1, 2; x1 = row index
    const std::size_t n = 20001;
    std::vector<double> values(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        values[2 * i] = static_cast<double>(i % 3);
        values[2 * i + 1] = static_cast<double>(i);
    }
    Tree tree{branch(axis(0, 0.5), leaf(-1.0), branch(axis(1, 10000.0), leaf(1.0), leaf(2.0)))};
    std::vector<double> out = predict_dataset(tree, FeatureMatrix::from_flat(n, 2, values));
    ASSERT_EQ(out.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        // Rows with x0 = 0 go left to −1. The others compare the row index with 10000. Row 10000
        // has x0 = 1, so it checks the boundary, and 10000 ≤ 10000 gives 1.
        double expected = i % 3 == 0 ? -1.0 : (i <= 10000 ? 1.0 : 2.0);
        ASSERT_EQ(out[i], expected) << i;
    }
}

} // namespace
} // namespace zandrel::core

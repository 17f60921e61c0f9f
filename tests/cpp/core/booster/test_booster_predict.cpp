/*
 * Checks the booster's prediction paths against a reference tree walk defined here, so that stump,
 * flat, general, kept-ensemble, matrix and accelerator evaluations are compared bit for bit on
 * shared value grids. The model builders nest: axis_model extends stump_model, and general_model
 * rewraps one of its splits, so the same trees run through different evaluators and must agree.
 * Further tests cover the expm1 transform and additive terms, the order of input checks and their
 * messages, list-valued sparse splits, splits past the row width, and constant and flat-form
 * shapes. A second block compares per-tree outputs with the same walk, signs included.
 */
#include "core/booster/model/model.h"
#include "core/data/matrix.h"
#include "test_booster_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using namespace testing;

// The tree's output by walking it here: x <= threshold goes left; a column beyond the row is missing.
double walk(const Node& n, const std::vector<double>& row) {
    // A leaf ends the walk; any other node is read as a branch, and std::get throws
    // std::bad_variant_access if it is not one.
    if (const auto* l = std::get_if<node::Leaf>(&n)) return l->value;
    const auto& b = std::get<node::Branch>(n);
    const split::Axis* a = std::get_if<split::Axis>(&b.split);
    // A non-axis split is taken to be a fuzzy wrapper around an axis split and routed by that axis
    // alone, ignoring the bandwidth; any other split kind throws.
    if (a == nullptr) a = &std::get<split::Axis>(*std::get<split::Fuzzy>(b.split).base);
    // With threshold 0.5, x = 0.5 goes left because the test is <=; a NaN compares false and goes
    // right; feature 5 on a two-column row takes missing_goes_left.
    const bool left = a->feature < row.size() ? row[a->feature] <= a->threshold : a->missing_goes_left;
    return walk(left ? *b.left : *b.right, row);
}

// init + lr * tree 1 + lr * tree 2 + ..., added from the initial value, as the array paths do.
double expected_raw(const Model& m, const std::vector<double>& row) {
    // Summing from the initial value in tree order matters because the tests compare with
    // EXPECT_EQ and floating-point addition is not associative; the matrix test below sums from
    // zero instead.
    double s = m.init_prediction;
    for (const Tree& t : m.trees)
        s += walk(t.root, row) * m.learning_rate;
    return s;
}

// Two depth-one trees on columns 0 and 1, two features, initial value 0.3, rate 0.1; for row (0,
// 0) the first tree gives 0.1 (0 <= 0.5) and the second 0.2 (0 > -1), so the raw value is 0.3 +
// 0.01 + 0.02.
Model stump_model() {
    return model_of({tree_of(branch(axis(0, 0.5), leaf(0.1), leaf(0.7))),
                     tree_of(branch(axis(1, -1.0), leaf(-0.3), leaf(0.2)))},
                    2, 0.3, 0.1);
}

// Stumps plus a depth-two axis tree: no stump evaluator, but a flat form.
Model axis_model() {
    // Starting from the stumps keeps the first two trees identical across the three builders.
    Model m = stump_model();
    m.trees.push_back(
        tree_of(branch(axis(0, 0.25), branch(axis(1, 0.0), leaf(1.3), leaf(-0.7)), leaf(0.11))));
    return m;
}

// The same trees with one split behind a zero-bandwidth fuzzy wrapper, which routes hard: no flat form.
Model general_model() {
    Model m = axis_model();
    // Replaces the second tree with the same split behind the wrapper, so values equal
    // axis_model's while build_flat_trees returns no value.
    m.trees[1] = tree_of(branch(fuzzy(axis(1, -1.0), 0.0), leaf(-0.3), leaf(0.2)));
    return m;
}

std::vector<double> grid_rows(std::size_t rows, std::size_t cols) {
    // Deterministic values in [-2, 2], row r column c at index r * cols + c; index 1, for example,
    // is 2 sin(0.37), about 0.72, so rows fall on both sides of the thresholds.
    std::vector<double> v(rows * cols);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = std::sin(static_cast<double>(i) * 0.37) * 2.0;
    return v;
}

std::vector<double> row_of(const std::vector<double>& v, std::size_t cols, std::size_t r) {
    // Copies row r out of the row-major buffer; the casts to long feed the iterator arithmetic.
    return {v.begin() + static_cast<long>(r * cols), v.begin() + static_cast<long>((r + 1) * cols)};
}

TEST(BoosterPredict, StumpFlatGeneralAndKeptEnsemblePathsAgreeBitForBitWithTheTreeSum) {
    const std::vector<double> x = grid_rows(257, 2);
    const Model stumps = stump_model();
    const Model axes = axis_model();
    const Model general = general_model();
    // Guards the premise that the general model cannot use the flat evaluator and so takes a
    // different path from axes.
    ASSERT_FALSE(general.build_flat_trees().has_value());
    const std::vector<double> by_stumps = stumps.predict_arrays(dense_arrays(257, 2, x));
    const std::vector<double> by_flat = axes.predict_arrays(dense_arrays(257, 2, x));
    const std::vector<double> by_general = general.predict_arrays(dense_arrays(257, 2, x));
    // Runs a flat ensemble built once and held by the caller, rather than one built inside
    // predict_arrays.
    const std::vector<double> by_kept = predict_rows_parallel(*axes.build_flat_trees(), 257, 2, x);
    for (std::size_t r = 0; r < 257; ++r) {
        const std::vector<double> row = row_of(x, 2, r);
        EXPECT_EQ(by_stumps[r], expected_raw(stumps, row)) << r;
        EXPECT_EQ(by_flat[r], expected_raw(axes, row)) << r;
        // The general and kept results are compared with the flat one, which the line above ties
        // to the reference sum.
        EXPECT_EQ(by_general[r], by_flat[r]) << r;
        EXPECT_EQ(by_kept[r], by_flat[r]) << r;
    }
}

TEST(BoosterPredict, ChunkedFlatEvaluatorGivesTheRowMapValues) {
    std::vector<Tree> trees;
    // 32 depth-two trees cycling their split columns through 0, 1, 2 with thresholds from -1.0 (t
    // = 0) to 2.1 (t = 31), so each tree routes the rows differently.
    for (int t = 0; t < 32; ++t)
        trees.push_back(tree_of(branch(axis(t % 3, 0.1 * t - 1.0),
                                       branch(axis((t + 1) % 3, -0.5), leaf(0.01 * t), leaf(-0.3)),
                                       leaf(0.2 + 0.001 * t))));
    const Model m = model_of(std::move(trees), 3, -0.25, 0.05);
    const FlatTreeEnsemble e = *m.build_flat_trees();
    // Row counts just below, at and well above ten thousand.
    for (std::size_t rows : {9999u, 10000u, 40000u}) {
        const std::vector<double> x = grid_rows(rows, 3);
        const std::vector<double> out = predict_rows_parallel(e, rows, 3, x);
        // Every 997th row is checked against the reference; for 9999 rows the last sampled row is
        // 9970, so the final row is checked on its own below.
        for (std::size_t r = 0; r < rows; r += 997)
            EXPECT_EQ(out[r], expected_raw(m, row_of(x, 3, r))) << rows << " row " << r;
        EXPECT_EQ(out[rows - 1], expected_raw(m, row_of(x, 3, rows - 1)));
        // The parallel output must also match predict_arrays element for element over the whole
        // batch.
        EXPECT_EQ(out, m.predict_arrays(dense_arrays(rows, 3, x)));
    }
}

TEST(BoosterPredict, Expm1TransformAppliesOnEveryPathButNotToAdditiveTerms) {
    const std::vector<double> x = grid_rows(40, 2);
    std::vector<Model> models{stump_model(), axis_model(), general_model(),
                              model_of({tree_of(leaf(2.0)), tree_of(leaf(4.0))}, 2, 1.0, 0.5)};
    for (Model& m : models) {
        // Setting the transform after building must reach whichever evaluator the model picks.
        m.prediction_transform = PredictionTransform::Expm1;
        const std::vector<double> out = m.predict_arrays(dense_arrays(40, 2, x));
        for (std::size_t r = 0; r < 40; ++r)
            EXPECT_EQ(out[r], std::expm1(expected_raw(m, row_of(x, 2, r))));
    }
    // Unlike the untransformed 4.0 in the constant-model test, the constant prediction here
    // carries the transform.
    EXPECT_EQ(models[3].constant_prediction(), std::expm1(4.0));
    // Additive output holds, per row, the initial value followed by each tree's scaled term: 40
    // rows times three columns, row-major.
    const std::vector<double> additive = models[0].predict_additive_arrays(dense_arrays(40, 2, x));
    ASSERT_EQ(additive.size(), 40u * 3u);
    // The initial value 0.3 appears untransformed even though the model carries Expm1.
    EXPECT_EQ(additive[0], 0.3);
    // Each tree's term is the learning rate times that tree's leaf for the row, not a running sum.
    EXPECT_EQ(additive[1], 0.1 * walk(models[0].trees[0].root, row_of(x, 2, 0)));
    EXPECT_EQ(additive[2], 0.1 * walk(models[0].trees[1].root, row_of(x, 2, 0)));
    // A model without trees predicts its transformed initial value.
    Model empty = model_of({}, 2, 0.5, 0.1);
    empty.prediction_transform = PredictionTransform::Expm1;
    EXPECT_EQ(empty.predict_arrays(dense_arrays(40, 2, x)), std::vector<double>(40, std::expm1(0.5)));
}

TEST(BoosterPredict, MatrixCpuEvaluatorSumsTheTreesFromZeroThenAddsTheInitialValue) {
    const std::vector<double> x = grid_rows(30, 2);
    // The same values as a feature matrix, so matrix and array evaluations can be compared.
    const FeatureMatrix matrix = FeatureMatrix::from_flat(30, 2, x);
    // Axis-only trees take the packed walk, the fuzzy-wrapped ones the tree walk, and a split beyond the
    // matrix's width reads a missing value (missing goes left here).
    Model beyond = axis_model();
    // Column 4 is outside the two-column matrix, so every row reads missing, goes left and adds
    // 0.125 x 0.1.
    beyond.trees.push_back(tree_of(branch(axis(4, 0.0, true), leaf(0.125), leaf(-8.0))));
    for (const Model& m : {axis_model(), general_model(), beyond}) {
        const std::vector<double> out = m.predict_dataset(matrix);
        for (std::size_t r = 0; r < 30; ++r) {
            const std::vector<double> row = row_of(x, 2, r);
            // Sums the scaled tree outputs from zero and adds init_prediction last, the order the
            // test name asserts for this evaluator; it can round differently from expected_raw.
            double s = 0.0;
            for (const Tree& t : m.trees)
                s += walk(t.root, row) * m.learning_rate;
            EXPECT_EQ(out[r], m.init_prediction + s) << r;
        }
        // Naming the "cpu" backend explicitly gives the same vector as the default choice.
        EXPECT_EQ(m.predict_with_backend_name(matrix, "cpu"), out);
    }
    const Model m = axis_model();
    // The matrix and array forms of the additive output agree.
    EXPECT_EQ(m.predict_additive(matrix), m.predict_additive_arrays(dense_arrays(30, 2, x)));
    // An unsupported backend name is refused; rfind at position 0 checks that the text begins with
    // "invalid input: ".
    EXPECT_EQ(error_text([&] { m.predict_with_backend_name(matrix, "cuda"); }).rfind("invalid input: ", 0),
              0u);
}

TEST(BoosterPredict, AcceleratorSumsInSinglePrecisionFromSixteenThousandThreeHundredEightyFourCells) {
    // Two trees: three terms per row. 5461 rows make 16383 cells, 5462 rows 16386.
    Model m = model_of({tree_of(leaf(0.0)), tree_of(leaf(0.0))}, 1, 0.1, 0.5);
    // Records a training configuration whose backend selection picked "metal", which
    // predict_dataset then consults.
    m.training_config = TrainingConfigMetadata{};
    m.training_config->backend = accelerator::BackendSelection{"metal", "metal", {"cpu", "metal"}};
    const FeatureMatrix small = FeatureMatrix::from_flat(5461, 1, std::vector<double>(5461, 1.0));
    const FeatureMatrix large = FeatureMatrix::from_flat(5462, 1, std::vector<double>(5462, 1.0));
    // Below the threshold the double sum 0.1 + 0 + 0 stays exactly 0.1.
    EXPECT_EQ(m.predict_dataset(small), std::vector<double>(5461, 0.1));
    // From 16386 cells on, the sum runs in float, so 0.1 comes back as its nearest float widened
    // to double.
    EXPECT_EQ(m.predict_dataset(large), std::vector<double>(5462, static_cast<double>(0.1f)));
    m.prediction_transform = PredictionTransform::Expm1;
    // The transform applies to the widened single-precision sum.
    EXPECT_EQ(m.predict_dataset(large)[7], std::expm1(static_cast<double>(0.1f)));
    // A recorded "cpu" selection never asks the accelerator; nor does a model without trees.
    m.training_config->backend->selected = "cpu";
    // Once the selection reads "cpu" the sum is in double again, so expm1 gets exactly 0.1.
    EXPECT_EQ(m.predict_dataset(large)[0], std::expm1(0.1));
    Model empty = model_of({}, 1, 0.1, 0.5);
    // An empty model given an explicit metal selection returns its initial value 0.1 in double.
    EXPECT_EQ(empty.predict_raw_auto_backend(large, {"metal", "metal", {"cpu", "metal"}})[0], 0.1);
}

TEST(BoosterPredict, ArrayValidationReportsTheFirstFailingCheck) {
    const Model three = model_of({tree_of(branch(axis(0, 0.0), leaf(1.0), leaf(2.0)))}, 3, 0.0, 1.0);
    const Model one = model_of({tree_of(branch(axis(0, 0.0), leaf(1.0), leaf(2.0)))}, 1, 0.0, 1.0);
    const std::vector<double> five(5, 1.0), six(6, 1.0), two(2, 1.0);
    std::vector<double> with_nan(2, 1.0);
    with_nan[1] = std::nan("");
    // One sparse column of offsets against two columns of ids, a mismatch the "nan first" case
    // must not report.
    const std::vector<std::vector<std::size_t>> one_offsets{{0, 0, 0}};
    const std::vector<std::vector<std::uint64_t>> two_ids{{}, {}};
    struct Case {
        std::string name;
        const Model* model;
        PredictionArrays x;
        std::string message;
    };
    // Against two rows and the two ids of ids2: short_offsets has 2 entries where 3 are needed,
    // shifted starts at 1 instead of 0, and falling spans 0 to 2 but drops from 3 to 2.
    std::vector<std::vector<std::size_t>> short_offsets{{0, 2}}, shifted{{1, 1, 2}}, falling{{0, 3, 2}};
    std::vector<std::vector<std::uint64_t>> ids2{{4, 5}};
    // Where a case breaks more than one rule its message shows which check runs first: a 3x2 shape
    // with five values is reported as a shape error, not a width error, and the NaN is reported
    // before the column-count mismatch.
    const Case cases[] = {
        {"shape", &three, {3, 2, five, {}, {}}, "invalid input: matrix shape 3x2 does not match 5 values"},
        {"width", &three, {3, 2, six, {}, {}}, "invalid input: X has 2 features, but model expects 3"},
        {"nan first",
         &one,
         {2, 1, with_nan, one_offsets, two_ids},
         "invalid input: dataset values must be finite"},
        {"column counts",
         &one,
         {2, 1, two, one_offsets, two_ids},
         "invalid input: sparse_offsets and sparse_ids must contain the same number of columns"},
        {"rows + 1",
         &one,
         {2, 1, two, short_offsets, ids2},
         "invalid input: sparse_offsets column 0 must have rows + 1 entries"},
        {"span",
         &one,
         {2, 1, two, shifted, ids2},
         "invalid input: sparse_offsets column 0 must span sparse_ids exactly"},
        {"order",
         &one,
         {2, 1, two, falling, ids2},
         "invalid input: sparse_offsets column 0 must be non-decreasing"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_text([&] { c.model->predict_arrays(c.x); }), c.message) << c.name;
    // The dense check alone, given a correct shape, reports the width mismatch.
    EXPECT_EQ(error_text([&] { three.validate_dense_prediction_arrays(3, 2, six); }),
              "invalid input: X has 2 features, but model expects 3");
}

TEST(BoosterPredict, ListValuedSparseSplitsNeedSparseSetsAndRouteByTheIdLists) {
    // One list-valued sparse split on column 0 listing ids 7 and 9; initial value 0.5 and rate 1.0
    // put the outputs at 1.5 and -0.5.
    const Model m = model_of({tree_of(branch(sparse_list(0, {7, 9}), leaf(1.0), leaf(-1.0)))}, 1, 0.5, 1.0);
    EXPECT_TRUE(m.requires_sparse_sets());
    // Such splits have no flat form.
    EXPECT_FALSE(m.build_flat_trees().has_value());
    EXPECT_FALSE(stump_model().requires_sparse_sets());
    const std::vector<double> x{0.0, 0.0, 0.0};
    const std::string needs =
        "invalid input: prediction requires sparse_sets for a model with list-valued sparse splits";
    // Arrays, matrix and additive entry points all refuse a model needing sets when none are
    // given.
    EXPECT_EQ(error_text([&] { m.predict_arrays(dense_arrays(3, 1, x)); }), needs);
    EXPECT_EQ(error_text([&] { m.predict_dataset(FeatureMatrix::from_flat(3, 1, x)); }), needs);
    EXPECT_EQ(error_text([&] { m.predict_additive(FeatureMatrix::from_flat(3, 1, x)); }), needs);
    const std::vector<std::vector<std::size_t>> offsets{{0, 1, 1, 3}};
    // Offsets {0, 1, 1, 3} cut the ids into row 0: {9}, row 1: {} and row 2: {1, 7}; the rows
    // sharing an id with {7, 9} go left to 1.5, the empty row goes right to -0.5.
    const std::vector<std::vector<std::uint64_t>> ids{{9, 1, 7}};
    EXPECT_EQ(m.predict_arrays({3, 1, x, offsets, ids}), (std::vector<double>{1.5, -0.5, 1.5}));
    const FeatureMatrix matrix =
        FeatureMatrix::with_sparse_sets(FeatureMatrix::from_flat(3, 1, x), {{{9}, {}, {1, 7}}});
    EXPECT_EQ(m.predict_dataset(matrix), (std::vector<double>{1.5, -0.5, 1.5}));
}

TEST(BoosterPredict, TreesReadingBeyondTheRowWidthSeeAMissingValueOrAreRefused) {
    // Loaded from outside: feature_count 2, but a split on column 5 (missing goes left).
    const Model m = model_of({tree_of(branch(axis(5, 0.0, true), leaf(3.0), leaf(-3.0))),
                              tree_of(branch(axis(0, 0.0), leaf(1.0), leaf(2.0)))},
                             2, 0.0, 1.0);
    const std::vector<double> x{-1.0, 0.0, 1.0, 0.0};
    // Column 5 is missing on both rows (-1, 0) and (1, 0) and goes left to 3.0; the second tree
    // adds 1.0 for x = -1 and 2.0 for x = 1, giving 4.0 and 5.0.
    EXPECT_EQ(m.predict_arrays(dense_arrays(2, 2, x)), (std::vector<double>{4.0, 5.0}));
    // A flat form can still be built here, but the row predictor refuses a tree indexing past the
    // data width, while predict_arrays above treats the column as missing.
    EXPECT_EQ(error_text([&] { predict_rows_parallel(*m.build_flat_trees(), 2, 2, x); }),
              "invalid input: tree uses feature index 5, but the data have 2 features");
    // With six columns the index would fit, but 2 x 6 needs twelve values and four are given, so
    // the shape error is reported.
    EXPECT_EQ(error_text([&] { predict_rows_parallel(*m.build_flat_trees(), 2, 6, x); }),
              "invalid input: matrix shape 2x6 does not match 4 values");
}

TEST(BoosterPredict, ConstantModelsAndFlatFormsFollowTheTreeShapes) {
    // 1.0 + 0.5 x 2 + 0.5 x 4 = 4.0 for every row, returned without a transform.
    const Model constant = model_of({tree_of(leaf(2.0)), tree_of(leaf(4.0))}, 2, 1.0, 0.5);
    EXPECT_EQ(constant.constant_prediction(), 4.0);
    // A tree with a split makes the output depend on the row, so there is no constant.
    EXPECT_FALSE(stump_model().constant_prediction().has_value());
    const FlatTreeEnsemble e = *axis_model().build_flat_trees();
    ASSERT_EQ(e.trees.size(), 3u);
    // The third tree packs its two branches and three leaves into five entries.
    EXPECT_EQ(e.trees[2].size(), 5u);
    // Matches the two columns the trees read.
    EXPECT_EQ(e.required_cols, 2u);
    const Model linear =
        model_of({tree_of(branch(axis(0, 0.0), linear_leaf(1.0, {2.0}, {0}), leaf(0.0)))}, 1, 0, 1);
    // A linear leaf rules out the flat form.
    EXPECT_FALSE(linear.build_flat_trees().has_value());
    // A linear leaf takes the general walk: 1 + 2 x (-1) for the first row.
    EXPECT_EQ(linear.predict_arrays(dense_arrays(2, 1, std::vector<double>{-1.0, 3.0})),
              (std::vector<double>{-1.0, 0.0}));
}

} // namespace
} // namespace zandrel::core

namespace zandrel::core {
namespace {

using namespace testing;

// One tree's outputs on every row, against the walk written here, for trees the packed walk takes (axis
// splits within the width, a negative-zero leaf kept as it is) and a tree it leaves to the general walk; a
// tree reading beyond the width is refused as the general walk refuses it.
TEST(TreeOutputs, EveryRowGetsItsLeafAsTheGeneralWalkGivesIt) {
    const std::size_t rows = 700, cols = 2;
    const std::vector<double> values = grid_rows(rows, cols);
    const FeatureMatrix x = FeatureMatrix::from_flat(rows, cols, values);
    // The first tree's -0.0 leaf is reached by rows with column 0 at most 0.25 and column 1 above
    // 0.
    const std::vector<Tree> trees = {
        tree_of(branch(axis(0, 0.25), branch(axis(1, 0.0), leaf(1.3), leaf(-0.0)), leaf(0.11))),
        tree_of(leaf(0.5)),
        tree_of(branch(fuzzy(axis(1, -1.0), 0.0), leaf(-0.3), leaf(0.2))), // no packed form
    };
    for (std::size_t t = 0; t < trees.size(); ++t) {
        // tree_outputs gives one value per row for a single tree; predict_dataset on the tree is
        // the general path.
        const std::vector<double> got = tree_outputs(trees[t], x);
        const std::vector<double> general = predict_dataset(trees[t], x);
        ASSERT_EQ(got.size(), rows);
        for (std::size_t r = 0; r < rows; ++r) {
            const std::vector<double> row(values.begin() + r * cols, values.begin() + (r + 1) * cols);
            const double want = walk(trees[t].root, row);
            ASSERT_EQ(got[r], want) << t << " row " << r;
            // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared separately to
            // catch a lost negative zero.
            ASSERT_EQ(std::signbit(got[r]), std::signbit(want)) << t << " row " << r;
            // The general path's sign must agree as well.
            ASSERT_EQ(std::signbit(got[r]), std::signbit(general[r])) << t << " row " << r;
        }
    }
    const Tree wide = tree_of(branch(axis(5, 0.0), leaf(1.0), leaf(2.0)));
    // Unlike error_text, this catches only CoreError; any other exception leaves the test.
    const auto message = [&](auto call) {
        try {
            call();
        } catch (const CoreError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // The same refusal text the row predictor gives for an index past the width.
    EXPECT_EQ(message([&] { tree_outputs(wide, x); }),
              "invalid input: tree uses feature index 5, but the data have 2 features");
}

} // namespace
} // namespace zandrel::core

/*
 * Exercises classifier prediction on small hand-built models. Margins come from the initial
 * margins plus the learning rate times each round's tree outputs, one tree per margin.
 * Probabilities are a logistic pair for binary models and a softmax across margins for multiclass
 * ones. Labels come from an argmax over the probabilities that picks the last of equal values. The
 * tests check the worked numbers, refusals for mismatched inputs and model shapes, and that a
 * recorded accelerator backend keeps device results within tolerance of the CPU.
 */
#include "core/booster/model/classifier_model.h"

#include "../data_test_support.h"
#include "../tree_support.h"
#include "core/data/matrix.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using testing::axis;
using testing::branch;
using testing::core_error_text;
using testing::leaf;
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

double logistic(double x) {
    return 1.0 / (1.0 + std::exp(-x));
}

// Splits feature 0 at 0, so x = -1 takes the left leaf and x = 1 the right.
Tree split_tree(double left, double right) {
    return Tree{branch(axis(0, 0.0), leaf(left), leaf(right))};
}
Tree constant_tree(double value) {
    return Tree{leaf(value)};
}

// Margins: x = -1 gives 0.5 * (-2) + 0.5 * 1 = -0.5; x = 1 gives 0.5 * 2 + 0.5 * 1 = 1.5.
ClassifierModel binary_model() {
    ClassifierModel m;
    m.objective = ClassificationObjective::BinaryLogLoss;
    m.init_margins = {0.0};
    m.learning_rate = 0.5;
    m.feature_count = 1;
    m.class_values = {0.0, 1.0};
    m.trees.push_back({split_tree(-2, 2)});
    m.trees.push_back({constant_tree(1)});
    return m;
}

// One round; margins [1, ln 2, 0] for x = -1 and [1, ln 2 + 3, 0] for x = 1.
ClassifierModel multiclass_model() {
    ClassifierModel m;
    m.objective = ClassificationObjective::MulticlassLogLoss;
    m.init_margins = {0.0, std::log(2.0), 0.0};
    m.learning_rate = 1.0;
    m.feature_count = 1;
    m.class_values = {10.0, 20.0, 30.0};
    // One tree per class: only the second class's tree depends on x.
    m.trees.push_back({constant_tree(1), split_tree(0, 3), constant_tree(0)});
    return m;
}

FeatureMatrix column(const V& xs) {
    return FeatureMatrix::from_flat(xs.size(), 1, xs);
}

// Order follows IEEE total order: -0.0 ranks below 0.0, a positive NaN above any number, and a
// negative NaN below -inf. On ties the later index wins, as in {0.4, 0.2, 0.4} giving 2.
TEST(ClassifierArgmax, UsesTheTotalOrderAndTheLastOfEqualValues) {
    struct Case {
        V row;
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {{0.5, 0.5}, 1},  {{0.2, 0.7, 0.1}, 1}, {{0.4, 0.2, 0.4}, 2}, {{0.0, -0.0}, 0},
        {{-0.0, 0.0}, 1}, {{1.0, nan}, 1},      {{-nan, -inf}, 1},    {{3.0}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(argmax_index(c.row), c.expected) << c.row.size();
    // The tie picks the second value, 4.0. A class list shorter than the row is refused instead of
    // being indexed past its end.
    EXPECT_EQ(argmax_class(V{0.5, 0.5}, V{3.0, 4.0}), 4.0);
    EXPECT_EQ(core_error_text([] {
                  argmax_class(V{0.1, 0.9}, V{3.0});
              }),
              "invalid input: classifier has 1 class_values, but prediction needs 2");
}

TEST(ClassifierPredict, BinaryMarginsProbabilitiesAndLabels) {
    const ClassifierModel m = binary_model();
    const FeatureMatrix x = column({-1, 1});
    EXPECT_EQ(m.decision_function(x), (V{-0.5, 1.5}));
    const V p = m.predict_proba(x);
    // Binary probabilities come two per row as [1 - p, p], laid out row by row.
    ASSERT_EQ(p.size(), 4u);
    EXPECT_DOUBLE_EQ(p[1], logistic(-0.5));
    EXPECT_DOUBLE_EQ(p[0], 1.0 - logistic(-0.5));
    EXPECT_DOUBLE_EQ(p[3], logistic(1.5));
    EXPECT_EQ(m.predict(x), (V{0.0, 1.0}));

    // Margin 0 gives [0.5, 0.5], and the tie names the second class.
    ClassifierModel even = binary_model();
    even.trees.clear();
    even.class_values = {7.0, 9.0};
    EXPECT_EQ(even.predict_proba(x), (V{0.5, 0.5, 0.5, 0.5}));
    EXPECT_EQ(even.predict(x), (V{9.0, 9.0}));
}

TEST(ClassifierPredict, MulticlassSoftmaxAndTies) {
    const ClassifierModel m = multiclass_model();
    const FeatureMatrix x = column({-1, 1});
    const V margins = m.decision_function(x);
    // Three margins per row, laid out row by row.
    ASSERT_EQ(margins.size(), 6u);
    EXPECT_DOUBLE_EQ(margins[1], std::log(2.0));
    EXPECT_DOUBLE_EQ(margins[4], std::log(2.0) + 3.0);
    const V p = m.predict_proba(x);
    const double e = std::exp(1.0);
    // Row x = -1 has margins [1, ln 2, 0], whose exponentials are [e, 2, 1] with sum e + 3.
    EXPECT_NEAR(p[0], e / (e + 3.0), 1e-15);
    EXPECT_NEAR(p[1], 2.0 / (e + 3.0), 1e-15);
    EXPECT_NEAR(p[2], 1.0 / (e + 3.0), 1e-15);
    EXPECT_NEAR(p[4], 2.0 * std::exp(3.0) / (e + 2.0 * std::exp(3.0) + 1.0), 1e-15);
    // Row 0 picks the first class because e ≈ 2.718 > 2; row 1 picks the second because 2e^3
    // dominates.
    EXPECT_EQ(m.predict(x), (V{10.0, 20.0}));

    ClassifierModel tie = multiclass_model();
    tie.trees.clear();
    // Margins 1, 0, 1 tie the first and last classes, so the last, 30, wins.
    tie.init_margins = {1.0, 0.0, 1.0};
    EXPECT_EQ(tie.predict(x), (V{30.0, 30.0}));
}

TEST(ClassifierPredict, RefusesMismatchedInputsAndModels) {
    const ClassifierModel bin = binary_model();
    EXPECT_EQ(core_error_text([&] {
                  bin.predict(FeatureMatrix::from_flat(1, 2, {0, 0}));
              }),
              "invalid input: X has 2 features, but model expects 1");

    ClassifierModel listed = binary_model();
    // A split on a listed sparse set cannot be evaluated from the dense column alone.
    listed.trees.push_back({Tree{branch(testing::sparse_list(0, {3}), leaf(1), leaf(2))}});
    EXPECT_TRUE(listed.requires_sparse_sets());
    EXPECT_FALSE(bin.requires_sparse_sets());
    EXPECT_EQ(core_error_text([&] { listed.decision_function(column({1})); }),
              "invalid input: prediction requires sparse_sets for a model with list-valued sparse splits");
    const FeatureMatrix with_sets = FeatureMatrix::with_sparse_sets(column({1, 1}), {{{3}, {4}}});
    // Both rows get base margin 1.5. Set {3} takes the left leaf (0.5 × 1) and set {4} the right
    // (0.5 × 2).
    EXPECT_EQ(listed.decision_function(with_sets), (V{1.5 + 0.5, 1.5 + 1.0}));

    // Too few labels for a multiclass model: margins still come, probabilities and labels do not.
    ClassifierModel one_class = multiclass_model();
    one_class.class_values = {0.0};
    EXPECT_EQ(one_class.decision_function(column({1})).size(), 3u);
    for (auto call : {+[](const ClassifierModel& m) { m.predict_proba(column({1})); },
                      +[](const ClassifierModel& m) { m.predict(column({1})); }})
        EXPECT_EQ(core_error_text([&] { call(one_class); }),
                  "invalid input: multiclass_logloss requires at least two classes");
}

TEST(ClassifierPredict, RoundsThatDisagreeWithTheMarginsAreRefusedBeforeIndexing) {
    ClassifierModel extra = binary_model();
    extra.trees[1].push_back(constant_tree(5));
    // validate_rounds gives the same message that decision_function raises before it reads any
    // tree.
    EXPECT_EQ(core_error_text([&] { extra.validate_rounds(); }),
              "invalid input: classifier round 1 holds 2 trees, but the model has 1 init_margins");
    EXPECT_EQ(core_error_text([&] { extra.decision_function(column({1})); }),
              "invalid input: classifier round 1 holds 2 trees, but the model has 1 init_margins");
    ClassifierModel short_round = multiclass_model();
    // Dropping the last tree leaves round 0 one short of the three margins.
    short_round.trees[0].pop_back();
    EXPECT_EQ(core_error_text([&] { short_round.predict(column({1})); }),
              "invalid input: classifier round 0 holds 2 trees, but the model has 3 init_margins");
    // More margins than labels under softmax would name a class that does not exist.
    ClassifierModel wide = multiclass_model();
    wide.class_values = {1.0, 2.0};
    EXPECT_EQ(core_error_text([&] { wide.predict_proba(column({1})); }),
              "invalid input: classifier has 3 init_margins, but 2 class_values");
}

TEST(ClassifierPredict, RecordedBackendSumsLargeInputsOnTheDevice) {
    using Op = accelerator::AcceleratorOperation;
    const std::array ops = {Op::Dense, Op::CsrRowSoftmax};
    // The rest of the test requires the "metal" selection to be granted.
    const auto metal = accelerator::select_backend_for_operations("metal", ops);
    const auto cpu = accelerator::select_backend_for_operations("cpu", ops);
    ASSERT_EQ(metal.selected, "metal");

    // 6000 rows, with every third row at -1, make a matrix large enough for the device path. The
    // two-row matrix stays below the size threshold.
    V xs(6000);
    for (std::size_t i = 0; i < xs.size(); ++i)
        xs[i] = (i % 3 == 0) ? -1.0 : 1.0;
    const FeatureMatrix big = column(xs);
    const FeatureMatrix small = column({-1, 1});
    // Each model is copied, so changing training_config does not affect the next iteration.
    for (ClassifierModel m : {binary_model(), multiclass_model()}) {
        const V on_cpu = m.predict_proba(big);
        m.training_config = ClassifierTrainingConfigMetadata{};
        m.training_config->backend = cpu;
        EXPECT_EQ(m.predict_proba(big), on_cpu); // a "cpu" selection never uses the device
        m.training_config->backend = metal;
        const V on_device = m.predict_proba(big);
        ASSERT_EQ(on_device.size(), on_cpu.size());
        for (std::size_t i = 0; i < on_cpu.size(); ++i)
            ASSERT_NEAR(on_device[i], on_cpu[i], 1e-6) << i;
        // The multiclass softmax ran in 32-bit floats, so it cannot match the CPU bit for bit.
        if (m.objective == ClassificationObjective::MulticlassLogLoss) {
            EXPECT_NE(on_device, on_cpu);
        }
        ClassifierModel plain = m;
        plain.training_config.reset();
        EXPECT_EQ(m.predict_proba(small), plain.predict_proba(small)); // below the size threshold
        EXPECT_EQ(m.predict(big), plain.predict(big));
    }
}

} // namespace
} // namespace zandrel::core

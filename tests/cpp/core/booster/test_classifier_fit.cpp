/*
 * Tests the classifier fit from its start to whole boosting rounds. start_classifier_fit validates
 * configuration, rows and targets and returns the class count, class values, combined weights and
 * initial margins that run_classifier_rounds then consumes; select_classifier_fit_backend resolves
 * the backend that settings and stump_settings record before either runs. Separate tests cover the
 * accelerator operations a fit requests, the Newton targets built from gradient pairs, and the
 * device softmax path against MulticlassLogLossObjective. The round tests check binary Newton
 * steps worked by hand and one tree per class per round for multiclass.
 */
#include "core/booster/fit/classifier_fit.h"
#include "core/booster/fit/objective_fit.h"

#include "../data_test_support.h"
#include "accelerator/error.h"
#include "core/data/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using testing::core_error_text;
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Three rounds, depth two, one sample per leaf, backend resolved to "cpu"; other settings keep
// their defaults.
ClassifierTrainingConfigMetadata settings(ClassificationObjective objective, std::uint64_t class_count) {
    ClassifierConfig c;
    c.n_estimators = 3;
    c.learning_rate = 0.1;
    c.max_depth = 2;
    c.min_samples_leaf = 1;
    c.linear_lambda_l2 = 1.0;
    c.objective = objective;
    c.class_count = class_count;
    return select_classifier_fit_backend(c, "cpu");
}

// n rows of one feature, x = 0, 1, ..., n - 1.
FeatureMatrix rows_of(std::size_t n) {
    V xs(n);
    for (std::size_t i = 0; i < n; ++i)
        xs[i] = static_cast<double>(i);
    return FeatureMatrix::from_flat(n, 1, xs);
}

// A graph with the given node count and no edges, every indptr entry being zero, run for one
// iteration.
GraphLeafSmoothing smoothing_of(std::uint64_t nodes, double lambda) {
    GraphLeafSmoothing s;
    s.graph.node_count = nodes;
    s.graph.indptr.assign(nodes + 1, 0);
    s.lambda = lambda;
    s.iterations = 1;
    return s;
}

TEST(ClassifierFitStart, ChecksRunInOrderWithTheirMessages) {
    using C = ClassifierTrainingConfigMetadata;
    const auto bin = settings(ClassificationObjective::BinaryLogLoss, 2);
    const auto multi = settings(ClassificationObjective::MulticlassLogLoss, 2);
    struct Case {
        const char* label;
        C config;
        std::function<void(C&)> change;
        V y;
        std::string message;
    };
    // Four valid targets for the four rows below; each case changes a single setting or target
    // from this valid base, so its message names that rule.
    const V ok = {0, 1, 0, 1};
    const std::vector<Case> cases = {
        {"rounds", bin, [](C& c) { c.n_estimators = 0; }, ok, "n_estimators must be positive"},
        {"rate zero", bin, [](C& c) { c.learning_rate = 0.0; }, ok,
         "learning_rate must be positive and finite"},
        {"rate NaN", bin, [](C& c) { c.learning_rate = nan; }, ok,
         "learning_rate must be positive and finite"},
        {"leaf size", bin, [](C& c) { c.min_samples_leaf = 0; }, ok, "min_samples_leaf must be positive"},
        {"gain", bin, [](C& c) { c.min_gain = -1; }, ok, "min_gain must be finite and non-negative"},
        {"constant l2", bin, [](C& c) { c.constant_lambda_l2 = inf; }, ok,
         "constant_lambda_l2 must be finite and non-negative"},
        {"linear l2", bin, [](C& c) { c.linear_lambda_l2 = -0.5; }, ok,
         "linear_lambda_l2 must be finite and non-negative"},
        {"bandwidth", bin, [](C& c) { c.fuzzy_bandwidth = nan; }, ok,
         "fuzzy_bandwidth must be finite and non-negative"},
        {"linear features", bin, [](C& c) { c.linear_leaf_features = {1}; }, ok,
         "linear_leaf_features contains an out-of-range feature index"},
        {"class weight", bin,
         [](C& c) {
             c.class_weights = {1, -1};
         },
         ok, "class_weights must be finite and non-negative"},
        {"smoothing nodes", bin, [](C& c) { c.graph_leaf_smoothing = smoothing_of(3, 1); }, ok,
         "graph leaf smoothing node_count 3 must match training row count 4"},
        {"smoothing lambda", bin, [](C& c) { c.graph_leaf_smoothing = smoothing_of(4, -1); }, ok,
         "graph leaf smoothing lambda must be finite and non-negative"},
        {"smoothing leaves", bin,
         [](C& c) {
             // Smoothing is refused with linear leaves here and with fuzzy routing in the next
             // case.
             c.graph_leaf_smoothing = smoothing_of(4, 1);
             c.leaf_predictor = LeafPredictorKind::Linear;
         },
         ok, "graph_leaf_smoothing requires constant leaves"},
        {"smoothing routing", bin,
         [](C& c) {
             c.graph_leaf_smoothing = smoothing_of(4, 1);
             c.fuzzy = true;
         },
         ok, "graph_leaf_smoothing requires hard routing"},
        {"rows", bin, [](C&) {}, {0, 1, 0}, "X row count must match y length"},
        {"binary three classes", bin, [](C&) {}, {0, 1, 2, 0}, "binary_logloss requires exactly two classes"},
        {"multiclass one class",
         multi,
         [](C& c) { c.class_count = 1; },
         {0, 0, 0, 0},
         "multiclass_logloss requires at least two classes"},
        {"class weight length",
         multi,
         [](C& c) {
             // Targets {0, 1, 2, 0} raise the configured count of 2 to three classes, so two
             // weights are too few.
             c.class_weights = {1, 2};
         },
         {0, 1, 2, 0},
         "class_weights has length 2, but classifier has 3 classes"},
        {"negative id",
         bin,
         [](C&) {},
         {0, 1, -1, 0},
         "classifier targets must be finite non-negative integer class ids"},
        {"fractional id",
         multi,
         [](C&) {},
         {0, 1, 1.5, 0},
         "classifier targets must be finite non-negative integer class ids"},
        {"huge id", multi, [](C&) {}, {0, 1, 1e30, 0}, "classifier target class id is out of range"},
        {"one class present",
         bin,
         [](C&) {},
         {1, 1, 1, 1},
         "classifier targets must contain at least two classes"},
    };
    const FeatureMatrix x = rows_of(4);
    for (const auto& c : cases) {
        C config = c.config;
        c.change(config);
        // Every expected message carries the "invalid input: " prefix.
        EXPECT_EQ(core_error_text([&] { start_classifier_fit(config, x, c.y, std::nullopt); }),
                  "invalid input: " + c.message)
            << c.label;
    }
    // A matrix always has a row, so only the id check itself meets an empty list.
    EXPECT_EQ(core_error_text([] { validate_class_ids(V{}, 2); }),
              "invalid input: classifier targets must not be empty");
}

TEST(ClassifierFitStart, ResolvesClassesWeightsAndInitialMargins) {
    // Targets {0, 1} with five configured classes: K = 5, and the classes never seen start at ln(1e-12 / T).
    const auto five = start_classifier_fit(settings(ClassificationObjective::MulticlassLogLoss, 5),
                                           rows_of(4), V{0, 1, 1, -0.0}, std::nullopt);
    // K = 5 from the configuration, above the two classes present.
    EXPECT_EQ(five.class_count, 5u);
    EXPECT_EQ(five.class_values, (V{0, 1, 2, 3, 4}));
    EXPECT_EQ(five.objective->output_dimension(), 5u);
    ASSERT_EQ(five.init_margins.size(), 5u);
    // Classes 0 and 1 each hold two of four targets, -0.0 counting as class 0, so both start at
    // ln(0.5).
    EXPECT_DOUBLE_EQ(five.init_margins[0], std::log(0.5));
    EXPECT_DOUBLE_EQ(five.init_margins[1], std::log(0.5));
    // With T = 4 rows the unseen classes start at ln(2.5e-13).
    EXPECT_DOUBLE_EQ(five.init_margins[4], std::log(1e-12 / 4.0));

    // Class weights multiply sample weights: w = (2, 1, 1, 1) x (1, 3)[y].
    auto weighted_settings = settings(ClassificationObjective::BinaryLogLoss, 0);
    weighted_settings.class_weights = {1.0, 3.0};
    const V sample = {2, 1, 1, 1};
    const auto weighted = start_classifier_fit(weighted_settings, rows_of(4), V{0, 1, 0, 1}, sample);
    EXPECT_EQ(weighted.class_count, 2u);
    // (2 x 1, 1 x 3, 1 x 1, 1 x 3).
    EXPECT_EQ(weighted.weights, (V{2, 3, 1, 3}));
    // p = 6 / 9, so the starting margin is ln 2.
    ASSERT_EQ(weighted.init_margins.size(), 1u);
    // Binary keeps one margin, the log-odds of class 1: ln((6/9) / (3/9)) = ln 2.
    EXPECT_DOUBLE_EQ(weighted.init_margins[0], std::log(2.0));

    // With a configured 0 the largest finite target 6.7 gives seven classes; the NaN and -3 do not
    // count.
    EXPECT_EQ(resolve_class_count(ClassificationObjective::MulticlassLogLoss, 0, V{0, 6.7, nan, -3}), 7u);
}

TEST(ClassifierFitBackend, NamesTheOperationsTheFitNeeds) {
    using Op = accelerator::AcceleratorOperation;
    ClassifierConfig c;
    // A default configuration needs only Dense.
    EXPECT_EQ(classifier_fit_operations(c), (std::vector<Op>{Op::Dense}));
    c.objective = ClassificationObjective::MulticlassLogLoss;
    c.graph_leaf_smoothing = smoothing_of(2, 1);
    // Multiclass adds CsrRowSoftmax and graph smoothing adds CsrDiffusion, in that order.
    EXPECT_EQ(classifier_fit_operations(c),
              (std::vector<Op>{Op::Dense, Op::CsrRowSoftmax, Op::CsrDiffusion}));
    c.class_count = 4;
    // Resolving keeps the class count and smoothing and records the selected backend.
    const auto resolved = select_classifier_fit_backend(c, "cpu");
    ASSERT_TRUE(resolved.backend.has_value());
    EXPECT_EQ(resolved.backend->selected, "cpu");
    EXPECT_EQ(resolved.class_count, 4u);
    EXPECT_TRUE(resolved.graph_leaf_smoothing.has_value());

    // The fit's failure text for an unknown backend must equal the accelerator's own message for
    // the same name.
    std::string expected;
    try {
        const std::vector<Op> ops = {Op::Dense};
        accelerator::select_backend_for_operations("no-such-device", ops);
    } catch (const accelerator::AcceleratorError& e) {
        expected = e.what();
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(core_error_text([] { select_classifier_fit_backend(ClassifierConfig{}, "no-such-device"); }),
              expected);
}

TEST(ClassifierFitSteps, NewtonTargetsFloorTheHessian) {
    // Groups of two pairs; index 0 reads (-1, 0.5), (2, 0), (1, NaN) and index 1 reads (9, 9) each
    // time.
    const std::vector<GradientPair> pairs = {{-1, 0.5}, {9, 9}, {2, 0}, {9, 9}, {1, nan}, {9, 9}};
    const NewtonTargets t = newton_targets(pairs, 2, 0);
    // Targets are -g / h with h floored at 1e-12: -(-1) / 0.5 = 2, and the zero and NaN hessians
    // both become 1e-12.
    EXPECT_EQ(t.targets, (V{2.0, -2.0 / 1e-12, -1.0 / 1e-12}));
    // The weights are the floored hessians.
    EXPECT_EQ(t.weights, (V{0.5, 1e-12, 1e-12}));
    // -9 / 9 = -1 for each pair at index 1.
    EXPECT_EQ(newton_targets(pairs, 2, 1).targets, (V{-1, -1, -1}));
}

TEST(ClassifierFitSteps, DeviceSoftmaxAgreesWithTheObjective) {
    using Op = accelerator::AcceleratorOperation;
    const std::vector<Op> ops = {Op::Dense, Op::CsrRowSoftmax};
    const auto metal = accelerator::select_backend_for_operations("metal", ops);
    const auto cpu = accelerator::select_backend_for_operations("cpu", ops);
    // The CPU backend never takes the device softmax.
    EXPECT_FALSE(multiclass_on_backend(cpu, 100000, 3));
    // The threshold is on rows times classes: 8192 x 2 reaches it where 5461 x 3 falls one short.
    EXPECT_FALSE(multiclass_on_backend(metal, 5461, 3)); // 16383 raw values
    EXPECT_TRUE(multiclass_on_backend(metal, 8192, 2));  // 16384

    const std::size_t n = 8192, k = 2;
    V raw(n * k), y(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Class-0 margins vary with i, class-1 margins stay at -0.5, labels alternate and weights
        // cycle 1, 2, 3, so gradients differ across rows.
        raw[i * k] = 0.001 * static_cast<double>(i % 97);
        raw[i * k + 1] = -0.5;
        y[i] = static_cast<double>(i % 2);
        w[i] = 1.0 + static_cast<double>(i % 3);
    }
    const MulticlassLogLossObjective objective(k);
    const auto expected = objective.gradients(y, raw, w, {});
    const auto got = multiclass_gradients_on_backend(metal, raw, y, w, k);
    ASSERT_EQ(got.size(), expected.size());
    // Device results are compared within 1e-6, not exactly.
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i].gradient, expected[i].gradient, 1e-6) << i;
        ASSERT_NEAR(got[i].hessian, expected[i].hessian, 1e-6) << i;
    }
    // The device loss reports the name "logloss" and matches the objective's evaluation.
    const auto metric = multiclass_logloss_on_backend(metal, raw, y, k);
    EXPECT_EQ(metric.name, "logloss");
    EXPECT_NEAR(metric.value, objective.evaluate(y, raw, {}).value, 1e-6);
}

} // namespace
} // namespace zandrel::core

namespace zandrel::core {
namespace {

// Twenty rows x = 0..19 with class 1 from x = 10 on: one depth-1 split separates them.
ClassifierTrainingConfigMetadata stump_settings(ClassificationObjective objective,
                                                std::uint64_t class_count) {
    ClassifierConfig c;
    // Two rounds at rate 0.5 with depth-one axis splits.
    c.n_estimators = 2;
    c.learning_rate = 0.5;
    c.max_depth = 1;
    c.min_samples_leaf = 1;
    c.linear_lambda_l2 = 1.0;
    c.splitters = {SplitterKind::of(SplitterKind::Tag::Axis)};
    c.objective = objective;
    c.class_count = class_count;
    return select_classifier_fit_backend(c, "cpu");
}

V step_targets() {
    V y(20);
    for (std::size_t i = 0; i < 20; ++i)
        y[i] = i >= 10 ? 1.0 : 0.0;
    return y;
}

TEST(ClassifierRoundsTest, BinaryRoundsTakeNewtonStepsWorkedByHand) {
    const auto config = stump_settings(ClassificationObjective::BinaryLogLoss, 2);
    const FeatureMatrix x = rows_of(20);
    const V y = step_targets();
    const auto start = start_classifier_fit(config, x, y, std::nullopt);
    // Balanced classes give p = 0.5, so the starting log-odds margin is 0.
    EXPECT_EQ(start.init_margins, V{0.0});
    std::size_t finished = 0;
    // The callback runs once for each finished tree; the multiclass test passes nullptr instead.
    const auto rounds = run_classifier_rounds(config, x, y, start, [&](Tree&) { ++finished; });
    ASSERT_EQ(rounds.trees.size(), 2u);
    // trees holds one entry per round with one tree per class; binary grows one.
    ASSERT_EQ(rounds.trees[0].size(), 1u);
    EXPECT_EQ(finished, 2u);
    // Round 1 from p = 0.5: g = -+0.5, h = 0.25, so the leaves are -2 and +2 and the margins -1 and +1.
    const V first = predict_dataset(rounds.trees[0][0], x);
    EXPECT_DOUBLE_EQ(first[0], -2.0);
    EXPECT_DOUBLE_EQ(first[19], 2.0);
    // Metrics come one per round, computed after that round's trees are added.
    EXPECT_EQ(rounds.metrics[0].name, "logloss");
    EXPECT_NEAR(rounds.metrics[0].value, 0.31326168751822286, 1e-15); // ln(1 + e^-1)
    // Round 2 from p = sigmoid(-1): the leaf is -(1 + e^-1), the margin -1.68394, the loss ln(1 +
    // e^-1.68394).
    const V second = predict_dataset(rounds.trees[1][0], x);
    EXPECT_NEAR(second[0], -1.3678794411714423, 1e-12);
    EXPECT_NEAR(second[19], 1.3678794411714423, 1e-12);
    EXPECT_NEAR(rounds.metrics[1].value, 0.1702836908344063, 1e-12);
}

TEST(ClassifierRoundsTest, MulticlassGrowsOneTreePerClassEveryRound) {
    // Targets {0, 1} with five configured classes: five trees per round.
    const auto config = stump_settings(ClassificationObjective::MulticlassLogLoss, 5);
    const FeatureMatrix x = rows_of(20);
    const V y = step_targets();
    const auto start = start_classifier_fit(config, x, y, std::nullopt);
    const auto rounds = run_classifier_rounds(config, x, y, start, nullptr);
    ASSERT_EQ(rounds.trees.size(), 2u);
    // Five trees per round, one per configured class, including the three absent from the targets.
    EXPECT_EQ(rounds.trees[0].size(), 5u);
    EXPECT_EQ(rounds.trees[1].size(), 5u);
    // The loss falls from round one to round two.
    EXPECT_LT(rounds.metrics[1].value, rounds.metrics[0].value);
    // The starting loss: classes 0 and 1 start at ln(1/2), the others at ln(1e-12 / 20).
    const MulticlassLogLossObjective objective(5);
    V raw;
    for (std::size_t i = 0; i < 20; ++i)
        raw.insert(raw.end(), start.init_margins.begin(), start.init_margins.end());
    // The starting loss must exceed the loss after round one.
    EXPECT_GT(objective.evaluate(y, raw, {}).value, rounds.metrics[0].value);
}

} // namespace
} // namespace zandrel::core

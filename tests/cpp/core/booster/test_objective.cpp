/*
 * Exercises the binary and multiclass log-loss objectives: the factory's constant answers, the
 * shared Newton leaf step, input validation, starting raw predictions, gradients, evaluation and
 * the sigmoid and row-softmax transforms. Multiclass raw predictions are row-major with K values
 * per target, and gradients come back in that order. Validation runs in a fixed order so the first
 * failing check decides the message, which the case table pins down. The two const objectives at
 * namespace scope are shared by every test.
 */
#include "core/booster/objective/objective.h"

#include "../data_test_support.h"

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

const BinaryLogLossObjective binary;
const MulticlassLogLossObjective three_classes(3);

TEST(ObjectiveTable, AnswersItsConstantOperations) {
    const auto mc = make_classification_objective(true, 3);
    const auto bin = make_classification_objective(false, 0);
    EXPECT_EQ(bin->name(), "binary_logloss");
    EXPECT_EQ(bin->task(), ObjectiveTask::Binary);
    EXPECT_EQ(bin->output_dimension(), 1u);
    EXPECT_EQ(bin->output_transform(), OutputTransform::Sigmoid);
    EXPECT_EQ(mc->name(), "multiclass_logloss");
    // Task and transform are compared as the integer 2, the same code apply_output_transform takes
    // for softmax below.
    EXPECT_EQ(static_cast<int>(mc->task()), 2);
    EXPECT_EQ(mc->output_dimension(), 3u);
    EXPECT_EQ(static_cast<int>(mc->output_transform()), 2);
    EXPECT_EQ(make_classification_objective(true, 5)->output_dimension(), 5u);
    EXPECT_EQ(core_error_text([] { make_classification_objective(true, 1); }),
              "invalid input: multiclass_logloss requires at least two classes");
}

TEST(ObjectiveLeafValue, IsTheNewtonStepWithItsDenominator) {
    struct Case {
        double g, h, l2, value, denominator;
    };
    // Each case is {g, h, l2, value, denominator}: the value is -g / (h + l2) when that sum is
    // positive, e.g. -4 / 2 = -2 and 4 / 4 = 1, and 0 when it is zero or negative, while the
    // denominator is returned either way.
    const std::vector<Case> cases = {
        {4, 1, 1, -2, 2}, {4, 0, 0, 0, 0}, {4, -2, 1, 0, -1},
        {-4, 3, 1, 1, 4}, {5, 0, 0, 0, 0}, {2, -1, 0.5, 0, -0.5},
    };
    for (const auto& c : cases) {
        const auto [value, denominator] = newton_leaf_value(c.g, c.h, c.l2);
        EXPECT_DOUBLE_EQ(value, c.value) << c.g << " " << c.h << " " << c.l2;
        EXPECT_DOUBLE_EQ(denominator, c.denominator);
        // Both objectives must match the free function, so the leaf step does not depend on the
        // loss.
        EXPECT_DOUBLE_EQ(binary.leaf_value(c.g, c.h, c.l2), c.value);
        EXPECT_DOUBLE_EQ(three_classes.leaf_value(c.g, c.h, c.l2), c.value);
    }
    // A NaN hessian is not treated as a non-positive denominator; it reaches both outputs, and a
    // NaN gradient does the same for leaf_value.
    const auto [v, d] = newton_leaf_value(2, nan, 1);
    EXPECT_TRUE(std::isnan(v));
    EXPECT_TRUE(std::isnan(d));
    EXPECT_TRUE(std::isnan(binary.leaf_value(nan, 1, 1)));
}

TEST(ObjectiveValidation, ChecksRunInOrderWithTheirMessages) {
    const V ok2 = {0, 1};
    const V r2 = {0, 0};
    struct Case {
        const char* label;
        std::function<void()> call;
        std::string message;
    };
    // Target finiteness is checked before the 0/1 rule (NaN wins over the earlier 0.5), raw
    // finiteness before weight length, and the multiclass range message embeds K.
    const std::vector<Case> cases = {
        {"binary 0.5", [] { binary.initial_raw_predictions(V{0.5}, {}); },
         "binary_logloss targets must be 0 or 1"},
        {"binary three classes",
         [] {
             binary.initial_raw_predictions(V{0, 1, 2}, {});
         },
         "binary_logloss targets must be 0 or 1"},
        {"binary NaN before 0/1",
         [] {
             binary.initial_raw_predictions(V{0.5, nan}, {});
         },
         "objective targets must be finite"},
        {"multiclass 2 of 2", [] { MulticlassLogLossObjective(2).initial_raw_predictions(V{2.0}, {}); },
         "multiclass_logloss targets must be integer class ids in [0, 2)"},
        {"multiclass 1.5", [] { MulticlassLogLossObjective(2).initial_raw_predictions(V{1.5}, {}); },
         "multiclass_logloss targets must be integer class ids in [0, 2)"},
        {"multiclass -1", [] { three_classes.initial_raw_predictions(V{-1.0}, {}); },
         "multiclass_logloss targets must be integer class ids in [0, 3)"},
        {"multiclass inf", [] { three_classes.initial_raw_predictions(V{inf}, {}); },
         "objective targets must be finite"},
        {"raw length",
         [] {
             // Two classes need 3 * 2 = 6 raw values, so 4 is reported with the target count and
             // the output dimension.
             MulticlassLogLossObjective(2).gradients(V{0, 1, 0}, V{0, 0, 0, 0}, {}, {});
         },
         "raw prediction length 4 does not match 3 targets with output dimension 2"},
        {"binary raw length",
         [] {
             binary.gradients(V{0, 1}, V{0}, {}, {});
         },
         "raw prediction length 1 does not match 2 targets with output dimension 1"},
        {"raw finite",
         [] {
             binary.evaluate(V{0, 1}, V{0, nan}, {});
         },
         "objective raw predictions must be finite"},
        {"raw before weights",
         [] {
             binary.gradients(V{0, 1}, V{0, inf}, V{1}, {});
         },
         "objective raw predictions must be finite"},
        {"weight length",
         [] {
             binary.initial_raw_predictions(V{0, 1, 1}, V{1, 1});
         },
         "objective weight length 2 does not match 3 targets"},
        {"negative weight",
         [] {
             three_classes.gradients(V{0}, V{0, 0, 0}, V{-1}, {});
         },
         "objective weights must be finite and non-negative"},
        {"NaN weight", [] { binary.initial_raw_predictions(V{0}, V{nan}); },
         "objective weights must be finite and non-negative"},
        {"softmax of 5 with K=2",
         [] {
             // Five values cannot be split into rows of two.
             MulticlassLogLossObjective(2).transform(V{1, 2, 3, 4, 5});
         },
         "softmax predictions must be a row-major matrix with at least two outputs"},
        {"softmax with one output",
         [] {
             apply_output_transform(2, V{1, 2}, 1);
         },
         "softmax predictions must be a row-major matrix with at least two outputs"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core_error_text(c.call), "invalid input: " + c.message) << c.label;
    // Accepted edges.
    EXPECT_NO_THROW(binary.initial_raw_predictions(V{0.9999999999995, 1e-13}, V{-0.0, 1}));
    // -0.0 is accepted as class id 0.
    EXPECT_NO_THROW(MulticlassLogLossObjective(2).initial_raw_predictions(V{-0.0}, {}));
}

TEST(ObjectiveInitialRawPredictions, StartFromTheClampedLogOdds) {
    // The upper clamp, 1 - 1e-12; all-ones labels would otherwise give infinite log-odds.
    const double high = 0.999999999999;
    EXPECT_NEAR(binary.initial_raw_predictions(V{1, 1, 1}, {})[0], 27.631, 1e-3);
    EXPECT_DOUBLE_EQ(binary.initial_raw_predictions(V{1, 1, 1}, {})[0], std::log(high / (1 - high)));
    // Zero total weight falls to the lower clamp 1e-12, and so does an empty target list.
    EXPECT_NEAR(binary.initial_raw_predictions(V{1, 0}, V{0, 0})[0], -27.631, 1e-3);
    EXPECT_DOUBLE_EQ(binary.initial_raw_predictions(V{1, 0}, V{0, 0})[0], std::log(1e-12 / (1 - 1e-12)));
    EXPECT_DOUBLE_EQ(binary.initial_raw_predictions(V{}, {})[0], std::log(1e-12 / (1 - 1e-12)));
    // Weighted mean 3/4: ln 3.
    EXPECT_DOUBLE_EQ(binary.initial_raw_predictions(V{1, 0, 1}, V{1, 1, 2})[0], 1.0986122886681098);

    // Class counts 2, 1, 0 of T = 3; the missing class floors at 1e-12.
    const V mc = three_classes.initial_raw_predictions(V{0, 1, 0}, {});
    ASSERT_EQ(mc.size(), 3u);
    EXPECT_DOUBLE_EQ(mc[0], std::log(2.0 / 3.0));
    EXPECT_DOUBLE_EQ(mc[1], std::log(1.0 / 3.0));
    EXPECT_DOUBLE_EQ(mc[2], std::log(1e-12 / 3.0));
    // Class 0 carries weight 1 and class 2 weight 3 of a total of 4.
    const V weighted = three_classes.initial_raw_predictions(V{0, 2}, V{1, 3});
    EXPECT_DOUBLE_EQ(weighted[0], std::log(0.25));
    EXPECT_DOUBLE_EQ(weighted[2], std::log(0.75));
    // With zero total weight or no targets every class starts at 0.
    EXPECT_EQ(three_classes.initial_raw_predictions(V{0, 2}, V{0, 0}), V(3, 0.0));
    EXPECT_EQ(three_classes.initial_raw_predictions(V{}, {}), V(3, 0.0));
}

TEST(ObjectiveGradients, BinaryAndMulticlassMatchTheirLogLosses) {
    // sigmoid(0) = 0.5; sigmoid(ln 3) = 0.75.
    const auto bin = binary.gradients(V{1, 0}, V{0, std::log(3.0)}, V{2, 1}, {});
    ASSERT_EQ(bin.size(), 2u);
    EXPECT_DOUBLE_EQ(bin[0].gradient, -1.0);
    EXPECT_DOUBLE_EQ(bin[0].hessian, 0.5);
    EXPECT_DOUBLE_EQ(bin[1].gradient, 0.75);
    EXPECT_DOUBLE_EQ(bin[1].hessian, 0.1875);

    // Worked with NumPy: rows [1, 2, 0.5] and [0, 0, 0], targets [2, 0], weights [2, 1].
    const V g = {0.46244779524429813, 1.2570634384235249, -1.719511233667823, -2.0 / 3, 1.0 / 3, 1.0 / 3};
    const V h = {0.355518813581142, 0.4669591943129373, 0.24115179231290368, 2.0 / 9, 2.0 / 9, 2.0 / 9};
    const V raw = {1, 2, 0.5, 0, 0, 0};
    const auto mc = three_classes.gradients(V{2, 0}, raw, V{2, 1}, {});
    ASSERT_EQ(mc.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(mc[i].gradient, g[i], 1e-14) << i;
        EXPECT_NEAR(mc[i].hessian, h[i], 1e-14) << i;
    }
    // Exact equality is required, and the same target validation applies, as the next check shows.
    const V negated = three_classes.negative_gradients(V{2, 0}, raw, V{2, 1}, {});
    ASSERT_EQ(negated.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(negated[i], -mc[i].gradient);
    EXPECT_EQ(core_error_text([] { binary.negative_gradients(V{0.5}, V{0}, {}, {}); }),
              "invalid input: binary_logloss targets must be 0 or 1");
}

TEST(ObjectiveEvaluate, ReportsClampedLogLoss) {
    // The value is the mean of -ln p of the true label over rows.
    const auto b = binary.evaluate(V{1, 0, 1}, V{0.3, -1.2, 2.0}, {});
    EXPECT_EQ(b.name, "logloss");
    EXPECT_NEAR(b.value, 0.3148552409498436, 1e-14);
    // p = 1 exactly for y = 0 is clamped: -ln(1 - 0.999999999999999), about 34.5.
    const auto clamped = binary.evaluate(V{0}, V{40}, {});
    EXPECT_DOUBLE_EQ(clamped.value, -std::log(1.0 - 0.999999999999999));
    EXPECT_NEAR(clamped.value, 34.5, 0.1);
    // Empty input reports 0 rather than a 0/0 NaN.
    EXPECT_EQ(binary.evaluate(V{}, V{}, {}).value, 0.0);

    const auto m = three_classes.evaluate(V{2, 0}, V{1, 2, 0.5, 0, 0, 0}, {});
    EXPECT_EQ(m.name, "logloss");
    EXPECT_NEAR(m.value, 1.5314905363880273, 1e-14);
    EXPECT_EQ(three_classes.evaluate(V{}, V{}, {}).value, 0.0);
    // A vanishing true-class probability is floored at 1e-15.
    EXPECT_DOUBLE_EQ(MulticlassLogLossObjective(2).evaluate(V{1}, V{0, -1000}, {}).value, -std::log(1e-15));
}

TEST(ObjectiveTransform, SigmoidAndRowSoftmax) {
    // Sigmoid saturates to exactly 0 and 1 at ±1000 without overflow or NaN.
    EXPECT_EQ(binary.transform(V{0})[0], 0.5);
    EXPECT_DOUBLE_EQ(sigmoid(std::log(3.0)), 0.75);
    EXPECT_DOUBLE_EQ(sigmoid(-std::log(3.0)), 0.25);
    EXPECT_EQ(sigmoid(-1000.0), 0.0);
    EXPECT_EQ(sigmoid(1000.0), 1.0);

    // Row {0, ln 3} gives 1/(1 + 3) and 3/(1 + 3); row {1000, 1000} would overflow exp without
    // shifting by the row maximum.
    const V sm = MulticlassLogLossObjective(2).transform(V{0, std::log(3.0), 1000, 1000});
    ASSERT_EQ(sm.size(), 4u);
    EXPECT_DOUBLE_EQ(sm[0], 0.25);
    EXPECT_DOUBLE_EQ(sm[1], 0.75);
    EXPECT_DOUBLE_EQ(sm[2], 0.5); // large values do not overflow
    EXPECT_DOUBLE_EQ(sm[3], 0.5);
    // Code 2 maps empty to empty, code 0 returns the input unchanged and code 1 applies the
    // sigmoid elementwise.
    EXPECT_TRUE(apply_output_transform(2, V{}, 2).empty());
    EXPECT_EQ(apply_output_transform(0, V{1, -2}, 0), (V{1, -2}));
    EXPECT_EQ(apply_output_transform(1, V{0, 0}, 0), (V{0.5, 0.5}));
    // exp(-inf) is 0, so the finite entry takes all the mass.
    V with_minus_inf = {-inf, 0.0};
    row_softmax(with_minus_inf);
    EXPECT_EQ(with_minus_inf, (V{0.0, 1.0}));
    // NaN is left out of the shift but still reaches every output through the sum.
    V with_nan = {nan, 0.0};
    row_softmax(with_nan);
    EXPECT_TRUE(std::isnan(with_nan[0]) && std::isnan(with_nan[1]));
}

} // namespace
} // namespace zandrel::core

/*
 * Checks the loss configurations from several sides: the starting prediction each loss computes,
 * and its input checks. It also checks per-row residuals and prediction transforms, and the JSON
 * reader and writer, including the reader's exact error reasons. Initial predictions here are
 * weighted means for L2, LogL2 and Huber, a weighted lower median for L1 and a weighted quantile
 * for Quantile. Each gives 0 when there are no targets or all weights are zero.
 */
#include "core/booster/objective/loss.h"

#include "../data_test_support.h"
#include "json/error.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using testing::core_error_text;
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(LossInitialPrediction, StartsFromTheLossCentre) {
    struct Case {
        const char* label;
        LossConfig loss;
        V targets;
        std::optional<V> weights;
        double expected;
    };
    const std::vector<Case> cases = {
        {"L2 weighted mean", L2Loss{}, {1, 2, 6}, V{1, 1, 2}, (1 + 2 + 12) / 4.0},
        {"L2 plain mean", L2Loss{}, {1, 2, 6}, std::nullopt, 3.0},
        {"L2 no targets", L2Loss{}, {}, std::nullopt, 0.0},
        {"L2 zero weights", L2Loss{}, {1, 2}, V{0, 0}, 0.0},
        {"LogL2 weighted mean", LogL2LossConfig{1.0}, {0.5, 1.5}, V{3, 1}, (1.5 + 1.5) / 4.0},
        {"Huber weighted mean", HuberLossConfig{1.0}, {2, 4}, V{1, 3}, 14.0 / 4.0},
        {"L1 median of four is the second", L1Loss{}, {1, 2, 3, 4}, std::nullopt, 2.0},
        {"L1 zero weights", L1Loss{}, {1, 2}, V{0, 0}, 0.0},
        {"quantile 0.9 of 1..10",
         QuantileLossConfig{0.9},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         std::nullopt,
         9.0},
        {"quantile zero weights", QuantileLossConfig{0.5}, {1, 2}, V{0, 0}, 0.0},
    };
    for (const auto& c : cases) {
        std::optional<std::span<const double>> w;
        // The span is built only when weights exist, and it points into the case's vector, which
        // outlives the call.
        if (c.weights) w = *c.weights;
        EXPECT_DOUBLE_EQ(initial_prediction(c.loss, c.targets, w), c.expected) << c.label;
    }
}

TEST(LossInitialPrediction, RefusesBadTargetsWeightsAndAlpha) {
    const V two = {1, 2};
    const V one = {1};
    const V negative = {1, -1};
    const V neg_zero = {-0.0, 1};
    const V bad_target = {1, nan};
    EXPECT_EQ(core_error_text([&] { initial_prediction(L2Loss{}, bad_target, std::nullopt); }),
              "invalid input: objective targets must be finite");
    EXPECT_EQ(core_error_text([&] { initial_prediction(L2Loss{}, two, std::span<const double>(one)); }),
              "invalid input: objective weight length 1 does not match 2 targets");
    EXPECT_EQ(core_error_text([&] { initial_prediction(L2Loss{}, two, std::span<const double>(negative)); }),
              "invalid input: objective weights must be finite and non-negative");
    // A negative zero weight passes the non-negative check. Weights {-0, 1} put all mass on target
    // 2.
    EXPECT_DOUBLE_EQ(initial_prediction(L2Loss{}, two, std::span<const double>(neg_zero)), 2.0);
    EXPECT_EQ(core_error_text([&] { initial_prediction(QuantileLossConfig{1.0}, two, std::nullopt); }),
              "invalid input: quantile alpha must be finite and in (0, 1)");
    // Quantile runs the same weight checks as L2.
    EXPECT_EQ(core_error_text([&] {
                  initial_prediction(QuantileLossConfig{0.5}, two, std::span<const double>(negative));
              }),
              "invalid input: objective weights must be finite and non-negative");
    // Huber takes the mean without weight checks of its own.
    EXPECT_DOUBLE_EQ(initial_prediction(HuberLossConfig{1.0}, two, std::span<const double>(one)), 1.0);
}

TEST(LossResidual, FollowsTheLoss) {
    EXPECT_DOUBLE_EQ(loss_residual(L2Loss{}, 5, 3), 2.0);
    EXPECT_DOUBLE_EQ(loss_residual(L1Loss{}, 5, 3), 2.0);
    // Huber with delta 1 clips residual 3.5 to 1.0 and leaves -0.2 inside the band unchanged.
    EXPECT_DOUBLE_EQ(loss_residual(HuberLossConfig{1.0}, 3.5, 0), 1.0);
    EXPECT_DOUBLE_EQ(loss_residual(HuberLossConfig{1.0}, -0.2, 0), -0.2);
    // A target equal to the prediction takes the lower branch, alpha - 1 = -0.1.
    EXPECT_DOUBLE_EQ(loss_residual(QuantileLossConfig{0.9}, 2, 2), 0.9 - 1.0);
    EXPECT_DOUBLE_EQ(loss_residual(QuantileLossConfig{0.9}, 3, 2), 0.9);
    // LogL2 predictions are passed through expm1 on the way out, while Huber's stay as they are.
    EXPECT_EQ(prediction_transform(LogL2LossConfig{}), PredictionTransform::Expm1);
    EXPECT_EQ(prediction_transform(HuberLossConfig{}), PredictionTransform::Identity);
}

// Returns the reader's reason, or a fixed marker when reading succeeds, so a missing failure shows
// as a mismatched string.
std::string read_error(std::string_view text) {
    try {
        loss_config_from_json(text);
    } catch (const json::ReadError& e) {
        return e.reason();
    }
    return "<no error>";
}

TEST(LossConfigJson, ReadsAndWritesEveryVariant) {
    struct Case {
        const char* text;
        LossConfig expected;
        const char* written;
    };
    // Unit variants read from a bare string or from null in a map, and structs from a map or a
    // one-element array. Unknown fields are ignored, and integers are written back as floats. An
    // empty LogL2 map or array takes offset 1.0. Quantile alpha 2.0 reads without a range check;
    // that check comes later in initial_prediction.
    const std::vector<Case> cases = {
        {R"("L2")", L2Loss{}, R"("L2")"},
        {R"({"L2":null})", L2Loss{}, R"("L2")"},
        {R"({"L1":null})", L1Loss{}, R"("L1")"},
        {R"({"Huber":{"delta":2}})", HuberLossConfig{2.0}, R"({"Huber":{"delta":2.0}})"},
        {R"({"Huber":[1.5]})", HuberLossConfig{1.5}, R"({"Huber":{"delta":1.5}})"},
        {R"({"Huber":{"delta":1.0,"scale":3}})", HuberLossConfig{1.0}, R"({"Huber":{"delta":1.0}})"},
        {R"({"LogL2":{}})", LogL2LossConfig{1.0}, R"({"LogL2":{"offset":1.0}})"},
        {R"({"LogL2":[]})", LogL2LossConfig{1.0}, R"({"LogL2":{"offset":1.0}})"},
        {R"({"LogL2":{"other":1}})", LogL2LossConfig{1.0}, R"({"LogL2":{"offset":1.0}})"},
        {R"({"LogL2":{"offset":2.5}})", LogL2LossConfig{2.5}, R"({"LogL2":{"offset":2.5}})"},
        {R"({"Quantile":[0.9]})", QuantileLossConfig{0.9}, R"({"Quantile":{"alpha":0.9}})"},
        {R"({"Quantile":{"alpha":2.0}})", QuantileLossConfig{2.0}, R"({"Quantile":{"alpha":2.0}})"},
    };
    for (const auto& c : cases) {
        const LossConfig read = loss_config_from_json(c.text);
        EXPECT_EQ(read, c.expected) << c.text;
        // Every read value is written back in compact form and compared with the canonical text.
        EXPECT_EQ(loss_config_to_json(read, json::Layout::Compact), c.written) << c.text;
    }
    // Reading from an already parsed value gives the same config as reading from text.
    EXPECT_EQ(loss_config_from_value(json::parse(R"({"Huber":{"delta":3}})")),
              LossConfig(HuberLossConfig{3.0}));
    // What a writer puts for a non-finite float reads back as NaN, so a written loss always reads.
    const LossConfig nan_offset = loss_config_from_json(R"({"LogL2":{"offset":null}})");
    EXPECT_TRUE(std::isnan(std::get<LogL2LossConfig>(nan_offset).offset));
}

TEST(LossConfigJson, RefusesOtherShapesWithTheReaderMessages) {
    // The unknown-variant reason lists every accepted name in this order.
    const std::string names = "expected one of `L2`, `L1`, `Huber`, `LogL2`, `Quantile`";
    struct Case {
        const char* text;
        std::string expected;
    };
    // Names are case-sensitive. A bare string is refused for variants with fields, and a second
    // array element reports trailing characters. An object with no key or two keys, or a bare
    // number, reports expected value.
    const std::vector<Case> cases = {
        {R"({"L2":{}})", "invalid type: map, expected unit"},
        {R"({"L2":0})", "invalid type: integer `0`, expected unit"},
        {R"("l2")", "unknown variant `l2`, " + names},
        {R"({"huber":{"delta":1}})", "unknown variant `huber`, " + names},
        {R"("Huber")", "invalid type: unit variant, expected newtype variant"},
        {R"({"Huber":null})", "invalid type: null, expected struct HuberLossConfig"},
        {R"({"Huber":{}})", "missing field `delta`"},
        {R"({"Quantile":{}})", "missing field `alpha`"},
        {R"({"Huber":[]})", "invalid length 0, expected struct HuberLossConfig with 1 element"},
        {R"({"Quantile":[]})", "invalid length 0, expected struct QuantileLossConfig with 1 element"},
        {R"({"Quantile":[0.9,0.1]})", "trailing characters"},
        {R"({"Huber":{"delta":1.0},"L2":null})", "expected value"},
        {R"({})", "expected value"},
        {R"(3)", "expected value"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_error(c.text), c.expected) << c.text;
}

} // namespace
} // namespace zandrel::core

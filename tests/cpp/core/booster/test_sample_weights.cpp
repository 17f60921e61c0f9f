/*
 * Tests resolve_sample_weights, which turns an optional span of weights plus a row count into a
 * concrete weight vector. With no weights it yields that many ones. Given weights are checked for
 * length and then for finite, non-negative values, and are returned exactly as given. Each failure
 * is compared as the full text from core_error_text.
 */
#include "core/booster/fit/sample_weights.h"

#include "../data_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zandrel::core {
namespace {

using testing::core_error_text;

TEST(ResolveSampleWeights, AbsentWeightsAreOnes) {
    // Absent weights give `rows` ones, so zero rows gives an empty vector rather than an error.
    EXPECT_EQ(resolve_sample_weights(std::nullopt, 3), (std::vector<double>{1, 1, 1}));
    EXPECT_TRUE(resolve_sample_weights(std::nullopt, 0).empty());
}

TEST(ResolveSampleWeights, GivenWeightsAreCheckedThenCopied) {
    const std::vector<double> given = {0.5, -0.0, 0.0, 2.0};
    const std::vector<double> resolved = resolve_sample_weights(std::span<const double>(given), 4);
    EXPECT_EQ(resolved, given);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so signbit is the only check that the sign was kept
    // and that -0.0 is not refused as negative.
    EXPECT_TRUE(std::signbit(resolved[1])); // negative zero passes unchanged
}

TEST(ResolveSampleWeights, RefusesWrongLengthAndBadValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> weights;
        std::size_t rows;
        const char* expected;
    };
    // The second case has both a wrong length and a NaN, and it expects the length message, so
    // length is checked before values. -1e-300 shows that even a tiny negative weight is refused.
    const std::vector<Case> cases = {
        {{1, 1}, 3, "invalid input: sample_weight length must match y"},
        {{1, nan}, 3, "invalid input: sample_weight length must match y"}, // length first
        {{1, -1e-300, 1}, 3, "invalid input: sample weights must be finite and non-negative"},
        {{nan, 1, 1}, 3, "invalid input: sample weights must be finite and non-negative"},
        {{1, 1, inf}, 3, "invalid input: sample weights must be finite and non-negative"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            core_error_text([&] { resolve_sample_weights(std::span<const double>(c.weights), c.rows); }),
            c.expected);
    }
}

} // namespace
} // namespace zandrel::core

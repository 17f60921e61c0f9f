/*
 * Tests small numeric kernels used by the deep models. It covers rows drawn from a 64-bit linear
 * congruential generator whose state the caller keeps, scaling and tanh applied in place, and a
 * directional pair score built from three effect maps together with its residual. It also covers a
 * mean shrunk toward zero by a prior count, and a tanh attention score over an index range.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "../support.h"
#include "neural/deep/deep_kernels.h"

namespace zandrel::neural::deep {
namespace {

// Each value advances the state by multiply-add before using it. The top 53 bits are scaled by
// 2^-52 into [0, 2), shifted to [-1, 1) and multiplied by the scale. From state 0, the first state
// is the increment itself.
TEST(DeepKernels, LcgRowsFollowTheGeneratorAndStayBelowTheScale) {
    std::uint64_t state = 0;
    const Rows rows = lcg_uniform_rows(2, 3, 0.5, state);
    // the first state after 0 is the increment itself
    const std::uint64_t first = 1442695040888963407ull;
    EXPECT_EQ(rows[0][0], (std::ldexp(static_cast<double>(first >> 11), -52) - 1.0) * 0.5);
    const std::uint64_t second = first * 6364136223846793005ull + 1442695040888963407ull;
    EXPECT_EQ(rows[0][1], (std::ldexp(static_cast<double>(second >> 11), -52) - 1.0) * 0.5);
    // the state carries over: a second call continues where the first stopped
    std::uint64_t again = 0;
    Rows first_row = lcg_uniform_rows(1, 3, 0.5, again);
    Rows rest = lcg_uniform_rows(1, 3, 0.5, again);
    EXPECT_EQ(first_row[0], rows[0]);
    EXPECT_EQ(rest[0], rows[1]);
    EXPECT_EQ(again, state);
    // 200 × 50 values at scale 2 must all lie in the half-open range [-2, 2).
    std::uint64_t many = 42;
    for (const auto& row : lcg_uniform_rows(200, 50, 2.0, many))
        for (double v : row) {
            EXPECT_GE(v, -2.0);
            EXPECT_LT(v, 2.0);
        }
}

// Every element of every row is multiplied by 0.1, rows of unequal length included. tanh_in_place
// works on floats.
TEST(DeepKernels, TenthScalingAndTanhInPlace) {
    Rows rows{{1.0, -20.0}, {0.5}};
    tenth_scaling(rows);
    EXPECT_EQ(rows, (Rows{{1.0 * 0.1, -20.0 * 0.1}, {0.5 * 0.1}}));
    std::vector<float> values{0.0f, 1.0f, -3.0f};
    tanh_in_place(values);
    EXPECT_EQ(values, (std::vector<float>{0.0f, std::tanh(1.0f), std::tanh(-3.0f)}));
}

// score = global mean + the weight under "source->target" + the source effect + the target effect,
// with any missing term counting as 0. For a and b this is 2 + 1.5 + 0.25 - 0.5 = 3.25. The
// residual is the observed value minus the score.
TEST(DeepKernels, PairEffectScores) {
    const EffectMap pairs{{"a->b", 1.5}}, sources{{"a", 0.25}, {"c", 9}}, targets{{"b", -0.5}};
    struct Case {
        const char* source;
        const char* target;
        double expected;
    };
    const Case cases[] = {
        {"a", "b", 2.0 + 1.5 + 0.25 - 0.5},
        {"x", "y", 2.0},             // absent everywhere: the global mean
        {"b", "a", 2.0},             // the key is directional
        {"c", "b", 2.0 + 9.0 - 0.5}, // no pair weight
    };
    for (const Case& c : cases) {
        EXPECT_EQ(directional_pair_effect_score(c.source, c.target, 2.0, pairs, sources, targets), c.expected)
            << c.source << c.target;
        EXPECT_EQ(directional_pair_effect_residual(10.0, c.source, c.target, 2.0, pairs, sources, targets),
                  10.0 - c.expected);
    }
    // a pair weight alone counts when neither id has its own effect
    const EffectMap only_pair{{"p->q", 3.0}};
    EXPECT_EQ(directional_pair_effect_score("p", "q", 0.0, only_pair, {}, {}), 3.0);
}

// Each key gets sum / (count + prior): "a" gives 12 / (2 + 4) = 2 and "b" gives 5 / (1 + 4) = 1.
// The output is sorted by key.
TEST(DeepKernels, ShrunkenKeyMean) {
    const auto out = shrunken_key_mean({{"b", {5.0, 1}}, {"a", {12.0, 2}}}, 4.0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (std::pair<std::string, double>{"a", 2.0}));
    EXPECT_EQ(out[1], (std::pair<std::string, double>{"b", 1.0}));
}

// Each index i in [1, 3) gives tanh(q[i] * x[i] + k[i]): 2 * 0.25 + 0.5 = 1 and 3 * -1 + 1 = -2.
// An end of 4 lies past the three-element lists and is refused.
TEST(DeepKernels, AttentionScoreOverARange) {
    const std::vector<double> q{1, 2, 3}, x{0.5, 0.25, -1}, k{0, 0.5, 1};
    EXPECT_EQ(attention_score(q, x, k, 1, 3), (std::vector<double>{std::tanh(1.0), std::tanh(-2.0)}));
    EXPECT_EQ(testing::error_text([&] { attention_score(q, x, k, 0, 4); }),
              "invalid argument: attention range lies outside its lists");
}

} // namespace
} // namespace zandrel::neural::deep

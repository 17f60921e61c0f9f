/*
 * Pins the random helpers used for negative sampling. SplitMix64::next adds kSplitMixGamma to the
 * state, wrapping modulo 2^64, and returns splitmix64_mix of the new state; symmetric_weight maps
 * a 64-bit draw onto plus or minus a tenth of the scale; node_from_draw takes an exact integer
 * remainder; draw_negative retries draws until one is not excluded. The state checks count how
 * many draws each call consumes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "neural/random.h"

namespace zandrel::neural {
namespace {

TEST(SplitMix64, SeedZeroGivesThePublishedSequence) {
    SplitMix64 rng{0};
    EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(rng.next(), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(rng.next(), 0x06C45D188009454Full);
    // Each call advanced the state by exactly one gamma.
    EXPECT_EQ(rng.state, 3 * kSplitMixGamma);
}

TEST(SplitMix64, StateWrapsAroundTheTopOfTheRange) {
    SplitMix64 rng{std::numeric_limits<std::uint64_t>::max()};
    const std::uint64_t expected_state = kSplitMixGamma - 1; // max + gamma, modulo 2^64
    // The mix is applied to the state after the increment, not before it.
    EXPECT_EQ(rng.next(), splitmix64_mix(expected_state));
    EXPECT_EQ(rng.state, expected_state);
}

TEST(SymmetricWeight, SpansPlusMinusATenthOfTheScale) {
    struct Case {
        std::uint64_t z;
        float scale;
        float expected;
    };
    // The draw is read as z / 2^64, stretched to [-1, 1] and multiplied by 0.1 * scale.
    const Case cases[] = {
        {0, 1.0f, -0.1f},                                        // 0 * 2 - 1 = -1
        {std::uint64_t{1} << 63, 1.0f, 0.0f},                    // 0.5 * 2 - 1 = 0
        {std::numeric_limits<std::uint64_t>::max(), 1.0f, 0.1f}, // f32(2^64 - 1) = 2^64
        {std::uint64_t{3} << 62, 2.0f, 0.5f * 2.0f * 0.1f},      // 0.75 * 2 - 1 = 0.5
    };
    for (const Case& c : cases)
        EXPECT_EQ(symmetric_weight(c.z, c.scale), c.expected) << c.z;
}

TEST(NodeFromDraw, IsTheExactRemainderOfTheDraw) {
    EXPECT_EQ(node_from_draw(10, 3), 1u);
    // 2^64 - 1 = 3 * 6148914691236517205.
    EXPECT_EQ(node_from_draw(std::numeric_limits<std::uint64_t>::max(), 3), 0u);
    // 2^53 + 1 = 9007199254740993, which a double would round to ...992.
    EXPECT_EQ(node_from_draw((std::uint64_t{1} << 53) + 1, 10), 3u);
    EXPECT_EQ(node_from_draw(12345, 1), 0u);
    // A draw equal to the node count leaves no remainder.
    EXPECT_EQ(node_from_draw(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()),
              0u);
}

TEST(DrawNegative, AcceptsTheFirstDrawOutsideTheExcludedSet) {
    const std::uint64_t seed = 99;
    SplitMix64 reference{seed};
    const std::uint64_t first = node_from_draw(reference.next(), 1000);
    const std::uint64_t second = node_from_draw(reference.next(), 1000);
    SplitMix64 rng{seed};
    // Excluding only the first candidate forces one retry, so the second draw is accepted after
    // exactly two steps of the state.
    const std::uint64_t drawn = draw_negative(rng, 1000, [&](std::uint64_t id) { return id == first; });
    EXPECT_EQ(drawn, second);
    EXPECT_EQ(rng.state, seed + 2 * kSplitMixGamma);
}

TEST(DrawNegative, FallsBackToTheSmallestFreeIdAfter32Rejections) {
    SplitMix64 rng{5};
    int draws = 0;
    const std::set<std::uint64_t> taken{0, 1, 3};
    // Rejects the first kNegativeDraws candidates outright and only then consults taken, so the
    // random phase is used up before the fallback runs.
    auto excluded = [&](std::uint64_t id) {
        if (draws < kNegativeDraws) {
            ++draws;
            return true;
        }
        return taken.count(id) > 0;
    };
    // The fallback scans upward from 0 and skips 0 and 1; the state shows it consumes no draws
    // beyond the 32 rejected ones.
    EXPECT_EQ(draw_negative(rng, 10, excluded), 2u);
    EXPECT_EQ(rng.state, 5 + 32 * kSplitMixGamma);
}

} // namespace
} // namespace zandrel::neural

namespace zandrel::neural {
namespace {

// Negatives must reach every node about equally often whatever the node count; a remainder taken after rounding
// the draw to a double put 99.9% of the candidates for 200 nodes on 25 of them.
TEST(NodeFromDraw, SpreadsDrawsEvenlyOverEvenAndOddNodeCounts) {
    for (const std::uint64_t n : {12ull, 200ull, 1024ull, 2000ull, 2001ull}) {
        SplitMix64 rng{7};
        std::vector<std::uint64_t> hits(n, 0);
        // 400 draws per node; 12, 200 and 2000 are even but not powers of two, 2001 is odd and
        // 1024 is a power of two.
        const std::uint64_t draws = 400 * n;
        for (std::uint64_t k = 0; k < draws; ++k)
            ++hits[node_from_draw(rng.next(), n)];
        const auto [lo, hi] = std::minmax_element(hits.begin(), hits.end());
        // 400 expected per node; a binomial count stays within 400 +- 120 (6 standard deviations).
        EXPECT_GT(*lo, 280u) << n;
        EXPECT_LT(*hi, 520u) << n;
    }
}

} // namespace
} // namespace zandrel::neural

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "neural/random.h"

namespace zandrel::neural {
namespace {

TEST(SplitMix64, SeedZeroGivesThePublishedSequence) {
    SplitMix64 rng{0};
    EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(rng.next(), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(rng.next(), 0x06C45D188009454Full);
    EXPECT_EQ(rng.state, 3 * kSplitMixGamma);
}

TEST(SplitMix64, StateWrapsAroundTheTopOfTheRange) {
    SplitMix64 rng{std::numeric_limits<std::uint64_t>::max()};
    const std::uint64_t expected_state = kSplitMixGamma - 1; // max + gamma, modulo 2^64
    EXPECT_EQ(rng.next(), splitmix64_mix(expected_state));
    EXPECT_EQ(rng.state, expected_state);
}

TEST(SymmetricWeight, SpansPlusMinusATenthOfTheScale) {
    struct Case {
        std::uint64_t z;
        float scale;
        float expected;
    };
    const Case cases[] = {
        {0, 1.0f, -0.1f},                                        // 0 * 2 - 1 = -1
        {std::uint64_t{1} << 63, 1.0f, 0.0f},                    // 0.5 * 2 - 1 = 0
        {std::numeric_limits<std::uint64_t>::max(), 1.0f, 0.1f}, // f32(2^64 - 1) = 2^64
        {std::uint64_t{3} << 62, 2.0f, 0.5f * 2.0f * 0.1f},      // 0.75 * 2 - 1 = 0.5
    };
    for (const Case& c : cases)
        EXPECT_EQ(symmetric_weight(c.z, c.scale), c.expected) << c.z;
}

TEST(NodeFromDraw, UsesTheDrawRoundedToADouble) {
    EXPECT_EQ(node_from_draw(10, 3), 1u);
    // 2^64 - 1 rounds to 2^64, which is 1 modulo 3 (the exact value is 0 modulo 3).
    EXPECT_EQ(node_from_draw(std::numeric_limits<std::uint64_t>::max(), 3), 1u);
    // 2^53 + 1 rounds to 2^53 = 9007199254740992, which ends in 2.
    EXPECT_EQ(node_from_draw((std::uint64_t{1} << 53) + 1, 10), 2u);
    EXPECT_EQ(node_from_draw(12345, 1), 0u);
}

TEST(DrawNegative, AcceptsTheFirstDrawOutsideTheExcludedSet) {
    const std::uint64_t seed = 99;
    SplitMix64 reference{seed};
    const std::uint64_t first = node_from_draw(reference.next(), 1000);
    const std::uint64_t second = node_from_draw(reference.next(), 1000);
    SplitMix64 rng{seed};
    const std::uint64_t drawn = draw_negative(rng, 1000, [&](std::uint64_t id) { return id == first; });
    EXPECT_EQ(drawn, second);
    EXPECT_EQ(rng.state, seed + 2 * kSplitMixGamma);
}

TEST(DrawNegative, FallsBackToTheSmallestFreeIdAfter32Rejections) {
    SplitMix64 rng{5};
    int draws = 0;
    const std::set<std::uint64_t> taken{0, 1, 3};
    auto excluded = [&](std::uint64_t id) {
        if (draws < kNegativeDraws) {
            ++draws;
            return true;
        }
        return taken.count(id) > 0;
    };
    EXPECT_EQ(draw_negative(rng, 10, excluded), 2u);
    EXPECT_EQ(rng.state, 5 + 32 * kSplitMixGamma);
}

} // namespace
} // namespace zandrel::neural

namespace zandrel::neural {
namespace {

TEST(NodeFromDraw, AgreesWithTheDoubleRemainderOverManyDrawsAndSizes) {
    SplitMix64 rng{2024};
    const std::uint64_t sizes[] = {1,
                                   2,
                                   3,
                                   7,
                                   1000,
                                   20000,
                                   65537,
                                   1ull << 40,
                                   (1ull << 53) + 1,
                                   1ull << 63,
                                   std::numeric_limits<std::uint64_t>::max()};
    for (std::uint64_t n : sizes) {
        for (int k = 0; k < 20000; ++k) {
            const std::uint64_t z = k < 3 ? std::numeric_limits<std::uint64_t>::max() - k : rng.next();
            const auto expected =
                static_cast<std::uint64_t>(std::fmod(static_cast<double>(z), static_cast<double>(n)));
            ASSERT_EQ(node_from_draw(z, n), expected) << z << " mod " << n;
        }
    }
}

} // namespace
} // namespace zandrel::neural

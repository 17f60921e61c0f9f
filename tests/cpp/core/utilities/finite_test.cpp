/*
 * Tests all_finite on vectors of several lengths built only from finite values. Each vector is
 * then corrupted at its first, middle or last slot by one infinity or NaN of either sign. Every
 * corrupted copy must be reported as non-finite, the untouched vector as finite, and an empty
 * vector counts as all finite.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/utilities/finite.h"

namespace zandrel::core {
namespace {

// Reinterprets a 64-bit pattern as a double through memcpy, so NaN patterns that numeric_limits
// does not name can be built without casting pointers between types.
double from_bits(std::uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

TEST(AllFinite, FindsEveryKindOfNonFiniteValueAtEveryPosition) {
    using L = std::numeric_limits<double>;
    const std::vector<double> bad = {L::infinity(),
                                     -L::infinity(),
                                     L::quiet_NaN(),
                                     -L::quiet_NaN(),
                                     L::signaling_NaN(),
                                     from_bits(0x7ff0000000000001ull),
                                     from_bits(0xfff8000000000000ull)};
    // Edge cases that are still finite: both signed zeros, the largest magnitudes, the smallest
    // subnormal and the smallest normal value.
    const std::vector<double> good = {0.0, -0.0, L::max(), -L::max(), L::denorm_min(), L::min(), 1.5};
    // One element, lengths just below, at and above 256, and a longer vector; with n = 1 the three
    // positions below all hit index 0.
    for (std::size_t n :
         {std::size_t{1}, std::size_t{255}, std::size_t{256}, std::size_t{257}, std::size_t{1000}}) {
        std::vector<double> values(n);
        for (std::size_t i = 0; i < n; ++i)
            values[i] = good[i % good.size()];
        EXPECT_TRUE(all_finite(values)) << n;
        for (std::size_t at : {std::size_t{0}, n / 2, n - 1})
            for (double x : bad) {
                std::vector<double> copy = values;
                copy[at] = x;
                EXPECT_FALSE(all_finite(copy)) << n << " " << at;
                // std::isfinite is false for every bad value, so this restates the expectation
                // without relying on all_finite's own logic.
                EXPECT_EQ(all_finite(copy), std::isfinite(x)); // independent statement of the rule
            }
    }
    // An empty input has no non-finite element, so it is reported as all finite.
    EXPECT_TRUE(all_finite({}));
}

} // namespace
} // namespace zandrel::core

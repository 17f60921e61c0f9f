/*
 * Checks the float-to-text formatters against exact expected strings. The artifact formatters
 * switch between fixed and exponent notation at set exponents and write non-finite values as null.
 * The reader-message formatter uses the same fixed range but writes exponents without a plus sign.
 * The plain formatters never use an exponent and spell out non-finite values.
 */
#include "json/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zandrel::json {
namespace {

// NaN and the infinities come from numeric_limits, so they can be constexpr and shared by the case
// tables below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One input and its expected text; the text also labels the failure, so a broken case is named in
// the output.
struct Case {
    double x;
    const char* text;
};

// Exponents from -5 to 15 print fixed, always with a fraction part, so 100.0 stays "100.0".
// Outside that range the shortest digits are used, with a signed exponent: 1.5e-5 has exponent -5
// and prints "0.000015", while 1.5e-7 prints "1.5e-7". Negative zero keeps its sign, and every
// non-finite input becomes "null".
TEST(NumberFormat, ArtifactFloatsUseFixedNotationForExponentsMinusFiveToFifteen) {
    const Case cases[] = {
        {0.1, "0.1"},
        {100.0, "100.0"},
        {24.0, "24.0"},
        {12.34, "12.34"},
        {0.05, "0.05"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.2345678901234568e20, "1.2345678901234568e+20"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {kNaN, "null"},
        {kInf, "null"},
        {-kInf, "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_f64(c.x), c.text) << c.text;
}

// Digits are the shortest that identify the float itself, so 0.1f prints "0.1" and not its widened
// double expansion. Its fixed range differs from format_f64: 1e-6f is fixed where the double 1e-6
// is not, and 1e12f is fixed while 1.5e13f is not.
TEST(NumberFormat, SinglePrecisionUsesTheFloatsOwnShortestDigits) {
    EXPECT_EQ(format_f32(0.1f), "0.1");
    EXPECT_EQ(format_f32(1.1f), "1.1");
    EXPECT_EQ(format_f32(3.0f), "3.0");
    EXPECT_EQ(format_f32(1e-6f), "0.000001");
    EXPECT_EQ(format_f32(1e-7f), "1e-7");
    EXPECT_EQ(format_f32(1e12f), "1000000000000.0");
    EXPECT_EQ(format_f32(1.5e13f), "1.5e+13");
    EXPECT_EQ(format_f32(16777216.0f), "16777216.0");
    EXPECT_EQ(format_f32(3.4028235e38f), "3.4028235e+38");
    EXPECT_EQ(format_f32(std::numeric_limits<float>::quiet_NaN()), "null");
}

// Same switch points as format_f64, but the exponent is unsigned, as in "1e16".
// 1.8446744073709552e19 is the text that record_test expects when an integer literal is too large
// for u64.
TEST(NumberFormat, ReaderMessageFloatsWriteExponentsWithoutPlus) {
    const Case cases[] = {
        {2.0, "2.0"},
        {0.0, "0.0"},
        {1.0, "1.0"},
        {7.0, "7.0"},
        {0.00001, "0.00001"},
        {1.5e-6, "1.5e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {-1e16, "-1e16"},
        {1.2345678901234568e20, "1.2345678901234568e20"},
        {1.8446744073709552e19, "1.8446744073709552e19"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_error_f64(c.x), c.text) << c.text;
}

// No exponent at any magnitude, and a whole number drops the ".0" ("1"). Negative zero prints
// "-0", and non-finite values are spelled NaN, inf and -inf, not null.
TEST(NumberFormat, PlainMessageFloatsNeverUseAnExponent) {
    const Case cases[] = {
        {1.0, "1"},
        {0.5, "0.5"},
        {123.25, "123.25"},
        {1e16, "10000000000000000"},
        {1.5e20, "150000000000000000000"},
        {1e-7, "0.0000001"},
        {-0.0, "-0"},
        {kNaN, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_plain_f64(c.x), c.text) << c.text;
    EXPECT_EQ(format_plain_f32(0.1f), "0.1");
}

} // namespace
} // namespace zandrel::json

/*
 * Tests trim_unicode_whitespace and parse_decimal_f64 against fixed inputs, listing what each must
 * accept, keep or refuse.
 */
#include "core/utilities/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace zandrel::core {
namespace {

TEST(TrimUnicodeWhitespace, RemovesUnicodeBlanksAtBothEnds) {
    EXPECT_EQ(trim_unicode_whitespace("  a b \t\n"), "a b");
    // The escapes here are code points the function must treat as white space; a string made only
    // of them trims to empty.
    EXPECT_EQ(trim_unicode_whitespace("\u00a0\u2003x\u3000\u2029"), "x");
    EXPECT_EQ(trim_unicode_whitespace("\u00a0\u0085\u1680\u202f\u205f"), "");
    // A multi-byte character that is not white space passes through unchanged.
    EXPECT_EQ(trim_unicode_whitespace("é"), "é");
    // U+200B (zero width space) is not white space.
    EXPECT_EQ(trim_unicode_whitespace("\u200bx"), "\u200bx");
    // Bytes that do not decode are kept.
    EXPECT_EQ(trim_unicode_whitespace(std::string("\xc2 x \xa0", 6)), std::string("\xc2 x \xa0", 6));
}

TEST(ParseDecimalF64, AcceptsDecimalNumbersAndTheWords) {
    struct Case {
        const char* text;
        double value;
    };
    // Out-of-range exponents saturate: 1e400 becomes infinity and 1e-400 underflows to 0 instead
    // of being refused.
    const std::vector<Case> accepted = {
        {"1.5", 1.5},        {"-2e3", -2000},       {"+.5", 0.5},    {"7.", 7},
        {"1E+2", 100},       {"0.001e-2", 1e-5},    {"00012", 12},   {"-0", -0.0},
        {"1e400", INFINITY}, {"-1e400", -INFINITY}, {"1e-400", 0.0},
    };
    for (const auto& c : accepted) {
        const auto v = parse_decimal_f64(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(*v, c.value) << c.text;
    }
    // EXPECT_EQ cannot tell -0 from 0, so the sign bit is checked separately.
    EXPECT_TRUE(std::signbit(*parse_decimal_f64("-0")));
    for (const char* word : {"inf", "-Infinity", "+INF", "infinity"}) {
        const auto v = parse_decimal_f64(word);
        ASSERT_TRUE(v.has_value()) << word;
        EXPECT_TRUE(std::isinf(*v)) << word;
    }
    for (const char* word : {"nan", "NaN", "-nan"}) {
        const auto v = parse_decimal_f64(word);
        ASSERT_TRUE(v.has_value()) << word;
        EXPECT_TRUE(std::isnan(*v)) << word;
    }
}

TEST(ParseDecimalF64, RefusesEverythingElse) {
    // Surrounding spaces, a lone sign or dot, an exponent without digits, hex, a comma and partial
    // words are all refused.
    for (const char* text : {"", " 1", "1 ", ".", "+", "-", "e5", "1e", "1e+", "0x10", "1,5", "abc", "infin",
                             "nana", "1.2.3", "--1", "+-1"}) {
        EXPECT_FALSE(parse_decimal_f64(text).has_value()) << '"' << text << '"';
    }
}

} // namespace
} // namespace zandrel::core

/*
 * Drives the JSON text reader through parse and checks both failure and success. Every malformed
 * input must raise one exact message that ends with a line and column. Valid input must come back
 * as the expected Value, with unsigned, signed and float numbers kept as separate kinds. Object
 * members are sorted by key, and a repeated key keeps its later value. Nesting is refused at the
 * 128th level, and the budget is returned when a container closes. Compact output reproduces the
 * input text exactly.
 */
#include "common.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace zandrel::json {
namespace {

using fx::error_of;

// Pairs an input with the full message, position included, that error_of must return for it.
struct SyntaxCase {
    std::string text;
    std::string error;
};

TEST(TextReader, ReportsEverySyntaxErrorWithItsPosition) {
    // Truncated input reports EOF together with what was being parsed. Bare words, NaN, -Infinity
    // and leading zeros are refused, as are trailing commas and anything after the top value.
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nulx", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"-Infinity", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1]x", "trailing characters at line 1 column 4"},
        {"[\n1,\n  x]", "expected value at line 3 column 3"},
        {"[1,\n", "EOF while parsing a value at line 2 column 0"},
    };
    // Streaming c.text into the failure message names the input whose message differed.
    for (const SyntaxCase& c : cases)
        EXPECT_EQ(error_of([&] { parse(c.text); }), c.error) << c.text;
}

// Space, tab, carriage return and newline are all skipped before the value, between tokens and
// after the value.
TEST(TextReader, AcceptsWhitespaceAroundTheValueOnly) {
    EXPECT_EQ(parse(" \t\r\n[ 1 , 2 ]\n\n "), Value(Value::Array{Value::u64(1), Value::u64(2)}));
}

// A literal that fits in u64 stays u64, even 0. A negative literal that fits in i64 becomes i64,
// down to INT64_MIN.
TEST(TextReader, KeepsIntegerKindsApart) {
    EXPECT_EQ(parse("18446744073709551615"), Value::u64(18446744073709551615ull));
    EXPECT_EQ(parse("0"), Value::u64(0));
    EXPECT_EQ(parse("-9223372036854775808"), Value(Number::of_i64(INT64_MIN)));
    EXPECT_EQ(parse("-1"), Value(Number::of_i64(-1)));
    // beyond 64 bits, fractions, exponents and "-0" are floats
    EXPECT_EQ(parse("18446744073709551616"), Value::f64(18446744073709551616.0));
    // This is one below INT64_MIN, which also falls back to a float.
    EXPECT_EQ(parse("-9223372036854775809"), Value::f64(-9223372036854775809.0));
    EXPECT_EQ(parse("1E2"), Value::f64(100.0));
    EXPECT_EQ(parse("2.5e-3"), Value::f64(0.0025));
    // As an integer, "-0" would be plain 0 and lose its sign. Read as F64, the sign bit survives.
    Value negative_zero = parse("-0");
    ASSERT_EQ(negative_zero.as_number().kind, Number::Kind::F64);
    EXPECT_TRUE(std::signbit(negative_zero.as_number().f));
    // Underflow quietly gives 0.0, while overflow such as 1e400 is refused with "number out of
    // range".
    EXPECT_EQ(parse("1e-400"), Value::f64(0.0));
    EXPECT_EQ(parse("0.1"), Value::f64(0.1));
    // The largest finite double must be read back exactly, with no rounding up to infinity.
    EXPECT_EQ(parse("1.7976931348623157e308"), Value::f64(1.7976931348623157e308));
}

TEST(TextReader, ResolvesStringEscapes) {
    EXPECT_EQ(parse(R"("a\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")").as_string(),
              "a\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(parse("\"\\u0000\"").as_string(), std::string(1, '\0'));
}

// "b" appears twice, and only the later value 3 is kept, so the object holds 2 members. Keys are
// sorted at every depth, the inner x before y included. find returns nullptr for a missing key.
TEST(TextReader, ValueTreeSortsKeysAndKeepsTheLaterOfRepeatedKeys) {
    Value v = parse(R"({"b":1,"a":{"y":true,"x":null},"b":3})");
    const Value::Object& members = v.as_object();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].first, "a");
    EXPECT_EQ(members[1].first, "b");
    EXPECT_EQ(*v.find("b"), Value::u64(3));
    EXPECT_EQ(v.find("a")->as_object()[0].first, "x");
    EXPECT_EQ(v.find("c"), nullptr);
    EXPECT_EQ(to_text(v, Layout::Compact), R"({"a":{"x":null,"y":true},"b":3})");
}

// Gives depth opening brackets followed by as many closing ones; a depth of 3 gives "[[[]]]".
std::string nested_arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The 128th '[' is refused at column 128, right after it is consumed. Each "{\"a\":" is 5
// characters, so the 128th '{' sits at column 127 * 5 + 1 = 636.
TEST(TextReader, NestingBudgetAllows127LevelsAndRefusesThe128th) {
    EXPECT_NO_THROW(parse(nested_arrays(127)));
    EXPECT_EQ(error_of([] { parse(nested_arrays(128)); }), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int i = 0; i < 127; ++i)
        objects += "{\"a\":";
    EXPECT_NO_THROW(parse(objects + "1" + std::string(127, '}')));
    EXPECT_EQ(error_of([&] { parse(objects + "{}" + std::string(127, '}')); }),
              "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
    // The budget is given back when a container closes: siblings do not add up.
    std::string siblings = "[" + nested_arrays(126) + "," + nested_arrays(126) + "]";
    EXPECT_NO_THROW(parse(siblings));
}

// Compact writing must give the input back byte for byte, so 3.5 and 1e+16 keep their spelling.
// Pretty output differs in whitespace, so it is checked by parsing it back to the same Value.
TEST(TextReader, ValueTreeRoundTripsThroughBothLayouts) {
    const char* text = R"({"a":[1,-2,3.5,1e+16,"x\n",true,false,null,{}],"b":{"c":[]}})";
    Value v = parse(text);
    EXPECT_EQ(to_text(v, Layout::Compact), text);
    EXPECT_EQ(parse(to_text(v, Layout::Pretty)), v);
}

} // namespace
} // namespace zandrel::json

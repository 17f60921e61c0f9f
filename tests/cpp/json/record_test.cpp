/*
 * Tests reading and writing fixture records in two ways: from text with read_text and from a
 * parsed tree with read_value, plus write_text and to_value. The text reader reports errors with a
 * line and column, and reason_of strips that position so both paths can share one expected
 * message. Records read from objects in any member order, or from arrays in declaration order.
 * Absent members follow per-member rules such as optional, defaulted or computed. Repeated
 * members, nesting depth and the wording of each type mismatch are also pinned down.
 */
#include "common.h"
#include "fixtures.h"
#include "json/record.h"
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace zandrel::json {
namespace {

using namespace fx;

// The message of a failed read without its position.
std::string reason_of(const std::function<void()>& f) {
    // Returns the positionless reason, unlike the strings error_of yields. If f does not throw it
    // returns "no error", so a missing failure shows up as a mismatch. Exceptions other than
    // ReadError propagate.
    try {
        f();
    } catch (const ReadError& e) {
        return e.reason();
    }
    return "no error";
}

// Expected record in declaration order: indptr, indices, data.
const CsrAdjacency kGraph{{0, 1}, {0}, {2.5}};

// Member order, whitespace and unknown members are all ignored, including deeply nested ones and
// the case-differing "Indices". The array form maps positions to members. Both read paths must
// agree on every text.
TEST(RecordRead, ObjectInAnyOrderWithExtraMembersAndArrayFormAgree) {
    const char* texts[] = {
        R"({"indptr":[0,1],"indices":[0],"data":[2.5]})",
        R"({"data":[2.5],"indices":[0],"indptr":[0,1]})",
        R"({"comment":{"deep":[[1,{"x":null}]],"comment":2},"indptr":[0,1],"indices":[0],"data":[2.5],"comment":"again"})",
        R"({"Indices":"skipped","indptr":[0,1],"indices":[0],"data":[2.5]})",
        R"([[0,1],[0],[2.5]])",
        "{\n  \"indptr\": [\n    0,\n    1\n  ],\n  \"indices\": [0], \"data\": [2.5]\n}\n",
    };
    for (const char* text : texts) {
        EXPECT_EQ(read_text<CsrAdjacency>(text), kGraph) << text;
        EXPECT_EQ(read_value<CsrAdjacency>(parse(text)), kGraph) << text;
    }
    // An integer literal is accepted for a floating member.
    EXPECT_EQ(read_text<CsrAdjacency>(R"({"indptr":[0,1],"indices":[0],"data":[2]})").data[0], 2.0);
}

// Column 22 is the closing quote of the second "indptr" key. On the tree path the later of the
// repeated members is the one read.
TEST(RecordRead, RepeatedMemberFailsInTextAndKeepsTheLaterValueInATree) {
    const char* text = R"({"indptr":[0],"indptr":[0],"indices":[],"data":[]})";
    EXPECT_EQ(error_of([&] { read_text<CsrAdjacency>(text); }),
              "duplicate field `indptr` at line 1 column 22");
    const char* later = R"({"indptr":[0],"indices":[],"data":[],"indptr":[0,5]})";
    EXPECT_EQ(read_value<CsrAdjacency>(parse(later)).indptr, (std::vector<std::size_t>{0, 5}));
}

// Required members are checked only once the object closes, so the column is the closing brace: 2
// for "{}" and 14 for {"indices":[]}. A bad value inside a member is found while reading, before
// that check; column 14 there is the last digit of -1.
TEST(RecordRead, ReportsTheFirstMissingMemberAtTheClosingBrace) {
    EXPECT_EQ(error_of([] { read_text<CsrAdjacency>("{}"); }), "missing field `indptr` at line 1 column 2");
    EXPECT_EQ(error_of([] { read_text<CsrAdjacency>(R"({"indices":[]})"); }),
              "missing field `indptr` at line 1 column 14");
    // an error inside a later member comes first
    EXPECT_EQ(error_of([] { read_text<CsrAdjacency>(R"({"indices":[-1]})"); }),
              "invalid value: integer `-1`, expected usize at line 1 column 14");
    // keys are case-sensitive: the near miss is skipped
    EXPECT_EQ(error_of([] { read_text<CsrAdjacency>(R"({"Indptr":[0],"indices":[],"data":[]})"); }),
              "missing field `indptr` at line 1 column 37");
    EXPECT_EQ(error_of([] { read_value<CsrAdjacency>(parse("{}")); }), "missing field `indptr`");
}

// A short array fails at its closing bracket (column 9). A long one is read as three elements, and
// the fourth is then reported as trailing characters at its own column 12. The tree path sees the
// whole array and reports its length instead. An empty inner array is a valid empty vector.
TEST(RecordRead, ArrayFormChecksItsLength) {
    EXPECT_EQ(error_of([] { read_text<CsrAdjacency>("[[0], []]"); }),
              "invalid length 2, expected struct CsrAdjacency with 3 elements at line 1 column 9");
    EXPECT_EQ(error_of([] { read_text<CsrAdjacency>("[[0],[],[],1]"); }),
              "trailing characters at line 1 column 12");
    EXPECT_EQ(error_of([] { read_text<CsrAdjacency>("[[0],[],[],]"); }),
              "trailing comma at line 1 column 12");
    EXPECT_EQ(error_of([] { read_text<CsrAdjacency>("[[0],[],[]"); }),
              "EOF while parsing a list at line 1 column 10");
    EXPECT_EQ(error_of([] { read_value<CsrAdjacency>(parse("[[0],[],[],1]")); }),
              "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(error_of([] { read_value<CsrAdjacency>(parse("[[0]]")); }),
              "invalid length 1, expected struct CsrAdjacency with 3 elements");
    EXPECT_EQ(error_of([] { read_text<HuberLossConfig>("[]"); }),
              "invalid length 0, expected struct HuberLossConfig with 1 element at line 1 column 2");
    EXPECT_EQ(error_of([] { read_text<GraphSageLayer>(R"([1, 2, [0.5]])"); }),
              "invalid length 3, expected struct GraphSageLayer with 5 elements at line 1 column 13");
    EXPECT_EQ(read_text<CsrAdjacency>("[[0],[],[]]"), (CsrAdjacency{{0}, {}, {}}));
}

// Wide has eight members and a5 and a6 have defaults, which show as 50 and 0 in the object form. A
// short array counts those defaults toward the reported length, so five elements and seven both
// fail with 7, because a7 has none and must always be given.
TEST(RecordRead, DefaultsFillTheEndOfTheArrayFormOnly) {
    EXPECT_EQ(error_of([] { read_text<Wide>("[0,1,2,3,4]"); }),
              "invalid length 7, expected struct Wide with 8 elements at line 1 column 11");
    EXPECT_EQ(error_of([] { read_text<Wide>("[0,1,2,3,4,9,9]"); }),
              "invalid length 7, expected struct Wide with 8 elements at line 1 column 15");
    EXPECT_EQ(read_text<Wide>("[0,1,2,3,4,9,9,7]"), (Wide{0, 1, 2, 3, 4, 9, 9, 7}));
    EXPECT_EQ(error_of([] { read_text<Wide>("[0,1,2,3,4,9,9,7,8]"); }),
              "trailing characters at line 1 column 18");
    EXPECT_EQ(read_text<Wide>(R"({"a7":7,"a0":0,"a1":1,"a2":2,"a3":3,"a4":4})"),
              (Wide{0, 1, 2, 3, 4, 50, 0, 7}));
}

// The found value is quoted in the message. The column is the last character of that token: 4 for
// null, 1 for 5, 6 for the six-character string. In "[] x" the length check fails before the
// trailing x is seen, while "[1.0] x" completes its record first.
TEST(RecordRead, WrongKindForARecordNamesWhatWasFound) {
    EXPECT_EQ(error_of([] { read_text<CsrAdjacency>("null"); }),
              "invalid type: null, expected struct CsrAdjacency at line 1 column 4");
    EXPECT_EQ(error_of([] { read_text<CsrAdjacency>("5"); }),
              "invalid type: integer `5`, expected struct CsrAdjacency at line 1 column 1");
    EXPECT_EQ(error_of([] { read_text<CsrAdjacency>("\"a\\\"b\""); }),
              "invalid type: string \"a\\\"b\", expected struct CsrAdjacency at line 1 column 6");
    EXPECT_EQ(error_of([] { read_value<CsrAdjacency>(parse("5")); }),
              "invalid type: integer `5`, expected struct CsrAdjacency");
    EXPECT_EQ(error_of([] { read_text<CsrAdjacency>("[] x"); }),
              "invalid length 0, expected struct CsrAdjacency with 3 elements at line 1 column 2");
    EXPECT_EQ(error_of([] { read_text<HuberLossConfig>("[1.0] x"); }),
              "trailing characters at line 1 column 7");
}

TEST(RecordRead, ErrorsOnTheThirdLineCarryThatLine) {
    const char* text = "{\n  \"indptr\": [0],\n  \"indices\": [-1],\n  \"data\": []\n}";
    EXPECT_EQ(error_of([&] { read_text<CsrAdjacency>(text); }),
              "invalid value: integer `-1`, expected usize at line 3 column 16");
    const char* bad_key = "{\n  \"indptr\": [0],\n\n   5: 1}";
    EXPECT_EQ(error_of([&] { read_text<CsrAdjacency>(bad_key); }), "key must be a string at line 4 column 4");
}

struct ValueCase {
    std::string text;
    std::string reason;
};

// Any literal with a fraction or an exponent reads as floating point even when it is whole (1e2 is
// 100.0). An integer literal above the u64 maximum also becomes a float, printed as
// 1.8446744073709552e19. Range checks follow each width: 255 fits u8 and 256 does not.
TEST(RecordRead, IntegerMembersAcceptOnlyIntegerLiteralsInRange) {
    const ValueCase usize_cases[] = {
        {"-1", "invalid value: integer `-1`, expected usize"},
        {"1e2", "invalid type: floating point `100.0`, expected usize"},
        {"100.0", "invalid type: floating point `100.0`, expected usize"},
        {"1.0", "invalid type: floating point `1.0`, expected usize"},
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected usize"},
        {"\"5\"", "invalid type: string \"5\", expected usize"},
        {"[1]", "invalid type: sequence, expected usize"},
        {"{}", "invalid type: map, expected usize"},
        {"null", "invalid type: null, expected usize"},
        {"true", "invalid type: boolean `true`, expected usize"},
    };
    for (const ValueCase& c : usize_cases) {
        EXPECT_EQ(reason_of([&] { read_text<std::size_t>(c.text); }), c.reason) << c.text;
        EXPECT_EQ(reason_of([&] { read_value<std::size_t>(parse(c.text)); }), c.reason) << c.text;
    }
    EXPECT_EQ(read_text<std::size_t>("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(error_of([] { read_text<std::size_t>("1e2"); }),
              "invalid type: floating point `100.0`, expected usize at line 1 column 3");

    EXPECT_EQ(read_text<std::uint8_t>("255"), 255);
    EXPECT_EQ(reason_of([] { read_text<std::uint8_t>("256"); }), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(reason_of([] { read_text<std::uint8_t>("-1"); }), "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(reason_of([] { read_text<std::uint8_t>("7.0"); }),
              "invalid type: floating point `7.0`, expected u8");
    EXPECT_EQ(read_text<std::uint32_t>("4294967295"), 4294967295u);
    EXPECT_EQ(reason_of([] { read_text<std::uint32_t>("4294967296"); }),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(read_text<std::int8_t>("-128"), -128);
    EXPECT_EQ(reason_of([] { read_text<std::int8_t>("128"); }), "invalid value: integer `128`, expected i8");
    EXPECT_EQ(reason_of([] { read_text<std::int8_t>("-129"); }),
              "invalid value: integer `-129`, expected i8");
    EXPECT_EQ(read_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(reason_of([] { read_text<std::int64_t>("9223372036854775808"); }),
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(reason_of([] { read_text<std::int64_t>("1.5"); }),
              "invalid type: floating point `1.5`, expected i64");
}

// Float targets take integer literals, and null reads as NaN, the inverse of the writer's null.
// 1e400 overflows at column 5, the end of the literal. NaN and -Infinity are not JSON: one fails
// at its first character, the other just after the minus.
TEST(RecordRead, FloatMembersAcceptAnyNumberAndReadNullAsNaN) {
    EXPECT_EQ(read_text<double>("3"), 3.0);
    EXPECT_EQ(read_text<double>("-3"), -3.0);
    EXPECT_EQ(read_text<double>("2.5e-1"), 0.25);
    EXPECT_TRUE(std::isnan(read_text<double>("null")));
    EXPECT_TRUE(std::isnan(read_value<double>(parse("null"))));
    EXPECT_EQ(read_text<float>("3"), 3.0f);
    EXPECT_EQ(read_text<float>("0.1"), 0.1f);
    EXPECT_TRUE(std::isnan(read_text<float>("null")));
    EXPECT_EQ(reason_of([] { read_text<double>("\"1\""); }), "invalid type: string \"1\", expected f64");
    EXPECT_EQ(reason_of([] { read_text<double>("true"); }), "invalid type: boolean `true`, expected f64");
    EXPECT_EQ(reason_of([] { read_text<float>("[]"); }), "invalid type: sequence, expected f32");
    EXPECT_EQ(error_of([] { read_text<double>("1e400"); }), "number out of range at line 1 column 5");
    EXPECT_EQ(error_of([] { read_text<double>("NaN"); }), "expected value at line 1 column 1");
    EXPECT_EQ(error_of([] { read_text<double>("-Infinity"); }), "invalid number at line 1 column 2");
    // an optional float keeps null as absent
    EXPECT_EQ(read_text<std::optional<double>>("null"), std::nullopt);
}

// A pair reads as a two-element array. With a third element the text path reports trailing
// characters at that element (column 6), while the tree path reports the length.
// std::array<double, 3> likewise needs exactly three elements.
TEST(RecordRead, OtherValueKindsNameTheirExpectation) {
    EXPECT_EQ(reason_of([] { read_text<bool>(R"({"a":1})"); }), "invalid type: map, expected a boolean");
    EXPECT_EQ(reason_of([] { read_text<bool>("1"); }), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(reason_of([] { read_text<std::string>("5"); }), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(reason_of([] { read_text<std::vector<double>>("\"x\""); }),
              "invalid type: string \"x\", expected a sequence");
    EXPECT_EQ(reason_of([] { read_text<std::map<std::string, float>>("[]"); }),
              "invalid type: sequence, expected a map");
    using P = std::pair<double, double>;
    EXPECT_EQ(read_text<P>("[1, 2.5]"), P(1.0, 2.5));
    EXPECT_EQ(reason_of([] { read_text<P>("[1]"); }), "invalid length 1, expected a tuple of size 2");
    EXPECT_EQ(reason_of([] { read_text<P>("5"); }), "invalid type: integer `5`, expected a tuple of size 2");
    EXPECT_EQ(error_of([] { read_text<P>("[1,2,3]"); }), "trailing characters at line 1 column 6");
    EXPECT_EQ(error_of([] { read_value<P>(parse("[1,2,3]")); }),
              "invalid length 3, expected fewer elements in array");
    using T3 = std::array<double, 3>;
    EXPECT_EQ(read_text<T3>("[1,2,3]"), (T3{1, 2, 3}));
    EXPECT_EQ(reason_of([] { read_text<T3>("[1,2]"); }), "invalid length 2, expected a tuple of size 3");
}

// Leaves out note, seed, ids and backend, so each of their absence rules is exercised.
const char* kMinimalConfig =
    R"({"n":1,"rate":0.5,"enabled":true,"scale":1.5,"level":3,"offset":-4,"range":[0,1],"weights":{}})";

// Optional members become nullopt, ids becomes empty, and backend is filled from auto_selection.
// The inserted texts show that null is fine for an optional member but not for backend. Inserting
// "weights" a second time makes a duplicate member even though the extra "x" is skipped, whereas a
// repeated key inside the weights map keeps the later value, 2. The array form needs all 12
// members.
TEST(RecordRead, AbsentMembersFollowTheirRules) {
    int before = auto_selection_calls;
    Config c = read_text<Config>(kMinimalConfig);
    EXPECT_EQ(auto_selection_calls, before + 1); // the default is computed while reading
    EXPECT_EQ(c.note, std::nullopt);
    EXPECT_EQ(c.seed, std::nullopt);
    EXPECT_TRUE(c.ids.empty());
    EXPECT_EQ(c.backend, auto_selection());
    EXPECT_EQ(c.range, std::make_pair(0.0, 1.0));
    // null is none for an optional member but a type error for a defaulted one
    std::string with_nulls = std::string(kMinimalConfig).insert(1, R"("note":null,"seed":null,)");
    EXPECT_EQ(read_text<Config>(with_nulls), c);
    std::string null_backend = std::string(kMinimalConfig).insert(1, R"("backend":null,)");
    EXPECT_EQ(reason_of([&] { read_text<Config>(null_backend); }),
              "invalid type: null, expected struct ComputeBackendSelection");
    std::string bad_note = std::string(kMinimalConfig).insert(1, R"("note":5,)");
    EXPECT_EQ(reason_of([&] { read_text<Config>(bad_note); }),
              "invalid type: integer `5`, expected a string");
    std::string bad_id = std::string(kMinimalConfig).insert(1, R"("ids":[-1],)");
    EXPECT_EQ(reason_of([&] { read_text<Config>(bad_id); }), "invalid value: integer `-1`, expected u64");
    std::string repeated_key = std::string(kMinimalConfig).insert(1, R"("weights":{"a":1,"a":2},"x":1,)");
    EXPECT_EQ(reason_of([&] { read_text<Config>(repeated_key); }), "duplicate field `weights`");
    std::string map_repeat =
        std::string(kMinimalConfig).replace(std::string(kMinimalConfig).find("{}"), 2, R"({"a":1,"a":2})");
    EXPECT_EQ(read_text<Config>(map_repeat).weights.at("a"), 2.0f);
    EXPECT_EQ(reason_of([] { read_text<Config>("[1, 0.5]"); }),
              "invalid length 2, expected struct Config with 12 elements");
}

// Sets every member, including the largest u64 id and weights added out of key order.
Config full_config() {
    Config c;
    c.n = 1;
    c.rate = 0.5;
    c.note = "x";
    c.seed = 7;
    c.ids = {18446744073709551615ull};
    c.backend = {"cpu", "cpu", {"cpu"}};
    c.enabled = true;
    c.scale = 1.5f;
    c.level = 3;
    c.offset = -4;
    c.range = {0.0, 1.0};
    c.weights = {{"b", 1.0f}, {"a", 0.25f}};
    return c;
}

// Members come out in declaration order. An absent note is written as null, but an absent seed and
// empty ids are left out entirely. The weights are written sorted by key.
TEST(RecordWrite, WritesMembersInDeclarationOrderWithTheirAbsenceRules) {
    Config c = read_text<Config>(kMinimalConfig);
    EXPECT_EQ(write_text(c, Layout::Compact),
              R"({"n":1,"rate":0.5,"note":null,"backend":{"requested":"auto","selected":"metal",)"
              R"("available":["cpu","metal"]},"enabled":true,"scale":1.5,"level":3,"offset":-4,)"
              R"("range":[0.0,1.0],"weights":{}})");
    EXPECT_EQ(
        write_text(full_config(), Layout::Compact),
        R"({"n":1,"rate":0.5,"note":"x","seed":7,"ids":[18446744073709551615],"backend":{"requested":"cpu",)"
        R"("selected":"cpu","available":["cpu"]},"enabled":true,"scale":1.5,"level":3,"offset":-4,)"
        R"("range":[0.0,1.0],"weights":{"a":0.25,"b":1.0}})");
}

// The same record must come back through the compact text, the pretty text and a parsed tree.
TEST(RecordWrite, BothLayoutsReadBackToTheSameRecord) {
    Config c = full_config();
    EXPECT_EQ(read_text<Config>(write_text(c, Layout::Compact)), c);
    EXPECT_EQ(read_text<Config>(write_text(c, Layout::Pretty)), c);
    EXPECT_EQ(read_value<Config>(parse(write_text(c, Layout::Pretty))), c);
}

// NaN is checked with isnan, since NaN never compares equal to itself.
TEST(RecordWrite, NonFiniteFloatsWriteAsNullAndReadBackAsNaN) {
    CsrAdjacency g{{0, 1}, {0}, {std::nan("")}};
    std::string text = write_text(g, Layout::Compact);
    EXPECT_EQ(text, R"({"indptr":[0,1],"indices":[0],"data":[null]})");
    EXPECT_TRUE(std::isnan(read_text<CsrAdjacency>(text).data[0]));
}

// Each level indents two spaces and each array element gets its own line. An empty array stays
// "[]", and a record with no members written is "{}".
TEST(RecordWrite, PrettyLayoutIndentsTwoSpacesPerLevel) {
    GraphSageLayer layer{3, 2, {0.5f, -1.0f}, {}, "relu"};
    EXPECT_EQ(write_text(layer, Layout::Pretty),
              "{\n  \"in_dim\": 3,\n  \"out_dim\": 2,\n  \"weight\": [\n    0.5,\n    -1.0\n  ],\n"
              "  \"bias\": [],\n  \"activation\": \"relu\"\n}");
    // The outer Nest holds one Nest in c, which holds one Nest whose t is Expm1. The absent t
    // members are not written.
    Nest nest{{Nest{{Nest{{}, PredictionTransform::Expm1}}, std::nullopt}}, std::nullopt};
    // the record two levels down has its member at six spaces
    EXPECT_EQ(
        write_text(nest, Layout::Pretty),
        "{\n  \"c\": [\n    {\n      \"c\": [\n        {\n          \"t\": \"Expm1\"\n        }\n      ]\n"
        "    }\n  ]\n}");
    EXPECT_EQ(write_text(Nest{}, Layout::Pretty), "{}");
}

// Keys in the tree are sorted, so "backend" is first and "available" comes before "requested". A
// float member is widened exactly, so the stored double equals static_cast<double>(1.1f) rather
// than 1.1, and read_value still restores the same record.
TEST(RecordWrite, ValueTreeOfARecordSortsKeysAndHoldsFloatsAsDoubles) {
    Config c = full_config();
    c.scale = 1.1f;
    Value v = to_value(c);
    const Value* backend = v.find("backend");
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(to_text(*backend, Layout::Compact),
              R"({"available":["cpu"],"requested":"cpu","selected":"cpu"})");
    EXPECT_EQ(v.find("scale")->as_number().f, static_cast<double>(1.1f));
    EXPECT_EQ(v.as_object().front().first, "backend");
    EXPECT_EQ(read_value<Config>(v), c);
}

// Each wrapper opens an object and an array, two nesting levels, so 63 wrappers make 126 levels
// before the inner text.
std::string wrap(int levels, const std::string& inner) {
    std::string s;
    for (int i = 0; i < levels; ++i)
        s += "{\"c\":[";
    s += inner;
    for (int i = 0; i < levels; ++i)
        s += "]}";
    return s;
}

// The limit allows 127 levels. The failing case stops at column 384: 63 wrappers of 6 characters
// fill 378 columns, and the extra {"c":[ ends on the array bracket at 384. Skipped members are not
// counted by the record reader, but parse builds every level and so fails. Column 16 is the 2 that
// appears where a colon should be, and column 11 is the bracket after the trailing comma.
TEST(RecordRead, NestingBudgetCountsTheLevelsThatAreRead) {
    EXPECT_NO_THROW(read_text<Nest>(wrap(63, "{}")));                    // 127 levels
    EXPECT_EQ(error_of([] { read_text<Nest>(wrap(63, "{\"c\":[]}")); }), // 128 levels
              "recursion limit exceeded at line 1 column 384");
    // a bare variant name takes no level, its object form does
    EXPECT_NO_THROW(read_text<Nest>(wrap(63, "{\"t\":\"Expm1\"}")));
    EXPECT_EQ(reason_of([] { read_text<Nest>(wrap(63, "{\"t\":{\"Expm1\":null}}")); }),
              "recursion limit exceeded");
    // skipped members do not count; parsing into a tree counts every level
    std::string skipped = "{\"zzz\":" + std::string(300, '[') + std::string(300, ']') + "}";
    EXPECT_EQ(read_text<Nest>(skipped), Nest{});
    EXPECT_EQ(reason_of([&] { parse(skipped); }), "recursion limit exceeded");
    // but their syntax is still checked
    EXPECT_EQ(error_of([] { read_text<Nest>(R"({"zzz":[1,{"a" 2}]})"); }),
              "expected `:` at line 1 column 16");
    EXPECT_EQ(error_of([] { read_text<Nest>(R"({"zzz":[1,]})"); }), "trailing comma at line 1 column 11");
}

} // namespace
} // namespace zandrel::json

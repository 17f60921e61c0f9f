/*
 * Tests the JSON text form of FeatureKind and FeatureSchema, covering both reading and writing.
 * Unit kinds read as a bare name or as a one-member object with null. Periodic needs a payload,
 * either a record with "period" or a one-element array. A schema reads from an object whose
 * members may be missing or unknown, or from a positional array. Bad input throws json::ReadError.
 * The helpers compare its reason() text, while what() adds the position. Writing always emits both
 * schema members, and round trips hold in both layouts.
 */
#include "core/data/feature_schema.h"

#include "json/error.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

namespace zandrel::core {
namespace {

using K = FeatureKind;

// Returns reason(), the message without the line and column suffix, so the expected texts stay
// position free. Other exception types propagate and fail the test, and a call that returns gives
// "<no error>".
template <class F> std::string read_error(F&& call) {
    try {
        call();
    } catch (const json::ReadError& e) {
        return e.reason();
    }
    return "<no error>";
}

// Wraps the parse so a table row needs only its text. The parsed kind is thrown away, and only the
// error matters.
std::string kind_error(std::string_view text) {
    return read_error([&] { K::deserialize(text); });
}
// The schema counterpart of kind_error, reading a whole schema text.
std::string schema_error(std::string_view text) {
    return read_error([&] { FeatureSchema::deserialize(text); });
}

TEST(FeatureKindJson, ReadsNamesAndTheOneMemberObjectForm) {
    struct Case {
        const char* text;
        FeatureKind expected;
    };
    const std::vector<Case> cases = {
        {R"("Numeric")", K::numeric()},
        {R"("Spatial")", K::spatial()},
        {R"({"Spatial": null})", K::spatial()},
        {R"("Categorical")", K::categorical()},
        {R"("Ordinal")", K::ordinal()},
        {R"("SparseSet")", K::sparse_set()},
        {R"({"Periodic": {"period": 7}})", K::periodic(7)},
        {R"({"Periodic": [7]})", K::periodic(7)},
        {R"({"Periodic": {"period": 7, "phase": 3}})", K::periodic(7)},
        {R"({"Periodic": {"period": 0}})", K::periodic(0)},
        {R"({"Periodic": {"period": 4294967295}})", K::periodic(4294967295u)},
        {R"("\u004eumeric")", K::numeric()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(K::deserialize(c.text), c.expected) << c.text;
}

// Names are case sensitive. A unit payload must be null, and the array form needs exactly one
// element: [] is a length error and a second element is reported as trailing characters. The
// period must be an integer in u32 range, even 24.0 is refused, and it may appear only once. null,
// a number, {} and two-member objects all give "expected value".
TEST(FeatureKindJson, RefusesOtherShapesWithTheReaderTexts) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {R"("Periodic")", "invalid type: unit variant, expected struct variant"},
        {R"({"Spatial": 0})", "invalid type: integer `0`, expected unit"},
        {R"({"Spatial": {}})", "invalid type: map, expected unit"},
        {R"({"Periodic": {}})", "missing field `period`"},
        {R"({"Periodic": []})",
         "invalid length 0, expected struct variant FeatureKind::Periodic with 1 element"},
        {R"({"Periodic": [7, 8]})", "trailing characters"},
        {R"({"Periodic": {"period": -1}})", "invalid value: integer `-1`, expected u32"},
        {R"({"Periodic": {"period": 4294967296}})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"Periodic": {"period": 24.0}})", "invalid type: floating point `24.0`, expected u32"},
        {R"({"Periodic": {"period": 7, "period": 8}})", "duplicate field `period`"},
        {R"("numeric")", "unknown variant `numeric`, expected one of `Numeric`, `Spatial`, `Categorical`, "
                         "`Ordinal`, `Periodic`, "
                         "`SparseSet`"},
        {R"({"Periodic": {"period": 7}, "Numeric": null})", "expected value"},
        {R"(null)", "expected value"},
        {R"(3)", "expected value"},
        {R"({})", "expected value"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kind_error(c.text), c.expected) << c.text;
}

// Unit kinds write as a bare string. Periodic writes as a one-member object holding a record.
TEST(FeatureKindJson, WritesNamesAndThePeriodicRecord) {
    EXPECT_EQ(K::spatial().serialize(json::Layout::Compact), R"("Spatial")");
    EXPECT_EQ(K::periodic(24).serialize(json::Layout::Compact), R"({"Periodic":{"period":24}})");
}

TEST(FeatureSchemaJson, WritesBothMembersAlways) {
    const FeatureSchema schema{{"x", "hour"}, {K::spatial(), K::periodic(24)}};
    EXPECT_EQ(schema.serialize(json::Layout::Compact),
              R"({"names":["x","hour"],"kinds":["Spatial",{"Periodic":{"period":24}}]})");
    EXPECT_EQ(FeatureSchema{}.serialize(json::Layout::Compact), R"({"names":[],"kinds":[]})");
    EXPECT_EQ(FeatureSchema{}.serialize(json::Layout::Pretty), "{\n  \"names\": [],\n  \"kinds\": []\n}");
    const FeatureSchema odd{{"a\"b\tç"}, {K::numeric()}};
    EXPECT_EQ(odd.serialize(json::Layout::Compact),
              "{\"names\":[\"a\\\"b\\t\xc3\xa7\"],\"kinds\":[\"Numeric\"]}");
}

// Reading the compact and pretty forms gives back an equal schema. deserialize_value reads from a
// tree json::parse has already built, and gives the same result as reading the text.
TEST(FeatureSchemaJson, RoundTripsInBothLayouts) {
    const FeatureSchema schema{
        {"lat", "lon", "hour", "city", "size", "zones"},
        {K::spatial(), K::spatial(), K::periodic(24), K::categorical(), K::ordinal(), K::sparse_set()}};
    EXPECT_EQ(FeatureSchema::deserialize(schema.serialize(json::Layout::Compact)), schema);
    EXPECT_EQ(FeatureSchema::deserialize(schema.serialize(json::Layout::Pretty)), schema);
    EXPECT_EQ(FeatureSchema::deserialize_value(json::parse(schema.serialize(json::Layout::Compact))), schema);
}

// Missing members default to empty lists. The array form is positional, names then kinds, and may
// stop early. Unknown members are skipped, and kinds may mix the string and null-object forms.
// Reading does not require equal lengths, so {"names": ["a"]} loads a schema that validate() would
// refuse.
TEST(FeatureSchemaJson, AcceptsDefaultsArraysAndUnknownKeys) {
    const FeatureSchema empty;
    EXPECT_EQ(FeatureSchema::deserialize("{}"), empty);
    EXPECT_EQ(FeatureSchema::deserialize("[]"), empty);
    EXPECT_EQ(FeatureSchema::deserialize(R"({"names": [], "kinds": []})"), empty);
    EXPECT_EQ(FeatureSchema::deserialize(R"([["a"]])"), (FeatureSchema{{"a"}, {}}));
    EXPECT_EQ(FeatureSchema::deserialize(R"([["a"], ["Ordinal"]])"), (FeatureSchema{{"a"}, {K::ordinal()}}));
    EXPECT_EQ(FeatureSchema::deserialize(R"({"kinds": [{"Numeric": null}, "Numeric"], "extra": {"x": [1]}})"),
              (FeatureSchema{{}, {K::numeric(), K::numeric()}}));
    EXPECT_EQ(FeatureSchema::deserialize(R"({"names": ["a"]})"), (FeatureSchema{{"a"}, {}}));
}

// Errors from inside a kind surface unchanged through the schema reader. A third array element is
// reported as trailing characters, not as a length error.
TEST(FeatureSchemaJson, RefusesBadShapes) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {R"({"names": [], "names": []})", "duplicate field `names`"},
        {R"("schema")", "invalid type: string \"schema\", expected struct FeatureSchema"},
        {R"({"names": "a"})", "invalid type: string \"a\", expected a sequence"},
        {R"({"kinds": {}})", "invalid type: map, expected a sequence"},
        {R"({"names": [1]})", "invalid type: integer `1`, expected a string"},
        {R"([[], [], []])", "trailing characters"},
        {R"({"kinds": ["Periodic"]})", "invalid type: unit variant, expected struct variant"},
        {R"({"kinds": [{"Numeric": 1}]})", "invalid type: integer `1`, expected unit"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(schema_error(c.text), c.expected) << c.text;
}

// what() appends the position of the offending token. In {"names": [1]} the 1 is the twelfth
// character, hence column 12.
TEST(FeatureSchemaJson, TextErrorsCarryTheirPosition) {
    try {
        FeatureSchema::deserialize("{\"names\": [1]}");
        FAIL();
    } catch (const json::ReadError& e) {
        EXPECT_STREQ(e.what(), "invalid type: integer `1`, expected a string at line 1 column 12");
    }
}

} // namespace
} // namespace zandrel::core

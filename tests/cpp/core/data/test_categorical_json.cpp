/*
 * Tests the JSON reading and writing of the categorical encoder. Writing is compact and leaves out
 * empty partitions, empty mappings and absent smoothing. Reading accepts both the object form and
 * a positional array form for the encoder and for each column, and fills the members that may be
 * left out. Bad documents are checked by the exact reason text of the `json::ReadError` they
 * raise. The helpers build a one-column encoder document around a column's text, so each column
 * test only spells out the column itself.
 */
#include "core/data/categorical.h"

#include "json/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zandrel::core {
namespace {

using K = FeatureKind;
using S = CategoricalEncodingStrategy;

// Returns the reason of the read error a document raises, or "<no error>" when it reads cleanly,
// so each failure case can be compared as one string.
std::string read_error(std::string_view text) {
    try {
        CategoricalEncoder::deserialize(text);
    } catch (const json::ReadError& e) {
        return e.reason();
    }
    return "<no error>";
}

// An encoder document whose single column is `column`.
std::string with_column(std::string_view column) {
    // The header declares one original feature and one encoded name, but nothing checks these
    // against the column, so any column text can be slotted in.
    return std::string(R"({"artifact_type":"zandrel.categorical_encoder","artifact_version":1,)"
                       R"("original_feature_count":1,"encoded_feature_names":["c"],"columns":[)") +
           std::string(column) + "]}";
}

// `at(0)` throws if the document reads with no columns, so a test never silently inspects a
// missing column.
CategoricalColumnEncoder column_of(std::string_view column) {
    return CategoricalEncoder::deserialize(with_column(column)).columns.at(0);
}

// A default-built encoder writes `zandrel.categorical_encoder` and version 1. The `one_hot` column
// has an empty mapping and no smoothing, so its written form stops at `unknown_value`.
TEST(CategoricalEncoderJson, WritesCompactlyLeavingOutEmptyMembers) {
    CategoricalEncoder encoder;
    encoder.original_feature_count = 3;
    encoder.encoded_feature_names = {"size", "color=a", "city_target_mean"};
    CategoricalColumnEncoder ordinal{
        0, "size", K::ordinal(), S::Ordinal, {"l", "s"}, {}, {{"l", 0.0}, {"s", 1.0}}, -1.0, {}};
    CategoricalColumnEncoder one_hot{1, "color", K::categorical(), S::OneHot, {"a"}, {}, {}, 0.0, {}};
    CategoricalColumnEncoder target{
        2, "city", K::categorical(), S::TargetMean, {"a", "b"}, {}, {{"b", 0.7}, {"a", 0.4}}, 0.5, 10.0};
    encoder.columns = {ordinal, one_hot, target};
    EXPECT_EQ(
        encoder.serialize(),
        R"({"artifact_type":"zandrel.categorical_encoder","artifact_version":1,"original_feature_count":3,)"
        R"("encoded_feature_names":["size","color=a","city_target_mean"],"columns":[)"
        R"({"index":0,"name":"size","kind":"Ordinal","strategy":"Ordinal","categories":["l","s"],)"
        R"("mapping":{"l":0.0,"s":1.0},"unknown_value":-1.0},)"
        R"({"index":1,"name":"color","kind":"Categorical","strategy":"OneHot","categories":["a"],"unknown_value":0.0},)"
        R"({"index":2,"name":"city","kind":"Categorical","strategy":"TargetMean","categories":["a","b"],)"
        R"("mapping":{"a":0.4,"b":0.7},"unknown_value":0.5,"smoothing":10.0}]})");
    // Reading the written text must give back an equal encoder, including the unset smoothing on
    // the first two columns.
    EXPECT_EQ(CategoricalEncoder::deserialize(encoder.serialize()), encoder);
}

// Round-trips an encoder produced by fitting rather than built by hand. It also checks that
// writing the read-back copy reproduces the same text byte for byte.
TEST(CategoricalEncoderJson, AFittedEncoderRoundTrips) {
    const FeatureSchema schema{{"size", "color", "shape", "x"},
                               {K::ordinal(), K::categorical(), K::categorical(), K::numeric()}};
    const auto fitted = CategoricalEncoder::fit_transform(
        {{"s", "red", "o", "1"}, {"m", "blue", "t", "2"}, {"l", "green", "q", "3"}, {"s", "red", "q", "4"}},
        std::vector<double>{1, 3, 5, 7}, schema, 2.0, std::nullopt, 3);
    const std::string text = fitted.encoder.serialize();
    const CategoricalEncoder back = CategoricalEncoder::deserialize(text);
    EXPECT_EQ(back, fitted.encoder);
    EXPECT_EQ(back.serialize(), text);
    // Column 1 is `color`. Its three fitted categories come back as single-category partitions in
    // sorted order.
    EXPECT_EQ(back.columns[1].partitions,
              (std::vector<std::vector<std::string>>{{"blue"}, {"green"}, {"red"}}));
}

// Covers the column members that may be left out, a null smoothing, repeated mapping keys, and the
// tagged-object spelling of kind and strategy.
TEST(CategoricalEncoderJson, ColumnDefaultsAndOptionalSmoothing) {
    // Partitions, mapping and smoothing are absent here. `unknown_value` is the integer 0, which
    // is accepted where a double is stored.
    const auto bare = column_of(R"({"index":0,"name":"c","kind":"Categorical","strategy":"OneHot",)"
                                R"("categories":["a"],"unknown_value":0})");
    EXPECT_TRUE(bare.partitions.empty());
    EXPECT_TRUE(bare.mapping.empty());
    EXPECT_FALSE(bare.smoothing.has_value());
    const auto null_smoothing =
        column_of(R"({"index":0,"name":"c","kind":"Categorical","strategy":"TargetMean",)"
                  R"("categories":[],"unknown_value":1.5,"smoothing":null})");
    EXPECT_FALSE(null_smoothing.smoothing.has_value());
    EXPECT_EQ(null_smoothing.unknown_value, 1.5);
    // Key `b` appears twice. The later value 3 replaces the earlier 1, whereas a repeated encoder
    // field is refused with an error.
    const auto repeated = column_of(R"({"index":0,"name":"c","kind":"Categorical","strategy":"TargetMean",)"
                                    R"("categories":[],"mapping":{"b":1,"a":2,"b":3},"unknown_value":0})");
    EXPECT_EQ(repeated.mapping, (std::map<std::string, double>{{"a", 2.0}, {"b", 3.0}}));
    const auto object_strategy =
        column_of(R"({"index":0,"name":"c","kind":{"Ordinal":null},)"
                  R"("strategy":{"OneHot":null},"categories":[],"unknown_value":0})");
    EXPECT_EQ(object_strategy.strategy, S::OneHot);
    EXPECT_EQ(object_strategy.kind, K::ordinal());
}

TEST(CategoricalEncoderJson, ColumnArrayForms) {
    // Positional order is index, name, kind, strategy, categories, partitions, mapping,
    // unknown_value, smoothing. Eight elements stop before smoothing, which then stays unset.
    const auto eight = column_of(R"([3,"c","Categorical","Partition",["a"],[["a"]],{},2.5])");
    EXPECT_EQ(eight.index, 3u);
    EXPECT_EQ(eight.partitions, (std::vector<std::vector<std::string>>{{"a"}}));
    EXPECT_EQ(eight.unknown_value, 2.5);
    EXPECT_FALSE(eight.smoothing.has_value());
    const auto nine = column_of(R"([3,"c","Categorical","TargetMean",["a"],[],{"a":1},2.5,4])");
    EXPECT_EQ(nine.smoothing, std::optional<double>(4.0));
    // Five elements fill the two defaulted lists, then miss `unknown_value` at position 7.
    EXPECT_EQ(read_error(with_column(R"([3,"c","Categorical","OneHot",["a"]])")),
              "invalid length 7, expected struct CategoricalColumnEncoder with 9 elements");
    // With only two elements, the first required missing position is reported as the length.
    EXPECT_EQ(read_error(with_column(R"([3,"c"])")),
              "invalid length 2, expected struct CategoricalColumnEncoder with 9 elements");
}

// Shows that reading does not validate identity or version: another artifact type, version 2, an
// unknown `note` member and any member order are all accepted.
TEST(CategoricalEncoderJson, EncoderFormsAreAcceptedAsWritten) {
    const auto other = CategoricalEncoder::deserialize(
        R"({"columns":[],"encoded_feature_names":["a"],"original_feature_count":1,"artifact_version":2,)"
        R"("artifact_type":"something.else","note":true})");
    EXPECT_EQ(other.artifact_version, 2u);
    EXPECT_EQ(other.artifact_type, "something.else");
    EXPECT_TRUE(other.columns.empty());
    // The encoder array form is type, version, original count, encoded names, columns. The version
    // (1) and count (2) are distinct values, so the check on the count shows the positions are not
    // swapped.
    const auto array = CategoricalEncoder::deserialize(R"(["t",1,2,["a","b"],[]])");
    EXPECT_EQ(array.original_feature_count, 2u);
    EXPECT_EQ(array.encoded_feature_names, (std::vector<std::string>{"a", "b"}));
    // Two columns share index 0 and both are kept. Reading does not check for duplicate indices.
    const auto twins = CategoricalEncoder::deserialize(with_column(
        R"({"index":0,"name":"c","kind":"Categorical","strategy":"OneHot","categories":["a"],"unknown_value":0},)"
        R"({"index":0,"name":"d","kind":"Categorical","strategy":"OneHot","categories":["b"],"unknown_value":0})"));
    EXPECT_EQ(twins.columns.size(), 2u);
}

// Each case pairs a document with the exact reason text reading it must raise.
TEST(CategoricalEncoderJson, RefusesBrokenDocuments) {
    struct Case {
        std::string text;
        const char* expected;
    };
    // The second case also lacks `columns`, yet only `artifact_version` is named, so only one
    // missing field is reported. Null is refused for `mapping` and `partitions` even though it is
    // allowed for `smoothing`. Variant names are case sensitive. Counts must be whole numbers in
    // 0..4294967295: 4294967296 is one past the range, and -1 and 1.5 are refused as well.
    const std::vector<Case> cases = {
        {R"({"artifact_version":1,"original_feature_count":1,"encoded_feature_names":[],"columns":[]})",
         "missing field `artifact_type`"},
        {R"({"artifact_type":"t","original_feature_count":1,"encoded_feature_names":[]})",
         "missing field `artifact_version`"},
        {R"({"artifact_type":"t","artifact_type":"u"})", "duplicate field `artifact_type`"},
        {R"(["t",1])", "invalid length 2, expected struct CategoricalEncoder with 5 elements"},
        {R"("encoder")", "invalid type: string \"encoder\", expected struct CategoricalEncoder"},
        {R"(["t",4294967296,1,[],[]])", "invalid value: integer `4294967296`, expected u32"},
        {R"(["t",-1,1,[],[]])", "invalid value: integer `-1`, expected u32"},
        {R"(["t",1.5,1,[],[]])", "invalid type: floating point `1.5`, expected u32"},
        {with_column(R"({"index":0,"name":"c","kind":"Categorical","strategy":"OneHot","categories":[]})"),
         "missing field `unknown_value`"},
        {with_column(
             R"({"name":"c","kind":"Categorical","strategy":"OneHot","categories":[],"unknown_value":0})"),
         "missing field `index`"},
        {with_column(R"({"index":0,"name":"c","kind":"Categorical","strategy":"OneHot","categories":[],)"
                     R"("mapping":null,"unknown_value":0})"),
         "invalid type: null, expected a map"},
        {with_column(R"({"index":0,"name":"c","kind":"Categorical","strategy":"OneHot","categories":[],)"
                     R"("partitions":null,"unknown_value":0})"),
         "invalid type: null, expected a sequence"},
        {with_column(R"({"index":0,"name":"c","kind":"Categorical","strategy":"OneHot","categories":[],)"
                     R"("mapping":{"a":"x"},"unknown_value":0})"),
         "invalid type: string \"x\", expected f64"},
        {with_column(
             R"({"index":0,"name":"c","kind":"Categorical","strategy":"onehot","categories":[],"unknown_value":0})"),
         "unknown variant `onehot`, expected one of `OneHot`, `Partition`, `Ordinal`, `TargetMean`"},
        {with_column(R"(7)"), "invalid type: integer `7`, expected struct CategoricalColumnEncoder"},
        {"not json", "expected ident"},
    };
    // Streaming the document text makes a failing case identifiable in the test output.
    for (const auto& c : cases)
        EXPECT_EQ(read_error(c.text), c.expected) << c.text;
}

// JSON has no infinity. An infinite mapping value is written as null, and that null reads back as
// NaN, not as infinity, so such a value does not round-trip exactly.
TEST(CategoricalEncoderJson, NonFiniteNumbersWriteAsNullAndReadBack) {
    CategoricalEncoder encoder;
    encoder.original_feature_count = 1;
    encoder.encoded_feature_names = {"c_target_mean"};
    encoder.columns = {CategoricalColumnEncoder{0,
                                                "c",
                                                K::categorical(),
                                                S::TargetMean,
                                                {"a"},
                                                {},
                                                {{"a", std::numeric_limits<double>::infinity()}},
                                                0.5,
                                                1.0}};
    const std::string text = encoder.serialize();
    EXPECT_NE(text.find(R"("mapping":{"a":null})"), std::string::npos) << text;
    const CategoricalEncoder back = CategoricalEncoder::deserialize(text);
    EXPECT_TRUE(std::isnan(back.columns[0].mapping.at("a")));
}

} // namespace
} // namespace zandrel::core

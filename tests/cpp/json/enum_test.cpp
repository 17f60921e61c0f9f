/*
 * Checks how the three enum encodings read and write. An externally tagged enum is a name or a
 * one-member object. An internally tagged enum has a "kind" member inside the object, or is an
 * array with the tag first. An adjacently tagged enum has "strategy" and "params" members, or is a
 * two-element array. Names, aliases and encodings come from the descriptors in fixtures_json.cpp.
 * Reads from text append " at line L column C" to each error, while reads from a parsed Value tree
 * use their own wording and carry no position. error_of compares the whole message and reason_of
 * compares the wording alone.
 */
#include "common.h"
#include "fixtures.h"
#include "json/enum.h"
#include "json/value.h"
#include "json/value_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace zandrel::json {
namespace {

using namespace fx;

// Same as error_of but returns e.reason(), the message without its position suffix, so a case can
// pin the wording without depending on where the reader stopped.
std::string reason_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ReadError& e) {
        return e.reason();
    }
    return "no error";
}

// "<reason> at line 1 column <length of text>": errors of buffered members point at their end.
std::string at_end(const std::string& reason, const std::string& text) {
    return reason + " at line 1 column " + std::to_string(text.size());
}

// ---- externally tagged
// --------------------------------------------------------------------------------------

TEST(ExternalEnum, ReadsANameOrAOneMemberObject) {
    // The bare name and {"Name":null} select the same unit variant, and whitespace around the
    // tokens is skipped.
    EXPECT_EQ(read_text<PredictionTransform>("\"Expm1\""), PredictionTransform::Expm1);
    EXPECT_EQ(read_text<PredictionTransform>("{\"Expm1\":null}"), PredictionTransform::Expm1);
    EXPECT_EQ(read_text<PredictionTransform>(" { \"Identity\" : null } "), PredictionTransform::Identity);
    // "triangular" is an alias registered after Linear, so it reads as FuzzyKernel::Linear just as
    // the primary name does.
    EXPECT_EQ(read_text<FuzzyKernel>("\"triangular\""), FuzzyKernel::Linear);
    EXPECT_EQ(read_text<FuzzyKernel>("\"Linear\""), FuzzyKernel::Linear);
    EXPECT_EQ(read_text<FuzzyKernel>("\"Tricube\""), FuzzyKernel::Tricube);
    EXPECT_EQ(read_text<EmbeddingIdType>("\"u64\""), EmbeddingIdType::U64);
    EXPECT_EQ(read_text<EmbeddingIdType>("{\"u64\":null}"), EmbeddingIdType::U64);
    EXPECT_EQ(read_text<LossConfig>("\"\\u004c2\"").index(), 0u); // escapes resolve before matching
    // index() is the position of the alternative in the variant. "SparseSet" is alternative 3 even
    // though alternatives 0, 1 and 3 share the type Unit.
    EXPECT_EQ(read_text<FeatureKind>("\"Numeric\"").index(), 0u);
    EXPECT_EQ(read_text<FeatureKind>("\"SparseSet\"").index(), 3u);
}

TEST(ExternalEnum, UnknownNamesListTheAcceptedOnes) {
    // Names match case sensitively. With two accepted names the message reads "`A` or `B`", and
    // column 7 is the closing quote of the 7-character token "expm1" in quotes.
    EXPECT_EQ(error_of([] { read_text<PredictionTransform>("\"expm1\""); }),
              "unknown variant `expm1`, expected `Identity` or `Expm1` at line 1 column 7");
    // With three or more names the message switches to "one of", and each alias is listed right
    // after the name it belongs to.
    EXPECT_EQ(
        reason_of([] { read_text<FuzzyKernel>("\"Triangular\""); }),
        "unknown variant `Triangular`, expected one of `Linear`, `triangular`, `Gaussian`, `Exponential`, "
        "`Bisquare`, `Epanechnikov`, `Tricube`");
    EXPECT_EQ(reason_of([] { read_text<EmbeddingIdType>("\"U64\""); }),
              "unknown variant `U64`, expected `u64`");
    EXPECT_EQ(reason_of([] { read_text<PredictionTransform>("\"\""); }),
              "unknown variant ``, expected `Identity` or `Expm1`");
    // the name is matched before anything after it is looked at
    EXPECT_EQ(error_of([] { read_text<LeafPredictorKind>("{\"Bogus\": ]"); }),
              "unknown variant `Bogus`, expected `Constant` or `Linear` at line 1 column 8");
}

struct Case {
    std::string text;
    std::string error;
};

// The value of a unit variant must be null. An object with zero or two members, or any token that
// is neither a string nor an object, gives "expected value" at the token that broke the shape. For
// example, column 17 of the two-member case is the comma where '}' was expected, and empty text
// reports column 0.
TEST(ExternalEnum, WrongShapesFailWithTheirMessages) {
    const Case cases[] = {
        {R"({"Constant":0})", "invalid type: integer `0`, expected unit at line 1 column 13"},
        {R"({"Constant":false})", "invalid type: boolean `false`, expected unit at line 1 column 17"},
        {R"({"Constant":{}})", "invalid type: map, expected unit at line 1 column 12"},
        {R"({"Constant":null,"Linear":null})", "expected value at line 1 column 17"},
        {R"({})", "expected value at line 1 column 2"},
        {R"(null)", "expected value at line 1 column 1"},
        {R"(1)", "expected value at line 1 column 1"},
        {R"(true)", "expected value at line 1 column 1"},
        {R"(["Linear"])", "expected value at line 1 column 1"},
        {R"({5:null})", "key must be a string at line 1 column 2"},
        {R"({"Constant")", "EOF while parsing an object at line 1 column 11"},
        {R"({"Constant" null})", "expected `:` at line 1 column 13"},
        {R"({"Constant":null)", "EOF while parsing an object at line 1 column 16"},
        {R"({)", "EOF while parsing an object at line 1 column 1"},
        {R"()", "EOF while parsing a value at line 1 column 0"},
    };
    // Streaming c.text into the assertion names the failing input in the test output.
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { read_text<LeafPredictorKind>(c.text); }), c.error) << c.text;
    EXPECT_EQ(error_of([] { read_text<EmbeddingIdType>("64"); }), "expected value at line 1 column 1");
}

TEST(ExternalEnum, VariantsWithDataNeedTheObjectForm) {
    // A variant that carries data cannot be written as a bare name. The message names the kind
    // that was needed: struct variant for Periodic and newtype variant for Huber.
    EXPECT_EQ(error_of([] { read_text<FeatureKind>("\"Periodic\""); }),
              "invalid type: unit variant, expected struct variant at line 1 column 10");
    EXPECT_EQ(error_of([] { read_text<LossConfig>("\"Huber\""); }),
              "invalid type: unit variant, expected newtype variant at line 1 column 7");
    EXPECT_EQ(read_text<FeatureKind>(R"({"Periodic":{"period":24}})"), FeatureKind(Periodic{24.0}));
    // A struct variant takes its members by name or by position.
    EXPECT_EQ(read_text<FeatureKind>(R"({"Periodic":[24.0]})"), FeatureKind(Periodic{24.0}));
    EXPECT_EQ(reason_of([] { read_text<FeatureKind>(R"({"Periodic":{}})"); }), "missing field `period`");
    // An empty array is measured against the one member of Periodic, while an empty object reports
    // the member by name.
    EXPECT_EQ(reason_of([] { read_text<FeatureKind>(R"({"Periodic":[]})"); }),
              "invalid length 0, expected struct variant FeatureKind::Periodic with 1 element");
    EXPECT_EQ(reason_of([] { read_text<FeatureKind>(R"({"Periodic":null})"); }),
              "invalid type: null, expected struct variant FeatureKind::Periodic");
    EXPECT_EQ(read_text<LossConfig>(R"({"Huber":{"delta":1.0}})"), LossConfig(HuberLossConfig{1.0}));
    EXPECT_EQ(read_text<LossConfig>(R"({"Huber":[1.0]})"), LossConfig(HuberLossConfig{1.0}));
    // The newtype Huber hands its content to HuberLossConfig's own record, so the message names
    // that struct, not the variant.
    EXPECT_EQ(reason_of([] { read_text<LossConfig>(R"({"Huber":5})"); }),
              "invalid type: integer `5`, expected struct HuberLossConfig");
}

TEST(ExternalEnum, ValueTreeReadsUseTheTreeMessages) {
    const Case cases[] = {
        {R"({"Periodic":[24.0]})", "invalid type: sequence, expected struct variant"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"Numeric":null,"Spatial":null})", "invalid value: map, expected map with a single key"},
        {R"(5)", "invalid type: integer `5`, expected string or map"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"("Periodic")", "invalid type: unit variant, expected struct variant"},
        {R"({"Numeric":1})", "invalid type: integer `1`, expected unit"},
        {R"("numeric")",
         "unknown variant `numeric`, expected one of `Numeric`, `Spatial`, `Periodic`, `SparseSet`"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { read_value<FeatureKind>(parse(c.text)); }), c.error) << c.text;
    EXPECT_EQ(read_value<FeatureKind>(parse(R"({"Periodic":{"period":2}})")), FeatureKind(Periodic{2.0}));
    // Unlike Periodic, the newtype Huber still takes its record by position when read from a tree.
    EXPECT_EQ(read_value<LossConfig>(parse(R"({"Huber":[1.5]})")), LossConfig(HuberLossConfig{1.5}));
}

TEST(ExternalEnum, WritesNamesAndOneMemberObjects) {
    // One record holding every externally tagged kind, so a single round trip covers unit and data
    // variants together.
    Holder h{PredictionTransform::Expm1,
             FuzzyKernel::Linear,
             LeafPredictorKind::Constant,
             {FeatureKind(std::in_place_index<0>), FeatureKind(Periodic{24.0})},
             LossConfig(HuberLossConfig{1.0})};
    const std::string text = write_text(h, Layout::Compact);
    // Unit variants write as bare names and data variants as one-member objects.
    // FuzzyKernel::Linear writes its primary name, not the alias, and doubles keep a fraction, as
    // in 24.0.
    EXPECT_EQ(text, R"({"transform":"Expm1","kernel":"Linear","leaf":"Constant","kinds":["Numeric",)"
                    R"({"Periodic":{"period":24.0}}],"loss":{"Huber":{"delta":1.0}}})");
    // The compact text, the pretty text and the to_value tree must each read back to the same
    // Holder.
    EXPECT_EQ(read_text<Holder>(text), h);
    EXPECT_EQ(read_text<Holder>(write_text(h, Layout::Pretty)), h);
    EXPECT_EQ(read_value<Holder>(to_value(h)), h);
    // in_place_index<1> picks the second Unit alternative, which writes as "L1". The type Unit
    // alone could not choose between L2 and L1.
    EXPECT_EQ(write_text(LossConfig(std::in_place_index<1>), Layout::Compact), "\"L1\"");
}

// ---- internally tagged
// --------------------------------------------------------------------------------------

TEST(InternalEnum, ReadsTheTagAnywhereAndThePositionalForm) {
    const EncoderConfig sage = Sage{4, {1.0f, 2.0f}, {0, 0, 1}};
    // The "kind" tag need not come first. The members before it are held and matched once the
    // variant is known.
    EXPECT_EQ(read_text<EncoderConfig>(R"({"dim":4,"kind":"graphsage","weights":[1,2],"origin":[0,0,1]})"),
              sage);
    EXPECT_EQ(read_text<EncoderConfig>(
                  R"({"kind":"graphsage","note":[{}],"dim":4,"weights":[1,2],"origin":[0,0,1]})"),
              sage);
    // In the positional form the tag comes first, then the members of Sage in descriptor order:
    // dim, weights, origin.
    EXPECT_EQ(read_text<EncoderConfig>(R"(["graphsage",4,[1.0,2.0],[0,0,1]])"), sage);
    EXPECT_EQ(read_text<EncoderConfig>(R"({"types":["a","b"],"kind":"hetero"})"),
              EncoderConfig(HeteroConfig{{"a", "b"}}));
    // The unit variant identity ignores extra members and also accepts the one-element array
    // ["identity"].
    EXPECT_EQ(read_text<EncoderConfig>(R"({"kind":"identity","extra":1})").index(), 2u);
    EXPECT_EQ(read_text<EncoderConfig>(R"(["identity"])").index(), 2u);
    // A parsed tree with the tag in the middle reads the same way.
    EXPECT_EQ(
        read_value<EncoderConfig>(parse(R"({"dim":4,"kind":"graphsage","weights":[1,2],"origin":[0,0,1]})")),
        sage);
}

TEST(InternalEnum, TagErrorsAreReportedWhereTheyArise) {
    // Errors about the tag itself point where they arise. A missing "kind" is reported at the
    // closing '}' (column 9) or ']' (column 2). A duplicate is reported at the end of the second
    // "kind" key (column 26). Input that is neither an object nor an array is refused as
    // "internally tagged enum EncoderConfig".
    const Case cases[] = {
        {R"({"dim":4})", "missing field `kind` at line 1 column 9"},
        {R"([])", "missing field `kind` at line 1 column 2"},
        {R"({"kind":"graphsage","kind":"graphsage"})", "duplicate field `kind` at line 1 column 26"},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"([null])", "invalid type: null, expected variant identifier at line 1 column 5"},
        {R"({"kind":"x"})",
         "unknown variant `x`, expected one of `graphsage`, `hetero`, `identity` at line 1 column 11"},
        {R"("graphsage")", "invalid type: string \"graphsage\", expected internally tagged enum "
                           "EncoderConfig at line 1 column 11"},
        {R"(7)",
         "invalid type: integer `7`, expected internally tagged enum EncoderConfig at line 1 column 1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { read_text<EncoderConfig>(c.text); }), c.error) << c.text;
}

TEST(InternalEnum, ErrorsInsideTheBufferedMemberPointAtItsEnd) {
    // Once the tag is known, the remaining members are buffered and read afterwards, so any error
    // found then is placed at the end of the whole value rather than at the faulty token. at_end
    // builds that position. A fixed-size origin that is too long reports "elements in sequence",
    // while one that is too short reports "a tuple of size 3".
    const Case cases[] = {
        {R"({"kind":"graphsage","dim":4,"dim":4,"weights":[],"origin":[0,0,0]})", "duplicate field `dim`"},
        {R"({"kind":"graphsage","dim":4})", "missing field `weights`"},
        {R"({"kind":"graphsage","dim":4.0,"weights":[],"origin":[0,0,0]})",
         "invalid type: floating point `4.0`, expected usize"},
        {R"(["graphsage",4,[],[0,0,0],1])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["graphsage",4])",
         "invalid length 1, expected struct variant EncoderConfig::Sage with 3 elements"},
        {R"({"kind":"graphsage","dim":4,"weights":[],"origin":[0,0,0,0]})",
         "invalid length 4, expected 3 elements in sequence"},
        {R"({"kind":"graphsage","dim":4,"weights":[],"origin":[0,0]})",
         "invalid length 2, expected a tuple of size 3"},
        {R"(["identity",1,2])", "invalid length 2, expected 0 elements in sequence"},
        {R"({"kind":"hetero","types":"a"})", "invalid type: string \"a\", expected a sequence"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { read_text<EncoderConfig>(c.text); }), at_end(c.error, c.text)) << c.text;
    const std::string lines =
        "{\n\"kind\": \"graphsage\",\n\"dim\": 4.5,\n\"weights\": [],\n\"origin\": [0,0,0]\n}";
    EXPECT_EQ(error_of([&] { read_text<EncoderConfig>(lines); }),
              "invalid type: floating point `4.5`, expected usize at line 6 column 1");
    // a value tree has dropped the repeated member and carries no position
    EXPECT_EQ(read_value<EncoderConfig>(parse(cases[0].text)), EncoderConfig(Sage{4, {}, {0, 0, 0}}));
    // cases[3] is the positional form with one extra element. The tree read gives the same reason,
    // with no position.
    EXPECT_EQ(error_of([&] { read_value<EncoderConfig>(parse(cases[3].text)); }),
              "invalid length 4, expected 3 elements in sequence");
    // The integer 3 in "weights" reads into the float vector as 3.0f.
    EXPECT_EQ(read_text<EncoderConfig>(R"({"kind":"graphsage","dim":4,"weights":[3],"origin":[0,0,0]})"),
              EncoderConfig(Sage{4, {3.0f}, {0, 0, 0}}));
}

TEST(InternalEnum, WritesTheTagFirst) {
    // The tag is written before the members of the variant. The float 0.1f is written as 0.1, and
    // the integral doubles of origin keep a fraction.
    EXPECT_EQ(write_text(EncoderConfig(Sage{4, {1.0f, 0.1f}, {0, 0, 1}}), Layout::Compact),
              R"({"kind":"graphsage","dim":4,"weights":[1.0,0.1],"origin":[0.0,0.0,1.0]})");
    EXPECT_EQ(write_text(EncoderConfig(HeteroConfig{{"a"}}), Layout::Compact),
              R"({"kind":"hetero","types":["a"]})");
    // A unit variant writes as an object holding only the tag, and the pretty layout indents by
    // two spaces.
    EXPECT_EQ(write_text(EncoderConfig(Unit{}), Layout::Pretty), "{\n  \"kind\": \"identity\"\n}");
}

TEST(InternalEnum, ValuesInsideABufferedMemberFollowTheBufferedRules) {
    // Wraps a parsed tree in a ValueInput in Mode::Buffered and reads the pointee type. `out` only
    // supplies that type through remove_pointer_t and receives the result.
    auto buffered = [](const char* text, auto* out) {
        Value v = parse(text);
        ValueInput in(v, Mode::Buffered);
        using T = std::remove_pointer_t<decltype(out)>;
        *out = read<T>(in);
    };
    FeatureKind kind;
    buffered(R"({"Periodic":[24.0]})", &kind); // a variant's members may be an array here
    EXPECT_EQ(kind, FeatureKind(Periodic{24.0}));
    // In this mode the messages follow the tree wording, with no position.
    EXPECT_EQ(error_of([&] { buffered("5", &kind); }), "invalid type: integer `5`, expected string or map");
    EXPECT_EQ(error_of([&] { buffered(R"({"Numeric":null,"Spatial":null})", &kind); }),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(error_of([&] { buffered(R"({"Periodic":1})", &kind); }),
              "invalid type: integer `1`, expected struct variant");
    std::pair<double, double> pair;
    // A pair needs exactly 2 elements, and HuberLossConfig read by position needs its 1 member.
    EXPECT_EQ(error_of([&] { buffered("[1,2,3]", &pair); }),
              "invalid length 3, expected 2 elements in sequence");
    HuberLossConfig huber;
    EXPECT_EQ(error_of([&] { buffered("[1,2]", &huber); }),
              "invalid length 2, expected 1 element in sequence");
}

// ---- adjacently tagged
// --------------------------------------------------------------------------------------

TEST(AdjacentEnum, ReadsTheTagBeforeOrAfterTheContent) {
    const ArtifactFallbackKind zero = ZeroVector{};
    // For unit variants "params" may be missing or null, and it may come before or after
    // "strategy". Unknown members anywhere are skipped.
    EXPECT_EQ(read_text<ArtifactFallbackKind>(R"({"strategy":"zero_vector"})"), zero);
    EXPECT_EQ(read_text<ArtifactFallbackKind>(R"({"strategy":"zero_vector","params":null})"), zero);
    EXPECT_EQ(read_text<ArtifactFallbackKind>(R"({"params":null,"strategy":"zero_vector"})"), zero);
    EXPECT_EQ(read_text<ArtifactFallbackKind>(R"({"other":[1],"strategy":"zero_vector","more":{}})"), zero);
    // The strategy value is read like an external enum, so the one-member object form is accepted
    // too.
    EXPECT_EQ(read_text<ArtifactFallbackKind>(R"({"strategy":{"global_mean_vector":null}})"),
              ArtifactFallbackKind(GlobalMeanVector{}));
    const ArtifactFallbackKind parent = ParentCell{9};
    EXPECT_EQ(
        read_text<ArtifactFallbackKind>(R"({"strategy":"parent_cell","params":{"parent_resolution":9}})"),
        parent);
    EXPECT_EQ(
        read_text<ArtifactFallbackKind>(R"({"params":{"parent_resolution":9},"strategy":"parent_cell"})"),
        parent);
    // The array form is [tag, content]; a unit variant still needs its null as the second element.
    EXPECT_EQ(read_text<ArtifactFallbackKind>(R"(["parent_cell",{"parent_resolution":9}])"), parent);
    EXPECT_EQ(read_text<ArtifactFallbackKind>(R"(["zero_vector",null])"), zero);
    EXPECT_EQ(
        read_text<ArtifactFallbackKind>(R"({"strategy":"parent_cell","params":{"parent_resolution":255}})"),
        ArtifactFallbackKind(ParentCell{255}));
    // A tree read also accepts the content before the tag.
    EXPECT_EQ(read_value<ArtifactFallbackKind>(
                  parse(R"({"params":{"parent_resolution":9},"strategy":"parent_cell"})")),
              parent);
}

TEST(AdjacentEnum, RefusesWhatTheEncodingDoesNotAllow) {
    // The encoding's own shape errors end with this name.
    const std::string e = "adjacently tagged enum ArtifactFallbackKind";
    // A unit variant accepts only a null "params", and a struct variant requires "params" as an
    // object. The array form needs exactly two elements, so a third one reports trailing
    // characters. A strategy of 1 or {} fails as an external enum does, with "expected value". A
    // repeat of either key is refused even when its value differs.
    const Case cases[] = {
        {R"({"strategy":"zero_vector","params":{}})",
         "invalid type: map, expected unit variant ArtifactFallbackKind::ZeroVector"},
        {R"({"params":{},"strategy":"zero_vector"})",
         "invalid type: map, expected unit variant ArtifactFallbackKind::ZeroVector"},
        {R"({"strategy":"global_mean_vector","params":1})",
         "invalid type: integer `1`, expected unit variant ArtifactFallbackKind::GlobalMeanVector"},
        {R"({"strategy":"parent_cell"})", "missing field `params`"},
        {R"({"strategy":"parent_cell","params":{"parent_resolution":256}})",
         "invalid value: integer `256`, expected u8"},
        {R"({"strategy":"parent_cell","params":{}})", "missing field `parent_resolution`"},
        {R"({"strategy":"parent_cell","params":{"parent_resolution":1,"parent_resolution":1}})",
         "duplicate field `parent_resolution`"},
        {R"({"strategy":"parent_cell","params":[9]})",
         "invalid type: sequence, expected struct variant ArtifactFallbackKind::ParentCell"},
        {R"("zero_vector")", "invalid type: string \"zero_vector\", expected " + e},
        {R"(null)", "invalid type: null, expected " + e},
        {R"([])", "invalid length 0, expected " + e},
        {R"(["zero_vector"])", "invalid length 1, expected " + e},
        {R"(["zero_vector",null,1])", "trailing characters"},
        {R"([1,null])", "invalid type: integer `1`, expected variant identifier"},
        {R"({"strategy":"ZeroVector"})",
         "unknown variant `ZeroVector`, expected one of `zero_vector`, `global_mean_vector`, `parent_cell`"},
        {R"({"strategy":1})", "expected value"},
        {R"({"strategy":{}})", "expected value"},
        {R"({"strategy":{"zero_vector":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"strategy":"zero_vector","strategy":"zero_vector"})", "duplicate field `strategy`"},
        {R"({"params":null,"params":null})", "duplicate field `params`"},
        {R"({"strategy":"zero_vector","params":null,"params":null})", "duplicate field `params`"},
        {R"({"params":null,"strategy":"zero_vector","strategy":"x"})", "duplicate field `strategy`"},
        {R"({})", "missing field `strategy`"},
        {R"({"params":null})", "missing field `strategy`"},
    };
    // Only the reason is compared, so these cases pin the wording without pinning where each error
    // is placed.
    for (const Case& c : cases)
        EXPECT_EQ(reason_of([&] { read_text<ArtifactFallbackKind>(c.text); }), c.error) << c.text;
}

TEST(AdjacentEnum, MetadataDefaultsTheFallbackAndWritesItAsAnObject) {
    // "fallback" is absent here, so its Defaulted reader supplies GlobalMeanVector.
    TableMetadata m = read_text<TableMetadata>(R"({"checksum":"ab","id_type":"u64"})");
    EXPECT_EQ(m.fallback, ArtifactFallbackKind(GlobalMeanVector{}));
    // The defaulted member is still written, as a tag-only object because the variant is a unit
    // variant.
    EXPECT_EQ(write_text(m, Layout::Compact),
              R"({"checksum":"ab","id_type":"u64","fallback":{"strategy":"global_mean_vector"}})");
    // The positional form may leave out the defaulted last member but not id_type. One element
    // fails against the three members of the record.
    EXPECT_EQ(read_text<TableMetadata>(R"(["ab",{"u64":null}])"), m);
    EXPECT_EQ(reason_of([] { read_text<TableMetadata>(R"(["ab"])"); }),
              "invalid length 1, expected struct TableMetadata with 3 elements");
    EXPECT_EQ(reason_of([] { read_text<TableMetadata>(R"({"checksum":"ab","id_type":"U64"})"); }),
              "unknown variant `U64`, expected `u64`");
    // The id_type 64 is refused the way an externally tagged read refuses it, with "expected
    // value".
    EXPECT_EQ(reason_of([] { read_text<TableMetadata>(R"({"checksum":"ab","id_type":64})"); }),
              "expected value");
    // An explicit null is not taken as absent; it is handed to the enum and refused.
    EXPECT_EQ(
        reason_of([] { read_text<TableMetadata>(R"({"checksum":"ab","id_type":"u64","fallback":null})"); }),
        "invalid type: null, expected adjacently tagged enum ArtifactFallbackKind");

    m.fallback = ParentCell{9};
    // The struct variant writes its content under "params" as a nested object.
    EXPECT_EQ(write_text(m, Layout::Pretty), "{\n"
                                             "  \"checksum\": \"ab\",\n"
                                             "  \"id_type\": \"u64\",\n"
                                             "  \"fallback\": {\n"
                                             "    \"strategy\": \"parent_cell\",\n"
                                             "    \"params\": {\n"
                                             "      \"parent_resolution\": 9\n"
                                             "    }\n"
                                             "  }\n"
                                             "}");
    EXPECT_EQ(read_text<TableMetadata>(write_text(m, Layout::Pretty)), m);
}

} // namespace
} // namespace zandrel::json

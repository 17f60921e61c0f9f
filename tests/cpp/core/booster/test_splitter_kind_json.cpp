/*
 * Tests the JSON reading and writing of SplitterKind. Families without parameters are written as a
 * bare string. AxisHistogram (bins) and Periodic (period) are written as a one-key object whose
 * payload is either a field record or a one-element array. Read failures surface as
 * json::ReadError, and the reason text is compared whole. Writing is checked as compact text, as a
 * json::Value, and as pretty text that reads back to an equal kind.
 */
#include "core/booster/config/splitter_kind.h"

#include "json/error.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

namespace zandrel::core {
namespace {

using Sk = SplitterKind;
using Tag = SplitterKind::Tag;

// Returns "<no error>" when deserialize succeeds, so a case that should fail shows up as a
// readable mismatch. Exceptions of any other type are not caught and end the test.
std::string read_error(std::string_view text) {
    try {
        Sk::deserialize(text);
    } catch (const json::ReadError& e) {
        return e.reason();
    }
    return "<no error>";
}

TEST(SplitterKindJson, ReadsEveryFamily) {
    struct Case {
        const char* text;
        SplitterKind expected;
    };
    // Diagonal2D with a null payload reads as its plain family. Unknown fields such as "extra" are
    // ignored, and bins 0 is accepted. The largest 64-bit unsigned value reads back exactly as
    // UINT64_MAX. Periodic accepts integer, fractional and negative periods, and an integer is
    // read as a double.
    const std::vector<Case> cases = {
        {R"("Auto")", Sk::of(Tag::Auto)},
        {R"("Axis")", Sk::of(Tag::Axis)},
        {R"({"Diagonal2D": null})", Sk::of(Tag::Diagonal2D)},
        {R"("Gaussian2D")", Sk::of(Tag::Gaussian2D)},
        {R"("SparseSet")", Sk::of(Tag::SparseSet)},
        {R"({"AxisHistogram": {"bins": 64}})", Sk::axis_histogram(64)},
        {R"({"AxisHistogram": [64]})", Sk::axis_histogram(64)},
        {R"({"AxisHistogram": {"bins": 0, "extra": 1}})", Sk::axis_histogram(0)},
        {R"({"AxisHistogram": {"bins": 18446744073709551615}})", Sk::axis_histogram(UINT64_MAX)},
        {R"({"Periodic": {"period": 24}})", Sk::periodic(24.0)},
        {R"({"Periodic": {"period": 0.5}})", Sk::periodic(0.5)},
        {R"({"Periodic": [-3]})", Sk::periodic(-3.0)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sk::deserialize(c.text), c.expected) << c.text;
}

TEST(SplitterKindJson, RefusesOtherShapes) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // A parameterised family given as a bare string is refused as a unit variant. A repeated key
    // is refused rather than the last one winning, and an empty array reports its length. Variant
    // names are case sensitive. A two-key object, null, a number and an empty object all report
    // only "expected value".
    const std::vector<Case> cases = {
        {R"("AxisHistogram")", "invalid type: unit variant, expected struct variant"},
        {R"("Periodic")", "invalid type: unit variant, expected struct variant"},
        {R"({"AxisHistogram": {"bins": 64, "bins": 65}})", "duplicate field `bins`"},
        {R"({"AxisHistogram": {}})", "missing field `bins`"},
        {R"({"AxisHistogram": []})",
         "invalid length 0, expected struct variant SplitterKind::AxisHistogram with 1 element"},
        {R"({"AxisHistogram": {"bins": -1}})", "invalid value: integer `-1`, expected usize"},
        {R"({"AxisHistogram": {"bins": 1.5}})", "invalid type: floating point `1.5`, expected usize"},
        {R"({"Periodic": {"period": "24"}})", "invalid type: string \"24\", expected f64"},
        {R"({"Periodic": 24})", "invalid type: integer `24`, expected struct variant SplitterKind::Periodic"},
        {R"("auto")", "unknown variant `auto`, expected one of `Auto`, `Axis`, `AxisHistogram`, "
                      "`Diagonal2D`, `Gaussian2D`, "
                      "`Periodic`, `SparseSet`"},
        {R"({"Auto": null, "Axis": null})", "expected value"},
        {R"(null)", "expected value"},
        {R"(1)", "expected value"},
        {R"({})", "expected value"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_error(c.text), c.expected) << c.text;
}

TEST(SplitterKindJson, WritesNamesAndRecords) {
    EXPECT_EQ(Sk::of(Tag::Auto).serialize(json::Layout::Compact), R"("Auto")");
    EXPECT_EQ(Sk::axis_histogram(64).serialize(json::Layout::Compact), R"({"AxisHistogram":{"bins":64}})");
    // A whole-number period is written as 24.0, keeping it a floating-point number rather than the
    // integer 24.
    EXPECT_EQ(Sk::periodic(24.0).serialize(json::Layout::Compact), R"({"Periodic":{"period":24.0}})");
    EXPECT_EQ(Sk::of(Tag::Auto).to_json_value(), json::Value("Auto"));
    EXPECT_EQ(Sk::axis_histogram(64).to_json_value(), json::parse(R"({"AxisHistogram": {"bins": 64}})"));
    // Each kind is written in pretty layout and read back, so the extra whitespace must not change
    // what is read.
    for (const auto& kind :
         {Sk::of(Tag::Axis), Sk::of(Tag::SparseSet), Sk::axis_histogram(7), Sk::periodic(1.25)}) {
        EXPECT_EQ(Sk::deserialize(kind.serialize(json::Layout::Pretty)), kind);
    }
}

} // namespace
} // namespace zandrel::core

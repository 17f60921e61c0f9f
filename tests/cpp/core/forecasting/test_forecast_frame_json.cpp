/*
 * Tests the JSON reader and writer for forecast frames. Text read with forecast_frame_from_json
 * must be written back byte for byte by forecast_frame_to_json, and frames built in memory must
 * read back equal. Every frame text comes from frame_text, which splices a rows array and a raw
 * frequency value around one fixed metadata object, so a case varies only those two parts.
 * Failures are compared by reason text through read_error, which turns a json::ReadError into its
 * message and returns "no error" when reading succeeds.
 */
#include "core/forecasting/frame/frame.h"
#include "forecast_test_support.h"
#include "json/error.h"
#include "json/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::at;
using testing::row;

// The keys are in the writer's order and some flags are set away from their defaults, so reading
// and rewriting a frame_text result can be compared against the input exactly.
const char* const kMetadataText =
    R"({"timestamp_col":"ts","target_col":null,"series_id_col":null,"static_covariates":["s"],)"
    R"("known_future_covariates":[],"historical_covariates":["h1","h2"],"allow_irregular":true,)"
    R"("allow_missing_targets":false,"allow_missing_covariates":false})";

// Both arguments are pasted in as raw JSON without any check. The frequency must therefore carry
// its own quotes, and the refusal cases use this to pass numbers and objects in its place.
std::string frame_text(const std::string& rows, const std::string& frequency = R"("daily")") {
    return R"({"rows":)" + rows + R"(,"frequency":)" + frequency + R"(,"metadata":)" + kMetadataText + "}";
}

// Only json::ReadError is caught; any other exception escapes and fails the calling test. The "no
// error" sentinel lets a case assert that an input is accepted.
std::string read_error(const std::string& text) {
    try {
        forecast_frame_from_json(text);
    } catch (const json::ReadError& e) {
        return e.reason();
    }
    return "no error";
}

TEST(ForecastFrameJson, WritesReadsAndWritesTheSameText) {
    // These texts must come back unchanged. That pins the number formatting (3.0 stays 3.0, 1e-7
    // stays 1e-7) and fractions of 3, 6 or 9 digits. It also pins a negative year written with
    // four padded digits as -0044.
    const std::vector<std::string> texts = {
        frame_text("[]"),
        frame_text(
            R"([{"series_id":"a","timestamp":"2024-03-01T12:00:00.500","target":3.0,)"
            R"("covariates":{"h1":1.5,"h2":-0.25}},)"
            R"({"series_id":"a","timestamp":"2024-03-01T12:00:00.000001","target":1e-7,"covariates":{}},)"
            R"({"series_id":"__single__","timestamp":"-0044-03-15T00:00:00.000000001","target":100.0,)"
            R"("covariates":{}}])",
            R"("weekly")"),
    };
    for (const std::string& text : texts) {
        const ForecastFrame f = forecast_frame_from_json(text);
        EXPECT_EQ(forecast_frame_to_json(f), text);
    }
    // A frame written from memory reads back equal.
    ForecastFrameMetadata m;
    m.series_id_col = "sid";
    m.allow_missing_covariates = true;
    // The covariates are given as b then a, and the expected text lists a first, so the writer
    // sorts covariate keys.
    ForecastRow r = row("x", "2024-01-01 05:00", 2.5, {{"b", 1.0}, {"a", 0.1}});
    // 120000 nanoseconds is written as .000120, six digits, because three digits cannot hold it
    // exactly.
    r.timestamp.nanos = 120000;
    const ForecastFrame original = ForecastFrame::create({r}, Frequency::Hourly, m);
    const std::string written = forecast_frame_to_json(original);
    EXPECT_EQ(
        written,
        R"({"rows":[{"series_id":"x","timestamp":"2024-01-01T05:00:00.000120","target":2.5,)"
        R"("covariates":{"a":0.1,"b":1.0}}],"frequency":"hourly","metadata":{"timestamp_col":null,)"
        R"("target_col":null,"series_id_col":"sid","static_covariates":[],"known_future_covariates":[],)"
        R"("historical_covariates":[],"allow_irregular":false,"allow_missing_targets":false,)"
        R"("allow_missing_covariates":true}})");
    // Reading the written text must restore the sub-second timestamp and the covariate map
    // exactly, not just the column names.
    const ForecastFrame back = forecast_frame_from_json(written);
    EXPECT_EQ(back.rows[0].timestamp, r.timestamp);
    EXPECT_EQ(back.rows[0].covariates, r.covariates);
    EXPECT_EQ(back.metadata.series_id_col, "sid");
}

TEST(ForecastFrameJson, NonFiniteValuesAreWrittenAsNullAndReadBackAsNaN) {
    ForecastFrameMetadata m;
    m.allow_missing_targets = true;
    m.allow_missing_covariates = true;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const ForecastFrame f =
        ForecastFrame::create({row("a", "2024-01-01", nan, {{"p", nan}})}, Frequency::Daily, m);
    const std::string text = forecast_frame_to_json(f);
    // NaN target and covariate are written as JSON null. Only that fragment is searched for, so
    // other parts of the text are not pinned here.
    EXPECT_NE(text.find(R"("target":null,"covariates":{"p":null})"), std::string::npos) << text;
    const ForecastFrame back = forecast_frame_from_json(text);
    EXPECT_TRUE(std::isnan(back.rows[0].target));
    EXPECT_TRUE(std::isnan(back.rows[0].covariates.at("p")));
    // Writing the read-back frame again gives the same text, so null, then NaN, then null is
    // stable.
    EXPECT_EQ(forecast_frame_to_json(back), text);
}

TEST(ForecastFrameJson, ReaderFillsDefaultsAndSkipsUnknownKeys) {
    // Keys may come in any order, and the unknown top-level key with nested arrays and objects is
    // skipped. Frequency may be an object with a single variant key. A row may be an object or a
    // positional array of series_id, timestamp, target and optional covariates.
    const std::string text =
        R"({"comment":[1,{"x":null}],"metadata":{"historical_covariates":[],"known_future_covariates":[],)"
        R"("static_covariates":[]},"frequency":{"weekly":null},)"
        R"("rows":[{"target":3,"timestamp":"2024-03-01T12:00:00","series_id":"a"},)"
        R"(["b","2024-03-01T12:00:00",4],["c","2024-03-01T12:00:00",5,{"k":1,"k":2}]]})";
    const ForecastFrame f = forecast_frame_from_json(text);
    EXPECT_EQ(f.frequency, Frequency::Weekly);
    ASSERT_EQ(f.rows.size(), 3u);
    // A row object with no covariates key gets an empty map.
    EXPECT_TRUE(f.rows[0].covariates.empty());
    // A repeated key inside a covariate map keeps the last value, 2, while a repeated field of a
    // row is refused (see the refusal cases).
    EXPECT_EQ(f.rows[2].covariates.at("k"), 2.0);
    // Absent metadata columns read as null and absent flags as false. The three covariate lists
    // cannot be left out, as the missing-field cases show.
    EXPECT_FALSE(f.metadata.timestamp_col.has_value());
    EXPECT_FALSE(f.metadata.allow_irregular);
    // The integer targets 3, 4 and 5 come back as 3.0, 4.0 and 5.0, and the written metadata shows
    // every default filled in.
    EXPECT_EQ(
        forecast_frame_to_json(f),
        R"({"rows":[{"series_id":"a","timestamp":"2024-03-01T12:00:00","target":3.0,"covariates":{}},)"
        R"({"series_id":"b","timestamp":"2024-03-01T12:00:00","target":4.0,"covariates":{}},)"
        R"({"series_id":"c","timestamp":"2024-03-01T12:00:00","target":5.0,"covariates":{"k":2.0}}],)"
        R"("frequency":"weekly","metadata":{"timestamp_col":null,"target_col":null,"series_id_col":null,)"
        R"("static_covariates":[],"known_future_covariates":[],"historical_covariates":[],)"
        R"("allow_irregular":false,"allow_missing_targets":false,"allow_missing_covariates":false}})");
    // The reader takes the rows as written: unsorted, duplicated, irregular.
    const ForecastFrame loose = forecast_frame_from_json(frame_text(
        R"([["b","2024-03-05T00:00:00",1],["a","2024-03-01T00:00:00",2],["a","2024-03-01T00:00:00",3]])"));
    // The order of the document is kept: b stays first although a sorts earlier, and both
    // identical a rows survive.
    EXPECT_EQ(loose.rows[0].series_id, "b");
    EXPECT_EQ(loose.rows.size(), 3u);
}

TEST(ForecastFrameJson, RefusesBadInputWithTheReaderMessages) {
    // one_row wraps a single row text in the rows array, so each row case changes only that row.
    const auto one_row = [](const std::string& row_text) { return frame_text("[" + row_text + "]"); };
    struct Case {
        std::string text;
        std::string message;
    };
    // Row timestamps take only the strict record form with a T and seconds and no zone. Texts the
    // looser parse_forecast_timestamp accepts fail here with the date_time_text_issue_message
    // wording. Frequency names are matched exactly, so Daily is refused. Metadata may be a
    // positional array of three columns then three lists. The last case reports rows rather than
    // the empty metadata, so reading stops at the first error in document order.
    const std::vector<Case> cases = {
        {one_row(R"({"series_id":"a","timestamp":"2024-03-01 12:00:00","target":1})"),
         "input contains invalid characters"},
        {one_row(R"({"series_id":"a","timestamp":"2024-03-01","target":1})"), "premature end of input"},
        {one_row(R"({"series_id":"a","timestamp":"2024-03-01T12:00:00Z","target":1})"), "trailing input"},
        {one_row(R"({"series_id":"a","timestamp":"2024-02-30T12:00:00","target":1})"),
         "input is out of range"},
        {one_row(R"({"series_id":"a","timestamp":20240301,"target":1})"),
         "invalid type: integer `20240301`, expected a formatted date and time string"},
        {one_row(R"({"series_id":"a","timestamp":"2024-03-01T12:00:00","target":"1"})"),
         "invalid type: string \"1\", expected f64"},
        {one_row(R"({"series_id":"a","timestamp":"2024-03-01T12:00:00","target":1,"covariates":null})"),
         "invalid type: null, expected a map"},
        {one_row(R"({"series_id":"a","series_id":"a","timestamp":"2024-03-01T12:00:00","target":1})"),
         "duplicate field `series_id`"},
        {one_row(R"({"series_id":"a","target":1})"), "missing field `timestamp`"},
        {one_row(R"(["a","2024-03-01T12:00:00"])"),
         "invalid length 2, expected struct ForecastRow with 4 elements"},
        {one_row(R"(["a","2024-03-01T12:00:00",1,{},5])"), "trailing characters"},
        {one_row("7"), "invalid type: integer `7`, expected struct ForecastRow"},
        {frame_text("[]", R"("Daily")"),
         "unknown variant `Daily`, expected one of `hourly`, `daily`, `weekly`"},
        {frame_text("[]", "7"), "expected value"},
        {frame_text("[]", R"({"daily":null,"weekly":null})"), "expected value"},
        {frame_text("[]", R"({"Daily":null})"),
         "unknown variant `Daily`, expected one of `hourly`, `daily`, `weekly`"},
        {R"({"rows":[],"frequency":"daily"})", "missing field `metadata`"},
        {R"({"rows":[],"frequency":"daily","metadata":{"static_covariates":[]}})",
         "missing field `known_future_covariates`"},
        {R"({"rows":[],"frequency":"daily","metadata":[null,null,null,[],[],[]]})", "no error"},
        {R"({"rows":[],"frequency":"daily","metadata":[[],[],[]]})",
         "invalid type: sequence, expected a string"},
        {R"({"rows":[],"frequency":"daily","metadata":{"static_covariates":[1],"known_future_covariates":[],)"
         R"("historical_covariates":[]}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"rows":null,"frequency":"daily","metadata":{}})", "invalid type: null, expected a sequence"},
    };
    // The failing input is streamed with the check, so a mismatch shows which text produced it.
    for (const Case& c : cases)
        EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

} // namespace
} // namespace zandrel::core

/*
 * Checks that piecewise linear seasonal forecasters write to a JSON artifact and read back
 * unchanged. A helper builds a fitted model by fitting one twelve-day series with
 * fit_piecewise_series and assigning the fitted state by hand. Each test then edits the written
 * text by string search and replacement before loading it, so the tests depend on the exact key
 * order and spacing that to_json emits. Together they cover byte-identical round trips, series
 * ordering and duplicate ids, envelope and parse errors, and loaded fitted state being kept as
 * written.
 */
#include "core/forecasting/piecewise/piecewise_fit.h"
#include "core/forecasting/piecewise/piecewise_model.h"
#include "forecast_test_support.h"
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::at;
using testing::fails_with;
using testing::row;

// Returns a forecaster whose fitted state holds one series "b" of twelve daily rows, 2024-01-01
// through 2024-01-12, with one extra regressor, anchored at the last row's day. Row i has value 3
// + i + (i % 3) and price 1.5 + (i % 4), so i = 4 gives 8.0 and 1.5.
PiecewiseLinearSeasonalForecaster fitted_model() {
    PiecewiseLinearSeasonalConfig config;
    config.weekly_fourier_order = 1;
    config.extra_regressors = {"price"};
    config.interval_levels = {0.9};
    auto f = PiecewiseLinearSeasonalForecaster::create(config);
    std::vector<ForecastRow> rows;
    // For i < 9 the day number i + 1 is a single digit and gets a leading zero, so day 9 reads 09
    // and day 10 reads 10.
    for (int i = 0; i < 12; ++i)
        rows.push_back(row("b", "2024-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1),
                           3.0 + i + (i % 3), {{"price", 1.5 + (i % 4)}}));
    FittedPiecewiseLinearSeasonalState state;
    state.frame = ForecastFrame::with_default_metadata(rows, Frequency::Daily);
    state.series.emplace("b", fit_piecewise_series(f.config, "b", rows));
    state.anchor_timestamp_by_series.emplace("b", at("2024-01-12"));
    f.fitted = std::move(state);
    return f;
}

TEST(PiecewiseArtifact, UnfittedAndFittedForecastersRoundTripToIdenticalText) {
    const auto unfitted = PiecewiseLinearSeasonalForecaster::create(PiecewiseLinearSeasonalConfig{});
    const std::string text = PiecewiseLinearSeasonalArtifact::to_json(unfitted);
    // The envelope starts with kind, then schema_version 1, then the model key, in that order and
    // with no whitespace.
    EXPECT_EQ(text.substr(0, 70),
              "{\"kind\":\"zandrel_piecewise_linear_seasonal\",\"schema_version\":1,\"model\"");
    // An unfitted model writes fitted as null, as the last key before two closing braces.
    EXPECT_NE(text.find(",\"fitted\":null}}"), std::string::npos);
    // Loading and rewriting must give the same bytes, so no field may be dropped, reordered or
    // reformatted on the way through.
    EXPECT_EQ(PiecewiseLinearSeasonalArtifact::to_json(PiecewiseLinearSeasonalArtifact::from_json(text)),
              text);

    const auto fitted = fitted_model();
    const std::string fitted_text = PiecewiseLinearSeasonalArtifact::to_json(fitted);
    const auto back = PiecewiseLinearSeasonalArtifact::from_json(fitted_text);
    EXPECT_EQ(PiecewiseLinearSeasonalArtifact::to_json(back), fitted_text);
    const auto& a = fitted.fitted->series.at("b");
    const auto& b = back.fitted->series.at("b");
    // These are exact comparisons of doubles, so the written numbers must restore each value
    // exactly.
    EXPECT_EQ(a.coefficients, b.coefficients);
    EXPECT_EQ(a.coefficient_covariance, b.coefficient_covariance);
    EXPECT_EQ(a.residuals, b.residuals);
    // The loaded stats flag price as standardized, and its mean matches the fitted one.
    EXPECT_EQ(b.regressor_stats.at("price").standardized, true);
    EXPECT_EQ(b.regressor_stats.at("price").mean, a.regressor_stats.at("price").mean);
    EXPECT_EQ(b.start_timestamp, a.start_timestamp);
    EXPECT_EQ(back.fitted->anchor_timestamp_by_series.at("b"), at("2024-01-12"));

    // The series record's keys in their declared order.
    const std::size_t series_at = fitted_text.find("\"series\":{\"b\":{");
    ASSERT_NE(series_at, std::string::npos);
    // Offset 15 is the length of "series":{"b":{, so the substring starts at the first key inside
    // b's record; 68 characters cover start_timestamp and the start of last_timestamp.
    EXPECT_EQ(fitted_text.substr(series_at + 15, 68),
              "\"start_timestamp\":\"2024-01-01T00:00:00\",\"last_timestamp\":\"2024-01-12");
    // These keys are only checked to appear somewhere after the series record starts, not for
    // their relative order.
    for (const char* key :
         {"last_elapsed_days", "changepoints", "coefficients", "coefficient_covariance", "feature_count",
          "residuals", "transformed_residual_scale", "trend_delta_scale", "regressor_stats"})
        EXPECT_NE(fitted_text.find(std::string("\"") + key + "\":", series_at), std::string::npos) << key;
}

TEST(PiecewiseArtifact, SeriesComeBackInIdOrderAndRepeatedIdsKeepTheLast) {
    auto f = fitted_model();
    std::string text = PiecewiseLinearSeasonalArtifact::to_json(f);
    // Rename "b" and put a second series "a" after it, then a repeated "a".
    const std::string b_record = [&] {
        // Adding 14, the length of "series":{"b":, lands on the opening brace of b's record; the
        // end is the brace that closes the series map, so the slice is b's whole object.
        const std::size_t start = text.find("\"series\":{\"b\":") + 14;
        const std::size_t end = text.find("},\"history_frame\"");
        return text.substr(start, end - start);
    }();
    std::string other = b_record;
    // The last row is 11 days after the first, so last_elapsed_days is written as 11; the 22
    // replaced characters are exactly "last_elapsed_days":11.
    other.replace(other.find("\"last_elapsed_days\":11"), 22, "\"last_elapsed_days\":99");
    const std::string series =
        "\"series\":{\"b\":" + b_record + ",\"a\":" + b_record + ",\"a\":" + other + "}";
    const std::size_t start = text.find("\"series\":");
    const std::size_t end = text.find(",\"history_frame\"");
    // Everything from the series key up to history_frame is swapped for a map holding b, a, then a
    // again.
    text.replace(start, end - start, series);
    const auto loaded = PiecewiseLinearSeasonalArtifact::from_json(text);
    // Ids come back sorted rather than in file order.
    EXPECT_EQ(loaded.fitted_series_ids(), (std::vector<std::string>{"a", "b"}));
    // Of the two "a" records, the later one, carrying 99, is kept.
    EXPECT_EQ(loaded.fitted->series.at("a").last_elapsed_days, 99.0);
    const std::string rewritten = PiecewiseLinearSeasonalArtifact::to_json(loaded);
    // Rewriting puts "a" ahead of "b" as well.
    EXPECT_LT(rewritten.find("\"a\":{"), rewritten.find("\"b\":{"));
}

TEST(PiecewiseArtifact, EnvelopeChecksRunInOrder) {
    const std::string text =
        PiecewiseLinearSeasonalArtifact::to_json(PiecewiseLinearSeasonalForecaster::create({}));
    // Returns the text with only the first occurrence of from replaced by to.
    const auto with = [&](std::string from, std::string to) {
        std::string out = text;
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    // The first ":1," in the text is the schema_version value, so only the version changes.
    EXPECT_TRUE(fails_with([&] { PiecewiseLinearSeasonalArtifact::from_json(with(":1,", ":2,")); },
                           "unsupported piecewise linear seasonal artifact schema_version 2"));
    EXPECT_TRUE(fails_with(
        [&] {
            // Kind and version are both wrong here, yet the kind error is reported, so kind is
            // checked before schema_version; the message shows the kind with its quote escaped.
            PiecewiseLinearSeasonalArtifact::from_json(
                with("\"zandrel_piecewise_linear_seasonal\",\"schema_version\":1",
                     "\" Zandrel\\\"x\",\"schema_version\":7"));
        },
        "unsupported piecewise linear seasonal artifact kind \" Zandrel\\\"x\""));
    EXPECT_TRUE(
        fails_with([&] { PiecewiseLinearSeasonalArtifact::from_json(text + " x"); },
                   "failed to parse piecewise linear seasonal artifact: trailing characters at line 1 "
                   "column " +
                       std::to_string(text.size() + 2)));
    // Trailing whitespace, including a newline, is accepted.
    EXPECT_NO_THROW(PiecewiseLinearSeasonalArtifact::from_json(text + " \n"));
    // A missing `fitted` reads as unfitted; a bad configuration fails with its validation message.
    EXPECT_FALSE(PiecewiseLinearSeasonalArtifact::from_json(with(",\"fitted\":null", "")).fitted);
    EXPECT_TRUE(fails_with(
        [&] {
            PiecewiseLinearSeasonalArtifact::from_json(with("\"huber_delta\":1.345", "\"huber_delta\":-1"));
        },
        "huber_delta must be a finite positive value"));
    // A negative version fails during parsing, as a u32 value, before any envelope check; column
    // 63 is the last character of -1 after the envelope prefix.
    EXPECT_TRUE(fails_with([&] { PiecewiseLinearSeasonalArtifact::from_json(with(":1,", ":-1,")); },
                           "failed to parse piecewise linear seasonal artifact: invalid value: integer `-1`, "
                           "expected u32 at line 1 column 63"));
}

TEST(PiecewiseArtifact, LoadedStatesAreTakenAsWritten) {
    auto f = fitted_model();
    auto& series = f.fitted->series.at("b");
    // NaN has no JSON number form; it is written as null and read back as NaN.
    series.coefficients[1] = std::nan("");
    series.coefficients.push_back(1.0); // longer than feature_count: loads without complaint
    // With the history frame cleared, it is written as null.
    f.fitted->history_frame.reset();
    std::string text = PiecewiseLinearSeasonalArtifact::to_json(f);
    EXPECT_NE(text.find("\"coefficients\":["), std::string::npos);
    EXPECT_NE(text.find(",null,"), std::string::npos);
    EXPECT_NE(text.find("\"history_frame\":null"), std::string::npos);
    const auto back = PiecewiseLinearSeasonalArtifact::from_json(text);
    EXPECT_TRUE(std::isnan(back.fitted->series.at("b").coefficients[1]));
    // feature_count + 1 entries come back, so the coefficient length is not checked against
    // feature_count.
    EXPECT_EQ(back.fitted->series.at("b").coefficients.size(), series.feature_count + 1);

    // Without the optional state keys: no history frame, no anchors, written back as null and {}.
    const std::size_t cut = text.find(",\"history_frame\":null");
    // Cutting at history_frame drops it and the anchor map; the three braces close the fitted
    // state, the object that holds it and the envelope.
    std::string trimmed = text.substr(0, cut) + "}}}";
    const auto minimal = PiecewiseLinearSeasonalArtifact::from_json(trimmed);
    EXPECT_FALSE(minimal.fitted->history_frame);
    EXPECT_TRUE(minimal.fitted->anchor_timestamp_by_series.empty());
    const std::string rewritten = PiecewiseLinearSeasonalArtifact::to_json(minimal);
    // Both optional keys are written back as the last two keys of the fitted state.
    EXPECT_NE(rewritten.find("\"history_frame\":null,\"anchor_timestamp_by_series\":{}}"), std::string::npos);
}

} // namespace
} // namespace zandrel::core

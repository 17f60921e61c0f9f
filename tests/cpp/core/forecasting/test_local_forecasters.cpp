/*
 * Checks the four local forecasters (naive, seasonal naive, window average and seasonal window
 * average) against hand-worked forecasts. It then covers frames with missing targets or the
 * irregular flag, minimum history, constructor limits, the shared interface, copying and the saved
 * JSON form. Each test builds a frame with daily, fits a model, and compares the forecast means
 * read through means. Failures are matched on the exact message with fails_with, and those
 * messages carry the model kind and, for short history, the first short series.
 */
#include "core/forecasting/local/local.h"
#include "forecast_test_support.h"
#include "json/error.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::fails_with;
using testing::daily;
using testing::means;
using testing::row;

// Marks an unobserved target in the gappy frame.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();


TEST(LocalForecasters, WorkedExamples) {
    const ForecastFrame f = daily({{"a", {1, 2, 3, 4, 5, 6}}});
    auto window = WindowAverageForecaster::create(3);
    window.fit(f);
    // (4 + 5 + 6) / 3
    EXPECT_EQ(means(window.predict(3)), (std::vector<double>{5, 5, 5}));
    // Arguments are season length 2 and two seasonal windows, so each step averages the values at
    // its phase over the last two seasons.
    auto seasonal_window = SeasonalWindowAverageForecaster::create(2, 2);
    seasonal_window.fit(f);
    // step 1: (5 + 3) / 2, step 2: (6 + 4) / 2, then again
    EXPECT_EQ(means(seasonal_window.predict(3)), (std::vector<double>{4, 5, 4}));
    // Season length 4 repeats the last four values, 3, 4, 5, 6, and the cycle starts again at step
    // 5.
    auto seasonal = SeasonalNaiveForecaster::create(4);
    seasonal.fit(f);
    EXPECT_EQ(means(seasonal.predict(6)), (std::vector<double>{3, 4, 5, 6, 3, 4}));
    NaiveForecaster naive;
    naive.fit(f);
    EXPECT_EQ(means(naive.predict(2)), (std::vector<double>{6, 6}));
    // Step 2 is stamped two days after the final row.
    EXPECT_EQ(naive.predict(2).predictions()[1].timestamp, testing::at("2024-01-08"));
    EXPECT_EQ(naive.predict(1).predictions()[0].model, "naive");
}

TEST(LocalForecasters, WindowAverageOfFiveValues) {
    auto window = WindowAverageForecaster::create(3);
    window.fit(daily({{"a", {1, 2, 3, 4, 5}}}));
    // Only the last three values count: (3 + 4 + 5) / 3 = 4.
    EXPECT_EQ(means(window.predict(2)), (std::vector<double>{4, 4}));
}

TEST(LocalForecasters, ObservedRowsVersusCompleteFrames) {
    // Series a ends on a NaN target, while b is fully observed.
    const ForecastFrame gappy = daily({{"a", {1, 2, 3, kNaN}}, {"b", {7, 8, 9, 10}}}, true);
    auto window = WindowAverageForecaster::create(2);
    window.fit(gappy);
    const ForecastResult r = window.predict(1);
    // Window average skips the NaN row: a averages 2 and 3, and b averages 9 and 10.
    EXPECT_EQ(means(r), (std::vector<double>{2.5, 9.5}));
    // stamped from the last row of the complete frame, observed or not
    EXPECT_EQ(r.predictions()[0].timestamp, testing::at("2024-01-05"));
    const char* missing =
        " requires observed finite targets; drop missing target rows or use a model that supports "
        "allow_missing_targets";
    // Both seasonal models refuse the same frame, and each names itself in the message.
    auto seasonal = SeasonalNaiveForecaster::create(1);
    EXPECT_TRUE(fails_with([&] { seasonal.fit(gappy); }, std::string("seasonal_naive") + missing));
    auto seasonal_window = SeasonalWindowAverageForecaster::create(1, 1);
    EXPECT_TRUE(
        fails_with([&] { seasonal_window.fit(gappy); }, std::string("seasonal_window_average") + missing));
    EXPECT_TRUE(fails_with(
        [&] {
            // Two rows are enough history here, so the refusal comes from the irregular flag
            // alone.
            seasonal_window.fit(daily({{"a", {1, 2}}}, false, true));
        },
        "seasonal_window_average requires a regular ForecastFrame; use a regularized frame or "
        "a model that supports irregular history"));
}

TEST(LocalForecasters, MinimumHistoryMessagesNameTheFirstShortSeries) {
    // Histories of 3, 2 and 1 rows: a window of 3 first fails on b, and the 1 * 2 = 2 required
    // rows first fail on c.
    const ForecastFrame f = daily({{"a", {1, 2, 3}}, {"b", {1, 2}}, {"c", {1}}});
    auto window = WindowAverageForecaster::create(3);
    EXPECT_TRUE(fails_with([&] { window.fit(f); },
                           "series b has 2 rows; window_average requires at least 3 rows for the requested "
                           "averaging window"));
    auto seasonal_window = SeasonalWindowAverageForecaster::create(1, 2);
    EXPECT_TRUE(fails_with([&] { seasonal_window.fit(f); },
                           "series c has 1 rows; seasonal_window_average requires at least 2 rows for the "
                           "requested number of complete seasonal windows"));
    // A season length and window count of 2^33 each need 2^66 rows, which overflows a 64-bit size.
    auto huge = SeasonalWindowAverageForecaster::create(std::uint64_t{1} << 33, std::uint64_t{1} << 33);
    EXPECT_TRUE(fails_with([&] { huge.fit(f); }, "seasonal window history requirement overflowed usize"));
    // The failed fit leaves the window model unfitted.
    EXPECT_FALSE(window.fitted.has_value());
}

TEST(LocalForecasters, ConstructorChecks) {
    EXPECT_TRUE(fails_with([] { SeasonalNaiveForecaster::create(0); }, "season_length must be positive"));
    EXPECT_TRUE(fails_with([] { WindowAverageForecaster::create(0); }, "window_size must be positive"));
    EXPECT_TRUE(
        fails_with([] { SeasonalWindowAverageForecaster::create(0, 1); }, "season_length must be positive"));
    EXPECT_TRUE(fails_with([] { SeasonalWindowAverageForecaster::create(1, 0); },
                           "seasonal window_count must be positive"));
}

TEST(LocalForecasters, InterfaceKindsAndMetadata) {
    // Held through the base pointer, so kind_name, metadata and predict are reached virtually.
    std::vector<std::unique_ptr<Forecaster>> models;
    models.push_back(std::make_unique<NaiveForecaster>());
    models.push_back(std::make_unique<SeasonalNaiveForecaster>(SeasonalNaiveForecaster::create(7)));
    models.push_back(std::make_unique<WindowAverageForecaster>(WindowAverageForecaster::create(3)));
    models.push_back(
        std::make_unique<SeasonalWindowAverageForecaster>(SeasonalWindowAverageForecaster::create(7, 2)));
    const char* expected[][2] = {
        {"naive", R"({"model":"naive"})"},
        {"seasonal_naive", R"({"model":"seasonal_naive","season_length":7})"},
        {"window_average", R"({"model":"window_average","window_size":3})"},
        {"seasonal_window_average",
         R"({"model":"seasonal_window_average","season_length":7,"window_count":2})"},
    };
    for (std::size_t i = 0; i < models.size(); ++i) {
        EXPECT_EQ(models[i]->kind_name(), expected[i][0]);
        EXPECT_EQ(json::to_text(models[i]->metadata(), json::Layout::Compact), expected[i][1]);
        // On an unfitted model a zero horizon is reported before the missing fit.
        EXPECT_TRUE(fails_with([&] { models[i]->predict(0); }, "forecast horizon must be positive"));
        EXPECT_TRUE(fails_with([&] { models[i]->predict(1); }, "forecaster must be fitted before predict"));
    }
}

TEST(LocalForecasters, CopiesShareNothing) {
    NaiveForecaster original;
    original.fit(daily({{"a", {1, 2}}}));
    // The copy keeps its own fitted history: refitting the original on 5, 6, 7 leaves the copy
    // forecasting 2.
    NaiveForecaster copy = original;
    original.fit(daily({{"a", {5, 6, 7}}}));
    EXPECT_EQ(means(copy.predict(1)), (std::vector<double>{2}));
    EXPECT_EQ(means(original.predict(1)), (std::vector<double>{7}));
}

TEST(LocalForecasterJson, SavedFormsReadBack) {
    // Unfitted models save fitted as null.
    EXPECT_EQ(seasonal_naive_forecaster_to_json(SeasonalNaiveForecaster::create(7)),
              R"({"season_length":7,"fitted":null})");
    EXPECT_EQ(naive_forecaster_to_json(NaiveForecaster{}), R"({"fitted":null})");
    SeasonalNaiveForecaster fitted = SeasonalNaiveForecaster::create(2);
    // Series arrive in the order b, a, and the round trip must still give the same anchors and
    // forecasts.
    fitted.fit(daily({{"b", {1, 2, 3}}, {"a", {4, 5}}}));
    const std::string text = seasonal_naive_forecaster_to_json(fitted);
    const SeasonalNaiveForecaster back = seasonal_naive_forecaster_from_json(text);
    EXPECT_EQ(back.season_length, 2u);
    ASSERT_TRUE(back.fitted.has_value());
    EXPECT_EQ(back.fitted->anchor_timestamp_by_series, fitted.fitted->anchor_timestamp_by_series);
    EXPECT_EQ(back.predict(3), fitted.predict(3));
    // Writing the read-back model again gives identical text.
    EXPECT_EQ(seasonal_naive_forecaster_to_json(back), text);
    try {
        // The reader refuses a zero season length with the same message as the constructor.
        seasonal_naive_forecaster_from_json(R"({"season_length":0})");
        ADD_FAILURE() << "season_length 0 was read";
    } catch (const json::ReadError& e) {
        EXPECT_STREQ(e.what(), "season_length must be positive");
    }
    try {
        // The frame and history parse, but a fitted state without anchor_timestamp_by_series is
        // refused, and reason() names that field.
        naive_forecaster_from_json(
            R"({"fitted":{"frame":{"rows":[],"frequency":"daily","metadata":{"timestamp_col":null,)"
            R"("target_col":null,"series_id_col":null,"static_covariates":[],)"
            R"("known_future_covariates":[],"historical_covariates":[]}},)"
            R"("history_by_series":{}}})");
        ADD_FAILURE() << "a state without anchors was read";
    } catch (const json::ReadError& e) {
        EXPECT_EQ(e.reason(), "missing field `anchor_timestamp_by_series`");
    }
}

} // namespace
} // namespace zandrel::core

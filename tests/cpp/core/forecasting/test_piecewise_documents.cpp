/*
 * These tests cover the JSON documents built from a fitted piecewise state: per-row history
 * components, metadata, list members, and the validation order of the quantile and component
 * documents. hinge_state builds a fitted series by hand, with coefficients for an intercept, a
 * slope and one hinge at day 5, so every expected value follows from the trend formula instead of
 * a fit. rows_of gives one row per day from the same start, so row k sits at t = k. A final test
 * checks how piecewise_series_rows views already sorted rows in place and copies rows into
 * per-series groups otherwise.
 */
#include "core/forecasting/piecewise/piecewise_documents.h"
#include "core/forecasting/piecewise/piecewise_fit.h"
#include "forecast_test_support.h"
#include "piecewise_test_support.h"
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::at;
using testing::bare;
using testing::fails_with;
using testing::member;
using testing::number;
using Config = PiecewiseLinearSeasonalConfig;

// Series "s" from 2024-01-01 with trend 1 + 0.5 t - 0.2 max(t - 5, 0).
FittedPiecewiseLinearSeasonalState hinge_state(std::vector<double> residuals = {}) {
    FittedPiecewiseLinearSeasonalState state;
    state.frame.frequency = Frequency::Daily;
    FittedPiecewiseLinearSeasonalSeries s;
    s.start_timestamp = at("2024-01-01");
    // The last timestamp is 7 days after the start, which matches last_elapsed_days.
    s.last_timestamp = at("2024-01-08");
    s.last_elapsed_days = 7.0;
    s.changepoints = {5.0};
    s.coefficients = {1.0, 0.5, -0.2};
    // The three features are the intercept, the slope and the single hinge at changepoint 5.
    s.feature_count = 3;
    s.residuals = std::move(residuals);
    state.series.emplace("s", std::move(s));
    return state;
}

std::vector<ForecastRow> rows_of(const std::vector<double>& targets) {
    std::vector<ForecastRow> rows;
    const Timestamp start = at("2024-01-01");
    for (std::size_t k = 0; k < targets.size(); ++k)
        rows.push_back(
            ForecastRow::make("s", Timestamp{start.seconds + std::int64_t(k) * 86400, 0}, {}, targets[k]));
    return rows;
}

TEST(PiecewiseHistoryComponents, RowsFollowTheHingeTrendAndItsMovements) {
    const auto state = hinge_state();
    const std::vector<double> targets{1.0, 2.0, std::nan(""), 2.0, 3.0, 4.0, 4.0, 5.0};
    const std::vector<json::Value> rows = piecewise_history_components(state, bare(), "s", rows_of(targets));
    ASSERT_EQ(rows.size(), 8U);
    // Missing and undefined numbers stay NaN in the tree; the writer puts null.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double t = double(i);
        const double trend = 1.0 + 0.5 * t - 0.2 * std::max(t - 5.0, 0.0);
        EXPECT_EQ(member(rows[i], "index"), double(i));
        EXPECT_DOUBLE_EQ(member(rows[i], "fitted"), trend);
        EXPECT_DOUBLE_EQ(member(rows[i], "trend"), trend);
        EXPECT_DOUBLE_EQ(member(rows[i], "trend_linear"), trend);
        EXPECT_DOUBLE_EQ(member(rows[i], "linear_predictor"), trend);
        if (i == 2) {
            EXPECT_TRUE(std::isnan(member(rows[i], "actual")));
            EXPECT_TRUE(std::isnan(member(rows[i], "residual")));
        } else {
            EXPECT_DOUBLE_EQ(member(rows[i], "residual"), targets[i] - trend);
        }
        if (i == 0) {
            EXPECT_TRUE(std::isnan(member(rows[i], "trend_movement")));
            EXPECT_TRUE(std::isnan(member(rows[i], "fitted_movement")));
        } else {
            // Each movement is the difference from the previous row: 0.5 a day up to t = 5, then
            // 0.5 - 0.2 = 0.3. Row 0 has no previous row, so its movement is NaN.
            const double step = i <= 5 ? 0.5 : 0.3;
            EXPECT_NEAR(member(rows[i], "trend_movement"), step, 1e-15);
            EXPECT_NEAR(member(rows[i], "fitted_movement"), step, 1e-15);
        }
    }
    EXPECT_EQ(rows[0].find("timestamp")->as_string(), "2024-01-01T00:00:00");
    EXPECT_EQ(rows[0].find("component_scale")->as_string(), "prediction");
    // At t = 7 the hinge is 7 - 5 = 2, so the delta is -0.2 × 2.
    EXPECT_DOUBLE_EQ(member(*rows[7].find("components"), "changepoint_delta"), -0.2 * 2.0);
    EXPECT_TRUE(fails_with([&] { piecewise_history_components(state, bare(), "x", rows_of({1.0})); },
                           "missing fitted piecewise linear seasonal state for series x"));
}

TEST(PiecewiseHistoryComponents, LogisticRowsMapTheLinearPredictorBetweenFloorAndCap) {
    const auto state = hinge_state();
    const std::vector<json::Value> rows =
        piecewise_history_components(state, bare(Growth::Logistic), "s", rows_of({5.0, 6.0}));
    // At t = 1, eta is 1 + 0.5 × 1 = 1.5. The expected values imply a floor of 0 and a cap of 10.
    const double eta = 1.5; // t = 1
    EXPECT_DOUBLE_EQ(member(rows[1], "linear_predictor"), eta);
    EXPECT_NEAR(member(rows[1], "fitted"), 10.0 / (1.0 + std::exp(-eta)), 1e-14);
    EXPECT_NEAR(member(rows[1], "trend"), 10.0 / (1.0 + std::exp(-eta)), 1e-14);
    EXPECT_DOUBLE_EQ(member(rows[1], "trend_linear"), eta);
    EXPECT_EQ(rows[1].find("component_scale")->as_string(), "logistic_linear_predictor");
}

TEST(PiecewiseHistoryComponents, TheDocumentReadsTheHistoryFrameBeforeTheTrainingFrame) {
    std::optional<FittedPiecewiseLinearSeasonalState> state = hinge_state();
    state->frame = ForecastFrame::create(rows_of({1.0, 2.0, 3.0}), Frequency::Daily, {});
    // With no history frame the records come from the training frame, giving 3.
    EXPECT_EQ(
        json::parse(piecewise_history_components_json(bare(), state)).find("records")->as_array().size(), 3U);
    state->history_frame = ForecastFrame::create(rows_of({1.0, 2.0}), Frequency::Daily, {});
    const json::Value doc = json::parse(piecewise_history_components_json(bare(), state));
    // Once a history frame is set it takes precedence, giving 2 records.
    EXPECT_EQ(doc.find("records")->as_array().size(), 2U);
    EXPECT_EQ(doc.find("model")->as_string(), "piecewise_linear_seasonal");
    EXPECT_TRUE(fails_with([&] { piecewise_history_components_json(bare(), std::nullopt); },
                           "forecaster must be fitted before predict"));
}

TEST(PiecewiseMetadata, ResidualRmseOverEverySeriesAndNullBeforeFit) {
    auto model = PiecewiseLinearSeasonalForecaster::create(bare());
    EXPECT_TRUE(model.metadata().find("residual_rmse")->is_null());
    FittedPiecewiseLinearSeasonalState state = hinge_state({3.0, 4.0});
    FittedPiecewiseLinearSeasonalSeries other = state.series.at("s");
    other.residuals = {0.0};
    state.series.emplace("t", other);
    model.fitted = std::move(state);
    // Residuals are pooled across series, not averaged per series: sqrt((9 + 16 + 0) / 3).
    EXPECT_DOUBLE_EQ(member(model.metadata(), "residual_rmse"), std::sqrt(25.0 / 3.0));
    for (auto& entry : model.fitted->series)
        entry.second.residuals.clear();
    // When no series has residuals the result is 0, not null.
    EXPECT_EQ(member(model.metadata(), "residual_rmse"), 0.0);
}

TEST(PiecewiseMetadata, ListMembersKeepConfigurationOrder) {
    std::vector<PiecewiseLinearSeasonality> seasonalities{
        {"b", 3.5, 2, std::nullopt, std::nullopt, std::nullopt},
        {"a", 10.0, 1, ComponentMode::Multiplicative, "on", 0.25}};
    const json::Value::Array rows = custom_seasonality_rows(seasonalities);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].find("name")->as_string(), "b");
    EXPECT_TRUE(rows[0].find("mode")->is_null());
    EXPECT_TRUE(rows[0].find("condition_name")->is_null());
    EXPECT_TRUE(rows[0].find("l2_regularization")->is_null());
    // Modes are written in lowercase.
    EXPECT_EQ(rows[1].find("mode")->as_string(), "multiplicative");
    EXPECT_EQ(rows[1].find("condition_name")->as_string(), "on");
    EXPECT_EQ(member(rows[1], "l2_regularization"), 0.25);
    EXPECT_EQ(member(rows[1], "period_days"), 10.0);

    const json::Value::Array events =
        event_rows({{"z", at("2024-03-01 12:30:00"), -2, 1}, {"a", at("2024-01-01"), 0, 0}});
    // Event rows keep their input order, so "z" stays before "a".
    EXPECT_EQ(events[0].find("name")->as_string(), "z");
    EXPECT_EQ(events[0].find("timestamp")->as_string(), "2024-03-01T12:30:00");
    EXPECT_EQ(member(events[0], "lower_window"), -2.0);
    EXPECT_EQ(member(events[0], "upper_window"), 1.0);

    const json::Value::Array texts = changepoint_timestamp_texts({at("2024-02-01"), at("2024-01-15")});
    // Changepoint texts keep their input order, so February comes before January 15.
    EXPECT_EQ(texts[0].as_string(), "2024-02-01T00:00:00");
    EXPECT_EQ(texts[1].as_string(), "2024-01-15T00:00:00");

    const json::Value::Object modes =
        regressor_mode_entries({{"price", ComponentMode::Multiplicative}, {"flag", ComponentMode::Additive}});
    ASSERT_EQ(modes.size(), 2U);
    // Mode entries come out with "flag" first, although the initializer lists "price" first.
    EXPECT_EQ(modes[0].first, "flag");
    EXPECT_EQ(modes[0].second.as_string(), "additive");
    EXPECT_EQ(modes[1].second.as_string(), "multiplicative");
}

TEST(PiecewiseDocuments, ChecksRunHorizonFirstThenLevelsThenFitted) {
    Config config = bare();
    // The horizon check runs before the invalid level 2.0 is looked at.
    EXPECT_TRUE(fails_with([&] { piecewise_quantiles_json(config, std::nullopt, 0, std::vector{2.0}); },
                           "forecast horizon must be positive"));
    EXPECT_TRUE(fails_with([&] { piecewise_quantiles_json(config, std::nullopt, 1, std::vector{2.0}); },
                           "quantile levels must be finite and in (0, 1)"));
    // A null level list passes the level check and falls through to the fitted check.
    EXPECT_TRUE(fails_with([&] { piecewise_quantiles_json(config, std::nullopt, 1, std::nullopt); },
                           "forecaster must be fitted before predict"));
    EXPECT_TRUE(fails_with([&] { piecewise_components_json(config, std::nullopt, 0); },
                           "forecast horizon must be positive"));
    EXPECT_TRUE(fails_with([&] { piecewise_components_json(config, std::nullopt, 1); },
                           "forecaster must be fitted before predict"));
}

TEST(PiecewiseDocuments, QuantilesOfAnExactTrendSitOnTheTrendWithoutSpread) {
    Config config = bare();
    config.quantile_levels = {0.7, 0.2};
    const std::optional<FittedPiecewiseLinearSeasonalState> state = hinge_state();
    // A horizon of 2 with two levels gives 4 records. They are grouped by step and follow the
    // given level order, 0.7 and then 0.2, unsorted.
    const json::Value doc = json::parse(piecewise_quantiles_json(config, state, 2, std::nullopt));
    const json::Value::Array& rows = doc.find("records")->as_array();
    ASSERT_EQ(rows.size(), 4U);
    // t = 8 and 9 days from the start; no residuals, no covariance: every level is the mean.
    const double means[] = {1.0 + 4.0 - 0.6, 1.0 + 4.5 - 0.8};
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_DOUBLE_EQ(member(rows[k], "prediction"), means[k / 2]);
        EXPECT_DOUBLE_EQ(member(rows[k], "mean"), means[k / 2]);
        EXPECT_EQ(member(rows[k], "quantile"), k % 2 == 0 ? 0.7 : 0.2);
    }
    // Record 2 is step 2, two days after the January 8 last timestamp.
    EXPECT_EQ(rows[2].find("timestamp")->as_string(), "2024-01-10T00:00:00");
    // An explicit empty level list yields no records and an empty quantile_levels list, whereas a
    // null argument uses the configured levels.
    const json::Value empty = json::parse(piecewise_quantiles_json(config, state, 2, std::vector<double>{}));
    EXPECT_TRUE(empty.find("records")->as_array().empty());
    EXPECT_TRUE(empty.find("quantile_levels")->as_array().empty());
}

} // namespace
} // namespace zandrel::core

namespace zandrel::core {
namespace {

TEST(PiecewiseSeriesRows, ViewsSortedRunsAndGroupsAnyOtherOrder) {
    using testing::row;
    const std::vector<ForecastRow> sorted{row("a", "2024-01-01", 1.0), row("a", "2024-01-02", 2.0),
                                          row("b", "2024-01-01", 3.0)};
    std::map<std::string, std::vector<ForecastRow>> copies;
    // For input already grouped by series, each run is a view into the caller's vector and nothing
    // is copied.
    const auto runs = piecewise_series_rows(sorted, copies);
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_TRUE(copies.empty());
    EXPECT_EQ(runs[0].series_id, "a");
    EXPECT_EQ(runs[0].rows.data(), sorted.data());
    EXPECT_EQ(runs[0].rows.size(), 2U);
    EXPECT_EQ(runs[1].rows.data(), sorted.data() + 2);
    EXPECT_TRUE(piecewise_series_rows({}, copies).empty());

    const std::vector<ForecastRow> mixed{row("b", "2024-01-02", 1.0), row("a", "2024-01-01", 2.0),
                                         row("b", "2024-01-01", 3.0)};
    // For unordered input, rows are copied into the map under their series, and the runs come out
    // in series-id order.
    const auto grouped = piecewise_series_rows(mixed, copies);
    ASSERT_EQ(grouped.size(), 2U);
    EXPECT_EQ(grouped[0].series_id, "a");
    EXPECT_EQ(grouped[1].series_id, "b");
    ASSERT_EQ(grouped[1].rows.size(), 2U);
    EXPECT_EQ(grouped[1].rows[0].target, 1.0); // frame order kept within a series
    EXPECT_EQ(grouped[1].rows[1].target, 3.0);
    // The run for "b" views the copy held in the map, so the map must outlive the runs.
    EXPECT_EQ(grouped[1].rows.data(), copies.at("b").data());
}

} // namespace
} // namespace zandrel::core

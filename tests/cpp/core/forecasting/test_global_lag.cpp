// The global lag model: construction checks, fit checks, recency weights, metadata and recursive forecasts.
#include "core/forecasting/boosted/global_lag.h"

#include "forecast_test_support.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace zandrel::core {
namespace {

using testing::at;
using testing::fails_with;
using Mode = LagTargetMode::Kind;

// Builds a feature config whose only setting is the target lag list; every other feature group
// keeps the LagFeatureConfig defaults, so the feature names are just the target lags.
LagFeatureConfig lags_only(std::vector<std::uint64_t> lags) {
    LagFeatureConfig c;
    c.lags = std::move(lags);
    return c;
}

// Every test model uses this booster: the library defaults cut to 20 trees of depth at most 3 with
// at least 2 samples per leaf. The metadata test compares the model's reported booster_config with
// this same value's serialization.
BoosterConfig small_booster() {
    BoosterConfig b = BoosterConfig::default_config();
    b.n_estimators = 20;
    b.learning_rate = 0.3;
    b.max_depth = 3;
    b.min_samples_leaf = 2;
    return b;
}

// Every forecaster under test is built here. With no extra arguments it uses the level target
// mode, uniform weighting (RecencyWeighting{} names itself "uniform") and the cpu backend.
GlobalLagForecaster model(LagFeatureConfig lags, LagTargetMode mode = {}, RecencyWeighting weighting = {},
                          std::string_view backend = "cpu") {
    return GlobalLagForecaster::create(std::move(lags), small_booster(), mode, weighting, backend);
}

// Daily series named by id, targets f(id index, position), starting 2024-01-01.
ForecastFrame panel(const std::vector<std::string>& ids, std::size_t length,
                    const std::function<double(std::size_t, std::size_t)>& f) {
    // Rows are laid out series by series in the order of ids, each series a run of days from the
    // same start. f receives the index of the id in ids, not the id, so panel({"b", "a"}, ...)
    // passes 0 for "b".
    std::vector<ForecastRow> rows;
    for (std::size_t s = 0; s < ids.size(); ++s) {
        Timestamp t = at("2024-01-01");
        for (std::size_t i = 0; i < length; ++i) {
            rows.push_back(ForecastRow::make(ids[s], t, {}, f(s, i)));
            // One day in seconds; every series therefore ends on the same date, e.g. 30 rows end
            // on 2024-01-30.
            t.seconds += 86400;
        }
    }
    // Frequency is fixed to daily and the metadata argument is left empty, so allow_irregular
    // stays off unless a test sets it.
    return ForecastFrame::create(std::move(rows), Frequency::Daily, {});
}

// Each call adds one fix to the previous call's arguments, so the order of the checks is pinned:
// season length, then half-life, then lag values, and the backend name only when everything else
// is valid. Lag 0 is present in all four calls but is reported only third.
TEST(GlobalLagModel, ConstructionChecksInOrder) {
    EXPECT_TRUE(fails_with(
        [] {
            model(lags_only({0}), {Mode::SeasonalDelta, 0}, {0}, "bogus");
        },
        "seasonal_delta target_mode requires a positive season length"));
    EXPECT_TRUE(fails_with(
        [] {
            model(lags_only({0}), {Mode::SeasonalDelta, 7}, {0}, "bogus");
        },
        "exponential recency half_life must be positive"));
    // Half-life 7 is valid here, so the zero lag is the first fault left.
    EXPECT_TRUE(fails_with([] { model(lags_only({0}), {}, {7}, "cpu"); }, "target lags must be positive"));
    // The unknown backend is checked by error kind and by the backend name appearing somewhere in
    // the message, rather than by a fixed text.
    try {
        model(lags_only({0}), {}, {}, "bogus");
        ADD_FAILURE() << "unknown backend accepted";
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), CoreErrorKind::InvalidInput);
        EXPECT_NE(std::string(e.what()).find("bogus"), std::string::npos) << e.what();
    }
}

// Seasonal delta appends its season length to the name and exponential weighting appends its
// half-life; these same strings appear in the metadata below.
TEST(GlobalLagModel, NamesOfModesAndWeightings) {
    EXPECT_EQ((LagTargetMode{Mode::Level, 0}).name(), "level");
    EXPECT_EQ((LagTargetMode{Mode::DeltaFromLast, 0}).name(), "delta_from_last");
    EXPECT_EQ((LagTargetMode{Mode::SeasonalDelta, 12}).name(), "seasonal_delta_12");
    EXPECT_EQ(RecencyWeighting{}.name(), "uniform");
    EXPECT_EQ(RecencyWeighting{7}.name(), "exponential_recency_half_life_7");
}

TEST(GlobalLagModel, RecencyWeightsHalveWithEachHalfLife) {
    // One series holding 0..4 on consecutive days; only its timestamps matter for the weights.
    const ForecastFrame frame = panel({"s"}, 5, [](std::size_t, std::size_t i) { return double(i); });
    const auto history = group_rows_by_series(frame.rows);
    std::vector<LagTrainingRow> rows;
    for (std::size_t i = 2; i < 5; ++i)
        rows.push_back({"s", {}, 0.0, frame.rows[i].timestamp});
    // Each raw weight is 2 to the power of minus age over half-life, and the weights are then
    // divided by their mean so that they average 1.
    const auto w = global_lag_recency_weights(rows, history, 1);
    ASSERT_EQ(w.size(), 3u);
    // Raw 0.25, 0.5, 1 with mean 7/12.
    EXPECT_NEAR(w[0], 3.0 / 7.0, 1e-15);
    EXPECT_NEAR(w[1], 6.0 / 7.0, 1e-15);
    EXPECT_NEAR(w[2], 12.0 / 7.0, 1e-15);
    // Half-life 2 over ages 2 and 0: raw 0.5 and 1.
    const auto w2 = global_lag_recency_weights({rows[0], rows[2]}, history, 2);
    EXPECT_NEAR(w2[0], 0.5 / 0.75, 1e-15);
    EXPECT_NEAR(w2[1], 1.0 / 0.75, 1e-15);
    // No rows gives no weights and no error, even though an empty mean would not be positive.
    EXPECT_TRUE(global_lag_recency_weights({}, history, 1).empty());
    EXPECT_TRUE(fails_with(
        [&] {
            // Series t has no entry in the grouped history.
            global_lag_recency_weights({{"t", {}, 0.0, rows[0].timestamp}}, history, 1);
        },
        "missing history for series t"));
    EXPECT_TRUE(fails_with(
        [&] {
            // The timestamp must be one of the series' history timestamps; the message prints it
            // with seconds.
            global_lag_recency_weights({{"s", {}, 0.0, at("2030-01-01 06:00")}}, history, 1);
        },
        "missing history timestamp 2030-01-01 06:00:00 for series s"));
    // Ages so large that every raw weight underflows to 0.
    const ForecastFrame long_frame = panel({"s"}, 1200, [](std::size_t, std::size_t i) { return double(i); });
    const auto long_history = group_rows_by_series(long_frame.rows);
    EXPECT_TRUE(fails_with(
        [&] {
            // The first of 1200 rows has age 1199; 2 to the power of -1199 is below the smallest
            // positive double, so the only weight is 0 and the mean check fails.
            global_lag_recency_weights({{"s", {}, 0.0, long_frame.rows[0].timestamp}}, long_history, 1);
        },
        "sample weights must have positive finite mean"));
}

TEST(GlobalLagModel, FitChecks) {
    // Lag 3 means a training row needs three earlier observations in its own series.
    auto m = model(lags_only({3}));
    // Shortest series of 4 rows gives 3 prior observations: accepted; 3 rows fail.
    EXPECT_NO_THROW(m.fit(panel({"a", "b"}, 4, [](std::size_t, std::size_t i) { return double(i); })));
    // In each 4-row series only position 3 has three earlier rows, so two series give two rows.
    EXPECT_EQ(m.training_rows(), 2u);
    EXPECT_TRUE(fails_with(
        [&] {
            // A 10-row series alongside a 3-row series: the check uses the shortest series, which
            // can give at most 2 prior observations for lag 3.
            std::vector<ForecastRow> rows =
                panel({"a"}, 10, [](std::size_t, std::size_t i) { return double(i); }).rows;
            for (const ForecastRow& r :
                 panel({"b"}, 3, [](std::size_t, std::size_t i) { return double(i); }).rows)
                rows.push_back(r);
            m.fit(ForecastFrame::create(rows, Frequency::Daily, {}));
        },
        "zandrel_lag lag configuration requires at least 3 prior observations per training row, but the "
        "shortest "
        "series can provide at most 2"));
    // A NaN target anywhere in the frame rejects the fit.
    ForecastFrame with_nan = panel({"a"}, 10, [](std::size_t, std::size_t i) { return double(i); });
    with_nan.rows[4].target = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(fails_with(
        [&] { m.fit(with_nan); },
        "zandrel_lag requires observed finite targets; drop missing target rows or use a model that "
        "supports allow_missing_targets"));
    ForecastFrame irregular = panel({"a"}, 10, [](std::size_t, std::size_t i) { return double(i); });
    // Setting allow_irregular is enough to be rejected, even though these rows are evenly spaced.
    irregular.metadata.allow_irregular = true;
    EXPECT_TRUE(
        fails_with([&] { m.fit(irregular); },
                   "zandrel_lag requires a regular ForecastFrame; use a regularized frame or a model that "
                   "supports irregular history"));
    // Season 7 with lag 1 on 8-row series: the only training row (position 7) has 7 earlier rows: kept.
    auto seasonal = model(lags_only({1}), {Mode::SeasonalDelta, 7});
    EXPECT_NO_THROW(seasonal.fit(panel({"a"}, 8, [](std::size_t, std::size_t i) { return double(i); })));
    EXPECT_EQ(seasonal.training_rows(), 1u);
    // With season 8, position 7 is the latest row and has only 7 earlier rows, so no row has a
    // value one season back and no training row remains.
    auto season8 = model(lags_only({1}), {Mode::SeasonalDelta, 8});
    EXPECT_TRUE(fails_with(
        [&] { season8.fit(panel({"a"}, 8, [](std::size_t, std::size_t i) { return double(i); })); },
        "not enough target history to build lag training rows for the configured target mode"));
    // Covariate features alone on a single-row series: one training row.
    LagFeatureConfig calendar;
    // Month of the timestamp is the only feature; with no lags a single-row series still gives one
    // level-mode training row.
    calendar.calendar_features = {{CalendarFeature::Kind::Month, 0}};
    auto level = model(calendar);
    EXPECT_NO_THROW(level.fit(panel({"a"}, 1, [](std::size_t, std::size_t) { return 5.0; })));
    EXPECT_EQ(level.training_rows(), 1u);
}

// Collects the object's keys in iteration order; the expected lists below are alphabetical, so
// those checks also pin that order.
std::vector<std::string> keys(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& [k, value] : v.as_object())
        out.push_back(k);
    return out;
}

TEST(GlobalLagModel, MetadataBeforeAndAfterFit) {
    auto m = model(lags_only({1, 2}), {Mode::DeltaFromLast, 0}, {3});
    const json::Value before = m.metadata();
    // Before fit the metadata already carries the configuration and feature names, but nothing
    // that needs data.
    EXPECT_EQ(keys(before),
              (std::vector<std::string>{"backend", "booster_config", "feature_names", "lag_config", "model",
                                        "sample_weight_mode", "target_mode"}));
    // Feature names come from the lag list alone, in the order the lags were given.
    EXPECT_EQ(json::to_text(*before.find("feature_names"), json::Layout::Compact),
              R"(["target_lag_1","target_lag_2"])");
    EXPECT_EQ(before.find("model")->as_string(), "zandrel_lag");
    EXPECT_EQ(before.find("target_mode")->as_string(), "delta_from_last");
    EXPECT_EQ(before.find("sample_weight_mode")->as_string(), "exponential_recency_half_life_3");
    EXPECT_EQ(before.find("backend")->find("selected")->as_string(), "cpu");
    EXPECT_EQ(*before.find("lag_config"), lags_only({1, 2}).serialize());
    EXPECT_EQ(*before.find("booster_config"), small_booster().serialize_value());

    // Ids are given as "b", "a" and values are series index times 10 plus position, so the two
    // series differ.
    m.fit(panel({"b", "a"}, 12, [](std::size_t s, std::size_t i) { return double(s * 10 + i); }));
    const json::Value after = m.metadata();
    EXPECT_EQ(keys(after),
              (std::vector<std::string>{"backend", "booster_config", "feature_names", "lag_config", "model",
                                        "native_model_metadata", "sample_weight_mode", "series_count",
                                        "target_mode", "training_rows"}));
    // series_count, training_rows and native_model_metadata appear only once the model is fitted.
    EXPECT_EQ(*after.find("series_count"), json::Value::u64(2));
    // Positions 2..11 of each series build rows; delta mode keeps them all (each has an earlier row).
    EXPECT_EQ(*after.find("training_rows"), json::Value::u64(20));
    EXPECT_EQ(after.find("native_model_metadata")->find("library_name")->kind(), json::Kind::String);
}

TEST(GlobalLagModel, SeasonalDeltaRepeatsTheLastSeason) {
    const double season[] = {3, 1, 4, 1, 5, 9, 2};
    // Each series is the 7-step pattern scaled by s + 1 and shifted by 10 s, so every value equals
    // the one seven days earlier and every seasonal difference in the training data is 0.
    const ForecastFrame frame = panel({"x", "y", "z"}, 35, [&](std::size_t s, std::size_t i) {
        return season[i % 7] * (s + 1) + 10.0 * s;
    });
    LagFeatureConfig c;
    c.lags = {1, 7, 14};
    c.rolling_mean_windows = {7};
    c.calendar_features = {{CalendarFeature::Kind::DayOfWeek, 0}};
    auto m = model(c, {Mode::SeasonalDelta, 7});
    m.fit(frame);
    const ForecastResult r = m.predict(10);
    // Three series times horizon 10.
    ASSERT_EQ(r.predictions().size(), 30u);
    const auto& p = r.predictions();
    for (std::size_t s = 0; s < 3; ++s) {
        for (std::size_t h = 1; h <= 10; ++h) {
            // Predictions come series by series in id order, then by horizon.
            const ForecastPrediction& row = p[s * 10 + h - 1];
            EXPECT_EQ(row.series_id, std::string(1, "xyz"[s]));
            EXPECT_EQ(row.horizon, h);
            EXPECT_EQ(row.model, "zandrel_lag");
            // 2024-01-01 + 35 days is 2024-02-05, the first forecast day.
            EXPECT_EQ(row.timestamp, advance_timestamp(at("2024-02-04"), Frequency::Daily, h));
            // The exact comparison expects the value seven steps back to be repeated. Example: s =
            // 0, h = 1 gives position 35, 35 % 7 = 0, so season[0] = 3.
            EXPECT_EQ(row.mean, season[(35 + h - 1) % 7] * (s + 1) + 10.0 * s) << s << " " << h;
        }
    }
}

TEST(GlobalLagModel, DeltaModesOnConstantAndLinearPanels) {
    auto constant = model(lags_only({1, 2}), {Mode::DeltaFromLast, 0});
    // Both series are constant, so every change is 0 and each forecast must equal the series'
    // level exactly.
    constant.fit(panel({"a", "b"}, 10, [](std::size_t s, std::size_t) { return s == 0 ? 4.5 : -2.0; }));
    const ForecastResult flat = constant.predict(5);
    for (const ForecastPrediction& p : flat.predictions())
        EXPECT_EQ(p.mean, p.series_id == "a" ? 4.5 : -2.0);
    // Every change is 2: the booster learns the constant 2 and each step adds it to the previous forecast.
    auto linear = model(lags_only({1}), {Mode::DeltaFromLast, 0});
    // Values 0, 2, ..., 22 over 12 days; the last value is 22, so step h is 22 + 2h.
    linear.fit(panel({"a"}, 12, [](std::size_t, std::size_t i) { return 2.0 * i; }));
    const ForecastResult result = linear.predict(4);
    const auto& p = result.predictions();
    for (std::size_t h = 1; h <= 4; ++h)
        EXPECT_DOUBLE_EQ(p[h - 1].mean, 22.0 + 2.0 * h);
}

TEST(GlobalLagModel, PredictChecksAndFailedFitKeepsTheState) {
    auto m = model(lags_only({1}));
    // The horizon is checked before the fitted state, so predict(0) on an unfitted model reports
    // the horizon.
    EXPECT_TRUE(fails_with([&] { m.predict(0); }, "forecast horizon must be positive"));
    EXPECT_TRUE(fails_with([&] { m.predict(1); }, "forecaster must be fitted before predict"));
    m.fit(panel({"a", "b"}, 30, [](std::size_t s, std::size_t i) { return std::sin(0.5 * i) + s; }));
    const ForecastResult first = m.predict(3);
    const json::Value metadata = m.metadata();
    ForecastFrame bad = panel({"c"}, 30, [](std::size_t, std::size_t i) { return double(i); });
    bad.rows[3].target = std::numeric_limits<double>::quiet_NaN();
    // Series c has a NaN target, so this refit throws.
    EXPECT_THROW(m.fit(bad), CoreError);
    // The failed refit must leave the earlier fit in place: same forecasts and same metadata as
    // before it.
    EXPECT_EQ(m.predict(3), first);
    EXPECT_EQ(m.metadata(), metadata);
    // Horizon 1 stamps one step after each series' last training timestamp.
    const ForecastResult one = m.predict(1);
    // Both series have 30 daily rows from 2024-01-01, ending on 2024-01-30.
    for (const ForecastPrediction& p : one.predictions())
        EXPECT_EQ(p.timestamp, at("2024-01-31"));
}

TEST(GlobalLagModel, KnownFutureCovariatesCarryForward) {
    LagFeatureConfig c;
    c.lags = {1};
    c.covariate_features = {"price"};
    std::vector<ForecastRow> rows;
    Timestamp t = at("2024-01-01");
    for (int i = 0; i < 40; ++i) {
        // Price alternates 1 and 3 and the target is always ten times the price, so targets
        // alternate 10 and 30.
        const double price = i % 2 == 0 ? 1.0 : 3.0;
        rows.push_back(ForecastRow::make("a", t, {{"price", price}}, 10.0 * price));
        t.seconds += 86400;
    }
    auto m = model(c);
    // 40 rows end on 2024-02-09, so the forecast steps are 2024-02-10 to 2024-02-12.
    m.fit(ForecastFrame::create(rows, Frequency::Daily, {}));
    const ForecastResult plain = m.predict(3);
    // With no known future values the covariate is carried forward from the history, the same as
    // plain predict.
    EXPECT_EQ(m.predict_with_known_future(3, {}), plain);
    // An entry at a timestamp outside the forecast steps has no effect on the result.
    EXPECT_EQ(m.predict_with_known_future(3, {{{"a", at("2025-06-01")}, {{"price", 9.0}}}}), plain);
    // Price 1 known only for step 1 is kept for the later steps; the price-1 level is 10.
    const ForecastResult known =
        m.predict_with_known_future(3, {{{"a", at("2024-02-10")}, {{"price", 1.0}}}});
    const ForecastResult known_all =
        m.predict_with_known_future(3, {{{"a", at("2024-02-10")}, {{"price", 1.0}}},
                                        {{"a", at("2024-02-11")}, {{"price", 1.0}}},
                                        {{"a", at("2024-02-12")}, {{"price", 1.0}}}});
    EXPECT_EQ(known, known_all);
    // Price 1 gave target 10 throughout training; the 0.5 tolerance leaves room for the booster's
    // fit.
    EXPECT_NEAR(known.predictions()[0].mean, 10.0, 0.5);
    EXPECT_TRUE(fails_with(
        [&] {
            // An entry at a forecast step must hold every configured covariate; it holds only
            // cost, so price is reported missing.
            m.predict_with_known_future(1, {{{"a", at("2024-02-10")}, {{"cost", 1.0}}}});
        },
        "missing covariate price for series a"));
}

TEST(GlobalLagModel, BatchedAndPerSeriesPathsAgree) {
    LagFeatureConfig c;
    c.lags = {1, 7};
    c.rolling_mean_windows = {7};
    c.calendar_features = {{CalendarFeature::Kind::DayOfWeek, 0}};
    const ForecastFrame frame = panel({"a", "b", "c", "d"}, 60, [](std::size_t s, std::size_t i) {
        return 5.0 * std::sin(0.9 * i + s) + 0.1 * i + s;
    });
    auto cpu = model(c, {Mode::DeltaFromLast, 0});
    // Same configuration and data as cpu, but built with the metal backend.
    auto metal = model(c, {Mode::DeltaFromLast, 0}, {}, "metal");
    // The metal backend must be selected here, not replaced by another backend.
    ASSERT_EQ(metal.backend().selected, "metal");
    cpu.fit(frame);
    metal.fit(frame);
    const ForecastResult ra = cpu.predict(14);
    const ForecastResult rb = metal.predict(14);
    const auto& a = ra.predictions();
    const auto& b = rb.predictions();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].series_id, b[i].series_id);
        EXPECT_EQ(a[i].timestamp, b[i].timestamp);
        // The tolerance scales with the forecast size: 1e-4 times (1 + |mean|), e.g. 0.0011 for a
        // mean of 10.
        EXPECT_NEAR(a[i].mean, b[i].mean, 1e-4 * (1.0 + std::fabs(a[i].mean))) << i;
    }
}

TEST(GlobalLagModel, ConcurrentPredictionsAgree) {
    auto m = model(lags_only({1, 2}));
    m.fit(
        panel({"a", "b", "c"}, 40, [](std::size_t s, std::size_t i) { return std::cos(0.3 * i) * (s + 1); }));
    const ForecastResult expected = m.predict(20);
    std::optional<ForecastResult> r1, r2;
    // Two threads predict on the same fitted model at once; each result must match the
    // single-thread forecast exactly.
    std::thread t1([&] { r1 = m.predict(20); });
    std::thread t2([&] { r2 = m.predict(20); });
    t1.join();
    t2.join();
    EXPECT_EQ(*r1, expected);
    EXPECT_EQ(*r2, expected);
}

TEST(GlobalLagModel, SeriesListAndLastTimestamps) {
    std::map<std::string, std::vector<ForecastRow>> groups;
    groups["b"] = {testing::row("b", "2024-01-01", 1.0), testing::row("b", "2024-01-03", 2.0)};
    groups["a"] = {testing::row("a", "2024-01-05", 3.0)};
    // The list is ordered by series id whatever order the map was filled in, and each series keeps
    // all its rows.
    const SeriesGroups list = grouped_series_list(groups);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].first, "a");
    EXPECT_EQ(list[1].first, "b");
    EXPECT_EQ(list[1].second.size(), 2u);
    // Each entry is the timestamp of the series' last row, in list order: a then b.
    EXPECT_EQ(series_last_timestamps(list), (std::vector<Timestamp>{at("2024-01-05"), at("2024-01-03")}));
    // A series with no rows cannot give a last timestamp, so the call throws.
    groups["c"] = {};
    EXPECT_TRUE(
        fails_with([&] { series_last_timestamps(grouped_series_list(groups)); }, "series c has no history"));
}

} // namespace
} // namespace zandrel::core

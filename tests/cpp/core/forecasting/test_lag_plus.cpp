// The lag-plus model: construction checks, holdout length, shrunken corrections and the enable rule, seasonal
// buckets, fit checks, forecasts and a failed final fit that keeps the earlier model.
#include "core/forecasting/boosted/lag_plus.h"

#include "forecast_test_support.h"
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

namespace zandrel::core {
namespace {

using testing::at;
using testing::fails_with;

// Shared test config: only the target lags vary, while the booster is pinned to 10 trees of depth
// 3, learning rate 0.3, single-row leaves and the cpu backend.
LagPlusConfig config(std::vector<std::uint64_t> lags = {1}) {
    LagPlusConfig c;
    c.lag_features.lags = std::move(lags);
    c.booster = BoosterConfig::default_config();
    c.booster.n_estimators = 10;
    c.booster.learning_rate = 0.3;
    c.booster.max_depth = 3;
    c.booster.min_samples_leaf = 1;
    c.backend = "cpu";
    return c;
}

// Builds a daily frame with one series per entry of lengths, named a, b, c in order, each starting
// at 2024-01-01. The target function and the optional covariates both receive the series index and
// the row index within that series.
ForecastFrame panel(const std::vector<std::size_t>& lengths,
                    const std::function<double(std::size_t, std::size_t)>& f,
                    const std::function<CovariateMap(std::size_t, std::size_t)>& covariates = nullptr) {
    std::vector<ForecastRow> rows;
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        Timestamp t = at("2024-01-01");
        for (std::size_t i = 0; i < lengths[s]; ++i) {
            rows.push_back(ForecastRow::make(std::string(1, static_cast<char>('a' + s)), t,
                                             covariates ? covariates(s, i) : CovariateMap{}, f(s, i)));
            // Advancing exactly one day per row keeps every series on the daily grid, so the frame
            // is regular.
            t.seconds += 86400;
        }
    }
    return ForecastFrame::create(std::move(rows), Frequency::Daily, {});
}

// A sine target whose phase and level both shift with the series index, so the series differ.
// Values stay between 7 + s and 13 + s and are never zero.
double wave(std::size_t s, std::size_t i) {
    return 10.0 + std::sin(0.8 * i + s) * 3.0 + s;
}

// Residual r = actual - forecast, with forecast 10.
LagPlusResidual residual(std::string series, std::string_view time, std::uint64_t step, double r) {
    return LagPlusResidual{std::move(series), at(time), step, 10.0 + r, 10.0};
}

// Starts with every field invalid and repairs one field at a time, so each expectation shows which
// check runs next: window, then shrinkage, then bucket period, then lags.
TEST(LagPlus, ConstructionChecksInOrder) {
    LagPlusConfig c = config({0});
    c.validation_window = 0;
    c.shrinkage_strength = -1.0;
    c.seasonal_bucket_period = 0;
    EXPECT_TRUE(
        fails_with([&] { LagPlusForecaster::create(c); }, "LagPlus validation_window must be positive"));
    c.validation_window = 2;
    for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        c.shrinkage_strength = bad;
        EXPECT_TRUE(fails_with([&] { LagPlusForecaster::create(c); },
                               "LagPlus shrinkage_strength must be finite and non-negative"));
    }
    // Negative zero passes the shrinkage check, so the next failure is the bucket period.
    c.shrinkage_strength = -0.0;
    EXPECT_TRUE(
        fails_with([&] { LagPlusForecaster::create(c); }, "LagPlus seasonal_bucket_period must be positive"));
    c.seasonal_bucket_period = 7;
    EXPECT_TRUE(fails_with([&] { LagPlusForecaster::create(c); }, "target lags must be positive"));
    c.lag_features.lags = {1};
    EXPECT_NO_THROW(LagPlusForecaster::create(c));
}

// The helper takes the shortest history and an optional explicit window. An explicit window below
// the history is used as given, and one equal to the history fails.
TEST(LagPlus, HoldoutLengthFollowsTheShortestSeries) {
    EXPECT_EQ(lag_plus_validation_window(4, std::nullopt), 1u);
    EXPECT_EQ(lag_plus_validation_window(12, std::nullopt), 2u);
    EXPECT_EQ(lag_plus_validation_window(60, std::nullopt), 8u);
    EXPECT_EQ(lag_plus_validation_window(3, 2), 2u);
    EXPECT_TRUE(fails_with([] { lag_plus_validation_window(3, 3); },
                           "LagPlus validation_window must be smaller than every series history; minimum "
                           "history is 3, got 3"));
    // Through a fit, the holdout length reaches the metadata.
    for (const auto& [rows, window] : {std::pair<std::size_t, std::uint64_t>{4, 1}, {12, 2}, {60, 8}}) {
        LagPlusForecaster model = LagPlusForecaster::create(config());
        model.fit(panel({rows, rows + 9}, wave));
        EXPECT_EQ(*model.metadata().find("validation_window"), json::Value::u64(window)) << rows;
    }
}

TEST(LagPlus, ShrunkenMeansPerStepThenSeries) {
    const std::vector<LagPlusResidual> r{residual("a", "2024-02-01", 1, 2.0),
                                         residual("b", "2024-02-01", 1, 2.0),
                                         residual("c", "2024-02-01", 1, 2.0)};
    // With one residual of 2 in each of three series at step 1 and strength 4, the step correction
    // is the residual sum shrunk by count plus strength: 6 / (3 + 4) = 6/7.
    const LagPlusCorrections c = lag_plus_corrections(r, std::nullopt, 4.0, ForecastObjective::Rmse, 1);
    ASSERT_EQ(c.horizon.size(), 1u);
    EXPECT_DOUBLE_EQ(c.horizon.at(1), 6.0 / 7.0);
    // Each series keeps 2 - 6/7 = 8/7 from one residual: (8/7) / (1 + 4).
    for (const char* id : {"a", "b", "c"})
        EXPECT_DOUBLE_EQ(c.series.at(id), 8.0 / 35.0);
    EXPECT_TRUE(c.seasonal.empty());
    EXPECT_TRUE(c.enabled);
    // Base errors are all 2, so base RMSE is 2. WAPE divides the absolute error sum 6 by the
    // actuals 3 * 12 = 36.
    EXPECT_DOUBLE_EQ(c.base_rmse, 2.0);
    // Every series keeps the same leftover error, 2 - 6/7 - 8/35, so the corrected RMSE equals
    // that value.
    EXPECT_NEAR(c.corrected_rmse, 2.0 - 6.0 / 7.0 - 8.0 / 35.0, 1e-15);
    EXPECT_DOUBLE_EQ(c.base_wape, 6.0 / 36.0);
    // Strength 0: plain means, and the corrections remove every error.
    const LagPlusCorrections plain = lag_plus_corrections(r, std::nullopt, 0.0, ForecastObjective::Rmse, 1);
    EXPECT_DOUBLE_EQ(plain.horizon.at(1), 2.0);
    EXPECT_DOUBLE_EQ(plain.series.at("a"), 0.0);
    EXPECT_DOUBLE_EQ(plain.corrected_rmse, 0.0);
}

TEST(LagPlus, ZeroResidualsTieAndEnable) {
    const std::vector<LagPlusResidual> r{residual("a", "2024-02-01", 1, 0.0),
                                         residual("a", "2024-02-02", 2, 0.0)};
    // All-zero residuals leave the base and corrected objectives equal, and the expectations show
    // that a tie still enables the corrections.
    const LagPlusCorrections c = lag_plus_corrections(r, 7, 4.0, ForecastObjective::RmseWape, 2);
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.base_objective, c.corrected_objective);
    EXPECT_EQ(c.horizon.at(1), 0.0);
    EXPECT_EQ(c.series.at("a"), 0.0);
    EXPECT_EQ(c.validation_window, 2u);
}

TEST(LagPlus, CorrectionsThatRaiseTheObjectiveAreDisabled) {
    // Residuals a (0, 0), b (-3, 0), c (1, 0) with strength 0: step corrections -2/3 and 0, series
    // corrections 1/3, -7/6 and 5/6. Absolute errors go from 4 to 2/3 + 7/3 + 5/3 = 14/3, while squared
    // errors fall.
    std::vector<LagPlusResidual> r;
    const double values[3][2] = {{0.0, 0.0}, {-3.0, 0.0}, {1.0, 0.0}};
    for (int s = 0; s < 3; ++s)
        for (int k = 0; k < 2; ++k)
            r.push_back(residual(std::string(1, static_cast<char>('a' + s)),
                                 k == 0 ? "2024-02-01" : "2024-02-02", k + 1, values[s][k]));
    // Under WAPE the corrections raise the error, so they are disabled and every correction map is
    // empty, yet both scores are still reported.
    const LagPlusCorrections wape = lag_plus_corrections(r, std::nullopt, 0.0, ForecastObjective::Wape, 2);
    EXPECT_FALSE(wape.enabled);
    EXPECT_TRUE(wape.horizon.empty() && wape.seasonal.empty() && wape.series.empty());
    // Actuals are 10 + r: 10, 10, 7, 10, 11, 10, summing to 58 = 60 - 2, against absolute errors 0
    // + 0 + 3 + 0 + 1 + 0 = 4.
    EXPECT_DOUBLE_EQ(wape.base_wape, 4.0 / (60.0 - 2.0));
    EXPECT_DOUBLE_EQ(wape.corrected_wape, (14.0 / 3.0) / 58.0);
    // The same residuals under RMSE stay enabled, because squared errors fall from 10 to 2 * (1/9
    // + 49/36 + 25/36) = 13/3.
    const LagPlusCorrections rmse = lag_plus_corrections(r, std::nullopt, 0.0, ForecastObjective::Rmse, 2);
    EXPECT_TRUE(rmse.enabled);
    EXPECT_DOUBLE_EQ(rmse.horizon.at(1), -2.0 / 3.0);
    EXPECT_DOUBLE_EQ(rmse.series.at("b"), -7.0 / 6.0);
}

TEST(LagPlus, SeasonalBucketsCountDaysFromYearOne) {
    // 1970-01-01 is day 719163 = 7 * 102737 + 4.
    EXPECT_EQ(lag_plus_seasonal_bucket(at("1970-01-01 23:59"), 7), 4u);
    EXPECT_EQ(lag_plus_seasonal_bucket(at("1969-12-31 12:00"), 7), 3u);
    // The first day of year one counts as day 1, so it lands in bucket 1.
    EXPECT_EQ(lag_plus_seasonal_bucket(at("0001-01-01"), 7), 1u);
    std::set<std::uint64_t> daily, weekly;
    // Fourteen consecutive days from the epoch reach all seven buckets, while dates a week apart
    // all share one bucket.
    for (int k = 0; k < 14; ++k) {
        daily.insert(lag_plus_seasonal_bucket(Timestamp{k * 86400}, 7));
        weekly.insert(lag_plus_seasonal_bucket(Timestamp{k * 7 * 86400}, 7));
    }
    EXPECT_EQ(daily.size(), 7u);
    EXPECT_EQ(weekly.size(), 1u);
}

TEST(LagPlus, SeasonalCorrectionsComeBetweenStepAndSeries) {
    // 2024-01-01 is day 738886 (even): period 2 puts Jan 1 and 3 in bucket 0, Jan 2 in bucket 1. Residuals
    // a (2, 4) at Jan 1, 2 and b (0, 6) at Jan 2, 3: step corrections 1 and 5 leave 1, -1, -1, 1, which the
    // buckets absorb exactly.
    const std::vector<LagPlusResidual> r{
        residual("a", "2024-01-01", 1, 2.0), residual("a", "2024-01-02", 2, 4.0),
        residual("b", "2024-01-02", 1, 0.0), residual("b", "2024-01-03", 2, 6.0)};
    // Strength 0 makes each correction a plain mean. Nothing is left after the seasonal stage, so
    // both series corrections are 0 and RMSE is exactly 0.
    const LagPlusCorrections c = lag_plus_corrections(r, 2, 0.0, ForecastObjective::Rmse, 2);
    EXPECT_EQ(c.horizon, (std::map<std::uint64_t, double>{{1, 1.0}, {2, 5.0}}));
    EXPECT_EQ(c.seasonal, (std::map<std::uint64_t, double>{{0, 1.0}, {1, -1.0}}));
    EXPECT_EQ(c.series, (std::map<std::string, double>{{"a", 0.0}, {"b", 0.0}}));
    EXPECT_EQ(c.corrected_rmse, 0.0);
    EXPECT_TRUE(c.enabled);
}

TEST(LagPlus, FitChecksAndPredictMessages) {
    LagPlusForecaster model = LagPlusForecaster::create(config());
    EXPECT_EQ(model.kind_name(), "lag_plus");
    // On an unfitted model the horizon check comes first; only a positive horizon reaches the
    // fitted check.
    EXPECT_TRUE(fails_with([&] { model.predict(0); }, "forecast horizon must be positive"));
    EXPECT_TRUE(fails_with([&] { model.predict(1); }, "LagPlus must be fitted"));
    ForecastFrame missing = panel({10}, wave);
    missing.metadata.allow_missing_targets = true;
    missing.rows[3].target = std::nan("");
    EXPECT_TRUE(
        fails_with([&] { model.fit(missing); },
                   "lag_plus requires observed finite targets; drop missing target rows or use a model "
                   "that supports allow_missing_targets"));
    // The rows are evenly spaced, so setting allow_irregular alone is enough for the refusal.
    ForecastFrame irregular = panel({10}, wave);
    irregular.metadata.allow_irregular = true;
    EXPECT_TRUE(
        fails_with([&] { model.fit(irregular); },
                   "lag_plus requires a regular ForecastFrame; use a regularized frame or a model that "
                   "supports irregular history"));
    EXPECT_TRUE(fails_with(
        [&] {
            // Series a has a single row, leaving nothing for a holdout even though series b has
            // five.
            model.fit(panel({1, 5}, wave));
        },
        "LagPlus requires at least two rows per series for a real holdout"));
    // An explicit window of 3 against a shortest series of 3 rows fails inside fit, with the same
    // message as the helper.
    LagPlusConfig three = config();
    three.validation_window = 3;
    EXPECT_TRUE(fails_with(
        [&] {
            LagPlusForecaster::create(three).fit(panel({3, 8}, wave));
        },
        "LagPlus validation_window must be smaller than every series history; minimum "
        "history is 3, got 3"));
}

TEST(LagPlus, ForecastIsTheGlobalLagForecastPlusCorrections) {
    LagPlusConfig c = config({1, 2});
    c.seasonal_bucket_period = 7;
    LagPlusForecaster model = LagPlusForecaster::create(c);
    // Before fit, the seven fit-dependent keys hold null, while config values such as the bucket
    // period are already set, in an object of 18 keys.
    const json::Value before = model.metadata();
    for (const char* key : {"validation_window", "enabled", "objective", "base_rmse", "corrections",
                            "seasonal_corrections", "series_corrections"})
        EXPECT_EQ(*before.find(key), json::Value(nullptr)) << key;
    EXPECT_EQ(*before.find("seasonal_bucket_period"), json::Value::u64(7));
    EXPECT_EQ(before.find("base_model")->as_string(), "zandrel_lag");
    EXPECT_EQ(before.as_object().size(), 18u);

    // The shortest series has 34 rows, which gives a holdout of 6 steps.
    model.fit(panel({40, 34, 45}, wave));
    const LagPlusCorrections& fitted = *model.fitted();
    EXPECT_EQ(fitted.validation_window, 6u);
    // model() is the global lag forecaster the corrections sit on, and its forecast is the
    // baseline for each row.
    const ForecastResult base = model.model().predict(10);
    const ForecastResult out = model.predict(10);
    ASSERT_EQ(out.predictions().size(), base.predictions().size());
    // Missing keys count as no correction, so a step, bucket or series absent from the maps adds
    // 0.
    auto find = [](const auto& map, const auto& key) {
        const auto it = map.find(key);
        return it == map.end() ? 0.0 : it->second;
    };
    for (std::size_t i = 0; i < out.predictions().size(); ++i) {
        const ForecastPrediction& p = out.predictions()[i];
        const ForecastPrediction& b = base.predictions()[i];
        EXPECT_EQ(p.model, "lag_plus");
        const double expected = b.mean + find(fitted.horizon, b.horizon) +
                                find(fitted.seasonal, lag_plus_seasonal_bucket(b.timestamp, 7)) +
                                find(fitted.series, b.series_id);
        // Exact equality also pins the order of addition: base, then step, then seasonal, then
        // series.
        EXPECT_EQ(p.mean, expected);
        // Steps past the 6-step holdout never received a step correction.
        if (p.horizon > 6) {
            EXPECT_EQ(fitted.horizon.count(p.horizon), 0u);
        }
    }
    const json::Value after = model.metadata();
    // config() sets no objective, so rmse_wape is the default.
    EXPECT_EQ(after.find("objective")->as_string(), "rmse_wape");
    EXPECT_EQ(*after.find("enabled"), json::Value(fitted.enabled));
    EXPECT_EQ(after.find("base_metadata")->find("model")->as_string(), "zandrel_lag");
}

TEST(LagPlus, FailedFinalFitKeepsTheEarlierModel) {
    LagPlusConfig c = config();
    c.lag_features.covariate_features = {"price"};
    c.validation_window = 2;
    LagPlusForecaster model = LagPlusForecaster::create(c);
    auto price = [](std::size_t, std::size_t i) {
        return CovariateMap{{"price", static_cast<double>(i % 3)}};
    };
    // The first fit uses 20 rows that all carry price, and its forecast and metadata are kept for
    // comparison.
    model.fit(panel({20}, wave, price));
    const ForecastResult before = model.predict(3);
    const json::Value metadata = model.metadata();
    // The last two rows lack the covariate: the holdout model (trained without them) fits and forecasts, and
    // only the final fit on the whole frame fails.
    auto partly = [&](std::size_t s, std::size_t i) { return i >= 28 ? CovariateMap{} : price(s, i); };
    EXPECT_TRUE(
        fails_with([&] { model.fit(panel({30}, wave, partly)); }, "missing covariate price for series a"));
    // After the failed refit, the model still gives the forecast and metadata of the first fit.
    EXPECT_TRUE(model.predict(3) == before);
    EXPECT_EQ(model.metadata(), metadata);
}

} // namespace
} // namespace zandrel::core

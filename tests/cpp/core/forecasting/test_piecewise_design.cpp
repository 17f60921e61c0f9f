/*
 * These tests cover the piecewise design functions, which turn one time point into a feature row:
 * an intercept, elapsed days and one hinge per changepoint, then seasonal Fourier pairs, event
 * window indicators and extra regressors. Tests that exercise them together show the weekly, daily
 * and custom seasonalities coming before the events, and the events before the regressors. The Row
 * helper bundles a configuration and its inputs into a PiecewiseRowContext that points into the
 * Row. Other tests check the trend scale used by multiplicative columns, the logistic cap and
 * floor lookup, the linear predictor and the per-component decomposition, all against values
 * worked by hand.
 */
#include "core/forecasting/piecewise/piecewise_design.h"
#include "forecast_test_support.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::at;
using testing::fails_with;
using Config = PiecewiseLinearSeasonalConfig;

constexpr double kPi = 3.14159265358979323846;

// Weekly seasonality is switched off so the only columns are the ones each test enables.
Config bare() {
    Config c;
    c.weekly_fourier_order = 0;
    return c;
}

struct Row {
    Config config;
    std::vector<double> changepoints;
    std::map<std::string, double> covariates;
    // When true, the context points at the training covariates. When false it passes null, so
    // regressors are taken from the future regressor values at the given step.
    bool training = true;
    std::optional<std::uint64_t> step;
    double trend_scale = 1.0;
    std::string series = "s1";
    std::map<std::string, PiecewiseLinearRegressorStats> stats;
    Timestamp timestamp = at("2024-01-01");

    // The context holds pointers to this Row's members, so it must not outlive the Row.
    PiecewiseRowContext context() const {
        PiecewiseRowContext c;
        c.future_step = step;
        c.changepoints = changepoints;
        c.config = &config;
        c.series_id = series;
        c.training_covariates = training ? &covariates : nullptr;
        c.trend_scale = trend_scale;
        // An empty stats map passes null, which leaves regressors unstandardised.
        c.regressor_stats = stats.empty() ? nullptr : &stats;
        c.timestamp = timestamp;
        return c;
    }
    std::vector<double> build(double t) const {
        // Every slot starts at 99.0, so a column the builder fails to write would break the
        // exact-equality checks.
        std::vector<double> row(piecewise_feature_count(config, changepoints.size()), 99.0);
        build_piecewise_design_row(t, context(), row);
        return row;
    }
};

TEST(PiecewiseDesign, ElapsedDaysUseWholeSeconds) {
    const Timestamp start = at("2024-01-01");
    Timestamp row = at("2024-03-05 07:13:21");
    row.nanos = 900000000;
    // 2024 is a leap year: January's 31 days plus February's 29 plus 4 more give 64 whole days to
    // March 5. The 900 ms of nanoseconds are dropped.
    EXPECT_EQ(piecewise_elapsed_days(start, row), (64.0 * 86400 + 7 * 3600 + 13 * 60 + 21) / 86400.0);
    // Before the start, truncation is toward zero: -1.9 s counts as -1 s.
    Timestamp before = at("2023-12-31 23:59:58");
    before.nanos = 100000000;
    // The instant is 1.9 seconds before the start. Truncating toward zero gives -1 s, which is
    // -1/86400 days.
    EXPECT_EQ(piecewise_elapsed_days(start, before), -1.0 / 86400.0);
}

// The trend block is 1, t, then max(t - c, 0) for each changepoint c. Yearly order k adds a
// sin/cos pair of 2πkt/365.25 for each k from 1 upward.
TEST(PiecewiseDesign, TrendHingesAndYearlyFourier) {
    Row r;
    r.config = bare();
    r.config.yearly_fourier_order = 2;
    r.changepoints = {10.0, 40.0};
    const Timestamp start = at("2024-01-01");
    Timestamp stamp = at("2024-01-21 18:00:30");
    stamp.nanos = 999999999;
    const double t = piecewise_elapsed_days(start, stamp);
    ASSERT_EQ(t, (20 * 86400.0 + 18 * 3600 + 30) / 86400.0);
    const std::vector<double> row = r.build(t);
    // 2 trend columns plus 2 hinges plus 2 × 2 yearly columns gives 8.
    ASSERT_EQ(row.size(), 8U);
    const std::vector<double> expected = {1.0,
                                          t,
                                          t - 10.0,
                                          0.0,
                                          std::sin(2 * kPi * t / 365.25),
                                          std::cos(2 * kPi * t / 365.25),
                                          std::sin(4 * kPi * t / 365.25),
                                          std::cos(4 * kPi * t / 365.25)};
    for (std::size_t i = 0; i < row.size(); ++i)
        EXPECT_NEAR(row[i], expected[i], 1e-14) << i;

    // Flat growth keeps the intercept but zeroes the slope and every hinge column.
    r.config.growth = Growth::Flat;
    const std::vector<double> flat = r.build(123.5);
    EXPECT_EQ(flat[0], 1.0);
    EXPECT_EQ(flat[1], 0.0);
    EXPECT_EQ(flat[2], 0.0);
    EXPECT_EQ(flat[3], 0.0);
}

TEST(PiecewiseDesign, BlockOrderAndFeatureCount) {
    Row r;
    r.config = bare();
    r.config.weekly_fourier_order = 1;
    r.config.daily_fourier_order = 1;
    r.config.custom_seasonalities = {{"m", 30.0, 1, std::nullopt, std::nullopt, std::nullopt}};
    r.config.events = {{"h", at("2024-01-01"), 0, 1}};
    r.config.extra_regressors = {"b", "a"};
    r.covariates = {{"a", 5.0}, {"b", -2.0}};
    r.timestamp = at("2024-01-02");
    // With 3 changepoints the count would be 15. The Row has no changepoints, so the built row has
    // 12 columns.
    EXPECT_EQ(piecewise_feature_count(r.config, 3), 2 + 3 + 2 + 2 + 2 + 2 + 2U);
    const double t = 0.25;
    const std::vector<double> row = r.build(t);
    ASSERT_EQ(row.size(), 12U);
    EXPECT_NEAR(row[2], std::sin(2 * kPi * t / 7), 1e-15);
    EXPECT_NEAR(row[3], std::cos(2 * kPi * t / 7), 1e-15);
    // At t = 0.25 the daily angle is 2π × 0.25 = π/2.
    EXPECT_NEAR(row[4], 1.0, 1e-15); // sin(pi / 2)
    EXPECT_NEAR(row[5], 0.0, 1e-15);
    EXPECT_NEAR(row[6], std::sin(2 * kPi * t / 30), 1e-15);
    // The row is dated one day after the event, so only the +1 window column is set.
    EXPECT_EQ(row[8], 0.0); // h+0
    EXPECT_EQ(row[9], 1.0); // h+1
    // Regressor columns follow the extra_regressors list order, b then a, not name order.
    EXPECT_EQ(row[10], -2.0);
    EXPECT_EQ(row[11], 5.0);
}

TEST(PiecewiseDesign, EventPairsShareColumnsByName) {
    Row r;
    r.config = bare();
    r.config.events = {{"holiday", at("2024-03-10"), -1, 1},
                       {"holiday", at("2024-07-04"), 0, 2},
                       {"day", at("2024-03-10 23:00"), 0, 0}};
    // There is one pair per distinct name and offset, sorted by name and then offset. The holiday
    // windows -1..1 and 0..2 merge into -1..2.
    const auto pairs = piecewise_event_pairs(r.config);
    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {"day", 0}, {"holiday", -1}, {"holiday", 0}, {"holiday", 1}, {"holiday", 2}};
    EXPECT_EQ(pairs, expected);
    // The day after the first holiday: holiday+1; the 23:00 event matches by calendar date only.
    r.timestamp = at("2024-03-11 01:00");
    // The columns after the trend are day+0, holiday-1, holiday+0, holiday+1 and holiday+2.
    EXPECT_EQ(r.build(70.0), (std::vector<double>{1.0, 70.0, 0.0, 0.0, 0.0, 1.0, 0.0}));
    r.timestamp = at("2024-03-10 00:30");
    EXPECT_EQ(r.build(70.0), (std::vector<double>{1.0, 70.0, 1.0, 0.0, 1.0, 0.0, 0.0}));
    // Two days after the second holiday; before a date before 1970 too.
    r.timestamp = at("2024-07-06 12:00");
    EXPECT_EQ(r.build(1.0), (std::vector<double>{1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0}));
    r.config.events = {{"old", at("1960-05-02 22:00"), -1, -1}};
    r.timestamp = at("1960-05-01 03:00");
    // May 1 is one calendar day before the May 2 event, so the -1 window column is set for a date
    // before 1970 as well.
    EXPECT_EQ(r.build(1.0), (std::vector<double>{1.0, 1.0, 1.0}));
}

// In multiplicative mode the scaled columns are multiplied by the trend scale 4. The event becomes
// 1 × 4 and regressor "mul" becomes 3 × 4 = 12. The custom seasonality's own additive mode and
// regressor "add" stay unscaled.
TEST(PiecewiseDesign, ModesScaleByTheTrendScale) {
    Row r;
    r.config = bare();
    r.config.component_mode = ComponentMode::Multiplicative;
    r.config.weekly_fourier_order = 1;
    r.config.custom_seasonalities = {{"m", 10.0, 1, ComponentMode::Additive, std::nullopt, std::nullopt}};
    r.config.events = {{"h", at("2024-01-01"), 0, 0}};
    r.config.extra_regressors = {"add", "mul"};
    r.config.regressor_modes = {{"add", ComponentMode::Additive}};
    r.covariates = {{"add", 2.0}, {"mul", 3.0}};
    r.trend_scale = 4.0;
    const double t = 1.5;
    const std::vector<double> row = r.build(t);
    EXPECT_NEAR(row[2], 4.0 * std::sin(2 * kPi * t / 7), 1e-14);
    EXPECT_NEAR(row[4], std::sin(2 * kPi * t / 10), 1e-15);
    EXPECT_EQ(row[6], 4.0);
    EXPECT_EQ(row[7], 2.0);
    EXPECT_EQ(row[8], 12.0);
    r.config.event_mode = ComponentMode::Additive;
    // An explicit event_mode overrides the component mode for the event column.
    EXPECT_EQ(r.build(t)[6], 1.0);
    // A custom seasonality without a mode of its own follows the multiplicative component mode.
    r.config.custom_seasonalities[0].mode.reset();
    EXPECT_NEAR(r.build(t)[4], 4.0 * std::sin(2 * kPi * t / 10), 1e-14);
}

TEST(PiecewiseDesign, TrendScale) {
    Config c = bare();
    const std::vector<double> cps = {2.0};
    const std::vector<double> coef = {1.0, 0.5, -2.0};
    // Additive: always 1.
    EXPECT_EQ(piecewise_trend_scale(5.0, c, cps, coef, {}), 1.0);
    c.component_mode = ComponentMode::Multiplicative;
    // T = 1 + 0.5 * 5 - 2 * 3 = -2.5.
    EXPECT_EQ(piecewise_trend_scale(5.0, c, cps, coef, {}), 2.5);
    // T = 1 + 0.5 * 2 = 2 with the hinge coefficient missing.
    EXPECT_EQ(piecewise_trend_scale(2.0, c, cps, std::vector<double>{1.0, 0.5}, {}), 2.0);
    // Never below 1e-9: T = 1 - 0.5 * 2 = 0.
    EXPECT_EQ(piecewise_trend_scale(2.0, c, cps, std::vector<double>{1.0, -0.5}, {}), 1e-9);
    c.growth = Growth::Flat;
    EXPECT_EQ(piecewise_trend_scale(5.0, c, cps, coef, {}), 1.0);
    c.growth = Growth::Logistic;
    // T = 0: the logistic midpoint between floor 2 and cap 10.
    EXPECT_DOUBLE_EQ(piecewise_trend_scale(2.0, c, cps, std::vector<double>{1.0, -0.5}, {10.0, 2.0}), 6.0);
}

TEST(PiecewiseDesign, CovariateLookupAndConditions) {
    Row r;
    r.config = bare();
    r.config.custom_seasonalities = {{"m", 10.0, 1, std::nullopt, "on", std::nullopt}};
    r.covariates = {{"on", 0.0}};
    // A condition value of 0 zeroes the seasonality's columns.
    EXPECT_EQ(r.build(2.0), (std::vector<double>{1.0, 2.0, 0.0, 0.0}));
    r.covariates = {{"on", 0.5}};
    // A nonzero condition value switches the columns on without scaling them: the column is sin
    // itself, not 0.5 × sin.
    EXPECT_NEAR(r.build(2.0)[2], std::sin(2 * kPi * 2.0 / 10), 1e-15);
    r.covariates = {};
    EXPECT_TRUE(fails_with([&] { r.build(2.0); },
                           "piecewise seasonal seasonality condition on missing from training covariates"));
    r.covariates = {{"on", std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_TRUE(fails_with([&] { r.build(2.0); },
                           "piecewise seasonal seasonality condition on training values must be finite"));

    Row f;
    f.config = bare();
    f.config.extra_regressors = {"temp"};
    f.config.future_regressors = {{"temp", {1.0, 2.0}}};
    f.config.future_regressors_by_series = {{"s2", {{"temp", {7.0, 8.0, 9.0}}}}, {"s1", {{"other", {0.0}}}}};
    f.training = false;
    EXPECT_TRUE(fails_with([&] { f.build(1.0); },
                           "piecewise seasonal prediction requires a future regressor horizon step"));
    f.step = 2;
    // Steps count from 1, so step 2 takes the second value. Series s1's own map has no "temp", so
    // the shared values are used.
    EXPECT_EQ(f.build(1.0)[2], 2.0);
    f.step = 3;
    EXPECT_TRUE(fails_with([&] { f.build(1.0); },
                           "piecewise seasonal future extra regressor temp has fewer than 3 values"));
    f.series = "s2";
    // The s2 entry overrides the shared list, and step 3 takes its third value, 9.0.
    EXPECT_EQ(f.build(1.0)[2], 9.0);
    f.config.extra_regressors = {"wind"};
    EXPECT_TRUE(
        fails_with([&] { f.build(1.0); }, "piecewise seasonal future extra regressor wind is missing"));
    // s2 has no "wind" entry, so the shared list is used and its third value is infinite.
    f.config.future_regressors = {{"wind", {1.0, 1.0, std::numeric_limits<double>::infinity()}}};
    EXPECT_TRUE(fails_with([&] { f.build(1.0); },
                           "piecewise seasonal future extra regressor wind values must be finite"));
}

TEST(PiecewiseDesign, StandardisedRegressors) {
    Row r;
    r.config = bare();
    r.config.extra_regressors = {"a", "b"};
    r.covariates = {{"a", 7.0}, {"b", 7.0}};
    r.stats = {{"a", {3.0, 2.0, true}}, {"b", {3.0, 2.0, false}}};
    // Only the stats of "a" apply: (7 - 3) / 2 = 2. Regressor "b" keeps its raw 7.
    EXPECT_EQ(r.build(0.0), (std::vector<double>{1.0, 0.0, 2.0, 7.0}));
}

TEST(PiecewiseDesign, CapAndFloor) {
    Row r;
    r.config = bare();
    r.config.cap = 1.0;
    r.config.floor = 10.0;
    // A cap of 1 below a floor of 10 is rejected.
    EXPECT_TRUE(fails_with([&] { logistic_cap_floor(r.context()); },
                           "piecewise seasonal cap must be finite and greater than floor"));
    r.config.cap.reset();
    LogisticBounds b = logistic_cap_floor(r.context());
    EXPECT_FALSE(b.cap.has_value());
    EXPECT_EQ(b.floor, 10.0);
    r.config.cap_regressor = "c";
    r.config.floor_regressor = "f";
    // When cap_regressor and floor_regressor are set, their covariate values replace the
    // configured cap and floor.
    r.covariates = {{"c", 8.0}, {"f", -1.0}};
    b = logistic_cap_floor(r.context());
    EXPECT_EQ(b.cap, 8.0);
    EXPECT_EQ(b.floor, -1.0);
    // The floor is looked up first, so its error wins.
    r.covariates = {};
    EXPECT_TRUE(fails_with([&] { logistic_cap_floor(r.context()); },
                           "piecewise seasonal floor_regressor f missing from training covariates"));
}

TEST(PiecewiseDesign, PredictorAndLogistic) {
    Row r;
    r.config = bare();
    r.changepoints = {1.0};
    // Row {1, 3, 2}: the sum over the shorter length.
    EXPECT_EQ(piecewise_linear_predictor(3.0, r.context(), std::vector<double>{0.5, 2.0}), 6.5);
    // 0.5 + 6 - 2 = 4.5, and the fourth coefficient has no matching column.
    EXPECT_EQ(piecewise_linear_predictor(3.0, r.context(), std::vector<double>{0.5, 2.0, -1.0, 100.0}), 4.5);
    // With no terms the sum is -0.0.
    EXPECT_TRUE(std::signbit(piecewise_linear_predictor(3.0, r.context(), std::vector<double>{})));
    // 2 + (10 - 2) × sigmoid(0) = 6.
    EXPECT_EQ(logistic_response(0.0, 10.0, 2.0), 6.0);
    EXPECT_EQ(logistic_sigmoid(-1000.0), 0.0);
    EXPECT_EQ(logistic_sigmoid(1000.0), 1.0);
    EXPECT_NEAR(logistic_sigmoid(-2.0), 1.0 / (1.0 + std::exp(2.0)), 1e-16);
    // The slope at 0 is (cap - floor) × 0.25 = 8 × 0.25 = 2.
    EXPECT_EQ(logistic_response_slope({10.0, 2.0}, Growth::Logistic, 0.0), 2.0);
    EXPECT_EQ(logistic_response_slope({}, Growth::Linear, 0.0), 1.0);
}

TEST(PiecewiseDesign, Decomposition) {
    Config c = bare();
    c.yearly_fourier_order = 1;
    c.custom_seasonalities = {{"m", 30.0, 1, std::nullopt, std::nullopt, std::nullopt}};
    // The window -1..0 adds two event columns, holiday[-1] and holiday[+0].
    c.events = {{"holiday", at("2024-01-01"), -1, 0}};
    c.extra_regressors = {"a"};
    ASSERT_EQ(piecewise_feature_count(c, 1), 10U);
    const std::vector<double> row = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<double> coef = {0.5, 1, 2, 1, 1, 1, 1, 1, 2, 3};
    // Worked by hand: trend 0.5 + 2 + 6, hinge 6, yearly 4 + 5, custom 6 + 7, events 8 and 18, regressor 30.
    EXPECT_EQ(
        json::to_text(decompose_piecewise_components(row, coef, 1, c), json::Layout::Compact),
        R"({"changepoint_delta":6.0,"daily":-0.0,"event_total":26.0,)"
        R"("event_window_offsets":{"holiday[+0]":18.0,"holiday[-1]":8.0},"events":{"holiday":26.0},"m":13.0,)"
        R"("non_trend_total":78.0,"regressor_total":30.0,"regressors":{"a":30.0},"seasonal_total":22.0,)"
        R"("trend_linear":8.5,"weekly":-0.0,"yearly":9.0})");

    const Config plain = bare();
    EXPECT_EQ(
        json::to_text(
            decompose_piecewise_components(std::vector<double>{1, 4}, std::vector<double>{2, 0.5}, 0, plain),
            json::Layout::Compact),
        R"({"changepoint_delta":-0.0,"daily":-0.0,"event_total":-0.0,"event_window_offsets":{},"events":{},)"
        R"("non_trend_total":-0.0,"regressor_total":-0.0,"regressors":{},"seasonal_total":-0.0,)"
        R"("trend_linear":4.0,"weekly":-0.0,"yearly":-0.0})");
    EXPECT_TRUE(
        fails_with([&] { decompose_piecewise_components(row, coef, 2, c); },
                   "piecewise seasonal component decomposition received mismatched feature dimensions"));
}

} // namespace
} // namespace zandrel::core

/*
 * Pins the ETS and theta forecasters to hand-worked numbers. It checks the per-series fit
 * functions state by state, forecasts built from their final states, and the grid-searched
 * variants. For those it checks score order, tie-breaking between equal scores, and the holdout
 * window used for scoring. Error messages, the order of input checks, and the metadata JSON are
 * also fixed. A failed fit must leave the earlier fitted state unchanged.
 */
#include "core/forecasting/local/ets.h"
#include "core/forecasting/local/theta.h"
#include "core/forecasting/piecewise/piecewise_config.h"
#include "forecast_test_support.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::daily;
using testing::fails_with;
using testing::means;
using testing::row;

// Compact single-line JSON, so metadata can be compared with exact literals whose keys appear in
// sorted order.
std::string text(const json::Value& v) {
    return json::to_text(v, json::Layout::Compact);
}

// Absolute tolerance 1e-12 per element. The size check is an ASSERT, so a mismatch returns from
// this helper only, before any element is indexed.
void expect_near(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-12) << i;
}

// No gamma or season length, with alpha 0.5, beta 0.1 and phi 1. Level starts at 1 and trend at 2
// - 1 = 1, so the first two fitted values equal the data. Row three fits 2 + 1 = 3 with residual
// 1. The level moves to 3 + 0.5 * 1 = 3.5 and the trend to 1.05. The forecasts are 3.5 + 1.05 =
// 4.55 and 3.5 + 2.1 = 5.6.
TEST(EtsFit, NonSeasonalWorkedExample) {
    const ForecastFrame f = daily({{"a", {1, 2, 4}}});
    EtsSeriesFit fit = fit_ets_series("a", f.rows, EtsParameters{std::nullopt, std::nullopt, 0.5, 0.1, 1.0});
    expect_near(fit.fitted_values, {1, 2, 3});
    expect_near(fit.residuals, {0, 0, 1});
    expect_near(fit.level_values, {1, 2, 3.5});
    expect_near(fit.trend_values, {1, 1, 1.05});
    expect_near(fit.seasonal_values, {0, 0, 0});
    EXPECT_FALSE(fit.seasonal_state);

    EtsForecaster model = EtsForecaster::create(std::nullopt, std::nullopt, 0.5, 0.1);
    model.fit(f);
    const ForecastResult r = model.predict(2);
    expect_near(means(r), {4.55, 5.6});
    EXPECT_EQ(r.predictions()[1].model, "ets");
    // Three daily rows end on the third day, so horizon 2 lands two days later.
    EXPECT_EQ(r.predictions()[1].timestamp, testing::at("2024-01-05"));
    expect_near(*model.level_values("a"), {1, 2, 3.5});
    // A series the model was not fitted on has no level values.
    EXPECT_FALSE(model.level_values("b"));
    EXPECT_EQ(
        text(model.metadata()),
        R"({"alpha":0.5,"beta":0.1,"damping_phi":1.0,"gamma":null,"model":"ets","season_length":null})");
}

TEST(EtsFit, SeasonalWorkedExample) {
    // Position means 1.5 and 3.5 give indices -1 and 1; level 1 - (-1) = 2, trend ((2-1)/2 + (4-3)/2) / 2 =
    // 0.5.
    const ForecastFrame f = daily({{"a", {1, 3, 2, 4}}});
    // Gamma 0.5 and season length 2 come first, then alpha, beta and phi.
    EtsSeriesFit fit = fit_ets_series("a", f.rows, EtsParameters{0.5, 2, 0.5, 0.1, 1.0});
    expect_near(fit.fitted_values, {1, 3.5, 1.725, 4.22625});
    expect_near(fit.level_values, {2, 2.25, 2.8625, 3.238125});
    expect_near(fit.trend_values, {0.5, 0.475, 0.48875, 0.4774375});
    expect_near(fit.seasonal_values, {-1, 1, -1, 0.875});
    expect_near(*fit.seasonal_state, {-0.93125, 0.8184375});
    EtsForecaster model = EtsForecaster::create(0.5, 2, 0.5, 0.1);
    model.fit(f);
    // Each forecast is the final level plus h times the final trend plus the seasonal state entry
    // for position (h - 1) mod 2. So horizons 1 and 3 share -0.93125.
    expect_near(means(model.predict(3)),
                {3.238125 + 0.4774375 - 0.93125, 3.238125 + 2 * 0.4774375 + 0.8184375,
                 3.238125 + 3 * 0.4774375 - 0.93125});
}

// One row is too short. Five rows with season 3 are fewer than the 6 needed for two full cycles.
TEST(EtsFit, RefusesShortAndUnfitHistories) {
    const EtsParameters plain{std::nullopt, std::nullopt, 0.5, 0.1, 1.0};
    const ForecastFrame one = daily({{"s", {1}}});
    EXPECT_TRUE(fails_with([&] { fit_ets_series("s", one.rows, plain); },
                           "series s requires at least two rows for ETS forecasting"));
    const ForecastFrame five = daily({{"s", {1, 2, 3, 4, 5}}});
    EXPECT_TRUE(fails_with(
        [&] {
            fit_ets_series("s", five.rows, EtsParameters{0.1, 3, 0.5, 0.1, 1.0});
        },
        "series s requires at least two full seasonal cycles for ETS seasonality"));
    EtsForecaster model = EtsForecaster::create(std::nullopt, std::nullopt, 0.5, 0.1);
    // The horizon check runs before the fitted check, so horizon 0 reports the horizon error even
    // on an unfitted model.
    EXPECT_TRUE(fails_with([&] { model.predict(0); }, "forecast horizon must be positive"));
    EXPECT_TRUE(fails_with([&] { model.predict(1); }, "forecaster must be fitted before predict"));
    EXPECT_TRUE(fails_with(
        [&] {
            model.fit(daily({{"s", {1, NAN, 3}}}, true));
        },
        "ets requires observed finite targets; drop missing target rows or use a model that "
        "supports allow_missing_targets"));
    EXPECT_TRUE(fails_with(
        [&] {
            // The third argument to daily makes the frame irregular, which ETS refuses.
            model.fit(daily({{"s", {1, 2, 3}}}, false, true));
        },
        "ets requires a regular ForecastFrame; use a regularized frame or a model that supports "
        "irregular history"));
    // None of the failed fits marks the model as fitted.
    EXPECT_FALSE(model.fitted);
}

TEST(AutoEts, TiesGoToTheSmallerAlphaAndScoresKeepGridOrder) {
    // A constant series is forecast exactly by every candidate (the weights are powers of two): all scores
    // tie.
    const ForecastFrame f = daily({{"a", std::vector<double>(12, 5.0)}, {"b", std::vector<double>(10, 2.0)}});
    AutoEtsForecaster model =
        AutoEtsForecaster::create({0.75, 0.25}, {0.5}, {std::nullopt}, {1.0, 0.5}, std::nullopt);
    EXPECT_TRUE(fails_with([&] { model.predict(0); }, "forecaster must be fitted before predict"));
    model.fit(f);
    EXPECT_EQ(model.validation_window, 2u);
    // Four candidates, with alpha as the outer loop and phi as the inner, so the scores keep grid
    // order: (0.75, 1), (0.75, 0.5), (0.25, 1), (0.25, 0.5).
    ASSERT_EQ(model.validation_scores.size(), 4u);
    EXPECT_EQ(model.validation_scores[0].alpha, 0.75);
    EXPECT_EQ(model.validation_scores[1].damping_phi, 0.5);
    EXPECT_EQ(model.validation_scores[2].alpha, 0.25);
    ASSERT_TRUE(model.selected);
    // All scores are zero, and the selection takes alpha 0.25 and phi 0.5, the smaller value in
    // each grid, even though both grids list the larger value first.
    EXPECT_EQ(model.selected->alpha, 0.25);
    EXPECT_EQ(model.selected->damping_phi, 0.5);
    const ForecastResult r = model.predict(1);
    for (const ForecastPrediction& p : r.predictions())
        EXPECT_EQ(p.model, "auto_ets");
    expect_near(means(r), {5.0, 2.0});
    EXPECT_EQ(
        text(model.metadata()),
        R"({"model":"auto_ets","season_length":null,"selected_params":{"alpha":0.25,"beta":0.5,)"
        R"("damping_phi":0.5,"gamma":null},"validation_scores":[)"
        R"({"alpha":0.75,"beta":0.5,"damping_phi":1.0,"gamma":null,"mse":0.0},)"
        R"({"alpha":0.75,"beta":0.5,"damping_phi":0.5,"gamma":null,"mse":0.0},)"
        R"({"alpha":0.25,"beta":0.5,"damping_phi":1.0,"gamma":null,"mse":0.0},)"
        R"({"alpha":0.25,"beta":0.5,"damping_phi":0.5,"gamma":null,"mse":0.0}],"validation_window":2})");
}

TEST(AutoEts, HoldoutScoresAreTheMeanSquaredErrorOfHeldOutSteps) {
    // Shortest series 6 rows, r = 2: window min(4, 1) = 1. Candidate alpha 0.5, beta 0.1, phi 1 on 1, 2, 4,
    // 7, 11 forecasts... fitted on the first five rows of each series and scored on the sixth.
    const std::vector<double> a{1, 2, 4, 7, 11, 16}, b{3, 1, 4, 1, 5, 9};
    const ForecastFrame f = daily({{"a", a}, {"b", b}});
    AutoEtsForecaster model = AutoEtsForecaster::create({0.5}, {0.1}, {std::nullopt}, {1.0}, std::nullopt);
    model.fit(f);
    const EtsParameters p{std::nullopt, std::nullopt, 0.5, 0.1, 1.0};
    const ForecastFrame fa = daily({{"a", {1, 2, 4, 7, 11}}}), fb = daily({{"b", {3, 1, 4, 1, 5}}});
    const double ea = ets_point_forecast(fit_ets_series("a", fa.rows, p).state(), 1) - 16;
    const double eb = ets_point_forecast(fit_ets_series("b", fb.rows, p).state(), 1) - 9;
    EXPECT_EQ(model.validation_window, 1u);
    // Exactly one step is held out per series, so the score is the average of the two squared
    // one-step errors.
    EXPECT_NEAR(model.validation_scores[0].mse, (ea * ea + eb * eb) / 2.0, 1e-12);
}

TEST(AutoEts, ConstructorChecksGridsInOrder) {
    // Each call breaks only the first grid that is checked. An empty grid is reported before a bad
    // value, and beta 2.0 fails before the season and phi checks are reached.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[] { AutoEtsForecaster::create({}, {}, {}, {}, std::nullopt); },
         "auto_ets alpha_grid must not be empty"},
        {[] { AutoEtsForecaster::create({0.5}, {}, {}, {}, std::nullopt); },
         "auto_ets beta_grid must not be empty"},
        {[] { AutoEtsForecaster::create({0.5}, {0.1}, {}, {}, std::nullopt); },
         "auto_ets gamma_grid must not be empty"},
        {[] { AutoEtsForecaster::create({0.5}, {0.1}, {std::nullopt}, {}, std::nullopt); },
         "auto_ets damping_phi_grid must not be empty"},
        {[] { AutoEtsForecaster::create({0.5}, {2.0}, {0.1}, {0.0}, std::nullopt); },
         "beta must be finite and in [0, 1]"},
        {[] { AutoEtsForecaster::create({0.5}, {0.1}, {std::nullopt}, {0.9}, 12); },
         "ETS season_length requires gamma"},
        {[] { AutoEtsForecaster::create({0.5}, {0.1}, {0.1}, {1.1}, 12); },
         "damping_phi must be finite and in (0, 1]"},
    };
    for (const auto& [f, message] : cases)
        EXPECT_TRUE(fails_with(f, message)) << message;
    // The default bank searches six gamma values when a season length is given, and only "no
    // gamma" otherwise.
    const AutoEtsForecaster seasonal = AutoEtsForecaster::bank_default(12);
    EXPECT_EQ(seasonal.gamma_grid.size(), 6u);
    EXPECT_EQ(AutoEtsForecaster::bank_default(std::nullopt).gamma_grid,
              (std::vector<std::optional<double>>{std::nullopt}));
    const ForecastFrame f = daily({{"a", std::vector<double>(20, 1.0)}});
    AutoEtsForecaster short_history = AutoEtsForecaster::bank_default(12);
    EXPECT_TRUE(fails_with(
        [&] { short_history.fit(f); },
        "auto_ets requires more than 24 rows per series for a real holdout; minimum history is 20"));
}

TEST(ThetaFit, WorkedExampleWithoutSeasonality) {
    const ForecastFrame f = daily({{"a", {1, 2, 3, 4}}});
    // Theta 2 and alpha 0.5 over 1, 2, 3, 4 give slope 1 and level 3.125.
    const ThetaSeriesFit fit = fit_theta_series("a", f.rows, std::nullopt, 2.0, 0.5);
    EXPECT_EQ(fit.slope, 1.0);
    EXPECT_EQ(fit.level, 3.125);
    expect_near(fit.fitted_values, {1, 1, 2.25, 3.125});
    expect_near(fit.residuals, {0, 1, 0.75, 0.875});
    ThetaForecaster model = ThetaForecaster::create(2.0, 0.5, std::nullopt);
    EXPECT_TRUE(fails_with([&] { model.predict(0); }, "forecast horizon must be positive"));
    EXPECT_TRUE(fails_with([&] { model.predict(1); }, "forecaster must be fitted before predict"));
    model.fit(f);
    // Successive forecasts rise by 0.5, half the slope, and theta 1 below gives a flat line at the
    // level 3.125.
    expect_near(means(model.predict(3)), {4.0625, 4.5625, 5.0625});
    ThetaForecaster flat = ThetaForecaster::create(1.0, 0.5, std::nullopt);
    flat.fit(f);
    expect_near(means(flat.predict(2)), {3.125, 3.125});
}

TEST(ThetaFit, SeasonalIndicesFollowThePositionMeans) {
    // Period 2 over 2, 6, 4, 8: position means 3 and 7.
    const ForecastFrame f = daily({{"a", {2, 6, 4, 8}}});
    // Additive indices are the position means minus the overall mean 5, giving -2 and 2.
    // Multiplicative indices are the ratios 0.6 and 1.4.
    const auto add = fit_theta_series("a", f.rows, ThetaSeasonality::additive(2), 2.0, 0.5);
    expect_near(*add.seasonal_indices, {-2, 2});
    const auto mult = fit_theta_series("a", f.rows, ThetaSeasonality::multiplicative(2), 2.0, 0.5);
    expect_near(*mult.seasonal_indices, {0.6, 1.4}); // 3 / 5 and 7 / 5 already average 1
    // Deseasonalised 4, 4, 6, 6 (additive): smoothing 4, 4, 4, 5; slope 0.8; level 5.5.
    EXPECT_NEAR(add.slope, 0.8, 1e-12);
    EXPECT_NEAR(add.level, 5.5, 1e-12);
    EXPECT_NEAR(add.fitted_values[0], 2.0, 1e-12);
    EXPECT_NEAR(add.fitted_values[1], 6.0, 1e-12);
    // Three rows cannot hold two full cycles of period 2.
    EXPECT_TRUE(fails_with(
        [&] {
            fit_theta_series("a", daily({{"a", {1, 2, 3}}}).rows, ThetaSeasonality::additive(2), 2, 0.5);
        },
        "series a requires at least two full seasonal cycles for theta seasonality"));
    // A zero value rules out multiplicative seasonality only, and additive seasonality accepts the
    // same series.
    const ForecastFrame zero = daily({{"z", {1, 0, 2, 3}}});
    EXPECT_TRUE(
        fails_with([&] { fit_theta_series("z", zero.rows, ThetaSeasonality::multiplicative(2), 2, 0.5); },
                   "series z uses multiplicative seasonality but contains non-positive values"));
    EXPECT_NO_THROW(fit_theta_series("z", zero.rows, ThetaSeasonality::additive(2), 2, 0.5));
    EXPECT_TRUE(fails_with(
        [&] {
            fit_theta_series("s", daily({{"s", {1}}}).rows, std::nullopt, 2, 0.5);
        },
        "series s requires at least two rows for theta forecasting"));
}

TEST(ThetaFit, FailedFitKeepsTheEarlierState) {
    ThetaForecaster model = ThetaForecaster::create(2.0, 0.5, std::nullopt);
    model.fit(daily({{"a", {1, 2, 3, 4}}}));
    EXPECT_TRUE(fails_with(
        [&] {
            // Series "a" is valid but "b" has one row. The whole fit fails, and the model keeps
            // its earlier fit on 1, 2, 3, 4.
            model.fit(daily({{"a", {1, 2, 3}}, {"b", {5}}}));
        },
        "series b requires at least two rows for theta forecasting"));
    // The same forecast as the earlier fit, 4.0625.
    expect_near(means(model.predict(1)), {4.0625});
    EXPECT_EQ(text(model.metadata()),
              R"({"alpha":0.5,"model":"theta","season_length":null,"seasonality":null,"theta":2.0})");
}

TEST(OptimizedTheta, TiesGoToTheSmallerThetaThenAlpha) {
    const ForecastFrame f = daily({{"a", std::vector<double>(10, 3.0)}});
    // Grids are theta then alpha, scored with theta as the outer loop and alpha as the inner, so
    // entry 1 is theta 2 with alpha 0.25.
    OptimizedThetaForecaster model = OptimizedThetaForecaster::create({2.0, 1.0}, {0.5, 0.25}, std::nullopt);
    EXPECT_TRUE(fails_with([&] { model.predict(0); }, "forecaster must be fitted before predict"));
    model.fit(f);
    // A constant series makes every score zero, and the selection takes the smallest theta, then
    // the smallest alpha.
    EXPECT_EQ(model.selected_theta, 1.0);
    EXPECT_EQ(model.selected_alpha, 0.25);
    ASSERT_EQ(model.validation_scores.size(), 4u);
    EXPECT_EQ(model.validation_scores[1].theta, 2.0);
    EXPECT_EQ(model.validation_scores[1].alpha, 0.25);
    EXPECT_EQ(model.validation_scores[1].mse, 0.0);
    EXPECT_EQ(model.predict(1).predictions()[0].model, "optimized_theta");
}

TEST(OptimizedTheta, ScoresInSampleResidualsWhenNothingCanBeHeldOut) {
    // Shortest history equals r = 2 x 2: window 0, scored on in-sample residuals from the second row on.
    const ForecastFrame f = daily({{"a", {2, 6, 4, 8}}, {"b", {1, 3, 2, 4, 3, 5}}});
    OptimizedThetaForecaster model =
        OptimizedThetaForecaster::create({2.0}, {0.5}, ThetaSeasonality::additive(2));
    model.fit(f);
    EXPECT_EQ(model.validation_window, 0u);
    const auto fa =
        fit_theta_series("a", daily({{"a", {2, 6, 4, 8}}}).rows, ThetaSeasonality::additive(2), 2.0, 0.5);
    const auto fb = fit_theta_series("b", daily({{"b", {1, 3, 2, 4, 3, 5}}}).rows,
                                     ThetaSeasonality::additive(2), 2.0, 0.5);
    double sum = 0.0;
    for (const auto* fit : {&fa, &fb})
        for (std::size_t i = 1; i < fit->residuals.size(); ++i)
            sum += fit->residuals[i] * fit->residuals[i];
    // Residuals from the second row on give 3 from "a" and 5 from "b", so the sum is divided by 8.
    EXPECT_NEAR(model.validation_scores[0].mse, sum / 8.0, 1e-12);
    EXPECT_EQ(text(model.metadata()),
              "{\"model\":\"optimized_theta\",\"season_length\":2,\"seasonality\":\"additive\",\"selected_"
              "alpha\":0.5,"
              "\"selected_theta\":2.0,\"validation_scores\":[{\"alpha\":0.5,\"mse\":" +
                  json::to_text(json::Value::f64(model.validation_scores[0].mse), json::Layout::Compact) +
                  ",\"theta\":2.0}],\"validation_window\":0}");
}

TEST(OptimizedTheta, ConstructorChecksGridsInOrder) {
    EXPECT_TRUE(fails_with([] { OptimizedThetaForecaster::create({}, {}, std::nullopt); },
                           "theta_grid must not be empty"));
    EXPECT_TRUE(fails_with([] { OptimizedThetaForecaster::create({1.0}, {}, std::nullopt); },
                           "alpha_grid must not be empty"));
    EXPECT_TRUE(fails_with(
        [] {
            // Theta 0 has no finite reciprocal. The second grid entry is still checked even though
            // the first is valid.
            OptimizedThetaForecaster::create({1.0, 0.0}, {2.0}, std::nullopt);
        },
        "theta must be a positive finite value with a finite reciprocal"));
    EXPECT_TRUE(fails_with(
        [] {
            OptimizedThetaForecaster::create({1.0}, {0.5, 0.0}, std::nullopt);
        },
        "alpha must be finite and in (0, 1]"));
    const OptimizedThetaForecaster fresh = OptimizedThetaForecaster::create({1.0}, {0.5}, std::nullopt);
    // Before any fit, the selection fields and window are null and the score list is empty.
    EXPECT_EQ(text(fresh.metadata()),
              R"({"model":"optimized_theta","season_length":null,"seasonality":null,"selected_alpha":null,)"
              R"("selected_theta":null,"validation_scores":[],"validation_window":null})");
    const ForecastFrame nan_frame = daily({{"a", {1, NAN, 3}}}, true);
    // A copy of the unfitted model, so the failing fit leaves fresh untouched.
    OptimizedThetaForecaster model = fresh;
    EXPECT_TRUE(fails_with(
        [&] { model.fit(nan_frame); },
        "optimized_theta requires observed finite targets; drop missing target rows or use a model "
        "that supports allow_missing_targets"));
}

} // namespace
} // namespace zandrel::core

/*
 * Tests the per-step piecewise predictor, its component records, the seeded random draws, and the
 * samples document the forecaster writes. Series are hand-built by series_with, each with one
 * changepoint at day 5. step_of turns a horizon h into a step dated h days after the last
 * timestamp, at elapsed day 9 + h. The draw tests recompute hashes, uniforms and Laplace quantiles
 * through the same helpers, so they pin down how each draw is keyed on series, sample index, step
 * and seed. The samples tests also require identical output under one or many TBB threads and
 * under a changed seed.
 */
#include "core/forecasting/local/local_kernels.h"
#include "core/forecasting/piecewise/piecewise_predict.h"
#include "forecast_test_support.h"
#include "piecewise_test_support.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>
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

// Daily series over 2024-01-01 .. 2024-01-10 with one changepoint at day 5.
FittedPiecewiseLinearSeasonalSeries series_with(std::vector<double> coefficients) {
    FittedPiecewiseLinearSeasonalSeries s;
    s.start_timestamp = at("2024-01-01");
    s.last_timestamp = at("2024-01-10");
    s.last_elapsed_days = 9.0;
    s.changepoints = {5.0};
    // feature_count always follows the coefficient list, so passing fewer coefficients also
    // shrinks the declared feature count, while the covariance shape stays whatever the test sets.
    s.feature_count = coefficients.size();
    s.coefficients = std::move(coefficients);
    return s;
}

PiecewiseStep step_of(const FittedPiecewiseLinearSeasonalSeries& s, std::uint64_t h,
                      std::string_view id = "s") {
    PiecewiseStep step;
    step.series = &s;
    step.series_id = id;
    // Each step lies h whole days (86400 s each) after the last training timestamp, and elapsed
    // days grow from 9 by the same h.
    step.timestamp = *add_seconds(s.last_timestamp, static_cast<std::int64_t>(h) * 86400);
    step.horizon = h;
    step.elapsed_days = s.last_elapsed_days + static_cast<double>(h);
    return step;
}

LogisticBounds bounds_of(const Config& c) {
    return LogisticBounds{c.cap, c.floor};
}

// ---- step prediction

TEST(PiecewiseStepPrediction, LinearStepAddsAdjustmentAndShock) {
    Config config = bare();
    // Only step 2 carries an adjustment multiplier of 1.5. The expected prediction adds (1.5 − 1)
    // × trend on top of the trend.
    config.trend_adjustments = {{2, 1.5}};
    config.residual_shock_window = 3;
    config.residual_shock_scale = 0.5;
    config.residual_shock_decay = 0.25;
    auto s = series_with({1.0, 0.5, -0.2});
    s.residuals = {7.0, 2.0, 4.0}; // window 3: mean 13/3
    // Step 2: t = 11, L = 1 + 5.5 - 0.2 x 6 = 5.3; M = 1.5; S = 0.5 x 13/3 x 0.25.
    const auto p = predict_piecewise_step(step_of(s, 2), bounds_of(config), config);
    // Past the changepoint at day 5, the third coefficient multiplies t − 5 = 11 − 5 = 6.
    const double trend = 1.0 + 0.5 * 11.0 - 0.2 * 6.0;
    EXPECT_NEAR(p.linear_predictor, trend, 1e-14);
    // The shock is the mean of the last three residuals (all positive), times scale 0.5, times one
    // factor of the decay 0.25 for step 2. The shock table below shows the decay applied h − 1
    // times.
    EXPECT_NEAR(p.prediction, trend + 1.5 * trend - trend + 0.5 * (13.0 / 3.0) * 0.25, 1e-13);
    EXPECT_EQ(p.prediction_std, 0.0); // no covariance
}

TEST(PiecewiseStepPrediction, LogisticMidpointScalesTheStandardDeviation) {
    Config config = bare(Growth::Logistic);
    config.coefficient_uncertainty_scale = 2.0;
    config.trend_adjustments = {{1, 2.0}};
    config.residual_shock_window = 3;
    config.residual_shock_scale = 0.5;
    auto s = series_with({0.0, 0.0, 0.0});
    s.residuals = {2.0, 4.0};
    s.transformed_residual_scale = 0.5;
    s.coefficient_covariance = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const auto p = predict_piecewise_step(step_of(s, 1), bounds_of(config), config);
    // G = 0: base 5, trend 5 adjusted x 2 (+5), shock 0.5 x 3.
    EXPECT_DOUBLE_EQ(p.prediction, 5.0 + 5.0 + 1.5);
    EXPECT_EQ(p.linear_predictor, 0.0);
    // Row [1, 10, 5]: Q = 126; a x v = 1.
    EXPECT_DOUBLE_EQ(p.linear_predictor_std, std::sqrt(126.0));
    EXPECT_DOUBLE_EQ(p.prediction_std, 2.5 * p.linear_predictor_std);
}

TEST(PiecewiseStepPrediction, ResidualShockNeedsOneSignedTail) {
    struct Case {
        std::vector<double> residuals;
        std::uint64_t window;
        std::uint64_t h;
        double expected; // scale 2, decay 0.5
    };
    // Each case isolates one rule. The shock needs every residual in the window to be finite and
    // to share one nonzero sign. A window longer than the list uses all the residuals there are.
    // In the first case the window covers the last three, {2, 3, −1}, which mix signs. From step 2
    // on, the shock shrinks by the decay once per step: −2 × 2 × 0.5² for step 3.
    const std::vector<Case> cases{
        {{9.0, 2.0, 3.0, -1.0}, 3, 1, 0.0},  // mixed signs
        {{2.0, 4.0}, 3, 1, 2.0 * 3.0},       // window longer than the residuals
        {{2.0, 4.0}, 3, 2, 2.0 * 3.0 * 0.5}, // decays per step
        {{-1.0, -3.0}, 2, 3, 2.0 * -2.0 * 0.25},
        {{1.0, 0.0}, 2, 1, 0.0}, // a zero residual
        {{1.0, NAN}, 2, 1, 0.0}, // a non-finite residual
        {{}, 2, 1, 0.0},
    };
    for (const Case& c : cases) {
        Config config = bare();
        config.residual_shock_window = c.window;
        config.residual_shock_scale = 2.0;
        config.residual_shock_decay = 0.5;
        // Zero coefficients keep the trend at 0, so the prediction is the shock alone.
        auto s = series_with({0.0, 0.0, 0.0});
        s.residuals = c.residuals;
        EXPECT_DOUBLE_EQ(predict_piecewise_step(step_of(s, c.h), bounds_of(config), config).prediction,
                         c.expected)
            << c.residuals.size() << " residuals, step " << c.h;
    }
}

TEST(PiecewiseStepPrediction, MisshapenLoadedStatesReadNothingOutside) {
    Config config = bare();
    config.coefficient_uncertainty_scale = 1.0;
    auto s = series_with({2.0}); // short coefficient list: missing ones count 0
    s.transformed_residual_scale = 1.0;
    // The second covariance row is one entry short. The test expects both standard deviations to
    // drop to 0 rather than read past the row.
    s.coefficient_covariance = {{1, 0, 0}, {0, 1}, {0, 0, 1}};
    auto p = predict_piecewise_step(step_of(s, 1), bounds_of(config), config);
    EXPECT_EQ(p.prediction, 2.0);
    EXPECT_EQ(p.linear_predictor_std, 0.0);
    EXPECT_EQ(p.prediction_std, 0.0);
    // Two covariance rows for three features likewise leaves the prediction's standard deviation
    // at 0.
    s.coefficient_covariance = {{1, 0, 0}, {0, 1, 0}};
    p = predict_piecewise_step(step_of(s, 1), bounds_of(config), config);
    EXPECT_EQ(p.prediction_std, 0.0);
    // Components need every coefficient.
    EXPECT_TRUE(
        fails_with([&] { piecewise_component_record(step_of(s, 1), config); },
                   "piecewise seasonal component decomposition received mismatched feature dimensions"));
}

TEST(PiecewiseComponents, RecordsCarryTheStepParts) {
    // Flat growth with coefficients {4, 0, 0} keeps the unadjusted trend at 4 on every step.
    Config config = bare(Growth::Flat);
    config.trend_adjustments = {{3, 1.5}};
    config.trend_adjustments_by_series = {{"s", {{1, 2.0}}}};
    const auto s = series_with({4.0, 0.0, 0.0});
    // The per-series adjustment for "s" applies at step 1 (×2) and the shared one at step 3
    // (×1.5). Step 2 has neither, so its multiplier is 1.
    const std::vector<double> multipliers{2.0, 1.0, 1.5};
    for (std::uint64_t h = 1; h <= 3; ++h) {
        const json::Value record = piecewise_component_record(step_of(s, h), config);
        EXPECT_EQ(member(record, "trend"), 4.0);
        EXPECT_EQ(member(record, "trend_linear"), 4.0);
        EXPECT_EQ(member(record, "trend_adjustment_multiplier"), multipliers[h - 1]);
        EXPECT_EQ(member(record, "adjusted_trend"), 4.0 * multipliers[h - 1]);
        // trend_adjustment is the amount added, adjusted minus plain trend; at step 1 that is 8 −
        // 4 = 4.
        EXPECT_EQ(member(record, "trend_adjustment"), 4.0 * multipliers[h - 1] - 4.0);
        EXPECT_EQ(member(record, "prediction"), 4.0 * multipliers[h - 1]);
        EXPECT_EQ(member(record, "horizon"), double(h));
        EXPECT_EQ(record.find("component_scale")->as_string(), "prediction");
        EXPECT_EQ(record.find("series_id")->as_string(), "s");
        EXPECT_EQ(member(*record.find("components"), "trend_linear"), 4.0);
    }
    const std::string text =
        json::to_text(piecewise_component_record(step_of(s, 1), config), json::Layout::Compact);
    // The compact text starts with adjusted_trend, showing keys sorted alphabetically and step 1's
    // doubled trend of 8.0.
    EXPECT_EQ(text.substr(0, 50), "{\"adjusted_trend\":8.0,\"component_scale\":\"predictio");
    PiecewiseStep fraction = step_of(s, 1);
    // A quarter-second fraction is dropped when the record's timestamp is written as text.
    fraction.timestamp.nanos = 250000000;
    EXPECT_EQ(piecewise_component_record(fraction, config).find("timestamp")->as_string(),
              "2024-01-11T00:00:00");
}

// ---- draws

TEST(PiecewiseDraws, HashUniformAndLaplace) {
    EXPECT_EQ(piecewise_series_hash(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(piecewise_series_hash("a"), 0xaf63dc4c8601ec8cull); // FNV-1a 64 test vector
    // The first SplitMix64 output from state 0 is 0xe220a8397b1dcdaf.
    EXPECT_EQ(piecewise_uniform(0), (double(0xe220a8397b1dcdafull >> 11) + 0.5) / 9007199254740992.0);
    EXPECT_GT(piecewise_uniform(0x9e3779b97f4a7c15ull * 3), 0.0);
    // These two points fit the unit-scale Laplace quantile, which is symmetric about 0: log 0.5
    // below the median and −log 0.5 above it.
    EXPECT_DOUBLE_EQ(piecewise_laplace_quantile(0.25), std::log(0.5));
    EXPECT_DOUBLE_EQ(piecewise_laplace_quantile(0.75), -std::log(0.5));
}

TEST(PiecewiseDraws, TrendDrawsGrowWithDistanceAndShareNoiseAcrossScales) {
    Config config = bare(Growth::Logistic);
    config.uncertainty_samples = 4;
    config.trend_uncertainty_scale = 2.0;
    auto s = series_with({0.5, 0.0, 0.0});
    s.trend_delta_scale = 0.25;
    const PiecewiseStep step = step_of(s, 4);
    // sigma = sqrt(4) x (2 x 0.25 x 4).
    EXPECT_DOUBLE_EQ(piecewise_trend_sigma(step, config), 4.0);
    const auto target = piecewise_trend_draws(step, config);
    const auto link = piecewise_link_trend_draws(step, config);
    ASSERT_EQ(target.size(), 4U);
    ASSERT_EQ(link.size(), 4U);
    // Coefficient 0.5 alone puts the link value at 0.5. With the cap 10 used here, the logistic
    // slope 10 × s(1 − s) converts each link-scale draw to the target scale.
    const double sig = 1.0 / (1.0 + std::exp(-0.5));
    const double w = 10.0 * sig * (1.0 - sig);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(target[k], link[k] * w, 1e-12 * std::fabs(target[k]));
        // Sample k's uniform XORs k times one mixing constant, the series hash, the seed, and the
        // step times another constant. The draw is that uniform's Laplace quantile times sigma 4.
        const double u = piecewise_uniform((k * 0xbf58476d1ce4e5b9ull) ^ piecewise_series_hash("s") ^
                                           config.uncertainty_seed ^ (4 * 0x9e3779b97f4a7c15ull));
        EXPECT_DOUBLE_EQ(link[k], piecewise_laplace_quantile(u) * 4.0);
    }
    // Off: flat growth, no samples, no distance, no delta scale.
    Config flat = bare(Growth::Flat);
    flat.uncertainty_samples = 4;
    EXPECT_TRUE(piecewise_trend_draws(step, flat).empty());
    Config none = config;
    none.uncertainty_samples = 0;
    EXPECT_TRUE(piecewise_link_trend_draws(step, none).empty());
    PiecewiseStep at_end = step;
    // At the last training day there is no distance to extrapolate over, so no draws are made.
    at_end.elapsed_days = s.last_elapsed_days;
    EXPECT_TRUE(piecewise_trend_draws(at_end, config).empty());
}

// ---- samples document

PiecewiseLinearSeasonalForecaster fitted_forecaster(Config config) {
    // Three identical series are inserted as b, a, c. Their residuals {0.3, −0.4, 0.5} mix signs,
    // so the residual shock is zero and the residual draws use their root mean square.
    PiecewiseLinearSeasonalForecaster f{std::move(config), std::nullopt};
    FittedPiecewiseLinearSeasonalState state;
    state.frame.frequency = Frequency::Daily;
    for (const char* id : {"b", "a", "c"}) {
        auto s = series_with({0.2, 0.1, -0.05});
        s.residuals = {0.3, -0.4, 0.5};
        s.transformed_residual_scale = 0.4;
        s.trend_delta_scale = 0.05;
        s.coefficient_covariance = {{0.1, 0, 0}, {0, 0.01, 0}, {0, 0, 0.02}};
        state.series.emplace(id, s);
    }
    f.fitted = std::move(state);
    return f;
}

TEST(PiecewiseSamples, DocumentShapeAndFirstRecord) {
    Config config = bare();
    config.uncertainty_samples = 2;
    const auto forecaster = fitted_forecaster(config);
    const json::Value doc = json::parse(forecaster.samples_json(3));
    EXPECT_EQ(member(doc, "sample_count"), 2.0);
    EXPECT_EQ(doc.find("model")->as_string(), "piecewise_linear_seasonal");
    EXPECT_EQ(doc.find("columns")->as_array().size(), 9U);
    const auto& records = doc.find("records")->as_array();
    // Three series × horizon 3 × 2 samples. Records run by series id, then step, then sample, so
    // index 2 is (a, step 2, sample 0) and index 3 is its sample 1.
    ASSERT_EQ(records.size(), 3U * 3U * 2U);
    EXPECT_EQ(records.front().find("series_id")->as_string(), "a");
    EXPECT_EQ(records.back().find("series_id")->as_string(), "c");
    EXPECT_EQ(records[2].find("timestamp")->as_string(), "2024-01-12T00:00:00");
    EXPECT_EQ(member(records[3], "sample"), 1.0);

    // Record (a, h=1, k=0) by the stated formulas.
    const json::Value& r = records.front();
    // For sample 0 the sample term of the key is zero, leaving the series hash, the step-1 mix and
    // the seed. Two further constants split this key into separate residual and coefficient
    // uniforms.
    const std::uint64_t x = piecewise_series_hash("a") ^ 0x9e3779b97f4a7c15ull ^ config.uncertainty_seed;
    // The root mean square of the stored residuals: sqrt((0.09 + 0.16 + 0.25) / 3).
    const double rho = std::sqrt((0.09 + 0.16 + 0.25) / 3.0);
    const double z1 = inverse_normal_cdf(piecewise_uniform(x ^ 0x8f6b3c2d19e0a457ull));
    EXPECT_DOUBLE_EQ(member(r, "residual_draw"), rho * z1);
    // Step 1 is day 10, five days past the changepoint: 0.2 + 0.1 × 10 − 0.05 × 5 = 0.95.
    const double mean = 0.2 + 0.1 * 10.0 - 0.05 * 5.0;
    EXPECT_DOUBLE_EQ(member(r, "mean"), mean);
    // With a diagonal covariance, the variance is 0.1 + 0.01 × 10² + 0.02 × 5², and the result is
    // scaled by the transformed residual scale 0.4.
    const double sd = std::sqrt(0.1 + 0.01 * 100.0 + 0.02 * 25.0) * 0.4;
    const double z2 = inverse_normal_cdf(piecewise_uniform(x ^ 0x4d312f9ab875c913ull));
    EXPECT_NEAR(member(r, "coefficient_draw"), sd * z2, 1e-15);
    // Each sample is the mean plus its residual, coefficient and trend draws.
    EXPECT_NEAR(member(r, "prediction"),
                mean + member(r, "residual_draw") + member(r, "coefficient_draw") + member(r, "trend_draw"),
                1e-14);
    // Linear growth with a nonzero trend_delta_scale draws trend noise; flat growth yields zero
    // trend draws, as the last test shows.
    EXPECT_NE(member(r, "trend_draw"), 0.0);
}

TEST(PiecewiseSamples, RepeatAcrossThreadCountsAndChangeWithTheSeed) {
    Config config = bare();
    config.uncertainty_samples = 5;
    const auto forecaster = fitted_forecaster(config);
    std::string one, many;
    // One-thread and many-thread runs must yield identical text, so no draw may depend on how work
    // is scheduled.
    tbb::task_arena(1).execute([&] { one = forecaster.samples_json(4); });
    tbb::task_arena(std::max(8, tbb::info::default_concurrency())).execute([&] {
        many = forecaster.samples_json(4);
    });
    EXPECT_EQ(one, many);

    // Changing only the seed must alter all three draws in every record.
    config.uncertainty_seed = 1;
    const json::Value changed = json::parse(fitted_forecaster(config).samples_json(4));
    const json::Value original = json::parse(one);
    const auto& a = original.find("records")->as_array();
    const auto& b = changed.find("records")->as_array();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        for (const char* key : {"residual_draw", "coefficient_draw", "trend_draw"})
            EXPECT_NE(member(a[i], key), member(b[i], key)) << i << " " << key;
}

TEST(PiecewiseSamples, LogisticSamplesStayInsideTheBounds) {
    Config config = bare(Growth::Logistic);
    config.uncertainty_samples = 50;
    // Huge scales push link values far past both ends. Every sample must still land strictly
    // between the floor 0 and the cap 10, and at least one must come within 1e-6 of an edge.
    config.trend_uncertainty_scale = 1e6;
    config.coefficient_uncertainty_scale = 1e6;
    auto forecaster = fitted_forecaster(config);
    for (auto& [id, s] : forecaster.fitted->series)
        s.transformed_residual_scale = 1e3;
    const json::Value doc = json::parse(forecaster.samples_json(5));
    bool reached_edge = false;
    for (const json::Value& r : doc.find("records")->as_array()) {
        const double y = member(r, "prediction");
        EXPECT_GT(y, 0.0);
        EXPECT_LT(y, 10.0);
        reached_edge = reached_edge || y < 1e-6 || y > 10.0 - 1e-6;
    }
    EXPECT_TRUE(reached_edge);
}

TEST(PiecewiseSamples, EdgesAndErrors) {
    Config config = bare(Growth::Flat);
    // With no samples configured the document still lists its columns, but sample_count is 0 and
    // there are no records.
    const auto empty = json::parse(fitted_forecaster(config).samples_json(2));
    EXPECT_EQ(member(empty, "sample_count"), 0.0);
    EXPECT_TRUE(empty.find("records")->as_array().empty());
    EXPECT_EQ(empty.find("columns")->as_array().front().as_string(), "series_id");

    config.uncertainty_samples = 3;
    const auto flat = json::parse(fitted_forecaster(config).samples_json(2));
    for (const json::Value& r : flat.find("records")->as_array())
        EXPECT_EQ(member(r, "trend_draw"), 0.0);

    EXPECT_TRUE(
        fails_with([&] { fitted_forecaster(config).samples_json(0); }, "forecast horizon must be positive"));
    const PiecewiseLinearSeasonalForecaster unfitted{config, std::nullopt};
    EXPECT_TRUE(fails_with([&] { unfitted.samples_json(1); }, "forecaster must be fitted before predict"));
    EXPECT_TRUE(
        fails_with([&] { unfitted.fitted_series_ids(); }, "forecaster must be fitted before predict"));
    // Ids come back sorted, although they were inserted as b, a, c.
    EXPECT_EQ(fitted_forecaster(config).fitted_series_ids(), (std::vector<std::string>{"a", "b", "c"}));

    // About 2^63 samples over 3 series and 1000 steps is expected to fail while allocating.
    config.uncertainty_samples = ~std::uint64_t{0} / 2;
    EXPECT_THROW(fitted_forecaster(config).samples_json(1000), std::bad_alloc);
}

} // namespace
} // namespace zandrel::core

/*
 * Tests the piecewise-linear seasonal forecaster's interval helpers and its forecast entry points.
 * Interval bounds come from sample quantiles of residual draws shifted by the centre, widened by a
 * normal quantile times a spread. On the logistic path they are mapped through the cap-scaled
 * logistic function. piecewise_interval_rows builds one row per configured level. Forecasts step
 * each series from its anchor timestamp if it has one, otherwise from its last training timestamp.
 * Explicit timestamp maps are validated, and each failure has its own message.
 */
#include "core/forecasting/piecewise_forecast.h"
#include "forecast_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::at;
using testing::fails_with;
using Config = PiecewiseLinearSeasonalConfig;

TEST(PiecewiseIntervals, DrawQuantilesShiftTheCentre) {
    const std::vector<double> five{-2, -1, 0, 1, 2};
    // Level 0.8: g = 0.1 at positions 0.4 and 3.6 -> -1.6 and 1.6.
    EXPECT_DOUBLE_EQ(piecewise_sample_quantile(five, 0.1), -1.6);
    EXPECT_DOUBLE_EQ(piecewise_sample_quantile(five, 0.9), 1.6);
    // A probability above 1 gives the largest draw, 2.0.
    EXPECT_EQ(piecewise_sample_quantile(five, 2.0), 2.0);
    // Centre 10 and spread 0: the 0.1 and 0.9 draw quantiles, -1.6 and 1.6, shift to 8.4 and 11.6.
    auto [lo, hi] = residual_quantile_interval(five, 10.0, 0.0, 0.8);
    EXPECT_DOUBLE_EQ(lo, 8.4);
    EXPECT_DOUBLE_EQ(hi, 11.6);
    // A single draw of 0.5 gives a zero-width interval at 10.5.
    std::tie(lo, hi) = residual_quantile_interval(std::vector<double>{0.5}, 10.0, 0.0, 0.8);
    EXPECT_EQ(lo, 10.5);
    EXPECT_EQ(hi, 10.5);
    // With spread 2 each bound moves outward by 2 z, where z is the normal quantile at (1 + 0.8) /
    // 2 = 0.9, on top of the draw quantiles.
    const double z = piecewise_normal_quantile(0.9);
    std::tie(lo, hi) = residual_quantile_interval(five, 10.0, 2.0, 0.8);
    EXPECT_DOUBLE_EQ(lo, 8.4 - 2.0 * z);
    EXPECT_DOUBLE_EQ(hi, 2.0 * z + 11.6);
}

TEST(PiecewiseIntervals, LogisticIntervalsStayInsideTheBounds) {
    Config config;
    config.growth = Growth::Logistic;
    config.cap = 10.0;
    const LogisticBounds bounds{10.0, 0.0};
    // No draws, link-scale centre 0.5, spread 1, level 0.9: the bounds 0.5 - z and 0.5 + z, with z
    // at 0.95, go through cap / (1 + exp(-x)) with cap 10. This keeps both strictly inside (0,
    // 10).
    const auto [lo, hi] = logistic_residual_quantile_interval({}, bounds, config, 0.5, 1.0, 0.9);
    const double z = piecewise_normal_quantile(0.95);
    EXPECT_DOUBLE_EQ(lo, 10.0 / (1.0 + std::exp(-(0.5 - z))));
    EXPECT_DOUBLE_EQ(hi, 10.0 / (1.0 + std::exp(-(z + 0.5))));
    EXPECT_GT(lo, 0.0);
    EXPECT_LT(hi, 10.0);
    // Linear growth keeps the link-scale bounds.
    Config linear;
    // One draw of 1.0 on centre 0.5 with zero spread gives 1.5 for both bounds, with no logistic
    // transform.
    const auto [a, b] =
        logistic_residual_quantile_interval(std::vector<double>{1.0}, bounds, linear, 0.5, 0.0, 0.9);
    EXPECT_EQ(a, 1.5);
    EXPECT_EQ(b, 1.5);
}

TEST(PiecewiseIntervals, RowsCombineResidualAndCoefficientSpread) {
    Config config;
    config.interval_levels = {0.8, 0.5};
    const ForecastPrediction row{"s", at("2024-01-02"), 1, "piecewise_linear_seasonal", 4.0};
    // The step's spread of 0.3 and the residual scale of 0.4 give the expected half-width factor
    // 0.5, which equals sqrt(0.3 * 0.3 + 0.4 * 0.4).
    PiecewiseStepPrediction p{4.0, 4.0, 0.3, 0.3};
    const auto rows = piecewise_interval_rows(row, p, {}, {}, 0.4, LogisticBounds{}, config);
    ASSERT_EQ(rows.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        // Level 0.8 uses z at 0.9 and level 0.5 uses z at 0.75, and the rows keep the configured
        // level order.
        const double half = piecewise_normal_quantile((config.interval_levels[i] + 1.0) / 2.0) * 0.5;
        EXPECT_EQ(rows[i].level, config.interval_levels[i]);
        EXPECT_DOUBLE_EQ(rows[i].lower, 4.0 - half);
        EXPECT_DOUBLE_EQ(rows[i].upper, 4.0 + half);
        EXPECT_EQ(rows[i].series_id, "s");
        EXPECT_EQ(rows[i].horizon, 1U);
    }
    // Unsorted draws are sorted first: quantiles of {-1, 0, 1} at 0.1 and 0.9 are -0.8 and 0.8.
    config.interval_levels = {0.8};
    const auto drawn =
        piecewise_interval_rows(row, {4.0, 4.0, 0.0, 0.0}, {1.0, -1.0, 0.0}, {}, 0.0, {}, config);
    EXPECT_DOUBLE_EQ(drawn[0].lower, 3.2);
    EXPECT_DOUBLE_EQ(drawn[0].upper, 4.8);

    // A NaN residual scale is refused while there is at least one level to build.
    EXPECT_TRUE(fails_with([&] { piecewise_interval_rows(row, p, {}, {}, std::nan(""), {}, config); },
                           "piecewise seasonal residual scale must be finite and nonnegative"));
    config.interval_levels.clear();
    // With no levels the scale is never checked, so the same NaN yields an empty result instead of
    // an error.
    EXPECT_TRUE(piecewise_interval_rows(row, p, {}, {}, std::nan(""), {}, config).empty());
}

// Two daily series inserted as b then a, each with intercept 1 and slope 0.5 per elapsed day and
// nine elapsed days at its last training timestamp. Only b has an anchor, two days after its last
// training timestamp.
FittedPiecewiseLinearSeasonalState two_series() {
    FittedPiecewiseLinearSeasonalState state;
    state.frame.frequency = Frequency::Daily;
    for (const char* id : {"b", "a"}) {
        FittedPiecewiseLinearSeasonalSeries s;
        s.start_timestamp = at("2024-01-01");
        s.last_timestamp = at("2024-01-10");
        s.last_elapsed_days = 9.0;
        s.coefficients = {1.0, 0.5};
        s.feature_count = 2;
        state.series.emplace(id, s);
    }
    state.anchor_timestamp_by_series.emplace("b", at("2024-01-12"));
    return state;
}

TEST(PiecewiseForecast, StepsFromTheAnchorAndPredictTheTrend) {
    Config config;
    config.weekly_fourier_order = 0;
    const auto state = two_series();
    // Series a steps from the day after its last training timestamp and b from the day after its
    // anchor, one day per step at daily frequency.
    const auto timestamps = piecewise_horizon_timestamps(state, 2);
    EXPECT_EQ(timestamps.at("a"), (std::vector<Timestamp>{at("2024-01-11"), at("2024-01-12")}));
    EXPECT_EQ(timestamps.at("b"), (std::vector<Timestamp>{at("2024-01-13"), at("2024-01-14")}));
    // With weekly terms off the mean is linear: a's first step is elapsed day 10, giving 6, and
    // b's second step is 13 days after its start, giving 7.5.
    const ForecastResult result = piecewise_forecast(config, state, 2);
    ASSERT_EQ(result.predictions().size(), 4U);
    EXPECT_EQ(result.predictions()[0].series_id, "a");
    EXPECT_EQ(result.predictions()[0].mean, 1.0 + 0.5 * 10.0);
    EXPECT_EQ(result.predictions()[3].series_id, "b");
    EXPECT_EQ(result.predictions()[3].mean, 1.0 + 0.5 * 13.0);
    EXPECT_EQ(result.predictions()[3].model, "piecewise_linear_seasonal");
    EXPECT_TRUE(result.intervals().empty());
}

TEST(PiecewiseForecast, TimestampMapsAreCheckedInOrder) {
    const Config config;
    const std::optional<FittedPiecewiseLinearSeasonalState> state = two_series();
    const std::vector<Timestamp> good{at("2024-01-11")};
    struct Case {
        PiecewiseTimestampMap map;
        std::string message;
    };
    // Each map fails one named check: empty map, fitted series a missing, empty list for a, b's
    // timestamp equal to its last training one, a repeated timestamp for a, and an extra unknown
    // series.
    const std::vector<Case> cases{
        {{}, "future_timestamps must contain at least one timestamp"},
        {{{"z", good}}, "future_timestamps_by_series is missing fitted series a"},
        {{{"a", {}}, {"b", good}}, "future_timestamps for series a must not be empty"},
        {{{"a", good}, {"b", {at("2024-01-10")}}},
         "future_timestamps for series b must be strictly after the last training timestamp and increasing"},
        {{{"a", {at("2024-01-11"), at("2024-01-11")}}, {"b", good}},
         "future_timestamps for series a must be strictly after the last training timestamp and increasing"},
        {{{"a", good}, {"b", good}, {"c", good}}, "future_timestamps_by_series contains unknown series c"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(fails_with([&] { piecewise_forecast_at_timestamps(config, state, c.map); }, c.message));
    // Horizon 0 is passed together with an unfitted state, and the fitted check is the one
    // reported.
    EXPECT_TRUE(fails_with([&] { piecewise_forecast(config, std::nullopt, 0); },
                           "forecaster must be fitted before predict"));
    EXPECT_TRUE(
        fails_with([&] { piecewise_forecast(config, state, 0); }, "forecast horizon must be positive"));
    // The largest uint64 horizon cannot be allocated and surfaces as std::bad_alloc rather than a
    // CoreError.
    EXPECT_THROW(piecewise_forecast(config, state, ~std::uint64_t{0}), std::bad_alloc);
}

} // namespace
} // namespace zandrel::core

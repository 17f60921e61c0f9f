/*
 * Checks the piecewise forecast entry points against one small fitted state with two series.
 * Horizon timestamps step daily, either from a series' anchor or from its last training timestamp.
 * Point predictions follow an intercept-plus-slope fit at elapsed days. The timestamp-map entry
 * point reports its validation failures in a fixed order. Every test here shares the state built
 * by two_series, where "b" has an anchor and "a" does not, so the two series forecast from
 * different starting points.
 */
#include "core/forecasting/piecewise/piecewise_forecast.h"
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

// Both series start on 2024-01-01, end on 2024-01-10 (elapsed 9 days) and have coefficients {1.0,
// 0.5}, so a prediction at elapsed day t is 1 + 0.5 t. They are inserted as "b" then "a", which
// lets the test below see that output comes back in id order rather than insertion order.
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
    // Only "b" gets an anchor, two days after its last training timestamp. The expected timestamps
    // show b stepping from this anchor while a steps from 2024-01-10.
    state.anchor_timestamp_by_series.emplace("b", at("2024-01-12"));
    return state;
}

TEST(PiecewiseForecast, StepsFromTheAnchorAndPredictTheTrend) {
    Config config;
    // With no weekly Fourier terms, the two stored coefficients are the whole model in this test.
    config.weekly_fourier_order = 0;
    const auto state = two_series();
    const auto timestamps = piecewise_horizon_timestamps(state, 2);
    EXPECT_EQ(timestamps.at("a"), (std::vector<Timestamp>{at("2024-01-11"), at("2024-01-12")}));
    EXPECT_EQ(timestamps.at("b"), (std::vector<Timestamp>{at("2024-01-13"), at("2024-01-14")}));
    const ForecastResult result = piecewise_forecast(config, state, 2);
    // Two series times horizon 2 gives four rows, a's steps first and then b's.
    ASSERT_EQ(result.predictions().size(), 4U);
    EXPECT_EQ(result.predictions()[0].series_id, "a");
    // Series a's first step is 2024-01-11, which is 10 days after its start: 1 + 0.5 × 10 = 6.
    EXPECT_EQ(result.predictions()[0].mean, 1.0 + 0.5 * 10.0);
    EXPECT_EQ(result.predictions()[3].series_id, "b");
    // Index 3 is b's second step, 2024-01-14, which is 13 days after start: 1 + 0.5 × 13 = 7.5.
    // Elapsed days are therefore counted from start_timestamp, even though the step dates come
    // from the anchor.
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
    // The cases are built so that each one passes the earlier checks and trips exactly one. An
    // empty map reports the missing timestamps before any series lookup. A map with only "z"
    // reports the missing fitted series a, not the unknown z, so missing series are checked first.
    // The repeated 2024-01-11 shows the timestamps must strictly increase within one series.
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
    EXPECT_TRUE(fails_with([&] { piecewise_forecast(config, std::nullopt, 0); },
                           "forecaster must be fitted before predict"));
    EXPECT_TRUE(
        fails_with([&] { piecewise_forecast(config, state, 0); }, "forecast horizon must be positive"));
    // A horizon of 2^64 − 1 is expected to fail while allocating, since no check rejects it first.
    EXPECT_THROW(piecewise_forecast(config, state, ~std::uint64_t{0}), std::bad_alloc);
}

} // namespace
} // namespace zandrel::core

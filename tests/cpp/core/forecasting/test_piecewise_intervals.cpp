/*
 * Exercises the piecewise interval and quantile builders on one hand-built input row. Three
 * spreads are covered: a normal spread whose scale combines residual and coefficient uncertainty,
 * sample offsets that shift the centre by an empirical quantile, and a logistic path that works on
 * a link scale and maps each end back inside cap and floor. Every test starts from inputs(),
 * varies only the point and the two scales, and then sets whatever offset, link or bounds fields
 * it needs. Scale validation runs only when at least one level is requested.
 */
#include "core/forecasting/piecewise/piecewise_config.h"
#include "core/forecasting/piecewise/piecewise_intervals.h"
#include "forecast_test_support.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zandrel::core {
namespace {

using testing::fails_with;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kZ80 = 1.2815515655446004; // the standard normal quantile at 0.9

// The identity fields (series "s", 2024-01-02, step 2, the model name) are fixed so tests can
// check they are copied into every output row.
PiecewiseIntervalInputs inputs(double point, double residual_scale, double coefficient_se) {
    PiecewiseIntervalInputs in;
    in.series_id = "s";
    in.timestamp = testing::at("2024-01-02");
    in.step = 2;
    in.model = "piecewise_linear_seasonal";
    in.point = point;
    in.residual_scale = residual_scale;
    in.coefficient_se = coefficient_se;
    return in;
}

TEST(PiecewiseIntervals, NormalSpreadCombinesBothScales) {
    PiecewiseLinearSeasonalConfig config;
    const std::vector<double> levels{0.8, 0.5};
    // Residual scale 3 and coefficient scale 4 combine as sqrt(9 + 16) = 5, so the 80% band is 10
    // ± 5 × z(0.9).
    const auto rows = piecewise_interval_predictions(inputs(10.0, 3.0, 4.0), levels, config);
    ASSERT_EQ(rows.size(), 2u);
    // Rows come back in the order the levels were given (0.8 before 0.5), not sorted.
    EXPECT_EQ(rows[0].level, 0.8);
    EXPECT_NEAR(rows[0].lower, 10.0 - 5.0 * kZ80, 1e-8);
    EXPECT_NEAR(rows[0].upper, 10.0 + 5.0 * kZ80, 1e-8);
    EXPECT_EQ(rows[1].series_id, "s");
    EXPECT_EQ(rows[1].horizon, 2u);
    EXPECT_EQ(rows[1].model, "piecewise_linear_seasonal");
}

TEST(PiecewiseIntervals, SampleQuantilesShiftTheCentre) {
    PiecewiseLinearSeasonalConfig config;
    PiecewiseIntervalInputs in = inputs(10.0, 0.0, 0.0);
    in.response_offsets = {2, -1, 0, 1, -2}; // sorted before use
    const std::vector<double> levels{0.8};
    const auto rows = piecewise_interval_predictions(in, levels, config);
    // With both scales at zero only the offsets remain. Sorted {-2, -1, 0, 1, 2} interpolates to
    // -1.6 at the 0.1 quantile (position 0.4) and to 1.6 at the 0.9 quantile (position 3.6),
    // giving 10 − 1.6 and 10 + 1.6.
    EXPECT_NEAR(rows[0].lower, 8.4, 1e-12);
    EXPECT_NEAR(rows[0].upper, 11.6, 1e-12);
}

TEST(PiecewiseIntervals, LogisticBoundsStayInsideCapAndFloor) {
    PiecewiseLinearSeasonalConfig config;
    config.growth = Growth::Logistic;
    config.cap = 10.0;
    PiecewiseIntervalInputs in = inputs(5.0, 0.0, 0.0);
    in.link_centre = 0.0;
    in.link_residual_scale = 1.0;
    in.bounds = LogisticBounds{10.0, 0.0};
    const std::vector<double> levels{0.8};
    const auto rows = piecewise_interval_predictions(in, levels, config);
    // On the link scale, centre 0 with scale 1 gives ±z(0.9). Each end then maps through cap / (1
    // + exp(−x)) with floor 0, so the lower end is 10 / (1 + e^z) and the upper is 10 / (1 +
    // e^−z).
    EXPECT_NEAR(rows[0].lower, 10.0 / (1.0 + std::exp(kZ80)), 1e-8);
    EXPECT_NEAR(rows[0].upper, 10.0 / (1.0 + std::exp(-kZ80)), 1e-8);
    EXPECT_GT(rows[0].lower, 0.0);
    EXPECT_LT(rows[0].upper, 10.0);
    // Offsets on the link scale move both ends before the mapping.
    in.link_offsets = {1.0};
    const auto shifted = piecewise_interval_predictions(in, levels, config);
    // A single link offset of 1 is its own quantile at every level, so the lower link value −z
    // becomes 1 − z before the logistic mapping.
    EXPECT_NEAR(shifted[0].lower, 10.0 / (1.0 + std::exp(kZ80 - 1.0)), 1e-8);
    // Without logistic growth the link-scale helper leaves the bounds as they are.
    PiecewiseLinearSeasonalConfig linear;
    const Interval raw = logistic_residual_quantile_interval({}, LogisticBounds{}, linear, 2.0, 1.0, 0.8);
    // Centre 2 and scale 1 give 2 ± z(0.9) with no mapping applied.
    EXPECT_NEAR(raw.lower, 2.0 - kZ80, 1e-8);
    EXPECT_NEAR(raw.upper, 2.0 + kZ80, 1e-8);
}

TEST(PiecewiseIntervals, ScalesAreCheckedOnlyWhenLevelsAreAsked) {
    PiecewiseLinearSeasonalConfig config;
    // An empty level list returns no rows, even though both scales are NaN.
    EXPECT_TRUE(piecewise_interval_predictions(inputs(1.0, kNaN, kNaN), {}, config).empty());
    const std::vector<double> levels{0.9};
    EXPECT_TRUE(fails_with([&] { piecewise_interval_predictions(inputs(1.0, kNaN, 0.0), levels, config); },
                           "piecewise seasonal residual scale must be finite and nonnegative"));
    EXPECT_TRUE(
        fails_with([&] { piecewise_interval_predictions(inputs(1.0, 0.0, -1.0), levels, config); },
                   "piecewise seasonal coefficient uncertainty scale must be finite and nonnegative"));
}

TEST(PiecewiseQuantiles, RowsFollowTheLevelsOnEitherScale) {
    PiecewiseLinearSeasonalConfig config;
    PiecewiseIntervalInputs in = inputs(10.0, 3.0, 4.0);
    in.response_offsets = {1.0, -1.0};
    const std::vector<double> levels{0.9, 0.5};
    const auto rows = piecewise_quantile_predictions(in, levels, config);
    // At level 0.5 both the offset quantile of {-1, 1} and z(0.5) are zero, so mean and prediction
    // are both 10. The compact JSON also shows the keys in alphabetical order, with the level
    // stored under "quantile".
    ASSERT_EQ(rows.size(), 2u);
    // 10 + quantile of {-1, 1} at 0.9 (0.8) + z(0.9) * 5
    EXPECT_EQ(json::to_text(rows[1], json::Layout::Compact),
              R"({"horizon":2,"mean":10.0,"prediction":10.0,"quantile":0.5,"series_id":"s",)"
              R"("timestamp":"2024-01-02T00:00:00"})");
    EXPECT_NEAR(rows[0].find("prediction")->as_number().f, 10.8 + kZ80 * 5.0, 1e-8);

    config.growth = Growth::Logistic;
    config.cap = 1.0;
    PiecewiseIntervalInputs bounded = inputs(0.5, 0.0, 0.0);
    bounded.bounds = LogisticBounds{1.0, 0.0};
    bounded.link_centre = 80.0; // far past the cap
    const std::vector<double> high{0.99};
    const double value =
        piecewise_quantile_predictions(bounded, high, config)[0].find("prediction")->as_number().f;
    EXPECT_LT(value, 1.0);
    // A link centre of 80 maps to exactly 1.0 in double precision, because exp(−80) is lost next
    // to 1. The test expects the value held at the cap minus 1e-12, so it stays strictly inside
    // the bound.
    EXPECT_EQ(value, 1.0 - 1e-12);
}

} // namespace
} // namespace zandrel::core

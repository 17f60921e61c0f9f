/*
 * Tests the two target transforms, a local standard scaler and log1p. Free kernels invert
 * transformed-scale predictions, intervals and details, and a row transform builds the inner
 * model's input. The two wrapping forecasters fit an inner forecaster on transformed rows and map
 * its forecast back. RecordingForecaster keeps the frame the wrapper hands it and returns fixed
 * transformed-scale values, so each test checks both directions of a wrapper. stats_10_2 and
 * detail supply a fixed stats map and a detail record for series "a".
 */
#include "core/forecasting/local/local.h"
#include "core/forecasting/selection/target_transform.h"
#include "forecast_test_support.h"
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

using testing::at;
using testing::daily;
using testing::fails_with;
using testing::means;

// Used to check that NaN passes through the scaler but is clamped by log1p, and to build frames
// with a missing target.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compact layout gives single-line JSON, so metadata and decompositions can be compared with exact
// literals whose keys appear in sorted order.
std::string text(const json::Value& v) {
    return json::to_text(v, json::Layout::Compact);
}

// An inner forecaster that keeps the frame it was fitted on and forecasts fixed rows: one point, one interval
// and one detail per series of that frame, all on the transformed scale.
class RecordingForecaster final : public Forecaster {
public:
    // Empty until fit. Tests also assign it directly, which makes predict emit series the wrapper
    // never fitted.
    std::optional<ForecastFrame> seen;
    double mean = 0.0;
    double lower = 0.0;
    double upper = 0.0;
    // Copied once per series of the fitted frame, with series id, timestamp, horizon and model
    // overwritten.
    ForecastPredictionDetail detail_template;
    // When false, predict still builds the details but clears them, so the result carries points
    // and intervals only.
    bool with_details = true;

    void fit(const ForecastFrame& frame) override { seen = frame; }
    ForecastResult predict(std::uint64_t horizon) const override {
        std::vector<ForecastPrediction> points;
        std::vector<ForecastIntervalPrediction> intervals;
        std::vector<ForecastPredictionDetail> details;
        for (const std::string& id : seen->series_ids()) {
            // Every series and horizon gets this one timestamp, because the wrappers under test
            // pass timestamps through unchanged.
            const Timestamp t = at("2024-02-01");
            points.push_back({id, t, horizon, "inner", mean});
            intervals.push_back({id, t, horizon, "inner", 0.9, lower, upper});
            ForecastPredictionDetail d = detail_template;
            d.series_id = id;
            d.timestamp = t;
            d.horizon = horizon;
            d.model = "inner";
            details.push_back(d);
        }
        // Clearing after the loop leaves points and intervals untouched, one per series.
        if (!with_details) details.clear();
        return ForecastResult::with_details(points, intervals, details);
    }
    std::string_view kind_name() const noexcept override { return "recording"; }
    json::Value metadata() const override { return json::Value::sorted({{"model", "recording"}}); }
};

// Series "a" only, mean 10 and scale 2, so an inverse point maps x to 10 + 2 * x. Any other series
// id has no stats.
ScaleStats stats_10_2() {
    return ScaleStats{{"a", TargetScaler{10.0, 2.0}}};
}

// The timestamp carries a time of day so the log1p error message can be checked with its full
// timestamp. Each of the three values can be absent.
ForecastPredictionDetail detail(std::optional<double> base, std::optional<double> correction,
                                std::optional<double> variance) {
    ForecastPredictionDetail d;
    d.series_id = "a";
    d.timestamp = at("2024-03-01 06:30:00");
    d.horizon = 1;
    d.model = "inner";
    d.base_mean = base;
    d.spatial_correction = correction;
    d.kriging_variance = variance;
    d.selected_neighbors = {"n1", "n2"};
    return d;
}

// Traced with mean 10 and scale 2: point 1.5 gives 10 + 3 = 13, and interval -1 and 0.5 gives 8
// and 11 with the level unchanged. For details, base 1 gives 12 (shifted and scaled), correction 1
// gives 2 (scaled only) and variance 1 gives 4 (scale squared). Horizon and neighbours are kept,
// and the model becomes the wrapper name "w".
TEST(ScalerKernels, ShiftMeansAndBoundsScaleCorrectionsAndVariances) {
    const ScaleStats stats = stats_10_2();
    const ForecastPrediction p =
        scaler_inverse_prediction({"a", at("2024-01-01"), 2, "inner", 1.5}, stats, "w");
    EXPECT_EQ(p.mean, 13.0);
    EXPECT_EQ(p.model, "w");
    EXPECT_EQ(p.horizon, 2u);
    const ForecastIntervalPrediction i =
        scaler_inverse_interval({"a", at("2024-01-01"), 2, "inner", 0.8, -1.0, 0.5}, stats, "w");
    EXPECT_EQ(i.lower, 8.0);
    EXPECT_EQ(i.upper, 11.0);
    EXPECT_EQ(i.level, 0.8);

    ForecastPredictionDetail in = detail(1.0, 1.0, 1.0);
    in.component_decomposition = json::Value::sorted({{"trend", json::Value::f64(0.5)}});
    in.metadata = json::Value::sorted({{"k", "v"}});
    const ForecastPredictionDetail d = scaler_inverse_detail(in, stats, "w");
    EXPECT_EQ(*d.base_mean, 12.0);
    EXPECT_EQ(*d.spatial_correction, 2.0);
    EXPECT_EQ(*d.kriging_variance, 4.0);
    EXPECT_EQ(d.selected_neighbors, (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(d.model, "w");
    // The decomposition is not rescaled. It is wrapped in a record that marks its values as lying
    // on the inner transformed scale.
    EXPECT_EQ(
        text(*d.component_decomposition),
        R"({"scale":"inner_transformed_target","target_transform":"local_standard_scaler","value":{"trend":0.5}})");
    // The inner model name and inner metadata are kept under their own keys, because the detail's
    // model field is replaced by the wrapper name.
    EXPECT_EQ(
        text(*d.metadata),
        R"({"inner_metadata":{"k":"v"},"inner_model":"inner","target_transform":"local_standard_scaler"})");

    // Absent fields stay absent; no decomposition gives no record; absent metadata is null.
    const ForecastPredictionDetail bare =
        scaler_inverse_detail(detail(std::nullopt, std::nullopt, std::nullopt), stats, "w");
    // Only present values are transformed. A record is added only when a decomposition exists,
    // while metadata is always written.
    EXPECT_FALSE(bare.base_mean || bare.spatial_correction || bare.kriging_variance ||
                 bare.component_decomposition);
    EXPECT_EQ(text(*bare.metadata),
              R"({"inner_metadata":null,"inner_model":"inner","target_transform":"local_standard_scaler"})");

    // NaN stays NaN under the scaler.
    EXPECT_TRUE(
        std::isnan(scaler_inverse_prediction({"a", at("2024-01-01"), 1, "m", kNaN}, stats, "w").mean));
}

// Series "b" has no stats, so each of the three kernels throws with the same message naming the
// series.
TEST(ScalerKernels, RefuseASeriesWithoutStats) {
    const ScaleStats stats = stats_10_2();
    EXPECT_TRUE(
        fails_with([&] { scaler_inverse_prediction({"b", at("2024-01-01"), 1, "m", 0.0}, stats, "w"); },
                   "missing local scale stats for series b"));
    EXPECT_TRUE(
        fails_with([&] { scaler_inverse_interval({"b", at("2024-01-01"), 1, "m", 0.9, 0, 1}, stats, "w"); },
                   "missing local scale stats for series b"));
    ForecastPredictionDetail d = detail(1.0, std::nullopt, std::nullopt);
    d.series_id = "b";
    EXPECT_TRUE(
        fails_with([&] { scaler_inverse_detail(d, stats, "w"); }, "missing local scale stats for series b"));
}

// The inverse is expm1 clamped at zero, so any negative inner value maps to 0 and NaN also maps to
// 0. The 1e-10 case requires expm1 precision, which exp(x) - 1 would lose.
TEST(Log1pKernels, ClampBackTransformsAtZero) {
    const struct {
        double inner;
        double expected;
    } cases[] = {{-3.0, 0.0}, {-2.0, 0.0},
                 {0.0, 0.0},  {1.0, std::expm1(1.0)},
                 {kNaN, 0.0}, {1e-10, std::expm1(1e-10)}};
    for (const auto& c : cases) {
        const ForecastPrediction p =
            log1p_inverse_prediction({"a", at("2024-01-01"), 1, "inner", c.inner}, "w");
        EXPECT_DOUBLE_EQ(p.mean, c.expected) << c.inner;
        EXPECT_EQ(p.model, "w");
    }
    // Each interval bound is inverted on its own: lower -1 clamps to 0, and upper 2 becomes e^2 -
    // 1.
    const ForecastIntervalPrediction i =
        log1p_inverse_interval({"a", at("2024-01-01"), 1, "inner", 0.9, -1.0, 2.0}, "w");
    EXPECT_EQ(i.lower, 0.0);
    EXPECT_DOUBLE_EQ(i.upper, std::exp(2.0) - 1.0);
    const ForecastIntervalPrediction j =
        log1p_inverse_interval({"a", at("2024-01-01"), 1, "inner", 0.9, -1.0, 1.0}, "w");
    EXPECT_DOUBLE_EQ(j.upper, std::exp(1.0) - 1.0);
}

// Base 1 maps to e - 1. The correction is expm1(base + correction) - expm1(base), here e^1.5 - e,
// so base plus correction still sums on the target scale. The kriging variance has no target-scale
// form, so it is dropped from the detail and kept as inner_kriging_variance in the metadata.
TEST(Log1pKernels, DetailCorrectionIsTheDifferenceOfBackTransforms) {
    ForecastPredictionDetail in = detail(1.0, 0.5, 0.25);
    in.component_decomposition = json::Value::f64(3.0);
    const ForecastPredictionDetail d = log1p_inverse_detail(in, "w");
    EXPECT_DOUBLE_EQ(*d.base_mean, std::exp(1.0) - 1.0);
    EXPECT_DOUBLE_EQ(*d.spatial_correction, std::exp(1.5) - std::exp(1.0));
    EXPECT_FALSE(d.kriging_variance);
    EXPECT_EQ(d.selected_neighbors.size(), 2u);
    EXPECT_EQ(text(*d.component_decomposition),
              R"({"scale":"inner_transformed_target","target_transform":"log1p","value":3.0})");
    EXPECT_EQ(
        text(*d.metadata),
        R"({"inner_kriging_variance":0.25,"inner_metadata":null,"inner_model":"inner","target_transform":"log1p"})");

    // Base -1 clamps to 0, and with no variance the inner_kriging_variance key is still written,
    // as null.
    const ForecastPredictionDetail base_only =
        log1p_inverse_detail(detail(-1.0, std::nullopt, std::nullopt), "w");
    EXPECT_EQ(*base_only.base_mean, 0.0);
    EXPECT_FALSE(base_only.spatial_correction);
    EXPECT_EQ(
        text(*base_only.metadata),
        R"({"inner_kriging_variance":null,"inner_metadata":null,"inner_model":"inner","target_transform":"log1p"})");

    // A correction can only be inverted relative to a base, so a correction without base_mean
    // throws, naming the series and the full timestamp.
    EXPECT_TRUE(
        fails_with([] { log1p_inverse_detail(detail(std::nullopt, 0.5, std::nullopt), "w"); },
                   "cannot invert log1p spatial correction without base_mean for series a at 2024-03-01 "
                   "06:30:00"));
    // With only a variance present, all three values come out absent, since the variance moves to
    // metadata.
    const ForecastPredictionDetail none = log1p_inverse_detail(detail(std::nullopt, std::nullopt, 2.0), "w");
    EXPECT_FALSE(none.base_mean || none.spatial_correction || none.kriging_variance);
}

// Zero is allowed because log1p(0) is 0 and finite. Any negative target throws, and the row's
// timestamp is kept.
TEST(Log1pKernels, TransformRowAcceptsZeroAndRefusesNegatives) {
    const ForecastFrame f = daily({{"a", {0.0, 3.0}}});
    EXPECT_EQ(log1p_transform_row(f.rows[0]).target, 0.0);
    EXPECT_EQ(log1p_transform_row(f.rows[1]).target, std::log1p(3.0));
    EXPECT_EQ(log1p_transform_row(f.rows[1]).timestamp, f.rows[1].timestamp);
    ForecastRow negative = f.rows[0];
    negative.target = -0.5;
    EXPECT_TRUE(fails_with([&] { log1p_transform_row(negative); },
                           "log1p target transform requires nonnegative targets"));
}

// The output lists series "a" before "b" even though "b" comes first in the input. Constant "a"
// has deviation 0, which is raised to min_scale 0.5, so (5 - 5) / 0.5 = 0. For "b", 2 maps to (2 -
// 4) / sd.
TEST(LocalStandardScaler, StandardisesEachSeriesByItsPopulationDeviation) {
    // b: mean 4, population deviation sqrt(((2)^2 + 0 + (2)^2) / 3); a: constant, so min_scale.
    const ForecastFrame f = daily({{"b", {2, 4, 6}}, {"a", {5, 5}}});
    LocalStandardScaler scaler{0.5, {}};
    const ForecastFrame out = scaler.fit_transform(f);
    const double sd = std::sqrt(8.0 / 3.0);
    ASSERT_EQ(scaler.stats.size(), 2u);
    EXPECT_EQ(scaler.stats.at("a").mean, 5.0);
    EXPECT_EQ(scaler.stats.at("a").scale, 0.5);
    EXPECT_DOUBLE_EQ(scaler.stats.at("b").mean, 4.0);
    EXPECT_DOUBLE_EQ(scaler.stats.at("b").scale, sd);
    ASSERT_EQ(out.rows.size(), 5u);
    // Series "a" first, each in its own row order.
    EXPECT_EQ(out.rows[0].series_id, "a");
    EXPECT_EQ(out.rows[0].target, 0.0);
    EXPECT_EQ(out.rows[2].series_id, "b");
    EXPECT_DOUBLE_EQ(out.rows[2].target, -2.0 / sd);
    EXPECT_DOUBLE_EQ(out.rows[4].target, 2.0 / sd);
    EXPECT_EQ(out.rows[4].timestamp, f.rows[4].timestamp);

    // Squaring deviations of about 1e308 overflows, so the stats come out non-finite and
    // fit_transform throws. The stats from the earlier fit, still two series, are left in place.
    const ForecastFrame huge = daily({{"a", {1e308, 1e308, -1e308}}});
    EXPECT_TRUE(
        fails_with([&] { scaler.fit_transform(huge); }, "local standard scaler produced non-finite stats"));
    EXPECT_EQ(scaler.stats.size(), 2u);
}

// Series 8, 12, 8, 12 has mean 10 and population deviation 2, so the inner model sees -1, 1, -1,
// 1. Its 0.5 maps back to 10 + 2 * 0.5 = 11 and its interval -1 and 1 to 8 and 12. Detail base 1
// becomes 12 and variance 1 becomes 4.
TEST(LocalStandardScalerForecaster, FitsInnerOnStandardisedRowsAndMapsTheForecastBack) {
    auto recording = std::make_unique<RecordingForecaster>();
    RecordingForecaster* inner = recording.get();
    inner->mean = 0.5;
    inner->lower = -1.0;
    inner->upper = 1.0;
    inner->detail_template = detail(1.0, 1.0, 1.0);
    LocalStandardScalerForecaster model(std::move(recording), "scaled_lag", 1e-6);
    EXPECT_EQ(model.kind_name(), "scaled_lag");
    // mean 10, population deviation 2.
    model.fit(daily({{"a", {8, 12, 8, 12}}}));
    ASSERT_TRUE(inner->seen);
    std::vector<double> seen;
    for (const ForecastRow& row : inner->seen->rows)
        seen.push_back(row.target);
    EXPECT_EQ(seen, (std::vector<double>{-1, 1, -1, 1}));

    const ForecastResult r = model.predict(3);
    ASSERT_EQ(r.predictions().size(), 1u);
    EXPECT_EQ(r.predictions()[0].mean, 11.0);
    EXPECT_EQ(r.predictions()[0].model, "scaled_lag");
    EXPECT_EQ(r.predictions()[0].horizon, 3u);
    ASSERT_EQ(r.intervals().size(), 1u);
    EXPECT_EQ(r.intervals()[0].lower, 8.0);
    EXPECT_EQ(r.intervals()[0].upper, 12.0);
    ASSERT_EQ(r.details().size(), 1u);
    EXPECT_EQ(*r.details()[0].base_mean, 12.0);
    EXPECT_EQ(*r.details()[0].kriging_variance, 4.0);
    EXPECT_EQ(
        text(model.metadata()),
        R"({"inner":{"model":"recording"},"model":"scaled_lag","target_transform":{"min_scale":1e-6,)"
        R"("series_count":1,"stats":{"a":{"mean":10.0,"scale":2.0}},"transform":"local_standard_scaler"}})");

    // A series the inner model forecasts but the scaler never saw.
    inner->seen = daily({{"a", {1, 2}}, {"z", {1, 2}}});
    // The inner model now forecasts "z", which the scaler never fitted, so predict fails in the
    // inverse step.
    EXPECT_TRUE(fails_with([&] { model.predict(1); }, "missing local scale stats for series z"));
}

// Constant 3 has deviation 0, raised to the floor 0.25, so the inner forecast 2 maps to 3 + 0.25 *
// 2 = 3.5.
TEST(LocalStandardScalerForecaster, AConstantSeriesMapsBackToItsMeanPlusTheFloorTimesTheForecast) {
    auto recording = std::make_unique<RecordingForecaster>();
    recording->mean = 2.0;
    recording->with_details = false;
    LocalStandardScalerForecaster model(std::move(recording), "scaled", 0.25);
    model.fit(daily({{"a", {3, 3, 3}}}));
    EXPECT_EQ(means(model.predict(1)), (std::vector<double>{3.5}));
}

// Wraps a real window-average model of width 3. Predict before any fit fails with the not-fitted
// message.
TEST(LocalStandardScalerForecaster, AFailedFitKeepsTheEarlierStatsAndInnerState) {
    LocalStandardScalerForecaster model(
        std::make_unique<WindowAverageForecaster>(WindowAverageForecaster::create(3)), "scaled", 1e-6);
    EXPECT_TRUE(fails_with([&] { model.predict(1); }, "forecaster must be fitted before predict"));
    model.fit(daily({{"a", {1, 2, 3, 4}}}));
    const ForecastResult before = model.predict(2);
    // mean of the last three, 3
    EXPECT_DOUBLE_EQ(before.predictions()[0].mean, 3.0);
    // Two rows cannot fill the window of three: the inner fit fails after the new stats were computed.
    EXPECT_TRUE(fails_with([&] { model.fit(daily({{"a", {100, 300}}})); },
                           "series a has 2 rows; window_average requires at least 3 rows for the requested "
                           "averaging window"));
    // The stats still hold mean 2.5 from 1, 2, 3, 4 rather than 200 from the failed fit, so scaler
    // stats and inner model are replaced together or not at all.
    EXPECT_DOUBLE_EQ(model.scaler().stats.at("a").mean, 2.5);
    // The prediction is identical to the one before the failed fit.
    EXPECT_TRUE(model.predict(2) == before);

    // The second argument to daily marks the NaN row as a missing target. The wrapper refuses it,
    // and its own kind name appears in the message.
    EXPECT_TRUE(
        fails_with([&] { model.fit(daily({{"a", {1, kNaN, 3}}}, true)); },
                   "scaled requires observed finite targets; drop missing target rows or use a model that "
                   "supports allow_missing_targets"));
}

// Targets 0, e - 1 and 3 reach the inner model as 0, 1 and log 4. The inner mean -3 comes back
// clamped to 0, the interval to 0 and e^2 - 1, and the detail loses its variance.
TEST(Log1pTargetForecaster, FitsOnLogValuesAndForecastsOnTheTargetScale) {
    auto recording = std::make_unique<RecordingForecaster>();
    RecordingForecaster* inner = recording.get();
    inner->mean = -3.0;
    inner->lower = -1.0;
    inner->upper = 2.0;
    inner->detail_template = detail(1.0, 0.5, 0.25);
    Log1pTargetForecaster model(std::move(recording), "log1p_scaled_lag");
    model.fit(daily({{"a", {0.0, std::expm1(1.0), 3.0}}}));
    std::vector<double> seen;
    for (const ForecastRow& row : inner->seen->rows)
        seen.push_back(row.target);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], 0.0);
    EXPECT_DOUBLE_EQ(seen[1], 1.0);
    EXPECT_DOUBLE_EQ(seen[2], std::log(4.0));

    const ForecastResult r = model.predict(1);
    EXPECT_EQ(r.predictions()[0].mean, 0.0);
    EXPECT_EQ(r.predictions()[0].model, "log1p_scaled_lag");
    EXPECT_EQ(r.intervals()[0].lower, 0.0);
    EXPECT_DOUBLE_EQ(r.intervals()[0].upper, std::exp(2.0) - 1.0);
    EXPECT_FALSE(r.details()[0].kriging_variance);
    EXPECT_EQ(text(model.metadata()),
              R"({"inner":{"model":"recording"},"model":"log1p_scaled_lag","target_transform":)"
              R"({"inverse":"expm1_clamped_nonnegative","transform":"log1p"}})");

    // The negative target fails in the row transform before the inner fit. The inner model
    // therefore still holds the three rows from the earlier fit.
    EXPECT_TRUE(fails_with([&] { model.fit(daily({{"a", {1.0, -0.5}}})); },
                           "log1p target transform requires nonnegative targets"));
    EXPECT_EQ(inner->seen->rows.size(), 3u);
    EXPECT_TRUE(
        fails_with([&] { model.fit(daily({{"a", {1.0, kNaN}}}, true)); },
                   "log1p_scaled_lag requires observed finite targets; drop missing target rows or use a "
                   "model that supports allow_missing_targets"));
}

TEST(Log1pTargetForecaster, WrapsARealForecaster) {
    // log1p of e - 1 is 1; the naive forecast 1 maps back to e - 1.
    Log1pTargetForecaster model(std::make_unique<NaiveForecaster>(), "log1p_naive");
    model.fit(daily({{"a", {5.0, std::expm1(1.0)}}}));
    const ForecastResult r = model.predict(2);
    // One series at horizon 2 gives two predictions, and the second maps the naive value 1 back to
    // e - 1.
    ASSERT_EQ(r.predictions().size(), 2u);
    EXPECT_DOUBLE_EQ(r.predictions()[1].mean, std::expm1(1.0));
    // The naive model returns no details, and the wrapper adds none of its own.
    EXPECT_TRUE(r.details().empty());
}

} // namespace
} // namespace zandrel::core

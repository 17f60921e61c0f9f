/*
 * Exercises the spatial kriging layer built on the piecewise seasonal forecaster. spatial_interval
 * re-centres and widens a base prediction interval from a per-series correction. Helper kernels
 * turn series ids into located observations, check for a shared cutoff, spread regressors over a
 * horizon and name modes. The interval tests share one series "a" at cutoff 2024-01-05, so
 * interval() and key() must agree on id and cutoff for the map lookups to hit.
 * SpatialPiecewiseKrigingForecaster is checked for how it derives its piecewise settings and for
 * the residual levels it keeps after a fit.
 */
#include "core/forecasting/local/local_kernels.h"
#include "core/forecasting/spatial/kriging_forecaster.h"
#include "core/forecasting/spatial/spatial_piecewise_kriging.h"
#include "forecast_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::at;
using testing::fails_with;
using testing::row;

// Builds the base interval for series "a" at the shared cutoff with horizon h, under the piecewise
// model name that spatial_interval replaces.
ForecastIntervalPrediction interval(std::uint64_t h, double level, double lower, double upper) {
    return {"a", at("2024-01-05"), h, "piecewise_linear_seasonal", level, lower, upper};
}

// Row key for the same series and cutoff as interval(), so entries stored under key(h) are the
// ones spatial_interval finds for horizon h.
std::string key(std::uint64_t h) {
    return forecast_row_key("a", at("2024-01-05"), h);
}

// Owns the maps that SpatialIntervalInputs points into; inputs() hands out raw pointers, so an
// IntervalCase must outlive every inputs value taken from it.
struct IntervalCase {
    std::map<std::string, double> means;
    std::map<std::string, SpatialCorrection> corrections;
    std::map<std::string, LogisticBounds> bounds;

    // Bounds are passed only when logistic is set, and the null pointer lets the other cases run
    // without a bounds entry.
    SpatialIntervalInputs inputs(double shrinkage, bool logistic = false) const {
        return {&means, &corrections, logistic ? &bounds : nullptr, shrinkage};
    }
};

TEST(SpatialInterval, WithoutACorrectionOnlyTheModelChanges) {
    IntervalCase c;
    c.means[key(1)] = 5.0;
    const ForecastIntervalPrediction out = spatial_interval(interval(1, 0.8, 4.0, 7.0), c.inputs(1.0));
    EXPECT_EQ(out.lower, 4.0);
    EXPECT_EQ(out.upper, 7.0);
    EXPECT_EQ(out.level, 0.8);
    EXPECT_EQ(out.model, "spatial_piecewise_kriging");
}

TEST(SpatialInterval, MovesByTheShrunkCorrectionAndWidensByItsSpread) {
    IntervalCase c;
    c.means[key(3)] = 5.0;
    c.corrections["a"] = {2.0, 16.0, {"b"}, false};
    // Level 0.8 gives the upper quantile (1 + 0.8) / 2 = 0.9.
    const double z = inverse_normal_cdf(0.9);
    const ForecastIntervalPrediction out = spatial_interval(interval(3, 0.8, 4.0, 7.0), c.inputs(0.5));
    // step 3: shrink 0.25, centre 5.5, spread 0.25 * 4 * z
    const double g = 0.25 * 4.0 * z;
    // Each side keeps its own base distance from the mean, 5 - 4 = 1 below and 7 - 5 = 2 above,
    // combined in quadrature with g; the 4 in g is the square root of the correction's 16.
    EXPECT_DOUBLE_EQ(out.lower, 5.5 - std::sqrt(1.0 + g * g));
    EXPECT_DOUBLE_EQ(out.upper, 5.5 + std::sqrt(4.0 + g * g));
}

TEST(SpatialInterval, LogisticBoundsClampTheCentreAndBothEnds) {
    IntervalCase c;
    c.means[key(1)] = 9.0;
    c.corrections["a"] = {3.0, 1.0, {}, false};
    c.bounds[key(1)] = {10.0, 1.0};
    const ForecastIntervalPrediction out = spatial_interval(interval(1, 0.5, 8.5, 9.5), c.inputs(1.0, true));
    // Mean 9 plus correction 3 gives 12, above the first bound value 10, so both the centre and
    // the upper end clamp to 10. The lower end is measured from the clamped centre: base
    // half-width 0.5 in quadrature with g, where level 0.5 gives quantile 0.75 and the spread
    // factor is 1.
    EXPECT_EQ(out.upper, 10.0);
    const double g = inverse_normal_cdf(0.75);
    EXPECT_DOUBLE_EQ(out.lower, 10.0 - std::hypot(0.5, g));
}

TEST(SpatialInterval, RefusesRowsItCannotPlace) {
    IntervalCase c;
    // The guards are reached one at a time by filling in just enough to pass the one before: no
    // mean, then a mean of 8 outside the base [4, 7], then logistic mode with no bounds entry for
    // the key.
    EXPECT_TRUE(fails_with([&] { spatial_interval(interval(1, 0.8, 4.0, 7.0), c.inputs(1.0)); },
                           "missing base prediction for spatial interval " + key(1)));
    c.means[key(1)] = 8.0;
    EXPECT_TRUE(fails_with([&] { spatial_interval(interval(1, 0.8, 4.0, 7.0), c.inputs(1.0)); },
                           "base interval for " + key(1) + " does not contain its prediction mean"));
    c.means[key(1)] = 5.0;
    EXPECT_TRUE(fails_with([&] { spatial_interval(interval(1, 0.8, 4.0, 7.0), c.inputs(1.0, true)); },
                           "logistic piecewise seasonal growth requires cap or cap_regressor"));
}

TEST(CommonCutoff, NamesTheFirstSeriesThatEndsElsewhere) {
    const ForecastFrame same = testing::daily({{"a", {1, 2, 3}}, {"b", {1, 2, 3}}});
    EXPECT_NO_THROW(require_common_cutoff(same, "kriging"));
    // The dates in the message show the frames start on 2024-01-01, so a ends on the 2nd and b on
    // the 4th. The first series sets the expected cutoff, and b is reported ahead of c, which also
    // differs. The passed model name leads the message.
    const ForecastFrame late = testing::daily({{"a", {1, 2}}, {"b", {1, 2, 3, 4}}, {"c", {1}}});
    EXPECT_TRUE(
        fails_with([&] { require_common_cutoff(late, "m"); },
                   "m requires a common panel cutoff timestamp; series b ends at 2024-01-04 00:00:00, "
                   "expected 2024-01-02 00:00:00"));
}

TEST(KrigingKernels, ObservationsFollowIdOrderAndNeedEveryCoordinate) {
    const SeriesCoordinates coordinates{{"a", {0.0, 1.0}}, {"b", {2.0, 3.0}}};
    // Observations come out in id order, so index 1 is b, with its first coordinate as x and its
    // value.
    const auto observations = kriging_observations({{"a", 5.0}, {"b", 6.0}}, coordinates);
    ASSERT_EQ(observations.size(), 2u);
    EXPECT_EQ(observations[1].x, 2.0);
    EXPECT_EQ(observations[1].value, 6.0);
    // A series without a coordinate fails instead of being dropped.
    EXPECT_TRUE(fails_with([&] { kriging_observations({{"a", 1.0}, {"c", 1.0}}, coordinates); },
                           "missing kriging coordinate for series c"));
}

TEST(KrigingKernels, RegressorObservationsSkipRowsWithoutAValue) {
    const SeriesCoordinates coordinates{{"a", {0.0, 0.0}}, {"b", {1.0, 0.0}}, {"c", {2.0, 0.0}}};
    const std::vector<std::string> series{"a", "b", "c", "zz"};
    const CovariateMap has{{"r", 4.0}}, missing{{"r", std::nan("")}}, other{{"q", 1.0}};
    const std::vector<const CovariateMap*> values{&has, &missing, &other, &other};
    // a has r = 4. b's NaN and c's missing r are both skipped, and so is zz, which also has no
    // coordinate. Only a survives and no error is raised.
    const auto observations = series_observations_with_value(series, {0, 1, 2, 3}, values, "r", coordinates);
    ASSERT_EQ(observations.size(), 1u);
    EXPECT_EQ(observations[0].value, 4.0);
    // a row without the value is skipped before its coordinate is looked up
    EXPECT_TRUE(fails_with([&] { series_coordinates(series, {0, 3}, coordinates); },
                           "missing spatial piecewise kriging coordinate for series zz"));
}

TEST(KrigingKernels, ResidualLevelsLookUpCoordinatesFirst) {
    const SeriesCoordinates coordinates{{"a", {0.0, 0.0}}};
    // b fails on its coordinate although the level map is also empty, so the coordinate lookup
    // comes first; a gets past it and then fails on its missing level.
    EXPECT_TRUE(fails_with([&] { residual_level_observations({"b"}, coordinates, {}); },
                           "missing spatial piecewise kriging coordinate for series b"));
    EXPECT_TRUE(fails_with([&] { residual_level_observations({"a"}, coordinates, {}); },
                           "missing residual kriging level for series a"));
}

TEST(KrigingKernels, FutureRegressorListsRepeatTheValueAndReplaceConfiguredPairs) {
    std::map<std::string, FutureRegressorMap> into{{"a", {{"r", {9.0}}, {"q", {1.0}}}}};
    // With horizon 3 each scalar becomes a list of three copies. a's existing r is replaced, its q
    // is left alone, and b is created.
    future_regressor_lists({{"a", {{"r", 2.5}}}, {"b", {{"r", -1.0}}}}, 3, into);
    EXPECT_EQ(into["a"]["r"], (std::vector<double>{2.5, 2.5, 2.5}));
    EXPECT_EQ(into["a"]["q"], (std::vector<double>{1.0}));
    EXPECT_EQ(into["b"]["r"], (std::vector<double>{-1.0, -1.0, -1.0}));
    // A horizon of 2^62 makes the repeated list too large to allocate, and std::bad_alloc reaches
    // the caller.
    EXPECT_THROW(future_regressor_lists({{"a", {{"r", 1.0}}}}, std::uint64_t{1} << 62, into), std::bad_alloc);
}

TEST(KrigingKernels, CutoffTextsAreWholeSeconds) {
    const json::Value texts =
        series_cutoff_texts({{"b", at("2024-01-02 03:04:05")}, {"a", at("2024-01-01")}});
    const auto& members = texts.as_object();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].first, "a");
    EXPECT_EQ(members[1].second.as_string(), "2024-01-02T03:04:05");
}

TEST(SpatialMode, NamesAreLoweredAndHyphensRead) {
    // Parsing lowercases the name and reads hyphens as underscores; "REGRESSORS" is also accepted
    // for KrigedRegressors.
    EXPECT_EQ(parse_spatial_kriging_mode("Residual-Kriging"), SpatialPiecewiseKrigingMode::ResidualKriging);
    EXPECT_EQ(parse_spatial_kriging_mode("REGRESSORS"), SpatialPiecewiseKrigingMode::KrigedRegressors);
    EXPECT_EQ(spatial_kriging_mode_name(SpatialPiecewiseKrigingMode::Hybrid), "hybrid");
    // A space is not read as an underscore. The message echoes the lowercased input and lists the
    // three canonical names.
    try {
        parse_spatial_kriging_mode("Kriged Regressors");
        FAIL();
    } catch (const zandrel::Error& e) {
        EXPECT_STREQ(e.what(), "unsupported spatial piecewise kriging mode kriged regressors; expected "
                               "kriged_regressors, residual_kriging, or hybrid");
    }
}

TEST(SpatialForecaster, EffectiveSettingsAddTheSpatialRegressorsOnce) {
    SpatialPiecewiseKrigingConfig settings;
    settings.coordinates = {{"a", {0.0, 0.0}}};
    settings.spatial_regressors = {"r", "q"};
    settings.piecewise.extra_regressors = {"q"};
    settings.mode = SpatialPiecewiseKrigingMode::Hybrid;
    // In hybrid mode, spatial regressors missing from extra_regressors are appended after the
    // existing ones. So q is not repeated, r follows it, and the stored settings keep the list as
    // given.
    const auto model = SpatialPiecewiseKrigingForecaster::create(settings, std::string("cpu"));
    EXPECT_EQ(model.effective_piecewise_config().extra_regressors, (std::vector<std::string>{"q", "r"}));
    EXPECT_EQ(model.settings.piecewise.extra_regressors, (std::vector<std::string>{"q"}));
    // The piecewise uncertainty seed comes out as this exact constant.
    EXPECT_EQ(model.settings.piecewise.uncertainty_seed, 14172834030107287843ULL);
    // Residual kriging leaves the regressor list as given.
    settings.mode = SpatialPiecewiseKrigingMode::ResidualKriging;
    EXPECT_EQ(SpatialPiecewiseKrigingForecaster::create(settings, std::string("cpu"))
                  .effective_piecewise_config()
                  .extra_regressors,
              (std::vector<std::string>{"q"}));
}

TEST(SpatialForecaster, ResidualLevelsAreTheLastResidualsOfTheBaseFit) {
    SpatialPiecewiseKrigingConfig settings;
    settings.coordinates = {{"a", {0.0, 0.0}}, {"b", {1.0, 0.0}}};
    // Changepoints and every seasonality are switched off so the base fit reduces to intercept and
    // slope, which makes the last residual computable by hand.
    settings.piecewise.changepoints = 0;
    settings.piecewise.weekly_fourier_order = 0;
    settings.piecewise.auto_weekly_seasonality = false;
    settings.piecewise.auto_yearly_seasonality = false;
    settings.piecewise.auto_daily_seasonality = false;
    auto model = SpatialPiecewiseKrigingForecaster::create(settings, std::string("cpu"));
    // a line with a bump on the last day; intercept and slope only
    model.fit(testing::daily({{"a", {1, 2, 3, 5}}, {"b", {0, 0, 0, 0}}}));
    ASSERT_TRUE(model.fitted);
    EXPECT_EQ(model.fitted->fitted_series, (std::vector<std::string>{"a", "b"}));
    // the unpenalised line through (0,1), (1,2), (2,3), (3,5) has slope 1.3, intercept 0.8, last fitted 4.7
    const double a = model.fitted->residual_level_by_series.at("a");
    EXPECT_EQ(a, model.fitted->base.fitted->series.at("a").residuals.back());
    // 5 - 4.7 = 0.3; the tolerance leaves room for the fit differing slightly from the unpenalised
    // line.
    EXPECT_NEAR(a, 0.3, 0.05);
    // A constant zero series fits exactly, leaving a zero level.
    EXPECT_NEAR(model.fitted->residual_level_by_series.at("b"), 0.0, 1e-12);
    // Four daily rows from 2024-01-01 end on the 4th.
    EXPECT_EQ(model.fitted->cutoff_by_series.at("b"), at("2024-01-04"));
}

} // namespace
} // namespace zandrel::core

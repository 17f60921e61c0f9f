// Intermittent demand: the five methods, the series checks, the holdout losses, the stand-alone forecast,
// the Croston, SBA and TSB forecasters and the selector. Expected values are worked out by hand in comments.
#include "core/forecasting/local/intermittent.h"

#include "forecast_test_support.h"
#include "json/writer.h"

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::at;
using testing::daily;
using testing::fails_with;
using testing::means;

// NaN and infinity feed the checks for finite inputs and parameters below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Test config builder: beta 0.2, ADIDA bucket 7 and the Wape objective unless given. An empty
// validation window lets the selector choose the holdout from the shortest history, as the
// holdout-length test shows.
IntermittentDemandConfig config(double alpha, double beta = 0.2, std::uint64_t bucket = 7,
                                ForecastObjective objective = ForecastObjective::Wape,
                                std::optional<std::uint64_t> window = std::nullopt) {
    IntermittentDemandConfig c;
    c.validation_window = window;
    c.alpha = alpha;
    c.beta = beta;
    c.adida_bucket_size = bucket;
    c.objective = objective;
    return c;
}

// Runs a method for horizon 3 and checks the forecast is flat, returning the one level. Every
// method checked this way forecasts the same value at each step.
double level_of(IntermittentMethod method, const std::vector<double>& y, const IntermittentDemandConfig& c) {
    const std::vector<double> out = run_intermittent_method(method, y, 3, c);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[1], out[2]);
    return out[0];
}

// ---- the methods

TEST(IntermittentKernels, MethodsOnTheWorkedSeries) {
    // [0, 0, 5, 0, 0, 3], alpha 0.1: size 5 -> 4.8, interval 3 -> 3 + 0.1 (3 - 3) = 3.
    const std::vector<double> y{0, 0, 5, 0, 0, 3};
    // With alpha 0.1, Croston is size over interval: 4.8 / 3 = 1.6.
    const IntermittentDemandConfig c = config(0.1, 0.1);
    EXPECT_NEAR(level_of(IntermittentMethod::Croston, y, c), 1.6, 1e-15);
    // SBA multiplies the Croston rate by 1 - alpha / 2: 1.6 * 0.95 = 1.52.
    EXPECT_NEAR(level_of(IntermittentMethod::Sba, y, c), 1.52, 1e-15);
    // Probability 0, 0, 0.1, 0.09, 0.081, 0.1729; size 4.8.
    EXPECT_NEAR(level_of(IntermittentMethod::Tsb, y, c), 0.82992, 1e-15);
    // The stand-alone estimate gives exactly the Croston method's level.
    EXPECT_EQ(croston_estimate(y, 0.1), level_of(IntermittentMethod::Croston, y, c));

    // [0, 4, 0, 0, 2, 0, 6], alpha 0.2: size 4 -> 3.6 -> 4.08, interval 2 -> 2.2 -> 2.16.
    const std::vector<double> z{0, 4, 0, 0, 2, 0, 6};
    // Croston: 4.08 / 2.16. SBA below scales that by 1 - 0.2 / 2 = 0.9.
    EXPECT_NEAR(level_of(IntermittentMethod::Croston, z, config(0.2)), 4.08 / 2.16, 1e-14);
    EXPECT_NEAR(level_of(IntermittentMethod::Sba, z, config(0.2)), 4.08 / 2.16 * 0.9, 1e-14);
}

// The first interval counts the periods up to and including the first demand, so a demand at index
// 0 has interval 1. Zeros after the last demand do not change the estimate.
TEST(IntermittentKernels, FirstDemandAtIndexZeroStartsTheIntervalAtOne) {
    // Size 3, interval 1; the next period is a demand one period later: size 2, interval 1.
    EXPECT_DOUBLE_EQ(croston_estimate(std::vector<double>{3, 1}, 0.5), 2.0);
    // A lone demand at index 0 of three values: nothing smooths it, 4 / 1.
    EXPECT_DOUBLE_EQ(croston_estimate(std::vector<double>{4, 0, 0}, 0.5), 4.0);
}

TEST(IntermittentKernels, AdidaSumsBucketsEndingAtTheLastObservation) {
    // b = 3: [9, 0] dropped, buckets [1, 0, 0] and [2, 0, 3]: totals 1 and 5, size 1 + 0.2 * 4 = 1.8,
    // interval 1, rate 1.8 / 3.
    const std::vector<double> y{9, 0, 1, 0, 0, 2, 0, 3};
    // Eight values with bucket 3 leave 8 % 3 = 2 values at the front that are dropped. Croston
    // runs on the bucket totals and the result is divided by the bucket size.
    EXPECT_NEAR(level_of(IntermittentMethod::Adida, y, config(0.2, 0.2, 3)), 0.6, 1e-15);
    // Demand only in the dropped prefix: zeros.
    EXPECT_EQ(level_of(IntermittentMethod::Adida, std::vector<double>{5, 0, 0, 0}, config(0.2, 0.2, 3)), 0.0);
}

TEST(IntermittentKernels, SeriesWithoutDemandForecastZeros) {
    // Negative zero counts as no demand, so every method here forecasts 0 instead of throwing.
    const std::vector<double> y{0, -0.0, 0, 0, 0, 0};
    for (const IntermittentMethod m : {IntermittentMethod::Croston, IntermittentMethod::Sba,
                                       IntermittentMethod::Tsb, IntermittentMethod::Adida})
        EXPECT_EQ(level_of(m, y, config(0.3, 0.3, 2)), 0.0) << intermittent_method_name(m);
}

TEST(IntermittentKernels, ZeroMethodChecksNothing) {
    // Zero validates nothing: an out-of-range alpha and horizon 0 give an empty forecast.
    EXPECT_TRUE(run_intermittent_method(IntermittentMethod::Zero, {}, 0, config(5.0)).empty());
    // NaN alpha and negative or NaN values are still accepted, and the result is horizon zeros.
    EXPECT_EQ(
        run_intermittent_method(IntermittentMethod::Zero, std::vector<double>{kNaN, -1}, 2, config(kNaN)),
        (std::vector<double>{0, 0}));
}

// Each case fixes what the earlier checks need, so the table pins the order: horizon, alpha, beta
// for TSB only, non-empty values, then each value in index order, finite before non-negative at
// that index.
TEST(IntermittentKernels, ChecksRunInOrder) {
    struct Case {
        IntermittentMethod method;
        std::vector<double> values;
        std::uint64_t horizon;
        double alpha, beta;
        std::string message;
    };
    const auto croston = IntermittentMethod::Croston;
    const auto tsb = IntermittentMethod::Tsb;
    const std::vector<Case> cases{
        {croston, {}, 0, 1.5, 0.0, "intermittent forecast horizon must be positive"},
        {croston, {}, 1, 1.5, 0.0, "alpha must be in (0, 1]"},
        {croston, {1}, 1, 0.0, 0.5, "alpha must be in (0, 1]"},
        {croston, {1}, 1, -0.0, 0.5, "alpha must be in (0, 1]"},
        {croston, {1}, 1, kNaN, 0.5, "alpha must be in (0, 1]"},
        {croston, {1}, 1, 1.0000001, 0.5, "alpha must be in (0, 1]"},
        {tsb, {1}, 1, 0.5, 0.0, "beta must be in (0, 1]"},
        {tsb, {1}, 1, 0.5, kInf, "beta must be in (0, 1]"},
        {croston, {}, 1, 1.0, 0.0, "intermittent forecast requires at least one observation"},
        {croston, {1, kInf, -1}, 1, 1.0, 0.0, "intermittent observation at index 1 must be finite"},
        {tsb, {1, -1, kNaN}, 1, 1.0, 1.0, "intermittent observation at index 1 must be non-negative"},
    };
    // Alpha of -0.0 fails like 0.0, and NaN fails because it is not greater than 0.
    for (const Case& k : cases)
        EXPECT_TRUE(fails_with(
            [&] { run_intermittent_method(k.method, k.values, k.horizon, config(k.alpha, k.beta)); },
            k.message))
            << k.message;
    // Croston never reads beta; a positive subnormal alpha is in range.
    EXPECT_NO_THROW(run_intermittent_method(croston, std::vector<double>{1, -0.0}, 1, config(1.0, 0.0)));
    // 5e-324 is the smallest positive double, so only its sign is required.
    EXPECT_NO_THROW(validate_smoothing_parameter("alpha", 5e-324));
}

TEST(IntermittentKernels, AdidaAndEstimateFailures) {
    // A bucket of 0 is rejected before the length check.
    EXPECT_TRUE(fails_with(
        [] {
            run_intermittent_method(IntermittentMethod::Adida, std::vector<double>{1, 2}, 1,
                                    config(0.5, 0.5, 0));
        },
        "ADIDA bucket_size must be positive"));
    // Three values cannot fill one bucket of 7; the message reports the bucket size and the count.
    EXPECT_TRUE(fails_with(
        [] {
            run_intermittent_method(IntermittentMethod::Adida, std::vector<double>{1, 2, 3}, 1, config(0.5));
        },
        "ADIDA requires at least one complete bucket of 7 observations; got 3"));
    // The direct estimate throws on an all-zero series, unlike run_intermittent_method, which
    // forecasts zeros.
    EXPECT_TRUE(fails_with([] { croston_estimate(std::vector<double>{0, 0}, 0.5); },
                           "intermittent forecast requires at least one non-zero observation"));
}

TEST(IntermittentKernels, HostileHorizonIsAnAllocationFailure) {
    // 2 to the power of 62 doubles cannot be allocated, so the output vector throws
    // std::bad_alloc, even for Zero with no values.
    EXPECT_THROW(run_intermittent_method(IntermittentMethod::Zero, {}, std::uint64_t{1} << 62, config(0.5)),
                 std::bad_alloc);
    EXPECT_THROW(intermittent_demand_forecast(std::vector<double>{1}, std::uint64_t{1} << 62,
                                              IntermittentMethod::Croston, 0.5, 0.5),
                 std::bad_alloc);
}

// ---- validation losses

TEST(IntermittentKernels, ValidationLosses) {
    // Errors 1 and -3 against actuals 2 and 4: rmse sqrt(5), wape 4 / 6, mean actual 3.
    const std::vector<double> actual{2, 4}, forecast{3, 1};
    // Rmse is sqrt((1 + 9) / 2) = sqrt(5).
    EXPECT_DOUBLE_EQ(intermittent_validation_loss(actual, forecast, ForecastObjective::Rmse), std::sqrt(5.0));
    // Wape divides the sum of absolute errors by the sum of absolute actuals: (1 + 3) / (2 + 4).
    EXPECT_DOUBLE_EQ(intermittent_validation_loss(actual, forecast, ForecastObjective::Wape), 4.0 / 6.0);
    // RmseWape averages the rmse divided by the mean actual (3 here) with the wape.
    EXPECT_DOUBLE_EQ(intermittent_validation_loss(actual, forecast, ForecastObjective::RmseWape),
                     (std::sqrt(5.0) / 3.0 + 4.0 / 6.0) * 0.5);

    // An all-zero holdout: wape is the sum of |forecast|; the scaled rmse divides by 1e-12.
    const std::vector<double> zeros{0, 0}, small{0.5, 0.25};
    // Errors 0.5 and 0.25 sum to 0.75, which is reported as the wape when every actual is zero.
    EXPECT_DOUBLE_EQ(intermittent_validation_loss(zeros, small, ForecastObjective::Wape), 0.75);
    // The rmse of errors 0.5 and 0.25 is sqrt(0.3125 / 2).
    const double rmse = std::sqrt((0.25 + 0.0625) / 2.0);
    EXPECT_DOUBLE_EQ(intermittent_validation_loss(zeros, small, ForecastObjective::RmseWape),
                     (rmse / 1e-12 + 0.75) * 0.5);
    // Zero error against an all-zero holdout gives exactly 0, not NaN from the scaled rmse.
    EXPECT_EQ(intermittent_validation_loss(zeros, zeros, ForecastObjective::RmseWape), 0.0);

    // Two actuals against one forecast is rejected.
    EXPECT_TRUE(fails_with(
        [&] { intermittent_validation_loss(actual, std::vector<double>{1}, ForecastObjective::Rmse); },
        "intermittent validation length mismatch"));
}

// ---- the stand-alone forecast

TEST(IntermittentDemandForecast, MethodsAndMessages) {
    // 0, 0, 3, 0, 0, 6: size 3 -> 3.3, interval 3 -> 3; probability ends at 0.1729.
    const std::vector<double> y{0, 0, 3, 0, 0, 6};
    // Horizon 2 with alpha = beta = 0.1 for each method.
    const auto run = [&](IntermittentMethod m) { return intermittent_demand_forecast(y, 2, m, 0.1, 0.1); };
    EXPECT_EQ(run(IntermittentMethod::Croston).size(), 2u);
    // Croston 3.3 / 3 = 1.1, the same at every step.
    EXPECT_NEAR(run(IntermittentMethod::Croston)[1], 1.1, 1e-15);
    EXPECT_NEAR(run(IntermittentMethod::Sba)[0], 1.045, 1e-15);
    // TSB is size times probability: 3.3 * 0.1729.
    EXPECT_NEAR(run(IntermittentMethod::Tsb)[0], 3.3 * 0.1729, 1e-15);

    struct Case {
        std::vector<double> values;
        std::uint64_t horizon;
        IntermittentMethod method;
        double alpha, beta;
        std::string message;
    };
    const auto croston = IntermittentMethod::Croston;
    // Unlike run_intermittent_method, beta is checked here even for Croston, and all values are
    // checked for finiteness before any for sign: {-1, NaN} reports the NaN at index 1, not the -1
    // at index 0.
    const std::vector<Case> cases{
        {{}, 0, croston, 0.0, 0.0, "intermittent demand forecast horizon must be positive"},
        {{1}, 1, croston, 1.5, 0.0, "alpha must be in (0, 1]"},
        {{1}, 1, croston, 0.5, 0.0, "beta must be in (0, 1]"},
        {{}, 1, croston, 0.5, 0.5, "intermittent demand forecast requires at least one observation"},
        {{-1, kNaN}, 1, croston, 0.5, 0.5, "intermittent demand observation at index 1 must be finite"},
        {{0, -1, 2}, 1, croston, 0.5, 0.5, "intermittent demand observation at index 1 must be non-negative"},
        {{0, 0, 0},
         1,
         croston,
         0.5,
         0.5,
         "intermittent demand forecast requires at least one non-zero observation"},
        {{0, 0, 0},
         1,
         IntermittentMethod::Sba,
         0.5,
         0.5,
         "intermittent demand forecast requires at least one non-zero observation"},
        {{0, 0, 0},
         1,
         IntermittentMethod::Tsb,
         0.5,
         0.5,
         "TSB forecast requires at least one non-zero observation"},
    };
    // An all-zero series is rejected by every method here; TSB uses its own message.
    for (const Case& k : cases)
        EXPECT_TRUE(fails_with(
            [&] { intermittent_demand_forecast(k.values, k.horizon, k.method, k.alpha, k.beta); }, k.message))
            << k.message;
}

// ---- the Croston, SBA and TSB forecasters

ForecastFrame two_series() {
    // Series a is the worked series; b has three zero days, so its fitted level is 0.
    return daily({{"a", {0, 0, 5, 0, 0, 3}}, {"b", {0, 0, 0}}});
}

// The forecaster accepts an all-zero series and gives it level 0, where the stand-alone forecast
// throws.
TEST(IntermittentForecasters, FitLevelsAndFlatForecasts) {
    IntermittentForecaster model = IntermittentForecaster::croston(0.1);
    model.fit(two_series());
    ASSERT_TRUE(model.fitted());
    EXPECT_NEAR(model.fitted()->levels.at("a"), 1.6, 1e-15);
    // Series b has no demand, so its level is exactly 0.
    EXPECT_EQ(model.fitted()->levels.at("b"), 0.0);

    const ForecastResult r = model.predict(3);
    ASSERT_EQ(r.predictions().size(), 6u);
    // Forecast days start one day after each series' last row: a ends on 2024-01-06, b on
    // 2024-01-03.
    const std::vector<std::string> days{"2024-01-07", "2024-01-08", "2024-01-09",
                                        "2024-01-04", "2024-01-05", "2024-01-06"};
    for (std::size_t i = 0; i < 6; ++i) {
        const ForecastPrediction& p = r.predictions()[i];
        EXPECT_EQ(p.series_id, i < 3 ? "a" : "b");
        EXPECT_EQ(p.horizon, i % 3 + 1);
        EXPECT_EQ(p.model, "croston");
        // Each step repeats the level, so the forecast is flat per series.
        EXPECT_EQ(p.timestamp, at(days[i]));
        EXPECT_EQ(p.mean, i < 3 ? model.fitted()->levels.at("a") : 0.0);
    }

    IntermittentForecaster sba = IntermittentForecaster::sba(0.1);
    sba.fit(two_series());
    EXPECT_NEAR(sba.fitted()->levels.at("a"), 1.52, 1e-15);
    IntermittentForecaster tsb = IntermittentForecaster::tsb(0.1, 0.1);
    tsb.fit(two_series());
    EXPECT_NEAR(tsb.fitted()->levels.at("a"), 0.82992, 1e-15);
    EXPECT_EQ(tsb.predict(1).predictions()[0].model, "tsb");
}

TEST(IntermittentForecasters, FitChecksInOrder) {
    // A failed fit in this test must leave the model unfitted.
    IntermittentForecaster model = IntermittentForecaster::croston(0.5);
    // A NaN target is reported before the irregular frame.
    EXPECT_TRUE(
        fails_with([&] { model.fit(daily({{"a", {1, kNaN, 2}}}, true, true)); },
                   "croston requires observed finite targets; drop missing target rows or use a model "
                   "that supports allow_missing_targets"));
    // With finite targets the irregular flag is reported.
    EXPECT_TRUE(
        fails_with([&] { model.fit(daily({{"a", {1, 0, 2}}}, false, true)); },
                   "croston requires a regular ForecastFrame; use a regularized frame or a model that "
                   "supports irregular history"));
    // Rows are counted over the whole frame; the first bad row decides the message. Frames read from JSON
    // are taken as written, so an infinite target can reach a fit.
    const auto with_targets = [](double third, double fourth) {
        // Rows 0 and 1 belong to a, rows 2 to 4 to b; the row number in the messages counts over
        // the whole frame.
        ForecastFrame f = daily({{"a", {1, 0}}, {"b", {0, 0, 0}}});
        // Rows 3 and 4 of the frame are b's second and third days.
        f.rows[3].target = third;
        f.rows[4].target = fourth;
        return f;
    };
    // Row 3 is negative and row 4 infinite; the first bad row decides the message.
    EXPECT_TRUE(fails_with([&] { model.fit(with_targets(-2, kInf)); },
                           "intermittent demand target at row 3 must be non-negative"));
    // -inf at row 3 is reported as not finite before its sign is considered.
    EXPECT_TRUE(fails_with([&] { model.fit(with_targets(-kInf, -2)); },
                           "intermittent demand target at row 3 must be finite"));
    // None of the failed fits above created a fit.
    EXPECT_FALSE(model.fitted());
}

TEST(IntermittentForecasters, PredictChecksAndFailedRefitKeepsTheFit) {
    // Horizon first, then the fitted check, whose message names the model.
    IntermittentForecaster model = IntermittentForecaster::sba(0.1);
    EXPECT_TRUE(fails_with([&] { model.predict(0); }, "forecast horizon must be positive"));
    EXPECT_TRUE(fails_with([&] { model.predict(1); }, "sba forecaster must be fitted"));
    model.fit(two_series());
    const std::vector<double> before = means(model.predict(2));
    // Series c has a negative target, so the refit throws.
    EXPECT_ANY_THROW(model.fit(daily({{"c", {1, -1}}})));
    // The earlier fit stays: same forecasts and still two series.
    EXPECT_EQ(means(model.predict(2)), before);
    EXPECT_EQ(model.fitted()->levels.size(), 2u);
}

TEST(IntermittentForecasters, ConstructionAndMetadata) {
    // Each factory validates alpha; TSB with both parameters bad reports alpha first.
    EXPECT_TRUE(fails_with([] { IntermittentForecaster::croston(0.0); }, "alpha must be in (0, 1]"));
    EXPECT_TRUE(fails_with([] { IntermittentForecaster::sba(1.0000001); }, "alpha must be in (0, 1]"));
    EXPECT_TRUE(fails_with([] { IntermittentForecaster::tsb(0.0, 0.0); }, "alpha must be in (0, 1]"));
    EXPECT_TRUE(fails_with([] { IntermittentForecaster::tsb(1.0, 0.0); }, "beta must be in (0, 1]"));

    // Before fit series_count is null; keys are alphabetical and TSB includes beta.
    EXPECT_EQ(json::to_text(IntermittentForecaster::tsb(0.2, 0.2).metadata(), json::Layout::Compact),
              R"({"alpha":0.2,"beta":0.2,"model":"tsb","series_count":null})");
    IntermittentForecaster model = IntermittentForecaster::croston(1.0);
    model.fit(two_series());
    // Croston metadata has no beta key; series_count is the number of fitted series.
    EXPECT_EQ(json::to_text(model.metadata(), json::Layout::Compact),
              R"({"alpha":1.0,"model":"croston","series_count":2})");
}

// ---- the selector

TEST(IntermittentSelector, ConstructionChecksInOrder) {
    // Each call fixes one more field, pinning the order alpha, beta, bucket size, validation
    // window.
    EXPECT_TRUE(fails_with(
        [] { IntermittentDemandForecaster::create(config(0.0, 0.0, 0, ForecastObjective::Wape, 0)); },
        "alpha must be in (0, 1]"));
    EXPECT_TRUE(fails_with(
        [] { IntermittentDemandForecaster::create(config(0.5, 0.0, 0, ForecastObjective::Wape, 0)); },
        "beta must be in (0, 1]"));
    EXPECT_TRUE(fails_with(
        [] { IntermittentDemandForecaster::create(config(0.5, 0.5, 0, ForecastObjective::Wape, 0)); },
        "intermittent demand ADIDA bucket_size must be positive"));
    // An explicit window of 0 is rejected at construction; an empty one is not.
    EXPECT_TRUE(fails_with(
        [] { IntermittentDemandForecaster::create(config(0.5, 0.5, 7, ForecastObjective::Wape, 0)); },
        "intermittent demand validation_window must be positive"));
}

TEST(IntermittentSelector, ChoosesByHoldoutAndRefitsOnTheWholeSeries) {
    // Shortest history 12: holdout 2. Training [0, 0, 2, 0 x 7], holdout [1, 1], alpha = beta = 0.5:
    // zero wape 1; croston 2/3 -> wape 1/3; sba 0.5 -> 0.5; tsb 2 * 0.5^8 -> 0.9921875; adida drops the
    // demand (offset 3) -> 1. Croston wins; on all 12 values size 2 -> 1.5 -> 1.25, interval 3 -> 5.5
    // -> 3.25.
    const std::vector<double> a{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 1};
    // A training part without demand: only zero, loss 6 / 6 against [3, 3].
    const std::vector<double> b{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3};
    // Config defaults: bucket 7, Wape, window chosen from the data.
    IntermittentDemandForecaster model = IntermittentDemandForecaster::create(config(0.5, 0.5));
    EXPECT_EQ(model.kind_name(), "intermittent_demand");
    model.fit(daily({{"a", a}, {"b", b}}));
    // Shortest history 12 gives a holdout of 2, matching the table in the holdout-length test.
    EXPECT_EQ(model.validation_window_used(), 2u);

    const IntermittentSelection& sa = model.fitted()->selections.at("a");
    EXPECT_EQ(sa.method, IntermittentMethod::Croston);
    EXPECT_NEAR(sa.validation_loss, 1.0 / 3.0, 1e-15);
    EXPECT_NEAR(sa.level, 1.25 / 3.25, 1e-15);
    // Nine zeros of 12 values: 0.75; the fraction counts the whole series, not only the training
    // part.
    EXPECT_EQ(sa.zero_fraction, 0.75);

    const IntermittentSelection& sb = model.fitted()->selections.at("b");
    EXPECT_EQ(sb.method, IntermittentMethod::Zero);
    EXPECT_EQ(sb.level, 0.0);
    EXPECT_EQ(sb.validation_loss, 1.0);
    // Eleven zeros of 13 values.
    EXPECT_EQ(sb.zero_fraction, 11.0 / 13.0);

    const ForecastResult r = model.predict(2);
    ASSERT_EQ(r.predictions().size(), 4u);
    EXPECT_EQ(r.predictions()[0].model, "intermittent_demand");
    // Series a has 12 days ending 2024-01-12, so horizon 2 is 2024-01-14.
    EXPECT_EQ(r.predictions()[1].timestamp, at("2024-01-14"));
    // Series b has 13 days, so its horizon 2 falls a day later.
    EXPECT_EQ(r.predictions()[3].timestamp, at("2024-01-15"));
    EXPECT_EQ(means(r), (std::vector<double>{sa.level, sa.level, 0.0, 0.0}));
}

TEST(IntermittentSelector, EqualLossesGoToTheSmallerCode) {
    // Training [5, 0 x 7] (holdout 2 of 10): ADIDA drops the 5 and forecasts zeros, tying zero at loss 0
    // against the all-zero holdout; zero is evaluated first and adida last, and zero must win.
    IntermittentDemandForecaster model = IntermittentDemandForecaster::create(config(0.5, 0.5));
    // Every forecast against the zero holdout [0, 0] is scored; both zero and ADIDA reach 0.
    model.fit(daily({{"a", {5, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}));
    const IntermittentSelection& s = model.fitted()->selections.at("a");
    EXPECT_EQ(s.method, IntermittentMethod::Zero);
    EXPECT_EQ(s.validation_loss, 0.0);
    // With alpha = beta = 1 and two demands closing the training part, croston (size 3 over interval 1) and
    // tsb (size 3 times probability 1) both forecast 3 against the holdout [3]; tsb is scored first, croston
    // has the smaller code. Sba forecasts 1.5, zero 0; adida needs 7 training values.
    const IntermittentSelection tie =
        select_intermittent_method(std::vector<double>{0, 0, 2, 3, 3}, 1, config(1.0, 1.0));
    // Croston and TSB tie at 0; the winner is Croston.
    EXPECT_EQ(tie.method, IntermittentMethod::Croston);
    EXPECT_EQ(tie.validation_loss, 0.0);
    EXPECT_EQ(tie.level, 3.0);
    // Without the bucket candidate, croston/sba/tsb all lose to zero: the same winner through another route.
    const IntermittentSelection direct =
        select_intermittent_method(std::vector<double>{5, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, config(0.5, 0.5, 9));
    // Bucket 9 is larger than the eight training values.
    EXPECT_EQ(direct.method, IntermittentMethod::Zero);
}

TEST(IntermittentSelector, HoldoutLengthFollowsTheShortestHistory) {
    struct Case {
        std::size_t rows;
        std::uint64_t window;
    };
    // Each pair is the length of series a and the expected holdout; every case matches the
    // shortest length divided by 5, rounded down, kept between 1 and 8 (39 gives 7, 80 gives 8, 2
    // gives 1).
    for (const Case k : std::vector<Case>{{2, 1}, {9, 1}, {10, 2}, {14, 2}, {39, 7}, {40, 8}, {80, 8}}) {
        IntermittentDemandForecaster model = IntermittentDemandForecaster::create(config(0.5));
        std::vector<double> y(k.rows, 0.0);
        y[0] = 1.0;
        // Series b is five rows longer, so a always sets the shortest history.
        model.fit(daily({{"a", y}, {"b", std::vector<double>(k.rows + 5, 1.0)}}));
        EXPECT_EQ(model.validation_window_used(), k.window) << k.rows;
    }
}

TEST(IntermittentSelector, FitFailuresChangeNothing) {
    // A fixed validation window of 3 with the Rmse objective.
    IntermittentDemandForecaster model =
        IntermittentDemandForecaster::create(config(0.5, 0.5, 7, ForecastObjective::Rmse, 3));
    EXPECT_TRUE(fails_with([&] { model.predict(0); }, "forecast horizon must be positive"));
    EXPECT_TRUE(fails_with([&] { model.predict(1); }, "intermittent demand forecaster must be fitted"));
    EXPECT_TRUE(
        fails_with([&] { model.fit(daily({{"a", {1, kNaN, 0}}}, true)); },
                   "intermittent_demand requires observed finite targets; drop missing target rows or use "
                   "a model that supports allow_missing_targets"));
    // Series b has one row, which fails before the window is compared with it.
    EXPECT_TRUE(
        fails_with([&] { model.fit(daily({{"a", {1, 2, 3, 4}}, {"b", {1}}})); },
                   "intermittent demand selection requires at least two rows per series for a real holdout"));
    // Every series needs more rows than the window: b has exactly 3.
    EXPECT_TRUE(fails_with([&] { model.fit(daily({{"a", {1, 2, 3, 4}}, {"b", {1, 0, 1}}})); },
                           "intermittent demand validation_window must be smaller than every series history; "
                           "minimum history is 3, got 3"));
    // Squares of the huge holdout overflow the rmse; zero is scored first.
    EXPECT_TRUE(fails_with([&] { model.fit(daily({{"a", {1, 0, 1, 0, 1e300, 1e300, 1e300}}})); },
                           "intermittent demand method zero produced a non-finite validation loss"));
    // A default frame has no series.
    EXPECT_TRUE(fails_with([&] { model.fit(ForecastFrame{}); },
                           "intermittent demand selection requires at least one series"));
    EXPECT_FALSE(model.fitted());

    // Six rows with window 3 fit.
    model.fit(daily({{"a", {0, 1, 0, 2, 0, 0}}}));
    const std::string before = json::to_text(model.metadata(), json::Layout::Compact);
    // Three rows equal the window, so the refit fails.
    EXPECT_ANY_THROW(model.fit(daily({{"a", {0, 1, 0}}})));
    EXPECT_EQ(json::to_text(model.metadata(), json::Layout::Compact), before);
    // The window stays the configured 3 from the earlier fit.
    EXPECT_EQ(model.validation_window_used(), 3u);
}

TEST(IntermittentSelector, Metadata) {
    IntermittentDemandForecaster model =
        IntermittentDemandForecaster::create(config(0.2, 0.3, 7, ForecastObjective::RmseWape));
    // Before fit, series and validation_window are null; an unset window stays null, not a
    // default.
    EXPECT_EQ(json::to_text(model.metadata(), json::Layout::Compact),
              R"({"adida_bucket_size":7,"alpha":0.2,"beta":0.3,"model":"intermittent_demand",)"
              R"("objective":"rmse_wape","series":null,"validation_window":null})");
    // [0, 0, 0, 4]: holdout 1 after an all-zero training part, so zero; rmse 4 over mean 4 is 1, wape 4 / 4.
    model.fit(daily({{"s", {0, 0, 0, 4}}}));
    // Four rows give window 1; the zero method is recorded with level 0 and the series' zero
    // fraction 3 / 4.
    EXPECT_EQ(json::to_text(model.metadata(), json::Layout::Compact),
              R"({"adida_bucket_size":7,"alpha":0.2,"beta":0.3,"model":"intermittent_demand",)"
              R"("objective":"rmse_wape","series":[{"level":0.0,"method":"zero","series_id":"s",)"
              R"("validation_loss":1.0,"zero_fraction":0.75}],"validation_window":1})");
}

} // namespace
} // namespace zandrel::core

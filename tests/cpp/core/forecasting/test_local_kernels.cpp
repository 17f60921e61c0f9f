/*
 * Unit tests for the local forecasting kernels, covering normal quantiles and residual intervals,
 * forecast row keys, the local linear trend Kalman step, ETS and theta point forecasts, candidate
 * tie-breaking and score rows, holdout window sizing, adjacency scans, and the local config
 * validators. Each test calls the free functions directly on small hand-built inputs, so every
 * expected value can be traced by hand. Failures are checked with fails_with against the exact
 * error text, which fixes both the wording and which rule is reported first.
 */
#include "core/forecasting/local/local_config.h"
#include "core/forecasting/local/local_kernels.h"
#include "core/forecasting/local/local_steps.h"
#include "core/forecasting/piecewise/piecewise_config.h"
#include "core/utilities/kalman.h"
#include "forecast_test_support.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::fails_with;
using testing::row;

// Shared non-finite inputs for the boundary and rejection cases below.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NormalQuantile, MatchesKnownQuantilesInEveryRegion) {
    EXPECT_EQ(inverse_normal_cdf(0.5), 0.0);
    // Reference values of the standard normal quantile; the approximation is good to about 1e-9 relative.
    const std::pair<double, double> cases[] = {{0.975, 1.959963984540054},  {0.01, -2.326347874040841},
                                               {0.001, -3.090232306167814}, {0.9, 1.2815515655446004},
                                               {0.99, 2.326347874040841},   {0.2, -0.8416212335729143}};
    for (const auto& [p, z] : cases)
        EXPECT_NEAR(inverse_normal_cdf(p), z, 1e-8) << p;
    // The boundaries map to infinities, and p below 0 also gives negative infinity instead of
    // failing.
    EXPECT_EQ(inverse_normal_cdf(0.0), -kInf);
    EXPECT_EQ(inverse_normal_cdf(-1.0), -kInf);
    EXPECT_EQ(inverse_normal_cdf(1.0), kInf);
    // NaN passes through rather than being treated as out of range.
    EXPECT_TRUE(std::isnan(inverse_normal_cdf(kNaN)));
}

TEST(SampleIntervals, InterpolateTheSortedSampleAroundTheCentre) {
    const std::vector<double> sample{-2, -1, 0, 1, 2};
    // Linear interpolation over n - 1 = 4 gaps: position 0.1 * 4 = 0.4 lies between -2 and -1,
    // giving -2 + 0.4 = -1.6.
    EXPECT_NEAR(sample_quantile(sample, 0.1), -1.6, 1e-12);
    EXPECT_NEAR(sample_quantile(sample, 0.9), 1.6, 1e-12);
    // A negative probability clamps to the smallest value.
    EXPECT_EQ(sample_quantile(sample, -3.0), -2.0);
    EXPECT_EQ(sample_quantile(sample, 0.5), 0.0);
    // Level 0.8 reads the 0.1 and 0.9 quantiles (-1.6 and 1.6) and adds them to the centre 10,
    // giving 8.4 and 11.6.
    const Interval i = residual_quantile_interval(sample, 10.0, 0.0, 0.8);
    EXPECT_NEAR(i.lower, 8.4, 1e-12);
    EXPECT_NEAR(i.upper, 11.6, 1e-12);
    const std::vector<double> one{0.5};
    // A single residual collapses both bounds onto centre plus residual when the scale is zero.
    const Interval single = residual_quantile_interval(one, 10.0, 0.0, 0.9);
    EXPECT_EQ(single.lower, 10.5);
    EXPECT_EQ(single.upper, 10.5);
    // With a scale the interval widens by z on each side.
    const Interval wide = residual_quantile_interval(one, 10.0, 2.0, 0.95);
    EXPECT_NEAR(wide.upper - wide.lower, 4.0 * 1.959963984540054, 1e-7);
    // An empty sample yields NaN bounds even when a scale is given.
    const Interval empty = residual_quantile_interval({}, 10.0, 1.0, 0.8);
    EXPECT_TRUE(std::isnan(empty.lower) && std::isnan(empty.upper));
}

TEST(ForecastRowKey, JoinsIdTimeAndStepLikeItsJsonForm) {
    Timestamp stamp = testing::at("2024-01-02 03:00:00");
    stamp.nanos = 500'000'000; // the key keeps whole seconds
    // The fields are joined by the 0x1f unit separator, and the horizon is written in decimal.
    const std::string key = forecast_row_key("s1", stamp, 3);
    EXPECT_EQ(key, "s1\x1f"
                   "2024-01-02T03:00:00\x1f"
                   "3");
    // A JSON row with the same fields, and the horizon as an unsigned integer, must produce the
    // identical key.
    json::Value row = json::Value::sorted({{"series_id", json::Value("s1")},
                                           {"timestamp", json::Value("2024-01-02T03:00:00")},
                                           {"horizon", json::Value::u64(3)}});
    EXPECT_EQ(forecast_row_key_from_json(row), "s1\x1f"
                                               "2024-01-02T03:00:00\x1f"
                                               "3");
    // A missing timestamp leaves an empty field, and a fractional horizon of 2.5 is written as 0.
    json::Value partial =
        json::Value::sorted({{"series_id", json::Value("s1")}, {"horizon", json::Value::f64(2.5)}});
    EXPECT_EQ(forecast_row_key_from_json(partial), "s1\x1f\x1f"
                                                   "0");
}

TEST(LocalLinearTrendStep, AddsTrendDisturbancesAndClampsRoundingNoise) {
    const KalmanConfig q{0.0, 1.0, 0.5};
    // Mean is 10 + 3 * 2 = 16. With trend variance 1, the trend disturbances contribute 1 + 4 = 5.
    const KalmanForecastStep s3 = llt_kalman_forecast_step(3, 10.0, 2.0, Covariance2{}, q, 1.0);
    EXPECT_EQ(s3.mean, 16.0);
    EXPECT_DOUBLE_EQ(s3.variance, 5.0 + 0.5); // 1 + 4 trend disturbances, plus the observation variance
    // The upper bound lies exactly one standard deviation, sqrt(5.5), above the mean with the last
    // argument 1.0.
    EXPECT_DOUBLE_EQ(s3.upper - s3.mean, std::sqrt(5.5));
    const KalmanConfig flat{0.0, 0.0, 2.0};
    // With no level or trend variance and zero covariance, every step's variance is only the
    // observation variance.
    for (std::uint64_t h = 1; h <= 3; ++h)
        EXPECT_EQ(llt_kalman_forecast_step(h, 0.0, 0.0, Covariance2{}, flat, 1.0).variance, 2.0);
    // P00 + 2 P01 + P11 at h = 1: 1 - 1 - 1e-20 lies within the tolerance of the largest entry (1).
    const KalmanForecastStep clamped =
        llt_kalman_forecast_step(1, 0.0, 0.0, Covariance2{1.0, -0.5, -0.5, -1e-20}, flat, 1.0);
    EXPECT_EQ(clamped.variance, 2.0);
    EXPECT_TRUE(fails_with(
        [&] {
            // At -1e-10 the sum falls outside the tolerance, and the message prints the offending
            // value.
            llt_kalman_forecast_step(1, 0.0, 0.0, Covariance2{1.0, -0.5, -0.5, -1e-10}, flat, 1.0);
        },
        "kalman forecast state variance is negative (-0.0000000001); covariance inputs are invalid or "
        "numerically unstable"));
    EXPECT_TRUE(fails_with(
        [&] {
            // An infinite covariance entry is rejected before any sign check.
            llt_kalman_forecast_step(1, 0.0, 0.0, Covariance2{kInf, 0, 0, 0}, flat, 1.0);
        },
        "kalman forecast state variance must be finite"));
}

TEST(ExponentialSmoothingForecast, DampsTheTrendAndCyclesThePattern) {
    EtsState damped{10.0, 2.0, 0.5, {}, 0};
    // Damped trend: h = 1 gives 10 + 2 * 0.5 = 11, and h = 2 gives 10 + 2 * (0.5 + 0.25) = 11.5.
    EXPECT_EQ(ets_point_forecast(damped, 1), 11.0);
    EXPECT_EQ(ets_point_forecast(damped, 2), 11.5);
    // 0.5 + 0.25 + 0.125 = 0.875. With phi = 1 the multiplier is simply h.
    EXPECT_EQ(damped_trend_multiplier(0.5, 3), 0.875);
    EXPECT_EQ(damped_trend_multiplier(1.0, 7), 7.0);
    // The closed form agrees with the explicit sum phi + phi^2 + ... + phi^h.
    double sum = 0.0, power = 1.0;
    for (int h = 1; h <= 40; ++h) {
        power *= 0.93;
        sum += power;
        EXPECT_NEAR(damped_trend_multiplier(0.93, h), sum, 1e-12);
    }
    const std::vector<double> pattern{100, 200, 300, 400};
    // Level and trend are zero, so each forecast is a pattern entry. With phase 1, step h reads
    // index h mod 4, so h = 4 wraps back to 100.
    EtsState seasonal{0.0, 0.0, 1.0, pattern, 1};
    const double expected[] = {200, 300, 400, 100, 200};
    for (std::uint64_t h = 1; h <= 5; ++h)
        EXPECT_EQ(ets_point_forecast(seasonal, h), expected[h - 1]);
}

TEST(ThetaForecastKernel, AddsTheDriftShareAndTheSeasonalIndex) {
    // A third field of 1.0 adds no drift, so the forecast stays at the first field for any
    // horizon.
    ThetaState flat{3.125, 1.0, 1.0, 0.5, 4, {}, 4};
    EXPECT_EQ(theta_point_forecast(flat, std::nullopt, 1), 3.125);
    EXPECT_EQ(theta_point_forecast(flat, std::nullopt, 9), 3.125);
    // Changing only the third field to 2.0 adds a drift share. At h = 1 this gives 3.125 + 0.5 *
    // 1.875 = 4.0625, and each further step adds 0.5.
    ThetaState drift{3.125, 1.0, 2.0, 0.5, 4, {}, 4};
    for (std::uint64_t h = 1; h <= 3; ++h)
        EXPECT_DOUBLE_EQ(theta_point_forecast(drift, std::nullopt, h),
                         3.125 + 0.5 * ((h - 1.0) + 2.0 - 0.0625 * 2.0));
    const std::vector<double> pattern{1.5, 0.5};
    ThetaState seasonal = drift;
    seasonal.pattern = pattern;
    seasonal.phase = 3; // step 1 reads index (0 + 3) mod 2 = 1
    const auto mult = ThetaSeasonality::multiplicative(2);
    const auto add = ThetaSeasonality::additive(2);
    // Multiplicative seasonality scales the unseasoned value: step 1 reads index 1 (0.5), and step
    // 2 reads index 0 (1.5) on 4.5625.
    EXPECT_DOUBLE_EQ(theta_point_forecast(seasonal, mult, 1), 4.0625 * 0.5);
    EXPECT_DOUBLE_EQ(theta_point_forecast(seasonal, mult, 2), 4.5625 * 1.5);
    // Additive seasonality adds the same index value instead of multiplying by it.
    EXPECT_DOUBLE_EQ(theta_point_forecast(seasonal, add, 1), 4.0625 + 0.5);
    // A seasonal configuration over a state without a pattern forecasts the unseasoned value.
    EXPECT_DOUBLE_EQ(theta_point_forecast(drift, mult, 1), 4.0625);
}

TEST(ThetaForecastKernel, InSampleForecastsStartFromTheFirstValue) {
    const std::vector<double> y{1, 2, 3, 4}, smoothed{1, 1, 1.5, 2.25};
    const std::vector<double> f = theta_in_sample_forecasts(y, smoothed, 0.5, 2.0);
    // b_1 = 0; b_2 = b_3 = 1 and the drift share is (1 - 0.5^j) / 0.5 / 2.
    EXPECT_EQ(f, (std::vector<double>{1, 1, 2.25, 3.125}));
}

TEST(CandidateSelection, BreaksTiesByParametersThenGridOrder) {
    const std::vector<OptimizedThetaCandidate> theta{
        {2.0, 0.5, 1.0}, {1.0, 0.5, 1.0}, {1.0, 0.2, 1.0}, {1.0, 0.2, 1.0}, {3.0, 0.1, 1.5}};
    // Fields read as theta, alpha, mse. Among the four with MSE 1.0 the smallest theta and alpha
    // win, and of the two identical candidates the earlier one is returned.
    EXPECT_EQ(&select_optimized_theta_candidate(theta), &theta[2]);
    const std::vector<OptimizedThetaCandidate> lower{{2.0, 0.5, 1.0}, {3.0, 0.9, 0.5}};
    // A lower MSE wins even with larger theta and alpha.
    EXPECT_EQ(&select_optimized_theta_candidate(lower), &lower[1]);

    const std::vector<AutoEtsCandidate> ets{
        {0.2, 0.5, 0.1, 1.0, 2.0}, {0.1, 0.3, 0.1, 1.0, 2.0},          {std::nullopt, 0.3, 0.1, 1.0, 2.0},
        {0.0, 0.3, 0.1, 0.9, 2.0}, {std::nullopt, 0.3, 0.1, 0.9, 2.0}, {std::nullopt, 0.3, 0.1, 0.9, 2.0}};
    // All MSEs tie at 2.0. An absent gamma sorts before gamma 0.0 at equal alpha and phi, and the
    // first of the duplicates wins.
    EXPECT_EQ(&select_auto_ets_candidate(ets), &ets[4]); // smaller alpha, then phi, then absent gamma first
    // Score rows keep input order and print their keys in sorted order.
    EXPECT_EQ(json::to_text(optimized_theta_score_rows(lower), json::Layout::Compact),
              R"([{"alpha":0.5,"mse":1.0,"theta":2.0},{"alpha":0.9,"mse":0.5,"theta":3.0}])");
    EXPECT_EQ(json::to_text(auto_ets_score_rows(std::span(ets).first(1)), json::Layout::Compact),
              R"([{"alpha":0.5,"beta":0.1,"damping_phi":1.0,"gamma":0.2,"mse":2.0}])");
    // An absent gamma is written as JSON null.
    EXPECT_EQ(json::to_text(auto_ets_score_rows(std::span(ets).subspan(2, 1)), json::Layout::Compact),
              R"([{"alpha":0.3,"beta":0.1,"damping_phi":1.0,"gamma":null,"mse":2.0}])");
}

TEST(CandidateSelection, ScoreKeysCompareComponentByComponent) {
    EXPECT_EQ(compare_score_keys({1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}), std::weak_ordering::equivalent);
    // The first differing component decides, regardless of the later ones.
    EXPECT_EQ(compare_score_keys({1, 2, 3, 4, 5}, {1, 2, 4, 0, 0}), std::weak_ordering::less);
    EXPECT_EQ(compare_score_keys({0, 9, 9, 9, 9}, {-1, 0, 0, 0, 0}), std::weak_ordering::greater);
    // Even a NaN after the deciding component fails the search.
    EXPECT_TRUE(fails_with(
        [] {
            compare_score_keys({0, 1, 2, 3, kNaN}, {1, 1, 2, 3, 4});
        },
        "auto_kalman candidate scores must be finite"));
}

TEST(HoldoutWindow, FollowsTheShortestSeries) {
    // Rows are default-constructed, so only the series counts and lengths vary between calls.
    auto histories = [](std::initializer_list<std::size_t> lengths) {
        SeriesHistories h;
        char id = 'a';
        for (std::size_t n : lengths)
            h[std::string(1, id++)] = std::vector<ForecastRow>(n);
        return h;
    };
    // The shortest length decides: 10 / 5 = 2.
    EXPECT_EQ(holdout_window(histories({10, 30}), 2, "m"), 2u);
    // Lengths 50 and 60 both give 8, so with second argument 2 the window stops growing there.
    EXPECT_EQ(holdout_window(histories({50}), 2, "m"), 8u);
    EXPECT_EQ(holdout_window(histories({60}), 2, "m"), 8u);
    // Length 4 still yields 1, while length 2 leaves nothing beyond the second argument and yields
    // 0.
    EXPECT_EQ(holdout_window(histories({4}), 2, "m"), 1u);
    EXPECT_EQ(holdout_window(histories({2, 9}), 2, "m"), 0u);
    EXPECT_EQ(holdout_window(histories({26}), 24, "m"), 2u); // min(g - r, g / 5)
    // An empty history map fails, naming the model in the message.
    EXPECT_TRUE(fails_with([&] { holdout_window(histories({}), 2, "optimized_theta"); },
                           "optimized_theta requires at least one series for validation"));
    EXPECT_TRUE(fails_with(
        [&] {
            // With second argument 24, a shortest series of 5 rows fails, and the message reports
            // that minimum.
            holdout_window(histories({30, 5}), 24, "auto_ets");
        },
        "auto_ets requires more than 24 rows per series for a real holdout; minimum history is 5"));
    // A zero count fails instead of dividing by zero.
    EXPECT_TRUE(fails_with([] { finish_holdout_mean(0.0, 0, "auto_ets"); },
                           "auto_ets validation produced no held-out forecasts"));
    // An infinite sum fails even when the count is positive.
    EXPECT_TRUE(fails_with([] { finish_holdout_mean(kInf, 3, "optimized_theta"); },
                           "optimized_theta validation MSE must be finite"));
}

TEST(SequenceScans, FindNamesAndAdjacentRepeats) {
    const std::vector<std::string> names{"b", "a", "c"};
    EXPECT_TRUE(find_name(names, "a"));
    // Name lookup is case-sensitive and does not require sorted input.
    EXPECT_FALSE(find_name(names, "A"));
    EXPECT_FALSE(has_adjacent_duplicate_names(std::vector<std::string>{"a", "b", "c"}));
    // Only neighbours are compared, so a repeat must be adjacent to count.
    EXPECT_TRUE(has_adjacent_duplicate_names(std::vector<std::string>{"a", "b", "b"}));
    const Timestamp t = testing::at("2024-01-01");
    EXPECT_TRUE(has_adjacent_duplicate_timestamps(std::vector<Timestamp>{t, t}));
    // Timestamps differing only in nanoseconds are distinct.
    EXPECT_FALSE(has_adjacent_duplicate_timestamps(std::vector<Timestamp>{t, Timestamp{t.seconds, 1}}));
    // A gap of 1e-13 counts as close while 1e-11 does not, so the closeness threshold lies between
    // them.
    EXPECT_TRUE(has_adjacent_close_values(std::vector<double>{0.1, 0.5, 0.5 + 1e-13}));
    EXPECT_FALSE(has_adjacent_close_values(std::vector<double>{0.1, 0.5, 0.5 + 1e-11}));
}

TEST(LocalConfigs, ThetaAndEtsChecksReportTheFirstBrokenRule) {
    EXPECT_NO_THROW(check_theta_parameters(1.0, 1.0));
    // Subnormals such as 5e-324 and 1e-320 are positive and finite, but their reciprocals overflow
    // to infinity, so they are rejected too.
    for (double theta : {0.0, -0.0, -1.0, kNaN, kInf, 5e-324, 1e-320})
        EXPECT_TRUE(fails_with([&] { check_theta_parameters(theta, 2.0); },
                               "theta must be a positive finite value with a finite reciprocal"))
            << theta;
    // Alpha excludes 0 but includes 1.
    for (double alpha : {0.0, 1.5, kNaN})
        EXPECT_TRUE(
            fails_with([&] { check_theta_parameters(2.0, alpha); }, "alpha must be finite and in (0, 1]"));
    // A period of 1 is rejected at construction.
    EXPECT_TRUE(fails_with([] { ThetaSeasonality::additive(1); },
                           "season_length must be greater than 1 for theta seasonality"));
    EXPECT_EQ(ThetaSeasonality::multiplicative(12).period, 12u);

    // Beta -0.0 passes the [0, 1] check because it compares equal to 0.
    EXPECT_NO_THROW(check_ets_parameters(std::nullopt, std::nullopt, 1.0, -0.0, 1.0));
    // Gamma 0.0 is accepted, since its interval is closed, when paired with season length 2.
    EXPECT_NO_THROW(check_ets_parameters(0.0, 2, 0.5, 0.1, 0.5));
    // Arguments run gamma, season_length, alpha, beta, damping_phi. The first case breaks alpha,
    // beta and phi yet reports alpha, which pins the check order.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[] { check_ets_parameters(std::nullopt, std::nullopt, 0.0, 2.0, 0.0); },
         "alpha must be finite and in (0, 1]"},
        {[] { check_ets_parameters(std::nullopt, std::nullopt, 0.5, 1.1, 0.0); },
         "beta must be finite and in [0, 1]"},
        {[] { check_ets_parameters(std::nullopt, std::nullopt, 0.5, 0.1, 0.0); },
         "damping_phi must be finite and in (0, 1]"},
        {[] { check_ets_parameters(1.5, std::nullopt, 0.5, 0.1, 1.0); },
         "gamma must be finite and in [0, 1]"},
        {[] { check_ets_parameters(0.2, std::nullopt, 0.5, 0.1, 1.0); }, "ETS gamma requires season_length"},
        {[] { check_ets_parameters(0.2, 1, 0.5, 0.1, 1.0); }, "ETS season_length must be greater than 1"},
        {[] { check_ets_parameters(std::nullopt, 12, 0.5, 0.1, 1.0); }, "ETS season_length requires gamma"},
        {[] { seasonal_history_requirement(std::numeric_limits<std::uint64_t>::max() / 2 + 1, "auto_ets"); },
         "auto_ets seasonal history requirement overflowed usize"},
    };
    for (const auto& [f, message] : cases)
        EXPECT_TRUE(fails_with(f, message)) << message;
    // Without a season the requirement is 2 rows. Otherwise it is twice the season length: 12
    // gives 24.
    EXPECT_EQ(seasonal_history_requirement(std::nullopt, "x"), 2u);
    EXPECT_EQ(seasonal_history_requirement(12, "x"), 24u);
}

TEST(LocalConfigs, ArimaAndKalmanSettingsAreBounded) {
    // Cases breaking several bounds report the earliest, so the checks run p, then d, then q.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[] { ArimaConfig::create(9, 3, 0); }, "ARIMA p must be <= 8"},
        {[] { ArimaConfig::create(8, 3, 9); }, "ARIMA d must be <= 2"},
        {[] { ArimaConfig::create(8, 2, 9); }, "ARIMA q must be <= 8"},
        {[] { AutoArimaConfig::create(3, 3, 2); }, "max_d must be <= 2 for auto_arima"},
        {[] { AutoArimaConfig::create(9, 3, 9); }, "max_p must be <= 8 for auto_arima"},
        {[] { AutoArimaConfig::create(8, 2, 9); }, "max_q must be <= 8 for auto_arima"},
        {[] { LocalLevelKalmanConfig::create(0.05, 0.0); },
         "observation_variance must be positive and finite"},
        {[] {
             // A NaN in the second slot is reported as the trend variance.
             validate_kalman_variances({0.05, kNaN, 1.0});
         },
         "trend_process_variance must be positive and finite"},
        {[] { AutoKalmanConfig::create({}, {}, {1.0}, std::nullopt); },
         "auto_kalman level_process_variance_grid must not be empty"},
        {[] { AutoKalmanConfig::create({1.0}, {0.0}, {}, std::nullopt); },
         "auto_kalman trend_process_variance_grid values must be positive finite numbers"},
        {[] { AutoKalmanConfig::create({1.0}, {1.0}, {1.0}, 0); },
         "auto_kalman validation_window must be positive when provided"},
        {[] { AutoLocalLevelKalmanConfig::create({0.1}, {-1.0}, std::nullopt); },
         "auto_kalman observation_variance_grid values must be positive finite numbers"},
        {[] { AutoLocalLevelKalmanConfig::create({0.1}, {1.0}, 0); },
         "auto_local_level_kalman validation_window must be positive when provided"},
    };
    for (const auto& [f, message] : cases)
        EXPECT_TRUE(fails_with(f, message)) << message;
    // The bounds are inclusive: p = 8, d = 2 and q = 8 are accepted.
    const ArimaConfig arima = ArimaConfig::create(8, 2, 8);
    EXPECT_EQ(arima.q, 8u);
    const AutoKalmanConfig bank = AutoKalmanConfig::bank_default();
    EXPECT_EQ(bank.trend_process_variance_grid, (std::vector<double>{0.0001, 0.001, 0.005, 0.01}));
    // The bank default leaves the validation window unset.
    EXPECT_FALSE(bank.validation_window);
    // An explicit positive window is stored as given.
    EXPECT_EQ(AutoLocalLevelKalmanConfig::create({0.1}, {1.0}, 3).validation_window, 3u);
    EXPECT_EQ(AutoLocalLevelKalmanConfig::bank_default().observation_variance_grid,
              (std::vector<double>{0.1, 0.5, 1.0, 2.0}));
}

} // namespace
} // namespace zandrel::core

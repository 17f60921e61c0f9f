/*
 * Exercises the local ARIMA and Kalman forecasting pieces and the ordered task runner through
 * their public functions. fit_arima_series turns one series' rows into an ArimaSeriesFit with
 * coefficients, intercept, differenced values, a tail of levels and differences, and residuals,
 * which forecast_arima_series extends step by step. ArimaForecaster fits every series of a frame
 * and leaves its fitted state empty when the fit is rejected. check_arima_coefficient_guard reads
 * such a fitted state and applies the stationarity and invertibility checks, but only under
 * conditions on coefficient size, differencing order and series length. The Kalman cases pin
 * holdout sizing, the tie-breaking order between candidate scores and the JSON score rows, and the
 * runner cases pin which error surfaces when several tasks fail.
 */
#include "core/forecasting/local/arima.h"
#include "core/forecasting/local/kalman_forecasters.h"
#include "core/forecasting/local/local_steps.h"
#include "forecast_test_support.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::daily;
using testing::fails_with;
using testing::means;

// Compact layout gives one-line text, so whole score documents can be compared as strings; the
// expected strings below list keys alphabetically rather than in struct field order.
std::string text(const json::Value& v) {
    return json::to_text(v, json::Layout::Compact);
}

TEST(ArimaPolynomials, StationarityAndInvertibility) {
    // A NaN coefficient must make both checks return false rather than throw.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> coefficients;
        bool stationary;
    };
    // Each row lists φ1, φ2, ... of 1 - φ1 z - φ2 z^2 - ...; the empty list is the constant 1 and
    // counts as stationary. The two hex-float cases, 1 - 2^-46 and 1 - 2^-45, bracket the
    // tolerance used near the unit circle.
    const Case cases[] = {
        {{}, true},
        {{0.5}, true},
        {{1.0}, false}, // a random walk
        {{-1.0}, false},
        {{0.0, -1.0}, false},     // second coefficient on the unit circle
        {{1.2, -0.5}, true},      // complex roots of modulus sqrt(2) outside the circle
        {{0.5, 0.6}, false},      // 1 - 0.5z - 0.6z^2 has a root inside
        {{1.0 - 0x1p-46}, false}, // the bound itself counts as on the circle
        {{1.0 - 0x1p-45}, true},
        {{0.3, nan}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_stationary_polynomial(c.coefficients), c.stationary) << c.coefficients.size();
        // Negating every coefficient turns 1 - φz into 1 + θz with θ = -φ, the same polynomial, so
        // the MA check must agree with the AR verdict case by case.
        std::vector<double> negated;
        for (double a : c.coefficients)
            negated.push_back(-a);
        EXPECT_EQ(is_invertible_polynomial(negated), c.stationary);
    }
    // θ = -0.5 gives 1 - 0.5z with root 2, outside the circle; θ = 1.2 gives 1 + 1.2z with root
    // about -0.83, inside.
    EXPECT_TRUE(is_invertible_polynomial(std::vector<double>{-0.5}));
    EXPECT_FALSE(is_invertible_polynomial(std::vector<double>{1.2}));
}

// Two rows support at most one AR lag and one difference; the messages name both the requested
// order and the largest one that fits.
TEST(ArimaFit, FeasibleOrdersAndMessages) {
    const ForecastFrame two = daily({{"a", {1.0, 3.0}}});
    const ArimaSeriesFit ar1 = fit_arima_series("a", two.rows, {1, 0, 0});
    EXPECT_EQ(ar1.ar.size(), 1u);
    ASSERT_EQ(ar1.residuals.size(), 2u);
    // The first row has no preceding value, and its residual must be exactly 0.0.
    EXPECT_EQ(ar1.residuals[0], 0.0);
    EXPECT_TRUE(fails_with(
        [&] {
            fit_arima_series("a", two.rows, {2, 0, 0});
        },
        "series a has 2 rows, which cannot support requested ARIMA(2,0,0); maximum supported "
        "order is ARIMA(1,0,0)"));
    EXPECT_TRUE(fails_with(
        [&] {
            fit_arima_series("a", two.rows, {0, 2, 0});
        },
        "series a has 2 rows, which cannot support requested ARIMA(0,2,0); maximum supported "
        "order is ARIMA(0,1,0)"));
    // With p = 9 and d = 3 both out of range for two rows, the p bound is what gets reported, so
    // the hard limit of 8 is checked before the row count.
    EXPECT_TRUE(fails_with([&] { fit_arima_series("a", two.rows, {9, 3, 0}); }, "ARIMA p must be <= 8"));
    EXPECT_TRUE(fails_with([&] { fit_arima_series("a", two.rows, {0, 0, 9}); }, "ARIMA q must be <= 8"));
}

TEST(ArimaFit, DifferencingTailAndForecastRecursion) {
    // Levels 1, 4, 2, 7, 5 give first differences 3, -2, 5, -2 and second differences -5, 7, -7.
    const ForecastFrame f = daily({{"a", {1.0, 4.0, 2.0, 7.0, 5.0}}});
    const ArimaSeriesFit fit = fit_arima_series("a", f.rows, {0, 2, 0});
    EXPECT_EQ(fit.differenced, (std::vector<double>{-5.0, 7.0, -7.0}));
    // One value per differencing stage: the last level 5, the last first difference -2 and the
    // last second difference -7, which the forecast uses to undo the differencing.
    EXPECT_EQ(fit.tail, (std::vector<double>{5.0, -2.0, -7.0}));
    // With no AR or MA terms the intercept is the mean second difference: (-5 + 7 - 7) / 3 = -5/3.
    EXPECT_DOUBLE_EQ(fit.intercept, -5.0 / 3.0);
    // Second differences constant at c: the first difference grows by c, the level by the first difference.
    const double c = -5.0 / 3.0;
    // Worked: d1 = -2 - 5/3 = -11/3, so the first forecast is 5 - 11/3 = 4/3; each later step adds
    // a first difference grown by another -5/3.
    const std::vector<double> got = forecast_arima_series(fit, 3);
    const double d1 = -2.0 + c, d2 = d1 + c, d3 = d2 + c;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_DOUBLE_EQ(got[0], 5.0 + d1);
    EXPECT_DOUBLE_EQ(got[1], 5.0 + d1 + d2);
    EXPECT_DOUBLE_EQ(got[2], 5.0 + d1 + d2 + d3);
}

TEST(ArimaFit, ExactAutoregressionIsRecovered) {
    // w_t = 1 + 0.5 w_{t-1}: the ridge moves the coefficients by about 1e-8 only.
    std::vector<double> y{4.0};
    for (int t = 1; t < 12; ++t)
        y.push_back(1.0 + 0.5 * y.back());
    const ForecastFrame f = daily({{"a", y}});
    // The series 4, 3, 2.5, 2.25, ... follows the recursion with no noise, so the fit lands on
    // intercept 1 and slope 0.5 up to the ridge's shift.
    const ArimaSeriesFit fit = fit_arima_series("a", f.rows, {1, 0, 0});
    EXPECT_NEAR(fit.intercept, 1.0, 1e-6);
    EXPECT_NEAR(fit.ar[0], 0.5, 1e-6);
    EXPECT_NEAR(forecast_arima_series(fit, 1)[0], 1.0 + 0.5 * y.back(), 1e-6);
}

TEST(ArimaForecaster, GuardRunsOnlyWithLongEnoughSeries) {
    // Each value is 2.5 times the one before, so an AR(1) fit finds a coefficient near 2.5,
    // outside the stationary range.
    const std::vector<double> explosive{1.0, 2.5, 6.25, 15.625};
    ArimaForecaster model = ArimaForecaster::create({1, 0, 0});
    EXPECT_TRUE(fails_with(
        [&] {
            // Series a alone has four rows, enough for the coefficient guard to run and reject the
            // fit.
            model.fit(daily({{"a", explosive}}));
        },
        "fitted ARIMA(1,0,0) has a non-stationary AR polynomial"));
    EXPECT_FALSE(model.fitted);
    // Adding the two-row series b lets the same explosive series a pass: a series this short in
    // the panel skips the guard, as a differenced length of 2 does in ArimaGuard below.
    model.fit(daily({{"a", explosive}, {"b", {1.0, 2.0}}}));
    ASSERT_TRUE(model.fitted);
    EXPECT_NEAR(model.fitted->series_fits.at("a").ar[0], 2.5, 1e-6);
    // The horizon check still rejects zero on a fitted model.
    EXPECT_TRUE(fails_with([&] { model.predict(0); }, "forecast horizon must be positive"));
}

// Arguments are the row count and the largest allowed (p, d, q).
TEST(AutoArima, CandidateOrdersAndWindows) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> got;
    for (const ArimaConfig& o : auto_arima_candidate_orders(2, {3, 1, 3}))
        got.emplace_back(o.p, o.d, o.q);
    // Two rows keep five orders, listed by p, then d, then q; (0,1,1) and (1,1,0) are left out.
    EXPECT_EQ(got, (decltype(got){{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {1, 0, 1}}));
    // With 100 rows the whole grid survives: 4 values of p × 2 of d × 3 of q = 24.
    EXPECT_EQ(auto_arima_candidate_orders(100, {3, 1, 2}).size(), 24u);
    EXPECT_EQ(auto_arima_candidate_orders(1, {8, 2, 8}).size(), 1u);
    // The pinned windows fit floor(n / 5) held between 1 and 8: 4 rows give 1, 39 give 7, 40 give
    // 8 and 1000 stay at 8.
    EXPECT_EQ(auto_arima_holdout_window(2), 1u);
    EXPECT_EQ(auto_arima_holdout_window(4), 1u);
    EXPECT_EQ(auto_arima_holdout_window(5), 1u);
    EXPECT_EQ(auto_arima_holdout_window(39), 7u);
    EXPECT_EQ(auto_arima_holdout_window(40), 8u);
    EXPECT_EQ(auto_arima_holdout_window(1000), 8u);
}

TEST(AutoArima, ScoreRowsSortTheirKeys) {
    // Brace order is p, d, q, mse, then the three flags; the JSON lists the keys alphabetically.
    const ArimaValidationScore score{1, 0, 2, 0.25, true, false, false};
    EXPECT_EQ(text(auto_arima_score_rows(std::vector<ArimaValidationScore>{score})),
              R"([{"ar_stable":true,"d":0,"ma_invertible":false,"mse":0.25,"p":1,"q":2,"stable":false}])");
}

// Arguments: series id, row count, training rows needed, optional explicit window, and the model
// name used in messages.
TEST(KalmanSelection, HoldoutSizes) {
    EXPECT_EQ(kalman_holdout_size("a", 10, 2, std::nullopt, "auto_kalman"), 2u);
    // Without an explicit window the size grows with the row count, 2 at 10 rows and 12 at 100,
    // and shrinks to keep the training rows: 3 rows with 2 needed leave 1.
    EXPECT_EQ(kalman_holdout_size("a", 100, 2, std::nullopt, "auto_kalman"), 12u);
    EXPECT_EQ(kalman_holdout_size("a", 3, 2, std::nullopt, "auto_kalman"), 1u);
    // A series with exactly the training minimum gets 0, no holdout, rather than an error when no
    // window is given.
    EXPECT_EQ(kalman_holdout_size("a", 2, 2, std::nullopt, "auto_kalman"), 0u);
    EXPECT_EQ(kalman_holdout_size("a", 1, 1, std::nullopt, "auto_local_level_kalman"), 0u);
    // An explicit window is used as given when rows minus training rows cover it: 6 - 1 = 5.
    EXPECT_EQ(kalman_holdout_size("a", 6, 1, 5, "auto_local_level_kalman"), 5u);
    // Here 6 - 2 = 4 is the largest window allowed.
    EXPECT_TRUE(fails_with([] { kalman_holdout_size("a", 6, 2, 5, "auto_kalman"); },
                           "series a has 6 rows, so auto_kalman validation_window must be <= 4; got 5"));
    EXPECT_TRUE(
        fails_with([] { kalman_holdout_size("s", 2, 2, 1, "auto_kalman"); },
                   "series s has 2 rows; auto_kalman requires at least 3 rows for 2 training observations "
                   "and a real holdout"));
    EXPECT_TRUE(
        fails_with([] { kalman_holdout_size("s", 0, 1, std::nullopt, "auto_local_level_kalman"); },
                   "series s has 0 rows; auto_local_level_kalman requires at least 2 rows for 1 training "
                   "observations and a real holdout"));
}

TEST(KalmanSelection, LocalLevelTiesReplaceOnlyOnStrictlySmaller) {
    using S = LocalLevelValidationScore;
    // pick takes the vector by value and subtracts its data pointer from the returned reference,
    // so the selector must return a reference into the vector it is given; the result is the
    // chosen index.
    auto pick = [](std::vector<S> all) { return &select_local_level_kalman_candidate(all) - all.data(); };
    // {level, observation, mse, nll}
    EXPECT_EQ(pick({{0.1, 1.0, 2.0, 1.0}, {0.1, 1.0, 1.0, 1.0}}), 1);  // equal nll: smaller mse
    EXPECT_EQ(pick({{0.1, 1.0, 1.0, 1.0}, {0.05, 1.0, 1.0, 1.0}}), 1); // then the smaller level
    EXPECT_EQ(pick({{0.1, 2.0, 1.0, 1.0}, {0.1, 0.5, 1.0, 1.0}}), 1);  // then the smaller observation
    EXPECT_EQ(pick({{0.1, 1.0, 1.0, 1.0}, {0.1, 1.0, 1.0, 1.0}}), 0);  // full tie: the first
    // A far lower mse cannot beat a higher nll, so nll dominates every other key.
    EXPECT_EQ(pick({{0.1, 1.0, 5.0, 1.0}, {0.1, 1.0, 0.1, 1.5}}), 0);  // lower mse, higher nll loses
    EXPECT_EQ(pick({{0.1, 1.0, 5.0, 1.0}}), 0);
    const std::vector<S> one{{0.1, 1.0, 0.5, 2.0}};
    EXPECT_EQ(
        text(auto_local_level_kalman_score_rows(one)),
        R"([{"level_process_variance":0.1,"mse":0.5,"negative_log_likelihood":2.0,"observation_variance":1.0}])");
    // Brace order is level, trend and observation variance, then mse and nll.
    const std::vector<KalmanValidationScore> trend{{0.1, 0.01, 1.0, 0.5, 2.0}};
    EXPECT_EQ(
        text(auto_kalman_score_rows(trend)),
        R"([{"level_process_variance":0.1,"mse":0.5,"negative_log_likelihood":2.0,"observation_variance":1.0,)"
        R"("trend_process_variance":0.01}])");
}

TEST(KalmanForecasters, AutoKalmanTakesTheLexicographicMinimum) {
    // Duplicated grid values give duplicated candidates with equal scores; the earlier one is kept.
    AutoKalmanForecaster model =
        AutoKalmanForecaster::create(AutoKalmanConfig::create({0.5, 0.5}, {0.01}, {1.0}, std::nullopt));
    // Seven rows of one series; the 2 × 1 × 1 grid yields two candidates with identical
    // parameters, so the tie rule decides.
    model.fit(daily({{"a", {1.0, 2.0, 2.5, 4.0, 5.5, 5.0, 7.0}}}));
    ASSERT_EQ(model.validation_scores.size(), 2u);
    EXPECT_EQ(model.validation_scores[0].mse, model.validation_scores[1].mse);
    ASSERT_TRUE(model.selected_params);
    EXPECT_EQ(model.selected_params->level_process_variance, 0.5);
    // One series forecast two steps gives two means.
    EXPECT_EQ(means(model.predict(2)).size(), 2u);
}

TEST(LocalSteps, RunInOrderReportsTheLowestFailingIndex) {
    // Refusals of the data; running out of memory or Ctrl-C stop the call at once instead.
    for (int repeat = 0; repeat < 20; ++repeat) {
        try {
            // Indices 3, 10, 17, ..., 59 all throw; twenty repeats check that index 3 is reported
            // every time, never another failing index.
            run_in_order<int>(64, [](std::size_t i) -> int {
                if (i % 7 == 3) throw zandrel::Error("task " + std::to_string(i));
                return static_cast<int>(i);
            });
            FAIL() << "no error";
        } catch (const zandrel::Error& e) {
            EXPECT_STREQ(e.what(), "task 3");
        }
    }
    // Results come back in index order: i * i for i = 0..4.
    const std::vector<int> all = run_in_order<int>(5, [](std::size_t i) { return static_cast<int>(i * i); });
    EXPECT_EQ(all, (std::vector<int>{0, 1, 4, 9, 16}));
}

} // namespace
} // namespace zandrel::core

namespace zandrel::core {
namespace {

// A fitted state of synthetic records: AR and MA coefficients with a differenced series of m values each.
FittedArimaState
guard_state(const std::vector<std::pair<std::vector<double>, std::vector<double>>>& coefficients,
            std::size_t m) {
    // Names run s0, s1, ... in the given order; the differenced values are zeros because the guard
    // cases differ only in their length m.
    FittedArimaState state;
    int k = 0;
    for (const auto& [ar, ma] : coefficients) {
        ArimaSeriesFit fit;
        fit.ar = ar;
        fit.ma = ma;
        fit.differenced.assign(m, 0.0);
        state.series_fits.emplace("s" + std::to_string(k++), fit);
    }
    return state;
}

TEST(ArimaGuard, RunsOnlyForLargeCoefficientsAndLongSeries) {
    // 1 - 1.95z + 0.96z^2 is stationary (complex roots of modulus 1/sqrt(0.96)); the MA coefficient 1.2 is
    // not invertible.
    const std::vector<double> large_stationary{1.95, -0.96};
    const std::vector<double> not_invertible{1.2};
    // s0 has an AR coefficient above 1.9 and an MA list that is not invertible, while s1 stays
    // small, so with three differenced values the guard fails on s0 alone.
    const auto mixed = guard_state({{large_stationary, not_invertible}, {{0.1, 0.0}, {0.1}}}, 3);
    EXPECT_TRUE(fails_with(
        [&] {
            check_arima_coefficient_guard(mixed, {2, 0, 1});
        },
        "fitted ARIMA(2,0,1) has a non-invertible MA polynomial"));
    check_arima_coefficient_guard(mixed, {2, 1, 1}); // the MA test runs for d = 0 only
    // The same coefficients with only two differenced values skip the guard.
    check_arima_coefficient_guard(guard_state({{large_stationary, not_invertible}}, 2), {2, 0, 1});
    // Without a coefficient beyond 1.9 no test runs, whatever the polynomials.
    check_arima_coefficient_guard(guard_state({{{1.5}, not_invertible}}, 10), {1, 0, 1});
    // 2.5 makes 1 - 2.5z non-stationary with root 0.4, and the AR test runs for d = 1 too, unlike
    // the MA test.
    const auto explosive = guard_state({{{0.5}, {}}, {{2.5}, {}}}, 3);
    EXPECT_TRUE(fails_with(
        [&] {
            check_arima_coefficient_guard(explosive, {1, 1, 0});
        },
        "fitted ARIMA(1,1,0) has a non-stationary AR polynomial"));
    // Two differenced values again skip the guard.
    check_arima_coefficient_guard(guard_state({{{0.5}, {}}, {{2.5}, {}}}, 2), {1, 1, 0});
    // A non-stationary AR polynomial is reported before a non-invertible MA one.
    EXPECT_TRUE(fails_with(
        [&] {
            check_arima_coefficient_guard(guard_state({{{2.5}, {1.2}}}, 5), {1, 0, 1});
        },
        "fitted ARIMA(1,0,1) has a non-stationary AR polynomial"));
}

} // namespace
} // namespace zandrel::core

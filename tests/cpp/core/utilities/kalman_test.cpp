/*
 * Exercises the local-level and local-linear-trend Kalman filters and smoothers, their forecasts
 * and their input checks. Per-step results are compared with hand-worked numbers and with textbook
 * recursions written out in the tests, run on deterministic simulated series. The result shape is
 * pinned as well: estimates holds one filtered step for each observation after the first,
 * smoothed_states holds one entry per observation, and the last smoothed state equals the final
 * filtered state. Other tests fix the exact error texts and the order in which bad inputs are
 * reported, how validate_state_covariance repairs or rejects a 2x2 covariance, and when the run_
 * wrappers add forecasts.
 */
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/utilities/kalman.h"
#include "kriging_test_support.h"

namespace zandrel::core {
namespace {

using testing::core_error_text;
using testing::invalid;

// Used in the Gaussian log-likelihood terms log(2 pi f).
constexpr double kPi = 3.141592653589793;

// Simulates a series from a fixed seed so every run sees the same data. It starts from level 10
// and trend 0.3. The trend drifts with noise of sd 0.05, the level moves by the trend plus noise
// of sd 0.3, and each observation adds noise of sd 0.8.
std::vector<double> random_walk(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> y(n);
    double level = 10.0, trend = 0.3;
    for (auto& v : y) {
        trend += 0.05 * noise(rng);
        level += trend + 0.3 * noise(rng);
        v = level + 0.8 * noise(rng);
    }
    return y;
}

TEST(LocalLevelKalman, OneObservationHasNoStepsAndUndefinedStatistics) {
    const std::vector<double> y{4.0};
    // With one observation no step is filtered. The only state is the observation itself, with the
    // observation variance 2.0 as its variance. The log-likelihood is 0 and AIC is 2 x 2
    // parameters - 2 x 0 = 4, while BIC and the error statistics are NaN.
    const auto r = local_level_kalman_smooth(y, 0.5, 2.0);
    EXPECT_TRUE(r.estimates.empty());
    ASSERT_EQ(r.smoothed_states.size(), 1u);
    EXPECT_EQ(r.smoothed_states[0].step, 0u);
    EXPECT_EQ(r.smoothed_states[0].level, 4.0);
    EXPECT_EQ(r.smoothed_states[0].variance, 2.0);
    EXPECT_EQ(r.final_state.level, 4.0);
    EXPECT_EQ(r.final_state.variance, 2.0);
    EXPECT_EQ(r.diagnostics.observation_count, 1u);
    EXPECT_EQ(r.diagnostics.fitted_count, 0u);
    EXPECT_EQ(r.diagnostics.log_likelihood, 0.0);
    EXPECT_EQ(r.log_likelihood, 0.0);
    EXPECT_EQ(r.diagnostics.aic, 4.0);
    for (double v :
         {r.diagnostics.bic, r.diagnostics.mse, r.diagnostics.rmse, r.diagnostics.mae,
          r.diagnostics.mean_standardized_innovation, r.diagnostics.max_abs_standardized_innovation})
        EXPECT_TRUE(std::isnan(v));
}

TEST(LocalLevelKalman, FirstStepByHand) {
    // Filtering starts from level y[0] = 1 with variance rv = 2, so the prior variance is 2 + 0.5
    // = 2.5 and the innovation variance is 2.5 + 2 = 4.5.
    const double q = 0.5, rv = 2.0;
    const std::vector<double> y{1.0, 4.0};
    const auto r = local_level_kalman_smooth(y, q, rv);
    ASSERT_EQ(r.estimates.size(), 1u);
    const auto& s = r.estimates[0];
    EXPECT_EQ(s.step, 1u);
    EXPECT_EQ(s.observed, 4.0);
    EXPECT_EQ(s.prior_level, 1.0);
    EXPECT_EQ(s.prior_variance, q + rv);
    EXPECT_EQ(s.innovation_variance, q + 2 * rv);
    EXPECT_EQ(s.innovation, 3.0);
    // The gain is the prior variance over the innovation variance, 2.5 / 4.5 ≈ 0.556; with
    // innovation 4 - 1 = 3 the level becomes about 2.667.
    const double k = 2.5 / 4.5;
    EXPECT_DOUBLE_EQ(s.gain, k);
    EXPECT_DOUBLE_EQ(s.level, 1.0 + 3.0 * k);
    // The expected variance is written in the Joseph form (1-k)^2 P + k^2 R, which here equals
    // (1-k) P, about 1.111.
    EXPECT_DOUBLE_EQ(s.variance, (1 - k) * (1 - k) * 2.5 + k * k * 2.0);
    // Gaussian log-density of innovation 3 with variance 4.5, where v^2 / F = 9 / 4.5 = 2.
    const double ll = -0.5 * (std::log(2 * kPi) + std::log(4.5) + 9.0 / 4.5);
    EXPECT_NEAR(s.log_likelihood, ll, 1e-14);
    EXPECT_NEAR(r.diagnostics.aic, 4.0 - 2.0 * ll, 1e-13);
    // One fitted step makes the BIC penalty 2 log 1 = 0, so BIC is just -2 ll, while AIC keeps its
    // penalty of 4.
    EXPECT_NEAR(r.diagnostics.bic, 2.0 * std::log(1.0) - 2.0 * ll, 1e-13);
    // With a single step the squared and absolute errors are those of the innovation: 3^2 = 9 and
    // 3.
    EXPECT_EQ(r.diagnostics.mse, 9.0);
    EXPECT_EQ(r.diagnostics.mae, 3.0);
    EXPECT_NEAR(r.diagnostics.mean_standardized_innovation, 3.0 / std::sqrt(4.5), 1e-15);
    // The smoothed state at the last step is the filtered one.
    EXPECT_EQ(r.smoothed_states[1].level, s.level);
    EXPECT_EQ(r.smoothed_states[1].variance, s.variance);
}

// Textbook local-level recursions: a = a + K (y - a), P = (1 - K) P_pred, and the RTS smoother.
TEST(LocalLevelKalman, MatchesTheTextbookFilterAndSmoother) {
    const auto y = random_walk(80, 3);
    const double q = 0.3, rv = 0.9;
    const auto r = local_level_kalman_smooth(y, q, rv);
    const std::size_t n = y.size();
    std::vector<double> a(n), p(n), a_pred(n), p_pred(n);
    // The reference starts from the first observation with variance rv, matching the
    // one-observation case.
    a[0] = y[0];
    p[0] = rv;
    double ll = 0.0;
    for (std::size_t t = 1; t < n; ++t) {
        a_pred[t] = a[t - 1];
        p_pred[t] = p[t - 1] + q;
        // f is the innovation variance, k the gain and v the innovation, as in the hand-worked
        // step.
        const double f = p_pred[t] + rv, k = p_pred[t] / f, v = y[t] - a_pred[t];
        a[t] = a_pred[t] + k * v;
        // The plain (1 - K) P_pred update; the library must match it within 1e-12 even though the
        // first-step test states it in Joseph form.
        p[t] = (1 - k) * p_pred[t];
        ll += -0.5 * (std::log(2 * kPi * f) + v * v / f);
    }
    std::vector<double> as(a), ps(p);
    // t runs from n - 2 down to 0; the post-decrement test stops after t = 0 without wrapping the
    // unsigned index.
    for (std::size_t t = n - 1; t-- > 0;) {
        // RTS gain: filtered variance at t over predicted variance at t + 1, which pulls each
        // filtered value toward the next smoothed state.
        const double j = p[t] / p_pred[t + 1];
        as[t] = a[t] + j * (as[t + 1] - a_pred[t + 1]);
        ps[t] = p[t] + j * j * (ps[t + 1] - p_pred[t + 1]);
    }
    // estimates[t - 1] holds step t, because step 0 is the initial state and is not filtered.
    ASSERT_EQ(r.estimates.size(), n - 1);
    for (std::size_t t = 1; t < n; ++t) {
        EXPECT_NEAR(r.estimates[t - 1].level, a[t], 1e-12);
        EXPECT_NEAR(r.estimates[t - 1].variance, p[t], 1e-12);
    }
    for (std::size_t t = 0; t < n; ++t) {
        EXPECT_NEAR(r.smoothed_states[t].level, as[t], 1e-11);
        EXPECT_NEAR(r.smoothed_states[t].variance, ps[t], 1e-12);
        // Smoothed states are indexed by step, starting at 0.
        EXPECT_EQ(r.smoothed_states[t].step, t);
    }
    EXPECT_NEAR(r.log_likelihood, ll, 1e-9);
    EXPECT_EQ(r.log_likelihood, r.diagnostics.log_likelihood);
    // BIC counts the n - 1 filtered steps and uses a penalty of 2 parameters.
    EXPECT_NEAR(r.diagnostics.bic, 2.0 * std::log(double(n - 1)) - 2.0 * ll, 1e-9);
}

TEST(LocalLevelKalman, InputChecksInOrder) {
    const std::vector<double> y{1, 2, 3, NAN, 5};
    const std::vector<double> none;
    // q = 0 and rv = -1 are both invalid, but the process variance is reported first; the NaN in y
    // is reached only after both variances and the length pass.
    EXPECT_EQ(core_error_text([&] { local_level_kalman_smooth(y, 0.0, -1.0); }),
              invalid("level_process_variance must be positive and finite"));
    EXPECT_EQ(core_error_text([&] { local_level_kalman_smooth(y, 1.0, INFINITY); }),
              invalid("observation_variance must be positive and finite"));
    EXPECT_EQ(core_error_text([&] { local_level_kalman_smooth(none, 1.0, 1.0); }),
              invalid("local level kalman filter requires at least one observation"));
    // Non-finite observations are reported by index, and y[3] is NaN.
    EXPECT_EQ(core_error_text([&] { local_level_kalman_smooth(y, 1.0, 1.0); }),
              invalid("kalman observation at index 3 must be finite"));
    const std::vector<double> fine{1, 2};
    // The smallest subnormal double is positive, so it is accepted as a process variance.
    EXPECT_EQ(core_error_text([&] { local_level_kalman_smooth(fine, 5e-324, 1.0); }), "<no error>");
    // -0.0 compares equal to zero, so it fails the positive check just as 0.0 does.
    EXPECT_EQ(core_error_text([&] { validate_local_level_kalman_variances(-0.0, 1.0); }),
              invalid("level_process_variance must be positive and finite"));
}

// Row-major 2x2 matrix [[a, b], [c, d]] for the independent matrix-form reference.
struct M2 {
    double a, b, c, d;
};
M2 mul(M2 x, M2 y) {
    return {x.a * y.a + x.b * y.c, x.a * y.b + x.b * y.d, x.c * y.a + x.d * y.c, x.c * y.b + x.d * y.d};
}
M2 tr(M2 x) {
    return {x.a, x.c, x.b, x.d};
}
M2 add(M2 x, M2 y) {
    return {x.a + y.a, x.b + y.b, x.c + y.c, x.d + y.d};
}
M2 sub(M2 x, M2 y) {
    return {x.a - y.a, x.b - y.b, x.c - y.c, x.d - y.d};
}
// Closed-form inverse through the determinant, applied to the predicted covariance in the smoother
// gain.
M2 inv(M2 x) {
    const double det = x.a * x.d - x.b * x.c;
    return {x.d / det, -x.b / det, -x.c / det, x.a / det};
}

// Textbook local-linear-trend filter (standard covariance update) and RTS smoother in matrix form.
TEST(LocalLinearTrendKalman, MatchesTheTextbookFilterAndSmoother) {
    const auto y = random_walk(60, 9);
    // The fields are level process variance, trend process variance and observation variance, in
    // that order, as Q and the 0.7 added to f below show.
    const KalmanConfig cfg{0.2, 0.01, 0.7};
    const auto r = local_linear_trend_kalman_smooth(y, cfg);
    const std::size_t n = y.size();
    // T advances the level by the trend and keeps the trend; Q is diagonal in the two process
    // variances.
    const M2 T{1, 1, 0, 1}, Q{0.2, 0, 0, 0.01};
    std::vector<double> l(n), b(n), lp(n), bp(n);
    std::vector<M2> P(n), Pp(n);
    l[0] = y[0];
    b[0] = 0;
    // Initial state: level y[0], trend 0, and covariance diag(0.7), with the observation variance
    // on both diagonal entries.
    P[0] = {0.7, 0, 0, 0.7};
    for (std::size_t t = 1; t < n; ++t) {
        lp[t] = l[t - 1] + b[t - 1];
        bp[t] = b[t - 1];
        Pp[t] = add(mul(mul(T, P[t - 1]), tr(T)), Q);
        // Only the level is observed, so the innovation variance is Pp00 + r and the gains are
        // Pp's first column divided by it.
        const double f = Pp[t].a + 0.7, k0 = Pp[t].a / f, k1 = Pp[t].c / f, v = y[t] - lp[t];
        l[t] = lp[t] + k0 * v;
        b[t] = bp[t] + k1 * v;
        // P = Pp - K H Pp, where K H Pp is built from the gains times Pp's first row.
        P[t] = sub(Pp[t], M2{k0 * Pp[t].a, k0 * Pp[t].b, k1 * Pp[t].a, k1 * Pp[t].b});
    }
    std::vector<double> ls(l), bs(b);
    std::vector<M2> Ps(P);
    for (std::size_t t = n - 1; t-- > 0;) {
        // Smoother gain J = P T' Pp^-1, from the filtered covariance at t and the predicted
        // covariance at t + 1.
        const M2 J = mul(mul(P[t], tr(T)), inv(Pp[t + 1]));
        const double dl = ls[t + 1] - lp[t + 1], db = bs[t + 1] - bp[t + 1];
        ls[t] = l[t] + J.a * dl + J.b * db;
        bs[t] = b[t] + J.c * dl + J.d * db;
        Ps[t] = add(P[t], mul(mul(J, sub(Ps[t + 1], Pp[t + 1])), tr(J)));
    }
    for (std::size_t t = 1; t < n; ++t) {
        const auto& s = r.estimates[t - 1];
        EXPECT_NEAR(s.level, l[t], 1e-10);
        EXPECT_NEAR(s.trend, b[t], 1e-10);
        EXPECT_NEAR(s.level_variance, P[t].a, 1e-10);
        // The library's off-diagonal is compared with the mean of P01 and P10, which this textbook
        // update can leave slightly unequal.
        EXPECT_NEAR(s.covariance.p01, 0.5 * (P[t].b + P[t].c), 1e-10);
        EXPECT_NEAR(s.trend_variance, P[t].d, 1e-10);
        EXPECT_EQ(s.prior_level_variance, s.prior_covariance.p00);
    }
    for (std::size_t t = 0; t < n; ++t) {
        EXPECT_NEAR(r.smoothed_states[t].level, ls[t], 1e-9);
        EXPECT_NEAR(r.smoothed_states[t].trend, bs[t], 1e-9);
        EXPECT_NEAR(r.smoothed_states[t].covariance.p00, Ps[t].a, 1e-9);
        EXPECT_NEAR(r.smoothed_states[t].covariance.p11, Ps[t].d, 1e-9);
    }
    EXPECT_EQ(r.final_state.level, r.estimates.back().level);
    EXPECT_EQ(r.smoothed_states.back().level, r.estimates.back().level);
    // This model's AIC uses 3 parameters, a penalty of 6, against 4 for the local-level model.
    EXPECT_EQ(r.diagnostics.aic, 6.0 - 2.0 * r.log_likelihood);
}

TEST(LocalLinearTrendKalman, ShortSeriesAndInputChecks) {
    const KalmanConfig cfg{1, 1, 1};
    const std::vector<double> one{1.0}, two{1.0, 3.0};
    // Unlike the local-level filter, this model needs at least two observations.
    EXPECT_EQ(core_error_text([&] { local_linear_trend_kalman_smooth(one, cfg); }),
              invalid("local linear kalman filter requires at least two observations"));
    const auto r = local_linear_trend_kalman_smooth(two, cfg);
    EXPECT_EQ(r.estimates.size(), 1u);
    EXPECT_EQ(r.smoothed_states.size(), 2u);
    // First step: prior covariance T diag(r, r) T' + Q = [[2r + ql, r], [r, r + qt]], F = 2r + ql + r.
    EXPECT_EQ(r.estimates[0].prior_covariance.p00, 3.0);
    EXPECT_EQ(r.estimates[0].prior_covariance.p01, 1.0);
    EXPECT_EQ(r.estimates[0].prior_covariance.p11, 2.0);
    EXPECT_EQ(r.estimates[0].innovation_variance, 4.0);
    // The gains are the prior covariance's first column over F: 3 / 4 and 1 / 4.
    EXPECT_EQ(r.estimates[0].level_gain, 0.75);
    EXPECT_EQ(r.estimates[0].trend_gain, 0.25);
    const KalmanConfig bad_trend{1, 0, 1};
    // A zero trend process variance is rejected even though the level variance, 1, is valid.
    EXPECT_EQ(core_error_text([&] { local_linear_trend_kalman_smooth(two, bad_trend); }),
              invalid("trend_process_variance must be positive and finite"));
    const std::vector<double> with_inf{1, INFINITY};
    EXPECT_EQ(core_error_text([&] { local_linear_trend_kalman_smooth(with_inf, cfg); }),
              invalid("kalman observation at index 1 must be finite"));
}

TEST(StateCovariance, IsCleanedOrRejected) {
    // A diagonal entry slightly below zero, -1e-20, is set to 0; the label string starts each
    // error message below.
    const Covariance2 cleaned = validate_state_covariance({-1e-20, 0, 0, 1}, "kalman final covariance");
    EXPECT_EQ(cleaned.p00, 0.0);
    EXPECT_EQ(cleaned.p01, 0.0);
    EXPECT_EQ(cleaned.p10, 0.0);
    EXPECT_EQ(cleaned.p11, 1.0);
    // Off-diagonals 1 and 1 + 1e-15 are averaged and returned equal.
    const Covariance2 averaged = validate_state_covariance({4, 1, 1 + 1e-15, 9}, "c");
    EXPECT_DOUBLE_EQ(averaged.p01, 1.0);
    EXPECT_EQ(averaged.p01, averaged.p10);
    // A determinant slightly below zero within tolerance: the off-diagonal is clamped to sqrt(P00 P11).
    const Covariance2 clamped = validate_state_covariance({1, 1 + 1e-15, 1 + 1e-15, 1}, "c");
    EXPECT_EQ(clamped.p01, 1.0);
    struct Case {
        Covariance2 p;
        std::string expected;
    };
    // Failures in turn: a non-finite entry; off-diagonals 0.5 and 0.4 that are too far apart;
    // negative diagonals -0.5 and -2e-7, the latter beyond the tolerance that let -1e-20 through
    // and printed in fixed notation; and [[1, 2], [2, 1]], whose determinant -3 is not positive
    // semidefinite.
    const Case cases[] = {
        {{NAN, 0, 0, 1}, invalid("kalman final covariance must be finite")},
        {{1, 0.5, 0.4, 1}, invalid("kalman final covariance must be symmetric")},
        {{-0.5, 0, 0, 1},
         invalid("kalman final covariance is negative (-0.5); covariance inputs are invalid or "
                 "numerically unstable")},
        {{1, 0, 0, -2e-7},
         invalid("kalman final covariance is negative (-0.0000002); covariance inputs are "
                 "invalid or numerically unstable")},
        {{1, 2, 2, 1}, invalid("kalman final covariance must be positive semidefinite")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core_error_text([&] { validate_state_covariance(c.p, "kalman final covariance"); }),
                  c.expected);
}

TEST(KalmanForecast, PointForecasts) {
    // A local-level forecast repeats the final level; a trend forecast adds h times the trend,
    // giving 1 + 0.5 h for h = 1..3.
    EXPECT_EQ(local_level_kalman_forecast(3, 2.5), std::vector<double>({2.5, 2.5, 2.5}));
    EXPECT_EQ(local_linear_trend_kalman_forecast(3, 1.0, 0.5), std::vector<double>({1.5, 2.0, 2.5}));
    // The two forecast functions word their horizon errors differently, and both texts are pinned
    // exactly.
    EXPECT_EQ(core_error_text([] { local_level_kalman_forecast(0, 1.0); }),
              invalid("local level kalman forecast horizon must be positive"));
    EXPECT_EQ(core_error_text([] { local_level_kalman_forecast(2, NAN); }),
              invalid("local level kalman final level must be finite"));
    EXPECT_EQ(core_error_text([] { local_linear_trend_kalman_forecast(0, 1.0, 1.0); }),
              invalid("kalman forecast horizon must be positive"));
    EXPECT_EQ(core_error_text([] { local_linear_trend_kalman_forecast(1, 1.0, INFINITY); }),
              invalid("kalman forecast state must be finite"));
}

TEST(KalmanForecast, LocalLevelDistribution) {
    // Arguments are horizon, final level, final variance, level process variance, observation
    // variance and z. Step h has variance P + h q + r: 0.5 + 0.25 + 1 = 1.75 at h = 1 and 2.0 at h
    // = 2.
    const auto d = local_level_kalman_forecast_distribution(2, 3.0, 0.5, 0.25, 1.0, 2.0);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].step, 1u);
    EXPECT_EQ(d[0].mean, 3.0);
    EXPECT_EQ(d[0].variance, 1.75);
    EXPECT_EQ(d[1].variance, 2.0);
    // The bounds are mean ± z sqrt(variance), here 3 ± 2 sqrt(2).
    EXPECT_DOUBLE_EQ(d[1].lower, 3.0 - 2.0 * std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(d[1].upper, 3.0 + 2.0 * std::sqrt(2.0));
    // z = 0 is allowed and collapses the interval onto the mean.
    const auto zero_z = local_level_kalman_forecast_distribution(1, 3.0, 0.5, 0.25, 1.0, 0.0);
    EXPECT_EQ(zero_z[0].lower, 3.0);
    EXPECT_EQ(zero_z[0].upper, 3.0);
    EXPECT_EQ(core_error_text([] { local_level_kalman_forecast_distribution(1, 3, 0.5, 0, 1, 1); }),
              invalid("level_process_variance must be positive and finite"));
    EXPECT_EQ(core_error_text([] { local_level_kalman_forecast_distribution(0, 3, 0.5, 1, 1, 1); }),
              invalid("kalman forecast horizon must be positive"));
    EXPECT_EQ(core_error_text([] { local_level_kalman_forecast_distribution(1, 3, 0.5, 1, 1, -1); }),
              invalid("kalman forecast interval_z must be finite and non-negative"));
    EXPECT_EQ(core_error_text([] { local_level_kalman_forecast_distribution(1, 3, -0.5, 1, 1, 1); }),
              invalid("local level kalman final state must be finite with non-negative variance"));
}

TEST(KalmanForecast, LocalLinearTrendDistribution) {
    const Covariance2 p{0.5, 0.1, 0.1, 0.2};
    const KalmanConfig cfg{0.3, 0.05, 0.7};
    // Arguments are final covariance, config, horizon, final level, final trend and z; the mean at
    // step h is 10 + 2 h.
    const auto d = local_linear_trend_kalman_forecast_distribution(p, cfg, 3, 10.0, 2.0, 1.959963984540054);
    ASSERT_EQ(d.size(), 3u);
    // h = 1: sum of P + q_l + r, no trend-noise term.
    EXPECT_NEAR(d[0].variance, 0.5 + 0.1 + 0.1 + 0.2 + 0.3 + 0.7, 1e-15);
    EXPECT_EQ(d[0].mean, 12.0);
    // h = 2: P00 + 2 (P01 + P10) + 4 P11 + 2 q_l + 1 q_t + r.
    EXPECT_NEAR(d[1].variance, 0.5 + 0.4 + 0.8 + 0.6 + 0.05 + 0.7, 1e-15);
    // h = 3: trend noise enters as 5 q_t.
    EXPECT_NEAR(d[2].variance, 0.5 + 0.6 + 1.8 + 0.9 + 5 * 0.05 + 0.7, 1e-14);
    EXPECT_EQ(d[2].mean, 16.0);
    // The half-width is z times the forecast standard deviation.
    EXPECT_NEAR(d[2].upper - d[2].mean, 1.959963984540054 * std::sqrt(d[2].variance), 1e-14);
    EXPECT_EQ(
        core_error_text([&] {
            // The final covariance is checked for symmetry under the label "kalman final
            // covariance", giving the same message as validate_state_covariance.
            local_linear_trend_kalman_forecast_distribution(Covariance2{1, 0.5, 0.4, 1}, cfg, 1, 0, 0, 1);
        }),
        invalid("kalman final covariance must be symmetric"));
    EXPECT_EQ(core_error_text([&] { local_linear_trend_kalman_forecast_distribution(p, cfg, 1, NAN, 0, 1); }),
              invalid("kalman final state must be finite"));
    EXPECT_EQ(core_error_text([&] { local_linear_trend_kalman_forecast_distribution(p, cfg, 0, 0, 0, 1); }),
              invalid("kalman forecast horizon must be positive"));
    EXPECT_EQ(core_error_text([&] { local_linear_trend_kalman_forecast_distribution(p, cfg, 1, 0, 0, NAN); }),
              invalid("kalman forecast interval_z must be finite and non-negative"));
    EXPECT_EQ(core_error_text([&] {
                  local_linear_trend_kalman_forecast_distribution(p, KalmanConfig{1, 1, 0}, 1, 0, 0, 1);
              }),
              invalid("observation_variance must be positive and finite"));
}

TEST(KalmanRuns, ForecastOnlyWithAPositiveHorizon) {
    const std::vector<double> y{1.0, 2.0, 2.5, 4.0};
    // Horizon 0: no forecast, so even a negative interval_z is never examined.
    const auto quiet = run_local_level_kalman_filter(y, 0.5, 1.0, 0, -1.0);
    EXPECT_TRUE(quiet.forecast.empty());
    EXPECT_TRUE(quiet.forecast_distribution.empty());
    // Four observations give three filtered steps.
    EXPECT_EQ(quiet.result.estimates.size(), 3u);
    EXPECT_EQ(core_error_text([&] { run_local_level_kalman_filter(y, 0.5, 1.0, 2, -1.0); }),
              invalid("kalman forecast interval_z must be finite and non-negative"));
    // Every forecast step equals the final level, and the step-2 variance adds 2q + r to the final
    // variance.
    const auto level = run_local_level_kalman_filter(y, 0.5, 1.0, 2, 1.0);
    ASSERT_EQ(level.forecast.size(), 2u);
    EXPECT_EQ(level.forecast[1], level.result.final_state.level);
    EXPECT_DOUBLE_EQ(level.forecast_distribution[1].variance,
                     level.result.final_state.variance + 2 * 0.5 + 1.0);

    const KalmanConfig cfg{0.5, 0.1, 1.0};
    // A NaN z is likewise never examined when the horizon is 0.
    const auto trend_quiet = run_kalman_filter(y, cfg, 0, NAN);
    EXPECT_TRUE(trend_quiet.forecast.empty());
    const auto trend = run_kalman_filter(y, cfg, 3, 1.959963984540054);
    ASSERT_EQ(trend.forecast.size(), 3u);
    const auto& f = trend.result.final_state;
    EXPECT_DOUBLE_EQ(trend.forecast[2], f.level + 3 * f.trend);
    const Covariance2& p = f.covariance;
    // The h = 1 variance sums all four final covariance entries plus the level process variance
    // 0.5 and the observation variance 1.0, with no trend-noise term.
    EXPECT_NEAR(trend.forecast_distribution[0].variance, p.p00 + p.p01 + p.p10 + p.p11 + 0.5 + 1.0, 1e-12);
    EXPECT_EQ(trend.forecast_distribution[2].mean, trend.forecast[2]);
}

} // namespace
} // namespace zandrel::core

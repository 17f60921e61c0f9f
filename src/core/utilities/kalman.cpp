/*
 * Fits local level and local linear trend Kalman models to a series of finite observations, then
 * smooths and forecasts them. Each smooth function validates its inputs, runs a forward filter
 * that keeps a record for every step from 1, and then runs a backward Rauch–Tung–Striebel pass
 * over a copy of the filtered states. diagnostics sums the per-step log-likelihood terms and
 * summarizes the innovations. The forecast functions start from a final filtered state. The run_*
 * functions chain smoothing and, when horizon > 0, point and distribution forecasts from the final
 * state.
 */
#include "core/utilities/kalman.h"

#include "base/allocation.h"
#include "base/interrupt.h"
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/utilities/kriging_support.h"

namespace zandrel::core {

namespace {

// This is log(2π), used in the Gaussian log density.
constexpr double kLogTwoPi = 1.8378770664093453;
constexpr double kSemidefiniteTolerance = 5.684341886080802e-14; // 2^-44
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Filter and smoother steps are a few dozen operations each: a look for Ctrl-C every 4,096 of them.
constexpr std::size_t kStepsBetweenLooks = 4095;

void check_positive(double value, const char* name) {
    if (!is_positive_finite(value)) throw_invalid_input(positive_and_finite_message(name));
}

// The error names the first index whose value is not finite.
void check_observations(std::span<const double> observations) {
    for (std::size_t i = 0; i < observations.size(); ++i)
        if (!std::isfinite(observations[i]))
            throw_invalid_input("kalman observation at index " + std::to_string(i) + " must be finite");
}

// This is the log density of the innovation under N(0, S). For example, innovation 0 with S = 1
// gives -0.5·log(2π) ≈ -0.919.
double step_log_likelihood(double innovation, double innovation_variance) {
    return -0.5 * (kLogTwoPi + std::log(innovation_variance) + innovation * innovation / innovation_variance);
}

// Innovations and their variances of the m step records, in step order.
KalmanDiagnostics diagnostics(std::size_t observation_count, std::span<const double> innovations,
                              std::span<const double> innovation_variances, std::span<const double> terms,
                              double parameters) {
    // parameters is the model's parameter count. AIC needs only the log-likelihood, but BIC and
    // the averages need at least one step, so m = 0 leaves them NaN. For example, ll = -10, 2
    // parameters and m = 9 give AIC = 24 and BIC = 2·ln 9 + 20 ≈ 24.39.
    KalmanDiagnostics d;
    const std::size_t m = innovations.size();
    d.observation_count = observation_count;
    d.fitted_count = m;
    double ll = 0.0;
    for (double t : terms)
        ll += t;
    d.log_likelihood = ll;
    d.aic = 2.0 * parameters - 2.0 * ll;
    if (m == 0) {
        d.bic = d.mse = d.rmse = d.mae = kNaN;
        d.mean_standardized_innovation = d.max_abs_standardized_innovation = kNaN;
        return d;
    }
    const double count = static_cast<double>(m);
    d.bic = parameters * std::log(count) - 2.0 * ll;
    double sum_sq = 0.0, sum_abs = 0.0, sum_z = 0.0, max_abs_z = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double v = innovations[i];
        // The filters refuse any innovation variance that is not positive and finite, so this
        // square root and division are defined.
        const double z = v / std::sqrt(innovation_variances[i]);
        sum_sq += v * v;
        sum_abs += std::fabs(v);
        sum_z += z;
        if (std::fabs(z) > max_abs_z) max_abs_z = std::fabs(z);
    }
    d.mse = sum_sq / count;
    d.rmse = std::sqrt(d.mse);
    d.mae = sum_abs / count;
    d.mean_standardized_innovation = sum_z / count;
    d.max_abs_standardized_innovation = max_abs_z;
    return d;
}

void check_horizon_and_z(std::uint64_t horizon, double interval_z) {
    if (horizon == 0) throw_invalid_input("kalman forecast horizon must be positive");
    if (!is_finite_non_negative(interval_z))
        throw_invalid_input("kalman forecast interval_z must be finite and non-negative");
}

// P + J (S - prior) J' for 2x2 matrices.
Covariance2 smoothed_covariance(const Covariance2& p, const Covariance2& j, const Covariance2& s,
                                const Covariance2& prior) {
    // D = S - prior; the result is P + J D J', computed as M = J D and then M J'.
    const double d00 = s.p00 - prior.p00, d01 = s.p01 - prior.p01;
    const double d10 = s.p10 - prior.p10, d11 = s.p11 - prior.p11;
    // M = J D
    const double m00 = j.p00 * d00 + j.p01 * d10, m01 = j.p00 * d01 + j.p01 * d11;
    const double m10 = j.p10 * d00 + j.p11 * d10, m11 = j.p10 * d01 + j.p11 * d11;
    // M J'
    return {p.p00 + (m00 * j.p00 + m01 * j.p01), p.p01 + (m00 * j.p10 + m01 * j.p11),
            p.p10 + (m10 * j.p00 + m11 * j.p01), p.p11 + (m10 * j.p10 + m11 * j.p11)};
}

} // namespace

// Returns the config unchanged once all three variances are positive and finite.
KalmanConfig validate_kalman_variances(KalmanConfig config) {
    check_positive(config.level_process_variance, "level_process_variance");
    check_positive(config.trend_process_variance, "trend_process_variance");
    check_positive(config.observation_variance, "observation_variance");
    return config;
}

LocalLevelVariances validate_local_level_kalman_variances(double level_process_variance,
                                                          double observation_variance) {
    check_positive(level_process_variance, "level_process_variance");
    check_positive(observation_variance, "observation_variance");
    return {level_process_variance, observation_variance};
}

// Checks that a 2×2 covariance is finite, symmetric and positive semidefinite within tolerances
// relative to its largest entry. scale is at least kSmallestNormal, so an all-zero matrix passes.
// Small negative diagonal entries are clipped to 0, and the result always has the averaged
// off-diagonal in both corners.
Covariance2 validate_state_covariance(const Covariance2& covariance, std::string_view name) {
    Covariance2 p = covariance;
    if (!std::isfinite(p.p00) || !std::isfinite(p.p01) || !std::isfinite(p.p10) || !std::isfinite(p.p11))
        throw_invalid_input(must_be_finite_message(name));
    const double scale =
        std::max({std::fabs(p.p00), std::fabs(p.p01), std::fabs(p.p10), std::fabs(p.p11), kSmallestNormal});
    if (std::fabs(p.p01 - p.p10) > kRelativeTolerance * scale)
        throw_invalid_input(std::string(name) + " must be symmetric");
    const double tol = -kRelativeTolerance * scale;
    if (p.p00 < tol) throw_invalid_input(negative_covariance_message(name, p.p00));
    p.p00 = std::max(p.p00, 0.0);
    if (p.p11 < tol) throw_invalid_input(negative_covariance_message(name, p.p11));
    p.p11 = std::max(p.p11, 0.0);
    double d = (p.p01 + p.p10) / 2.0;
    const double det = p.p00 * p.p11 - d * d;
    if (det < -kSemidefiniteTolerance * scale * scale)
        throw_invalid_input(std::string(name) + " must be positive semidefinite");
    // The determinant is slightly negative but within tolerance, so d is clamped to ±√(p00·p11).
    // For example, p00 = p11 = 1 with d = 1 + 1e-15 becomes d = 1 and the determinant becomes 0.
    if (det < 0.0) {
        const double bound = std::sqrt(p.p00 * p.p11);
        d = std::clamp(d, -bound, bound);
    }
    return {p.p00, d, d, p.p11};
}

LocalLevelKalmanResult local_level_kalman_smooth(std::span<const double> observations,
                                                 double level_process_variance, double observation_variance) {
    const double q = level_process_variance;
    const double r = observation_variance;
    validate_local_level_kalman_variances(q, r);
    const std::size_t n = observations.size();
    // Empty input fails. A single observation gives no steps, so the smoothed state is just the
    // initial one.
    if (n == 0) throw_invalid_input("local level kalman filter requires at least one observation");
    check_observations(observations);

    LocalLevelKalmanResult result;
    std::vector<LocalLevelKalmanState> filtered;
    filtered.reserve(n);
    result.estimates.reserve(n - 1);
    // Step 0 sets the level to the first observation with variance r and has no step record, so
    // estimates[t - 1] describes step t.
    filtered.push_back({0, observations[0], r});
    double log_likelihood = 0.0;
    for (std::size_t t = 1; t < n; ++t) {
        // (t & 4095) == 0 holds once every 4096 steps, so interrupts are checked without paying
        // the cost on every step.
        if ((t & kStepsBetweenLooks) == 0) check_interrupt();
        const LocalLevelKalmanState& previous = filtered.back();
        LocalLevelKalmanStep s;
        s.step = t;
        s.observed = observations[t];
        s.prior_level = previous.level;
        // Predicting adds the process variance q, and the innovation variance adds the observation
        // variance r.
        s.prior_variance = previous.variance + q;
        s.innovation_variance = s.prior_variance + r;
        if (!is_positive_finite(s.innovation_variance))
            throw_invalid_input("local level kalman innovation variance is not positive");
        s.innovation = s.observed - s.prior_level;
        // For example, previous variance 1 with q = r = 1 gives prior 2 and S = 3, so the gain is
        // 2/3 and the variance is (1/3)²·2 + (2/3)²·1 = 2/3.
        s.gain = s.prior_variance / s.innovation_variance;
        s.level = s.prior_level + s.gain * s.innovation;
        // Joseph form keeps the variance non-negative under rounding.
        s.variance = (1.0 - s.gain) * (1.0 - s.gain) * s.prior_variance + s.gain * s.gain * r;
        s.log_likelihood = step_log_likelihood(s.innovation, s.innovation_variance);
        log_likelihood += s.log_likelihood;
        filtered.push_back({t, s.level, s.variance});
        result.estimates.push_back(s);
    }

    // The last smoothed state equals the last filtered one, so the backward pass starts from the
    // copy.
    result.smoothed_states = filtered;
    auto& smoothed = result.smoothed_states;
    // The condition s-- > 0 runs s from n - 2 down to 0 without an unsigned wrap, and n = 1 runs
    // no iterations.
    for (std::size_t s = n - 1; s-- > 0;) {
        if ((s & kStepsBetweenLooks) == 0) check_interrupt();
        const double p_s = filtered[s].variance;
        // estimates[s] records step s + 1, whose prior is the prediction made from filtered[s].
        const LocalLevelKalmanStep& next = result.estimates[s];
        const double p_pred = next.prior_variance;
        if (!is_positive_finite(p_pred))
            throw_invalid_input("local level kalman smoother prior variance must be positive and finite");
        // The smoother gain is J = P_s / P_pred, because the local level transition is the
        // identity.
        const double j = p_s / p_pred;
        const double v = p_s + j * j * (smoothed[s + 1].variance - p_pred);
        if (!std::isfinite(v))
            throw_invalid_input(must_be_finite_message("local level kalman smoothed variance"));
        const double tol =
            -kRelativeTolerance *
            std::max({std::fabs(p_s), p_pred, std::fabs(smoothed[s + 1].variance), kSmallestNormal});
        // A negative variance within the relative tolerance is clipped to 0; one beyond it fails.
        if (v < tol)
            throw_invalid_input(negative_covariance_message("local level kalman smoothed variance", v));
        smoothed[s].variance = std::max(v, 0.0);
        smoothed[s].level = filtered[s].level + j * (smoothed[s + 1].level - next.prior_level);
        smoothed[s].step = filtered[s].step;
    }

    std::vector<double> innovations, variances, terms;
    innovations.reserve(n - 1);
    variances.reserve(n - 1);
    terms.reserve(n - 1);
    for (const auto& s : result.estimates) {
        innovations.push_back(s.innovation);
        variances.push_back(s.innovation_variance);
        terms.push_back(s.log_likelihood);
    }
    // The local level model counts 2 parameters (q and r); the trend model below counts 3.
    result.diagnostics = diagnostics(n, innovations, variances, terms, 2.0);
    // The final state is the last filtered state, which the forecasts start from.
    result.final_state = {filtered.back().level, filtered.back().variance};
    result.log_likelihood = log_likelihood;
    return result;
}

LocalLinearTrendKalmanResult local_linear_trend_kalman_smooth(std::span<const double> observations,
                                                              const KalmanConfig& config) {
    validate_kalman_variances(config);
    const std::size_t n = observations.size();
    if (n < 2) throw_invalid_input("local linear kalman filter requires at least two observations");
    check_observations(observations);
    const double ql = config.level_process_variance;
    const double qt = config.trend_process_variance;
    const double r = config.observation_variance;

    LocalLinearTrendKalmanResult result;
    std::vector<LocalLinearTrendKalmanState> filtered;
    filtered.reserve(n);
    result.estimates.reserve(n - 1);
    // The initial covariance is diag(r, r), the level is the first observation and the trend is 0,
    // with fields in the order {covariance, step, level, trend}.
    filtered.push_back({{r, 0.0, 0.0, r}, 0, observations[0], 0.0});
    double log_likelihood = 0.0;
    for (std::size_t t = 1; t < n; ++t) {
        if ((t & kStepsBetweenLooks) == 0) check_interrupt();
        // previous is a copy, so p still refers to valid data after filtered grows at the end of
        // the step.
        const LocalLinearTrendKalmanState previous = filtered.back();
        const Covariance2& p = previous.covariance;
        LocalLinearTrendKalmanStep s;
        s.step = t;
        s.observed = observations[t];
        s.prior_level = previous.level + previous.trend;
        s.prior_trend = previous.trend;
        // This is T P T' + diag(ql, qt) with T = [[1, 1], [0, 1]], written out entry by entry.
        s.prior_covariance = {p.p00 + p.p01 + p.p10 + p.p11 + ql, p.p01 + p.p11, p.p10 + p.p11, p.p11 + qt};
        const Covariance2& pp = s.prior_covariance;
        s.prior_level_variance = pp.p00;
        s.prior_trend_variance = pp.p11;
        // Only the level is observed, so the innovation variance is the prior level variance plus
        // r.
        s.innovation_variance = pp.p00 + r;
        if (!is_positive_finite(s.innovation_variance))
            throw_invalid_input("kalman innovation variance is not positive");
        const double k0 = pp.p00 / s.innovation_variance;
        const double k1 = pp.p10 / s.innovation_variance;
        s.level_gain = k0;
        s.trend_gain = k1;
        s.innovation = s.observed - s.prior_level;
        s.level = s.prior_level + k0 * s.innovation;
        s.trend = s.prior_trend + k1 * s.innovation;
        // Joseph form A P A' + r K K' with A = [[1 - k0, 0], [-k1, 1]].
        const double a00 = 1.0 - k0;
        const double ap00 = a00 * pp.p00, ap01 = a00 * pp.p01;
        const double ap10 = pp.p10 - k1 * pp.p00, ap11 = pp.p11 - k1 * pp.p01;
        const Covariance2 joseph{ap00 * a00 + r * k0 * k0, ap01 - ap00 * k1 + r * k0 * k1,
                                 ap10 * a00 + r * k1 * k0, ap11 - ap10 * k1 + r * k1 * k1};
        // Rounding in the Joseph product is validated and symmetrized here. Asymmetry or
        // non-semidefiniteness beyond tolerance throws.
        s.covariance = validate_state_covariance(joseph, "kalman posterior covariance");
        s.level_variance = s.covariance.p00;
        s.trend_variance = s.covariance.p11;
        s.log_likelihood = step_log_likelihood(s.innovation, s.innovation_variance);
        log_likelihood += s.log_likelihood;
        filtered.push_back({s.covariance, t, s.level, s.trend});
        result.estimates.push_back(s);
    }

    result.smoothed_states = filtered;
    auto& smoothed = result.smoothed_states;
    for (std::size_t s = n - 1; s-- > 0;) {
        if ((s & kStepsBetweenLooks) == 0) check_interrupt();
        const Covariance2& ps = filtered[s].covariance;
        const LocalLinearTrendKalmanStep& next = result.estimates[s];
        const Covariance2& prior = next.prior_covariance;
        const double scale = std::max(
            {std::fabs(prior.p00), std::fabs(prior.p01), std::fabs(prior.p10), std::fabs(prior.p11)});
        const double det = prior.p00 * prior.p11 - prior.p01 * prior.p10;
        const bool entries_finite = std::isfinite(prior.p00) && std::isfinite(prior.p01) &&
                                    std::isfinite(prior.p10) && std::isfinite(prior.p11);
        // |det| must exceed a relative tolerance times scale². The negated comparison also refuses
        // NaN, and the check comes before the inverse divides by det.
        if (!entries_finite || scale == 0.0 || !std::isfinite(det) ||
            !(std::fabs(det) > kRelativeTolerance * scale * scale))
            throw_invalid_input(
                "kalman smoother prior covariance is singular or numerically ill-conditioned");
        const Covariance2 inverse{prior.p11 / det, -prior.p01 / det, -prior.p10 / det, prior.p00 / det};
        // P_s T' with T = [[1, 1], [0, 1]].
        const double b00 = ps.p00 + ps.p01, b01 = ps.p01;
        const double b10 = ps.p10 + ps.p11, b11 = ps.p11;
        // The smoother gain is J = P_s T' prior⁻¹.
        const Covariance2 gain{b00 * inverse.p00 + b01 * inverse.p10, b00 * inverse.p01 + b01 * inverse.p11,
                               b10 * inverse.p00 + b11 * inverse.p10, b10 * inverse.p01 + b11 * inverse.p11};
        // This is a copy, so reading it is unaffected by writing smoothed[s] below.
        const LocalLinearTrendKalmanState next_smoothed = smoothed[s + 1];
        smoothed[s].covariance = validate_state_covariance(
            smoothed_covariance(ps, gain, next_smoothed.covariance, prior), "kalman smoothed covariance");
        const double dl = next_smoothed.level - next.prior_level;
        const double dt = next_smoothed.trend - next.prior_trend;
        smoothed[s].level = filtered[s].level + gain.p00 * dl + gain.p01 * dt;
        smoothed[s].trend = filtered[s].trend + gain.p10 * dl + gain.p11 * dt;
        smoothed[s].step = filtered[s].step;
    }

    std::vector<double> innovations, variances, terms;
    innovations.reserve(n - 1);
    variances.reserve(n - 1);
    terms.reserve(n - 1);
    for (const auto& s : result.estimates) {
        innovations.push_back(s.innovation);
        variances.push_back(s.innovation_variance);
        terms.push_back(s.log_likelihood);
    }
    result.diagnostics = diagnostics(n, innovations, variances, terms, 3.0);
    result.final_state = {filtered.back().level, filtered.back().trend, filtered.back().covariance};
    result.log_likelihood = log_likelihood;
    return result;
}

std::vector<double> local_level_kalman_forecast(std::uint64_t horizon, double level) {
    if (horizon == 0) throw_invalid_input("local level kalman forecast horizon must be positive");
    if (!std::isfinite(level)) throw_invalid_input("local level kalman final level must be finite");
    // horizon goes through checked_allocation_count before the vector is sized, and the forecast
    // is flat at the final level.
    return std::vector<double>(checked_allocation_count<double>(horizon), level);
}

std::vector<double> local_linear_trend_kalman_forecast(std::uint64_t horizon, double level, double trend) {
    if (horizon == 0) throw_invalid_input("kalman forecast horizon must be positive");
    if (!std::isfinite(level) || !std::isfinite(trend))
        throw_invalid_input("kalman forecast state must be finite");
    std::vector<double> out(checked_allocation_count<double>(horizon));
    InterruptBudget budget;
    for (std::uint64_t h = 1; h <= horizon; ++h) {
        budget.spend(1);
        // For example, level 10 and trend 2 give 12, 14, 16 and so on.
        out[h - 1] = level + static_cast<double>(h) * trend;
    }
    return out;
}

std::vector<KalmanForecastStep> local_level_kalman_forecast_distribution(std::uint64_t horizon, double level,
                                                                         double variance,
                                                                         double level_process_variance,
                                                                         double observation_variance,
                                                                         double interval_z) {
    const double q = level_process_variance;
    const double r = observation_variance;
    validate_local_level_kalman_variances(q, r);
    check_horizon_and_z(horizon, interval_z);
    if (!std::isfinite(level) || !is_finite_non_negative(variance))
        throw_invalid_input("local level kalman final state must be finite with non-negative variance");
    std::vector<KalmanForecastStep> out(checked_allocation_count<KalmanForecastStep>(horizon));
    InterruptBudget budget;
    for (std::uint64_t h = 1; h <= horizon; ++h) {
        budget.spend(4);
        // For example, variance 1, q = 0.5, r = 2 and h = 2 give v = 4, so interval_z = 2 gives a
        // half-width of 4.
        const double v = variance + static_cast<double>(h) * q + r;
        const double half = interval_z * std::sqrt(v);
        out[h - 1] = {h, level, v, level - half, level + half};
    }
    return out;
}

KalmanForecastStep llt_kalman_forecast_step(std::uint64_t step, double level, double trend,
                                            const Covariance2& p, const KalmanConfig& config,
                                            double interval_z) {
    const double h = static_cast<double>(step);
    const double ql = config.level_process_variance;
    const double qt = config.trend_process_variance;
    // The accumulated trend disturbances: q_trend times the sum of j^2 for j = 1 .. h - 1.
    const double c = step < 2 ? 0.0 : (2.0 * h - 1.0) * (h - 1.0) * h / 6.0;
    const double trend_part = qt * c;
    // This is the variance of the level h steps ahead: P00 + h(P01 + P10) + h²·P11 + h·ql plus the
    // accumulated trend noise.
    double s = p.p00 + h * (p.p01 + p.p10) + h * h * p.p11 + h * ql + trend_part;
    if (!std::isfinite(s)) throw_invalid_input(must_be_finite_message("kalman forecast state variance"));
    const double largest = std::max({std::fabs(p.p00), std::fabs(p.p01), std::fabs(p.p10), std::fabs(p.p11)});
    // The tolerance scales with the largest term that went into s; a small negative s is clipped
    // to 0 and a larger one fails.
    const double tol = -kRelativeTolerance * std::max(largest + h * ql + trend_part, kSmallestNormal);
    if (s < tol) throw_invalid_input(negative_covariance_message("kalman forecast state variance", s));
    s = std::max(s, 0.0);
    const double mean = level + h * trend;
    // The observation variance widens the predictive interval beyond the state variance.
    const double variance = s + config.observation_variance;
    const double half = interval_z * std::sqrt(variance);
    return {step, mean, variance, mean - half, mean + half};
}

std::vector<KalmanForecastStep>
local_linear_trend_kalman_forecast_distribution(const Covariance2& final_covariance,
                                                const KalmanConfig& config, std::uint64_t horizon,
                                                double level, double trend, double interval_z) {
    validate_kalman_variances(config);
    check_horizon_and_z(horizon, interval_z);
    if (!std::isfinite(level) || !std::isfinite(trend))
        throw_invalid_input("kalman final state must be finite");
    // The final covariance is checked and symmetrized once, and every step then reuses it.
    const Covariance2 p = validate_state_covariance(final_covariance, "kalman final covariance");
    std::vector<KalmanForecastStep> out;
    checked_reserve(out, horizon);
    InterruptBudget budget;
    for (std::uint64_t step = 1; step <= horizon; ++step) {
        budget.spend(16);
        out.push_back(llt_kalman_forecast_step(step, level, trend, p, config, interval_z));
    }
    return out;
}

LocalLevelKalmanRun run_local_level_kalman_filter(std::span<const double> values,
                                                  double level_process_variance, double observation_variance,
                                                  std::uint64_t horizon, double interval_z) {
    LocalLevelKalmanRun run;
    // Smoothing runs first, and the final filtered state then feeds both forecasts.
    run.result = local_level_kalman_smooth(values, level_process_variance, observation_variance);
    if (horizon > 0) {
        const LocalLevelFinalState& final_state = run.result.final_state;
        run.forecast = local_level_kalman_forecast(horizon, final_state.level);
        run.forecast_distribution = local_level_kalman_forecast_distribution(
            horizon, final_state.level, final_state.variance, level_process_variance, observation_variance,
            interval_z);
    }
    return run;
}

LocalLinearTrendKalmanRun run_kalman_filter(std::span<const double> values, const KalmanConfig& config,
                                            std::uint64_t horizon, double interval_z) {
    LocalLinearTrendKalmanRun run;
    run.result = local_linear_trend_kalman_smooth(values, config);
    if (horizon > 0) {
        const LocalLinearTrendFinalState& final_state = run.result.final_state;
        run.forecast = local_linear_trend_kalman_forecast(horizon, final_state.level, final_state.trend);
        run.forecast_distribution = local_linear_trend_kalman_forecast_distribution(
            final_state.covariance, config, horizon, final_state.level, final_state.trend, interval_z);
    }
    return run;
}

} // namespace zandrel::core

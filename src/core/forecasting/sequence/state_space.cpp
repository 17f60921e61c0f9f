/*
 * Runs a two-state Kalman filter over the rows of a sequence. The state is an axis location and
 * its rate per unit of position. It is carried between rows by the position gap plus process
 * variances, then corrected by the row's target read through the reference signal and, when
 * configured, by an auxiliary rate. The signal step is either linearised at the current axis or
 * taken through five sigma points. forward_pass records predicted and filtered states and
 * covariances for every row so smooth can run the backward pass over them. The public functions
 * choose the measurement kind, whether to smooth, and whether to keep only the rows from the known
 * count on.
 */
#include "core/forecasting/sequence/state_space.h"

#include "base/interrupt.h"
#include "base/quoted.h"
#include "core/error.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zandrel::core {

namespace {

using Mat = Covariance2;
using Vec = std::array<double, 2>;

// Lowest value clean_up and the sigma-point factor let a variance take, so later divisions by
// p[0][0] and square roots stay defined.
constexpr double kVarianceFloor = 1e-12;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Plain 2×2 product x·y: each entry is a row of x against a column of y.
Mat mul(const Mat& x, const Mat& y) noexcept {
    Mat out{};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            out[i][j] = x[i][0] * y[0][j] + x[i][1] * y[1][j];
    return out;
}

Mat transpose(const Mat& x) noexcept {
    return {{{x[0][0], x[1][0]}, {x[0][1], x[1][1]}}};
}

// max(v, floor) where a NaN gives the floor.
double floor_at(double v, double floor) noexcept {
    return v > floor ? v : floor;
}

// Symmetric off-diagonal, variances kept positive.
void clean_up(Mat& p) noexcept {
    // Averaging the two off-diagonals removes the small asymmetry rounding leaves; e.g. 0.3 and
    // 0.3000001 both become 0.30000005.
    const double off = (p[0][1] + p[1][0]) / 2.0;
    p[0][1] = p[1][0] = off;
    p[0][0] = floor_at(p[0][0], kVarianceFloor);
    p[1][1] = floor_at(p[1][1], kVarianceFloor);
}

// (I − K·H)·P·(I − K·H)ᵀ + r·K·Kᵀ, then the clean-up: stays symmetric positive under rounding.
void joseph_update(Mat& p, const Vec& k, const Vec& h, double r) noexcept {
    // a is I − k·hᵀ written out entry by entry, so the same code serves the signal step with h =
    // (h0, 0) and the rate step with h = (0, 1).
    const Mat a = {{{1.0 - k[0] * h[0], 0.0 - k[0] * h[1]}, {0.0 - k[1] * h[0], 1.0 - k[1] * h[1]}}};
    Mat out = mul(mul(a, p), transpose(a));
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            out[i][j] += r * k[i] * k[j];
    p = out;
    clean_up(p);
}

// The test is a negated conjunction so a NaN S fails as well; zero or negative S is refused before
// anything divides by it, and quantity names which measurement failed.
void check_innovation_variance(double s, const char* quantity) {
    if (!(std::isfinite(s) && s > 0.0))
        raise_invalid_input(std::string(quantity) + " innovation variance must be finite and positive");
}

// An overflowed estimate is refused rather than read against the reference.
void check_estimate(const Vec& x) {
    if (!std::isfinite(x[0]) || !std::isfinite(x[1]))
        raise_invalid_input("sequence state-space estimate must be finite");
}

// One measurement's innovation (observed minus predicted) and its variance S; forward_pass feeds
// both into the log-likelihood and into the point's innovation fields.
struct Measurement {
    double innovation;
    double variance;
};

// Linearises the reference at the current axis estimate: h is its value there and h0 its slope, so
// H = (h0, 0) and only the axis variance enters S. E.g. p[0][0] = 1, h0 = 2 and noise 0.01 give s
// = 4.01 and an axis gain of 2/4.01 ≈ 0.499.
Measurement extended_measurement(Vec& x, Mat& p, double y, const ReferenceSignal& ref, double noise) {
    const double h = ref.value_at(x[0]);
    const double h0 = ref.slope_at(x[0]);
    const double s = h0 * (p[0][0] * h0) + noise;
    check_innovation_variance(s, "signal");
    // K = P·Hᵀ/S; the rate gain comes from the axis–rate covariance p[1][0], so a signal
    // measurement also moves the rate when the two are correlated.
    const Vec k = {p[0][0] * h0 / s, p[1][0] * h0 / s};
    const double innovation = y - h;
    x[0] += k[0] * innovation;
    x[1] += k[1] * innovation;
    joseph_update(p, k, {h0, 0.0}, noise);
    return {innovation, s};
}

// c scales the sigma-point spread; mean0 and cov0 weight the centre point in the mean and in the
// variance; other weights each of the four outer points.
struct SigmaWeights {
    double c, mean0, cov0, other;
};

// With state dimension 2, c = alpha²·(kappa + 2) and the mean weights sum to one: mean0 + 4·other
// = (c − 2)/c + 2/c. With alpha 0.001, kappa 0 and beta 2 this gives c = 2e-6, other = 250000,
// mean0 ≈ −999999 and cov0 ≈ −999996.
SigmaWeights sigma_weights(const SequenceStateSpaceConfig& config) noexcept {
    const double alpha2 = config.sigma_point_alpha * config.sigma_point_alpha;
    const double c = alpha2 * (config.sigma_point_kappa + 2.0);
    const double mean0 = (c - 2.0) / c;
    return {c, mean0, mean0 + 1.0 - alpha2 + config.sigma_point_beta, 1.0 / (2.0 * c)};
}

Measurement unscented_measurement(Vec& x, Mat& p, double y, const ReferenceSignal& ref, double noise,
                                  const SigmaWeights& w) {
    // s0, s1 and s2 are the entries of the lower Cholesky factor of c·P: (s0, s1) is its first
    // column and (0, s2) its second. d and the inner variance are floored so a nearly singular P
    // still gives finite, real factors.
    const double d = floor_at(p[0][0], kVarianceFloor);
    const double s0 = std::sqrt(d * w.c);
    const double s1 = (p[1][0] / d) * s0;
    const double s2 = std::sqrt(floor_at(p[1][1] * w.c - s1 * s1, kVarianceFloor));
    // The centre, then x plus and minus each factor column; points 3 and 4 move only the rate, so
    // they read the reference at the same axis as the centre.
    const std::array<Vec, 5> chi = {x, Vec{x[0] + s0, x[1] + s1}, Vec{x[0] - s0, x[1] - s1},
                                    Vec{x[0], x[1] + s2}, Vec{x[0], x[1] - s2}};
    std::array<double, 5> h{};
    for (int j = 0; j < 5; ++j)
        h[j] = ref.value_at(chi[j][0]);
    const double predicted = w.mean0 * h[0] + w.other * (h[1] + h[2] + h[3] + h[4]);
    std::array<double, 5> dev{};
    for (int j = 0; j < 5; ++j)
        dev[j] = h[j] - predicted;
    // S is the weighted spread of the transformed points about their mean plus the observation
    // noise. With a negative centre weight, as the settings above give, S can come out
    // non-positive, and the check below then refuses it.
    const double s = w.cov0 * (dev[0] * dev[0]) + noise +
                     w.other * (dev[1] * dev[1] + dev[2] * dev[2] + dev[3] * dev[3] + dev[4] * dev[4]);
    check_innovation_variance(s, "signal");
    Vec cross{};
    for (int i = 0; i < 2; ++i) {
        // Cross covariance of state and measurement; the centre term is zero because chi[0] equals
        // x, but it keeps the weighted sum complete.
        double sum = w.cov0 * dev[0] * (chi[0][i] - x[i]);
        for (int j = 1; j < 5; ++j)
            sum += w.other * dev[j] * (chi[j][i] - x[i]);
        cross[i] = sum;
    }
    const Vec k = {cross[0] / s, cross[1] / s};
    const double innovation = y - predicted;
    x[0] += k[0] * innovation;
    x[1] += k[1] * innovation;
    // P − S·K·Kᵀ equals P − Pxy·Pxyᵀ/S. Unlike the extended step this is not the Joseph form, so
    // clean_up's floor is what holds the variances positive.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            p[i][j] -= s * k[i] * k[j];
    clean_up(p);
    return {innovation, s};
}

// Observes the rate directly, with H = (0, 1), so S = p[1][1] + noise. E.g. p[1][1] = 1 and noise
// 1 give s = 2 and a rate gain of 0.5: a rate innovation of 0.4 moves x[1] by 0.2 and moves x[0]
// by p[0][1]/2 times 0.4.
void rate_measurement(Vec& x, Mat& p, double z, double noise) {
    const double s = p[1][1] + noise;
    check_innovation_variance(s, "rate");
    const Vec k = {p[0][1] / s, p[1][1] / s};
    const double innovation = z - x[1];
    x[0] += k[0] * innovation;
    x[1] += k[1] * innovation;
    joseph_update(p, k, {0.0, 1.0}, noise);
}

enum class Measure { Extended, Unscented };

// The forward pass with what the smoother needs of every row: predicted and filtered states and covariances.
struct ForwardPass {
    // known is the count series.validate returns; run_missing_target_continuation keeps the points
    // from that index on.
    SequenceStateSpaceResult result;
    std::size_t known = 0;
    // One entry per row: the predicted entry is taken before the row's measurements, the filtered
    // one after them and after clamping.
    std::vector<Vec> predicted_state, filtered_state;
    std::vector<Mat> predicted_cov, filtered_cov;
};

ForwardPass forward_pass(const SequenceSeries& series, const ReferenceSignal& ref,
                         const SequenceStateSpaceConfig& config, Measure measure) {
    ForwardPass out;
    // All three inputs are validated before any of them is read below.
    out.known = series.validate();
    ref.validate();
    config.validate();
    // The axis estimate is held between the first and last reference axis values after every
    // prediction and update.
    const double lo = ref.axis.front(), hi = ref.axis.back();
    const auto clamp = [&](double v) { return std::min(hi, std::max(lo, v)); };
    // initial_reference_axis gives the starting axis a0 and a flag; when the flag is set, the
    // first row's target is not used as a measurement.
    const auto [derived, a0] = initial_reference_axis(series.rows, ref);
    const SigmaWeights weights = sigma_weights(config);

    const std::size_t n = series.rows.size();
    out.predicted_state.resize(n);
    out.filtered_state.resize(n);
    out.predicted_cov.resize(n);
    out.filtered_cov.resize(n);
    out.result.points.resize(n);
    // The rate starts at zero and the two components start uncorrelated.
    Vec x = {clamp(a0), 0.0};
    Mat p = {{{config.initial_axis_variance, 0.0}, {0.0, config.initial_rate_variance}}};
    double log_likelihood = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // The interrupt check runs every 1024 rows, when the low ten bits of i are all set.
        if ((i & 1023) == 1023) check_interrupt();
        const SequenceRow& row = series.rows[i];
        if (i > 0) {
            const double dt = row.position - series.rows[i - 1].position;
            x[0] = clamp(x[0] + x[1] * dt);
            // Prediction with transition [[1, dt], [0, 1]]: P becomes F·P·Fᵀ plus the process
            // variances. The statements run in this order so p[0][0] reads the old off-diagonals
            // and p[1][1], and the off-diagonals read the old p[1][1]. E.g. P = I, dt = 2 and both
            // process variances 0.001 give p[0][0] = 5.001, p[0][1] = p[1][0] = 2 and p[1][1] =
            // 1.001.
            p[0][0] = p[0][0] + dt * (p[0][1] + p[1][0]) + dt * dt * p[1][1] + config.axis_process_variance;
            p[0][1] = p[0][1] + dt * p[1][1];
            p[1][0] = p[1][0] + dt * p[1][1];
            p[1][1] = p[1][1] + config.rate_process_variance;
        }
        // The predicted record is taken before any measurement; smooth reads it as the predicted
        // state of the following row.
        out.predicted_state[i] = x;
        out.predicted_cov[i] = p;

        SequenceStatePoint& point = out.result.points[i];
        if (row.target && !(i == 0 && derived)) {
            const Measurement m =
                measure == Measure::Extended
                    ? extended_measurement(x, p, *row.target, ref, config.signal_observation_variance)
                    : unscented_measurement(x, p, *row.target, ref, config.signal_observation_variance,
                                            weights);
            // Adds the Gaussian log density of the innovation, −½(ν²/S + log 2πS); e.g. ν = 0 with
            // S = 1/(2π) adds zero.
            log_likelihood -=
                0.5 * (m.innovation * m.innovation / m.variance + std::log(kTwoPi * m.variance));
            point.innovation = m.innovation;
            point.innovation_variance = m.variance;
        }
        // The rate step runs only when both the configured variance and the row's rate are
        // present. It runs after the signal step, so it starts from the signal-updated state.
        if (config.rate_observation_variance && row.auxiliary_rate)
            rate_measurement(x, p, *row.auxiliary_rate, *config.rate_observation_variance);
        // Checked before the clamp, which would otherwise turn an infinite axis into a finite
        // bound.
        check_estimate(x);
        // Clamping changes the state only; the covariance stays as the update left it.
        x[0] = clamp(x[0]);
        out.filtered_state[i] = x;
        out.filtered_cov[i] = p;

        point.row_id = row.row_id;
        point.position = row.position;
        // The point holds the filtered values; the innovation fields are set above only for
        // measured rows.
        point.observed = row.target;
        point.predicted_axis = x[0];
        point.predicted_rate = x[1];
        point.predicted_signal = ref.value_at(x[0]);
        point.covariance = p;
    }
    out.result.log_likelihood = log_likelihood;
    return out;
}

// The Rauch–Tung–Striebel pass over the recorded forward states; rewrites the points in place.
void smooth(ForwardPass& pass, const SequenceSeries& series, const ReferenceSignal& ref) {
    const std::size_t n = series.rows.size();
    const double lo = ref.axis.front(), hi = ref.axis.back();
    std::vector<Vec> xs(n);
    std::vector<Mat> ps(n);
    // The backward recursion starts from the last row's filtered estimate, which is already its
    // smoothed estimate.
    xs[n - 1] = pass.filtered_state[n - 1];
    ps[n - 1] = pass.filtered_cov[n - 1];
    // t runs from n − 2 down to 0; with one row the loop body never runs.
    for (std::size_t t = n - 1; t-- > 0;) {
        if ((t & 1023) == 1023) check_interrupt();
        const std::size_t o = t + 1;
        const double dt = series.rows[o].position - series.rows[t].position;
        const Mat& pp = pass.predicted_cov[o];
        const Mat& pf = pass.filtered_cov[t];
        // pp is divided by its largest absolute entry before the checks and the inverse, so the
        // symmetry and determinant tests are relative to its size. E.g. pp = [[4, 2], [2, 4]]
        // gives scale 4, nm = [[1, 0.5], [0.5, 1]] and det 0.75.
        double scale = 0.0;
        for (const auto& line : pp)
            for (const double v : line) {
                if (!std::isfinite(v)) raise_invalid_input("RTS predicted covariance must be finite");
                scale = std::max(scale, std::fabs(v));
            }
        if (scale == 0.0) raise_invalid_input("RTS predicted covariance must be invertible");
        Mat nm{};
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                nm[i][j] = pp[i][j] / scale;
        if (nm[0][0] <= 0.0 || nm[1][1] <= 0.0 || std::fabs(nm[0][1] - nm[1][0]) > 0x1p-46)
            raise_invalid_input("RTS predicted covariance must be symmetric positive definite");
        const double det = nm[0][0] * nm[1][1] - nm[0][1] * nm[1][0];
        if (det <= 0x1p-52 || !std::isfinite(det))
            raise_invalid_input("RTS predicted covariance must be positive definite and well-conditioned");
        // c = Pf·Fᵀ, where Fᵀ = [[1, 0], [dt, 1]] for the transition used in forward_pass; the
        // gain is G = c·Pp⁻¹.
        const Mat c = mul(pf, Mat{{{1.0, 0.0}, {dt, 1.0}}});
        // The inverse of pp is the adjugate of nm divided by scale·det, since pp = scale·nm.
        const double denominator = scale * det;
        const Mat inverse = {{{nm[1][1] / denominator, -nm[0][1] / denominator},
                              {-nm[1][0] / denominator, nm[0][0] / denominator}}};
        const Mat g = mul(c, inverse);
        const Vec& xf = pass.filtered_state[t];
        const Vec& xp = pass.predicted_state[o];
        // The gain carries the gap between the smoothed and the predicted next state back onto the
        // filtered state.
        const Vec diff = {xs[o][0] - xp[0], xs[o][1] - xp[1]};
        xs[t] = {xf[0] + (g[0][0] * diff[0] + g[0][1] * diff[1]),
                 xf[1] + (g[1][0] * diff[0] + g[1][1] * diff[1])};
        check_estimate(xs[t]);
        // Smoothed covariance: Pf + G·(smoothed next − predicted next)·Gᵀ.
        Mat gap{};
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                gap[i][j] = ps[o][i][j] - pp[i][j];
        const Mat correction = mul(mul(g, gap), transpose(g));
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                ps[t][i][j] = pf[i][j] + correction[i][j];
        clean_up(ps[t]);
    }
    // The axis is clamped as in the forward pass and the signal is re-read there. Innovations,
    // observed values and the forward log-likelihood are left as they were.
    for (std::size_t t = 0; t < n; ++t) {
        if ((t & 1023) == 1023) check_interrupt();
        SequenceStatePoint& point = pass.result.points[t];
        const double axis = std::min(hi, std::max(lo, xs[t][0]));
        point.predicted_axis = axis;
        point.predicted_rate = xs[t][1];
        point.predicted_signal = ref.value_at(axis);
        point.covariance = ps[t];
    }
}

} // namespace

// Starting and observation variances must be positive, and process variances may be zero. kappa
// may be negative while c = alpha²·(2 + kappa) stays positive: alpha 1 with kappa −1.5 gives c =
// 0.5 and passes, while kappa −2 gives c = 0 and is refused.
void SequenceStateSpaceConfig::validate() const {
    check_finite_positive(initial_axis_variance, "initial_axis_variance");
    check_finite_positive(initial_rate_variance, "initial_rate_variance");
    check_finite_non_negative(axis_process_variance, "axis_process_variance");
    check_finite_non_negative(rate_process_variance, "rate_process_variance");
    check_finite_positive(signal_observation_variance, "signal_observation_variance");
    if (rate_observation_variance)
        check_finite_positive(*rate_observation_variance, "rate_observation_variance");
    check_finite_positive(sigma_point_alpha, "sigma_point_alpha");
    check_finite_positive(sigma_point_beta, "sigma_point_beta");
    if (!std::isfinite(sigma_point_kappa)) raise_invalid_input("sigma_point_kappa must be finite");
    const double c = sigma_point_alpha * sigma_point_alpha * (2.0 + sigma_point_kappa);
    if (!(std::isfinite(c) && c > 0.0))
        raise_invalid_input(
            "sigma-point scale alpha^2 * (state_dimension + kappa) must be finite and positive");
}

// Each method has a short and a long name; the error quotes the normalised text.
StateSpaceMethod state_space_method(std::string_view text) {
    const std::string name = normalised_sequence_option(text);
    if (name == "ekf" || name == "forward_ekf") return StateSpaceMethod::Ekf;
    if (name == "rts" || name == "rts_smoother") return StateSpaceMethod::Rts;
    if (name == "ukf" || name == "ukf_reference") return StateSpaceMethod::Ukf;
    if (name == "continuation" || name == "missing_target_continuation")
        return StateSpaceMethod::Continuation;
    raise_invalid_input("unknown sequence state-space method " + quoted_literal(name));
}

SequenceStateSpaceResult run_extended_filter(const SequenceSeries& series, const ReferenceSignal& reference,
                                             const SequenceStateSpaceConfig& config, bool smoothed) {
    ForwardPass pass = forward_pass(series, reference, config, Measure::Extended);
    // Smoothing rewrites the forward points in place, so the log-likelihood and innovations stay
    // those of the forward pass.
    if (smoothed) smooth(pass, series, reference);
    return std::move(pass.result);
}

SequenceStateSpaceResult run_unscented_filter(const SequenceSeries& series, const ReferenceSignal& reference,
                                              const SequenceStateSpaceConfig& config) {
    // The unscented filter has no smoothed variant here.
    return std::move(forward_pass(series, reference, config, Measure::Unscented).result);
}

SequenceStateSpaceResult run_missing_target_continuation(const SequenceSeries& series,
                                                         const ReferenceSignal& reference,
                                                         const SequenceStateSpaceConfig& config) {
    // Only the points from index known on are moved out; the fresh result keeps its zero
    // log-likelihood.
    ForwardPass pass = forward_pass(series, reference, config, Measure::Extended);
    SequenceStateSpaceResult out;
    auto& points = pass.result.points;
    out.points.assign(std::make_move_iterator(points.begin() + static_cast<std::ptrdiff_t>(pass.known)),
                      std::make_move_iterator(points.end()));
    return out;
}

SequenceStateSpaceResult run_state_space(StateSpaceMethod method, const SequenceSeries& series,
                                         const ReferenceSignal& reference,
                                         const SequenceStateSpaceConfig& config) {
    switch (method) {
    case StateSpaceMethod::Ekf:
        return run_extended_filter(series, reference, config, false);
    case StateSpaceMethod::Rts:
        return run_extended_filter(series, reference, config, true);
    case StateSpaceMethod::Ukf:
        return run_unscented_filter(series, reference, config);
    case StateSpaceMethod::Continuation:
        return run_missing_target_continuation(series, reference, config);
    }
    // Reached only for a value outside the four enumerators, giving an empty result.
    return {};
}

} // namespace zandrel::core

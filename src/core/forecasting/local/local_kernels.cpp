/*
 * Implements the numeric kernels shared by the per-series forecasters. Intervals combine a normal
 * z value from inverse_normal_cdf with sample_quantile on a residual sample the caller has already
 * sorted; point forecasts are stamped step by step from the series anchor by forecast_step. The
 * ETS and theta formulas read seasonal patterns through spans in their state, so the storage
 * behind those spans must outlive each call. The grid searches pick winners with lexicographic
 * tie-breaks so that equal scores still yield one deterministic candidate, and the long loops poll
 * for interrupts.
 */
#include "core/forecasting/local/local_kernels.h"

#include "base/interrupt.h"
#include "core/error.h"
#include "core/forecasting/piecewise/piecewise_config.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zandrel::core {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The double machine epsilon, used as the tolerance for treating phi as exactly 1.
constexpr double kEpsilon = 2.220446049250313e-16;

// Acklam's published coefficients.
constexpr double a1 = -3.969683028665376e+01, a2 = 2.209460984245205e+02, a3 = -2.759285104469687e+02,
                 a4 = 1.383577518672690e+02, a5 = -3.066479806614716e+01, a6 = 2.506628277459239e+00;
constexpr double b1 = -5.447609879822406e+01, b2 = 1.615858368580409e+02, b3 = -1.556989798598866e+02,
                 b4 = 6.680131188771972e+01, b5 = -1.328068155288572e+01;
constexpr double c1 = -7.784894002430293e-03, c2 = -3.223964580411365e-01, c3 = -2.400758277161838e+00,
                 c4 = -2.549732539343734e+00, c5 = 4.374664141464968e+00, c6 = 2.938163982698783e+00;
constexpr double d1 = 7.784695709041462e-03, d2 = 3.224671290700398e-01, d3 = 2.445134137142996e+00,
                 d4 = 3.754408661907416e+00;
// Below this probability, and above its complement, the tail formula applies; between them the
// central rational function is used.
constexpr double kLowSplit = 0.02425;

// Rational function in q = sqrt(-2 ln p) for the lower tail; the upper tail reuses it negated,
// with 1 - p in place of p.
double tail_fraction(double q) {
    return (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
           ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
}

// Least-squares slope of y against 0 .. n-1; 0 for a flat index (n < 2).
double index_slope(std::span<const double> y) {
    const std::size_t n = y.size();
    if (n == 0) return 0.0;
    double mean = 0.0;
    for (double v : y)
        mean += v;
    mean /= static_cast<double>(n);
    // Centring x on (n - 1)/2 makes the dx sum to zero, so sxy needs no x mean; e.g. y = 1, 3, 5:
    // mean 3, centre 1, sxy = 2 + 0 + 2 = 4, sxx = 2, slope 2.
    const double centre = (static_cast<double>(n) - 1.0) / 2.0;
    double sxy = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(i) - centre;
        sxy += dx * (y[i] - mean);
        sxx += dx * dx;
    }
    return sxx == 0.0 ? 0.0 : sxy / sxx;
}

// Returns 0 when neither value is less, which includes any comparison with NaN, so a NaN score
// ties and falls through to the next tie-break key.
template <class T> int compare_values(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

} // namespace

// Example: p = 0.975 lies below 1 - 0.02425, so the central branch runs with q = 0.475 and r ≈
// 0.2256 and gives about 1.96.
double inverse_normal_cdf(double p) {
    if (p <= 0.0) return -kInfinity;
    if (p >= 1.0) return kInfinity;
    if (p < kLowSplit) return tail_fraction(std::sqrt(-2.0 * std::log(p)));
    if (p <= 1.0 - kLowSplit) {
        const double q = p - 0.5;
        const double r = q * q;
        return (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) * q /
               (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0);
    }
    // Upper tail by symmetry: the negated lower-tail value at 1 - p. A NaN p skips every earlier
    // branch and reaches this line.
    return -tail_fraction(std::sqrt(-2.0 * std::log(1.0 - p)));
}

// Example: sorted {1, 2, 4, 8}, q = 0.5: pos = 1.5, l = 1, u = 2, w = 0.5, result 3. A q outside
// [0, 1] is clamped to the first or last value.
double sample_quantile(std::span<const double> sorted, double q) {
    const double pos = std::min(std::max(q, 0.0), 1.0) * static_cast<double>(sorted.size() - 1);
    const double lo = std::floor(pos), hi = std::ceil(pos);
    const auto l = static_cast<std::size_t>(lo), u = static_cast<std::size_t>(hi);
    if (l == u) return sorted[l];
    const double w = pos - lo;
    return w * sorted[u] + (1.0 - w) * sorted[l];
}

// Each bound adds a residual quantile to the centre and then widens by z * scale; e.g. level 0.9:
// z = inverse_normal_cdf(0.95) ≈ 1.645 and g = 0.05, so the lower bound is centre plus the 5%
// residual quantile minus 1.645 * scale.
Interval residual_quantile_interval(std::span<const double> sorted, double centre, double scale,
                                    double level) {
    if (sorted.empty()) return {kNaN, kNaN};
    const double z = inverse_normal_cdf((level + 1.0) / 2.0);
    const double width = z * scale;
    const double g = (1.0 - level) / 2.0;
    return {(sample_quantile(sorted, g) + centre) - width,
            width + (centre + sample_quantile(sorted, 1.0 - g))};
}

// The second Timestamp field is zeroed before formatting, so the text and the row keys built from
// it compare on whole seconds.
std::string kernel_timestamp_text(Timestamp timestamp) {
    return forecast_datetime_text(Timestamp{timestamp.seconds, 0});
}

// Example: ("a", t, 3) gives "a", U+001F, the text of t, U+001F, "3"; the separator keeps the id,
// time and step from running together.
std::string forecast_row_key(std::string_view series_id, Timestamp timestamp, std::uint64_t step) {
    std::string key(series_id);
    key += '\x1f';
    key += kernel_timestamp_text(timestamp);
    key += '\x1f';
    key += std::to_string(step);
    return key;
}

// Builds the same layout as forecast_row_key, so a JSON row matches its input only if its
// timestamp text uses the same format; a horizon not held as an unsigned integer reads as 0.
std::string forecast_row_key_from_json(const json::Value& row) {
    std::string series_id, timestamp;
    std::uint64_t step = 0;
    using json::Kind;
    if (row.kind() == Kind::Object) {
        if (const json::Value* v = row.find("series_id"); v && v->kind() == Kind::String)
            series_id = v->as_string();
        if (const json::Value* v = row.find("timestamp"); v && v->kind() == Kind::String)
            timestamp = v->as_string();
        if (const json::Value* v = row.find("horizon");
            v && v->kind() == Kind::Number && v->as_number().kind == json::Number::Kind::U64)
            step = v->as_number().u;
    }
    return series_id + '\x1f' + timestamp + '\x1f' + std::to_string(step);
}

ForecastPrediction forecast_step(std::string_view series_id, std::string_view model, Timestamp anchor,
                                 Frequency frequency, std::uint64_t h, double mean) {
    ForecastPrediction p;
    p.series_id = std::string(series_id);
    p.timestamp = advance_timestamp(anchor, frequency, h);
    p.horizon = h;
    p.model = std::string(model);
    p.mean = mean;
    return p;
}

// phi^h is computed by squaring, in O(log h) multiplications. Example: phi 0.5, h 3: power 0.125,
// result 0.5 * 0.875 / 0.5 = 0.875, which equals 0.5 + 0.25 + 0.125, the sum of phi^1 to phi^h.
double damped_trend_multiplier(double phi, std::uint64_t h) {
    // Near 1 the closed form divides by almost zero, so the limit h, the sum of h ones, is
    // returned instead.
    if (std::fabs(phi - 1.0) <= kEpsilon) return static_cast<double>(h);
    double power = 1.0, base = phi;
    for (std::uint64_t e = h; e > 0; e >>= 1) {
        if (e & 1) power *= base;
        base *= base;
    }
    return phi * (1.0 - power) / (1.0 - phi);
}

// The seasonal index is pattern[(h - 1 + phase) mod m], with each term reduced before the sum;
// e.g. m 4, phase 2, h 3 reads pattern[0]. Steps start at 1, since h - 1 wraps for 0.
double ets_point_forecast(const EtsState& state, std::uint64_t h) {
    double seasonal = 0.0;
    if (!state.pattern.empty()) {
        const std::uint64_t m = state.pattern.size();
        seasonal = state.pattern[((h - 1) % m + state.phase % m) % m];
    }
    return seasonal + (state.level + damped_trend_multiplier(state.damping_phi, h) * state.trend);
}

// The trend term scales the slope by 1 - 1/theta (0.5 for theta 2) and grows by one per step, with
// the (1 - alpha)^n correction fading as the observation count n grows; the seasonal index then
// multiplies or adds according to the mode.
double theta_point_forecast(const ThetaState& state, const std::optional<ThetaSeasonality>& seasonality,
                            std::uint64_t h) {
    const double alpha = state.alpha;
    const double n = static_cast<double>(state.observation_count);
    const double f =
        state.level + state.slope * (1.0 - 1.0 / state.theta) *
                          ((static_cast<double>(h) - 1.0) + 1.0 / alpha - std::pow(1.0 - alpha, n) / alpha);
    if (!seasonality || state.pattern.empty()) return f;
    const std::uint64_t period = seasonality->period;
    const double index = state.pattern[((h - 1) % period + state.phase % period) % period];
    return seasonality->mode == ComponentMode::Multiplicative ? f * index : f + index;
}

// out[0] is y[0], as there is no prefix to fit; each later j uses the slope of the first j values
// times (1 - 1/theta)(1 - (1 - alpha)^j)/alpha. Both spans must have the same length.
std::vector<double> theta_in_sample_forecasts(std::span<const double> y, std::span<const double> smoothed,
                                              double alpha, double theta) {
    std::vector<double> out(y.size());
    if (y.empty()) return out;
    out[0] = y[0];
    InterruptBudget budget; // each step refits the slope over its whole prefix: quadratic in the length
    for (std::size_t j = 1; j < y.size(); ++j) {
        // Spends j, the length of the prefix this step refits.
        budget.spend(j);
        const double slope = index_slope(y.first(j));
        out[j] = smoothed[j] +
                 slope * (1.0 - 1.0 / theta) * (1.0 - std::pow(1.0 - alpha, static_cast<double>(j))) / alpha;
    }
    return out;
}

// Needs a non-empty span, as all[0] is read unconditionally. Only a strictly smaller candidate
// replaces best, so an earlier full tie wins; e.g. (mse 1, theta 2) then (mse 1, theta 1.5) picks
// the second.
const OptimizedThetaCandidate&
select_optimized_theta_candidate(std::span<const OptimizedThetaCandidate> all) {
    const OptimizedThetaCandidate* best = &all[0];
    for (const OptimizedThetaCandidate& c : all.subspan(1)) {
        int order = compare_values(c.mse, best->mse);
        if (order == 0) order = compare_values(c.theta, best->theta);
        if (order == 0) order = compare_values(c.alpha, best->alpha);
        if (order < 0) best = &c;
    }
    return *best;
}

// The same scan with five keys; gamma decides only when mse, alpha, beta and damping_phi all tie.
const AutoEtsCandidate& select_auto_ets_candidate(std::span<const AutoEtsCandidate> all) {
    const AutoEtsCandidate* best = &all[0];
    for (const AutoEtsCandidate& c : all.subspan(1)) {
        int order = compare_values(c.mse, best->mse);
        if (order == 0) order = compare_values(c.alpha, best->alpha);
        if (order == 0) order = compare_values(c.beta, best->beta);
        if (order == 0) order = compare_values(c.damping_phi, best->damping_phi);
        if (order == 0) {
            // An absent gamma comes before every value.
            if (!c.gamma || !best->gamma)
                order = compare_values(c.gamma.has_value(), best->gamma.has_value());
            else
                order = compare_values(*c.gamma, *best->gamma);
        }
        if (order < 0) best = &c;
    }
    return *best;
}

// One row per candidate, in input order, with the three scores as numbers.
json::Value optimized_theta_score_rows(std::span<const OptimizedThetaCandidate> all) {
    json::Value::Array rows;
    rows.reserve(all.size());
    for (const OptimizedThetaCandidate& c : all)
        rows.push_back(json::Value::sorted({{"theta", json::Value::f64(c.theta)},
                                            {"alpha", json::Value::f64(c.alpha)},
                                            {"mse", json::Value::f64(c.mse)}}));
    return json::Value(std::move(rows));
}

json::Value auto_ets_score_rows(std::span<const AutoEtsCandidate> all) {
    json::Value::Array rows;
    rows.reserve(all.size());
    for (const AutoEtsCandidate& c : all)
        rows.push_back(json::Value::sorted({{"alpha", json::Value::f64(c.alpha)},
                                            {"beta", json::Value::f64(c.beta)},
                                            {"gamma", c.gamma ? json::Value::f64(*c.gamma) : json::Value()},
                                            {"damping_phi", json::Value::f64(c.damping_phi)},
                                            {"mse", json::Value::f64(c.mse)}}));
    return json::Value(std::move(rows));
}

// The vector is taken by value and returned, so a caller that moves it in avoids a copy; (k &
// 0x1fff) == 0 polls for interrupts every 8192 rows, starting at k = 0.
std::vector<ForecastPrediction> relabel_auto_ets_predictions(std::vector<ForecastPrediction> predictions) {
    for (std::size_t k = 0; k < predictions.size(); ++k) {
        if ((k & 0x1fff) == 0) check_interrupt();
        predictions[k].model = "auto_ets";
    }
    return predictions;
}

// NaNs are rejected in a separate first pass, so any NaN fails even if an earlier component would
// already decide; infinities pass and order normally.
std::weak_ordering compare_score_keys(const std::array<double, 5>& a, const std::array<double, 5>& b) {
    // A NaN has no place in the order: the search fails rather than pick an arbitrary candidate.
    for (std::size_t i = 0; i < 5; ++i)
        if (std::isnan(a[i]) || std::isnan(b[i]))
            raise_invalid_input("auto_kalman candidate scores must be finite");
    for (std::size_t i = 0; i < 5; ++i) {
        if (a[i] < b[i]) return std::weak_ordering::less;
        if (b[i] < a[i]) return std::weak_ordering::greater;
    }
    return std::weak_ordering::equivalent;
}

} // namespace zandrel::core

// Step prediction, component rows, seeded draws and the posterior samples document of the piecewise-linear
// seasonal model. Loaded states are not checked against the configuration when read, so each read here is
// bounded by the vector it reads: missing coefficients count 0, a covariance that is not n x n gives no
// coefficient uncertainty.
#include "core/forecasting/piecewise/piecewise_predict.h"

#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "core/forecasting/frame/frequency.h"
#include "core/forecasting/local/local_kernels.h"
#include "core/forecasting/piecewise/series_tasks.h"
#include "core/utilities/mix64.h"
#include "json/value.h"
#include "json/writer.h"

#include <algorithm>
#include <cmath>

namespace zandrel::core {
namespace {

// These constants are mixed by XOR and multiplication into the words behind every seeded draw:
// kSampleStride spreads sample indices, and the two stream constants split one mixed word into
// separate residual and coefficient uniforms. Changing any of them changes every sample.
constexpr std::uint64_t kSampleStride = 0xbf58476d1ce4e5b9ull;
constexpr std::uint64_t kResidualStream = 0x8f6b3c2d19e0a457ull;
constexpr std::uint64_t kCoefficientStream = 0x4d312f9ab875c913ull;

// Only logistic paths call this; a missing cap raises an invalid-input CoreError instead of
// falling back to a default.
double cap_of(const LogisticBounds& bounds) {
    if (!bounds.cap) raise_invalid_input("logistic piecewise seasonal growth requires cap or cap_regressor");
    return *bounds.cap;
}

// Exponentiation by squaring: exponent 5 (binary 101) multiplies in base and base^4, giving base^5
// after three turns of the loop; exponent 0 returns 1.
double power(double base, std::uint64_t exponent) {
    double result = 1.0;
    while (exponent != 0) {
        if (exponent & 1) result *= base;
        base *= base;
        exponent >>= 1;
    }
    return result;
}

// A per-series entry for this horizon wins over the global table; a series without that horizon
// falls through to the global table, and 1.0 (no adjustment) is the default.
double trend_adjustment(const PiecewiseStep& step, const PiecewiseLinearSeasonalConfig& config) {
    const auto series = config.trend_adjustments_by_series.find(std::string(step.series_id));
    if (series != config.trend_adjustments_by_series.end()) {
        const auto found = series->second.find(step.horizon);
        if (found != series->second.end()) return found->second;
    }
    const auto found = config.trend_adjustments.find(step.horizon);
    return found == config.trend_adjustments.end() ? 1.0 : found->second;
}

// The shock is the mean of the last `window` residuals times the scale, decayed by
// residual_shock_decay^(horizon-1); example: tail {0.2, 0.4, 0.3}, scale 0.5, decay 0.8, horizon 3
// gives 0.5 * 0.3 * 0.64 = 0.096.
double residual_shock(const PiecewiseStep& step, const PiecewiseLinearSeasonalConfig& config) {
    const std::vector<double>& residuals = step.series->residuals;
    const std::uint64_t window = config.residual_shock_window;
    const double scale = config.residual_shock_scale;
    // A zero window, a scale that is not positive (NaN included) or no residuals turns the shock
    // off.
    if (window == 0 || !(scale > 0.0) || residuals.empty()) return 0.0;
    // The window is clipped to the residual count, so a window longer than the history uses every
    // residual.
    const std::size_t q = static_cast<std::size_t>(std::min<std::uint64_t>(window, residuals.size()));
    const std::span<const double> tail(residuals.data() + residuals.size() - q, q);
    const bool positive = tail.front() > 0.0;
    double sum = 0.0;
    for (double r : tail) {
        // Any zero, non-finite or opposite-sign residual in the tail cancels the whole shock, so
        // only a run of one sign counts.
        if (r == 0.0 || !std::isfinite(r) || (r > 0.0) != positive) return 0.0;
        sum += r;
    }
    // Horizon 0 is treated like horizon 1, which keeps the unsigned subtraction from wrapping and
    // gives the first step the undecayed shock.
    const std::uint64_t exponent = step.horizon == 0 ? 0 : step.horizon - 1;
    return scale * (sum / static_cast<double>(q)) * power(config.residual_shock_decay, exponent);
}

// Q = row^T C row when C is n x n, else 0.
double quadratic_form(std::span<const double> row, const std::vector<std::vector<double>>& c) {
    const std::size_t n = row.size();
    // Any shape mismatch, including an empty covariance, gives 0, which callers read as no
    // coefficient uncertainty.
    if (c.size() != n) return 0.0;
    for (const std::vector<double>& line : c)
        if (line.size() != n) return 0.0;
    double q = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double inner = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            inner += c[i][j] * row[j];
        q += row[i] * inner;
    }
    // A negative value, from rounding or a matrix that is not positive semidefinite, is clipped to
    // 0 so the later square root stays defined.
    return std::max(q, 0.0);
}

// The intermediate values of one step, kept together so the component record can report the pieces
// that make up the prediction.
struct StepParts {
    std::vector<double> row;
    double trend_linear = 0.0;
    double trend = 0.0;
    double multiplier = 1.0;
    double shock = 0.0;
    double base = 0.0;
    PiecewiseStepPrediction prediction;
};

StepParts compute_step(const PiecewiseStep& step, const LogisticBounds& bounds,
                       const PiecewiseLinearSeasonalConfig& config) {
    const FittedPiecewiseLinearSeasonalSeries& series = *step.series;
    const std::vector<double>& k = series.coefficients;
    const bool logistic = config.growth == Growth::Logistic;
    const double t = step.elapsed_days;
    StepParts out;
    // trend_linear is on the linear-predictor scale; for logistic growth, trend is its image
    // through the logistic between floor and cap.
    out.trend_linear = piecewise_linear_trend(t, series, config.growth);
    const double cap = logistic ? cap_of(bounds) : 0.0;
    out.trend = logistic ? logistic_response(out.trend_linear, cap, bounds.floor) : out.trend_linear;
    // This trend scale is passed into the row context, so the design row is built with the step's
    // own scale.
    const double scale = piecewise_trend_scale(t, config, series.changepoints, k, bounds);

    // The row is sized from the configuration and this series' changepoint count, not from the
    // stored coefficients; checked_allocation_count guards the size.
    out.row.assign(
        checked_allocation_count<double>(piecewise_feature_count(config, series.changepoints.size())), 0.0);
    build_piecewise_design_row(t, piecewise_future_context(step, config, scale), out.row);
    double g = 0.0;
    // Only the overlap of row and coefficients is summed, so coefficients missing from a loaded
    // state count as 0 and extra ones are ignored.
    const std::size_t used = std::min(out.row.size(), k.size());
    for (std::size_t j = 0; j < used; ++j)
        g += out.row[j] * k[j];
    out.base = logistic ? logistic_response(g, cap, bounds.floor) : g;
    out.multiplier = trend_adjustment(step, config);
    out.shock = residual_shock(step, config);

    PiecewiseStepPrediction& p = out.prediction;
    // The multiplier scales only the trend, and at multiplier 1 the prediction is base plus shock;
    // example: base 10, trend 4, multiplier 1.5, shock 0.2 gives 10 + 6 - 4 + 0.2 = 12.2.
    p.prediction = out.base + out.multiplier * out.trend - out.trend + out.shock;
    p.linear_predictor = g;
    const double a = config.coefficient_uncertainty_scale;
    const double v = series.transformed_residual_scale;
    // The link standard error is sqrt(row' C row) times the uncertainty scale and the residual
    // scale, and it is 0 unless both scales are positive.
    const double q = a > 0.0 && v > 0.0 ? quadratic_form(out.row, series.coefficient_covariance) : 0.0;
    p.linear_predictor_std = std::isfinite(q) && q > 0.0 ? std::sqrt(q) * (a * v) : 0.0;
    if (logistic) {
        const double s = logistic_sigmoid(g);
        // The link error is carried to the target scale by the logistic's slope (cap - floor) s (1
        // - s); example: cap 10, floor 0, g 0 (s 0.5) and link std 0.4 give 2.5 * 0.4 = 1.0.
        p.prediction_std = std::fabs((1.0 - s) * ((cap - bounds.floor) * s)) * p.linear_predictor_std;
    } else {
        p.prediction_std = p.linear_predictor_std;
    }
    // Non-finite spreads are zeroed here rather than passed on to intervals and draws.
    if (!std::isfinite(p.linear_predictor_std)) p.linear_predictor_std = 0.0;
    if (!std::isfinite(p.prediction_std)) p.prediction_std = 0.0;
    return out;
}

// Keys are written by hand in ascending byte order.
void write_sample_record(json::Writer& w, const PiecewiseStep& step, const std::string& timestamp_text,
                         std::uint64_t k, double mean, const PiecewisePosteriorSample& s) {
    w.begin_object();
    w.key("coefficient_draw");
    w.f64(s.coefficient_draw);
    w.key("horizon");
    w.u64(step.horizon);
    w.key("mean");
    w.f64(mean);
    w.key("prediction");
    w.f64(s.prediction);
    w.key("residual_draw");
    w.f64(s.residual_draw);
    w.key("sample");
    w.u64(k);
    w.key("series_id");
    w.string(step.series_id);
    w.key("timestamp");
    w.string(timestamp_text);
    w.key("trend_draw");
    w.f64(s.trend_draw);
    w.end_object();
}

// The records of one series, comma-separated, in step then sample order.
std::string series_sample_records(const std::string& id, const FittedPiecewiseLinearSeasonalSeries& series,
                                  Frequency frequency, std::uint64_t horizon,
                                  const PiecewiseLinearSeasonalConfig& config) {
    // rho is the root mean square of the working-scale residuals (0 without residuals); it scales
    // the residual draw of non-logistic samples.
    double squares = 0.0;
    for (double r : series.residuals)
        squares += r * r;
    const double rho =
        series.residuals.empty() ? 0.0 : std::sqrt(squares / static_cast<double>(series.residuals.size()));
    json::Writer w(json::Layout::Compact);
    w.begin_array();
    InterruptBudget budget;
    for (std::uint64_t h = 1; h <= horizon; ++h) {
        check_interrupt();
        const PiecewiseStep step =
            piecewise_step_at(series, id, advance_timestamp(series.last_timestamp, frequency, h), h);
        // The bounds come from a context with trend scale 1.0, because the step's actual trend
        // scale is not known yet.
        const LogisticBounds bounds = logistic_cap_floor(piecewise_future_context(step, config, 1.0));
        const PiecewiseStepPrediction p = predict_piecewise_step(step, bounds, config);
        // Both trend-draw vectors are drawn once per step and indexed by sample number, so each
        // sample of the step reads its own precomputed draw.
        const std::vector<double> trend = piecewise_trend_draws(step, config);
        const std::vector<double> link = piecewise_link_trend_draws(step, config);
        const std::string text = kernel_timestamp_text(step.timestamp);
        for (std::uint64_t k = 0; k < config.uncertainty_samples; ++k) {
            budget.spend(256); // a record's draws and its text
            write_sample_record(w, step, text, k, p.prediction,
                                piecewise_posterior_sample(step, k, p, rho, trend, link, bounds, config));
        }
    }
    w.end_array();
    std::string out = w.take();
    // Removing the brackets lets the per-series parts be joined into one records array; with no
    // records this leaves an empty string, which the joiner skips.
    return out.substr(1, out.size() - 2); // the elements without their brackets
}

} // namespace

// Estimated cost of one step: coefficient work, covariance rows times coefficients, and eight
// units per sample for each of two draws and each output level, never below 4096; example: 10
// coefficients, no covariance, 100 samples and 2 levels give 3280, raised to 4096.
std::uint64_t piecewise_step_work(const FittedPiecewiseLinearSeasonalSeries& series,
                                  const PiecewiseLinearSeasonalConfig& config) {
    const std::uint64_t p = series.coefficients.size();
    const std::uint64_t levels = config.interval_levels.size() + config.quantile_levels.size();
    const std::uint64_t work =
        8 * p + series.coefficient_covariance.size() * p + 8 * config.uncertainty_samples * (2 + levels);
    return std::max<std::uint64_t>(work, 4096);
}

PiecewiseStep piecewise_step_at(const FittedPiecewiseLinearSeasonalSeries& series, std::string_view series_id,
                                Timestamp timestamp, std::uint64_t horizon) {
    PiecewiseStep step;
    step.series = &series;
    step.series_id = series_id;
    step.timestamp = timestamp;
    step.horizon = horizon;
    // Elapsed days are measured from the series' own start timestamp, the origin of the axis its
    // coefficients are fitted on.
    step.elapsed_days = piecewise_elapsed_days(series.start_timestamp, timestamp);
    return step;
}

PiecewiseRowContext piecewise_future_context(const PiecewiseStep& step,
                                             const PiecewiseLinearSeasonalConfig& config,
                                             double trend_scale) {
    PiecewiseRowContext c;
    c.future_step = step.horizon;
    // The context points at the configuration and at the series' regressor statistics, so it must
    // not outlive them.
    c.changepoints = step.series->changepoints;
    c.config = &config;
    c.series_id = step.series_id;
    c.trend_scale = trend_scale;
    c.regressor_stats = &step.series->regressor_stats;
    c.timestamp = step.timestamp;
    return c;
}

// The intercept, plus slope times t, plus each changepoint's delta times the days since that
// changepoint; missing coefficients read 0 and flat growth keeps only the intercept; example: k =
// {1, 0.5, 0.2}, changepoint 10, t 12 gives 1 + 6 + 0.4 = 7.4.
double piecewise_linear_trend(double t, const FittedPiecewiseLinearSeasonalSeries& series, Growth growth) {
    const std::vector<double>& k = series.coefficients;
    const auto coefficient = [&](std::size_t i) { return i < k.size() ? k[i] : 0.0; };
    if (growth == Growth::Flat) return coefficient(0);
    double trend = coefficient(0) + coefficient(1) * t;
    for (std::size_t i = 0; i < series.changepoints.size(); ++i)
        trend += std::max(t - series.changepoints[i], 0.0) * coefficient(2 + i);
    return trend;
}

PiecewiseStepPrediction predict_piecewise_step(const PiecewiseStep& step, const LogisticBounds& bounds,
                                               const PiecewiseLinearSeasonalConfig& config) {
    return compute_step(step, bounds, config).prediction;
}

json::Value piecewise_component_record(const PiecewiseStep& step,
                                       const PiecewiseLinearSeasonalConfig& config) {
    const LogisticBounds bounds = logistic_cap_floor(piecewise_future_context(step, config, 1.0));
    StepParts parts = compute_step(step, bounds, config);
    json::Value components = decompose_piecewise_components(parts.row, step.series->coefficients,
                                                            step.series->changepoints.size(), config);
    // The amount the multiplier adds to the prediction, 0 at multiplier 1.
    const double adjustment = parts.multiplier * parts.trend - parts.trend;
    json::Value::Object members;
    members.emplace_back("series_id", std::string(step.series_id));
    members.emplace_back("timestamp", kernel_timestamp_text(step.timestamp));
    members.emplace_back("horizon", json::Value::u64(step.horizon));
    members.emplace_back("prediction", json::Value::f64(parts.prediction.prediction));
    members.emplace_back("trend", json::Value::f64(parts.trend));
    members.emplace_back("adjusted_trend", json::Value::f64(parts.multiplier * parts.trend));
    members.emplace_back("trend_adjustment_multiplier", json::Value::f64(parts.multiplier));
    members.emplace_back("trend_adjustment", json::Value::f64(adjustment));
    members.emplace_back("residual_shock", json::Value::f64(parts.shock));
    members.emplace_back("linear_predictor", json::Value::f64(parts.prediction.linear_predictor));
    members.emplace_back("trend_linear", json::Value::f64(parts.trend_linear));
    // States which scale the components are on: the linear predictor for logistic growth, the
    // prediction otherwise.
    members.emplace_back(
        "component_scale",
        std::string(config.growth == Growth::Logistic ? "logistic_linear_predictor" : "prediction"));
    members.emplace_back("components", std::move(components));
    // The members are sorted by key, so the output order does not depend on the insertion order
    // above.
    return json::Value::sorted(std::move(members));
}

// A byte-wise xor-then-multiply hash that depends only on the id's bytes, so the draws of a series
// repeat from run to run for the same seed.
std::uint64_t piecewise_series_hash(std::string_view series_id) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : series_id) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

// Takes the top 53 bits of the mixed word and adds half a step, so u lies strictly inside (0, 1)
// and the log and inverse-normal transforms never see 0 or 1.
double piecewise_uniform(std::uint64_t x) noexcept {
    const std::uint64_t z = splitmix64_mix(x + kSplitMixGamma);
    return (static_cast<double>(z >> 11) + 0.5) * 0x1p-53;
}

// Inverse CDF of the standard Laplace distribution: u 0.25 gives log 0.5 ≈ -0.693 and u 0.75 gives
// +0.693.
double piecewise_laplace_quantile(double u) noexcept {
    return u < 0.5 ? std::log(2.0 * u) : -std::log(2.0 * (1.0 - u));
}

double piecewise_trend_noise(std::uint64_t seed, std::uint64_t hash, std::uint64_t h, std::uint64_t k,
                             UncertaintyDistribution policy) noexcept {
    // Seed, series hash, horizon and sample index are folded into one word, so each series, step
    // and sample gets its own reproducible uniform.
    const double u = piecewise_uniform((k * kSampleStride) ^ hash ^ seed ^ (h * kSplitMixGamma));
    return policy == UncertaintyDistribution::Normal ? inverse_normal_cdf(u) : piecewise_laplace_quantile(u);
}

std::pair<double, double> piecewise_residual_coefficient_noise(std::uint64_t seed, std::uint64_t hash,
                                                               std::uint64_t h, std::uint64_t k) noexcept {
    // This is the same mixed word the trend noise uses; XOR with the two stream constants keeps
    // the residual and coefficient normals apart from it and from each other.
    const std::uint64_t x = hash ^ (h * kSplitMixGamma) ^ (k * kSampleStride) ^ seed;
    return {inverse_normal_cdf(piecewise_uniform(x ^ kResidualStream)),
            inverse_normal_cdf(piecewise_uniform(x ^ kCoefficientStream))};
}

double piecewise_trend_sigma(const PiecewiseStep& step,
                             const PiecewiseLinearSeasonalConfig& config) noexcept {
    const FittedPiecewiseLinearSeasonalSeries& series = *step.series;
    // Distance counts days past the last fitted observation, so a step that does not lie past it
    // gets no trend uncertainty.
    const double distance = std::max(step.elapsed_days - series.last_elapsed_days, 0.0);
    // Sigma grows with sqrt(horizon) and linearly with distance; example: horizon 4, 10 days past
    // the end, scales 0.5 and 0.1 give 2 * (0.5 * 0.1 * 10) = 1.0.
    const double sigma = std::sqrt(static_cast<double>(step.horizon)) *
                         (config.trend_uncertainty_scale * series.trend_delta_scale * distance);
    // No samples, a scale that is off, flat growth, or a zero or non-finite product gives 0, which
    // callers read as no trend draws.
    const bool on = config.uncertainty_samples > 0 && config.trend_uncertainty_scale > 0.0 &&
                    series.trend_delta_scale > 0.0 && config.growth != Growth::Flat && distance > 0.0 &&
                    std::isfinite(sigma) && sigma != 0.0;
    return on ? sigma : 0.0;
}

namespace {

std::vector<double> draw_trend_noise(const PiecewiseStep& step, const PiecewiseLinearSeasonalConfig& config,
                                     double sigma, double slope) {
    const std::uint64_t hash = piecewise_series_hash(step.series_id);
    std::vector<double> out;
    checked_reserve(out, config.uncertainty_samples);
    InterruptBudget budget;
    for (std::uint64_t k = 0; k < config.uncertainty_samples; ++k) {
        budget.spend(32);
        const double noise = piecewise_trend_noise(config.uncertainty_seed, hash, step.horizon, k,
                                                   config.trend_uncertainty_policy);
        // With slope 1 the draw is exactly noise * sigma, the link-scale value.
        out.push_back(slope == 1.0 ? noise * sigma : noise * sigma * slope);
    }
    return out;
}

} // namespace

std::vector<double> piecewise_trend_draws(const PiecewiseStep& step,
                                          const PiecewiseLinearSeasonalConfig& config) {
    const double sigma = piecewise_trend_sigma(step, config);
    // An empty result means no trend draws, and samples then read 0 at every index.
    if (sigma == 0.0) return {};
    const FittedPiecewiseLinearSeasonalSeries& series = *step.series;
    // Bounds again come from a unit-scale context; the actual trend scale is then computed and
    // used for the linear predictor g.
    const LogisticBounds bounds = logistic_cap_floor(piecewise_future_context(step, config, 1.0));
    const double scale =
        piecewise_trend_scale(step.elapsed_days, config, series.changepoints, series.coefficients, bounds);
    const double g = piecewise_linear_predictor(
        step.elapsed_days, piecewise_future_context(step, config, scale), series.coefficients);
    // Noise is drawn on the linear-predictor scale and carried to the target by the absolute slope
    // of the response at g; a zero or non-finite slope gives no draws.
    const double w = std::fabs(logistic_response_slope(bounds, config.growth, g));
    if (w == 0.0 || !std::isfinite(w)) return {};
    return draw_trend_noise(step, config, sigma, w);
}

std::vector<double> piecewise_link_trend_draws(const PiecewiseStep& step,
                                               const PiecewiseLinearSeasonalConfig& config) {
    const double sigma = piecewise_trend_sigma(step, config);
    if (sigma == 0.0) return {};
    // The link-scale draws skip the slope; the logistic path adds them to eta before mapping
    // through the logistic.
    return draw_trend_noise(step, config, sigma, 1.0);
}

PiecewisePosteriorSample piecewise_posterior_sample(const PiecewiseStep& step, std::uint64_t k,
                                                    const PiecewiseStepPrediction& p, double residual_spread,
                                                    std::span<const double> trend_draws,
                                                    std::span<const double> link_trend_draws,
                                                    const LogisticBounds& bounds,
                                                    const PiecewiseLinearSeasonalConfig& config) {
    // The draws are keyed by seed, series, horizon and sample, so a sample's value does not depend
    // on the order in which series or samples are processed.
    const auto [z1, z2] = piecewise_residual_coefficient_noise(
        config.uncertainty_seed, piecewise_series_hash(step.series_id), step.horizon, k);
    PiecewisePosteriorSample s;
    // Outside logistic growth the three draws are added to the mean on the target scale: rho
    // scales z1 and the prediction's std scales z2.
    s.residual_draw = residual_spread * z1;
    s.coefficient_draw = p.prediction_std * z2;
    s.trend_draw = k < trend_draws.size() ? trend_draws[k] : 0.0;
    if (config.growth != Growth::Logistic) {
        s.prediction = p.prediction + s.residual_draw + s.coefficient_draw + s.trend_draw;
        return s;
    }
    const double cap = cap_of(bounds);
    const double link = k < link_trend_draws.size() ? link_trend_draws[k] : 0.0;
    // Logistic samples are perturbed on the linear-predictor scale with the same z1 and z2, using
    // the transformed residual scale instead of rho, and only then mapped through the logistic.
    const double eta = link + (p.linear_predictor_std * z2 +
                               (p.linear_predictor + z1 * step.series->transformed_residual_scale));
    double y = logistic_response(eta, cap, bounds.floor);
    // The margin is 1e-12 of the band width with an absolute minimum of 2^-52, keeping every
    // sample strictly inside (floor, cap); example: floor 0 and cap 100 give e = 1e-10.
    const double e = std::max(std::fabs(cap - bounds.floor) * 1e-12, 0x1p-52);
    if (y < bounds.floor + e) y = bounds.floor + e;
    if (y > cap - e) y = cap - e;
    s.prediction = y;
    return s;
}

std::string PiecewiseLinearSeasonalForecaster::samples_json(std::uint64_t horizon) const {
    return piecewise_samples_json(config, fitted, horizon);
}

std::string piecewise_samples_json(const PiecewiseLinearSeasonalConfig& config,
                                   const std::optional<FittedPiecewiseLinearSeasonalState>& fitted,
                                   std::uint64_t horizon) {
    // The horizon is checked before the fitted state, so an unfitted model asked for horizon 0
    // reports the horizon error.
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    const std::uint64_t n = config.uncertainty_samples;
    // The entries are taken in map order, which fixes each task's index and the order of series in
    // the output.
    std::vector<const std::pair<const std::string, FittedPiecewiseLinearSeasonalSeries>*> series;
    for (const auto& entry : fitted->series)
        series.push_back(&entry);
    // Parts are sized only when samples are wanted; with zero samples no series work runs and the
    // records array stays empty.
    std::vector<std::string> parts(n > 0 ? series.size() : 0);
    if (n > 0) {
        // Every record takes well over 100 bytes of text: refuse a document that cannot fit before drawing.
        unsigned long long records = 0;
        // series × horizon × samples is first checked for overflow, then charged at 100 bytes per
        // record, so a document too large to build fails before any drawing.
        if (__builtin_mul_overflow(static_cast<unsigned long long>(series.size()), horizon, &records) ||
            __builtin_mul_overflow(records, n, &records))
            throw AllocationError("cannot allocate " + std::to_string(n) + " samples of " +
                                  std::to_string(horizon) + " steps");
        checked_allocation_bytes(checked_allocation_count<char>(records), 100);
        const Frequency frequency = fitted->frame.frequency;
        // Each task writes only its own slot parts[i], and the join below follows index order.
        run_series_tasks(series.size(), [&](std::size_t i) {
            parts[i] = series_sample_records(series[i]->first, series[i]->second, frequency, horizon, config);
        });
    }
    // The envelope's keys are written by hand in byte order; the columns list gives the record
    // fields in display order, not in the order write_sample_record writes them.
    std::string out =
        "{\"columns\":[\"series_id\",\"timestamp\",\"horizon\",\"sample\",\"prediction\",\"mean\","
        "\"residual_draw\",\"coefficient_draw\",\"trend_draw\"],\"model\":\"piecewise_linear_seasonal\","
        "\"records\":[";
    bool first = true;
    for (const std::string& part : parts) {
        // Empty parts are skipped, so no stray commas enter the records array.
        if (part.empty()) continue;
        if (!first) out += ',';
        out += part;
        first = false;
    }
    // sample_count reports the configured count even when there are no series or records.
    out += "],\"sample_count\":" + std::to_string(n) + "}";
    return out;
}

} // namespace zandrel::core

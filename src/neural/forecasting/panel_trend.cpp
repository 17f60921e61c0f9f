/*
 * Fits and evaluates a piecewise-linear trend in scaled target units, where each time index maps
 * to a design row of intercept, normalised time tau and one hinge max(tau - c, 0) per changepoint.
 * fit_trend places the changepoints and fits one weighted ridge regression over every series.
 * Unless the mode is Global, it then fits each series on what the global trend leaves over. Each
 * ridge builds its normal equations in double precision on the CPU or in single precision through
 * the accelerator's dense layer, then solves them by Gauss-Jordan elimination. trend_at sums
 * global and local coefficients against a design row.
 */
#include "neural/forecasting/panel_trend.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "neural/error.h"

namespace zandrel::neural {

namespace acc = zandrel::accelerator;

namespace {

constexpr double kPi = 3.141592653589793;

// Negative and NaN weights both become 0, since the comparison fails for NaN.
double clipped_weight(double w) {
    return w > 0.0 ? w : 0.0;
}

// a * b elements of doubles, refused as an allocation failure when the machine cannot hold them.
void check_double_count(std::uint64_t a, std::uint64_t b) {
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(a, b, &count)) count = std::numeric_limits<std::uint64_t>::max();
    checked_allocation_count<double>(count);
}

// The rows, targets and weights of one series as the trend fits see them.
struct TrendRows {
    // x[i], y[i] and w[i] describe the same row, in each series' frame order.
    std::vector<std::vector<double>> x;
    std::vector<double> y;
    std::vector<double> w;
};

void append_series(TrendRows& out, const core::ForecastFrame& frame, const std::string& id,
                   const StandardScaler& scaler, const NeuralPanelConfig& config,
                   const NeuralPanelTrendState& state, std::span<const double> global) {
    const auto rows = frame.rows_for_series(id);
    const std::uint64_t n = rows.size();
    const auto length = state.series_lengths.find(id);
    // Tau is scaled by the recorded series length when one exists, else by the rows present. When
    // l equals the row count, the last row sits at tau = 1.
    const std::uint64_t l = length == state.series_lengths.end() ? n : length->second;
    InterruptBudget budget;
    for (std::uint64_t i = 0; i < n; ++i) {
        budget.spend(state.trend_changepoints.size() + 2);
        std::vector<double> phi = trend_design_row(i, l, state.trend_changepoints);
        double target = scaler.transform(rows[i]->target);
        // Given global coefficients, the target becomes the residual after the global trend, so a
        // local fit models only the series' departure from it.
        if (!global.empty()) {
            double fitted = 0.0;
            for (std::size_t j = 0; j < phi.size() && j < global.size(); ++j)
                fitted += global[j] * phi[j];
            target -= fitted;
        }
        out.x.push_back(std::move(phi));
        out.y.push_back(target);
        out.w.push_back(sample_weight(i, n, config.newer_sample_weight));
    }
}

// Accumulates X^T W X and X^T W y in double precision. The matrix a must arrive p x p and zeroed,
// and every row must hold p entries.
std::vector<double> cpu_ridge(std::span<const std::vector<double>> x, std::span<const double> y,
                              std::span<const double> w, double lambda, std::size_t p,
                              std::vector<std::vector<double>>& a) {
    std::vector<double> r(p, 0.0);
    // Rows beyond the shortest of x, y and w are ignored.
    const std::size_t n = std::min({x.size(), y.size(), w.size()});
    InterruptBudget budget;
    for (std::size_t j = 0; j < n; ++j) {
        budget.spend(p * (p + 1) / 2 + 1);
        const double weight = clipped_weight(w[j]);
        const std::vector<double>& row = x[j];
        for (std::size_t k = 0; k < p; ++k) {
            r[k] += (row[k] * weight) * y[j];
            // Only the upper triangle is summed, and the loop below mirrors it into the lower one.
            for (std::size_t l = k; l < p; ++l)
                a[k][l] += (row[k] * weight) * row[l];
        }
    }
    for (std::size_t i = 0; i < p; ++i) {
        budget.spend(i + 1);
        // The penalty lambda goes on every diagonal entry, including the intercept's, which lifts
        // the diagonal of a rank-deficient system.
        a[i][i] += lambda;
        for (std::size_t j = 0; j < i; ++j)
            a[i][j] = a[j][i];
    }
    return r;
}

// Builds the same equations in single precision. Scaling each row by sqrt(w) makes (sqrt(W) X)^T
// (sqrt(W) X) equal to X^T W X.
std::vector<double> accelerated_ridge(std::span<const std::vector<double>> x, std::span<const double> y,
                                      std::span<const double> w, double lambda, std::size_t p,
                                      const acc::BackendSelection& backend,
                                      std::vector<std::vector<double>>& a) {
    const std::size_t m = std::min(x.size(), w.size());
    std::vector<float> scaled(checked_allocation_count<float>(static_cast<unsigned long long>(m) * p));
    InterruptBudget budget;
    for (std::size_t j = 0; j < m; ++j) {
        budget.spend(p + 1);
        const float s = static_cast<float>(std::sqrt(clipped_weight(w[j])));
        for (std::size_t k = 0; k < p; ++k)
            scaled[j * p + k] = static_cast<float>(x[j][k]) * s;
    }
    // The transposed copy holds p rows of m values, one per design column, which become the dense
    // layer's input rows.
    std::vector<float> columns(scaled.size());
    for (std::size_t i = 0; i < p; ++i) {
        budget.spend(m + 1);
        for (std::size_t j = 0; j < m; ++j)
            columns[i * m + j] = scaled[j * p + i];
    }
    const auto inputs = acc::RowSet<float>::rectangular(columns, p, m);
    const std::vector<float> zeros(p, 0.0f);
    // With the scaled rows as weights and p zero biases, the output is read as the p x p Gram
    // matrix, with row i, column l at i * p + l.
    const std::vector<float> gram =
        with_accelerator_errors([&] { return acc::dense_layer(backend, inputs, scaled, zeros); });
    std::vector<float> t;
    // t holds sqrt(w) * y, so a single zero-bias output per design column gives X^T W y.
    for (std::size_t j = 0; j < w.size() && j < y.size(); ++j)
        t.push_back(static_cast<float>(std::sqrt(clipped_weight(w[j])) * y[j]));
    const std::vector<float> bias{0.0f};
    const std::vector<float> moment =
        with_accelerator_errors([&] { return acc::dense_layer(backend, inputs, t, bias); });
    std::vector<double> r(p);
    for (std::size_t i = 0; i < p; ++i) {
        budget.spend(p + 1);
        // The Gram matrix is widened back to double and fills all of a, so no mirroring is needed,
        // and lambda is added in double.
        for (std::size_t l = 0; l < p; ++l)
            a[i][l] = static_cast<double>(gram[i * p + l]);
        a[i][i] += lambda;
        r[i] = static_cast<double>(moment[i]);
    }
    return r;
}

} // namespace

// Solves a x = r by Gauss-Jordan elimination with partial pivoting on its own copies. A non-square
// system is an invalid argument, and a pivot below 1e-12 gives no solution. For a = [[2, 0], [0,
// 4]] and r = [2, 8], the result is [1, 2].
std::optional<std::vector<double>> solve_linear_system(std::vector<std::vector<double>> a,
                                                       std::vector<double> r) {
    const std::size_t n = r.size();
    if (a.size() != n) throw invalid_argument("linear system must be square");
    for (const auto& row : a)
        if (row.size() != n) throw invalid_argument("linear system must be square");
    InterruptBudget budget;
    for (std::size_t c = 0; c < n; ++c) {
        budget.spend((n - c) * n + 1);
        std::size_t best = c;
        for (std::size_t candidate = c + 1; candidate < n; ++candidate)
            if (!(std::fabs(a[best][c]) > std::fabs(a[candidate][c]))) best = candidate;
        if (std::fabs(a[best][c]) < 1e-12) return std::nullopt;
        std::swap(a[c], a[best]);
        std::swap(r[c], r[best]);
        const double u = a[c][c];
        // Columns before c are already zero in this row, so normalising starts at c.
        for (std::size_t k = c; k < n; ++k)
            a[c][k] /= u;
        r[c] /= u;
        // Column c is cleared from every other row, above and below, so after the last column a is
        // the identity and r holds the solution.
        for (std::size_t i = 0; i < n; ++i) {
            if (i == c) continue;
            const double e = a[i][c];
            if (std::fabs(e) < 1e-12) continue;
            for (std::size_t k = c; k < n; ++k)
                a[i][k] = a[i][k] - a[c][k] * e;
            r[i] = r[i] - e * r[c];
        }
    }
    return r;
}

std::vector<double> fit_weighted_ridge(std::span<const std::vector<double>> x, std::span<const double> y,
                                       std::span<const double> w, double lambda,
                                       const acc::BackendSelection& backend) {
    // No rows give an empty result, which fit_global_trend pads with zeros and fit_local_trends
    // does not store.
    if (x.empty()) return {};
    const std::size_t p = x.front().size();
    for (const auto& row : x)
        if (row.size() != p) throw invalid_argument("ridge rows must all have the same length");
    check_double_count(p, p);
    std::vector<std::vector<double>> a(p, std::vector<double>(p, 0.0));
    // Only a selection named "cpu" takes the double-precision path, and any other goes through the
    // accelerator.
    std::vector<double> r = backend.selected == "cpu" ? cpu_ridge(x, y, w, lambda, p, a)
                                                      : accelerated_ridge(x, y, w, lambda, p, backend, a);
    auto solution = solve_linear_system(std::move(a), std::move(r));
    // A singular system yields p zero coefficients rather than an error.
    return solution ? std::move(*solution) : std::vector<double>(p, 0.0);
}

// Spreads n_changepoints evenly inside the first changepoints_range of tau, clamped to [0, 1],
// excluding both ends. k = 3 with range 0.8 gives 0.2, 0.4 and 0.6.
std::vector<double> place_changepoints(const NeuralPanelConfig& config) {
    const std::uint64_t k = config.n_changepoints;
    double range = config.changepoints_range;
    if (range < 0.0) range = 0.0;
    if (range > 1.0) range = 1.0;
    std::vector<double> out;
    out.reserve(checked_allocation_count<double>(k));
    InterruptBudget budget;
    for (std::uint64_t i = 1; i <= k; ++i) {
        budget.spend(1);
        out.push_back((static_cast<double>(i) * range) / (static_cast<double>(k) + 1.0));
    }
    return out;
}

double sample_weight(std::uint64_t i, std::uint64_t n, bool newer_sample_weight) {
    // When the option is off, or there is a single row, the weight is 1, and the n == 1 case also
    // keeps zero out of the denominator. Otherwise weights follow a half cosine over i / (n - 1),
    // with 0.5 at the midpoint.
    if (!newer_sample_weight || n == 1) return 1.0;
    return 0.5 - 0.5 * std::cos(kPi * (1.0 - static_cast<double>(i) / static_cast<double>(n - 1)));
}

std::vector<double> trend_design_row(std::uint64_t t, std::uint64_t length,
                                     std::span<const double> changepoints) {
    // Tau runs from 0 at t = 0 to 1 at t = length - 1 and keeps growing past it. A length of 0 or
    // 1 pins tau at 0. With length 11, t = 6 and changepoints 0.2, 0.4 and 0.6, the row is [1,
    // 0.6, 0.4, 0.2, 0].
    const double tau = length > 1 ? static_cast<double>(t) / static_cast<double>(length - 1) : 0.0;
    std::vector<double> phi{1.0, tau};
    phi.reserve(changepoints.size() + 2);
    for (const double c : changepoints)
        phi.push_back(tau - c > 0.0 ? tau - c : 0.0);
    return phi;
}

std::vector<double> fit_global_trend(const core::ForecastFrame& frame, const StandardScaler& scaler,
                                     const NeuralPanelConfig& config, const NeuralPanelTrendState& state) {
    // The design rows and the system both grow with the changepoints: a count whose system no machine holds
    // is refused before any row is laid out.
    const std::uint64_t width = state.trend_changepoints.size() + 2;
    check_double_count(width, width);
    check_double_count(frame.rows.size(), width);
    TrendRows rows;
    for (const std::string& id : frame.series_ids()) {
        check_interrupt(); // each series is a scan of the whole frame
        // An empty global span leaves the targets unadjusted.
        append_series(rows, frame, id, scaler, config, state, {});
    }
    std::vector<double> g = fit_weighted_ridge(rows.x, rows.y, rows.w, 1e-6, config.backend);
    // Padding to width keeps global[0] and global[1] readable in fit_trend even when no rows were
    // fitted.
    if (g.size() < width) g.resize(width, 0.0);
    return g;
}

std::map<std::string, std::vector<double>> fit_local_trends(const core::ForecastFrame& frame,
                                                            const StandardScaler& scaler,
                                                            const NeuralPanelConfig& config,
                                                            const NeuralPanelTrendState& state,
                                                            std::span<const double> global) {
    // The local penalty local_l2 is floored at 1e-6.
    const double lambda = config.local_l2 > 1e-6 ? config.local_l2 : 1e-6;
    std::map<std::string, std::vector<double>> out;
    for (const std::string& id : frame.series_ids()) {
        check_interrupt();
        TrendRows rows;
        append_series(rows, frame, id, scaler, config, state, global);
        std::vector<double> local = fit_weighted_ridge(rows.x, rows.y, rows.w, lambda, config.backend);
        // A series whose coefficients are all zero or NaN, as the singular fallback gives, gets no
        // local entry, so trend_at uses the global trend alone for it.
        bool all_zero = true;
        for (const double v : local)
            if (!(v == 0.0 || std::isnan(v))) {
                all_zero = false;
                break;
            }
        if (!all_zero) out[id] = std::move(local);
    }
    return out;
}

void fit_trend(const core::ForecastFrame& frame, const StandardScaler& scaler,
               const NeuralPanelConfig& config, NeuralPanelTrendState& state) {
    // Changepoints are placed first because every design row built by the fits reads them.
    state.trend_changepoints = place_changepoints(config);
    std::vector<double> global = fit_global_trend(frame, scaler, config, state);
    const bool local = config.trend_mode != NeuralPanelGlobalLocalMode::Global;
    std::map<std::string, std::vector<double>> locals;
    if (local) locals = fit_local_trends(frame, scaler, config, state, global);
    state.global_level = global[0];
    state.global_slope = global[1];
    state.global_trend_coefficients = std::move(global);
    state.local_trend_coefficients = std::move(locals);
    // Levels and slopes from an earlier fit are cleared, and in Global mode they stay empty.
    state.local_levels.clear();
    state.local_slopes.clear();
    if (!local) return;
    // Each series in the frame gets a level and a slope, 0 where no local coefficients were
    // stored.
    for (const std::string& id : frame.series_ids()) {
        const auto it = state.local_trend_coefficients.find(id);
        const std::vector<double> none;
        const std::vector<double>& c = it == state.local_trend_coefficients.end() ? none : it->second;
        state.local_levels[id] = c.size() > 0 ? c[0] : 0.0;
        state.local_slopes[id] = c.size() > 1 ? c[1] : 0.0;
    }
}

double trend_at(const NeuralPanelTrendState& state, const NeuralPanelConfig& config,
                const std::string& series_id, std::uint64_t t) {
    const auto local = state.local_trend_coefficients.find(series_id);
    const bool has_local = local != state.local_trend_coefficients.end() && !local->second.empty();
    // With the trend off the value is constant in t: the global intercept, plus the series' local
    // intercept unless the mode is Global.
    if (config.trend == NeuralPanelTrend::Off) {
        double out =
            state.global_trend_coefficients.empty() ? state.global_level : state.global_trend_coefficients[0];
        if (config.trend_mode != NeuralPanelGlobalLocalMode::Global && has_local) out += local->second[0];
        return out;
    }
    // Local coefficients are added to a copy of the global ones, which is padded with zeros when
    // the local list is longer.
    std::vector<double> c = state.global_trend_coefficients;
    if (has_local) {
        if (c.size() < local->second.size()) c.resize(local->second.size(), 0.0);
        for (std::size_t j = 0; j < local->second.size(); ++j)
            c[j] += local->second[j];
    }
    const auto length = state.series_lengths.find(series_id);
    // A series without a recorded length evaluates with length 0, so tau is 0 and only the
    // intercepts count.
    const std::uint64_t l = length == state.series_lengths.end() ? 0 : length->second;
    const std::vector<double> phi = trend_design_row(t, l, state.trend_changepoints);
    double out = 0.0;
    for (std::size_t j = 0; j < c.size() && j < phi.size(); ++j)
        out += c[j] * phi[j];
    return out;
}

} // namespace zandrel::neural

/*
 * Fits ARIMA(p,d,q) models per series: the targets are differenced up to twice, then an intercept,
 * AR and MA coefficients are fitted by least squares, with MA terms found by repeated regressions
 * on the previous pass's residuals. A forecast path steps the differenced model forward with zero
 * future shocks and adds back the stored level and difference tails to return values on the
 * original scale. A step-down reflection test decides AR stationarity and MA invertibility, both
 * for a guard on fitted coefficients and for scoring. Automatic ARIMA fits every candidate order
 * on each series minus a holdout window, scores the holdout MSE and stability, and keeps the
 * lowest-MSE stable order whose whole-frame fit succeeds.
 */
#include "core/forecasting/local/arima.h"

#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/forecasting/local/local_steps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>

namespace zandrel::core {
namespace {

// Caps p and q at 8; kMaxTerms (17) sizes the fixed normal-equation arrays for the intercept plus
// p AR and q MA terms.
constexpr std::size_t kMaxOrder = 8;
constexpr std::size_t kMaxTerms = 1 + 2 * kMaxOrder;
// 64 machine epsilons below 1: a reflection coefficient this close to the unit circle counts as on it.
constexpr double kStationarityBound = 1.0 - 0x1p-46;

// For example order_text(2, 1, 0) gives "ARIMA(2,1,0)".
std::string order_text(std::uint64_t p, std::uint64_t d, std::uint64_t q) {
    return "ARIMA(" + std::to_string(p) + "," + std::to_string(d) + "," + std::to_string(q) + ")";
}

// Only d of 0, 1 or 2 is meant; callers reject a larger d first, and y must hold at least d
// values. Example: y = 1, 4, 9, 16 with d = 2 gives w = 2, 2.
std::vector<double> difference(const std::vector<double>& y, std::uint64_t d) {
    const std::size_t m = y.size() - d;
    std::vector<double> w(m);
    for (std::size_t t = 0; t < m; ++t) {
        if (d == 0)
            w[t] = y[t];
        else if (d == 1)
            w[t] = y[t + 1] - y[t];
        else
            w[t] = y[t + 2] - 2.0 * y[t + 1] + y[t];
    }
    return w;
}

// Residuals of w under the coefficients, reading the lagged innovations from `previous` (not from the
// residuals being written); 0 before the first full regression row.
std::vector<double> residual_pass(const std::vector<double>& w, double c, const std::vector<double>& ar,
                                  const std::vector<double>& ma, const std::vector<double>& previous) {
    // s0 is the first index with every AR and MA lag available; earlier residuals stay 0.
    const std::size_t p = ar.size(), q = ma.size(), s0 = std::max(p, q);
    std::vector<double> e(w.size(), 0.0);
    // Because lags come from `previous`, each pass is one whole update from the last pass's
    // residuals, not a recursive filter over the residuals it writes.
    for (std::size_t t = s0; t < w.size(); ++t) {
        check_interrupt_at_row(t);
        double predicted = c;
        for (std::size_t i = 1; i <= p; ++i)
            predicted += ar[i - 1] * w[t - i];
        for (std::size_t j = 1; j <= q; ++j)
            predicted += ma[j - 1] * previous[t - j];
        e[t] = w[t] - predicted;
    }
    return e;
}

// Gauss-Jordan elimination with partial pivoting on a k x k system held in fixed arrays.
void solve_normal_equations(std::array<std::array<double, kMaxTerms>, kMaxTerms>& a,
                            std::array<double, kMaxTerms>& b, std::size_t k) {
    // Each column j takes as pivot the largest-magnitude entry at or below the diagonal,
    // normalises that row, then clears column j from every other row, so `a` ends as the identity
    // and `b` holds the solution.
    for (std::size_t j = 0; j < k; ++j) {
        std::size_t pivot = j;
        double largest = std::fabs(a[j][j]);
        for (std::size_t r = j + 1; r < k; ++r)
            if (std::fabs(a[r][j]) > largest) {
                largest = std::fabs(a[r][j]);
                pivot = r;
            }
        // The 1e-12 threshold is absolute, not relative to the matrix scale.
        if (largest < 1e-12)
            raise_invalid_input("could not solve ARIMA normal equations for coefficient fit");
        std::swap(a[j], a[pivot]);
        std::swap(b[j], b[pivot]);
        const double divisor = a[j][j];
        for (std::size_t col = 0; col < k; ++col)
            a[j][col] /= divisor;
        b[j] /= divisor;
        for (std::size_t i = 0; i < k; ++i) {
            if (i == j) continue;
            const double factor = a[i][j];
            for (std::size_t col = 0; col < k; ++col)
                a[i][col] -= factor * a[j][col];
            b[i] -= factor * b[j];
        }
    }
}

// With no series fits this returns the largest uint64, which passes the guard's length test.
std::uint64_t smallest_differenced_length(const FittedArimaState& state) {
    std::uint64_t m = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [series_id, fit] : state.series_fits)
        m = std::min<std::uint64_t>(m, fit.differenced.size());
    return m;
}

} // namespace

// Treats the last coefficient as a reflection coefficient, fails if its magnitude reaches the
// bound, and otherwise reduces the order by one until none remain; an empty list counts as
// stationary. Example: {0.5, 0.3} takes x = 0.3, then next[0] = (0.5 + 0.3·0.5) / 0.91 ≈ 0.714,
// which is inside the bound, so the result is true; {1.2} is false at once.
bool is_stationary_polynomial(std::span<const double> coefficients) {
    std::vector<double> a(coefficients.begin(), coefficients.end());
    for (double x : a)
        if (!std::isfinite(x)) return false;
    while (!a.empty()) {
        const std::size_t k = a.size();
        const double x = a[k - 1];
        if (std::fabs(x) >= kStationarityBound) return false;
        std::vector<double> next(k - 1);
        for (std::size_t i = 1; i < k; ++i) {
            // A non-finite value after division (x² near 1) is treated as non-stationary.
            next[i - 1] = (a[i - 1] + x * a[k - i - 1]) / (1.0 - x * x);
            if (!std::isfinite(next[i - 1])) return false;
        }
        a = std::move(next);
    }
    return true;
}

// MA coefficients enter with the opposite sign to AR ones, so negating them lets the same
// recursion test invertibility.
bool is_invertible_polynomial(std::span<const double> coefficients) {
    std::vector<double> negated(coefficients.size());
    for (std::size_t i = 0; i < coefficients.size(); ++i)
        negated[i] = -coefficients[i];
    return is_stationary_polynomial(negated);
}

// ArimaConfig::create validates the order (its result is unused). feasible_d caps d at n − 1 and
// at 2, and limit allows at most m − 1 (and 8) lags per side. Example: n = 5, d = 1 gives m = 4
// and limit 3, so p = 4 raises with the supported order ARIMA(3,1,q) in its message.
ArimaSeriesFit fit_arima_series(const std::string& series_id, std::span<const ForecastRow> rows,
                                const ArimaConfig& order) {
    const std::uint64_t p = order.p, d = order.d, q = order.q;
    ArimaConfig::create(p, d, q);
    const std::uint64_t n = rows.size();
    const std::uint64_t feasible_d = n == 0 ? 0 : std::min<std::uint64_t>({d, n - 1, 2});
    const std::uint64_t m = n - feasible_d;
    const std::uint64_t limit = m <= 1 ? 0 : std::min<std::uint64_t>(m - 1, kMaxOrder);
    if (n == 0 || q > limit || feasible_d != d || p > limit)
        raise_invalid_input("series " + series_id + " has " + std::to_string(n) +
                            " rows, which cannot support requested " + order_text(p, d, q) +
                            "; maximum supported order is " +
                            order_text(std::min(p, limit), feasible_d, std::min(q, limit)));

    const std::vector<double> y = series_targets(rows);
    ArimaSeriesFit fit;
    fit.differenced = difference(y, d);
    const std::vector<double>& w = fit.differenced;
    // With no AR or MA terms, the intercept is the mean of the differenced values and the
    // residuals are their deviations from it.
    if (p == 0 && q == 0) {
        double sum = 0.0;
        for (double v : w)
            sum += v;
        fit.intercept = sum / static_cast<double>(m);
        fit.residuals.resize(m);
        for (std::size_t t = 0; t < m; ++t)
            fit.residuals[t] = w[t] - fit.intercept;
    } else {
        const std::size_t k = 1 + p + q, s0 = std::max(p, q);
        std::vector<double> e(m, 0.0);
        fit.ar.assign(p, 0.0);
        fit.ma.assign(q, 0.0);
        // Without MA terms the residual columns are unused, so one regression is enough; with MA
        // terms each of six passes regresses on the previous pass's residuals.
        const int passes = q == 0 ? 1 : 6;
        for (int pass = 0; pass < passes; ++pass) {
            // Accumulators restart each pass so only the current residual estimates enter X'X and
            // X'w.
            std::array<std::array<double, kMaxTerms>, kMaxTerms> a{};
            std::array<double, kMaxTerms> b{};
            std::array<double, kMaxTerms> x{};
            // Builds X'X and X'w over rows from s0, where x is the intercept, p lagged values and
            // q lagged residuals.
            for (std::size_t t = s0; t < m; ++t) {
                check_interrupt_at_row(t); // each row adds (1 + p + q)^2 products
                x[0] = 1.0;
                for (std::size_t i = 1; i <= p; ++i)
                    x[i] = w[t - i];
                for (std::size_t j = 1; j <= q; ++j)
                    x[p + j] = e[t - j];
                for (std::size_t r = 0; r < k; ++r) {
                    for (std::size_t col = 0; col < k; ++col)
                        a[r][col] += x[r] * x[col];
                    b[r] += x[r] * w[t];
                }
            }
            // On the first pass with MA terms every residual is 0, so those columns are zero; this
            // 1e-8 ridge keeps their pivots above 1e-12 and their coefficients come out 0.
            for (std::size_t r = 0; r < k; ++r)
                a[r][r] += 1e-8;
            solve_normal_equations(a, b, k);
            fit.intercept = b[0];
            for (std::size_t i = 0; i < p; ++i)
                fit.ar[i] = b[1 + i];
            for (std::size_t j = 0; j < q; ++j)
                fit.ma[j] = b[1 + p + j];
            // Residuals for the next pass come from the new coefficients and the last pass's
            // residuals.
            e = residual_pass(w, fit.intercept, fit.ar, fit.ma, e);
        }
        // One more pass gives the stored residuals, which seed the forecast shocks.
        fit.residuals = residual_pass(w, fit.intercept, fit.ar, fit.ma, e);
    }
    // The tail holds the last level, then the last first difference (d ≥ 1), then the last second
    // difference (d = 2); n > d ensures the indices exist.
    fit.tail.push_back(y[n - 1]);
    if (d >= 1) fit.tail.push_back(y[n - 1] - y[n - 2]);
    if (d >= 2) fit.tail.push_back(y[n - 1] - 2.0 * y[n - 2] + y[n - 3]);
    fit.anchor_timestamp = rows.back().timestamp;
    return fit;
}

// values_ takes the last p differenced values and shocks_ the last q residuals, oldest first;
// limit ≤ m − 1 ensures both ranges exist. The fit is held by address, so it must outlive the
// path.
ArimaForecastPath::ArimaForecastPath(const ArimaSeriesFit& fit)
    : fit_(&fit),
      values_(fit.differenced.end() - static_cast<std::ptrdiff_t>(fit.ar.size()), fit.differenced.end()),
      shocks_(fit.residuals.end() - static_cast<std::ptrdiff_t>(fit.ma.size()), fit.residuals.end()),
      tail_(fit.tail) {}

// values_[p − k] is lag k because the buffers are oldest first.
double ArimaForecastPath::next() {
    const std::size_t p = values_.size(), q = shocks_.size();
    double v = fit_->intercept;
    for (std::size_t k = 1; k <= p; ++k)
        v += fit_->ar[k - 1] * values_[p - k];
    for (std::size_t k = 1; k <= q; ++k)
        v += fit_->ma[k - 1] * shocks_[q - k];
    // Each buffer shifts left by one and takes the new prediction, or a zero shock, so later steps
    // use their own forecasts as lags.
    if (p > 0) {
        values_.erase(values_.begin());
        values_.push_back(v);
    }
    if (q > 0) {
        shocks_.erase(shocks_.begin());
        shocks_.push_back(0.0); // future shocks are zero
    }
    // Integrates back from index size − 2 down to 0; the last tail entry is never read. Example d
    // = 1: tail {10, dy}, prediction 2 gives 12, and tail[0] becomes 12 for the next step. With d
    // = 0 the loop does not run.
    for (std::size_t j = tail_.size() - 1; j-- > 0;) {
        v += tail_[j];
        tail_[j] = v;
    }
    return v;
}

// Each step spends 16 units of the interrupt budget; checked_reserve sizes the output for horizon
// values up front.
std::vector<double> forecast_arima_series(const ArimaSeriesFit& fit, std::uint64_t horizon) {
    ArimaForecastPath path(fit);
    std::vector<double> out;
    checked_reserve(out, horizon);
    InterruptBudget budget;
    for (std::uint64_t h = 0; h < horizon; ++h) {
        budget.spend(16);
        out.push_back(path.next());
    }
    return out;
}

// Every history is fitted with the same order, and the frame is copied into the state with the
// fits.
FittedArimaState fit_arima_state(const ForecastFrame& frame, const SeriesHistories& histories,
                                 const ArimaConfig& order) {
    auto fits = fit_each_series<ArimaSeriesFit>(
        histories, [&order](const std::string& series_id, std::span<const ForecastRow> rows) {
            return fit_arima_series(series_id, rows, order);
        });
    return FittedArimaState{copy_frame(frame), std::move(fits)};
}

// ---- ARIMA

ArimaForecaster ArimaForecaster::create(const ArimaConfig& config) {
    // The fields come from the validated config, not directly from the argument.
    const ArimaConfig checked = ArimaConfig::create(config.p, config.d, config.q);
    ArimaForecaster model;
    model.p = checked.p;
    model.d = checked.d;
    model.q = checked.q;
    return model;
}

// Only checks when some AR coefficient exceeds 1.9 in magnitude and every series has at least 3
// differenced values; then every AR polynomial must be stationary and, when d is 0, every MA
// polynomial invertible. Example: an AR list {1.95} is flagged and fails the stationarity test, so
// the fit raises.
void check_arima_coefficient_guard(const FittedArimaState& state, const ArimaConfig& order) {
    bool explosive = false;
    for (const auto& [series_id, fit] : state.series_fits)
        for (double phi : fit.ar)
            explosive = explosive || std::fabs(phi) > 1.9;
    if (!explosive || smallest_differenced_length(state) < 3) return;
    const std::string fitted_order = "fitted " + order_text(order.p, order.d, order.q);
    for (const auto& [series_id, fit] : state.series_fits)
        if (!is_stationary_polynomial(fit.ar))
            raise_invalid_input(fitted_order + " has a non-stationary AR polynomial");
    if (order.d == 0)
        for (const auto& [series_id, fit] : state.series_fits)
            if (!is_invertible_polynomial(fit.ma))
                raise_invalid_input(fitted_order + " has a non-invertible MA polynomial");
}

// `fitted` is replaced only after the guard passes, so a raise leaves any earlier fit in place.
void ArimaForecaster::fit(const ForecastFrame& frame) {
    const SeriesHistories histories = complete_histories(frame, kind_name());
    FittedArimaState state = fit_arima_state(frame, histories, ArimaConfig{p, d, q});
    check_arima_coefficient_guard(state, ArimaConfig{p, d, q});
    fitted = std::move(state);
}

ForecastResult ArimaForecaster::predict(std::uint64_t horizon) const {
    return predict_as(horizon, kind_name());
}

// Paths point into fitted->series_fits, and the series and path at index i come from the same loop
// entry, so indices match.
ForecastResult ArimaForecaster::predict_as(std::uint64_t horizon, std::string_view model) const {
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    std::vector<SeriesAnchor> series;
    std::vector<ArimaForecastPath> paths;
    for (const auto& [series_id, fit] : fitted->series_fits) {
        series.push_back({&series_id, fit.anchor_timestamp});
        paths.emplace_back(fit);
    }
    // Each series is stepped by one task, steps in order, so a path is advanced by one thread only.
    return forecast_series(series, fitted->frame.frequency, horizon, model,
                           [&paths](std::size_t i, std::uint64_t) { return paths[i].next(); });
}

json::Value ArimaForecaster::metadata() const {
    return json::Value::sorted({{"model", json::Value("arima")},
                                {"p", json::Value::u64(p)},
                                {"d", json::Value::u64(d)},
                                {"q", json::Value::u64(q)}});
}

// ---- automatic ARIMA

std::vector<ArimaConfig> auto_arima_candidate_orders(std::uint64_t training_length,
                                                     const AutoArimaConfig& limits) {
    // The set merges orders that clamp to the same triple and yields them sorted by p, then d,
    // then q. Example: training_length 3 with d = 2 gives m = 1 and limit 0, so every p and q
    // collapses to (0,2,0).
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> orders;
    const std::uint64_t g = training_length;
    for (std::uint64_t d = 0; d <= limits.max_d; ++d)
        for (std::uint64_t p = 0; p <= limits.max_p; ++p)
            for (std::uint64_t q = 0; q <= limits.max_q; ++q) {
                const std::uint64_t feasible_d = g == 0 ? 0 : std::min<std::uint64_t>({d, g - 1, 2});
                const std::uint64_t m = g - feasible_d;
                const std::uint64_t limit = m <= 1 ? 0 : std::min<std::uint64_t>(m - 1, kMaxOrder);
                orders.emplace(std::min(p, limit), feasible_d, std::min(q, limit));
            }
    std::vector<ArimaConfig> out;
    for (const auto& [p, d, q] : orders)
        out.push_back({p, d, q});
    return out;
}

// For example 4 rows give 1, 23 give 4, and 100 give 8.
std::uint64_t auto_arima_holdout_window(std::uint64_t shortest) {
    return shortest <= 4 ? 1 : std::min<std::uint64_t>(shortest / 5, 8);
}

AutoArimaForecaster AutoArimaForecaster::create(const AutoArimaConfig& config) {
    const AutoArimaConfig checked = AutoArimaConfig::create(config.max_p, config.max_d, config.max_q);
    AutoArimaForecaster model;
    model.max_p = checked.max_p;
    model.max_d = checked.max_d;
    model.max_q = checked.max_q;
    return model;
}

namespace {

// One series' holdout error and the stability of its holdout fit.
struct ArimaSeriesScore {
    double squared_error = 0.0;
    std::uint64_t count = 0;
    bool ar_stable = true;
    bool ma_invertible = true;
};

} // namespace

void AutoArimaForecaster::fit(const ForecastFrame& frame) {
    const SeriesHistories histories = complete_histories(frame, kind_name());
    std::uint64_t shortest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [series_id, rows] : histories)
        shortest = std::min<std::uint64_t>(shortest, rows.size());
    // Two rows per series ensure at least one training row remains after a one-row window.
    if (histories.empty() || shortest < 2)
        raise_invalid_input("auto_arima requires at least two rows per series for a real holdout");
    // Candidates are clamped to the shortest training prefix; longer series get an equal or larger
    // feasible d and lag limit, so every candidate fits every series.
    const std::uint64_t window = auto_arima_holdout_window(shortest);
    const std::vector<ArimaConfig> orders =
        auto_arima_candidate_orders(shortest - window, AutoArimaConfig{max_p, max_d, max_q});

    // Pointers into the map give index access for run_in_order.
    std::vector<const std::pair<const std::string, std::vector<ForecastRow>>*> entries;
    for (const auto& entry : histories)
        entries.push_back(&entry);

    // For each order, every series is fitted on its prefix before the window and forecast over it;
    // errors are pooled, and stability must hold for both the holdout fits and a whole-frame fit.
    std::vector<ArimaValidationScore> scores =
        run_in_order<ArimaValidationScore>(orders.size(), [&](std::size_t c) {
            const ArimaConfig& order = orders[c];
            const std::vector<ArimaSeriesScore> parts =
                run_in_order<ArimaSeriesScore>(entries.size(), [&](std::size_t i) {
                    const std::string& series_id = entries[i]->first;
                    const std::span<const ForecastRow> rows(entries[i]->second);
                    const std::size_t train = rows.size() - window;
                    const ArimaSeriesFit fit = fit_arima_series(series_id, rows.first(train), order);
                    const std::vector<double> forecast = forecast_arima_series(fit, window);
                    ArimaSeriesScore part;
                    for (std::size_t h = 0; h < window; ++h) {
                        const double error = forecast[h] - rows[train + h].target;
                        part.squared_error += error * error;
                    }
                    part.count = window;
                    part.ar_stable = is_stationary_polynomial(fit.ar);
                    part.ma_invertible = is_invertible_polynomial(fit.ma);
                    return part;
                });
            ArimaValidationScore score{order.p, order.d, order.q};
            double sum = 0.0;
            std::uint64_t count = 0;
            score.ar_stable = score.ma_invertible = true;
            for (const ArimaSeriesScore& part : parts) {
                sum += part.squared_error;
                count += part.count;
                score.ar_stable = score.ar_stable && part.ar_stable;
                score.ma_invertible = score.ma_invertible && part.ma_invertible;
            }
            // count is the window times the series count, positive because histories is not empty.
            score.mse = sum / static_cast<double>(count);
            if (!std::isfinite(score.mse)) raise_invalid_input("auto_arima validation MSE must be finite");
            const FittedArimaState full = fit_arima_state(frame, histories, order);
            for (const auto& [series_id, fit] : full.series_fits) {
                score.ar_stable = score.ar_stable && is_stationary_polynomial(fit.ar);
                score.ma_invertible = score.ma_invertible && is_invertible_polynomial(fit.ma);
            }
            score.stable = score.ar_stable && score.ma_invertible;
            return score;
        });

    std::vector<const ArimaValidationScore*> stable;
    for (const ArimaValidationScore& score : scores)
        if (score.stable) stable.push_back(&score);
    // Lowest MSE first, with ties going to the smaller (p, d, q).
    std::stable_sort(stable.begin(), stable.end(),
                     [](const ArimaValidationScore* a, const ArimaValidationScore* b) {
                         return std::tie(a->mse, a->p, a->d, a->q) < std::tie(b->mse, b->p, b->d, b->q);
                     });
    std::optional<ArimaForecaster> chosen;
    // Each stable candidate is refitted on the whole frame with the coefficient guard; the first
    // that does not raise is chosen.
    for (const ArimaValidationScore* candidate : stable) {
        check_interrupt();
        try {
            ArimaForecaster attempt = ArimaForecaster::create({candidate->p, candidate->d, candidate->q});
            attempt.fit(frame);
            chosen = std::move(attempt);
            break;
        } catch (const CoreError&) {
            // An order whose whole-frame fit fails (for instance the coefficient guard) is skipped.
        }
    }
    // Raises when no order is stable or every stable order's fit failed.
    if (!chosen) raise_invalid_input("auto_arima candidate grid must not be empty");

    // Scores are reported in (d, p, q) order, independent of ranking.
    std::stable_sort(scores.begin(), scores.end(),
                     [](const ArimaValidationScore& a, const ArimaValidationScore& b) {
                         return std::tie(a.d, a.p, a.q) < std::tie(b.d, b.p, b.q);
                     });
    selected_order = ArimaConfig{chosen->p, chosen->d, chosen->q};
    validation_scores = std::move(scores);
    model = std::move(chosen);
}

ForecastResult AutoArimaForecaster::predict(std::uint64_t horizon) const {
    if (!model) raise_invalid_input("forecaster must be fitted before predict");
    return model->predict_as(horizon, kind_name());
}

json::Value AutoArimaForecaster::metadata() const {
    json::Value order;
    // selected_order is left default-constructed when the model has not been fitted.
    if (selected_order)
        order = json::Value::sorted({{"p", json::Value::u64(selected_order->p)},
                                     {"d", json::Value::u64(selected_order->d)},
                                     {"q", json::Value::u64(selected_order->q)}});
    return json::Value::sorted({{"model", json::Value("auto_arima")},
                                {"max_p", json::Value::u64(max_p)},
                                {"max_d", json::Value::u64(max_d)},
                                {"max_q", json::Value::u64(max_q)},
                                {"selected_order", std::move(order)},
                                {"validation_scores", auto_arima_score_rows(validation_scores)}});
}

// One sorted-key object per score, kept in the order given.
json::Value auto_arima_score_rows(std::span<const ArimaValidationScore> all) {
    json::Value::Array rows;
    rows.reserve(all.size());
    for (const ArimaValidationScore& s : all)
        rows.push_back(json::Value::sorted({{"p", json::Value::u64(s.p)},
                                            {"d", json::Value::u64(s.d)},
                                            {"q", json::Value::u64(s.q)},
                                            {"mse", json::Value::f64(s.mse)},
                                            {"ar_stable", json::Value(s.ar_stable)},
                                            {"ma_invertible", json::Value(s.ma_invertible)},
                                            {"stable", json::Value(s.stable)}}));
    return json::Value(std::move(rows));
}

} // namespace zandrel::core

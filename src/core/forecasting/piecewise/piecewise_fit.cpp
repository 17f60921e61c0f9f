// One series fit of the piecewise-linear seasonal model. Every row's design vector is folded into the p x p
// normal matrix (upper triangle, mirrored once). The rows are held between the fit's passes up to a fixed
// budget; beyond it each pass rebuilds them into one buffer, so memory stays bounded for any history.
#include "core/forecasting/piecewise/piecewise_fit.h"

#include "base/allocation.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/booster/objective/weighted_quantile.h"
#include "core/error.h"
#include "core/forecasting/frame/frequency.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/forecasting/piecewise/series_tasks.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zandrel::core {
namespace {

// Smallest pivot magnitude Gauss-Jordan solving and inversion accept; the coordinate sweeps also
// give up when a diagonal entry is this small or not finite.
constexpr double kPivotFloor = 1e-12;
// A coordinate-descent sweep whose largest coefficient change falls below this ends the sweeps.
constexpr double kSweepTolerance = 1e-10;
// Upper bound on coordinate-descent sweeps; after the last one the current iterate is returned
// whether or not it met the tolerance.
constexpr std::uint64_t kMaxSweeps = 100;
// Huber reweighting stops early once no coefficient moves by this much between two passes.
constexpr double kHuberTolerance = 1e-8;

// The context points at the row's covariates inside `in.rows`, so it must not outlive `in`.
// Callers build it twice per row: once at scale 1.0 to get the logistic bounds, then with the real
// trend scale for the design row.
PiecewiseRowContext training_context(const PiecewiseSeriesInputs& in, std::size_t row, double trend_scale) {
    PiecewiseRowContext c;
    c.changepoints = in.changepoints;
    c.config = in.config;
    c.series_id = in.series_id;
    c.training_covariates = &in.rows[row].covariates;
    c.trend_scale = trend_scale;
    c.regressor_stats = in.regressor_stats;
    c.timestamp = in.rows[row].timestamp;
    c.fourier = in.fourier;
    return c;
}

// The working targets and design rows of one series under one prefit, in row order. A fit holds them whole
// when they fit the budget, so its passes (solve, residuals, Huber reweighting) read rows instead of
// rebuilding them, Fourier terms included; otherwise each read builds its row into one buffer. Either way a
// row's values and the order of its errors are the same.
class SeriesDesign {
public:
    // Rows are held only when the caller asks for it, rows x p does not overflow, and the total
    // stays within kHeldValues. For example, with p = 40 that is at most 52428 rows. The held
    // buffers are sized here but filled lazily by read().
    SeriesDesign(const PiecewiseSeriesInputs& in, std::span<const double> prefit, bool hold)
        : in_(in), prefit_(prefit), p_(piecewise_feature_count(*in.config, in.changepoints.size())) {
        std::size_t values = 0;
        if (!hold || __builtin_mul_overflow(in.rows.size(), p_, &values) || values > kHeldValues) return;
        targets_.resize(in.rows.size());
        rows_.resize(values);
        hold_ = true;
    }

    std::size_t size() const { return p_; }

    // Row i's working target; `x` is its design row, valid until the next read. Held rows fill on their first
    // read in row order.
    double read(std::size_t i, std::span<const double>& x) {
        // Only the next unbuilt row (i == built_) or an already built one takes the held path. A
        // read that skips ahead is built into scratch and not stored, so the held prefix grows
        // only when reads run from row 0 in order. Every pass here does that, and the first full
        // pass fills the buffer.
        if (hold_ && i <= built_) {
            const std::span<double> row(rows_.data() + i * p_, p_);
            if (i == built_) {
                targets_[i] = build(i, row);
                ++built_;
            }
            x = row;
            return targets_[i];
        }
        // scratch_ is sized once and reused, so a design row handed out from it is overwritten by
        // the next unheld read.
        if (scratch_.size() != p_) scratch_.assign(p_, 0.0);
        x = scratch_;
        return build(i, scratch_);
    }

private:
    // 2^21 doubles, 16 MiB of design values per series fit.
    static constexpr std::size_t kHeldValues = std::size_t{1} << 21;

    // The bounds come from a scale-1.0 context because the trend scale itself needs them. The
    // scale is then taken from the prefit coefficients, and a second context carrying that scale
    // builds the row. The returned target is on the working scale: the logit for logistic growth,
    // the raw target otherwise.
    double build(std::size_t i, std::span<double> x) const {
        const PiecewiseLinearSeasonalConfig& config = *in_.config;
        const LogisticBounds bounds = logistic_cap_floor(training_context(in_, i, 1.0));
        const double y = piecewise_working_target(in_.rows[i], bounds, config);
        const double t = in_.elapsed_days[i];
        const double scale = piecewise_trend_scale(t, config, in_.changepoints, prefit_, bounds);
        build_piecewise_design_row(t, training_context(in_, i, scale), x);
        return y;
    }

    const PiecewiseSeriesInputs& in_;
    std::span<const double> prefit_;
    std::size_t p_;
    bool hold_ = false;
    std::size_t built_ = 0;
    std::vector<double> targets_, rows_, scratch_;
};

// A p x p buffer, MemoryError when p x p does not fit.
NormalSystem zero_system(std::size_t p) {
    // The p x p product is checked here, and checked_allocation_count checks the byte size, so a
    // huge changepoint count raises instead of wrapping.
    std::size_t cells = 0;
    if (__builtin_mul_overflow(p, p, &cells))
        throw AllocationError("cannot allocate a normal matrix of " + std::to_string(p) + " columns");
    NormalSystem s;
    s.size = p;
    s.a.assign(checked_allocation_count<double>(cells), 0.0);
    s.b.assign(p, 0.0);
    return s;
}

// Where the toolchain resolves clones at load time, the normal-equation update has an AVX2 clone that runs on
// machines that have it: four products per instruction, each cell's sum in the same order (no contraction),
// so the result is the same on either path.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define ZANDREL_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define ZANDREL_AVX2_CLONE
#endif

// Adds w x x^T to the upper triangle and w y x to b.
ZANDREL_AVX2_CLONE void accumulate(NormalSystem& s, std::span<const double> x, double y, double w) {
    // Only cells with v >= u are written; mirror_upper fills the lower triangle once after all
    // rows. b[u] is updated before the zero test, and only the matrix row is skipped. This pays
    // off for hinge columns, which are zero for every row before their changepoint.
    const std::size_t p = s.size;
    for (std::size_t u = 0; u < p; ++u) {
        const double wx = w * x[u];
        s.b[u] += wx * y;
        if (x[u] == 0.0) continue; // adds nothing to the row
        double* a = s.a.data() + u * p;
        for (std::size_t v = u; v < p; ++v)
            a[v] += wx * x[v];
    }
}

// The fit's row passes and its p x p solves each cost a power of p per step: a trend of thousands of
// changepoints makes one row thousands of times dearer than a plain one.
void mirror_upper(NormalSystem& s) {
    // Runs once per normal system, after every row has been accumulated. Each matrix row spends p
    // units so long copies still check for interrupts.
    const std::size_t p = s.size;
    InterruptBudget budget;
    for (std::size_t u = 0; u < p; ++u) {
        budget.spend(p);
        for (std::size_t v = u + 1; v < p; ++v)
            s.a[v * p + u] = s.a[u * p + v];
    }
}

// Largest |a[r][col]| for r >= col, first on ties; p when none reaches the floor (NaN included).
std::size_t pivot_row(const std::vector<double>& a, std::size_t p, std::size_t col) {
    // This is partial pivoting over the rows still to be eliminated. `v > best_abs` is false for
    // NaN, so a NaN below the diagonal is never chosen. A NaN best_abs fails the floor test and
    // reports p. For example, column entries 1e-13 and -2e-13 give best_abs 2e-13, which is below
    // 1e-12, so the result is p (singular).
    std::size_t best = col;
    double best_abs = std::fabs(a[col * p + col]);
    for (std::size_t r = col + 1; r < p; ++r) {
        const double v = std::fabs(a[r * p + col]);
        if (v > best_abs) {
            best_abs = v;
            best = r;
        }
    }
    return best_abs >= kPivotFloor ? best : p;
}

// Swaps the whole p-wide row, so every column, including ones already reduced, moves with it.
void swap_rows(std::vector<double>& a, std::size_t p, std::size_t r1, std::size_t r2) {
    if (r1 == r2) return;
    std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(r1 * p),
                     a.begin() + static_cast<std::ptrdiff_t>((r1 + 1) * p),
                     a.begin() + static_cast<std::ptrdiff_t>(r2 * p));
}

// a and b are taken by value, so the caller's system is left untouched for later use, such as the
// coordinate sweeps or inversion. Each pivot row is scaled to 1 and its column is cleared from
// every other row, above and below. After p columns a is the identity and b holds the solution.
// Columns left of col are already zero outside their pivot rows, so updates start at col.
std::optional<std::vector<double>> gauss_jordan_solve(std::vector<double> a, std::vector<double> b,
                                                      std::size_t p) {
    InterruptBudget budget;
    for (std::size_t col = 0; col < p; ++col) {
        budget.spend(p * (p - col));
        const std::size_t piv = pivot_row(a, p, col);
        if (piv == p) return std::nullopt;
        swap_rows(a, p, piv, col);
        std::swap(b[piv], b[col]);
        double* prow = a.data() + col * p;
        const double pivot = prow[col];
        for (std::size_t k = col; k < p; ++k)
            prow[k] /= pivot;
        b[col] /= pivot;
        for (std::size_t r = 0; r < p; ++r) {
            if (r == col) continue;
            double* row = a.data() + r * p;
            const double f = row[col];
            for (std::size_t k = col; k < p; ++k)
                row[k] -= f * prow[k];
            b[r] -= f * b[col];
        }
    }
    return b;
}

// An unset mode counts as not multiplicative.
bool multiplicative(std::optional<ComponentMode> mode) {
    return mode == ComponentMode::Multiplicative;
}

// A trend prefit is needed when the default component mode, the event mode, any custom seasonality
// or any regressor is multiplicative.
bool needs_trend_prefit(const PiecewiseLinearSeasonalConfig& config) {
    if (config.component_mode == ComponentMode::Multiplicative || multiplicative(config.event_mode))
        return true;
    for (const PiecewiseLinearSeasonality& s : config.custom_seasonalities)
        if (multiplicative(s.mode)) return true;
    for (const auto& [name, mode] : config.regressor_modes)
        if (mode == ComponentMode::Multiplicative) return true;
    return false;
}

// Least squares on the trend columns alone: intercept, slope t, and one hinge max(t - c_j, 0) per
// changepoint. For example, t = 10 with changepoints at 4 and 12 gives x = [1, 10, 6, 0]. Under
// flat growth every column but the intercept is zero, so those diagonals hold only the penalty
// added below.
std::vector<double> trend_prefit(const PiecewiseSeriesInputs& in) {
    const PiecewiseLinearSeasonalConfig& config = *in.config;
    const std::size_t m = in.changepoints.size();
    NormalSystem s = zero_system(2 + m);
    std::vector<double> x(2 + m, 0.0);
    const bool flat = config.growth == Growth::Flat;
    InterruptBudget budget;
    for (std::size_t i = 0; i < in.rows.size(); ++i) {
        // Roughly the triangle update cost of one row, so large changepoint counts check for
        // interrupts more often.
        budget.spend(s.size * s.size / 2 + 16);
        const double y =
            piecewise_working_target(in.rows[i], logistic_cap_floor(training_context(in, i, 1.0)), config);
        const double t = in.elapsed_days[i];
        x[0] = 1.0;
        x[1] = flat ? 0.0 : t;
        for (std::size_t j = 0; j < m; ++j)
            x[2 + j] = flat ? 0.0 : std::max(t - in.changepoints[j], 0.0);
        accumulate(s, x, y, 1.0);
    }
    mirror_upper(s);
    // The penalty starts at index 1, so the intercept is never shrunk.
    for (std::size_t j = 1; j < s.size; ++j)
        s.a[j * s.size + j] += config.changepoint_l2_regularization;
    auto solved = solve_constrained_normal_system(s, m, config);
    if (!solved)
        raise_invalid_input("could not solve piecewise linear seasonal trend prefit normal equations");
    return std::move(*solved);
}

// Sums over the shorter of the two spans, so extra entries in either one are ignored.
double dot(std::span<const double> x, std::span<const double> c) {
    const std::size_t n = std::min(x.size(), c.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        sum += x[i] * c[i];
    return sum;
}

// Largest |a - b| over the common length; NaN when any difference is NaN.
double largest_change(std::span<const double> a, std::span<const double> b) {
    // Measures how far the coefficients moved between two Huber passes. It returns 0 when either
    // span is empty.
    double most = 0.0;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double d = std::fabs(a[i] - b[i]);
        if (!(d <= most)) most = d;
    }
    return most;
}

// The id is appended right after the text, so callers end their text with "series ".
std::string series_message(std::string_view text, std::string_view series_id) {
    return std::string(text) + std::string(series_id);
}

} // namespace

// Example: 101 rows, changepoint_range 0.8 and 25 changepoints. Then span = floor(100 x 0.8) = 80
// and m = 80, so k = min(25, 79) = 25. Row index i x 80 / 26 runs from 3 up to 76. A range that
// floors below 1 gives m = 1 and a single changepoint at row 1.
std::vector<double> place_even_changepoints(std::span<const double> elapsed_days,
                                            const PiecewiseLinearSeasonalConfig& config) {
    const std::size_t n = elapsed_days.size();
    std::vector<double> out;
    // Fewer than three rows leave no interior row that is not the first or last.
    if (config.changepoints == 0 || n < 3) return out;
    const double span = std::floor(static_cast<double>(n - 1) * config.changepoint_range);
    std::size_t m = span >= 1.0 ? static_cast<std::size_t>(std::min(span, static_cast<double>(n))) : 1;
    // Capping m at n - 2 keeps every chosen row before the last one.
    m = std::min(m, n - 2);
    // k <= m - 1 keeps the steps m / (k + 1) at least 1, so the chosen row indices are distinct.
    const std::size_t k = m == 1 ? 1 : std::min<std::uint64_t>(config.changepoints, m - 1);
    out.reserve(k);
    for (std::size_t i = 1; i <= k; ++i)
        out.push_back(elapsed_days[std::min(m, std::max<std::size_t>(1, i * m / (k + 1)))]);
    return out;
}

// Endpoints are rejected, and each accepted timestamp becomes its day offset from the first
// training row.
std::vector<double> changepoint_days(const std::vector<Timestamp>& timestamps, Timestamp first,
                                     Timestamp last, std::string_view series_id) {
    std::vector<double> out;
    out.reserve(timestamps.size());
    for (const Timestamp c : timestamps) {
        if (!(first < c && c < last))
            raise_invalid_input("changepoint timestamp " + timestamp_display_text(c) +
                                " must be inside the training range for series " + std::string(series_id));
        out.push_back(piecewise_elapsed_days(first, c));
    }
    return out;
}

// Standardization is computed per regressor over all rows of the series. Values that are all
// within 1e-12 of 0 or 1 are treated as an indicator and kept on the default stats. Otherwise,
// under Auto, the mean and population standard deviation are used: values 2, 4, 6 give mean 4 and
// scale sqrt(8/3), about 1.633. A constant column gives scale 0 and also keeps the defaults.
PiecewiseRegressorStatsMap regressor_standardization_stats(std::span<const ForecastRow> rows,
                                                           std::string_view series_id,
                                                           const PiecewiseLinearSeasonalConfig& config) {
    PiecewiseRegressorStatsMap out;
    std::vector<double> values;
    values.reserve(rows.size());
    for (const std::string& name : config.extra_regressors) {
        values.clear();
        for (const ForecastRow& row : rows) {
            check_interrupt_at_row(values.size());
            PiecewiseRowContext c;
            c.config = &config;
            c.series_id = series_id;
            c.training_covariates = &row.covariates;
            c.timestamp = row.timestamp;
            values.push_back(lookup_piecewise_covariate(name, "extra regressor", c));
        }
        PiecewiseLinearRegressorStats stats;
        const bool indicator = std::all_of(values.begin(), values.end(), [](double v) {
            return std::fabs(v) <= 1e-12 || std::fabs(v - 1.0) <= 1e-12;
        });
        if (config.regressor_standardization == RegressorStandardization::Auto && !values.empty() &&
            !indicator) {
            double sum = 0.0;
            for (double v : values)
                sum += v;
            const double mean = sum / static_cast<double>(values.size());
            double squares = 0.0;
            for (double v : values)
                squares += (v - mean) * (v - mean);
            const double scale = std::sqrt(squares / static_cast<double>(values.size()));
            if (scale > 1e-12 && std::isfinite(scale)) stats = {mean, scale, true};
        }
        // A name listed twice in extra_regressors is computed twice, and the later result replaces
        // the earlier one.
        out.insert_or_assign(name, stats);
    }
    return out;
}

// Logistic growth fits on the logit of the target's position between floor and cap. For example,
// floor 0, cap 10 and target 8 give z = 0.8 and log(4), about 1.386. The strict test keeps z out
// of {0, 1}, where the log would be infinite. A NaN target also fails the test.
double piecewise_working_target(const ForecastRow& row, const LogisticBounds& bounds,
                                const PiecewiseLinearSeasonalConfig& config) {
    if (config.growth != Growth::Logistic) return row.target;
    if (!bounds.cap) raise_invalid_input("logistic piecewise seasonal growth requires cap or cap_regressor");
    const double cap = *bounds.cap;
    if (!(row.target > bounds.floor && row.target < cap))
        raise_invalid_input("logistic piecewise seasonal targets must be strictly between floor and cap");
    const double z = (row.target - bounds.floor) / (cap - bounds.floor);
    return std::log(z / (1.0 - z));
}

// The residual is on the target's own scale. A logistic predictor is mapped back through
// logistic_response before subtracting, and the same coefficients set both the trend scale and the
// predictor.
double training_residual(const PiecewiseSeriesInputs& in, std::size_t i,
                         std::span<const double> coefficients) {
    const PiecewiseLinearSeasonalConfig& config = *in.config;
    const LogisticBounds bounds = logistic_cap_floor(training_context(in, i, 1.0));
    const double t = in.elapsed_days[i];
    const double scale = piecewise_trend_scale(t, config, in.changepoints, coefficients, bounds);
    const double z = piecewise_linear_predictor(t, training_context(in, i, scale), coefficients);
    const double fitted =
        config.growth == Growth::Logistic ? logistic_response(z, bounds.cap.value_or(0.0), bounds.floor) : z;
    return in.rows[i].target - fitted;
}

// The residual is on the working (logit) scale, and the trend scale comes from separate trend
// coefficients. A fresh design row is allocated per call.
double transformed_training_residual(const PiecewiseSeriesInputs& in, std::size_t i,
                                     std::span<const double> trend_coefficients,
                                     std::span<const double> coefficients) {
    const PiecewiseLinearSeasonalConfig& config = *in.config;
    const LogisticBounds bounds = logistic_cap_floor(training_context(in, i, 1.0));
    const double y = piecewise_working_target(in.rows[i], bounds, config);
    const double t = in.elapsed_days[i];
    const double scale = piecewise_trend_scale(t, config, in.changepoints, trend_coefficients, bounds);
    std::vector<double> x(
        checked_allocation_count<double>(piecewise_feature_count(config, in.changepoints.size())));
    build_piecewise_design_row(t, training_context(in, i, scale), x);
    return y - dot(x, coefficients);
}

namespace {

// Reads rows 0..n-1 in order, so the first call on a held design also fills its buffer.
std::vector<double> design_residuals(SeriesDesign& design, std::size_t n,
                                     std::span<const double> coefficients) {
    std::vector<double> out;
    out.reserve(n);
    std::span<const double> x;
    InterruptBudget budget;
    for (std::size_t i = 0; i < n; ++i) {
        budget.spend(2 * design.size() + 16);
        const double y = design.read(i, x);
        out.push_back(y - dot(x, coefficients));
    }
    return out;
}

// Rows whose weight is zero are neither read nor added. Weights are checked as each row is
// reached, so a bad weight raises partway through the accumulation.
std::optional<PiecewiseNormalSolution> solve_design(const PiecewiseSeriesInputs& in, SeriesDesign& design,
                                                    const std::vector<double>* weights,
                                                    bool want_covariance) {
    const PiecewiseLinearSeasonalConfig& config = *in.config;
    const std::size_t m = in.changepoints.size();
    const std::size_t p = design.size();
    NormalSystem s = zero_system(p);
    std::span<const double> x;
    InterruptBudget budget;
    for (std::size_t i = 0; i < in.rows.size(); ++i) {
        budget.spend(p * p / 2 + 16);
        double w = 1.0;
        if (weights) {
            w = (*weights)[i];
            if (!std::isfinite(w) || w < 0.0)
                raise_invalid_input("piecewise robust fit weights must be finite nonnegative values");
            if (w == 0.0) continue;
        }
        const double y = design.read(i, x);
        accumulate(s, x, y, w);
    }
    mirror_upper(s);
    // The penalty vector follows the design's column order, so penalty[j] lands on column j's
    // diagonal. Index 0, the intercept, is skipped.
    const std::vector<double> penalty = piecewise_penalties(config, m);
    for (std::size_t j = 1; j < p; ++j)
        s.a[j * p + j] += penalty[j];
    auto coefficients = solve_constrained_normal_system(s, m, config);
    if (!coefficients) return std::nullopt;
    PiecewiseNormalSolution out;
    out.coefficients = std::move(*coefficients);
    // The covariance is the inverse of the same penalized normal matrix, left unscaled by any
    // residual variance here.
    if (want_covariance) out.coefficient_covariance = invert_normal_matrix(s);
    return out;
}

} // namespace

// The design is never held here, so each row is rebuilt once. Only rows that have both a row and
// an elapsed-day value are used.
std::vector<double> piecewise_residuals(const PiecewiseSeriesInputs& in, std::span<const double> prefit,
                                        std::span<const double> coefficients) {
    SeriesDesign design(in, prefit, false);
    return design_residuals(design, std::min(in.rows.size(), in.elapsed_days.size()), coefficients);
}

// Non-finite residuals are skipped. For example, residuals 3, -4 and NaN give sqrt(25 / 2), about
// 3.536. With no finite residual, or all of them zero, the result is 0.
double residual_rms(std::span<const double> residuals) {
    double sum = 0.0;
    std::size_t count = 0;
    for (double r : residuals) {
        if (!std::isfinite(r)) continue;
        sum += r * r;
        ++count;
    }
    if (count == 0 || sum == 0.0) return 0.0;
    return std::sqrt(sum / static_cast<double>(count));
}

// Changepoint deltas sit at coefficients 2 .. 2 + changepoints - 1. Absolute values 0.5, 0.1, 0.3,
// 0.2 sort to 0.1, 0.2, 0.3, 0.5, and their median is (0.2 + 0.3) / 2 = 0.25. With none finite the
// result is 0.
double median_abs_changepoint_delta(std::span<const double> coefficients, std::size_t changepoints) {
    std::vector<double> deltas;
    for (std::size_t j = 2; j < 2 + changepoints && j < coefficients.size(); ++j)
        if (std::isfinite(coefficients[j])) deltas.push_back(std::fabs(coefficients[j]));
    if (deltas.empty()) return 0.0;
    checked_sort_distinct(deltas); // absolute values: equal ones are the same value
    const std::size_t n = deltas.size();
    return n % 2 == 1 ? deltas[n / 2] : (deltas[n / 2 - 1] + deltas[n / 2]) / 2.0;
}

// The unconstrained Gauss-Jordan solution is returned as is unless some regressor has a nonzero
// monotonic sign or changepoint L1 applies. Otherwise it becomes the starting point for cyclic
// coordinate descent on the same penalized system.
std::optional<std::vector<double>>
solve_constrained_normal_system(const NormalSystem& system, std::size_t changepoints,
                                const PiecewiseLinearSeasonalConfig& config) {
    const std::size_t p = system.size;
    auto solved = gauss_jordan_solve(system.a, system.b, p);
    if (!solved) return std::nullopt;
    std::vector<double>& x = *solved;

    std::vector<int> sign(p, 0);
    bool constrained = false;
    const std::size_t regressors = config.extra_regressors.size();
    // Regressor columns are taken to be the last ones, in extra_regressors order; a column past p
    // is ignored.
    const std::size_t first_regressor = piecewise_feature_count(config, changepoints) - regressors;
    for (std::size_t i = 0; i < regressors; ++i) {
        const std::size_t column = first_regressor + i;
        const auto found = config.extra_regressor_monotonic_constraints.find(config.extra_regressors[i]);
        if (column >= p || found == config.extra_regressor_monotonic_constraints.end()) continue;
        sign[column] = found->second;
        constrained = constrained || found->second != 0;
    }
    const double l1 = config.changepoint_l1_regularization;
    if (!constrained && !(changepoints > 0 && l1 > 0.0)) return solved;

    const double* a = system.a.data();
    InterruptBudget budget;
    // Each sweep updates x in place, so later columns in the same sweep already see the new
    // values.
    for (std::uint64_t sweep = 0; sweep < kMaxSweeps; ++sweep) {
        double most = 0.0;
        for (std::size_t j = 0; j < p; ++j) {
            budget.spend(p);
            const double d = a[j * p + j];
            if (!std::isfinite(d) || std::fabs(d) <= kPivotFloor) return std::nullopt;
            double r = system.b[j];
            for (std::size_t k = 0; k < p; ++k)
                if (k != j) r -= a[j * p + k] * x[k];
            // Soft thresholding applies only to changepoint columns. With l1 = 0.5, r = 1.2
            // becomes 0.7, and r = -0.3 becomes 0.
            if (j >= 2 && j < 2 + changepoints) r = r > l1 ? r - l1 : r < -l1 ? r + l1 : 0.0;
            double v = r / d;
            // A value with the wrong sign for a monotonic regressor is set to 0. For example, a
            // sign of -1 turns v = 0.4 into 0.
            if ((sign[j] < 0 && v >= 0.0) || (sign[j] > 0 && v <= 0.0)) v = 0.0;
            const double change = std::fabs(v - x[j]);
            if (!(change <= most)) most = change;
            x[j] = v;
        }
        if (most < kSweepTolerance) break;
    }
    return solved;
}

// Runs Gauss-Jordan on [A | I], applying every row operation to the identity as well, so that it
// becomes A^-1. Unlike the solver, a singular pivot raises instead of returning nothing. Inverse
// rows fill across every column, so updates cover all p columns. Rows with a zero multiplier are
// skipped.
std::vector<std::vector<double>> invert_normal_matrix(const NormalSystem& system) {
    const std::size_t p = system.size;
    std::vector<double> a = system.a;
    std::vector<double> inv(a.size(), 0.0);
    for (std::size_t i = 0; i < p; ++i)
        inv[i * p + i] = 1.0;
    InterruptBudget budget;
    for (std::size_t col = 0; col < p; ++col) {
        budget.spend(2 * p * p);
        const std::size_t piv = pivot_row(a, p, col);
        if (piv == p) raise_invalid_input("could not invert piecewise linear covariance normal matrix");
        swap_rows(a, p, piv, col);
        swap_rows(inv, p, piv, col);
        double* prow = a.data() + col * p;
        double* pinv = inv.data() + col * p;
        const double pivot = prow[col];
        for (std::size_t k = 0; k < p; ++k) {
            prow[k] /= pivot;
            pinv[k] /= pivot;
        }
        for (std::size_t r = 0; r < p; ++r) {
            if (r == col) continue;
            double* row = a.data() + r * p;
            const double f = row[col];
            if (f == 0.0) continue;
            double* rinv = inv.data() + r * p;
            for (std::size_t k = 0; k < p; ++k) {
                row[k] -= f * prow[k];
                rinv[k] -= f * pinv[k];
            }
        }
    }
    std::vector<std::vector<double>> out(p);
    for (std::size_t i = 0; i < p; ++i)
        out[i].assign(inv.begin() + static_cast<std::ptrdiff_t>(i * p),
                      inv.begin() + static_cast<std::ptrdiff_t>((i + 1) * p));
    return out;
}

// The penalty vector is laid out as: intercept 0, then slope and each hinge at the changepoint L2,
// then 2 x order entries each for yearly, weekly, daily and each custom seasonality. After those
// come one entry per event pair and one per regressor, each taking its per-name override first.
// For example, 3 changepoints, yearly order 10 and weekly order 3 start as [0, 4 x changepoint, 20
// x yearly, 6 x weekly].
std::vector<double> piecewise_penalties(const PiecewiseLinearSeasonalConfig& config,
                                        std::size_t changepoints) {
    std::vector<double> out;
    out.reserve(checked_allocation_count<double>(piecewise_feature_count(config, changepoints)));
    out.push_back(0.0);
    out.insert(out.end(), 1 + changepoints, config.changepoint_l2_regularization);
    const double seasonal = config.seasonality_l2_regularization;
    const auto block = [&](std::uint64_t order, double penalty) {
        out.insert(out.end(), 2 * order, penalty);
    };
    block(config.yearly_fourier_order, config.yearly_l2_regularization.value_or(seasonal));
    block(config.weekly_fourier_order, config.weekly_l2_regularization.value_or(seasonal));
    block(config.daily_fourier_order, config.daily_l2_regularization.value_or(seasonal));
    for (const PiecewiseLinearSeasonality& s : config.custom_seasonalities)
        block(s.fourier_order, s.l2_regularization.value_or(seasonal));
    for (const auto& [name, offset] : piecewise_event_pairs(config)) {
        const auto found = config.event_l2_regularization_by_name.find(name);
        out.push_back(found == config.event_l2_regularization_by_name.end() ? config.event_l2_regularization
                                                                            : found->second);
    }
    for (const std::string& name : config.extra_regressors) {
        const auto found = config.regressor_l2_regularization_by_name.find(name);
        out.push_back(found == config.regressor_l2_regularization_by_name.end()
                          ? config.regressor_l2_regularization
                          : found->second);
    }
    return out;
}

// The weight count must match the row count. The design is not held, so every row is rebuilt.
std::optional<PiecewiseNormalSolution> solve_piecewise_normal_equations(const PiecewiseSeriesInputs& in,
                                                                        std::span<const double> prefit,
                                                                        const std::vector<double>* weights,
                                                                        bool want_covariance) {
    if (weights && weights->size() != in.rows.size())
        raise_invalid_input("piecewise robust fit received mismatched weight count");
    SeriesDesign design(in, prefit, false);
    return solve_design(in, design, weights, want_covariance);
}

// Steps: day offsets from the first row, then explicit or evenly placed changepoints, regressor
// stats, an optional trend prefit, and a held design. An unweighted solve follows, then optional
// Huber passes, then the residuals and scales. The first and last rows are taken as the training
// range, so rows arrive in time order.
FittedPiecewiseLinearSeasonalSeries fit_piecewise_series(const PiecewiseLinearSeasonalConfig& config,
                                                         std::string_view series_id,
                                                         std::span<const ForecastRow> rows,
                                                         const PiecewiseFourierTable* fourier) {
    if (rows.size() < 2)
        raise_invalid_input("series " + std::string(series_id) +
                            " requires at least two rows for piecewise linear seasonal forecasting");
    const Timestamp first = rows.front().timestamp;
    const Timestamp last = rows.back().timestamp;
    std::vector<double> t;
    t.reserve(rows.size());
    for (const ForecastRow& row : rows) {
        check_interrupt_at_row(t.size());
        t.push_back(piecewise_elapsed_days(first, row.timestamp));
    }

    std::vector<double> changepoints;
    if (!config.changepoint_timestamps.empty()) {
        changepoints = changepoint_days(config.changepoint_timestamps, first, last, series_id);
        checked_sort_distinct(changepoints);
    } else {
        changepoints = place_even_changepoints(t, config);
    }
    const PiecewiseRegressorStatsMap stats = regressor_standardization_stats(rows, series_id, config);

    PiecewiseSeriesInputs in;
    in.rows = rows;
    in.elapsed_days = t;
    in.changepoints = changepoints;
    in.config = &config;
    in.series_id = series_id;
    in.regressor_stats = &stats;
    in.fourier = fourier;

    // The prefit stays empty unless some component is multiplicative. The design keeps a view of
    // it, so it must outlive every read.
    const std::vector<double> prefit = needs_trend_prefit(config) ? trend_prefit(in) : std::vector<double>{};
    SeriesDesign design(in, prefit, true);
    const bool uncertainty =
        !config.interval_levels.empty() || !config.quantile_levels.empty() || config.uncertainty_samples > 0;
    // A covariance is needed only when uncertainty output is requested and its scale is positive.
    const bool need_covariance = config.coefficient_uncertainty_scale > 0.0 && uncertainty;
    const bool huber = config.fit_loss == FitLoss::Huber;

    // With Huber loss the covariance is left to a weighted pass, so the unweighted solve skips the
    // inversion.
    auto solution = solve_design(in, design, nullptr, need_covariance && !huber);
    if (!solution)
        raise_invalid_input(series_message(
            "could not solve piecewise linear seasonal normal equations for series ", series_id));
    if (huber) {
        for (std::uint64_t pass = 1; pass <= config.irls_iterations; ++pass) {
            check_interrupt();
            // Residuals are on the working scale and come from the held rows. That keeps each
            // Huber pass from rebuilding Fourier and hinge columns.
            const std::vector<double> residuals =
                design_residuals(design, rows.size(), solution->coefficients);
            const std::vector<double> weights = huber_irls_weights(residuals, config.huber_delta);
            const bool last_pass = pass == config.irls_iterations;
            // Only the scheduled last pass asks for the covariance, which avoids an inversion on
            // every pass.
            auto next = solve_design(in, design, &weights, need_covariance && last_pass);
            if (!next)
                raise_invalid_input(series_message(
                    "could not solve robust piecewise linear seasonal normal equations for series ",
                    series_id));
            const double change = largest_change(solution->coefficients, next->coefficients);
            solution = std::move(next);
            if (change < kHuberTolerance) {
                // An early stop is reached before the last pass, so the covariance is produced by
                // re-solving with the same weights that gave the current coefficients.
                if (need_covariance && solution->coefficient_covariance.empty()) {
                    solution = solve_design(in, design, &weights, true);
                    if (!solution)
                        raise_invalid_input(series_message(
                            "could not solve robust piecewise linear covariance for series ", series_id));
                }
                break;
            }
        }
    }

    FittedPiecewiseLinearSeasonalSeries out;
    // These residuals are on the working scale, so for logistic growth they are logit-scale
    // errors.
    out.residuals = design_residuals(design, rows.size(), solution->coefficients);
    out.transformed_residual_scale = uncertainty ? residual_rms(out.residuals) : 0.0;
    out.trend_delta_scale = median_abs_changepoint_delta(solution->coefficients, changepoints.size());
    out.start_timestamp = first;
    out.last_timestamp = last;
    out.last_elapsed_days = t.back();
    out.feature_count = solution->coefficients.size();
    out.coefficients = std::move(solution->coefficients);
    out.coefficient_covariance = std::move(solution->coefficient_covariance);
    out.changepoints = std::move(changepoints);
    // The stats are copied because `in` points at this function's local map.
    out.regressor_stats = stats;
    return out;
}

// The span runs across every row of the frame, all series together. Seasonality is switched on
// only where its auto flag is set and its order is still 0. For example, 800 days of daily data
// gives yearly order 10 and weekly order 3; daily stays 0 because it needs hourly data.
void raise_automatic_fourier_orders(PiecewiseLinearSeasonalConfig& config, const ForecastFrame& frame) {
    if (frame.rows.empty()) return;
    const auto [earliest, latest] = std::minmax_element(
        frame.rows.begin(), frame.rows.end(),
        [](const ForecastRow& a, const ForecastRow& b) { return a.timestamp < b.timestamp; });
    const double span = piecewise_elapsed_days(earliest->timestamp, latest->timestamp);
    if (span >= 730.0 && config.auto_yearly_seasonality && config.yearly_fourier_order == 0)
        config.yearly_fourier_order = 10;
    if (span >= 14.0 && config.auto_weekly_seasonality && config.weekly_fourier_order == 0 &&
        frame.frequency != Frequency::Weekly)
        config.weekly_fourier_order = 3;
    if (span >= 2.0 && config.auto_daily_seasonality && config.daily_fourier_order == 0 &&
        frame.frequency == Frequency::Hourly)
        config.daily_fourier_order = 4;
}

namespace {

// The Fourier terms over the longest series' grid, when there is more than one series to share them and the
// table stays within a fixed budget.
std::optional<PiecewiseFourierTable> shared_fourier_table(const PiecewiseLinearSeasonalConfig& config,
                                                          const std::vector<PiecewiseSeriesRows>& groups,
                                                          std::int64_t step_seconds) {
    // The budget is 2^22 doubles, 32 MiB. Width counts two values per order of the yearly, weekly
    // and daily terms only. For example, hourly steps with a longest series of 365 days give 8761
    // grid points. Orders 10, 3 and 4 give width 34, about 298 thousand values, which is within
    // budget.
    constexpr double kBudget = double(std::size_t{1} << 22); // values
    const double width = 2.0 * (double(config.yearly_fourier_order) + double(config.weekly_fourier_order) +
                                double(config.daily_fourier_order));
    if (groups.size() < 2 || width == 0.0 || step_seconds <= 0) return std::nullopt;
    double steps = 0.0;
    for (const PiecewiseSeriesRows& g : groups)
        if (!g.rows.empty())
            steps =
                std::max(steps, piecewise_elapsed_days(g.rows.front().timestamp, g.rows.back().timestamp) *
                                    86400.0 / double(step_seconds));
    const double count = std::floor(steps) + 1.0;
    // Written as a negated comparison so a NaN count also gives no table.
    if (!(count * width <= kBudget)) return std::nullopt;
    return piecewise_fourier_table(config, step_seconds, static_cast<std::size_t>(count));
}

} // namespace

// When each series already forms one contiguous run and the runs come in strictly ascending id
// order, the groups are spans into `rows` with no copying. Running i up to rows.size() closes the
// last run. For example, ids A, A, B, A end a run B followed by a run A; since B < A fails, the
// rows are regrouped into `copies`. `copies` belongs to the caller so those spans stay valid, and
// the groups then follow map order. No rows give no groups.
std::vector<PiecewiseSeriesRows>
piecewise_series_rows(const std::vector<ForecastRow>& rows,
                      std::map<std::string, std::vector<ForecastRow>>& copies) {
    std::vector<PiecewiseSeriesRows> out;
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= rows.size(); ++i) {
        check_interrupt_at_row(i);
        if (i < rows.size() && rows[i].series_id == rows[begin].series_id) continue;
        if (!out.empty() && !(out.back().series_id < rows[begin].series_id)) {
            // Not one ascending run per series: group copies, in frame order within each series.
            copies = group_rows_by_series(rows);
            out.clear();
            for (const auto& [id, group] : copies)
                out.push_back({id, group});
            return out;
        }
        out.push_back({rows[begin].series_id, std::span<const ForecastRow>(rows.data() + begin, i - begin)});
        begin = i;
    }
    return out;
}

// All work happens on a copy of the config, and both config and fitted are assigned only at the
// end. A failure that propagates out of an earlier step therefore leaves them as they were.
void PiecewiseLinearSeasonalForecaster::fit(const ForecastFrame& frame) {
    ForecastFrame observed = frame.observed_target_frame(kPiecewiseModelName);
    PiecewiseLinearSeasonalConfig fitted_config = config;
    raise_automatic_fourier_orders(fitted_config, observed);

    // `copies` and `table` are declared here so the group spans and the shared Fourier pointer
    // outlive every series task.
    std::map<std::string, std::vector<ForecastRow>> copies;
    const std::vector<PiecewiseSeriesRows> groups = piecewise_series_rows(observed.rows, copies);
    const std::optional<PiecewiseFourierTable> table =
        shared_fourier_table(fitted_config, groups, frequency_step_seconds(observed.frequency));
    const PiecewiseFourierTable* fourier = table ? &*table : nullptr;
    std::vector<std::optional<FittedPiecewiseLinearSeasonalSeries>> results(groups.size());
    // Each task writes only its own results slot and reads the shared config, groups and table
    // without changing them.
    run_series_tasks(groups.size(), [&](std::size_t i) {
        results[i] = fit_piecewise_series(fitted_config, groups[i].series_id, groups[i].rows, fourier);
    });

    FittedPiecewiseLinearSeasonalState state;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const std::string id(groups[i].series_id);
        // A series' anchor is the timestamp of its last row in group order.
        state.anchor_timestamp_by_series.emplace(id, groups[i].rows.back().timestamp);
        state.series.emplace(id, std::move(*results[i]));
    }
    state.frame = std::move(observed);
    // The history frame is a copy of the frame as passed in, while `frame` keeps the
    // observed-target frame used for fitting.
    state.history_frame = copy_frame(frame);
    fitted = std::move(state);
    config = std::move(fitted_config);
}

} // namespace zandrel::core

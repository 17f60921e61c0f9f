/*
 * Fits and applies a residual sampler. fit regresses residuals on hidden features by ridge least
 * squares to get location weights. It then regresses log1p of the absolute leftover to get
 * raw-scale weights, and stores both with the residual RMS, the levels and a sample count.
 * Prediction scores each row with both weight vectors and turns the scores into deterministic
 * samples, fixed-offset quantiles and a Gaussian log-likelihood. When actual values are given it
 * also computes CRPS, pinball, interval and path metrics. The normal equations are built either on
 * the processor or in single precision by the accelerator's dense kernel, and the JSON functions
 * wrap fit and predict.
 */
#include "prob/conditional_flow.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "accelerator/error.h"
#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "prob/checks.h"
#include "prob/dispatch.h"
#include "json/error.h"
#include "json/number_format.h"
#include "json/record.h"

namespace zandrel::prob {

namespace acc = zandrel::accelerator;

namespace {

// Added to every diagonal entry except the intercept's in ridge_solution.
constexpr double kRidge = 1e-6;
// Pivots smaller than this in magnitude leave their column uneliminated in solve_gauss_jordan.
constexpr double kPivotFloor = 1e-12;
// ln(2π), the constant term of the Gaussian log-likelihood in build_flow_prediction.
constexpr double kLogTwoPi = 1.8378770664093453;
constexpr std::size_t kRowGrain = 256;

acc::BackendSelection cpu_selection() {
    return acc::select_backend("cpu");
}

// The augmented value a_j of a row: 1 for the intercept, then the features.
inline double augmented(const double* x, std::size_t j) {
    return j == 0 ? 1.0 : x[j - 1];
}

// The upper triangle of sum_r a_r a_r^T, each entry summed over the rows in order, mirrored below: a_i·a_j
// equals a_j·a_i exactly, so the full matrix is the one the row loop would build. Entries are independent, so
// blocks of matrix rows run on the workers.
std::vector<std::vector<double>> cpu_gram(const FeatureRows& rows, std::size_t n, std::size_t d) {
    // o counts the intercept plus d features; e.g. d = 2 gives a 3×3 matrix that fits in one block
    // of four matrix rows, so one worker builds it all.
    const std::size_t o = d + 1;
    std::vector<std::vector<double>> g(o, std::vector<double>(o, 0.0));
    constexpr std::size_t kBlock = 4;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (o + kBlock - 1) / kBlock, 1),
                      [&](const auto& range) {
                          InterruptBudget budget; // a block of matrix rows passes over every data row
                          for (std::size_t block = range.begin(); block < range.end(); ++block) {
                              const std::size_t first = block * kBlock, last = std::min(o, first + kBlock);
                              for (std::size_t r = 0; r < n; ++r) {
                                  budget.spend(kBlock * o);
                                  const double* x = rows.row(r).data();
                                  for (std::size_t i = first; i < last; ++i) {
                                      const double ai = augmented(x, i);
                                      double* gi = g[i].data();
                                      // Row 0 is the intercept: its diagonal adds 1 per data row,
                                      // so G[0][0] ends as n, and the loop below adds the plain
                                      // feature sums.
                                      if (i == 0) gi[0] += ai * 1.0;
                                      // Starting at max(i, 1) keeps to the diagonal and above and
                                      // reads features directly, since column j ≥ 1 is feature j -
                                      // 1.
                                      for (std::size_t j = std::max<std::size_t>(i, 1); j < o; ++j)
                                          gi[j] += ai * x[j - 1];
                                  }
                              }
                          }
                      });
    // Each block wrote only its own matrix rows, so the mirror can run once all workers have
    // finished.
    for (std::size_t i = 0; i < o; ++i)
        for (std::size_t j = 0; j < i; ++j)
            g[i][j] = g[j][i];
    return g;
}

std::vector<double> cpu_right_side(const FeatureRows& rows, std::span<const double> y, std::size_t n,
                                   std::size_t d) {
    std::vector<double> b(d + 1, 0.0);
    InterruptBudget budget;
    for (std::size_t r = 0; r < n; ++r) {
        budget.spend(d + 1);
        const double* x = rows.row(r).data();
        // b[i] accumulates a_i · y over the rows, the right side of the normal equations.
        for (std::size_t i = 0; i <= d; ++i)
            b[i] += augmented(x, i) * y[r];
    }
    return b;
}

// The same system in single precision through the dense kernel: inputs are the augmented columns, weights the
// rows (a_0 .. a_d, y), so output row i holds G[i][0 .. d] and b[i].
void accelerated_system(const acc::BackendSelection& selection, const FeatureRows& rows,
                        std::span<const double> y, std::size_t n, std::size_t d,
                        std::vector<std::vector<double>>& g, std::vector<double>& b) {
    const std::size_t o = d + 1;
    // columns is column-major, with augmented column i at [i·n, i·n + n); weights holds o + 1
    // floats per data row, the target last.
    std::vector<float> columns(checked_allocation_count<float>(saturating_product(o, n))),
        weights(n * (o + 1));
    InterruptBudget budget;
    for (std::size_t r = 0; r < n; ++r) {
        budget.spend(2 * o);
        const double* x = rows.row(r).data();
        for (std::size_t i = 0; i < o; ++i) {
            const auto v = static_cast<float>(augmented(x, i));
            columns[i * n + r] = v;
            weights[r * (o + 1) + i] = v;
        }
        weights[r * (o + 1) + o] = static_cast<float>(y[r]);
    }
    const std::vector<float> zeros(o + 1, 0.0f);
    const std::vector<float> out = with_accelerator_errors([&] {
        return acc::dense_layer(selection, acc::RowSet<float>::rectangular(columns, o, n), weights, zeros);
    });
    g.assign(o, std::vector<double>(o, 0.0));
    b.assign(o, 0.0);
    // The o × (o + 1) output is converted back to double: the first o entries of each row go into
    // G and the last into b.
    for (std::size_t i = 0; i < o; ++i) {
        for (std::size_t j = 0; j < o; ++j)
            g[i][j] = out[i * (o + 1) + j];
        b[i] = out[i * (o + 1) + o];
    }
}

std::vector<double> ridge_solution(std::vector<std::vector<double>> g, std::vector<double> b) {
    // Starting at 1 leaves the intercept unpenalized; because the system is taken by value, a
    // shared Gram matrix stays unchanged for the next fit.
    for (std::size_t i = 1; i < g.size(); ++i)
        g[i][i] += kRidge;
    return solve_gauss_jordan(std::move(g), std::move(b));
}

std::size_t checked_fit_shape(const FeatureRows& hidden, std::span<const double> residuals) {
    const std::size_t n = hidden.rows();
    if (n == 0 || residuals.empty()) invalid("hidden and residuals must contain at least one row");
    if (n != residuals.size()) invalid("hidden and residuals must have the same row count");
    // The width is taken from row 0 and every later row must match it; a zero width fails as well.
    const std::size_t d = hidden.row(0).size();
    bool fixed = d > 0;
    for (std::size_t r = 1; fixed && r < n; ++r)
        fixed = hidden.row(r).size() == d;
    if (!fixed) invalid("hidden must have a fixed positive width");
    for (std::size_t r = 0; r < n; ++r)
        validate_finite_values(hidden.row(r), "hidden");
    validate_finite_values(residuals, "residuals");
    return d;
}

void check_levels(std::span<const double> quantiles) {
    if (quantiles.empty()) invalid("quantiles must contain at least one value");
    // Order is checked before range, so {0.5, 0.5} reports the increasing rule.
    for (std::size_t i = 1; i < quantiles.size(); ++i)
        if (quantiles[i - 1] >= quantiles[i]) invalid("quantiles must be strictly increasing");
    for (double q : quantiles)
        check_alpha(q);
}

// Renders the levels as a bracketed comma-separated list with no spaces, for the metadata string
// map.
std::string level_list_text(std::span<const double> levels) {
    std::string out = "[";
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (i > 0) out += ',';
        json::append_f64(out, levels[i]);
    }
    return out + "]";
}

// Whole blocks of rows in parallel, Ctrl-C between passes of a few thousand rows and, where a row is long
// (`row_work` samples), between rows too.
template <class F> void for_rows(std::size_t n, std::uint64_t row_work, F&& row) {
    // Each pass of 16384 rows starts with an interrupt check on the calling thread; each worker
    // also charges row_work per row to its own budget.
    constexpr std::size_t kPass = std::size_t{1} << 14;
    for (std::size_t begin = 0; begin < n; begin += kPass) {
        check_interrupt();
        const std::size_t end = std::min(n, begin + kPass);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, kRowGrain), [&](const auto& range) {
            InterruptBudget budget;
            for (std::size_t i = range.begin(); i < range.end(); ++i) {
                budget.spend(row_work);
                row(i);
            }
        });
    }
}

double mean_of(std::size_t n, auto&& value) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        sum += value(i);
    // Callers pass n of at least one; n = 0 would divide 0 by 0.
    return sum / static_cast<double>(n);
}

// A number written as text, in the interrupt budget's units of work.
constexpr std::uint64_t kWrittenNumberWork = 16;

void write_numbers(json::Writer& w, std::span<const double> values, InterruptBudget& budget) {
    // Charged once for the whole list, before any number is written.
    budget.spend(kWrittenNumberWork * values.size());
    w.begin_array();
    for (double v : values)
        w.f64(v);
    w.end_array();
}

void write_map(json::Writer& w, const std::map<std::string, double>& values) {
    w.begin_object();
    for (const auto& [key, value] : values) {
        w.key(key);
        w.f64(value);
    }
    w.end_object();
}

} // namespace

const json::RecordDesc& json_record(const ConditionalFlowDistributionHead*) {
    using H = ConditionalFlowDistributionHead;
    // Lists the artifact's fields with their JSON names in order; backend carries cpu_selection as
    // its json::Defaulted value.
    static const json::RecordDesc desc = json::record("ConditionalFlowDistributionHead")
                                             .field<&H::quantiles>("quantiles")
                                             .field<&H::sample_count>("sample_count")
                                             .field<&H::location_weights>("location_weights")
                                             .field<&H::scale_weights>("scale_weights")
                                             .field<&H::residual_scale>("residual_scale")
                                             .field<&H::metadata>("metadata")
                                             .field<&H::backend, json::Defaulted<&cpu_selection>>("backend");
    return desc;
}

// Gauss–Jordan elimination with partial pivoting on copies of the system: each column is scaled to
// a unit pivot and cleared from every other row, so b ends as the solution.
std::vector<double> solve_gauss_jordan(std::vector<std::vector<double>> g, std::vector<double> b) {
    const std::size_t o = b.size();
    // A column's elimination touches the whole system: seconds in all for a wide hidden state.
    InterruptBudget budget;
    for (std::size_t c = 0; c < o; ++c) {
        // The work shrinks as c advances: o rows times the o - c columns still being updated.
        budget.spend(o * (o - c));
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < o; ++r)
            if (std::abs(g[r][c]) > std::abs(g[pivot][c])) pivot = r;
        std::swap(g[pivot], g[c]);
        std::swap(b[pivot], b[c]);
        const double p = g[c][c];
        // A near-zero pivot leaves that column and its b entry as they stand, and elimination
        // moves to the next column.
        if (std::abs(p) < kPivotFloor) continue;
        for (std::size_t j = c; j < o; ++j)
            g[c][j] /= p;
        b[c] /= p;
        for (std::size_t i = 0; i < o; ++i) {
            if (i == c) continue;
            const double f = g[i][c];
            for (std::size_t j = c; j < o; ++j)
                g[i][j] -= g[c][j] * f;
            b[i] -= f * b[c];
        }
    }
    return b;
}

std::vector<double> fit_ridge_linear(const FeatureRows& rows, std::span<const double> targets,
                                     const acc::BackendSelection& selection) {
    // The width comes from row 0, and only the first min(targets, rows) rows enter the system.
    const std::size_t d = rows.row(0).size(), o = d + 1;
    const std::size_t n = std::min(targets.size(), rows.rows());
    // The work estimate n·o·o saturates rather than wrapping, and it decides whether the backend
    // builds the system.
    if (runs_accelerated(selection, saturating_product(saturating_product(n, o), o))) {
        std::vector<std::vector<double>> g;
        std::vector<double> b;
        accelerated_system(selection, rows, targets, n, d, g, b);
        return ridge_solution(std::move(g), std::move(b));
    }
    return ridge_solution(cpu_gram(rows, n, d), cpu_right_side(rows, targets, n, d));
}

std::vector<double> linear_scores(const FeatureRows& rows, std::span<const double> weights,
                                  const acc::BackendSelection& selection) {
    if (weights.empty()) invalid("linear weights must be non-empty");
    // weights[0] is the intercept and the rest are slopes, so three weights score rows of width
    // two.
    const std::size_t d = weights.size() - 1, n = rows.rows();
    for (std::size_t r = 0; r < n; ++r)
        if (rows.row(r).size() != d) invalid("feature width must match fitted flow artifact");
    // Below the backend's work threshold, the affine kernel is sent to the processor selection
    // instead.
    const std::optional<acc::BackendSelection> cpu =
        runs_accelerated(selection, saturating_product(n, d)) ? std::nullopt : std::optional(cpu_selection());
    // Zero means make each score the intercept plus the slopes dotted with the row, with one
    // intercept copy per row.
    const std::vector<double> means(d, 0.0), intercepts(n, weights[0]);
    const std::span<const double> flat =
        n == 0 ? std::span<const double>() : std::span<const double>(rows.row(0).data(), n * d);
    return with_accelerator_errors([&] {
        return acc::affine_scores(cpu ? *cpu : selection, acc::RowSet<double>::rectangular(flat, n, d), means,
                                  weights.subspan(1), intercepts);
    });
}

ConditionalFlowDistributionHead ConditionalFlowDistributionHead::fit(const FeatureRows& hidden,
                                                                     std::span<const double> residuals,
                                                                     std::span<const double> quantiles,
                                                                     std::uint64_t sample_count,
                                                                     BackendName backend) {
    // Both kernels this head may call are named when the backend is chosen.
    static constexpr std::array kOperations{acc::AcceleratorOperation::Dense,
                                            acc::AcceleratorOperation::Affine};
    const acc::BackendSelection selection =
        with_accelerator_errors([&] { return acc::select_backend_for_operations(backend, kOperations); });
    const std::size_t n = hidden.rows(), d = checked_fit_shape(hidden, residuals);
    check_levels(quantiles);
    if (sample_count == 0) invalid("sample_count must be positive");

    ConditionalFlowDistributionHead head;
    // Same n·o·o estimate as fit_ridge_linear, so the two agree on whether the processor path
    // runs.
    const std::uint64_t work = saturating_product(saturating_product(n, d + 1), d + 1);
    // On the processor both fits share one Gram matrix: the same rows give it bit for bit.
    std::optional<std::vector<std::vector<double>>> gram;
    if (!runs_accelerated(selection, work)) gram = cpu_gram(hidden, n, d);
    auto fit_target = [&](std::span<const double> y) {
        if (!gram) return fit_ridge_linear(hidden, y, selection);
        return ridge_solution(*gram, cpu_right_side(hidden, y, n, d));
    };
    head.location_weights = fit_target(residuals);
    const std::vector<double> location = linear_scores(hidden, head.location_weights, selection);
    std::vector<double> z(n);
    // The scale target: residual 3 with location 1 gives z = log1p(2) ≈ 1.099.
    for (std::size_t i = 0; i < n; ++i)
        z[i] = std::log1p(std::abs(residuals[i] - location[i]));
    head.scale_weights = fit_target(z);
    check_interrupt();

    double s = 0.0;
    for (double r : residuals)
        s += r * r;
    // Root mean square of the raw residuals: residuals 3 and 4 give sqrt(25 / 2) ≈ 3.54.
    const double rms = std::sqrt(s / static_cast<double>(n));
    // Floored at 1e-9 so prediction scales stay positive; a NaN falls back to the floor.
    head.residual_scale = std::isnan(rms) ? 1e-9 : std::max(rms, 1e-9);
    head.quantiles.assign(quantiles.begin(), quantiles.end());
    head.sample_count = sample_count;
    head.metadata = {
        {"architecture", "conditional_residual_sampler"}, {"backend_requested", selection.requested},
        {"backend_selected", selection.selected},         {"invertible_flow", "false"},
        {"quantiles", level_list_text(quantiles)},        {"sample_count", std::to_string(sample_count)},
    };
    head.backend = selection;
    return head;
}

double flow_sample(double location, double scale, std::uint64_t row, std::uint64_t sample) {
    // Unsigned arithmetic wraps modulo 2^64, so a given row and sample always produce the same
    // draw, with no random state and regardless of worker order.
    const std::uint64_t x = row * 1103515245ull + sample * 12345ull + 1103725110ull;
    const auto m = static_cast<double>(x % 10000ull);
    // m in [0, 9999] maps to an offset in [-1, 0.9998] times scale: m = 0 gives location - scale,
    // and m = 5000 gives location.
    return ((m / 10000.0) - 0.5) * 2.0 * scale + location;
}

ConditionalFlowPrediction build_flow_prediction(const ConditionalFlowDistributionHead& head,
                                                std::span<const double> location,
                                                std::span<const double> raw_scale,
                                                std::optional<std::span<const double>> actual) {
    if (location.empty() || location.size() != raw_scale.size())
        invalid("location and raw_scale must be non-empty and have equal length");
    for (std::span<const double> list : {location, raw_scale})
        for (double v : list)
            if (!std::isfinite(v)) invalid("location and raw_scale must be finite");
    if (actual) validate_paired_values(*actual, "actual", location, "location");

    const std::size_t n = location.size(), levels = head.quantiles.size();
    // The sizes are multiplied with saturation and passed through checked_allocation_count before
    // anything is allocated.
    const std::size_t samples = checked_allocation_count<double>(saturating_product(n, head.sample_count));
    const std::uint64_t s_count = head.sample_count;
    ConditionalFlowPrediction out;
    out.rows = n;
    out.samples.resize(samples);
    out.marginal_quantiles.resize(checked_allocation_count<double>(saturating_product(n, levels)));
    out.log_likelihood.assign(n, 0.0);
    std::vector<double> scale(n);
    std::vector<double> z(levels);
    for (std::size_t j = 0; j < levels; ++j) {
        // Each level gets a fixed standard offset clamped to [-4, 4]: tau = 0.5 gives z = 0, so
        // its quantile is the location, and tau and 1 - tau give offsets of opposite sign.
        const double tau = head.quantiles[j];
        z[j] = std::min(4.0, std::max(-4.0, 0.5513 * std::log(tau / (1.0 - tau))));
    }
    for_rows(n, s_count + levels, [&](std::size_t i) {
        // exp turns the raw linear score into a positive multiplier, floored at 1e-6 and scaled by
        // the fitted residual scale; e.g. raw 0 and residual_scale 2 give sc = 2.
        const double sc = std::max(std::exp(raw_scale[i]), 1e-6) * head.residual_scale;
        scale[i] = sc;
        // Samples are row-major, with row i owning s_count consecutive entries; each row writes
        // only its own slices and entries, so rows can run concurrently.
        double* row = out.samples.data() + i * s_count;
        for (std::uint64_t k = 0; k < s_count; ++k)
            row[k] = flow_sample(location[i], sc, i, k);
        for (std::size_t j = 0; j < levels; ++j)
            out.marginal_quantiles[i * levels + j] = z[j] * sc + location[i];
        if (actual) {
            const double e = (*actual)[i] - location[i];
            // Gaussian log density of the error with standard deviation sc: e = 0 and sc = 1 give
            // -0.5·ln(2π) ≈ -0.919.
            out.log_likelihood[i] = -0.5 * (std::log(sc * sc) + e * e / (sc * sc) + kLogTwoPi);
        }
    });

    // fit requires at least one level, so zero levels come only from an artifact read from text.
    if (levels == 0) invalid("quantile index is out of bounds");
    auto level_column = [&](std::size_t j) {
        std::vector<double> column(n);
        for (std::size_t i = 0; i < n; ++i)
            column[i] = out.marginal_quantiles[i * levels + j];
        return column;
    };
    // The first and last levels bound the interval used by the tail and interval metrics.
    const std::vector<double> lower = level_column(0), upper = level_column(levels - 1);
    out.tail_risk_metrics["p05_mean"] = mean_of(n, [&](std::size_t i) { return lower[i]; });
    out.tail_risk_metrics["p95_mean"] = mean_of(n, [&](std::size_t i) { return upper[i]; });
    InterruptBudget budget;
    // Mean over rows of each row's smallest sample.
    out.tail_risk_metrics["expected_shortfall_low"] = mean_of(n, [&](std::size_t i) {
        budget.spend(s_count);
        double low = std::numeric_limits<double>::infinity();
        for (std::uint64_t k = 0; k < s_count; ++k)
            low = std::fmin(low, out.samples[i * s_count + k]);
        return low;
    });
    if (!actual) return out;

    const std::span<const double> y = *actual;
    out.metrics["log_likelihood_mean"] = mean_of(n, [&](std::size_t i) { return out.log_likelihood[i]; });
    const std::string_view backend = head.backend.selected;
    PredictionRows quantile_rows = PredictionRows::rectangular(
        Values(out.marginal_quantiles.begin(), out.marginal_quantiles.end()), n, levels);
    out.metrics["crps"] = crps_approximation(y, head.quantiles, quantile_rows, backend);
    // The level equal to 0.5 is used when present, otherwise the middle index: {0.1, 0.5, 0.9}
    // picks index 1, and so does {0.1, 0.9}, which means 0.9.
    std::size_t median = levels / 2;
    for (std::size_t j = 0; j < levels; ++j)
        if (std::abs(head.quantiles[j] - 0.5) < 1e-12) {
            median = j;
            break;
        }
    out.metrics["pinball_median"] =
        weighted_pinball_loss(y, level_column(median), head.quantiles[median], backend, std::nullopt);
    const auto [coverage, width] = weighted_interval_metrics(y, lower, upper, backend, std::nullopt);
    out.metrics["interval_coverage"] = coverage;
    out.metrics["interval_width"] = width;
    double total = 0.0;
    for (double v : y)
        total += v;
    // char rather than vector<bool>, so concurrent writes for different paths touch separate
    // bytes.
    std::vector<char> reaches(s_count, 0);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, s_count, 64), [&](const auto& range) {
        InterruptBudget path_budget; // a path gathers one sample of every row
        for (std::uint64_t k = range.begin(); k < range.end(); ++k) {
            path_budget.spend(n);
            double path = 0.0;
            for (std::size_t i = 0; i < n; ++i)
                path += out.samples[i * s_count + k];
            // A path is sample k taken across all rows; it reaches when its sum is at least the
            // sum of the actual values, and three of four paths reaching gives 0.75.
            reaches[k] = path >= total ? 1 : 0;
        }
    });
    const auto hits = static_cast<double>(std::count(reaches.begin(), reaches.end(), 1));
    out.metrics["joint_path_calibration"] = s_count == 0 ? 0.0 : hits / static_cast<double>(s_count);
    std::size_t above = 0;
    for (std::size_t i = 0; i < n; ++i)
        above += y[i] > upper[i] ? 1 : 0;
    // Share of rows whose actual value lies strictly above the last level's quantile.
    out.metrics["tail_event_calibration"] = static_cast<double>(above) / static_cast<double>(n);
    return out;
}

ConditionalFlowPrediction predict_conditional_flow(const ConditionalFlowDistributionHead& head,
                                                   const FeatureRows& hidden,
                                                   std::optional<std::span<const double>> actual) {
    const std::size_t n = hidden.rows();
    if (n == 0) invalid("hidden must contain at least one row");
    if (actual) {
        const std::vector<double> zeros(n, 0.0);
        // Pairing with n zeros applies the paired checks, so actual must be finite and hold one
        // value per hidden row; the length message names hidden.
        validate_paired_values(*actual, "actual", zeros, "hidden");
    }
    // Both scores use the backend recorded in the artifact.
    const std::vector<double> location = linear_scores(hidden, head.location_weights, head.backend);
    const std::vector<double> raw_scale = linear_scores(hidden, head.scale_weights, head.backend);
    return build_flow_prediction(head, location, raw_scale, actual);
}

std::string conditional_flow_fit_json(const FeatureRows& hidden, std::span<const double> residuals,
                                      std::span<const double> quantiles, std::uint64_t sample_count,
                                      BackendName backend) {
    return json::write_text(
        ConditionalFlowDistributionHead::fit(hidden, residuals, quantiles, sample_count, backend),
        json::Layout::Compact);
}

std::string conditional_flow_predict_json(std::string_view artifact_json, const FeatureRows& hidden,
                                          std::optional<std::span<const double>> actual) {
    ConditionalFlowDistributionHead head;
    // Parse failures are rethrown as invalid input carrying the reader's message.
    try {
        head = json::read_text<ConditionalFlowDistributionHead>(artifact_json);
    } catch (const json::ReadError& e) {
        invalid(e.message());
    }
    const ConditionalFlowPrediction p = predict_conditional_flow(head, hidden, actual);
    const std::size_t n = p.rows;
    const std::uint64_t s_count = head.sample_count;
    const std::size_t levels = head.quantiles.size();
    // Every sample is written twice (by row, then by path): the text runs to gigabytes.
    InterruptBudget budget;
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("samples");
    w.begin_array();
    for (std::size_t i = 0; i < n; ++i)
        write_numbers(w, std::span<const double>(p.samples).subspan(i * s_count, s_count), budget);
    w.end_array();
    w.key("log_likelihood");
    write_numbers(w, p.log_likelihood, budget);
    w.key("marginal_quantiles");
    w.begin_array();
    for (std::size_t i = 0; i < n; ++i)
        write_numbers(w, std::span<const double>(p.marginal_quantiles).subspan(i * levels, levels), budget);
    w.end_array();
    w.key("joint_scenario_paths");
    w.begin_array();
    // joint_scenario_paths transposes the samples: entry k lists sample k of every row, in row
    // order.
    for (std::uint64_t k = 0; k < s_count; ++k) {
        budget.spend(kWrittenNumberWork * n);
        w.begin_array();
        for (std::size_t i = 0; i < n; ++i)
            w.f64(p.samples[i * s_count + k]);
        w.end_array();
    }
    w.end_array();
    w.key("tail_risk_metrics");
    // Both maps are written in key order, since std::map keeps them sorted.
    write_map(w, p.tail_risk_metrics);
    w.key("metrics");
    write_map(w, p.metrics);
    w.end_object();
    return w.take();
}

} // namespace zandrel::prob

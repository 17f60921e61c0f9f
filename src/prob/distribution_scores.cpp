/*
 * Computes quantile-based distribution scores. The CRPS approximation averages twice the pinball
 * loss of every actual and quantile pair. The weighted interval score mixes the median's absolute
 * error with interval scores weighted by alpha/2. Both score functions validate their inputs and
 * resolve a backend for the affine operation. On the CPU path they sum the terms directly;
 * otherwise the affine kernel produces actual-minus-prediction differences, which are summed in
 * fixed blocks.
 */
#include "prob/distribution_scores.h"

#include <atomic>
#include <cmath>

#include "core/utilities/finite.h"
#include "prob/checks.h"
#include "prob/dispatch.h"

namespace zandrel::prob {

namespace {

using accelerator::AcceleratorOperation;

// Interval width plus a 2/alpha penalty for how far y falls outside the bounds. For example, alpha
// 0.2, [1, 3] and y = 0 give 2 + 10·1 = 12.
double interval_score(double alpha, double lower, double upper, double y) {
    double score = upper - lower;
    if (y < lower) score += (2.0 / alpha) * (lower - y);
    if (y > upper) score += (2.0 / alpha) * (y - upper);
    return score;
}

} // namespace

void validate_quantile_forecast(std::span<const double> actual, std::span<const double> quantiles,
                                const PredictionRows& predictions) {
    if (actual.empty()) invalid("actual must contain at least one value");
    if (predictions.rows() != actual.size()) invalid("actual and predictions must have the same row count");
    for (double level : quantiles)
        check_alpha(level);
    if (predictions.offsets.empty() && predictions.width == quantiles.size()) {
        // Every row has the right length, so the first non-finite value in row order is the one reported.
        validate_finite_values(predictions.values, "prediction row");
    } else {
        // This row-by-row path handles offset-based rows and rectangular blocks of the wrong
        // width. A row's length mismatch is reported before its values are scanned.
        for (std::size_t r = 0; r < predictions.rows(); ++r) {
            const auto row = predictions.row(r);
            if (row.size() != quantiles.size()) invalid("each prediction row must match quantiles length");
            validate_finite_values(row, "prediction row");
        }
    }
    // Actual values are checked last, so a bad prediction row is reported ahead of a non-finite
    // actual.
    validate_finite_values(actual, "actual");
}

std::vector<double> forecast_residuals(const accelerator::BackendSelection& selection,
                                       std::span<const double> actual, const PredictionRows& predictions) {
    // m is the level count taken from the flat block. This depends on the forecast having passed
    // validation, so that values holds exactly n·m entries.
    const std::size_t n = actual.size(), m = n == 0 ? 0 : predictions.values.size() / n;
    std::vector<double> rows;
    // Rows interleave [actual_i, q_ij] in row-then-level order, so residual k belongs to level k %
    // m.
    rows.reserve(2 * n * m);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j) {
            rows.push_back(actual[i]);
            rows.push_back(predictions.values[i * m + j]);
        }
    return row_differences(selection, rows);
}

double crps_approximation(std::span<const double> actual, std::span<const double> quantiles,
                          const PredictionRows& predictions, BackendName backend) {
    const std::size_t n = actual.size(), levels = quantiles.size();
    // A rectangular block of the right width is checked for finite values while it is scored: a term is
    // finite only when both its values are, and the full check (with its message) runs when one is not.
    const bool deferred = n != 0 && levels != 0 && predictions.offsets.empty() &&
                          predictions.width == levels && predictions.rows() == n;
    if (deferred) {
        for (double level : quantiles)
            check_alpha(level);
    } else {
        validate_quantile_forecast(actual, quantiles, predictions);
    }
    // If backend resolution fails while the checks are deferred, the forecast is validated first,
    // so an input error takes precedence over the backend error.
    const auto selection = [&] {
        try {
            return resolve_backend(backend, AcceleratorOperation::Affine);
        } catch (...) {
            if (deferred) validate_quantile_forecast(actual, quantiles, predictions);
            throw;
        }
    }();
    const double pairs = static_cast<double>(n * levels);
    const double* q = predictions.values.data();
    // The workload counts 2·n·levels values. For example, 100 rows and 9 levels give 1800, below
    // the minimum accelerated size, so this path runs on the CPU.
    if (takes_cpu_path(selection, saturating_workload(2, n, levels))) {
        // One running total in row-then-level order. Each pair's loss is the engine's mean pinball loss of a
        // one-element list, which is the pinball loss itself (a sum of one term divided by one).
        std::atomic<bool> finite{true};
        const auto terms = [&](std::size_t first, std::size_t last, double* out) {
            double* t = out;
            for (std::size_t i = first; i < last; ++i)
                for (std::size_t j = 0; j < levels; ++j)
                    *t++ = 2.0 * pinball(quantiles[j], actual[i] - q[i * levels + j]);
            // Each chunk raises the flag if any of its terms is non-finite. Relaxed order is
            // enough because the flag is read only after ordered_sum has returned.
            if (!core::all_finite(std::span<const double>(out, t)))
                finite.store(false, std::memory_order_relaxed);
        };
        const double total = ordered_sum(n, levels, terms);
        // The full check runs only when some term went non-finite, so it throws with its usual
        // message. If the check still passes, the total is returned unchanged.
        if (deferred && !finite.load()) validate_quantile_forecast(actual, quantiles, predictions);
        return total / pairs;
    }
    // The accelerated path has no in-loop finiteness check, so the deferred validation runs before
    // any residual is computed.
    if (deferred) validate_quantile_forecast(actual, quantiles, predictions);
    const std::vector<double> residual = forecast_residuals(selection, actual, predictions);
    // Residuals are row-major by level, so residual k is scored against level k % levels.
    const double sum = block_sum(residual.size(),
                                 [&](std::size_t k) { return pinball(quantiles[k % levels], residual[k]); });
    // Doubling the sum matches the factor 2 that the CPU path applies to each term.
    return (sum + sum) / pairs;
}

double weighted_interval_score(std::span<const double> actual, std::span<const double> median,
                               std::span<const CentralInterval> intervals, BackendName backend) {
    validate_paired_values(actual, "actual", median, "median");
    if (intervals.empty()) invalid("intervals must contain at least one central interval");
    for (const CentralInterval& interval : intervals) {
        check_alpha(interval.alpha);
        validate_paired_values(actual, "actual", interval.lower, "lower");
        validate_paired_values(actual, "actual", interval.upper, "upper");
        for (std::size_t i = 0; i < actual.size(); ++i)
            if (interval.lower[i] > interval.upper[i])
                invalid("lower bounds must be less than or equal to upper bounds");
    }
    const std::size_t n = actual.size(), k_count = intervals.size();
    const auto selection = resolve_backend(backend, AcceleratorOperation::Affine);
    // One list for the median and two for each interval, each paired with actual. For example, 3
    // intervals give 7 lists.
    const std::uint64_t lists = 2 * static_cast<std::uint64_t>(k_count) + 1;
    if (takes_cpu_path(selection, saturating_workload(2, n, lists))) {
        double median_sum = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            median_sum += std::abs(actual[i] - median[i]);
        // The median weighs 0.5 and each interval weighs alpha/2. The total is divided by the
        // summed weight times n.
        double total = 0.5 * median_sum, weight = 0.5;
        for (const CentralInterval& interval : intervals) {
            const double half = interval.alpha / 2.0;
            for (std::size_t i = 0; i < n; ++i)
                total +=
                    interval_score(interval.alpha, interval.lower[i], interval.upper[i], actual[i]) * half;
            weight += half;
        }
        return total / (weight * static_cast<double>(n));
    }
    // Pairs are appended as the median first, then each interval's lower and upper bounds.
    // Difference block j therefore starts at n·j, and interval k's lower bound sits at block 1 +
    // 2k.
    std::vector<double> rows;
    rows.reserve(2 * n * lists);
    auto append = [&](std::span<const double> other) {
        for (std::size_t i = 0; i < n; ++i) {
            rows.push_back(actual[i]);
            rows.push_back(other[i]);
        }
    };
    append(median);
    for (const CentralInterval& interval : intervals) {
        append(interval.lower);
        append(interval.upper);
    }
    const std::vector<double> diff = row_differences(selection, rows);
    double total = 0.5 * block_sum(n, [&](std::size_t i) { return std::abs(diff[i]); });
    double weight = 0.5;
    for (std::size_t k = 0; k < k_count; ++k) {
        const double alpha = intervals[k].alpha, half = alpha / 2.0;
        // dl = actual − lower and du = actual − upper. So dl − du is the width, −dl is positive
        // when y < lower and du is positive when y > upper, which reproduces interval_score.
        const double* dl = diff.data() + n * (1 + 2 * k);
        const double* du = dl + n;
        total += half * block_sum(n, [&](std::size_t i) {
                     return (dl[i] - du[i]) + (2.0 / alpha) * std::max(-dl[i], 0.0) +
                            (2.0 / alpha) * std::max(du[i], 0.0);
                 });
        weight += half;
    }
    return total / (weight * static_cast<double>(n));
}

} // namespace zandrel::prob

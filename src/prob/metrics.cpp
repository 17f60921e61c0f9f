/*
 * Scores probabilistic forecasts, with optional per-row weights, by turning each row into a term
 * and averaging the terms. Each public scorer validates its inputs and resolves a backend for the
 * affine operation. It then either builds the terms on the CPU with block_sum or block_sums, or
 * packs its inputs as row-major pairs and builds the terms from the differences that
 * row_differences returns. Weighted averages divide by the total that check_sample_weights
 * returns, unweighted ones by the row count.
 */
#include "prob/metrics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "core/booster/objective/interval_metrics.h"
#include "core/utilities/finite.h"
#include "prob/checks.h"
#include "prob/dispatch.h"

namespace zandrel::prob {

namespace {

using accelerator::AcceleratorOperation;

// Two lists as row-major [a_i, b_i] pairs, appended to `out`.
void append_pairs(std::vector<double>& out, std::span<const double> a, std::span<const double> b) {
    // Reads b[i] for every index of a, so b must be at least as long; callers have already matched
    // the lengths. For a = {1, 2} and b = {5, 6} this appends 1, 5, 2, 6.
    for (std::size_t i = 0; i < a.size(); ++i) {
        out.push_back(a[i]);
        out.push_back(b[i]);
    }
}

std::vector<double> pairs_of(std::span<const double> a, std::span<const double> b) {
    std::vector<double> pairs;
    // Exactly two values per row, so the appends never reallocate.
    pairs.reserve(2 * a.size());
    append_pairs(pairs, a, b);
    return pairs;
}

// Σ w_i·value(i) / D, D the weight total or the row count; without weights each term is the value alone.
template <class Value>
double weighted_mean(std::size_t n, const Weights& w, double total, const Value& value) {
    if (w) {
        const double* weight = w->data();
        // The weight pointer is taken once, outside the per-row lambda. Only this branch divides
        // by total, so the 0.0 that unweighted callers pass is never used.
        return block_sum(n, [&](std::size_t i) { return weight[i] * value(i); }) / total;
    }
    return block_sum(n, value) / static_cast<double>(n);
}

// Coverage and width sums from the differences d = reference - lower and e = reference - upper.
template <class D, class E>
std::pair<double, double> interval_sums(std::size_t n, const Weights& w, double total, const D& d,
                                        const E& e) {
    const double* weight = w ? w->data() : nullptr;
    const auto sums = block_sums<2>(n, [&](std::size_t i) {
        const double di = d(i), ei = e(i);
        // Both bounds are inclusive: lower <= reference <= upper is d >= 0 and e <= 0. For
        // reference 3, lower 1 and upper 5, d = 2 and e = -2, so the row is covered with width 4.
        const double covered = (di >= 0.0 && ei <= 0.0) ? 1.0 : 0.0;
        // d - e equals upper - lower whatever the reference is, which lets the width-only caller
        // pass the lower bounds as the reference.
        const double width = di - ei;
        if (weight == nullptr) return std::array<double, 2>{covered, width};
        return std::array<double, 2>{weight[i] * covered, weight[i] * width};
    });
    const double denominator = w ? total : static_cast<double>(n);
    return {sums[0] / denominator, sums[1] / denominator};
}

void check_ordered(std::span<const double> lower, std::span<const double> upper) {
    for (std::size_t i = 0; i < lower.size(); ++i)
        if (lower[i] > upper[i]) invalid("lower bounds must be less than or equal to upper bounds");
}

// The interval routine with `reference` in place of the observations; checks done by the caller.
std::pair<double, double> interval_routine(std::span<const double> reference, std::span<const double> lower,
                                           std::span<const double> upper, BackendName backend,
                                           const Weights& w, double total) {
    const std::size_t n = reference.size();
    const auto selection = resolve_backend(backend, AcceleratorOperation::Affine);
    // On the CPU path both differences are computed inline per row, with no intermediate arrays.
    if (takes_cpu_path(selection, saturating_workload(4, n, 1))) {
        return interval_sums(
            n, w, total, [&](std::size_t i) { return reference[i] - lower[i]; },
            [&](std::size_t i) { return reference[i] - upper[i]; });
    }
    std::vector<double> pairs;
    pairs.reserve(4 * n);
    // The first n rows pair reference with lower and the next n pair reference with upper, so
    // diff[i] is d for row i and diff[n + i] is e; the append order must match the indexing below.
    append_pairs(pairs, reference, lower);
    append_pairs(pairs, reference, upper);
    const std::vector<double> diff = row_differences(selection, pairs);
    return interval_sums(
        n, w, total, [&](std::size_t i) { return diff[i]; }, [&](std::size_t i) { return diff[n + i]; });
}

} // namespace

double weighted_pinball_loss(std::span<const double> actual, std::span<const double> prediction,
                             double quantile, BackendName backend, Weights sample_weight) {
    const std::size_t n = actual.size();
    // Without weights the values are checked for finiteness while they are scored: a term is finite only when
    // both its values are, and the full check (with its message) runs when one is not.
    const bool deferred = !sample_weight && n != 0 && prediction.size() == n && open_unit(quantile);
    if (!deferred) {
        validate_paired_values(actual, "actual", prediction, "prediction");
        if (!open_unit(quantile)) invalid("quantile must be finite and strictly between zero and one");
    }
    const auto selection = [&] {
        // If backend resolution throws while the values are still unchecked, the value check runs
        // first, so bad values report their own error ahead of the backend's.
        try {
            return resolve_backend(backend, AcceleratorOperation::Affine);
        } catch (...) {
            if (deferred) validate_paired_values(actual, "actual", prediction, "prediction");
            throw;
        }
    }();
    const bool cpu = takes_cpu_path(selection, saturating_workload(2, n, 1));
    if (cpu && deferred) {
        // The engine's mean pinball loss: one running total in row order, divided by the row count.
        std::atomic<bool> finite{true};
        // ordered_sum may score chunks concurrently, hence the atomic flag; it is read only after
        // ordered_sum returns.
        const auto terms = [&](std::size_t first, std::size_t last, double* out) {
            for (std::size_t i = first; i < last; ++i) {
                const double e = actual[i] - prediction[i];
                // For q = 0.9: actual 10 and prediction 8 give e = 2 and a term of 1.8; actual 8
                // and prediction 10 give e = -2 and a term of 0.2.
                out[i - first] = std::max(quantile * e, (quantile - 1.0) * e);
            }
            if (!core::all_finite(std::span<const double>(out, last - first)))
                finite.store(false, std::memory_order_relaxed);
        };
        const double sum = ordered_sum(n, 1, terms);
        if (!finite.load()) validate_paired_values(actual, "actual", prediction, "prediction");
        return sum / static_cast<double>(n);
    }
    // A deferred check runs here, before the accelerator or weighted path does any work.
    if (deferred) validate_paired_values(actual, "actual", prediction, "prediction");
    const double total = sample_weight ? check_sample_weights(actual, "actual", *sample_weight) : 0.0;
    if (cpu && !sample_weight) return core::mean_pinball_loss(actual, prediction, quantile);
    if (cpu) {
        return weighted_mean(n, sample_weight, total,
                             [&](std::size_t i) { return pinball(quantile, actual[i] - prediction[i]); });
    }
    // Each pair row holds (actual, prediction), so residual[i] is actual[i] - prediction[i].
    const std::vector<double> residual = row_differences(selection, pairs_of(actual, prediction));
    return weighted_mean(n, sample_weight, total,
                         [&](std::size_t i) { return pinball(quantile, residual[i]); });
}

std::pair<double, double> weighted_interval_metrics(std::span<const double> actual,
                                                    std::span<const double> lower,
                                                    std::span<const double> upper, BackendName backend,
                                                    Weights sample_weight) {
    validate_paired_values(actual, "actual", lower, "lower");
    validate_paired_values(actual, "actual", upper, "upper");
    // Runs after both value checks, so an ordering error is reported only for values that passed
    // them.
    check_ordered(lower, upper);
    const double total = sample_weight ? check_sample_weights(actual, "actual", *sample_weight) : 0.0;
    return interval_routine(actual, lower, upper, backend, sample_weight, total);
}

double weighted_interval_coverage(std::span<const double> actual, std::span<const double> lower,
                                  std::span<const double> upper, BackendName backend, Weights sample_weight) {
    // Both sums are computed; only coverage is kept.
    return weighted_interval_metrics(actual, lower, upper, backend, sample_weight).first;
}

double weighted_mean_interval_width(std::span<const double> lower, std::span<const double> upper,
                                    BackendName backend, Weights sample_weight) {
    validate_paired_values(lower, "lower", upper, "upper");
    check_ordered(lower, upper);
    const double total = sample_weight ? check_sample_weights(lower, "lower", *sample_weight) : 0.0;
    // With the lower bounds as the reference, d is 0 and e is lower - upper, so every row counts
    // as covered and .second is upper - lower.
    return interval_routine(lower, lower, upper, backend, sample_weight, total).second;
}

double weighted_brier_score(std::span<const double> targets, std::span<const double> probabilities,
                            BackendName backend, Weights sample_weight) {
    validate_paired_values(targets, "targets", probabilities, "probabilities");
    for (double t : targets)
        if (t != 0.0 && t != 1.0) invalid("targets must contain only zero and one");
    // Written as a negation so that a NaN probability, for which both comparisons are false, is
    // refused too.
    for (double p : probabilities)
        if (!(p >= 0.0 && p <= 1.0)) invalid("probabilities must be between zero and one");
    const double total = sample_weight ? check_sample_weights(targets, "targets", *sample_weight) : 0.0;
    const std::size_t n = targets.size();
    const auto selection = resolve_backend(backend, AcceleratorOperation::Affine);
    auto square = [](double d) { return d * d; };
    if (takes_cpu_path(selection, saturating_workload(2, n, 1))) {
        return weighted_mean(n, sample_weight, total,
                             [&](std::size_t i) { return square(probabilities[i] - targets[i]); });
    }
    // Pair rows are (probability, target), so diff[i] is p - t; p = 0.8 with t = 1 scores 0.04.
    const std::vector<double> diff = row_differences(selection, pairs_of(probabilities, targets));
    return weighted_mean(n, sample_weight, total, [&](std::size_t i) { return square(diff[i]); });
}

} // namespace zandrel::prob

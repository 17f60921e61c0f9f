/*
 * Validates inputs for interval and quantile regression and computes their metrics: mean pinball
 * loss, interval coverage, mean interval width, a check on lists of quantile levels, and a
 * non-crossing adjustment of quantile predictions. Each public function validates its input first
 * and raises invalid input on failure, so every result is computed only over finite, equal-length,
 * non-empty spans. The loops run through for_checked_slices or for_each_checked over index ranges.
 */
#include "core/booster/objective/interval_metrics.h"

#include "core/data/checked_loops.h"
#include "core/error.h"
#include "core/utilities/finite.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace zandrel::core {
namespace {

void check_finite(std::span<const double> values, std::string_view name) {
    if (!all_finite(values)) raise_invalid_input(std::string(name) + " must contain only finite values");
}

// Excludes 0, 1, infinities and NaN, since a comparison with NaN is false.
bool open_unit(double x) {
    return std::isfinite(x) && x > 0.0 && x < 1.0;
}

// Only a pair with lower > upper is refused; equal bounds form a zero-width interval and pass.
void check_ordered(std::span<const double> lower, std::span<const double> upper) {
    for_checked_slices(0, lower.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (lower[i] > upper[i])
                raise_invalid_input("lower bounds must be less than or equal to upper bounds");
    });
}

} // namespace

// Finiteness is checked before length, so a non-finite value is reported even when the lengths
// also differ. The empty check comes after the length check, so two empty spans report emptiness.
void validate_paired_inputs(std::span<const double> a, std::span<const double> b, std::string_view name_a,
                            std::string_view name_b) {
    check_finite(a, name_a);
    check_finite(b, name_b);
    const std::string pair = std::string(name_a) + " and " + std::string(name_b);
    if (a.size() != b.size()) raise_invalid_input(pair + " must have the same length");
    if (a.empty()) raise_invalid_input(pair + " must contain at least one value");
}

double mean_pinball_loss(std::span<const double> actual, std::span<const double> prediction, double alpha) {
    if (!open_unit(alpha)) raise_invalid_input("quantile must be finite and in (0, 1)");
    validate_paired_inputs(actual, prediction, "actual", "prediction");
    double sum = 0.0;
    for_checked_slices(0, actual.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double e = actual[i] - prediction[i];
            // Under-prediction costs alpha per unit and over-prediction costs 1 - alpha. With
            // alpha 0.9 and actual 10, a prediction of 8 gives e = 2 and max(1.8, -0.2) = 1.8,
            // while a prediction of 12 gives e = -2 and max(-1.8, 0.2) = 0.2.
            sum += std::max(alpha * e, (alpha - 1.0) * e);
        }
    });
    return sum / static_cast<double>(actual.size());
}

double interval_coverage(std::span<const double> actual, std::span<const double> lower,
                         std::span<const double> upper) {
    // Checking actual against each bound makes lower and upper the same length as actual too,
    // which check_ordered relies on.
    validate_paired_inputs(actual, lower, "actual", "lower");
    validate_paired_inputs(actual, upper, "actual", "upper");
    check_ordered(lower, upper);
    std::size_t covered = 0;
    for_checked_slices(0, actual.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (lower[i] <= actual[i] && actual[i] <= upper[i]) ++covered;
    });
    // A fraction in [0, 1]; 3 covered rows out of 4 give 0.75.
    return static_cast<double>(covered) / static_cast<double>(actual.size());
}

double mean_interval_width(std::span<const double> lower, std::span<const double> upper) {
    validate_paired_inputs(lower, upper, "lower", "upper");
    check_ordered(lower, upper);
    double sum = 0.0;
    for_checked_slices(0, lower.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            sum += upper[i] - lower[i];
    });
    // Never negative, because check_ordered has already refused any row with lower above upper.
    return sum / static_cast<double>(lower.size());
}

void validate_quantile_levels(std::span<const double> levels) {
    if (levels.empty()) raise_invalid_input("quantiles must contain at least one level");
    // Starting at minus infinity lets the first level pass the strictly-increasing test.
    double previous = -std::numeric_limits<double>::infinity();
    for_each_checked(levels, [&](double level) {
        if (!open_unit(level)) raise_invalid_input("quantile must be finite and in (0, 1)");
        // Equal neighbours are refused as well as falling ones, so duplicate levels such as 0.5,
        // 0.5 fail.
        if (!(level > previous)) raise_invalid_input("quantiles must be strictly increasing");
        previous = level;
    });
}

std::vector<double> non_crossing_quantiles(std::span<const double> values) {
    check_finite(values, "values");
    if (values.empty()) raise_invalid_input("values must contain at least one quantile prediction");
    std::vector<double> out(values.begin(), values.end());
    // A running maximum that starts at index 1, leaving out[0] unchanged, and each step reads the
    // already-adjusted previous value: [0.2, 0.5, 0.4, 0.7] becomes [0.2, 0.5, 0.5, 0.7].
    for_checked_slices(1, out.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            out[i] = std::max(out[i - 1], out[i]);
    });
    return out;
}

} // namespace zandrel::core

/*
 * Rejects bad inputs for the probabilistic scores by throwing through invalid, which passes its
 * message to the core invalid-input error and does not return. Finiteness is checked first, then
 * length and emptiness, then value rules such as nonnegative weights and levels strictly inside
 * (0, 1).
 */
#include "prob/checks.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "core/error.h"
#include "core/utilities/finite.h"

namespace zandrel::prob {

void invalid(std::string_view message) {
    core::raise_invalid_input(message);
}

void validate_finite_values(std::span<const double> values, std::string_view name) {
    // The message names no position, so very long lists are scanned in parallel blocks; shorter ones are not
    // worth waking the workers for.
    constexpr std::size_t kBlock = 65536, kParallelFrom = std::size_t{1} << 22;
    // From 2^22 values up, the list is split into blocks of 65536 and the block results are
    // combined with logical and; a range reduced after a failed one in the same body skips its
    // scan.
    bool all = true;
    if (values.size() < kParallelFrom) {
        all = core::all_finite(values);
    } else {
        all = tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, values.size(), kBlock), true,
            [&](const auto& range, bool so_far) {
                return so_far && core::all_finite(values.subspan(range.begin(), range.end() - range.begin()));
            },
            [](bool a, bool b) { return a && b; });
    }
    if (!all) invalid(std::string(name) + " must contain only finite values");
}

void validate_paired_values(std::span<const double> a, std::string_view name_a, std::span<const double> b,
                            std::string_view name_b) {
    validate_finite_values(a, name_a);
    validate_finite_values(b, name_b);
    const std::string pair = std::string(name_a) + " and " + std::string(name_b);
    if (a.size() != b.size()) invalid(pair + " must have the same length");
    if (a.empty()) invalid(pair + " must contain at least one value");
}

double check_sample_weights(std::span<const double> first, std::string_view first_name,
                            std::span<const double> sample_weight) {
    validate_paired_values(first, first_name, sample_weight, "sample_weight");
    for (double w : sample_weight)
        if (w < 0.0) invalid("sample_weight must be nonnegative");
    double total = 0.0;
    for (double w : sample_weight)
        total += w;
    // All-zero weights, such as {0, 0}, total 0 and fail here.
    if (!(total > 0.0)) invalid("sample_weight must contain at least one positive value");
    return total;
}

bool open_unit(double x) {
    // isfinite comes first so NaN and infinities fail; both bounds are strict, so 0 and 1
    // themselves are rejected.
    return std::isfinite(x) && x > 0.0 && x < 1.0;
}

void check_alpha(double alpha) {
    if (!open_unit(alpha)) invalid("alpha must be finite and in (0, 1)");
}

} // namespace zandrel::prob

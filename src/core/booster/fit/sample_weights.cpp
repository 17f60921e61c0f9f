/*
 * Turns optional per-row weights into an owned vector: `rows` ones when absent, otherwise a copy
 * checked for length and for finite, non-negative values, failing on the first bad weight.
 */
#include "core/booster/fit/sample_weights.h"

#include "base/interrupt.h"
#include "core/data/checked_loops.h"
#include "core/error.h"

#include <cmath>

namespace zandrel::core {

std::vector<double> resolve_sample_weights(std::optional<std::span<const double>> weights, std::size_t rows) {
    if (!weights) return filled_vector(rows, 1.0);
    // Checked first, so the loop below never indexes past the given span.
    if (weights->size() != rows) raise_invalid_input("sample_weight length must match y");
    for_checked_slices(0, rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            // `w < 0` is false for -0.0, which passes.
            const double w = (*weights)[i];
            if (!std::isfinite(w) || w < 0.0)
                raise_invalid_input("sample weights must be finite and non-negative");
        }
    });
    return std::vector<double>(weights->begin(), weights->end());
}

} // namespace zandrel::core

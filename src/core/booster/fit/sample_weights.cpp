#include "core/booster/fit/sample_weights.h"

#include "core/error.h"

#include <cmath>

namespace zandrel::core {

std::vector<double> resolve_sample_weights(std::optional<std::span<const double>> weights, std::size_t rows) {
    if (!weights) return std::vector<double>(rows, 1.0);
    if (weights->size() != rows) raise_invalid_input("sample_weight length must match y");
    for (const double w : *weights) {
        // `w < 0` is false for -0.0, which passes.
        if (!std::isfinite(w) || w < 0.0)
            raise_invalid_input("sample weights must be finite and non-negative");
    }
    return std::vector<double>(weights->begin(), weights->end());
}

} // namespace zandrel::core

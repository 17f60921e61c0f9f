#include "prob/checks.h"

#include <cmath>
#include <string>

#include "core/booster/interval_metrics.h"
#include "core/error.h"

namespace zandrel::prob {

void invalid(std::string_view message) {
    core::raise_invalid_input(message);
}

void validate_finite_values(std::span<const double> values, std::string_view name) {
    for (double v : values)
        if (!std::isfinite(v)) invalid(std::string(name) + " must contain only finite values");
}

void validate_paired_values(std::span<const double> a, std::string_view name_a, std::span<const double> b,
                            std::string_view name_b) {
    core::validate_paired_inputs(a, b, name_a, name_b);
}

double check_sample_weights(std::span<const double> first, std::string_view first_name,
                            std::span<const double> sample_weight) {
    validate_paired_values(first, first_name, sample_weight, "sample_weight");
    for (double w : sample_weight)
        if (w < 0.0) invalid("sample_weight must be nonnegative");
    double total = 0.0;
    for (double w : sample_weight)
        total += w;
    if (!(total > 0.0)) invalid("sample_weight must contain at least one positive value");
    return total;
}

bool open_unit(double x) {
    return std::isfinite(x) && x > 0.0 && x < 1.0;
}

void check_alpha(double alpha) {
    if (!open_unit(alpha)) invalid("alpha must be finite and in (0, 1)");
}

} // namespace zandrel::prob

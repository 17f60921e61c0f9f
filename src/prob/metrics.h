// Scores of probabilistic forecasts with optional per-row weights: pinball loss, interval coverage and width,
// and the Brier score. A backend name that is absent means "cpu"; the affine kernel forms the row differences
// only for large enough work on a non-CPU backend. Failures throw the core invalid-input error.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace zandrel::prob {

using Weights = std::optional<std::span<const double>>;
using BackendName = std::optional<std::string_view>;

double weighted_pinball_loss(std::span<const double> actual, std::span<const double> prediction,
                             double quantile, BackendName backend, Weights sample_weight);
// (coverage, mean width); both bounds count as covered.
std::pair<double, double> weighted_interval_metrics(std::span<const double> actual,
                                                    std::span<const double> lower,
                                                    std::span<const double> upper, BackendName backend,
                                                    Weights sample_weight);
double weighted_interval_coverage(std::span<const double> actual, std::span<const double> lower,
                                  std::span<const double> upper, BackendName backend, Weights sample_weight);
double weighted_mean_interval_width(std::span<const double> lower, std::span<const double> upper,
                                    BackendName backend, Weights sample_weight);
double weighted_brier_score(std::span<const double> targets, std::span<const double> probabilities,
                            BackendName backend, Weights sample_weight);

// The pinball loss of one residual at level q.
inline double pinball(double q, double residual) {
    const double a = q * residual, b = (q - 1.0) * residual;
    return a > b ? a : b;
}

} // namespace zandrel::prob

// Scores of quantile forecasts: mean pinball loss, interval coverage and width, and the checks and repair
// of quantile levels and predictions. Failures throw CoreError (invalid input) with the first broken rule.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace zandrel::core {

void validate_paired_inputs(std::span<const double> a, std::span<const double> b, std::string_view name_a,
                            std::string_view name_b);
double mean_pinball_loss(std::span<const double> actual, std::span<const double> prediction, double alpha);
double interval_coverage(std::span<const double> actual, std::span<const double> lower,
                         std::span<const double> upper);
double mean_interval_width(std::span<const double> lower, std::span<const double> upper);
void validate_quantile_levels(std::span<const double> levels);
// Each element raised to its predecessor when that one is larger.
std::vector<double> non_crossing_quantiles(std::span<const double> values);

} // namespace zandrel::core

// Input checks shared by every probabilistic score. Each failure throws the core invalid-input error with
// the first broken rule's message.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace zandrel::prob {

[[noreturn]] void invalid(std::string_view message);

// "{name} must contain only finite values" for the first NaN or infinity.
void validate_finite_values(std::span<const double> values, std::string_view name);
// Both lists finite (a first), then equal lengths, then not empty.
void validate_paired_values(std::span<const double> a, std::string_view name_a, std::span<const double> b,
                            std::string_view name_b);
// The pair check against the first data list, no negative weight (-0.0 passes), a positive total. Returns the
// total, summed in index order.
double check_sample_weights(std::span<const double> first, std::string_view first_name,
                            std::span<const double> sample_weight);
// The level rule of conformal alphas, interval alphas and quantile levels: finite and inside (0, 1).
bool open_unit(double x);
void check_alpha(double alpha);

} // namespace zandrel::prob

// Small helpers shared by the kriging, variogram and Kalman routines: the invalid-input error, the plain
// number layout used inside messages, and the value tests every check is phrased in.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zandrel::core {

// Throws the core error "invalid input: <message>".
[[noreturn]] void throw_invalid_input(std::string message);

// Plain decimal notation, shortest digits that read back to the same value, no exponent.
std::string plain_number(double value);

// "{} must be positive and finite" with the offending name.
std::string positive_and_finite_message(std::string_view name);

// "{} is negative ({}); covariance inputs are invalid or numerically unstable".
std::string negative_covariance_message(std::string_view name, double value);

// "{} must be finite".
std::string must_be_finite_message(std::string_view name);

// Runs body(begin, end) over fixed blocks of `grain` items of [0, count) on the worker pool. Blocks never
// depend on the thread count; when blocks throw, the error of the first failing block (lowest index) is
// rethrown.
void for_each_block(std::size_t count, std::size_t grain,
                    const std::function<void(std::size_t, std::size_t)>& body);

inline bool is_positive_finite(double value) {
    return std::isfinite(value) && value > 0.0;
}
inline bool is_finite_non_negative(double value) {
    return std::isfinite(value) && !(value < 0.0);
}

// 2^-45: the relative tolerance of pivots, variances and covariance checks.
inline constexpr double kRelativeTolerance = 2.842170943040401e-14;
// The smallest normal double, the floor under every scale.
inline constexpr double kSmallestNormal = 2.2250738585072014e-308;
// 2^-52.
inline constexpr double kMachineEpsilon = 2.220446049250313e-16;

} // namespace zandrel::core

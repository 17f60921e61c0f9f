// Split constraints every generator applies: interaction groups and monotone directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zandrel::core {

using InteractionGroups = std::vector<std::vector<std::size_t>>;

// No groups: allowed. Otherwise some group must hold every feature of used + added (groups ascending).
bool interaction_allowed(std::span<const std::vector<std::size_t>> groups, std::span<const std::size_t> used,
                         std::span<const std::size_t> added);

// Constraint c of a feature (missing entries count as 0).
std::int8_t monotone_constraint(std::span<const std::int8_t> constraints, std::size_t feature) noexcept;
// c > 0 needs left <= right (within 1e-12); c < 0 needs right <= left; 0 accepts anything.
bool monotone_allows(std::int8_t c, double left_value, double right_value) noexcept;

struct ValueBounds {
    double lower;
    double upper;
    friend bool operator==(const ValueBounds&, const ValueBounds&) = default;
};
// Bounds of the two children below a split on a feature with constraint c, around the clamped midpoint.
std::pair<ValueBounds, ValueBounds> monotone_child_bounds(std::int8_t c, double left_value,
                                                          double right_value, ValueBounds parent) noexcept;

} // namespace zandrel::core

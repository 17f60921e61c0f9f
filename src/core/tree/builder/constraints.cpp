/*
 * Checks a split's features against interaction groups and its child values against a monotone
 * direction, then derives the value bounds given to a monotone split's two children from their
 * leaf values.
 */
#include "core/tree/builder/constraints.h"

#include "core/tree/builder/node_stats.h"

#include <algorithm>

namespace zandrel::core {

bool interaction_allowed(std::span<const std::vector<std::size_t>> groups, std::span<const std::size_t> used,
                         std::span<const std::size_t> added) {
    if (groups.empty()) return true;
    // used and added are merged and deduplicated, so a feature in both counts once; each group
    // must be ascending for the binary search below.
    std::vector<std::size_t> features(used.begin(), used.end());
    features.insert(features.end(), added.begin(), added.end());
    std::sort(features.begin(), features.end());
    features.erase(std::unique(features.begin(), features.end()), features.end());
    if (features.empty()) return true;
    for (const auto& group : groups) {
        // Empty groups are skipped, so a list holding only empty groups rejects any nonempty
        // feature set.
        if (group.empty()) continue;
        if (std::all_of(features.begin(), features.end(),
                        [&](std::size_t f) { return std::binary_search(group.begin(), group.end(), f); }))
            return true;
    }
    return false;
}

std::int8_t monotone_constraint(std::span<const std::int8_t> constraints, std::size_t feature) noexcept {
    return feature < constraints.size() ? constraints[feature] : 0;
}

bool monotone_allows(std::int8_t c, double left_value, double right_value) noexcept {
    if (c > 0) return left_value <= right_value + kGainTolerance;
    if (c < 0) return right_value <= left_value + kGainTolerance;
    return true;
}

std::pair<ValueBounds, ValueBounds> monotone_child_bounds(std::int8_t c, double left_value,
                                                          double right_value, ValueBounds parent) noexcept {
    if (c == 0) return {parent, parent};
    // Example: c = 1, values 1 and 3, parent [0, 1.5]: the midpoint 2 clamps to 1.5, giving left
    // [0, 1.5] and right [1.5, 1.5].
    const double mid = std::min(std::max((left_value + right_value) / 2, parent.lower), parent.upper);
    if (c > 0) return {{parent.lower, mid}, {mid, parent.upper}};
    return {{mid, parent.upper}, {parent.lower, mid}};
}

} // namespace zandrel::core

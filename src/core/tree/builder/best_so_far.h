// What a generator needs to know of the node's current best candidate to apply the candidate rule: its gain,
// whether it is spatial, and its arc width when it is a periodic interval.
#pragma once

#include "core/tree/builder/node_stats.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace zandrel::core {

struct BestSoFar {
    double gain = 0.0;
    bool spatial = false;
    std::optional<double> periodic_width;
};

// A spatial candidate must beat a non-spatial best by a tenth of its magnitude; anything else by 1e-12; on a
// tie of two periodic intervals the narrower one wins.
inline bool replaces_best(const std::optional<BestSoFar>& best, double gain, bool spatial = false,
                          std::optional<double> periodic_width = std::nullopt) {
    if (!best) return true;
    const double b = best->gain;
    if (spatial && !best->spatial) return gain > b + 0.1 * std::max(std::fabs(b), 1e-12);
    if (gain > b + kGainTolerance) return true;
    if (std::fabs(gain - b) <= kGainTolerance && periodic_width && best->periodic_width)
        return *best->periodic_width - kGainTolerance > *periodic_width;
    return false;
}

} // namespace zandrel::core

// Accumulating NodeStats over rows: the one place a row's (1, w, w*y, (w*y)*y) contribution is formed.
#pragma once

#include "core/tree/builder/node_stats.h"

#include <cstddef>
#include <span>

namespace zandrel::core {

inline void add_row(NodeStats& s, double w, double y) {
    const double wy = w * y;
    s.count += 1;
    s.weight_sum += w;
    s.weighted_sum += wy;
    s.weighted_square_sum += wy * y;
}

inline void add_stats(NodeStats& into, const NodeStats& s) {
    into.count += s.count;
    into.weight_sum += s.weight_sum;
    into.weighted_sum += s.weighted_sum;
    into.weighted_square_sum += s.weighted_square_sum;
}

// Sums over the rows in list order.
NodeStats row_stats(std::span<const double> targets, std::span<const double> weights,
                    std::span<const std::size_t> rows);

} // namespace zandrel::core

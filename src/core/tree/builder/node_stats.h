// Row-set statistics the learner steps exchange, and the squared error they imply. These mirror the tree
// building records field for field; once those records are in this library, this header only forwards to
// them.
#pragma once

#include <cstdint>
#include <vector>

namespace zandrel::core {

// y = target, w = weight. A row adds 1, w, w*y and (w*y)*y.
struct NodeStats {
    std::uint64_t count = 0;
    double weight_sum = 0.0;
    double weighted_sum = 0.0;
    double weighted_square_sum = 0.0;
    friend bool operator==(const NodeStats&, const NodeStats&) = default;
};

inline NodeStats operator-(const NodeStats& a, const NodeStats& b) {
    return {a.count - b.count, a.weight_sum - b.weight_sum, a.weighted_sum - b.weighted_sum,
            a.weighted_square_sum - b.weighted_square_sum};
}

// Feature-major: bin k of dense feature j is entry j * bins + k.
using Histogram = std::vector<NodeStats>;

inline constexpr double kGainTolerance = 1e-12;

// weighted_square_sum - weighted_sum^2 / weight_sum, or 0 without positive weight.
inline double node_sse(const NodeStats& s) {
    return s.weight_sum > 0.0 ? s.weighted_square_sum - s.weighted_sum * s.weighted_sum / s.weight_sum : 0.0;
}

} // namespace zandrel::core

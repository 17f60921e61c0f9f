// Predicted quantiles of one row: the set's levels and one value per level, never decreasing in the level.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace zandrel::core {

struct QuantilePrediction {
    std::vector<double> quantiles;
    std::vector<double> values;

    // Levels valid, values finite, lengths equal; each check throws its message.
    static QuantilePrediction make(std::span<const double> quantiles, std::span<const double> values);
};

// Rows of `member_count` raw member predictions, row-major, each raised to a running maximum over the levels
// so that quantiles never cross, then paired with the levels. Rows are taken in order; the first error wins.
std::vector<QuantilePrediction> assemble_quantile_predictions(std::span<const double> levels,
                                                              std::span<const double> row_major,
                                                              std::size_t member_count);

} // namespace zandrel::core

/*
 * Turns raw quantile-member outputs into per-row QuantilePrediction values. The assembler cuts the
 * row-major data into rows of member_count, makes each row non-crossing, and builds each result
 * through make, whose checks raise on the first bad row.
 */
#include "core/booster/quantile_set.h"

#include "core/booster/interval_metrics.h"
#include "core/error.h"

#include <cmath>

namespace zandrel::core {

// Checks run as levels, then finiteness, then length. A row holding a NaN and also having the
// wrong length therefore reports the non-finite value.
QuantilePrediction QuantilePrediction::make(std::span<const double> quantiles, std::span<const double> values) {
    validate_quantile_levels(quantiles);
    for (double v : values)
        if (!std::isfinite(v)) raise_invalid_input("values must contain only finite values");
    if (quantiles.size() != values.size()) raise_invalid_input("quantiles and values must have the same length");
    return {{quantiles.begin(), quantiles.end()}, {values.begin(), values.end()}};
}

std::vector<QuantilePrediction> assemble_quantile_predictions(std::span<const double> levels,
                                                              std::span<const double> row_major,
                                                              std::size_t member_count) {
    if (member_count == 0) raise_invalid_input("quantile regressor set must contain at least one model");
    // Values past the last full row are ignored. For example, 7 values with 3 members give 2 rows.
    const std::size_t rows = row_major.size() / member_count;
    std::vector<QuantilePrediction> out;
    out.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::vector<double> values = non_crossing_quantiles(row_major.subspan(r * member_count, member_count));
        out.push_back(QuantilePrediction::make(levels, values));
    }
    return out;
}

} // namespace zandrel::core

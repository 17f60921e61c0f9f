/*
 * Holds the non-template helpers that the per-series forecasters share. Fits first reject NaN
 * targets and irregular frames, then group rows by series id. Grid-searching models turn the
 * shortest history into a holdout window and close each candidate's summed squared errors into a
 * checked mean. The rest raise per-series validation errors, turn optional metadata into JSON
 * nulls and scan sorted lists for equal neighbours.
 */
#include "core/forecasting/local/local_steps.h"

#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"

#include <algorithm>

namespace zandrel::core {

void require_observed_targets(const ForecastFrame& frame, std::string_view kind) {
    for (std::size_t k = 0; k < frame.rows.size(); ++k) {
        check_interrupt_at_row(k);
        // The scan reports the first row whose target is NaN.
        if (std::isnan(frame.rows[k].target))
            raise_invalid_input(std::string(kind) +
                                " requires observed finite targets; drop missing target rows or use a model "
                                "that supports allow_missing_targets");
    }
}

void require_regular(const ForecastFrame& frame, std::string_view kind) {
    if (frame.metadata.allow_irregular)
        raise_invalid_input(std::string(kind) +
                            " requires a regular ForecastFrame; use a regularized frame or a model that "
                            "supports irregular history");
}

SeriesHistories complete_histories(const ForecastFrame& frame, std::string_view kind) {
    // Targets are checked before regularity, so a frame with both faults reports the missing
    // target.
    require_observed_targets(frame, kind);
    require_regular(frame, kind);
    // Grouping only runs once both checks have passed.
    return group_rows_by_series(frame.rows);
}

std::vector<double> series_targets(std::span<const ForecastRow> rows) {
    std::vector<double> y;
    y.reserve(rows.size());
    for (const ForecastRow& row : rows)
        y.push_back(row.target);
    return y;
}

std::uint64_t holdout_window(const SeriesHistories& histories, std::uint64_t required,
                             std::string_view kind) {
    if (histories.empty())
        raise_invalid_input(std::string(kind) + " requires at least one series for validation");
    // Starts at the maximum so the first series always lowers it; the empty case was rejected
    // above.
    std::uint64_t shortest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [series_id, rows] : histories)
        shortest = std::min<std::uint64_t>(shortest, rows.size());
    if (shortest < required)
        raise_invalid_input(std::string(kind) + " requires more than " + std::to_string(required) +
                            " rows per series for a real holdout; minimum history is " +
                            std::to_string(shortest));
    // No rows are left beyond the minimum, so 0 tells score_holdout_series to score in-sample
    // residuals instead.
    if (shortest == required) return 0;
    // For example, shortest 12 and required 4 give cap min(2, 8) = 2 and window min(8, 2) = 2.
    // Shortest 3 and required 2 give cap 1 and window 1. Shortest 100 and required 10 give window
    // 8.
    const std::uint64_t cap = shortest < 5 ? 1 : std::min<std::uint64_t>(shortest / 5, 8);
    return std::min(shortest - required, cap);
}

double finish_holdout_mean(double sum, std::uint64_t count, std::string_view kind) {
    if (count == 0) raise_invalid_input(std::string(kind) + " validation produced no held-out forecasts");
    const double mse = sum / static_cast<double>(count);
    // isfinite rejects both NaN and an infinite mean from overflowing squared errors.
    if (!std::isfinite(mse)) raise_invalid_input(std::string(kind) + " validation MSE must be finite");
    return mse;
}

void raise_short_holdout(const std::string& series_id, std::string_view kind) {
    raise_invalid_input("series " + series_id + " does not have enough rows for " + std::string(kind) +
                        " validation");
}

void raise_nonfinite_holdout(const std::string& series_id, std::string_view kind) {
    raise_invalid_input("series " + series_id + " " + std::string(kind) + " validation error must be finite");
}

json::Value optional_f64_value(const std::optional<double>& value) {
    // An empty optional becomes a default json::Value, which the metadata treats as null.
    return value ? json::Value::f64(*value) : json::Value();
}

json::Value optional_u64_value(const std::optional<std::uint64_t>& value) {
    return value ? json::Value::u64(*value) : json::Value();
}

bool find_name(std::span<const std::string> names, std::string_view name) {
    for (const std::string& candidate : names)
        if (candidate == name) return true;
    return false;
}

bool has_adjacent_duplicate_names(std::span<const std::string> sorted_names) {
    // Equal names are only adjacent when the input is sorted; empty and one-element spans give
    // false.
    return std::adjacent_find(sorted_names.begin(), sorted_names.end()) != sorted_names.end();
}

bool has_adjacent_duplicate_timestamps(std::span<const Timestamp> sorted_timestamps) {
    return std::adjacent_find(sorted_timestamps.begin(), sorted_timestamps.end()) != sorted_timestamps.end();
}

bool has_adjacent_close_values(std::span<const double> sorted_values) {
    for (std::size_t i = 1; i < sorted_values.size(); ++i)
        if (std::fabs(sorted_values[i] - sorted_values[i - 1]) < 1e-12) return true;
    return false;
}

} // namespace zandrel::core

// What forecasters ask of a built frame, the frames derived from it, and per-series grouping.
#include "core/forecasting/frame/frame.h"

#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "json/value.h"
#include "json/writer.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace zandrel::core {
namespace {

// Keeps the names in the order given, with no sorting or removal of repeats.
json::Value name_list(const std::vector<std::string>& names) {
    json::Value::Array items;
    items.reserve(names.size());
    for (const std::string& name : names)
        items.emplace_back(name);
    return json::Value(std::move(items));
}

json::Value optional_text(const std::optional<std::string>& text) {
    // An absent column name becomes JSON null, so every *_col key is present in the metadata
    // object whether or not it is set.
    return text ? json::Value(*text) : json::Value(nullptr);
}

} // namespace

// Only the last pushed id is compared, so this relies on each series' rows being contiguous.
// Series ids a,a,b,b give [a,b], while a,b,a would give [a,b,a].
std::vector<std::string> ForecastFrame::series_ids() const {
    std::vector<std::string> ids;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        check_interrupt_at_row(k);
        if (ids.empty() || ids.back() != rows[k].series_id) ids.push_back(rows[k].series_id);
    }
    return ids;
}

bool ForecastFrame::is_panel() const {
    // Stops at the first id other than kSingleSeriesId. A frame with no rows, or with only
    // single-series rows, is not a panel.
    for (std::size_t k = 0; k < rows.size(); ++k) {
        check_interrupt_at_row(k);
        if (rows[k].series_id != kSingleSeriesId) return true;
    }
    return false;
}

// This is a full linear scan for each call. The returned pointers point into rows and stay valid
// only while that vector is left unchanged.
std::vector<const ForecastRow*> ForecastFrame::rows_for_series(std::string_view series_id) const {
    std::vector<const ForecastRow*> found;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        check_interrupt_at_row(k);
        if (rows[k].series_id == series_id) found.push_back(&rows[k]);
    }
    return found;
}

std::vector<std::size_t> row_indices_at_timestamps(const std::vector<ForecastRow>& rows,
                                                   const std::vector<Timestamp>& timestamps) {
    // The set removes repeated timestamps and gives logarithmic lookups. Positions come out
    // ascending because rows are scanned in order, and matches are taken from every series.
    const std::set<Timestamp> wanted(timestamps.begin(), timestamps.end());
    std::vector<std::size_t> positions;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        check_interrupt_at_row(k);
        if (wanted.contains(rows[k].timestamp)) positions.push_back(k);
    }
    return positions;
}

// Positions may be repeated or unordered. A repeated position copies the same row twice, and
// create then sees two rows with the same series and timestamp.
ForecastFrame ForecastFrame::subset(const std::vector<std::size_t>& positions) const {
    std::vector<ForecastRow> picked;
    picked.reserve(positions.size());
    for (std::size_t position : positions) {
        // Interrupt checks are counted by rows picked so far, not by position, because positions
        // may jump around.
        check_interrupt_at_row(picked.size());
        if (position >= rows.size())
            raise_invalid_input("forecast frame row position " + std::to_string(position) +
                                " is out of range for " + std::to_string(rows.size()) + " rows");
        picked.push_back(rows[position]);
    }
    // Frequency and metadata carry over unchanged, so the subset is held to the same spacing and
    // missing-value rules as this frame.
    return create(std::move(picked), frequency, metadata);
}

ForecastFrame ForecastFrame::observed_target_frame(std::string_view model_name) const {
    bool any_missing = false;
    // The first pass only looks for a NaN target. It checks for interruption once per block of
    // kRowsPerCheck rows and stops after the first block that holds one.
    for (std::size_t lo = 0; lo < rows.size() && !any_missing; lo += kRowsPerCheck) {
        check_interrupt();
        const auto first = rows.begin() + static_cast<std::ptrdiff_t>(lo);
        any_missing = std::any_of(first, first + static_cast<std::ptrdiff_t>(std::min(kRowsPerCheck, rows.size() - lo)),
                                  [](const ForecastRow& row) { return std::isnan(row.target); });
    }
    // When no target is NaN, the filtering pass and the second call to create are both skipped.
    if (!any_missing) return copy_frame(*this);
    std::map<std::string_view, std::size_t> observed_by_series;
    std::vector<ForecastRow> kept;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        check_interrupt_at_row(k);
        const ForecastRow& row = rows[k];
        // operator[] inserts a zero count before the skip below. A series whose targets are all
        // dropped therefore still appears, with count 0, and is reported after the loop. For
        // example, series s with three NaN targets leaves observed_by_series[s] == 0.
        std::size_t& observed = observed_by_series[row.series_id];
        // The keep test is isfinite, so infinite targets are dropped here as well as NaN ones.
        if (!std::isfinite(row.target)) continue;
        ++observed;
        kept.push_back(row);
    }
    // The string_view keys point into rows, which outlives this map. The map is ordered by id in
    // byte order, so the smallest id without observations is the one reported.
    for (const auto& [series_id, observed] : observed_by_series)
        if (observed == 0)
            raise_invalid_input(std::string(model_name) +
                                " requires at least one observed target row for series " +
                                std::string(series_id));
    // Dropping rows leaves gaps between a series' neighbours, so irregular spacing must be
    // allowed. Every kept target is finite, so missing targets are switched off.
    ForecastFrameMetadata relaxed = metadata;
    relaxed.allow_irregular = true;
    relaxed.allow_missing_targets = false;
    return create(std::move(kept), frequency, std::move(relaxed));
}

json::Value ForecastFrame::metadata_value() const {
    json::Value::Array ids;
    // series_ids() returns a fresh vector, so its strings can be moved into the array.
    for (std::string& id : series_ids())
        ids.emplace_back(std::move(id));
    return json::Value::sorted({
        {"allow_irregular", json::Value(metadata.allow_irregular)},
        {"allow_missing_covariates", json::Value(metadata.allow_missing_covariates)},
        {"allow_missing_targets", json::Value(metadata.allow_missing_targets)},
        {"frequency", json::Value(std::string(frequency_name(frequency)))},
        {"historical_covariates", name_list(metadata.historical_covariates)},
        {"is_panel", json::Value(is_panel())},
        {"known_future_covariates", name_list(metadata.known_future_covariates)},
        {"n_rows", json::Value::u64(rows.size())},
        {"series_id_col", optional_text(metadata.series_id_col)},
        {"series_ids", json::Value(std::move(ids))},
        {"static_covariates", name_list(metadata.static_covariates)},
        {"target_col", optional_text(metadata.target_col)},
        {"timestamp_col", optional_text(metadata.timestamp_col)},
    });
}

std::string ForecastFrame::metadata_json() const {
    return json::to_text(metadata_value(), json::Layout::Pretty);
}

namespace {

// Counts rows per series id. The string_view keys point into rows, so the map must not outlive
// them. Rows of a series that are not contiguous are still counted correctly, because try_emplace
// finds the existing entry.
std::map<std::string_view, std::size_t> series_lengths(const std::vector<ForecastRow>& rows) {
    std::map<std::string_view, std::size_t> lengths;
    auto current = lengths.end();
    for (std::size_t k = 0; k < rows.size(); ++k) {
        check_interrupt_at_row(k);
        // Rows of a series are usually neighbours: look the id up only when it changes.
        if (current == lengths.end() || current->first != rows[k].series_id)
            current = lengths.try_emplace(rows[k].series_id, 0).first;
        ++current->second;
    }
    return lengths;
}

} // namespace

// Works in two passes. The first counts rows per series to reserve each group's vector, and the
// second copies the rows, so each group keeps input order.
std::map<std::string, std::vector<ForecastRow>> group_rows_by_series(const std::vector<ForecastRow>& rows) {
    std::map<std::string, std::vector<ForecastRow>> groups;
    // Each group is sized first: a group of millions of rows grown by doubling is moved again and again.
    for (const auto& [id, length] : series_lengths(rows))
        groups.try_emplace(groups.end(), std::string(id))->second.reserve(length);
    auto current = groups.end();
    for (std::size_t k = 0; k < rows.size(); ++k) {
        check_interrupt_at_row(k);
        if (current == groups.end() || current->first != rows[k].series_id)
            current = groups.find(rows[k].series_id);
        current->second.push_back(rows[k]);
    }
    return groups;
}

std::size_t shortest_series_length(const std::vector<ForecastRow>& rows) {
    // 0 works as an 'unset' mark because every counted series has at least one row. Lengths 4 and
    // 2 give 2, and no rows give 0.
    std::size_t shortest = 0;
    for (const auto& [id, length] : series_lengths(rows))
        if (shortest == 0 || length < shortest) shortest = length;
    return shortest;
}

std::size_t longest_series_length(const std::vector<ForecastRow>& rows) {
    // Starting at 1 makes no rows give 1. Series of 3 and 5 rows give 5.
    std::size_t longest = 1;
    for (const auto& [id, length] : series_lengths(rows))
        longest = std::max(longest, length);
    return longest;
}

} // namespace zandrel::core

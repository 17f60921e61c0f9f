// ForecastFrame::create and the row constructors.
#include "core/forecasting/frame/frame.h"

#include "base/checked_sort.h"
#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace zandrel::core {
namespace {

// The three role lists: names non-empty, unique within a list, and in one list only.
void check_role_lists(const ForecastFrameMetadata& metadata) {
    // The views point into `metadata`'s strings, which outlive this function.
    const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
        {"static_covariates", &metadata.static_covariates},
        {"known_future_covariates", &metadata.known_future_covariates},
        {"historical_covariates", &metadata.historical_covariates},
    };
    // Collects names from the lists already checked. A name seen in an earlier list, such as
    // "price" in both static and historical, fails with the role error when the later list is
    // reached.
    std::unordered_set<std::string_view> earlier;
    for (const auto& [field, names] : lists) {
        std::unordered_set<std::string_view> same_list;
        same_list.reserve(names->size());
        for (const std::string& name : *names) {
            if (name.empty())
                raise_invalid_input(std::string(field) + " must not contain empty column names");
            if (!same_list.insert(name).second)
                raise_invalid_input(std::string(field) + " must not contain duplicate column names");
            if (earlier.contains(name))
                raise_invalid_input("forecast covariate columns must belong to only one role");
        }
        // Merged only after the whole list is checked, so a repeat within one list reports the
        // duplicate message rather than the role one.
        earlier.insert(same_list.begin(), same_list.end());
    }
}

// Mutates the row: a blank series id becomes kSingleSeriesId. Infinite targets and covariates are
// always rejected; NaN is rejected unless the matching allow flag is set.
void check_row_values(ForecastRow& row, const ForecastFrameMetadata& metadata) {
    if (row.series_id.empty()) row.series_id = kSingleSeriesId;
    if (std::isinf(row.target)) raise_invalid_input("forecast targets must not be infinite");
    if (std::isnan(row.target) && !metadata.allow_missing_targets)
        raise_invalid_input("forecast targets must be finite unless allow_missing_targets is enabled");
    for (const auto& [name, value] : row.covariates) {
        if (name.empty()) raise_invalid_input("forecast covariate names must not be empty");
        if (std::isinf(value))
            raise_invalid_input("forecast covariate " + name + " for series " + row.series_id + " at " +
                                timestamp_display_text(row.timestamp) + " must not be infinite");
        if (std::isnan(value) && !metadata.allow_missing_covariates)
            raise_invalid_input("forecast covariate " + name + " for series " + row.series_id + " at " +
                                timestamp_display_text(row.timestamp) +
                                " must be finite unless allow_missing_covariates is enabled");
    }
}

// Orders rows by series id (byte-wise string compare), then by timestamp. Equal keys compare as
// not-less, so a stable sort keeps their input order.
bool row_before(const ForecastRow& a, const ForecastRow& b) {
    if (int c = a.series_id.compare(b.series_id); c != 0) return c < 0;
    return a.timestamp < b.timestamp;
}


// Neighbours in sorted order: an equal pair is a duplicate; within a series the gap must be one step.
void check_sorted_rows(const std::vector<ForecastRow>& rows, Frequency frequency, bool allow_irregular) {
    // Equal (series, timestamp) pairs are adjacent once sorted, so neighbours find the first repeat.
    for (std::size_t k = 1; k < rows.size(); ++k) {
        check_interrupt_at_row(k);
        const ForecastRow& a = rows[k - 1];
        const ForecastRow& b = rows[k];
        if (a.timestamp == b.timestamp && a.series_id == b.series_id)
            raise_invalid_input("duplicate forecast timestamp " + timestamp_display_text(b.timestamp) +
                                " for series " + b.series_id);
    }
    // With irregular timing allowed, only the duplicate check above applies.
    if (allow_irregular) return;
    const TimeSpan expected{frequency_step_seconds(frequency), 0};
    for (std::size_t k = 1; k < rows.size(); ++k) {
        check_interrupt_at_row(k);
        const ForecastRow& a = rows[k - 1];
        const ForecastRow& b = rows[k];
        // A series boundary is not a gap: the first row of the next series is never compared with
        // the last row of the previous one.
        if (a.series_id != b.series_id) continue;
        const TimeSpan observed = time_between(a.timestamp, b.timestamp);
        // The gap must match the frequency step exactly, so a missing period in the middle of a
        // series fails as irregular.
        if (observed != expected)
            raise_invalid_input("irregular forecast frequency for series " + a.series_id + " between " +
                                timestamp_display_text(a.timestamp) + " and " +
                                timestamp_display_text(b.timestamp) + "; expected " +
                                time_span_debug_text(expected) + ", observed " +
                                time_span_debug_text(observed));
    }
}

// Items are taken by mutable reference so `parse` can move strings out of them; they are left
// moved-from.
template <class Item, class F> std::vector<ForecastRow> parse_rows(std::vector<Item>& items, F&& parse) {
    std::vector<ForecastRow> rows;
    rows.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        check_interrupt_at_row(k);
        rows.push_back(parse(items[k]));
    }
    return rows;
}

} // namespace

// Only normalizes a blank series id. Value checks happen later, in `create`.
ForecastRow ForecastRow::make(std::string series_id, Timestamp timestamp, CovariateMap covariates,
                              double target) {
    if (series_id.empty()) series_id = kSingleSeriesId;
    return ForecastRow{std::move(series_id), timestamp, target, std::move(covariates)};
}

// A timestamp that cannot be parsed raises from `parse_forecast_timestamp` before any row is
// built.
ForecastRow ForecastRow::parse(std::string series_id, std::string_view timestamp, CovariateMap covariates,
                               double target) {
    const Timestamp parsed = parse_forecast_timestamp(timestamp);
    return make(std::move(series_id), parsed, std::move(covariates), target);
}

ForecastRow ForecastRow::single_series(Timestamp timestamp, double target) {
    return ForecastRow{std::string(kSingleSeriesId), timestamp, target, {}};
}

// The order matters. `check_row_values` normalizes blank ids before the sort, so they sort as
// kSingleSeriesId, and the duplicate and gap scan needs the sorted order.
ForecastFrame ForecastFrame::create(std::vector<ForecastRow> rows, Frequency frequency,
                                    ForecastFrameMetadata metadata) {
    if (rows.empty()) raise_invalid_input("forecast frame must contain at least one row");
    check_role_lists(metadata);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        check_interrupt_at_row(k);
        check_row_values(rows[k], metadata);
    }
    // Subsets and copies of a frame arrive sorted; the sort then leaves them as they are.
    checked_stable_sort(rows, [](const ForecastRow& a, const ForecastRow& b) { return row_before(a, b); });
    check_sorted_rows(rows, frequency, metadata.allow_irregular);
    return ForecastFrame{std::move(rows), frequency, std::move(metadata)};
}

ForecastFrame ForecastFrame::with_default_metadata(std::vector<ForecastRow> rows, Frequency frequency) {
    return create(std::move(rows), frequency, ForecastFrameMetadata{});
}

ForecastFrame ForecastFrame::from_raw_rows(std::vector<RawForecastRow> raw, Frequency frequency,
                                           ForecastFrameMetadata metadata) {
    std::vector<ForecastRow> rows = parse_rows(raw, [](RawForecastRow& r) {
        return ForecastRow::parse(std::move(r.series_id), r.timestamp, {}, r.target);
    });
    return create(std::move(rows), frequency, std::move(metadata));
}

ForecastFrame
ForecastFrame::from_raw_rows_with_covariates(std::vector<std::pair<RawForecastRow, CovariateMap>> raw,
                                             Frequency frequency, ForecastFrameMetadata metadata) {
    std::vector<ForecastRow> rows = parse_rows(raw, [](std::pair<RawForecastRow, CovariateMap>& r) {
        return ForecastRow::parse(std::move(r.first.series_id), r.first.timestamp, std::move(r.second),
                                  r.first.target);
    });
    return create(std::move(rows), frequency, std::move(metadata));
}

// Merges rows that share (series, timestamp) into one weighted mean. For example, targets 10 and
// 20 with weights 1 and 3 give a total weight of 4 and a target of (10+60)/4 = 17.5.
ForecastFrame ForecastFrame::from_weighted_rows(std::vector<std::pair<RawForecastRow, CovariateMap>> raw,
                                                const std::vector<double>& weights,
                                                const std::optional<std::string>& weight_column,
                                                Frequency frequency, ForecastFrameMetadata metadata) {
    if (weights.size() != raw.size())
        raise_invalid_input("forecast sample weights length must match rows length");
    std::vector<ForecastRow> parsed = parse_rows(raw, [](std::pair<RawForecastRow, CovariateMap>& r) {
        return ForecastRow::parse(std::move(r.first.series_id), r.first.timestamp, std::move(r.second),
                                  r.first.target);
    });
    clear_in_blocks(raw);

    struct Group {
        double weight = 0.0;
        double weighted_target = 0.0;
        CovariateMap weighted_covariates;
    };
    // Keyed by (series id, timestamp): visiting the map is the order of the merged rows.
    std::map<std::pair<std::string, Timestamp>, Group> groups;
    for (std::size_t k = 0; k < parsed.size(); ++k) {
        check_interrupt_at_row(k);
        const double w = weights[k];
        // The negated comparison also rejects NaN, because NaN > 0 is false; zero and negative
        // weights fail too.
        if (!(w > 0.0) || !std::isfinite(w))
            raise_invalid_input("forecast sample weights must be positive finite values");
        ForecastRow& row = parsed[k];
        // The id moves into the key, and only the row's target and covariates are read afterwards.
        // Blank ids were already replaced by `parse`, so they merge with single-series rows.
        Group& group = groups[{std::move(row.series_id), row.timestamp}];
        group.weight += w;
        group.weighted_target += row.target * w;
        // A covariate missing from some rows of a group is summed only where present but divided
        // by the full group weight. For example, 8 on a weight-1 row in a group of weight 4 gives
        // 2. A NaN value stays NaN.
        for (const auto& [name, value] : row.covariates)
            group.weighted_covariates[name] += value * w;
    }
    clear_in_blocks(parsed);

    std::vector<ForecastRow> rows;
    rows.reserve(groups.size());
    // The map orders keys by series id then timestamp, the same order as `row_before`, so `create`
    // receives the rows already sorted.
    for (auto& [key, group] : groups) {
        check_interrupt_at_row(rows.size());
        // Finite positive weights can still overflow their sum.
        if (!std::isfinite(group.weight))
            raise_invalid_input("forecast sample weights must have positive grouped totals");
        CovariateMap covariates;
        for (auto& [name, sum] : group.weighted_covariates)
            covariates.emplace(name,
                               weight_column && name == *weight_column ? group.weight : sum / group.weight);
        rows.push_back(ForecastRow::make(key.first, key.second, std::move(covariates),
                                         group.weighted_target / group.weight));
    }
    // Any NaN or infinite merged value, such as a weighted sum that overflowed, is judged here
    // against the metadata flags.
    return create(std::move(rows), frequency, std::move(metadata));
}

} // namespace zandrel::core

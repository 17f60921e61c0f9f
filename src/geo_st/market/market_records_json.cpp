// JSON member tables of the market records, their value trees and the weekly grouping of forecast rows.
#include "geo_st/market/market_records.h"

#include "base/interrupt.h"
#include "geo_st/frame/error.h"
#include "json/enum.h"
#include "json/record.h"
#include "json/value.h"

#include <algorithm>
#include <map>
#include <utility>

namespace zandrel::st {

// The descriptor is built on the first call and reused after that. name_of reads variants by the
// enumerator's numeric value, so the units must stay in enumerator order. An enumerator added to
// RelationshipKind needs its unit in the same position here.
const json::EnumDesc& json_enum(const RelationshipKind*) {
    static const json::EnumDesc desc =
        json::enumeration<RelationshipKind>("RelationshipKind")
            .unit(RelationshipKind::SharedOrigin, "shared_origin")
            .unit(RelationshipKind::SharedDestination, "shared_destination")
            .unit(RelationshipKind::ReverseLane, "reverse_lane")
            .unit(RelationshipKind::Geographic, "geographic")
            .unit(RelationshipKind::ResidualCorrelation, "residual_correlation")
            .unit(RelationshipKind::NeuralKernel, "neural_kernel")
            .unit(RelationshipKind::Expert, "expert");
    return desc;
}

// The same position rule applies here: Market is variant 0 and NoShift is variant 2.
// calibrate_market_shifts also files its label groups in this order.
const json::EnumDesc& json_enum(const MarketShift*) {
    static const json::EnumDesc desc = json::enumeration<MarketShift>("MarketShift")
                                           .unit(MarketShift::Market, "market")
                                           .unit(MarketShift::LocalOrMix, "local_or_mix")
                                           .unit(MarketShift::NoShift, "no_shift");
    return desc;
}

// SupportScope is an alias of RelationshipScope, so it is read and written through this descriptor
// too.
const json::EnumDesc& json_enum(const RelationshipScope*) {
    static const json::EnumDesc desc = json::enumeration<RelationshipScope>("RelationshipScope")
                                           .unit(RelationshipScope::Lane, "lane")
                                           .unit(RelationshipScope::Hierarchy, "hierarchy");
    return desc;
}

namespace {

// The null pointer only picks the json_enum overload for E and is never read. The name is the
// variants entry at the enumerator's value, so MarketShift::LocalOrMix (value 1) gives
// "local_or_mix".
template <class E> std::string_view name_of(E value) {
    const json::EnumDesc& desc = json_enum(static_cast<const E*>(nullptr));
    return desc.variants[static_cast<std::size_t>(value)].name;
}

} // namespace

// The returned view refers into the static descriptor, so it stays valid after the call.
std::string_view relationship_kind_name(RelationshipKind kind) {
    return name_of(kind);
}
std::string_view market_shift_name(MarketShift shift) {
    return name_of(shift);
}
std::string_view relationship_scope_name(RelationshipScope scope) {
    return name_of(scope);
}

// Field order here is the key order of the written rows. The same table drives reading, so the
// JSON keys of an expert prior are exactly these names.
const json::RecordDesc& json_record(const ExpertRelationshipPrior*) {
    static const json::RecordDesc desc =
        json::record("ExpertRelationshipPrior")
            .field<&ExpertRelationshipPrior::version>("version")
            .field<&ExpertRelationshipPrior::source_lane_id>("source_lane_id")
            .field<&ExpertRelationshipPrior::target_lane_id>("target_lane_id")
            .field<&ExpertRelationshipPrior::allowed>("allowed")
            .field<&ExpertRelationshipPrior::weight>("weight");
    return desc;
}

// shift is read and written as its name from json_enum(MarketShift), for example "no_shift".
const json::RecordDesc& json_record(const ExpertEventLabel*) {
    static const json::RecordDesc desc = json::record("ExpertEventLabel")
                                             .field<&ExpertEventLabel::lane_id>("lane_id")
                                             .field<&ExpertEventLabel::timestamp>("timestamp")
                                             .field<&ExpertEventLabel::shift>("shift")
                                             .field<&ExpertEventLabel::version>("version");
    return desc;
}

// kinds is an array of kind names. The length of periodic_weights is not checked on reading.
const json::RecordDesc& json_record(const MarketRelationship*) {
    static const json::RecordDesc desc = json::record("MarketRelationship")
                                             .field<&MarketRelationship::source_lane_id>("source_lane_id")
                                             .field<&MarketRelationship::target_lane_id>("target_lane_id")
                                             .field<&MarketRelationship::weight>("weight")
                                             .field<&MarketRelationship::periodic_weights>("periodic_weights")
                                             .field<&MarketRelationship::kinds>("kinds");
    return desc;
}

// The outer lists of the quantile heads are read as given. Their count is not compared with the
// configured levels, and their widths are not compared with the feature width.
const json::RecordDesc& json_record(const JointMarketHeads*) {
    static const json::RecordDesc desc =
        json::record("JointMarketHeads")
            .field<&JointMarketHeads::primary_huber>("primary_huber")
            .field<&JointMarketHeads::secondary_huber>("secondary_huber")
            .field<&JointMarketHeads::primary_quantiles>("primary_quantiles")
            .field<&JointMarketHeads::secondary_quantiles>("secondary_quantiles");
    return desc;
}

using Centroid = json::Optional<json::FixedArray<json::F64, 3>>;

// Centroid pairs an optional with a fixed array of three numbers. This matches the
// std::optional<std::array<double, 3>> members, so each entry is either three numbers or absent.
const json::RecordDesc& json_record(const ExpertShiftCalibration*) {
    // Entries may be left out of the object form only; the array form needs all three.
    static const json::RecordDesc desc =
        json::record("ExpertShiftCalibration")
            .field<&ExpertShiftCalibration::market, Centroid, json::OptNull>("market")
            .field<&ExpertShiftCalibration::local_or_mix, Centroid, json::OptNull>("local_or_mix")
            .field<&ExpertShiftCalibration::no_shift, Centroid, json::OptNull>("no_shift");
    return desc;
}

// MarketNowcastRow is the same type, so nowcast rows are written with this table and its key
// order.
const json::RecordDesc& json_record(const MarketForecastRow*) {
    static const json::RecordDesc desc = json::record("MarketForecastRow")
                                             .field<&MarketForecastRow::lane_id>("lane_id")
                                             .field<&MarketForecastRow::timestamp>("timestamp")
                                             .field<&MarketForecastRow::horizon>("horizon")
                                             .field<&MarketForecastRow::primary>("primary")
                                             .field<&MarketForecastRow::primary_lower>("primary_lower")
                                             .field<&MarketForecastRow::primary_upper>("primary_upper")
                                             .field<&MarketForecastRow::secondary>("secondary");
    return desc;
}

// days is the number of forecast rows folded into the group by market_weekly_rollups.
const json::RecordDesc& json_record(const MarketWeeklyRollup*) {
    static const json::RecordDesc desc =
        json::record("MarketWeeklyRollup")
            .field<&MarketWeeklyRollup::lane_id>("lane_id")
            .field<&MarketWeeklyRollup::week_start_timestamp>("week_start_timestamp")
            .field<&MarketWeeklyRollup::days>("days")
            .field<&MarketWeeklyRollup::primary>("primary")
            .field<&MarketWeeklyRollup::primary_lower>("primary_lower")
            .field<&MarketWeeklyRollup::primary_upper>("primary_upper")
            .field<&MarketWeeklyRollup::secondary>("secondary");
    return desc;
}

// support and shift go out as enum names. top_relationships nests whole relationship records, and
// expert_label nests a label record when one is present.
const json::RecordDesc& json_record(const MarketExplorerRow*) {
    static const json::RecordDesc desc =
        json::record("MarketExplorerRow")
            .field<&MarketExplorerRow::lane_id>("lane_id")
            .field<&MarketExplorerRow::timestamp>("timestamp")
            .field<&MarketExplorerRow::observed_primary, json::OptNull>("observed_primary")
            .field<&MarketExplorerRow::support>("support")
            .field<&MarketExplorerRow::smoothed_primary>("smoothed_primary")
            .field<&MarketExplorerRow::market_component>("market_component")
            .field<&MarketExplorerRow::local_or_mix_component>("local_or_mix_component")
            .field<&MarketExplorerRow::seasonal_component>("seasonal_component")
            .field<&MarketExplorerRow::residual_component>("residual_component")
            .field<&MarketExplorerRow::uncertainty>("uncertainty")
            .field<&MarketExplorerRow::shift>("shift")
            .field<&MarketExplorerRow::top_relationships>("top_relationships")
            .field<&MarketExplorerRow::expert_label, json::OptNull>("expert_label");
    return desc;
}

// The whole text must be one array of prior objects, and a shape or type mismatch throws from the
// reader. Lane ids are not resolved here; lane_network resolves them later and throws for an
// unknown one.
std::vector<ExpertRelationshipPrior> expert_priors_from_json(std::string_view text) {
    return json::read_text<std::vector<ExpertRelationshipPrior>>(text);
}

// Lane ids and timestamps are not matched against the frame here. calibrate_market_shifts skips a
// label whose lane or timestamp it cannot place.
std::vector<ExpertEventLabel> expert_labels_from_json(std::string_view text) {
    return json::read_text<std::vector<ExpertEventLabel>>(text);
}

json::Value market_relationship_value(const MarketRelationship& relationship) {
    return json::to_value(relationship);
}
// Gives a bare string value holding the kind's name, so ReverseLane becomes "reverse_lane".
json::Value relationship_kind_value(RelationshipKind kind) {
    return json::Value(std::string(relationship_kind_name(kind)));
}
json::Value market_shift_value(MarketShift shift) {
    return json::Value(std::string(market_shift_name(shift)));
}
json::Value expert_event_label_value(const ExpertEventLabel& label) {
    return json::to_value(label);
}
json::Value market_forecast_row_value(const MarketForecastRow& row) {
    return json::to_value(row);
}
json::Value market_explorer_row_value(const MarketExplorerRow& row) {
    return json::to_value(row);
}

namespace {

// Straight from the rows into one text.
template <class Row> std::string rows_to_json(std::span<const Row> rows) {
    json::Writer w(json::Layout::Compact);
    // The budget is charged a fixed 1024 per row, whatever the row's real size. An explorer row
    // with many nested relationships costs the same as a forecast row.
    InterruptBudget budget; // a record of some ten members per row
    // With an empty span, only the bracket pair is written.
    w.begin_array();
    for (const Row& row : rows) {
        budget.spend(1024);
        json::write(w, row);
    }
    w.end_array();
    return w.take();
}

} // namespace

// Each wrapper fixes the row type, which lets the shared template deduce Row from the span.
std::string market_forecast_rows_to_json(std::span<const MarketForecastRow> rows) {
    return rows_to_json(rows);
}
std::string market_weekly_rollups_to_json(std::span<const MarketWeeklyRollup> rows) {
    return rows_to_json(rows);
}
std::string market_explorer_rows_to_json(std::span<const MarketExplorerRow> rows) {
    return rows_to_json(rows);
}
std::string market_relationships_to_json(std::span<const MarketRelationship> relationships) {
    return rows_to_json(relationships);
}

// Rounds down rather than toward zero. C++ % keeps the dividend's sign, so adding 7 and taking %
// again brings the remainder into 0..6. For example, stamp -3 gives -3 % 7 = -3, then 4, so the
// start is -7. Stamp 10 gives remainder 3, so the start is 7.
std::int64_t market_week_start(std::int64_t stamp) {
    const std::int64_t remainder = ((stamp % 7) + 7) % 7;
    std::int64_t start = 0;
    // Only the very lowest stamps have no representable week start.
    if (__builtin_sub_overflow(stamp, remainder, &start))
        throw SpatioTemporalError::invalid_frame("market timestamps must have a representable week start");
    return start;
}

// Example: lane "a" has rows at stamps 8 and 9 with primary 2 and 4 and secondary 1 and 3. Both
// fall in week 7, giving one rollup with days 2, primary 3 and secondary 4.
std::vector<MarketWeeklyRollup> market_weekly_rollups(std::span<const MarketForecastRow> rows) {
    // std::string orders byte-wise, a prefix before its extensions.
    std::map<std::pair<std::string, std::int64_t>, MarketWeeklyRollup> groups;
    // The charge is 256 per row for the grouping pass and 64 per group for the output pass.
    InterruptBudget budget; // a keyed look-up per row
    for (const MarketForecastRow& row : rows) {
        budget.spend(256);
        const std::int64_t week = market_week_start(row.timestamp);
        // operator[] default-constructs a rollup with days 0 for a new key. That is why the
        // identifying fields are filled in on the group's first row only.
        MarketWeeklyRollup& group = groups[{row.lane_id, week}];
        if (group.days == 0) {
            group.lane_id = row.lane_id;
            group.week_start_timestamp = week;
        }
        ++group.days;
        // Only sums are kept while rows arrive; the three primary fields become means after all
        // rows are in.
        group.primary += row.primary;
        group.primary_lower += row.primary_lower;
        group.primary_upper += row.primary_upper;
        group.secondary += row.secondary;
    }
    std::vector<MarketWeeklyRollup> rollups;
    rollups.reserve(groups.size());
    // The map yields keys in lane-id byte order, then in ascending week. Groups are moved out
    // because the map is dropped on return.
    for (auto& [key, group] : groups) {
        budget.spend(64);
        // A group exists only because a row created it, so days is at least 1 and the divisions
        // are finite.
        const double days = static_cast<double>(group.days);
        group.primary /= days;
        group.primary_lower /= days;
        group.primary_upper /= days;
        rollups.push_back(std::move(group));
    }
    return rollups;
}

} // namespace zandrel::st

// The small records of the market structure forecaster: the expert rows that come with a panel, the
// relationship, head and shift-calibration records nested in the fitted model, the name enumerations and the
// written-only output rows. Readers check shape and types only; ranges and references are the frame's and the
// model's business.
#pragma once

#include "json/fwd.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::st {

// The reason a lane is kept as related to another; the order is the order of the names in messages.
enum class RelationshipKind : std::uint8_t {
    SharedOrigin,
    SharedDestination,
    ReverseLane,
    Geographic,
    ResidualCorrelation,
    NeuralKernel,
    Expert,
};

enum class MarketShift : std::uint8_t { Market, LocalOrMix, NoShift };

// What a decomposition row rests on: the lane's own observations or its hierarchy group.
enum class RelationshipScope : std::uint8_t { Lane, Hierarchy };
using SupportScope = RelationshipScope;

std::string_view relationship_kind_name(RelationshipKind kind);
std::string_view market_shift_name(MarketShift shift);
std::string_view relationship_scope_name(RelationshipScope scope);

struct ExpertRelationshipPrior {
    std::string version;
    std::string source_lane_id;
    std::string target_lane_id;
    bool allowed = false;
    double weight = 0.0;
};

struct ExpertEventLabel {
    std::string lane_id;
    std::int64_t timestamp = 0;
    MarketShift shift = MarketShift::NoShift;
    std::string version;
};

struct MarketRelationship {
    std::string source_lane_id;
    std::string target_lane_id;
    double weight = 0.0;
    std::vector<double> periodic_weights; // one per weekday slot
    std::vector<RelationshipKind> kinds;  // in the order they were found
};

// Head weights over the joint features (6 + calendar width + embedding width each); one list per quantile
// level, in the order of the configured levels.
struct JointMarketHeads {
    std::vector<double> primary_huber;
    std::vector<double> secondary_huber;
    std::vector<std::vector<double>> primary_quantiles;
    std::vector<std::vector<double>> secondary_quantiles;
};

// Centroids of the three shift features per shift kind; an entry is absent when too few labels carried it.
struct ExpertShiftCalibration {
    std::optional<std::array<double, 3>> market;
    std::optional<std::array<double, 3>> local_or_mix;
    std::optional<std::array<double, 3>> no_shift;
};

// One forecast step of one lane.
struct MarketForecastRow {
    std::string lane_id;
    std::int64_t timestamp = 0;
    std::uint64_t horizon = 0;
    double primary = 0.0;
    double primary_lower = 0.0;
    double primary_upper = 0.0;
    double secondary = 0.0;
};
using MarketNowcastRow = MarketForecastRow;

// The forecast rows of one lane within one week.
struct MarketWeeklyRollup {
    std::string lane_id;
    std::int64_t week_start_timestamp = 0;
    std::uint64_t days = 0;
    double primary = 0.0;       // mean over the rows
    double primary_lower = 0.0; // mean over the rows
    double primary_upper = 0.0; // mean over the rows
    double secondary = 0.0;     // total over the rows
};

// The decomposition of one lane's latest observation.
struct MarketExplorerRow {
    std::string lane_id;
    std::int64_t timestamp = 0;
    std::optional<double> observed_primary;
    RelationshipScope support = RelationshipScope::Lane;
    double smoothed_primary = 0.0;
    double market_component = 0.0;
    double local_or_mix_component = 0.0;
    double seasonal_component = 0.0;
    double residual_component = 0.0;
    double uncertainty = 0.0;
    MarketShift shift = MarketShift::NoShift;
    std::vector<MarketRelationship> top_relationships;
    std::optional<ExpertEventLabel> expert_label;
};

const json::EnumDesc& json_enum(const RelationshipKind*);
const json::EnumDesc& json_enum(const MarketShift*);
const json::EnumDesc& json_enum(const RelationshipScope*);
const json::RecordDesc& json_record(const ExpertRelationshipPrior*);
const json::RecordDesc& json_record(const ExpertEventLabel*);
const json::RecordDesc& json_record(const MarketRelationship*);
const json::RecordDesc& json_record(const JointMarketHeads*);
const json::RecordDesc& json_record(const ExpertShiftCalibration*);
const json::RecordDesc& json_record(const MarketForecastRow*);
const json::RecordDesc& json_record(const MarketWeeklyRollup*);
const json::RecordDesc& json_record(const MarketExplorerRow*);

// The expert texts a panel is built with: one JSON array of rows each. Failures are json::ReadError with the
// reader's message and position.
std::vector<ExpertRelationshipPrior> expert_priors_from_json(std::string_view text);
std::vector<ExpertEventLabel> expert_labels_from_json(std::string_view text);

// Value trees for the documents built as trees: objects keyed in byte order, non-finite numbers as null.
json::Value market_relationship_value(const MarketRelationship& relationship);
json::Value relationship_kind_value(RelationshipKind kind);
json::Value market_shift_value(MarketShift shift);
json::Value expert_event_label_value(const ExpertEventLabel& label);
json::Value market_forecast_row_value(const MarketForecastRow& row);
json::Value market_explorer_row_value(const MarketExplorerRow& row);

// Compact JSON arrays of rows, keys in field order.
std::string market_forecast_rows_to_json(std::span<const MarketForecastRow> rows);
std::string market_weekly_rollups_to_json(std::span<const MarketWeeklyRollup> rows);
std::string market_explorer_rows_to_json(std::span<const MarketExplorerRow> rows);
std::string market_relationships_to_json(std::span<const MarketRelationship> relationships);

// The largest multiple of 7 not above the stamp.
std::int64_t market_week_start(std::int64_t stamp);
// Groups forecast rows by (lane id, week start): groups in byte order of the lane id, then by week start;
// primary fields averaged in row order, secondary summed.
std::vector<MarketWeeklyRollup> market_weekly_rollups(std::span<const MarketForecastRow> rows);

} // namespace zandrel::st

/*
 * Checks how market records read from and write to JSON, and how forecast rows roll up into weeks.
 * Reading goes through json::read_text, and read_error turns a failed read into its reason text.
 * Writing comes in two shapes: write_text and the *_to_json functions keep each struct's field
 * order, while the *_value functions build json::Value trees whose object keys come out sorted.
 * Enumerations read from a bare name or from a one-member object with a null value, and structs
 * read from an object or from a positional array. Rollups group rows by lane id in byte order and
 * then by the week start from market_week_start, averaging primary and its bounds and summing
 * secondary.
 */
#include "geo_st/market/market_records.h"

#include <limits>

#include <gtest/gtest.h>

#include "../support.h"
#include "json/error.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace zandrel::st {
namespace {

// Returns the reason of the ReadError thrown while reading text as T, or the sentinel "<read>"
// when the read succeeds, so EXPECT_NE against "<read>" only asserts that some error was raised.
template <class T> std::string read_error(std::string_view text) {
    try {
        // The value read is discarded; only whether the call throws matters here.
        json::read_text<T>(text);
    } catch (const json::ReadError& error) {
        return error.reason();
    }
    return "<read>";
}

// The variant list exactly as unknown-variant messages spell it, in this order; two checks below
// share it.
const std::string kKinds = "`shared_origin`, `shared_destination`, `reverse_lane`, `geographic`, "
                           "`residual_correlation`, `neural_kernel`, `expert`";

// Names are matched case-sensitively in both accepted forms, so "Geographic" fails as a string and
// as an object key.
TEST(MarketRecords, EnumerationsReadAsNamesOrOneMemberObjects) {
    using Kinds = std::vector<RelationshipKind>;
    EXPECT_EQ(json::read_text<Kinds>(R"(["geographic", {"geographic": null}, "expert"])"),
              (Kinds{RelationshipKind::Geographic, RelationshipKind::Geographic, RelationshipKind::Expert}));
    EXPECT_EQ(read_error<Kinds>(R"(["Geographic"])"),
              "unknown variant `Geographic`, expected one of " + kKinds);
    EXPECT_EQ(read_error<Kinds>(R"([{"Geographic": null}])"),
              "unknown variant `Geographic`, expected one of " + kKinds);
    // A number is neither a name nor an object, and the reader reports only "expected value" for
    // it.
    EXPECT_EQ(read_error<Kinds>("[3]"), "expected value");
    EXPECT_EQ(read_error<MarketShift>(R"("Market")"),
              "unknown variant `Market`, expected one of `market`, `local_or_mix`, `no_shift`");
    // The object form with a null member reads as the same variant as the bare name.
    EXPECT_EQ(json::read_text<MarketShift>(R"({"local_or_mix": null})"), MarketShift::LocalOrMix);
    // An object form whose value is not null, or with a second member, is refused.
    EXPECT_NE(read_error<MarketShift>(R"({"market": 1})"), "<read>");
    EXPECT_NE(read_error<MarketShift>(R"({"market": null, "no_shift": null})"), "<read>");
    EXPECT_EQ(relationship_kind_name(RelationshipKind::ResidualCorrelation), "residual_correlation");
    EXPECT_EQ(relationship_scope_name(RelationshipScope::Hierarchy), "hierarchy");
    // market_shift_value yields a string value, so the compact text keeps its quotes.
    EXPECT_EQ(json::to_text(market_shift_value(MarketShift::NoShift), json::Layout::Compact), "\"no_shift\"");
    EXPECT_EQ(json::to_text(relationship_kind_value(RelationshipKind::ReverseLane), json::Layout::Compact),
              "\"reverse_lane\"");
}

// The object form takes members in any order and skips unknown ones such as "note", even with
// nested values. The array form is positional: version, source, target, allowed, weight for
// priors, and lane, timestamp, shift, version for labels.
TEST(MarketRecords, ExpertRowsReadInBothFormsWithTheirMessages) {
    const auto priors = expert_priors_from_json(
        R"( [ {"weight": 0.5, "allowed": true, "target_lane_id": "b", "source_lane_id": "a", "version": "v",
               "note": [1, {"x": null}]},
              ["v2", "b", "a", false, 2] ] )");
    ASSERT_EQ(priors.size(), 2u);
    EXPECT_EQ(priors[0].source_lane_id, "a");
    EXPECT_TRUE(priors[0].allowed);
    EXPECT_EQ(priors[0].weight, 0.5);
    EXPECT_EQ(priors[1].version, "v2");
    // An integer 2 is accepted for the f64 weight and reads as 2.0.
    EXPECT_EQ(priors[1].weight, 2.0);
    EXPECT_TRUE(expert_priors_from_json(" [ ] ").empty());

    const auto labels = expert_labels_from_json(
        R"([{"lane_id": "a", "timestamp": -3, "shift": {"market": null}, "version": "v"}, ["b", 4, "no_shift", "w"]])");
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0].timestamp, -3);
    EXPECT_EQ(labels[0].shift, MarketShift::Market);
    EXPECT_EQ(labels[1].shift, MarketShift::NoShift);

    using Priors = std::vector<ExpertRelationshipPrior>;
    using Labels = std::vector<ExpertEventLabel>;
    // The top level must be an array, even for a single prior.
    EXPECT_EQ(read_error<Priors>(R"({"version": "v"})"), "invalid type: map, expected a sequence");
    EXPECT_EQ(read_error<Priors>("[7]"),
              "invalid type: integer `7`, expected struct ExpertRelationshipPrior");
    EXPECT_EQ(read_error<Priors>(
                  R"([{"version": "v", "source_lane_id": "a", "target_lane_id": "b", "allowed": true}])"),
              "missing field `weight`");
    // The fourth position is the boolean allowed, so an integer 1 there is refused rather than
    // read as true.
    EXPECT_EQ(read_error<Priors>(R"([["v", "a", "b", 1, 0.5]])"),
              "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(read_error<Priors>(R"([["v", "a", "b", true]])"),
              "invalid length 4, expected struct ExpertRelationshipPrior with 5 elements");
    // The second "version" key fails at once, before the missing fields are reported.
    EXPECT_EQ(read_error<Priors>(R"([{"version": "v", "version": "v"}])"), "duplicate field `version`");
    // Timestamps must be integers; 3.0 is refused even though its value is whole.
    EXPECT_EQ(
        read_error<Labels>(R"([{"lane_id": "a", "timestamp": 3.0, "shift": "market", "version": "v"}])"),
        "invalid type: floating point `3.0`, expected i64");
    EXPECT_EQ(read_error<Labels>(R"([["a", 1]])"),
              "invalid length 2, expected struct ExpertEventLabel with 4 elements");
    // An extra element in a label array is reported as trailing characters, not as a length error.
    EXPECT_EQ(read_error<Labels>(R"([["a", 1, "market", "v", 5]])"), "trailing characters");

    // message() adds the position to the reason; column 52 is the object's closing brace, where
    // the missing field becomes known.
    try {
        expert_labels_from_json(R"([{"lane_id": "a", "timestamp": 1, "shift": "market"}])");
        ADD_FAILURE() << "read";
    } catch (const json::ReadError& error) {
        EXPECT_EQ(error.message(), "missing field `version` at line 1 column 52");
    }
}

// In the object form each of the three entries may be absent and then stays empty; writing prints
// absent entries as null and whole numbers as 1.0. The array form still needs all three elements.
TEST(MarketRecords, ShiftCalibrationEntriesAreOptionalInTheObjectFormOnly) {
    const auto empty = json::read_text<ExpertShiftCalibration>("{}");
    EXPECT_FALSE(empty.market || empty.local_or_mix || empty.no_shift);
    const auto some = json::read_text<ExpertShiftCalibration>(R"({"no_shift": [1, 2.5, -3]})");
    ASSERT_TRUE(some.no_shift);
    EXPECT_EQ(*some.no_shift, (std::array<double, 3>{1.0, 2.5, -3.0}));
    EXPECT_EQ(json::write_text(some, json::Layout::Compact),
              R"({"market":null,"local_or_mix":null,"no_shift":[1.0,2.5,-3.0]})");
    EXPECT_EQ(read_error<ExpertShiftCalibration>("[null, null]"),
              "invalid length 2, expected struct ExpertShiftCalibration with 3 elements");
    // Each entry must hold exactly three numbers: two give a length error, while four give
    // trailing characters.
    EXPECT_EQ(read_error<ExpertShiftCalibration>(R"({"market": [1, 2]})"),
              "invalid length 2, expected an array of length 3");
    EXPECT_EQ(read_error<ExpertShiftCalibration>(R"({"market": [1, 2, 3, 4]})"), "trailing characters");
    EXPECT_EQ(read_error<ExpertShiftCalibration>("true"),
              "invalid type: boolean `true`, expected struct ExpertShiftCalibration");
    // The heads have no optional field; all four are required in both forms.
    EXPECT_EQ(read_error<JointMarketHeads>(
                  R"({"primary_huber": [], "secondary_huber": [], "primary_quantiles": []})"),
              "missing field `secondary_quantiles`");
    EXPECT_EQ(read_error<JointMarketHeads>("[[], []]"),
              "invalid length 2, expected struct JointMarketHeads with 4 elements");
}

// The unknown "score" member is skipped, and the written text follows declaration order, not the
// input's order.
TEST(MarketRecords, RelationshipsKeepFieldOrderInTextAndSortKeysInValueTrees) {
    const auto r = json::read_text<MarketRelationship>(
        R"({"score": 9, "kinds": [], "periodic_weights": [], "weight": 0.25, "target_lane_id": "b",
            "source_lane_id": "a"})");
    EXPECT_EQ(
        json::write_text(r, json::Layout::Compact),
        R"({"source_lane_id":"a","target_lane_id":"b","weight":0.25,"periodic_weights":[],"kinds":[]})");
    EXPECT_EQ(read_error<MarketRelationship>(R"(["a", "b", 1.0, []])"),
              "invalid length 4, expected struct MarketRelationship with 5 elements");
    // A quoted number is not taken as f64.
    EXPECT_EQ(read_error<MarketRelationship>(R"(["a", "b", "1.0", [], []])"),
              "invalid type: string \"1.0\", expected f64");

    // An infinite weight is written as null in both the sorted tree and the field-ordered text.
    MarketRelationship odd{"a",
                           "b",
                           std::numeric_limits<double>::infinity(),
                           {0.5, 2.0},
                           {RelationshipKind::SharedOrigin, RelationshipKind::Expert}};
    EXPECT_EQ(json::to_text(market_relationship_value(odd), json::Layout::Compact),
              R"({"kinds":["shared_origin","expert"],"periodic_weights":[0.5,2.0],"source_lane_id":"a",)"
              R"("target_lane_id":"b","weight":null})");
    EXPECT_EQ(json::write_text(odd, json::Layout::Compact),
              R"({"source_lane_id":"a","target_lane_id":"b","weight":null,"periodic_weights":[0.5,2.0],)"
              R"("kinds":["shared_origin","expert"]})");
    // An empty list writes as "[]".
    EXPECT_EQ(market_relationships_to_json(std::vector<MarketRelationship>{}), "[]");
}

// Forecast fields are, in order, lane, timestamp, horizon, primary, lower, upper, secondary.
TEST(MarketRecords, OutputRowsWriteInFieldOrderAndAsSortedTrees) {
    const MarketForecastRow forecast{"lane", 15, 2, 1.5, 1.0, 2.0, 3.0};
    EXPECT_EQ(market_forecast_rows_to_json(std::vector<MarketForecastRow>{forecast}),
              R"([{"lane_id":"lane","timestamp":15,"horizon":2,"primary":1.5,"primary_lower":1.0,)"
              R"("primary_upper":2.0,"secondary":3.0}])");
    EXPECT_EQ(json::to_text(market_forecast_row_value(forecast), json::Layout::Compact),
              R"({"horizon":2,"lane_id":"lane","primary":1.5,"primary_lower":1.0,"primary_upper":2.0,)"
              R"("secondary":3.0,"timestamp":15})");

    // A default explorer row writes its absent optionals as null, its components as 0.0 and an
    // empty relationship list; the NaN uncertainty is also written as null.
    MarketExplorerRow row;
    row.lane_id = "a";
    row.timestamp = -2;
    row.support = RelationshipScope::Hierarchy;
    row.uncertainty = std::numeric_limits<double>::quiet_NaN();
    row.shift = MarketShift::LocalOrMix;
    EXPECT_EQ(
        market_explorer_rows_to_json(std::vector<MarketExplorerRow>{row}),
        R"([{"lane_id":"a","timestamp":-2,"observed_primary":null,"support":"hierarchy",)"
        R"("smoothed_primary":0.0,"market_component":0.0,"local_or_mix_component":0.0,)"
        R"("seasonal_component":0.0,"residual_component":0.0,"uncertainty":null,"shift":"local_or_mix",)"
        R"("top_relationships":[],"expert_label":null}])");
    // Sorted keys put "expert_label" first in the tree, ahead of "lane_id" and the component keys.
    row.observed_primary = 4.0;
    row.expert_label = ExpertEventLabel{"a", -2, MarketShift::Market, "v1"};
    const json::Value tree = market_explorer_row_value(row);
    ASSERT_NE(tree.find("expert_label"), nullptr);
    EXPECT_EQ(json::to_text(*tree.find("expert_label"), json::Layout::Compact),
              R"({"lane_id":"a","shift":"market","timestamp":-2,"version":"v1"})");
    EXPECT_EQ(json::to_text(expert_event_label_value(*row.expert_label), json::Layout::Compact),
              R"({"lane_id":"a","shift":"market","timestamp":-2,"version":"v1"})");
    EXPECT_EQ(tree.find("observed_primary")->as_number().as_f64(), 4.0);
    EXPECT_EQ(tree.as_object().front().first, "expert_label");
}

// Week starts round toward negative infinity: -1 goes to -7, not 0, while exact multiples such as
// 14 and -7 map to themselves.
TEST(MarketRecords, WeekStartsAreTheMultipleOfSevenAtOrBelow) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {13, 7}, {14, 14}, {20, 14}, {0, 0}, {-1, -7}, {-7, -7}, {-8, -14}, {101, 98}, {105, 105}};
    for (const auto& [stamp, week] : cases)
        EXPECT_EQ(market_week_start(stamp), week) << stamp;
    // 2^63 - 1 is a multiple of 7; -2^63 is one below a multiple of 7, whose week start does not exist.
    EXPECT_EQ(market_week_start(std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(market_week_start(std::numeric_limits<std::int64_t>::min() + 1),
              std::numeric_limits<std::int64_t>::min() + 1);
    // error_text captures the thrown message, which carries the frame-error prefix.
    EXPECT_EQ(testing::error_text([] { market_week_start(std::numeric_limits<std::int64_t>::min()); }),
              "invalid graph temporal frame: market timestamps must have a representable week start");
}

// Builds a horizon-1 row whose bounds are primary minus and plus 1, so a rollup's averaged bounds
// must be its averaged primary minus and plus 1.
MarketForecastRow forecast(std::string lane, std::int64_t stamp, double primary, double secondary) {
    return {std::move(lane), stamp, 1, primary, primary - 1.0, primary + 1.0, secondary};
}

TEST(MarketRecords, WeeklyRollupsGroupByLaneIdThenWeek) {
    // Lane "b" comes first in the rows; byte order puts "a" and "ab" before it, "a" before its extension.
    const std::vector<MarketForecastRow> rows = {
        forecast("b", 13, 2.0, 1.0), forecast("ab", 13, 7.0, 0.5), forecast("a", 13, 1.0, 3.0),
        forecast("b", 14, 4.0, 2.0), forecast("a", 14, 3.0, 4.0),  forecast("b", 15, 9.0, 5.0),
        forecast("a", -1, 5.0, 1.0),
    };
    // Stamp -1 lands in week -7, which sorts before lane a's week 7; lane b's stamps 14 and 15
    // share week 14, giving days 2, primary (4 + 9) / 2 = 6.5 and secondary 2 + 5 = 7.
    const std::vector<MarketWeeklyRollup> rollups = market_weekly_rollups(rows);
    struct Expected {
        const char* lane;
        std::int64_t week;
        std::uint64_t days;
        double primary, secondary;
    };
    const Expected expected[] = {
        {"a", -7, 1, 5.0, 1.0}, {"a", 7, 1, 1.0, 3.0}, {"a", 14, 1, 3.0, 4.0},
        {"ab", 7, 1, 7.0, 0.5}, {"b", 7, 1, 2.0, 1.0}, {"b", 14, 2, 6.5, 7.0},
    };
    ASSERT_EQ(rollups.size(), std::size(expected));
    for (std::size_t i = 0; i < rollups.size(); ++i) {
        EXPECT_EQ(rollups[i].lane_id, expected[i].lane) << i;
        EXPECT_EQ(rollups[i].week_start_timestamp, expected[i].week) << i;
        EXPECT_EQ(rollups[i].days, expected[i].days) << i;
        EXPECT_DOUBLE_EQ(rollups[i].primary, expected[i].primary) << i;
        EXPECT_DOUBLE_EQ(rollups[i].primary_lower, expected[i].primary - 1.0) << i;
        EXPECT_DOUBLE_EQ(rollups[i].primary_upper, expected[i].primary + 1.0) << i;
        EXPECT_DOUBLE_EQ(rollups[i].secondary, expected[i].secondary) << i; // a total, not a mean
    }
    // Rollups write in field order, with the averaged bounds 5.5 and 7.5.
    EXPECT_EQ(market_weekly_rollups_to_json(std::vector<MarketWeeklyRollup>{rollups[5]}),
              R"([{"lane_id":"b","week_start_timestamp":14,"days":2,"primary":6.5,"primary_lower":5.5,)"
              R"("primary_upper":7.5,"secondary":7.0}])");
}

// Stamps 14 through 20 all fall in week 14: primary is the mean of 14..20, which is 17, and
// secondary is 7 × 1.0.
TEST(MarketRecords, AWholeWeekOfForecastsIsOneRollup) {
    std::vector<MarketForecastRow> rows;
    for (std::int64_t stamp = 14; stamp <= 20; ++stamp)
        rows.push_back(forecast("a", stamp, static_cast<double>(stamp), 1.0));
    const auto rollups = market_weekly_rollups(rows);
    ASSERT_EQ(rollups.size(), 1u);
    EXPECT_EQ(rollups[0].days, 7u);
    EXPECT_DOUBLE_EQ(rollups[0].primary, 17.0);
    EXPECT_DOUBLE_EQ(rollups[0].secondary, 7.0);
}

} // namespace
} // namespace zandrel::st

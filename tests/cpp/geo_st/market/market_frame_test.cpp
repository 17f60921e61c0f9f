/*
 * Checks `MarketPanelFrame::make` against one small valid panel of two lanes and three time steps,
 * kept in `Args`. Each case edits one or two fields, builds the frame, and compares the error text
 * with the message of the rule the edit breaks. An accepted build gives the marker `"<no
 * SpatioTemporalError>"` instead of a message. The second table of edits fixes the order in which
 * the checks run, because only the first failing rule is reported.
 */
#include "geo_st/market/market_frame.h"

#include <cmath>
#include <functional>
#include <limits>

#include "../support.h"

namespace zandrel::st {
namespace {

using testing::error_text;

// NaN marks an unobserved primary value, which the frame accepts. Infinity is used only to break
// the finiteness rules.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The frame's constructor arguments, editable one by one before `build`.
struct Args {
    // Two lanes set the length that origins, destinations, hierarchy groups and coordinates must
    // each match; a shorter list gives `kDims`.
    std::vector<std::string> lane_ids{"a", "b"};
    // Three stamps make T = 3, so the default horizon of 1 passes the rule that T must exceed a
    // positive horizon.
    std::vector<std::int64_t> timestamps{10, 11, 12};
    std::vector<std::string> target_names{"rate", "volume"};
    // Rows are [time][lane]. The one NaN leaves lane "a" with two observed values, so the pooling
    // rule stays quiet.
    MarketPanelFrame::Rows primary{{1.0, 2.0}, {kNaN, 2.5}, {1.5, 3.0}};
    MarketPanelFrame::Rows secondary{{0.0, 4.0}, {1.0, 5.0}, {2.0, 6.0}};
    std::vector<std::string> origin_ids{"x", "y"};
    std::vector<std::string> destination_ids{"y", "x"};
    // Both groups are empty, so a lane whose primary values are all NaN is refused, as the pooling
    // cases show.
    std::vector<std::vector<std::string>> hierarchy_groups{{}, {}};
    std::vector<std::array<double, 4>> coordinates{{0, 0, 1, 1}, {1, 1, 0, 0}};
    // One calendar feature per time step. Rows with no features at all are also accepted, as long
    // as every row has the same width.
    MarketPanelFrame::Rows calendar{{1.0}, {0.0}, {1.0}};
    // Left empty, no mix check runs. When set, it must be [time][lane][feature], with each lane
    // holding at least one finite feature.
    std::optional<std::vector<MarketPanelFrame::Rows>> mix;
    std::vector<ExpertRelationshipPrior> priors;
    std::vector<ExpertEventLabel> labels;
    std::uint64_t horizon = 1;

    MarketPanelFrame build() const {
        return MarketPanelFrame::make(lane_ids, timestamps, target_names, primary, secondary, origin_ids,
                                      destination_ids, hierarchy_groups, coordinates, calendar, mix, priors,
                                      labels, horizon, "daily");
    }
};

// Starts from a fresh default `Args` each time, so the edits of one case never leak into the next.
std::string build_error(const std::function<void(Args&)>& edit) {
    Args args;
    edit(args);
    return error_text([&] { args.build(); });
}

// Every message shares this prefix. The expected strings are built from it so that the tests
// compare whole texts.
const std::string kPrefix = "invalid graph temporal frame: ";
const std::string kRows = kPrefix + "market frame requires lanes and more rows than a positive horizon";
const std::string kNames = kPrefix + "market frame requires two distinct nonempty target names";
const std::string kDims = kPrefix + "market frame dimensions do not agree";
const std::string kStamps = kPrefix + "market timestamps must be strictly increasing";
const std::string kCalendar = kPrefix + "calendar features must be finite and rectangular";
const std::string kTargets = kPrefix +
                             "primary observations must be positive or NaN and secondary target nonnegative "
                             "with shape [time, lane]";
const std::string kCoordinates = kPrefix + "lane coordinates must be finite";
const std::string kMixShape = kPrefix + "mix must have shape [time, lane, feature]";
const std::string kMixValues = kPrefix + "mix features must be nonempty, finite, and rectangular";
const std::string kPriors =
    kPrefix + "expert priors must reference known lanes with a nonnegative finite weight and version";
const std::string kLabels =
    kPrefix + "expert labels must reference a known lane, observed timestamp, and version";

// The aggregate takes the version first and a boolean before the weight; every prior built here
// leaves that boolean false.
ExpertRelationshipPrior prior(std::string source, std::string target, double weight,
                              std::string version = "v1") {
    return {std::move(version), std::move(source), std::move(target), false, weight};
}

// Every label built here carries `MarketShift::Market`. The frame checks only the lane, the stamp
// and a nonempty version.
ExpertEventLabel label(std::string lane, std::int64_t stamp, std::string version = "v1") {
    return {std::move(lane), stamp, MarketShift::Market, std::move(version)};
}

TEST(MarketPanelFrame, AcceptsAValidPanelAndKeepsItsValues) {
    Args args;
    args.priors = {prior("a", "b", 0.0)};
    args.labels = {label("b", 10), label("a", 12)};
    // Three time rows, each with two lanes of two features, so the mix matches T = 3 and both
    // lanes.
    args.mix = std::vector<MarketPanelFrame::Rows>(3, MarketPanelFrame::Rows{{0.5, 1.0}, {0.25, 2.0}});
    // Horizon 2 is the largest that passes with three stamps; 3 is refused by the "horizon equal
    // to T" case.
    args.horizon = 2; // T = horizon + 1
    const MarketPanelFrame frame = args.build();
    EXPECT_EQ(frame.lane_ids, args.lane_ids);
    EXPECT_EQ(frame.target_names, args.target_names);
    // The NaN is stored as given and not filled in.
    EXPECT_TRUE(std::isnan(frame.primary[1][0]));
    EXPECT_EQ(frame.horizon, 2u);
    EXPECT_EQ(frame.frequency, "daily");
    ASSERT_EQ(frame.expert_labels.size(), 2u);
    // The second label given, at stamp 12, is at index 1.
    EXPECT_EQ(frame.expert_labels[1].timestamp, 12);
}

struct FrameCase {
    const char* name;
    std::function<void(Args&)> edit;
    std::string expected; // empty: accepted
};

// Note the signed zeros. A primary of -0.0 is refused because it is not greater than zero. A
// secondary or prior weight of -0.0 passes because -0.0 >= 0 holds. A prior whose source and
// target are the same lane is also accepted.
TEST(MarketPanelFrame, ChecksEachRuleWithItsMessage) {
    const FrameCase cases[] = {
        {"no lanes", [](Args& a) { a.lane_ids.clear(); }, kRows},
        {"horizon 0", [](Args& a) { a.horizon = 0; }, kRows},
        {"horizon equal to T", [](Args& a) { a.horizon = 3; }, kRows},
        {"one target name", [](Args& a) { a.target_names = {"rate"}; }, kNames},
        {"three target names",
         [](Args& a) {
             a.target_names = {"a", "b", "c"};
         },
         kNames},
        {"equal target names",
         [](Args& a) {
             a.target_names = {"rate", "rate"};
         },
         kNames},
        {"empty target name",
         [](Args& a) {
             a.target_names = {"", "volume"};
         },
         kNames},
        {"short secondary", [](Args& a) { a.secondary.pop_back(); }, kDims},
        {"short calendar", [](Args& a) { a.calendar.pop_back(); }, kDims},
        {"short origins", [](Args& a) { a.origin_ids.pop_back(); }, kDims},
        {"short groups", [](Args& a) { a.hierarchy_groups.pop_back(); }, kDims},
        {"short coordinates", [](Args& a) { a.coordinates.pop_back(); }, kDims},
        {"repeated stamp",
         [](Args& a) {
             a.timestamps = {1, 1, 2};
         },
         kStamps},
        {"falling stamp",
         [](Args& a) {
             a.timestamps = {3, 2, 4};
         },
         kStamps},
        {"negative stamps",
         [](Args& a) {
             // Negative stamps pass; only strict increase is checked.
             a.timestamps = {-9, -3, 0};
         },
         ""},
        {"calendar widths differ",
         [](Args& a) {
             // A missing feature in one row breaks the rectangular rule even though the other rows
             // agree.
             a.calendar = {{1.0}, {}, {1.0}};
         },
         kCalendar},
        {"calendar holds NaN", [](Args& a) { a.calendar[2][0] = kNaN; }, kCalendar},
        {"no calendar features",
         [](Args& a) {
             // A calendar of width zero is rectangular and finite, so it is accepted.
             a.calendar = {{}, {}, {}};
         },
         ""},
        {"primary 0", [](Args& a) { a.primary[0][0] = 0.0; }, kTargets},
        {"primary -0.0", [](Args& a) { a.primary[0][0] = -0.0; }, kTargets},
        {"primary -1", [](Args& a) { a.primary[0][0] = -1.0; }, kTargets},
        {"primary inf", [](Args& a) { a.primary[0][0] = kInf; }, kTargets},
        {"secondary -0.0", [](Args& a) { a.secondary[0][0] = -0.0; }, ""},
        {"secondary -1e-9", [](Args& a) { a.secondary[0][0] = -1e-9; }, kTargets},
        {"secondary NaN", [](Args& a) { a.secondary[0][0] = kNaN; }, kTargets},
        {"short primary row", [](Args& a) { a.primary[1] = {2.0}; }, kTargets},
        {"all-NaN lane without groups",
         [](Args& a) {
             // The message names the lane by its id, here "b".
             for (auto& row : a.primary)
                 row[1] = kNaN;
         },
         kPrefix + "lane 'b' has no observed primary values and no hierarchy group for partial pooling"},
        {"all-NaN lane with a group",
         [](Args& a) {
             for (auto& row : a.primary)
                 row[1] = kNaN;
             // One group for lane "b" allows partial pooling, so its all-NaN column is accepted.
             a.hierarchy_groups[1] = {"region"};
         },
         ""},
        {"infinite coordinate", [](Args& a) { a.coordinates[1][3] = -kInf; }, kCoordinates},
        {"mix of T - 1 rows",
         [](Args& a) {
             // Two time rows against T = 3 breaks the shape rule, not the values rule.
             a.mix = std::vector<MarketPanelFrame::Rows>(2, MarketPanelFrame::Rows{{1.0}, {1.0}});
         },
         kMixShape},
        {"mix row of one lane",
         [](Args& a) { a.mix = std::vector<MarketPanelFrame::Rows>(3, MarketPanelFrame::Rows{{1.0}}); },
         kMixShape},
        {"mix without features",
         [](Args& a) {
             // The shape is right here, so empty feature lists fall to `kMixValues` rather than
             // `kMixShape`.
             a.mix = std::vector<MarketPanelFrame::Rows>(3, MarketPanelFrame::Rows{{}, {}});
         },
         kMixValues},
        {"mix widths differ",
         [](Args& a) {
             a.mix = std::vector<MarketPanelFrame::Rows>(3, MarketPanelFrame::Rows{{1.0}, {1.0}});
             (*a.mix)[2][1] = {1.0, 2.0};
         },
         kMixValues},
        {"mix holds inf",
         [](Args& a) {
             a.mix = std::vector<MarketPanelFrame::Rows>(3, MarketPanelFrame::Rows{{1.0}, {1.0}});
             (*a.mix)[1][0][0] = kInf;
         },
         kMixValues},
        {"prior of an unknown lane", [](Args& a) { a.priors = {prior("a", "z", 1.0)}; }, kPriors},
        {"prior weight -0.5", [](Args& a) { a.priors = {prior("a", "b", -0.5)}; }, kPriors},
        {"prior weight NaN", [](Args& a) { a.priors = {prior("a", "b", kNaN)}; }, kPriors},
        {"prior weight -0.0", [](Args& a) { a.priors = {prior("b", "b", -0.0)}; }, ""},
        {"prior without version", [](Args& a) { a.priors = {prior("a", "b", 1.0, "")}; }, kPriors},
        {"label between stamps",
         [](Args& a) {
             // Stamp 11 is observed, so the first label passes; 13 is not one of the stamps.
             a.labels = {label("a", 11), label("a", 13)};
         },
         kLabels},
        {"label of an unknown lane", [](Args& a) { a.labels = {label("c", 11)}; }, kLabels},
        {"label without version", [](Args& a) { a.labels = {label("a", 10, "")}; }, kLabels},
        {"repeated lane id",
         [](Args& a) {
             // This message has no constant of its own, since only this case and the ordering test
             // expect it.
             a.lane_ids = {"a", "a"};
         },
         kPrefix + "market frame lane ids must be unique"},
    };
    // Each case is streamed with its name so that a failure says which edit broke.
    for (const FrameCase& c : cases)
        EXPECT_EQ(build_error(c.edit), c.expected.empty() ? "<no SpatioTemporalError>" : c.expected)
            << c.name;
}

TEST(MarketPanelFrame, ReportsTheFirstFailingCheckInOrder) {
    // Dimensions before stamps, stamps before calendar, targets before pooling, priors before labels.
    EXPECT_EQ(build_error([](Args& a) {
                  // Shorter origins and a repeated stamp together still report the dimension
                  // error.
                  a.origin_ids.pop_back();
                  a.timestamps = {1, 1, 2};
              }),
              kDims);
    EXPECT_EQ(build_error([](Args& a) {
                  a.timestamps = {1, 1, 2};
                  a.calendar[0][0] = kInf;
              }),
              kStamps);
    EXPECT_EQ(build_error([](Args& a) {
                  a.calendar[0][0] = kInf;
                  // A zero primary is ignored while the calendar holds infinity.
                  a.primary[0][0] = 0.0;
              }),
              kCalendar);
    EXPECT_EQ(build_error([](Args& a) {
                  // Lane "a" has no observed value and no group, and a NaN coordinate is also
                  // present. The pooling message wins, so pooling is checked before coordinates.
                  for (auto& row : a.primary)
                      row[0] = kNaN;
                  a.coordinates[0][0] = kNaN;
              }),
              kPrefix + "lane 'a' has no observed primary values and no hierarchy group for partial pooling");
    EXPECT_EQ(build_error([](Args& a) {
                  a.coordinates[0][0] = kNaN;
                  // One mix row is a shape error, but the NaN coordinate is reported first.
                  a.mix = std::vector<MarketPanelFrame::Rows>(1);
              }),
              kCoordinates);
    EXPECT_EQ(build_error([](Args& a) {
                  // Both the prior and the label name the unknown lane "q", and only the prior
                  // error appears.
                  a.priors = {prior("a", "q", 1.0)};
                  a.labels = {label("q", 10)};
              }),
              kPriors);
    // A repeated lane id is refused only after every written check.
    EXPECT_EQ(build_error([](Args& a) {
                  // Stamp 99 is not observed, so the label rule fires before uniqueness of lane
                  // ids is checked.
                  a.lane_ids = {"a", "a"};
                  a.labels = {label("a", 99)};
              }),
              kLabels);
}

} // namespace
} // namespace zandrel::st

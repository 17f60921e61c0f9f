/*
 * Tests the shared half of LSTTN sharding: cutting a trainable state's five parameter groups into
 * an LsttnSharedState, writing it as compact JSON, reading it back tolerantly, and writing the
 * groups into a state with another node count. Round texts are built by hand with round_text, so
 * weights and base hashes can be any text, and are then read by parse_shared_rounds and
 * reduce_shard_rounds. The reduction sorts rounds by shard id, takes a weight-scaled mean of every
 * segment value, and keeps every other field from the smallest id. Refusal tests pin the exact
 * error text and check that the target is left unchanged. InterruptCheckGuard installs a global
 * check to show that reduction polls it.
 */
#include "geo_st/lsttn/lsttn_shared_state.h"

#include "../support.h"
#include "base/interrupt.h"
#include "geo_st/transformer/model/fingerprint.h"
#include "lsttn_fixture.h"
#include "json/value.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using testing::error_kind;
using testing::error_text;
using testing::lsttn_model;
using testing::lsttn_state;

// Segment names in the order from_trainable_state emits them, one for each parameter group.
const std::vector<std::string> kGroupNames = {"input_time", "attention", "routing_temporal",
                                              "periodic_fusion", "decoder"};

// Copies the half-open range [start, end) of v.
std::vector<double> range_of(const std::vector<double>& v, std::uint64_t start, std::uint64_t end) {
    return {v.begin() + static_cast<std::ptrdiff_t>(start), v.begin() + static_cast<std::ptrdiff_t>(end)};
}

// A two-group state text with every field set, for the reader's cases.
std::string with_segments(const std::string& segments) {
    // Every field is set and the segments text goes in last, so text appended to the result (as
    // ReadingErrors does) lands after the closing brace.
    return R"({"version":2,"architecture_fingerprint":18446744073709551615,"backbone_fingerprint":7,"hidden":1,)"
           R"("attention_heads":1,"periodicity":24,"recent_window":1,"context_window":2,"horizons":1,"experts":1,)"
           R"("graph_order":1,"steps":4,"target_mean":-1.5,"target_scale":0.25,"segments":)" +
           segments + "}";
}

// The weight is spliced in as raw text, so cases can give 1.0, null or 1e400 exactly as written.
std::string round_text(const std::string& shard_id, const std::string& weight, std::uint64_t base,
                       const LsttnSharedState& shared) {
    return R"({"version":1,"shard_id":")" + shard_id + R"(","objective_weight":)" + weight +
           R"(,"base_shared_hash":)" + std::to_string(base) + R"(,"shared":)" + shared.to_json() + "}";
}

// A shared state of two short segments with recognisable values.
LsttnSharedState two_segment_state(double offset) {
    // Fields left unset keep their defaults, which is why the written text shows 0 for
    // attention_heads and the other dimensions.
    LsttnSharedState s;
    s.architecture_fingerprint = 11;
    s.backbone_fingerprint = 12;
    s.hidden = 1;
    s.steps = 3;
    s.target_mean = 0.5;
    s.target_scale = 2.0;
    // With offset 4 the input_time values become parameters 5 and 2, first moments 4.5 and 0, and
    // second moments 8 and 8; the attention values all become 4.
    s.segments = {{"input_time", {1.0 + offset, -2.0 + offset}, {0.5 + offset, 0.0}, {4.0 + offset, 8.0}},
                  {"attention", {offset}, {offset}, {offset}}};
    return s;
}

TEST(LsttnSharedState, CutsTheFiveGroupsOfAState) {
    const TrainableGraphTransformerState state = lsttn_state();
    // -1.5 and 0.25 are stored unchanged as the state's target mean and scale.
    const LsttnSharedState shared = LsttnSharedState::from_trainable_state(state, -1.5, 0.25);
    EXPECT_EQ(shared.version, 2u);
    EXPECT_EQ(shared.architecture_fingerprint, state.architecture_fingerprint);
    EXPECT_EQ(shared.backbone_fingerprint, state.backbone_fingerprint);
    // The shared count comes from shared_steps, not from the total steps.
    EXPECT_EQ(shared.steps, state.shared_steps);
    EXPECT_EQ(shared.context_window, 2u);
    EXPECT_EQ(shared.periodicity, 24u);
    EXPECT_EQ(shared.target_mean, -1.5);
    EXPECT_EQ(shared.target_scale, 0.25);
    const auto groups = state.parameter_groups();
    ASSERT_EQ(shared.segments.size(), 5u);
    for (std::size_t g = 0; g < 5; ++g) {
        const LsttnSharedSegment& segment = shared.segments[g];
        EXPECT_EQ(segment.name, kGroupNames[g]);
        // All three vectors are cut over the same group range.
        EXPECT_EQ(segment.parameters, range_of(state.parameters, groups[g].start, groups[g].end));
        EXPECT_EQ(segment.first_moment, range_of(state.first_moment, groups[g].start, groups[g].end));
        EXPECT_EQ(segment.second_moment, range_of(state.second_moment, groups[g].start, groups[g].end));
    }
    // A state that does not fill its layout is refused rather than read past its end.
    TrainableGraphTransformerState short_state = state;
    // One element short in the second moment fails the layout check before anything is copied.
    short_state.second_moment.pop_back();
    EXPECT_EQ(error_text([&] { LsttnSharedState::from_trainable_state(short_state, 0.0, 1.0); }),
              "invalid graph temporal frame: trainable state vectors do not match the parameter layout");
}

TEST(LsttnSharedState, SegmentsAndRangeConcatenation) {
    const TrainableGraphTransformerState state = lsttn_state();
    // An empty group [3, 3) and a two-value group [1, 3).
    const ParameterGroup groups[] = {{"empty", 3, 3}, {"two", 1, 3}};
    const std::vector<LsttnSharedSegment> segments = shared_segments(groups, state);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0], (LsttnSharedSegment{"empty", {}, {}, {}}));
    // The values at indices 1 and 2 of lsttn_state's three vectors.
    EXPECT_EQ(segments[1], (LsttnSharedSegment{"two", {1.5, 2.5}, {-0.25, -0.5}, {0.25, 0.375}}));

    const std::vector<double> values = {0, 1, 2, 3, 4, 5, 6, 7};
    // [4, 4) is empty and adds nothing, so the result is 0, 1, 2 and then 5, 6.
    const ParameterRange ranges[] = {{0, 3}, {4, 4}, {5, 7}};
    EXPECT_EQ(concatenate_ranges(ranges, values), (std::vector<double>{0, 1, 2, 5, 6}));
    EXPECT_TRUE(concatenate_ranges({}, values).empty());
}

TEST(LsttnSharedState, CompactTextInRecordOrderReadsBackInEveryForm) {
    const LsttnSharedState state = two_segment_state(0.0);
    // No spaces, fields in record order, and floats always written with a fraction, such as 2.0
    // and 0.0.
    const std::string text = state.to_json();
    EXPECT_EQ(text,
              R"({"version":2,"architecture_fingerprint":11,"backbone_fingerprint":12,"hidden":1,)"
              R"("attention_heads":0,"periodicity":0,"recent_window":0,"context_window":0,"horizons":0,)"
              R"("experts":0,"graph_order":0,"steps":3,"target_mean":0.5,"target_scale":2.0,"segments":[)"
              R"({"name":"input_time","parameters":[1.0,-2.0],"first_moment":[0.5,0.0],)"
              R"("second_moment":[4.0,8.0]},)"
              R"({"name":"attention","parameters":[0.0],"first_moment":[0.0],"second_moment":[0.0]}]})");
    EXPECT_EQ(parse_lsttn_shared_state(text), state);
    // The hash of the record is the hash of exactly that text.
    EXPECT_EQ(compute_shared_state_hash(state), fingerprint_bytes(text));
    // The string_view overload hashes the given bytes, so hashing the record and hashing its text
    // agree.
    EXPECT_EQ(compute_shared_state_hash(state), compute_shared_state_hash(std::string_view(text)));

    // Keys in any order, unknown keys, the array forms and trailing whitespace.
    const std::string shuffled =
        R"({"segments":[["attention",[0],[0],[0]],{"second_moment":[4,8],"first_moment":[0.5,0],"name":)"
        R"("input_time","parameters":[1,-2],"note":{"x":[1]}}],"target_scale":2,"comment":"x","steps":3,)"
        R"("graph_order":0,"experts":0,"horizons":0,"context_window":0,"recent_window":0,"periodicity":0,)"
        R"("attention_heads":0,"hidden":1,"backbone_fingerprint":12,"architecture_fingerprint":11,)"
        R"("version":2,"target_mean":0.5} )";
    // Unknown keys are skipped, nested ones included; a segment may be an array of its four
    // fields, integers read as floats, and the trailing space is accepted.
    LsttnSharedState reordered = parse_lsttn_shared_state(shuffled);
    // Segments keep their written order, so the shuffled text must be swapped back before
    // comparing.
    std::swap(reordered.segments[0], reordered.segments[1]);
    EXPECT_EQ(reordered, state);
    // The whole record as a 15-element array in field order, followed by a newline.
    EXPECT_EQ(
        parse_lsttn_shared_state(R"([2,11,12,1,0,0,0,0,0,0,0,3,0.5,2,[["input_time",[1,-2],[0.5,0],[4,8]],)"
                                 R"(["attention",[0],[0],[0]]]])"
                                 "\n"),
        state);
    // A fingerprint over the whole 64-bit range reads exactly.
    EXPECT_EQ(parse_lsttn_shared_state(with_segments("[]")).architecture_fingerprint,
              18446744073709551615ULL);
}

TEST(LsttnSharedState, ReadingErrors) {
    // Each text comes with the reader's message as it appears after the serialization error
    // prefix.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"version":2})", "missing field `architecture_fingerprint` at line 1 column 13"},
        {with_segments(R"([],"segments":[])"), "duplicate field `segments` at line 1 column 285"},
        {R"({"version":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {R"({"version":2,"architecture_fingerprint":"7"})",
         "invalid type: string \"7\", expected u64 at line 1 column 43"},
        {R"({"version":2,"architecture_fingerprint":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 60"},
        {R"({"version":2,"architecture_fingerprint":1,"backbone_fingerprint":1,"hidden":16.0})",
         "invalid type: floating point `16.0`, expected usize at line 1 column 80"},
        {with_segments(R"([["input_time",[],[]]])"),
         "invalid length 3, expected struct LsttnSharedSegment with 4 elements at line 1 column 293"},
        {with_segments("[]") + "x", "trailing characters at line 1 column 276"},
        {"[2,1,1]", "invalid length 3, expected struct LsttnSharedState with 15 elements at line 1 column 7"},
        {"true", "invalid type: boolean `true`, expected struct LsttnSharedState at line 1 column 4"},
    };
    // The prefix is the same whatever kind of break the text has: a missing or duplicate field, an
    // out-of-range number, a wrong type or length, or trailing characters.
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { parse_lsttn_shared_state(c.text); }), "serialization error: " + c.message)
            << c.text;
    // An unfinished object is classed as a Serde error, not as an invalid frame.
    EXPECT_EQ(error_kind([] { parse_lsttn_shared_state("{"); }), SpatioTemporalErrorKind::Serde);

    // An integer reads into a float; null reads as NaN, so a state written with a non-finite value reads
    // back.
    EXPECT_EQ(parse_lsttn_shared_state(with_segments("[]")).target_scale, 0.25);
    LsttnSharedState non_finite = two_segment_state(0.0);
    // Infinity and NaN are both written as null, so both read back as NaN and the infinity does
    // not survive the round trip.
    non_finite.target_scale = std::numeric_limits<double>::infinity();
    non_finite.segments[0].parameters[1] = std::nan("");
    const LsttnSharedState back = parse_lsttn_shared_state(non_finite.to_json());
    EXPECT_TRUE(std::isnan(back.target_scale));
    EXPECT_TRUE(std::isnan(back.segments[0].parameters[1]));
}

TEST(ApplySharedState, WritesTheGroupsIntoAStateOfAnotherNodeCount) {
    TrainableGraphTransformerState source = lsttn_state(2);
    // Negated so that copied values differ from the target's own.
    for (double& v : source.parameters)
        v = -v;
    source.shared_steps = 40;
    const LsttnSharedState shared = LsttnSharedState::from_trainable_state(source, 0.0, 1.0);

    // Three nodes instead of two: the shared group sizes still match, while the local ranges are
    // laid out for three.
    TrainableGraphTransformerState target = lsttn_state(3);
    const TrainableGraphTransformerState before = target;
    apply_shared_state(target, shared);
    const auto groups = target.parameter_groups();
    for (std::size_t g = 0; g < 5; ++g)
        EXPECT_EQ(range_of(target.parameters, groups[g].start, groups[g].end), shared.segments[g].parameters);
    // Local ranges keep their parameters and moments.
    for (const auto& [start, end] : target.local_ranges()) {
        EXPECT_EQ(range_of(target.parameters, start, end), range_of(before.parameters, start, end));
        EXPECT_EQ(range_of(target.second_moment, start, end), range_of(before.second_moment, start, end));
    }
    // shared_steps is taken from the shared state's steps, 40.
    EXPECT_EQ(target.shared_steps, 40u);
    EXPECT_EQ(target.steps, 40u); // the largest of 9, 40 and 5
    // local_steps is left alone.
    EXPECT_EQ(target.local_steps, 5u);

    target = before;
    // When the local count is the largest, steps follows it instead.
    target.local_steps = 70;
    apply_shared_state(target, shared);
    EXPECT_EQ(target.steps, 70u);
}

TEST(ApplySharedState, RefusesWhatDoesNotFitAndChangesNothing) {
    const TrainableGraphTransformerState state = lsttn_state();
    const LsttnSharedState good = LsttnSharedState::from_trainable_state(state, 0.0, 1.0);
    const std::string architecture =
        "invalid graph temporal frame: shared LSTTN state is incompatible with the shard architecture";
    const std::string count = "invalid graph temporal frame: shared LSTTN state has an invalid segment count";
    const auto segment = [](const std::string& name) {
        return "invalid graph temporal frame: shared LSTTN segment " + name + " is incompatible";
    };
    // Checks run in this order: version, backbone and dimensions first; then the segment count;
    // then each segment in order, naming the first bad one. Swapping 1 and 2 therefore names
    // attention, the segment now at index 1.
    const struct {
        std::string what;
        void (*change)(LsttnSharedState&);
        std::string message;
    } cases[] = {
        {"version 3", [](LsttnSharedState& s) { s.version = 3; }, architecture},
        {"backbone", [](LsttnSharedState& s) { s.backbone_fingerprint = 1; }, architecture},
        {"graph order", [](LsttnSharedState& s) { s.graph_order = 2; }, architecture},
        {"four segments", [](LsttnSharedState& s) { s.segments.pop_back(); }, count},
        {"six segments", [](LsttnSharedState& s) { s.segments.push_back(s.segments[0]); }, count},
        {"swapped", [](LsttnSharedState& s) { std::swap(s.segments[1], s.segments[2]); },
         segment("attention")},
        {"short moment", [](LsttnSharedState& s) { s.segments[3].second_moment.pop_back(); },
         segment("periodic_fusion")},
        {"long values", [](LsttnSharedState& s) { s.segments[4].parameters.push_back(1.0); },
         segment("decoder")},
    };
    for (const auto& c : cases) {
        LsttnSharedState shared = good;
        // Shifting every shared value by 100 makes any partial copy show up in the parameter check
        // below.
        for (LsttnSharedSegment& s : shared.segments)
            for (double& v : s.parameters)
                v += 100.0;
        c.change(shared);
        TrainableGraphTransformerState target = state;
        EXPECT_EQ(error_text([&] { apply_shared_state(target, shared); }), c.message) << c.what;
        // Segments before the failing one are not left half-copied.
        EXPECT_EQ(target.parameters, state.parameters) << c.what;
        EXPECT_EQ(target.shared_steps, state.shared_steps) << c.what;
    }
}

TEST(ParseSharedRounds, KeepsInputOrderAndStopsAtTheFirstBadText) {
    const LsttnSharedState shared = two_segment_state(0.0);
    // Ids given in reverse alphabetical order show that parsing keeps the input order and does not
    // sort.
    const std::vector<std::string> texts = {round_text("b", "1", 0, shared), round_text("a", "2", 0, shared)};
    const std::vector<LsttnSharedRound> rounds = parse_shared_rounds(texts);
    ASSERT_EQ(rounds.size(), 2u);
    EXPECT_EQ(rounds[0].shard_id, "b");
    EXPECT_EQ(rounds[1].shard_id, "a");
    EXPECT_EQ(rounds[1].objective_weight, 2.0);
    EXPECT_EQ(rounds[1].shared, shared);

    // The third text is broken too, at another place: only the second one's error is reported.
    const std::vector<std::string> broken = {texts[0], R"({"version":1,"shard_id":7})", "[1,"};
    EXPECT_EQ(error_text([&] { parse_shared_rounds(broken); }),
              "serialization error: invalid type: integer `7`, expected a string at line 1 column 25");
}

TEST(ReduceShardRounds, WeightedMeanInShardOrder) {
    const LsttnSharedState a = two_segment_state(0.0);
    LsttnSharedState b = two_segment_state(4.0);
    b.steps = 99;
    b.target_mean = 7.0;
    // Weights 1 and 3: a x 1 / 4 + b x 3 / 4, worked out by hand for these values.
    const std::vector<std::string> texts = {round_text("shard-b", "3", 5, b),
                                            round_text("shard-a", "1.0", 5, a)};
    LsttnSharedState expected = a; // the base: the smaller id
    expected.segments[0] = {"input_time", {4.0, 1.0}, {3.5, 0.0}, {7.0, 8.0}};
    expected.segments[1] = {"attention", {3.0}, {3.0}, {3.0}};
    // 5 is the base hash every round must name; b's steps 99 and mean 7 do not reach the result.
    const std::string reduced = reduce_shard_rounds(texts, 5);
    EXPECT_EQ(reduced, expected.to_json());

    // Any order gives the same bytes; a shorter id sorts before a longer one with the same beginning.
    const std::vector<std::string> swapped = {texts[1], texts[0]};
    EXPECT_EQ(reduce_shard_rounds(swapped, 5), reduced);
    // shard-a still sorts first, so a stays the base and the bytes are unchanged.
    const std::vector<std::string> prefixed = {round_text("shard-aa", "3", 5, b),
                                               round_text("shard-a", "1", 5, a)};
    EXPECT_EQ(reduce_shard_rounds(prefixed, 5), reduced);

    // Each term is a product then a division: 0.1 x 3 / 4 + 0.7 x 1 / 4, in shard order.
    LsttnSharedState c = two_segment_state(0.0), d = two_segment_state(0.0);
    c.segments[1].parameters = {0.1};
    d.segments[1].parameters = {0.7};
    // y is listed first but x sorts first, so x's term is added first.
    const std::vector<std::string> terms = {round_text("y", "1", 0, d), round_text("x", "3", 0, c)};
    const LsttnSharedState merged = parse_lsttn_shared_state(reduce_shard_rounds(terms, 0));
    const double x_term = (0.1 * 3.0) / 4.0, y_term = (0.7 * 1.0) / 4.0;
    EXPECT_EQ(merged.segments[1].parameters[0], x_term + y_term);

    // One round of weight 1 reduces to its own state; of weight 3 each value becomes (v x 3) / 3.
    EXPECT_EQ(reduce_shard_rounds(std::vector<std::string>{round_text("s", "1", 0, a)}, 0), a.to_json());
    const LsttnSharedState single = parse_lsttn_shared_state(
        reduce_shard_rounds(std::vector<std::string>{round_text("s", "3", 0, c)}, 0));
    // The product and the division are still done when there is only one round.
    EXPECT_EQ(single.segments[1].parameters[0], (0.1 * 3.0) / 3.0);
}

// Declared only here, so an exception of this type can only come from the installed check.
struct Stop {};
// Counts calls of the counting check; reset before it is installed.
std::atomic<std::uint64_t> g_checks{0};

// Installs a stand-in Ctrl-C check for the life of the object.
class InterruptCheckGuard {
public:
    // Puts the check into the global for the guard's lifetime.
    explicit InterruptCheckGuard(InterruptCheck check) { g_interrupt_check.store(check); }
    // Clears the global so that later code runs with no check.
    ~InterruptCheckGuard() { g_interrupt_check.store(nullptr); }
    // Not copyable, so exactly one object clears the global.
    InterruptCheckGuard(const InterruptCheckGuard&) = delete;
    InterruptCheckGuard& operator=(const InterruptCheckGuard&) = delete;
};

TEST(ReduceShardRounds, LooksForCtrlCBetweenRoundsAndWhileAveraging) {
    // Many rounds of one long segment: reading them and averaging every value over them are both long work.
    LsttnSharedState shared = two_segment_state(0.0);
    // A single segment of 1024 values, repeated in each of 1024 rounds.
    shared.segments = {{"input_time", std::vector<double>(1024, 0.5), std::vector<double>(1024, 0.25),
                        std::vector<double>(1024, 1.0)}};
    std::vector<std::string> texts;
    for (int r = 0; r < 1024; ++r)
        texts.push_back(round_text("s" + std::to_string(r), "1", 0, shared));
    g_checks = 0;
    {
        // The + turns the captureless lambda into a plain function pointer, which is what the
        // guard takes.
        InterruptCheckGuard counting(+[] { ++g_checks; });
        // Equal rounds of equal weight average to themselves (each term a power-of-two fraction, sums exact).
        EXPECT_EQ(reduce_shard_rounds(texts, 0), shared.to_json());
    }
    EXPECT_GT(g_checks.load(), texts.size()); // one per round read, then more while averaging
    // Stays installed until the end of the test; the reduction's first poll throws Stop out of it.
    InterruptCheckGuard pending(+[] { throw Stop{}; });
    EXPECT_THROW(reduce_shard_rounds(texts, 0), Stop);
}

TEST(ReduceShardRounds, RefusesRoundsThatDoNotBelongTogether) {
    const LsttnSharedState a = two_segment_state(0.0);
    const std::string frozen =
        "invalid graph temporal frame: LSTTN shared rounds do not share a valid frozen base";
    const std::string incompatible =
        "invalid graph temporal frame: LSTTN shared rounds are architecturally incompatible";
    // Builds a round with id z, weight 1 and base 5 from a changed copy of a; z sorts after a, so
    // a stays the base.
    const auto changed = [&](void (*change)(LsttnSharedState&)) {
        LsttnSharedState s = a;
        change(s);
        return round_text("z", "1", 5, s);
    };
    std::string version_two = round_text("b", "1", 5, a);
    // Changes the round's own version, 11 characters, which the text places before the shared
    // state's version 2.
    version_two.replace(version_two.find(R"("version":1)"), 11, R"("version":2)");
    const std::string good = round_text("a", "1", 5, a);
    // Weight, base hash and round version failures all share the frozen-base message; unreadable
    // numbers or texts give serialization errors; any shape or dimension difference from the base
    // gives the incompatible message.
    const struct {
        std::string what;
        std::vector<std::string> texts;
        std::string message;
    } cases[] = {
        {"no rounds",
         {},
         "invalid graph temporal frame: LSTTN shared round reduction requires at least one round"},
        {"weight 0", {good, round_text("b", "0", 5, a)}, frozen},
        {"weight -1", {good, round_text("b", "-1", 5, a)}, frozen},
        {"weight null", {good, round_text("b", "null", 5, a)}, frozen},
        {"another base", {good, round_text("b", "1", 6, a)}, frozen},
        {"round version 2", {good, version_two}, frozen},
        {"weight 1e400",
         {good, round_text("b", "1e400", 5, a)},
         "serialization error: number out of range at line 1 column 52"},
        {"unreadable", {good, "{"}, "serialization error: EOF while parsing an object at line 1 column 1"},
        {"equal ids",
         {good, round_text("a", "2", 5, two_segment_state(1.0))},
         "invalid graph temporal frame: LSTTN shared round contains duplicate shard identities"},
        {"shorter segment",
         {good, changed([](LsttnSharedState& s) { s.segments[0].first_moment.pop_back(); })},
         incompatible},
        {"longer segment",
         {good, changed([](LsttnSharedState& s) { s.segments[1].parameters.push_back(0); })},
         incompatible},
        {"segment name",
         {good, changed([](LsttnSharedState& s) { s.segments[1].name = "decoder"; })},
         incompatible},
        {"segment count", {good, changed([](LsttnSharedState& s) { s.segments.pop_back(); })}, incompatible},
        {"architecture",
         {good, changed([](LsttnSharedState& s) { s.architecture_fingerprint = 1; })},
         incompatible},
        {"dimension", {good, changed([](LsttnSharedState& s) { s.experts = 2; })}, incompatible},
        {"state version", {good, changed([](LsttnSharedState& s) { s.version = 3; })}, incompatible},
    };
    // Every case expects base 5.
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { reduce_shard_rounds(c.texts, 5); }), c.message) << c.what;

    // A round whose base is larger (not shorter) than the others' is refused the same way, whichever is base.
    LsttnSharedState longer = a;
    // This time the larger state has id a and is itself the base, the opposite of the changed
    // cases above.
    longer.segments[0].parameters.push_back(9.0);
    EXPECT_EQ(error_text([&] {
                  reduce_shard_rounds(
                      std::vector<std::string>{round_text("a", "1", 5, longer), round_text("b", "1", 5, a)},
                      5);
              }),
              incompatible);

    // An infinite weight is written as null and refused with the frozen-base message.
    LsttnSharedRound infinite;
    infinite.shard_id = "b";
    // to_json writes the infinity as null, so this round reads back like the weight null case.
    infinite.objective_weight = std::numeric_limits<double>::infinity();
    infinite.base_shared_hash = 5;
    infinite.shared = a;
    EXPECT_EQ(error_text([&] {
                  reduce_shard_rounds(std::vector<std::string>{good, infinite.to_json()}, 5);
              }),
              frozen);
}

TEST(PrepareShardWarmStart, ResetsAMatchingModelForAnotherShard) {
    const LsttnShardIdentity identity{"b", "e", "u", "n", "c", "p", 1};
    // The policy object holds four of the identity's fields under its own keys.
    const std::uint64_t policy = fingerprint_json_value(json::Value::sorted(
        {{"equipment_category", "e"}, {"node_registry", "n"}, {"shard_policy", "p"}, {"target_unit", "u"}}));
    // The value is pinned, so any change to how the policy is hashed fails here first.
    EXPECT_EQ(policy, 16343651905761437931ULL);
    EXPECT_EQ(compute_warm_start_policy_fingerprint(identity), policy);

    PaperGraphTransformerForecaster model = lsttn_model();
    // A matching policy, so the warm start is allowed.
    model.trainable_state->warm_start_policy_fingerprint = policy;
    const TrainableGraphTransformerState before = *model.trainable_state;
    // The identity in array form: fields in record order with the epoch last.
    prepare_shard_warm_start(model, R"(["b","e","u","n","c","p",1])");
    const TrainableGraphTransformerState& after = *model.trainable_state;
    EXPECT_EQ(after.parameters, before.parameters);
    // The optimiser moments and all three counters restart from zero, while the parameters stay.
    EXPECT_EQ(after.first_moment, std::vector<double>(before.first_moment.size(), 0.0));
    EXPECT_EQ(after.second_moment, std::vector<double>(before.second_moment.size(), 0.0));
    EXPECT_EQ(after.steps, 0u);
    EXPECT_EQ(after.shared_steps, 0u);
    EXPECT_EQ(after.local_steps, 0u);
    // The shard data binding is cleared so that the state is accepted on new shard data;
    // architecture, backbone and policy stay.
    EXPECT_EQ(after.shard_data_fingerprint, 0u);
    EXPECT_EQ(after.architecture_fingerprint, before.architecture_fingerprint);
    EXPECT_EQ(after.backbone_fingerprint, before.backbone_fingerprint);
    EXPECT_EQ(after.warm_start_policy_fingerprint, policy);
    // Scale 1 and normalized zero 0: the state carries no normalisation after the reset.
    EXPECT_EQ(after.target_scale, 1.0);
    EXPECT_EQ(after.normalized_zero, 0.0);
    // Another backbone or epoch does not enter the policy.
    model.trainable_state = before;
    // Only the backbone and the epoch differ from the policy's fields, so this identity is
    // accepted.
    prepare_shard_warm_start(model, R"(["other","e","u","n","c","p",9])");
    EXPECT_EQ(model.trainable_state->steps, 0u);
}

TEST(PrepareShardWarmStart, RefusesAndChangesNothing) {
    const std::string identity = R"(["b","e","u","n","c","p",1])";
    const std::string mismatch =
        "invalid graph temporal frame: LSTTN warm start rejects an objective or node-policy mismatch";
    // Policy 0 is what a fit without an identity leaves, so it matches no identity; a different
    // node registry changes the policy; identities missing a field fail while being parsed.
    const struct {
        std::string what;
        std::uint64_t policy;
        std::string identity;
        std::string message;
    } cases[] = {
        {"fitted without identity", 0, identity, mismatch},
        {"another node registry", 16343651905761437931ULL, R"(["b","e","u","other","c","p",1])", mismatch},
        {"empty identity", 16343651905761437931ULL, "{}",
         "invalid graph temporal frame: invalid LSTTN shard identity: missing field `backbone_id` at line 1 "
         "column "
         "2"},
        {"only backbone", 16343651905761437931ULL, R"({"backbone_id":"b"})",
         "invalid graph temporal frame: invalid LSTTN shard identity: missing field `equipment_category` at "
         "line 1 "
         "column 19"},
        {"no epoch", 16343651905761437931ULL,
         R"({"backbone_id":"b","equipment_category":"e","target_unit":"u","node_registry_fingerprint":"n",)"
         R"("graph_cutoff":"c","shard_policy_fingerprint":"p"})",
         "invalid graph temporal frame: invalid LSTTN shard identity: missing field `epoch` at line 1 column "
         "144"},
    };
    for (const auto& c : cases) {
        PaperGraphTransformerForecaster model = lsttn_model();
        model.trainable_state->warm_start_policy_fingerprint = c.policy;
        const TrainableGraphTransformerState before = *model.trainable_state;
        EXPECT_EQ(error_text([&] { prepare_shard_warm_start(model, c.identity); }), c.message) << c.what;
        // After every refusal the moments, the step count and the target scale are unchanged.
        EXPECT_EQ(model.trainable_state->first_moment, before.first_moment) << c.what;
        EXPECT_EQ(model.trainable_state->steps, before.steps) << c.what;
        EXPECT_EQ(model.trainable_state->target_scale, before.target_scale) << c.what;
    }
    PaperGraphTransformerForecaster unfitted = lsttn_model();
    // A model with no trainable state at all.
    unfitted.trainable_state.reset();
    EXPECT_EQ(error_text([&] { prepare_shard_warm_start(unfitted, identity); }),
              "model must be fit before prediction");
    // The identity is read before the model is looked at.
    EXPECT_EQ(error_kind([&] { prepare_shard_warm_start(unfitted, "{}"); }),
              SpatioTemporalErrorKind::InvalidFrame);
}

} // namespace
} // namespace zandrel::st

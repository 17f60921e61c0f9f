/*
 * Tests how a trainable graph-transformer state and the forecaster record that holds it are read
 * and written as JSON, saved to and loaded from files, and summarised in two report documents.
 * Helpers build a small, consistent fitted model whose vectors are sized by the state's own
 * layout. Tests write it in compact or pretty form, read it back, and compare exact texts and
 * error messages, including line and column positions. A state has a full form and a shard-local
 * form whose local_parameter_ranges list the kept index ranges; expand and retain convert between
 * the two. Compatibility checks run after reading and before writing, so a record that fails them
 * is never written to a file.
 */
#include "geo_st/transformer/model/graph_transformer_json.h"

#include "../support.h"
#include "base/allocation.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using testing::error_kind;
using testing::error_text;

// Expected whenever a dimension or vector length of the record disagrees with its trainable state.
// The compatibility cases and the failed save both compare against it.
const std::string kIncompatible =
    "invalid graph temporal frame: paper graph-transformer artifact is incompatible with the current native "
    "architecture; refit and save the model with this Zandrel version";
// Expected when a fitted record holds time features but its roles lack time_of_day. The "roles and
// hidden" case shows this message wins over a dimension mismatch.
const std::string kNoTimeOfDay = "invalid graph temporal frame: artifact contains LSTTN covariates without a "
                                 "declared time_of_day role; refit with this Zandrel version";
// Expected from expand_local_parameters for every malformed range list and for moment vectors of
// unequal length.
const std::string kCompactIncompatible =
    "invalid graph temporal frame: compact shard-local LSTTN state is incompatible";

// The thirteen required keys of a state with empty vectors.
const std::string kRequiredStateKeys =
    R"("parameters":[],"first_moment":[],"second_moment":[],"steps":3,"nodes":2,"hidden":1,"attention_heads":1,)"
    R"("periodicity":24,"recent_window":1,"context_window":2,"horizons":1,"experts":1,"graph_order":1)";

// Reads inside with_spatio_temporal_errors so that a failed parse surfaces as the error whose text
// and kind the testing helpers capture, e.g. "serialization error: missing field ...".
TrainableGraphTransformerState read_state(const std::string& text) {
    return with_spatio_temporal_errors([&] { return json::read_text<TrainableGraphTransformerState>(text); });
}

// The compact layout has no whitespace, so tests can compare whole texts character for character.
std::string state_text(const TrainableGraphTransformerState& state) {
    return json::write_text(state, json::Layout::Compact);
}

// A state of two nodes with every dimension 1 and distinct values everywhere.
TrainableGraphTransformerState small_state() {
    TrainableGraphTransformerState s;
    s.nodes = 2;
    s.hidden = 1;
    s.attention_heads = 1;
    s.periodicity = 24;
    s.recent_window = 1;
    s.context_window = 2;
    s.horizons = 1;
    s.experts = 1;
    s.graph_order = 1;
    // Vector lengths come from the layout, so they match it for any dimensions. Values differ at
    // every index, so a misplaced index shows up: parameter i is 0.5 + i and is never zero, first
    // moment i is -0.25·i, and second moment i is 1e-3·(i + 1).
    const std::uint64_t count = s.layout().parameter_count();
    for (std::uint64_t i = 0; i < count; ++i) {
        s.parameters.push_back(0.5 + static_cast<double>(i));
        s.first_moment.push_back(-0.25 * static_cast<double>(i));
        s.second_moment.push_back(1e-3 * static_cast<double>(i + 1));
    }
    s.steps = 9;
    s.shared_steps = 4;
    s.local_steps = 5;
    // 2^64 − 1 and 2^63 + 1 sit at the top of the unsigned range, so a round trip through text
    // shows that no bit is lost to a signed or floating conversion.
    s.architecture_fingerprint = 18446744073709551615ULL;
    s.backbone_fingerprint = 9223372036854775809ULL;
    s.shard_data_fingerprint = 1;
    s.warm_start_policy_fingerprint = 2;
    s.periodic_short_lag = 1;
    s.target_scale = 2.5;
    s.normalized_zero = -0.4;
    return s;
}

// Every part agrees with small_state: two node ids for nodes 2, lookback 2 for context_window 2,
// hidden 1, heads 1, three history rows of two values, three time-feature rows, an owner mask of
// two and a time_of_day role. Each compatibility case breaks exactly one of these agreements.
PaperGraphTransformerForecaster fitted_model() {
    PaperGraphTransformerForecaster m;
    m.config.profile = PaperGraphTransformerProfile::LongShortFusion;
    m.config.lookback = 2;
    m.config.hidden_size = 1;
    m.config.attention_heads = 1;
    m.config.recent_window = 1;
    m.config.backend = {"cpu", "cpu", {"cpu", "metal"}};
    m.node_ids = {"n0", "n1"};
    m.frequency = "hourly";
    m.horizon = 1;
    // Three row offsets, two column indices and two weights. Node 0 links to node 1 and node 1 to
    // node 0, which makes seven stored numbers for memory telemetry.
    m.adjacency = CsrAdjacency{{0, 1, 2}, {1, 0}, {0.5, 1.0}};
    m.trainable_state = small_state();
    // The values -1.25, 1e-7 and 0.0 check number formatting; the expected text shows 1e-7 kept in
    // exponent form.
    m.history = {{0.5, -1.25}, {2.0, 1e-7}, {3.0, 0.0}};
    m.history_time_features = std::vector<std::vector<double>>{{0.0, 0.0}, {0.25, 0.25}, {0.5, 0.5}};
    m.covariate_roles = std::vector<std::string>{"load", "time_of_day"};
    m.owner_mask = {true, false};
    m.fit_activation_tape_bytes = 1024;
    m.fit_frozen_patch_cache_bytes = 16;
    m.target_mean = 1.5;
    m.target_scale = 0.75;
    return m;
}

// Uses the checked writer, unlike json::write_text, which the compatibility test calls to get text
// past the check.
std::string compact(const PaperGraphTransformerForecaster& m) {
    return paper_graph_transformer_to_json(m, json::Layout::Compact);
}

TEST(TrainableStateRecord, RequiredKeysAloneReadWithDefaults) {
    const TrainableGraphTransformerState s = read_state("{" + kRequiredStateKeys + "}");
    EXPECT_EQ(s.steps, 3u);
    // Summing the seven defaulted unsigned fields checks in one expression that each read as zero.
    EXPECT_EQ(s.shared_steps + s.local_steps + s.architecture_fingerprint + s.backbone_fingerprint +
                  s.shard_data_fingerprint + s.warm_start_policy_fingerprint + s.periodic_short_lag,
              0u);
    EXPECT_EQ(s.target_scale, 1.0);
    EXPECT_EQ(s.normalized_zero, 0.0);
    EXPECT_FALSE(s.local_parameter_ranges.has_value());
    EXPECT_EQ(s.graph_order, 1u);

    // A null list of ranges is the full form too, and writing leaves the key out.
    const TrainableGraphTransformerState nulled =
        read_state("{" + kRequiredStateKeys + R"(,"local_parameter_ranges":null})");
    EXPECT_FALSE(nulled.local_parameter_ranges.has_value());
    // The writer emits every non-optional field, defaulted ones included, in declaration order,
    // and leaves out local_parameter_ranges when it holds no value.
    EXPECT_EQ(
        state_text(nulled),
        R"({"parameters":[],"first_moment":[],"second_moment":[],"steps":3,"shared_steps":0,"local_steps":0,)"
        R"("architecture_fingerprint":0,"backbone_fingerprint":0,"shard_data_fingerprint":0,)"
        R"("warm_start_policy_fingerprint":0,"nodes":2,"hidden":1,"attention_heads":1,"periodicity":24,)"
        R"("recent_window":1,"context_window":2,"horizons":1,"experts":1,"graph_order":1,)"
        R"("periodic_short_lag":0,"target_scale":1.0,"normalized_zero":0.0})");
    // The text {"parameters":[]} is 17 characters long, so the missing field is reported at its
    // closing brace, column 17.
    EXPECT_EQ(error_text([] { read_state(R"({"parameters":[]})"); }),
              "serialization error: missing field `first_moment` at line 1 column 17");
}

TEST(TrainableStateRecord, FingerprintsUseTheWholeUnsignedRange) {
    // Builds the required keys followed by a backbone_fingerprint, so only the fingerprint's text
    // changes between cases.
    const auto with_fingerprint = [](const std::string& value) {
        return "{" + kRequiredStateKeys + R"(,"backbone_fingerprint":)" + value + "}";
    };
    const TrainableGraphTransformerState top = read_state(with_fingerprint("18446744073709551615"));
    EXPECT_EQ(top.backbone_fingerprint, 18446744073709551615ULL);
    EXPECT_NE(state_text(top).find(R"("backbone_fingerprint":18446744073709551615,)"), std::string::npos);
    EXPECT_EQ(read_state(state_text(top)).backbone_fingerprint, 18446744073709551615ULL);

    // One past the range reads as a float, which no integer field takes.
    EXPECT_EQ(
        error_text([&] { read_state(with_fingerprint("18446744073709551616")); }),
        "serialization error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
        "column 243");
    // Only the prefix is compared here because the column is not pinned.
    const std::string negative = error_text([&] { read_state(with_fingerprint("-1")); });
    EXPECT_EQ(negative.rfind("serialization error: invalid value: integer `-1`, expected u64 at line 1", 0),
              0u)
        << negative;
    // The text also lacks hidden and the later required keys, yet the error names the -1. A value
    // is rejected as soon as it is read, before any missing-field check.
    const std::string negative_nodes = error_text(
        [] { read_state(R"({"parameters":[],"first_moment":[],"second_moment":[],"steps":0,"nodes":-1})"); });
    EXPECT_EQ(
        negative_nodes.rfind("serialization error: invalid value: integer `-1`, expected usize at line 1", 0),
        0u)
        << negative_nodes;
}

// The array form is positional, with 23 slots in the same order as the object keys above. A
// 19-value array ends at graph_order; periodic_short_lag, target_scale, normalized_zero and the
// ranges follow.
TEST(TrainableStateRecord, ArrayFormAndRangePairs) {
    // Nineteen values: the last four take their defaults.
    const TrainableGraphTransformerState s =
        read_state(R"([[1.5],[0],[0],4,0,0,0,0,0,0,2,1,1,24,1,2,1,1,1])");
    EXPECT_EQ(s.parameters, std::vector<double>{1.5});
    EXPECT_EQ(s.steps, 4u);
    EXPECT_EQ(s.graph_order, 1u);
    EXPECT_EQ(s.target_scale, 1.0);
    EXPECT_FALSE(s.local_parameter_ranges.has_value());

    struct Case {
        std::string text, message;
    };
    // The reported length counts defaultable slots reading passed. Four values stop before the six
    // defaulted counters and fingerprints, so nodes, the 11th slot, is the first missing one and
    // the length reads 10. Three values stop at steps, which has no default, so the length reads
    // 3. Each range must be a two-element array; a third element gives trailing characters.
    const std::vector<Case> cases = {
        {"[[],[],[],0]",
         "invalid length 10, expected struct TrainableGraphTransformerState with 23 elements"},
        {"[[],[],[],0,0,0,0]",
         "invalid length 10, expected struct TrainableGraphTransformerState with 23 elements"},
        {"[[],[],[]]", "invalid length 3, expected struct TrainableGraphTransformerState with 23 elements"},
        {"[[],[],[],0,0,0,0,0,0,0,2,1,1,24,1,2,1,1]",
         "invalid length 18, expected struct TrainableGraphTransformerState with 23 elements"},
        {"[[],[],[],0,0,0,0,0,0,0,2,1,1,24,1,2,1,1,1,0,1.0,0.0,null,7]", "trailing characters"},
        {"[[],[],[],0,0,0,0,0,0,0,2,1,1,24,1,2,1,1,1,0,1.0,0.0,[[1]]]",
         "invalid length 1, expected a tuple of size 2"},
        {"[[],[],[],0,0,0,0,0,0,0,2,1,1,24,1,2,1,1,1,0,1.0,0.0,[[1,2,3]]]", "trailing characters"},
        {"[[],[],[],0,0,0,0,0,0,0,2,1,1,24,1,2,1,1,1,0,1.0,0.0,[5]]",
         "invalid type: integer `5`, expected a tuple of size 2"},
        {"null", "invalid type: null, expected struct TrainableGraphTransformerState"},
        {R"({"parameters":3})", "invalid type: integer `3`, expected a sequence"},
    };
    for (const Case& c : cases) {
        const std::string text = error_text([&] { read_state(c.text); });
        // Only the prefix is compared because the column differs from case to case.
        EXPECT_EQ(text.rfind("serialization error: " + c.message + " at line 1 column ", 0), 0u) << text;
    }
}

TEST(TrainableStateRecord, ShardLocalFormExpandsWithZerosElsewhere) {
    TrainableGraphTransformerState s = small_state();
    const std::uint64_t count = s.layout().parameter_count();
    // The ranges below reach index 12, so the layout must be longer than that.
    ASSERT_GT(count, 12u);
    s.parameters = {1, 2, 3, 4, 5, 6};
    s.first_moment = {-1, -2, -3, -4, -5, -6};
    s.second_moment = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    // Six stored values cover 4 + 2 positions: indices 0–3 take values 1–4 and indices 10–11 take
    // values 5–6.
    s.local_parameter_ranges = std::vector<ParameterRange>{{0, 4}, {10, 12}};
    TrainableGraphTransformerState expanded = s;
    // Expanding a copy leaves s in local form for the cases further down.
    expand_local_parameters(expanded);
    EXPECT_FALSE(expanded.local_parameter_ranges.has_value());
    std::vector<double> parameters(count, 0.0), second(count, 0.0);
    for (const auto& [at, value, moment] : std::vector<std::tuple<std::size_t, double, double>>{
             {0, 1, 0.1}, {1, 2, 0.2}, {2, 3, 0.3}, {3, 4, 0.4}, {10, 5, 0.5}, {11, 6, 0.6}}) {
        parameters[at] = value;
        second[at] = moment;
    }
    EXPECT_EQ(expanded.parameters, parameters);
    // The first moment is checked at one kept index (11 holds -6) and one gap index (4 holds
    // zero).
    EXPECT_EQ(expanded.first_moment[11], -6.0);
    EXPECT_EQ(expanded.first_moment[4], 0.0);
    EXPECT_EQ(expanded.second_moment, second);

    struct Case {
        std::vector<ParameterRange> ranges;
        std::size_t length;
    };
    // Each length equals the sum of its range lengths, except in the case whose comment says they
    // do not add up. In the reversed pair, (2 − 6) wraps to 2^64 − 4, and adding 6 wraps back to
    // 2.
    const std::vector<Case> refused = {
        {{{5, 5}}, 0},                 // empty range
        {{{4, 2}}, 0},                 // reversed
        {{{6, 2}, {0, 6}}, 2},         // reversed, lengths would add up through wrap-around
        {{{0, 4}, {10, 12}}, 5},       // lengths do not add up
        {{{count - 1, count + 1}}, 2}, // beyond the layout
    };
    for (const Case& c : refused) {
        TrainableGraphTransformerState bad = small_state();
        bad.parameters.assign(c.length, 1.0);
        bad.first_moment.assign(c.length, 1.0);
        bad.second_moment.assign(c.length, 1.0);
        bad.local_parameter_ranges = c.ranges;
        EXPECT_EQ(error_text([&] { expand_local_parameters(bad); }), kCompactIncompatible);
    }
    // Vectors of unequal length.
    TrainableGraphTransformerState uneven = s;
    uneven.second_moment.pop_back();
    EXPECT_EQ(error_text([&] { expand_local_parameters(uneven); }), kCompactIncompatible);

    // Dimensions no machine could hold are refused before anything is allocated.
    for (const std::uint64_t nodes : {std::uint64_t{1} << 39, std::uint64_t{1} << 62}) {
        TrainableGraphTransformerState huge = s;
        huge.nodes = nodes;
        // AllocationError leaves the state untouched: the ranges are still present and only six
        // parameters remain.
        EXPECT_THROW(expand_local_parameters(huge), AllocationError) << nodes;
        EXPECT_TRUE(huge.local_parameter_ranges.has_value());
        EXPECT_EQ(huge.parameters.size(), 6u);
    }
}

TEST(TrainableStateRecord, RetainKeepsTheGapsBetweenSharedGroups) {
    const TrainableGraphTransformerState full = small_state();
    TrainableGraphTransformerState local = full;
    retain_local_parameters(local);
    ASSERT_TRUE(local.local_parameter_ranges.has_value());
    // Retaining keeps exactly the ranges that local_ranges() reports for the full state.
    EXPECT_EQ(*local.local_parameter_ranges, full.local_ranges());
    std::uint64_t kept = 0;
    for (const auto& [start, end] : *local.local_parameter_ranges)
        kept += end - start;
    EXPECT_EQ(local.parameters.size(), kept);
    // Strictly fewer values are kept, so this layout has at least one shared group to drop.
    EXPECT_LT(kept, full.parameters.size());

    // Back to the full form: local positions as they were, the shared groups zero.
    TrainableGraphTransformerState again = read_state(state_text(local));
    expand_local_parameters(again);
    // Within each shared group, parameters and second moments come back as zeros.
    for (const ParameterGroup& group : full.parameter_groups())
        for (std::uint64_t i = group.start; i < group.end; ++i) {
            ASSERT_EQ(again.parameters[i], 0.0);
            ASSERT_EQ(again.second_moment[i], 0.0);
        }
    for (const auto& [start, end] : *local.local_parameter_ranges)
        for (std::uint64_t i = start; i < end; ++i) {
            ASSERT_EQ(again.parameters[i], full.parameters[i]);
            ASSERT_EQ(again.first_moment[i], full.first_moment[i]);
        }

    // retain_local_parameters and check_trainable_state_layout both refuse vectors whose length
    // differs from the layout. The full state passes the check without throwing.
    TrainableGraphTransformerState short_state = full;
    short_state.first_moment.pop_back();
    EXPECT_EQ(error_text([&] { retain_local_parameters(short_state); }),
              "invalid graph temporal frame: trainable state vectors do not match the parameter layout");
    EXPECT_EQ(error_text([&] { check_trainable_state_layout(short_state); }),
              "invalid graph temporal frame: trainable state vectors do not match the parameter layout");
    check_trainable_state_layout(full);
}

TEST(ForecasterRecord, ArrayFormLengths) {
    // Eleven positional config values; the forecaster array has 14 slots with config first.
    const std::string config = R"(["long_short_fusion",2,1,1,1,1,24,1,80,0.01,0.00001])";
    const auto read_array = [&](const std::string& rest) {
        return paper_graph_transformer_from_json("[" + config + rest + "]");
    };
    struct Case {
        std::string rest;
        int position;
    };
    // The position in each expected message is where reading had got to when a slot could not be
    // filled, and it can exceed the number of values given. Five values produce 6, eight produce 9
    // and thirteen produce 13.
    for (const Case& c : std::vector<Case>{{R"(,[],"h",1)", 4},
                                           {R"(,[],"h",1,null)", 6},
                                           {R"(,[],"h",1,null,null,[],null)", 9},
                                           {R"(,[],"h",1,null,null,[],null,null,[],0,0,0.5)", 13}}) {
        const std::string text = error_text([&] { read_array(c.rest); });
        EXPECT_EQ(
            text.rfind("serialization error: invalid length " + std::to_string(c.position) +
                           ", expected struct PaperGraphTransformerForecaster with 14 elements at line 1",
                       0),
            0u)
            << text;
    }
    const PaperGraphTransformerForecaster m =
        read_array(R"(,["a"],"h",3,null,null,[[1]],null,null,[true],5,6,0.5,2)");
    EXPECT_EQ(m.node_ids, std::vector<std::string>{"a"});
    EXPECT_EQ(m.horizon, 3u);
    // None of the eleven config values is 32, so batch_size took its default.
    EXPECT_EQ(m.config.batch_size, 32u);
    EXPECT_FALSE(m.adjacency || m.trainable_state || m.history_time_features || m.covariate_roles);
    EXPECT_EQ(m.fit_frozen_patch_cache_bytes, 6u);
    EXPECT_EQ(m.target_scale, 2.0);
    EXPECT_EQ(error_text([&] {
                  // A fifteenth element is rejected as trailing characters.
                  read_array(R"(,["a"],"h",3,null,null,[[1]],null,null,[true],5,6,0.5,2,1)");
              }).rfind("serialization error: trailing characters", 0),
              0u);
}

TEST(ForecasterRecord, ObjectFormDefaultsAndRequiredKeys) {
    PaperGraphTransformerForecaster unfitted;
    unfitted.config.backend = {"cpu", "cpu", {"cpu"}};
    const std::string text = compact(unfitted);
    // An unfitted record writes null for each of the four optional keys and the defaults for the
    // rest.
    EXPECT_EQ(
        text.substr(text.find("\"node_ids\"")),
        R"("node_ids":[],"frequency":"","horizon":0,"adjacency":null,"trainable_state":null,"history":[],)"
        R"("history_time_features":null,"covariate_roles":null,"owner_mask":[],"fit_activation_tape_bytes":0,)"
        R"("fit_frozen_patch_cache_bytes":0,"target_mean":0.0,"target_scale":1.0})");
    EXPECT_EQ(compact(paper_graph_transformer_from_json(text)), text);

    // The four optional keys may be left out; the others may not.
    json::Value tree = json::parse(text);
    json::Value::Object members;
    for (const auto& member : tree.as_object())
        if (member.first != "adjacency" && member.first != "trainable_state" &&
            member.first != "history_time_features" && member.first != "covariate_roles")
            members.push_back(member);
    const std::string without_optional = json::to_text(json::Value(members), json::Layout::Compact);
    EXPECT_EQ(compact(paper_graph_transformer_from_json(without_optional)), text);
    // The keys after covariate_roles are required in object form; dropping any one of them names
    // it as missing.
    for (const std::string key : {"owner_mask", "fit_activation_tape_bytes", "fit_frozen_patch_cache_bytes",
                                  "target_mean", "target_scale"}) {
        json::Value::Object fewer;
        for (const auto& member : members)
            if (member.first != key) fewer.push_back(member);
        const std::string message = error_text([&] {
            paper_graph_transformer_from_json(json::to_text(json::Value(fewer), json::Layout::Compact));
        });
        EXPECT_EQ(message.rfind("serialization error: missing field `" + key + "` at line 1", 0), 0u)
            << message;
    }
}

TEST(ForecasterRecord, ChecksAfterReadingAndBeforeWriting) {
    const PaperGraphTransformerForecaster good = fitted_model();
    EXPECT_NO_THROW(check_artifact_compatibility(good));

    struct Case {
        const char* what;
        void (*change)(PaperGraphTransformerForecaster&);
        // Each case changes one copy of the good record. The message pointer says which rejection
        // to expect, if any.
        const std::string* message; // nullptr: still compatible
    };
    const std::vector<Case> cases = {
        {"hidden", [](auto& m) { m.trainable_state->hidden = 2; }, &kIncompatible},
        {"nodes", [](auto& m) { m.node_ids.push_back("n2"); }, &kIncompatible},
        {"context", [](auto& m) { m.config.lookback = 3; }, &kIncompatible},
        {"horizon", [](auto& m) { m.horizon = 2; }, &kIncompatible},
        {"heads", [](auto& m) { m.config.attention_heads = 2; }, &kIncompatible},
        {"vector", [](auto& m) { m.trainable_state->second_moment.pop_back(); }, &kIncompatible},
        {"history row", [](auto& m) { m.history[1].push_back(0.0); }, &kIncompatible},
        {"owner mask", [](auto& m) { m.owner_mask.pop_back(); }, &kIncompatible},
        {"time rows", [](auto& m) { m.history_time_features->pop_back(); }, &kIncompatible},
        {"huge nodes", [](auto& m) { m.trainable_state->nodes = std::uint64_t{1} << 62; }, &kIncompatible},
        {"no roles", [](auto& m) { m.covariate_roles.reset(); }, &kNoTimeOfDay},
        {"roles and hidden",
         [](auto& m) {
             m.covariate_roles = std::vector<std::string>{"load"};
             m.trainable_state->hidden = 2;
         },
         &kNoTimeOfDay},
        {"graph order alone", [](auto& m) { m.config.graph_order = 5; }, nullptr},
        {"no time features, no roles",
         [](auto& m) {
             m.history_time_features.reset();
             m.covariate_roles.reset();
         },
         nullptr},
        {"unfitted",
         [](auto& m) {
             m.trainable_state.reset();
             m.covariate_roles.reset();
             m.config.hidden_size = 7;
         },
         nullptr},
    };
    // Written without the check, the text must fail to read exactly as the record fails to write.
    for (const Case& c : cases) {
        PaperGraphTransformerForecaster m = good;
        c.change(m);
        // json::write_text skips the compatibility check, so the broken record still reaches text.
        // Reading that text must then fail with the same message the checked writer gives.
        const std::string unchecked = json::write_text(m, json::Layout::Compact);
        if (c.message == nullptr) {
            EXPECT_EQ(compact(paper_graph_transformer_from_json(unchecked)), unchecked) << c.what;
        } else {
            EXPECT_EQ(error_text([&] { paper_graph_transformer_from_json(unchecked); }), *c.message)
                << c.what;
            EXPECT_EQ(error_text([&] { compact(m); }), *c.message) << c.what;
        }
    }
}

TEST(ForecasterRecord, CompactAndPrettyHoldTheSameRecord) {
    const PaperGraphTransformerForecaster m = fitted_model();
    const std::string text = compact(m);
    const std::string pretty = paper_graph_transformer_to_json(m, json::Layout::Pretty);
    EXPECT_NE(pretty, text);
    // Only whitespace differs (no text of the fixture holds a space or a line break).
    std::string squeezed = pretty;
    // Pretty output adds only spaces and line breaks, so removing them must give the compact text.
    std::erase_if(squeezed, [](char ch) { return ch == ' ' || ch == '\n'; });
    EXPECT_EQ(squeezed, text);
    // Pretty output indents by two spaces per level.
    EXPECT_NE(pretty.find("{\n  \"config\": {\n    \"profile\": \"long_short_fusion\",\n"),
              std::string::npos);
    EXPECT_EQ(compact(paper_graph_transformer_from_json(pretty)), text);
    const PaperGraphTransformerForecaster back = paper_graph_transformer_from_json(text);
    EXPECT_EQ(back.trainable_state->architecture_fingerprint, 18446744073709551615ULL);
    EXPECT_EQ(back.trainable_state->parameters, m.trainable_state->parameters);
    EXPECT_EQ(back.history, m.history);
    EXPECT_EQ(back.owner_mask, m.owner_mask);
    EXPECT_EQ(back.adjacency, m.adjacency);
    // Keys in record order whatever order the text gave them in.
    EXPECT_EQ(text.find(R"({"config":{"profile":"long_short_fusion",)"), 0u);
    EXPECT_LT(text.find(R"("target_mean":1.5)"), text.find(R"("target_scale":0.75})"));
    // The parsed tree's writer sorts keys, giving a different text that still names the same
    // fields.
    const std::string reordered = json::to_text(json::parse(text), json::Layout::Compact); // keys sorted
    EXPECT_NE(reordered, text);
    // Fields are read by key, so reading reordered text and writing it again restores record
    // order.
    EXPECT_EQ(compact(paper_graph_transformer_from_json(reordered)), text);

    // A value that is not finite is written as null and reads back as NaN, so the text stays readable.
    PaperGraphTransformerForecaster gap = m;
    gap.history[1][0] = std::numeric_limits<double>::quiet_NaN();
    gap.trainable_state->parameters[0] = std::numeric_limits<double>::infinity();
    const std::string gap_text = compact(gap);
    // The NaN in row 1 is written as null, next to the 1e-7 kept in exponent form.
    EXPECT_NE(gap_text.find(R"("history":[[0.5,-1.25],[null,1e-7],)"), std::string::npos);
    const PaperGraphTransformerForecaster gap_back = paper_graph_transformer_from_json(gap_text);
    EXPECT_TRUE(std::isnan(gap_back.history[1][0]));
    EXPECT_TRUE(std::isnan(gap_back.trainable_state->parameters[0]));
}

TEST(ForecasterRecord, LocalTextCarriesOnlyTheLocalRanges) {
    PaperGraphTransformerForecaster m = fitted_model();
    // The local text holds the retained state, with fewer parameters and a range list.
    const std::string local = paper_graph_transformer_local_json(m, json::Layout::Compact);
    const json::Value tree = json::parse(local);
    const json::Value* state = tree.find("trainable_state");
    ASSERT_NE(state, nullptr);
    ASSERT_NE(state->find("local_parameter_ranges"), nullptr);
    EXPECT_LT(state->find("parameters")->as_array().size(), m.trainable_state->parameters.size());
    // The model keeps its full state; reading the local text gives zeros in the shared groups.
    EXPECT_FALSE(m.trainable_state->local_parameter_ranges.has_value());
    const PaperGraphTransformerForecaster back = paper_graph_transformer_from_json(local);
    ASSERT_EQ(back.trainable_state->parameters.size(), m.trainable_state->parameters.size());
    // The first shared group starts at a parameter that small_state made nonzero, so a zero read
    // back proves that position was dropped and refilled.
    const ParameterGroup first = back.trainable_state->parameter_groups()[0];
    EXPECT_EQ(back.trainable_state->parameters[first.start], 0.0);
    EXPECT_NE(m.trainable_state->parameters[first.start], 0.0);

    // With no trainable state the local writer refuses, with the same message memory telemetry
    // uses.
    m.trainable_state.reset();
    m.covariate_roles.reset();
    EXPECT_EQ(error_text([&] { paper_graph_transformer_local_json(m, json::Layout::Pretty); }),
              "model must be fit before prediction");
}

class ForecasterFiles : public ::testing::Test {
protected:
    // Each test gets its own directory, named with the process id and the test name, so concurrent
    // runs do not share files. TearDown removes the directory.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("gt_records_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    // Reads the whole file as one string so it can be compared with the writer's output.
    static std::string contents(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir_;
};

TEST_F(ForecasterFiles, SaveAndLoadRoundTrip) {
    PaperGraphTransformerForecaster m = fitted_model();
    save_paper_graph_transformer(m, path("model.json"));
    // Saving writes the pretty layout.
    EXPECT_EQ(contents(path("model.json")), paper_graph_transformer_to_json(m, json::Layout::Pretty));
    EXPECT_EQ(compact(load_paper_graph_transformer(path("model.json"))), compact(m));

    save_paper_graph_transformer_local(m, path("local.json"));
    EXPECT_EQ(contents(path("local.json")), paper_graph_transformer_local_json(m, json::Layout::Pretty));
    // The local file loads back to the full parameter count, because reading expands the ranges.
    EXPECT_EQ(load_paper_graph_transformer(path("local.json")).trainable_state->parameters.size(),
              m.trainable_state->parameters.size());

    // A failed check writes nothing and keeps the earlier file.
    m.trainable_state->hidden = 3;
    EXPECT_EQ(error_text([&] { save_paper_graph_transformer(m, path("model.json")); }), kIncompatible);
    EXPECT_EQ(compact(load_paper_graph_transformer(path("model.json"))), compact(fitted_model()));
    EXPECT_EQ(error_text([&] { save_paper_graph_transformer(m, path("other.json")); }), kIncompatible);
    EXPECT_FALSE(std::filesystem::exists(path("other.json")));

    // A missing file gives an io error with the operating system's message rather than a
    // serialization error.
    EXPECT_EQ(error_text([&] { load_paper_graph_transformer(path("missing.json")); }),
              "io error: No such file or directory (os error 2)");
    // Truncated JSON fails as a Serde error.
    std::ofstream(path("bad.json")) << "{\"config\":";
    EXPECT_EQ(error_kind([&] { load_paper_graph_transformer(path("bad.json")); }),
              SpatioTemporalErrorKind::Serde);
}

TEST(ForecasterReports, MemoryTelemetryCountsStoredNumbers) {
    PaperGraphTransformerForecaster m = fitted_model();
    const std::uint64_t count = m.trainable_state->parameters.size();
    const MemoryTelemetry t = memory_telemetry(m);
    // history 3 x 2 and time features 3 x 2 values, graph 3 + 2 + 2 entries.
    EXPECT_EQ(t.frame_storage_bytes, 8u * (6 + 6 + 7));
    // Eight bytes for each parameter; the two moment vectors take sixteen.
    EXPECT_EQ(t.parameter_bytes, 8 * count);
    EXPECT_EQ(t.optimizer_moment_bytes, 16 * count);
    EXPECT_EQ(t.activation_tape_bytes, 1024u);
    EXPECT_EQ(t.frozen_patch_cache_bytes, 16u);
    // 16 bytes here matches 8 bytes for each of the two nodes.
    EXPECT_EQ(t.graph_diffusion_workspace_bytes, 16u);
    EXPECT_EQ(t.prediction_buffer_bytes, 16u); // 8 x horizon 1 x 2 nodes
    // 152 frame bytes plus 24 per parameter plus tape, patch cache, diffusion workspace and
    // prediction buffer.
    EXPECT_EQ(t.total_accounted_bytes, 152u + 24 * count + 1024 + 16 + 16 + 16);
    EXPECT_EQ(memory_telemetry_json(t),
              "{\"frame_storage_bytes\":152,\"parameter_bytes\":" + std::to_string(8 * count) +
                  ",\"optimizer_moment_bytes\":" + std::to_string(16 * count) +
                  ",\"activation_tape_bytes\":1024,\"frozen_patch_cache_bytes\":16,"
                  "\"graph_diffusion_workspace_bytes\":16,\"prediction_buffer_bytes\":16,\"total_accounted_"
                  "bytes\":" +
                  std::to_string(t.total_accounted_bytes) + "}");

    // Without a graph; a saturated prediction buffer and a wrapping total.
    m.adjacency.reset();
    // A prediction buffer of 8 · 2^62 · 2 bytes exceeds the range, so it saturates at 2^64 − 1.
    m.horizon = std::uint64_t{1} << 62;
    m.fit_activation_tape_bytes = 18446744073709551615ULL;
    const MemoryTelemetry big = memory_telemetry(m);
    EXPECT_EQ(big.graph_diffusion_workspace_bytes, 0u);
    EXPECT_EQ(big.frame_storage_bytes, 8u * 12);
    EXPECT_EQ(big.prediction_buffer_bytes, 18446744073709551615ULL);
    // The tape and the saturated buffer are each 2^64 − 1, and their sum wraps to 2^64 − 2, read
    // as −2. That leaves 96 + 24·count + 16 − 2 once the 16-byte patch cache is added and the
    // diffusion workspace is zero.
    EXPECT_EQ(big.total_accounted_bytes, 96u + 24 * count + 16 - 2);

    m.trainable_state.reset();
    // Telemetry needs a trainable state and refuses an unfitted model.
    EXPECT_EQ(error_text([&] { memory_telemetry(m); }), "model must be fit before prediction");
}

TEST(ForecasterReports, ConformalIntervalsDocument) {
    ConformalGraphIntervals c;
    c.lower = {{0.5, 1.0}};
    c.median = {{1.0, 2.0}};
    c.upper = {{1.5, 3.0}};
    c.radius_by_horizon = {0.5};
    c.calibration_coverage_by_horizon = {0.75};
    c.calibration_count_by_horizon = {4};
    // Fields appear in declaration order, whole-number doubles keep their ".0", and counts are
    // written as integers.
    EXPECT_EQ(conformal_graph_intervals_json(c),
              R"({"lower":[[0.5,1.0]],"median":[[1.0,2.0]],"upper":[[1.5,3.0]],"radius_by_horizon":[0.5],)"
              R"("calibration_coverage_by_horizon":[0.75],"calibration_count_by_horizon":[4]})");
}

} // namespace
} // namespace zandrel::st

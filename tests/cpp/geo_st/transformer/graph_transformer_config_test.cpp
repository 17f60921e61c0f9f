/*
 * Tests the graph transformer configuration. It covers the construction rules
 * build_paper_graph_transformer_config applies to arguments, how that function resolves the
 * compute backend, and the mapping between the profile enum, JSON names and Python names. It also
 * covers architecture summaries per profile and backend, and reading and writing the config as
 * JSON. Construction rejects bad arguments with the single kInvalid text, while JSON reading
 * applies none of those rules and reports its own serialization messages.
 */
#include "geo_st/transformer/model/graph_transformer_config.h"

#include "../support.h"
#include "geo_st/frame/error.h"
#include "json/value.h"
#include "json/writer.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using testing::error_text;
using Profile = PaperGraphTransformerProfile;

// Every rejected construction case reports exactly this text, whichever rule was broken.
const std::string kInvalid = "invalid graph temporal frame: invalid paper graph transformer configuration";

// SpatioTemporalError is caught first and turned into a placeholder, so a caller can tell a plain
// Error's message from a spatio-temporal failure. A call that returns normally yields <no error>.
std::string plain_error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const SpatioTemporalError&) {
        return "<SpatioTemporalError>";
    } catch (const Error& error) {
        return error.message();
    }
    return "<no error>";
}

TEST(PaperGraphTransformerConfig, ConstructionRules) {
    struct Case {
        const char* what;
        std::function<void(PaperGraphTransformerArguments&)> change;
        bool accepted;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each case changes the default arguments and states the expected outcome; the comma operator
    // in some lambdas performs both assignments. The cases bear out these rules: batch size 1 to
    // 32, hidden size a multiple of the nonzero head count, lookback of at least 2, other counts
    // nonzero, and a finite positive learning rate. Weight decay must be finite and not negative,
    // with -0.0 accepted. Only long_short_fusion rejects recent_window 13 with the default
    // lookback.
    const std::vector<Case> cases = {
        {"defaults", [](auto&) {}, true},
        {"batch 32", [](auto& a) { a.settings.batch_size = 32; }, true},
        {"batch 33", [](auto& a) { a.settings.batch_size = 33; }, false},
        {"batch 0", [](auto& a) { a.settings.batch_size = 0; }, false},
        {"batch 1", [](auto& a) { a.settings.batch_size = 1; }, true},
        {"hidden 6 heads 4", [](auto& a) { a.settings.hidden_size = 6, a.settings.attention_heads = 4; },
         false},
        {"hidden 8 heads 8", [](auto& a) { a.settings.hidden_size = 8, a.settings.attention_heads = 8; },
         true},
        {"hidden 2 heads 4", [](auto& a) { a.settings.hidden_size = 2, a.settings.attention_heads = 4; },
         false},
        {"heads 0", [](auto& a) { a.settings.attention_heads = 0; }, false},
        {"hidden 0", [](auto& a) { a.settings.hidden_size = 0; }, false},
        {"lookback 1", [](auto& a) { a.settings.lookback = 1, a.settings.recent_window = 1; }, false},
        {"lookback 2", [](auto& a) { a.settings.lookback = 2, a.settings.recent_window = 1; }, true},
        {"graph order 0", [](auto& a) { a.settings.graph_order = 0; }, false},
        {"experts 0", [](auto& a) { a.settings.experts = 0; }, false},
        {"periodicity 0", [](auto& a) { a.settings.periodicity = 0; }, false},
        {"recent window 0", [](auto& a) { a.settings.recent_window = 0; }, false},
        {"epochs 0", [](auto& a) { a.settings.epochs = 0; }, false},
        {"learning rate 0", [](auto& a) { a.settings.learning_rate = 0.0; }, false},
        {"learning rate -1", [](auto& a) { a.settings.learning_rate = -1.0; }, false},
        {"learning rate nan", [nan](auto& a) { a.settings.learning_rate = nan; }, false},
        {"learning rate inf", [inf](auto& a) { a.settings.learning_rate = inf; }, false},
        {"decay 0", [](auto& a) { a.settings.weight_decay = 0.0; }, true},
        {"decay -0", [](auto& a) { a.settings.weight_decay = -0.0; }, true},
        {"decay slightly negative", [](auto& a) { a.settings.weight_decay = -1e-300; }, false},
        {"decay nan", [nan](auto& a) { a.settings.weight_decay = nan; }, false},
        {"decay inf", [inf](auto& a) { a.settings.weight_decay = inf; }, false},
        {"fusion recent 13 > lookback 12",
         [](auto& a) { a.profile = "long_short_fusion", a.settings.recent_window = 13; }, false},
        {"fusion recent 12 = lookback 12", [](auto& a) { a.profile = "long_short_fusion"; }, true},
        {"other profile recent 13",
         [](auto& a) { a.profile = "gated_graph_temporal", a.settings.recent_window = 13; }, true},
    };
    for (const Case& c : cases) {
        PaperGraphTransformerArguments arguments;
        // Every case starts from this profile, so the fusion cases must override it themselves.
        arguments.profile = "heterogeneous_moe";
        c.change(arguments);
        if (c.accepted) {
            EXPECT_NO_THROW(build_paper_graph_transformer_config(arguments)) << c.what;
        } else {
            EXPECT_EQ(error_text([&] { build_paper_graph_transformer_config(arguments); }), kInvalid)
                << c.what;
        }
    }
}

TEST(PaperGraphTransformerConfig, ConstructionKeepsArgumentsAndResolvesTheBackend) {
    PaperGraphTransformerArguments a;
    a.profile = "spatial_shift_graphon_moe";
    // The comma-joined assignments give each setting a value different from the config defaults
    // seen in the value-tree test, so each one can be seen to pass through unchanged.
    a.settings.lookback = 24, a.settings.hidden_size = 8, a.settings.attention_heads = 2,
    a.settings.graph_order = 3, a.settings.experts = 5;
    a.settings.periodicity = 288, a.settings.recent_window = 6, a.settings.epochs = 3,
    a.settings.learning_rate = 0.5, a.settings.weight_decay = 0.25;
    a.settings.batch_size = 7;
    const PaperGraphTransformerConfig c = build_paper_graph_transformer_config(a);
    EXPECT_EQ(c.profile, Profile::SpatialShiftGraphonMoe);
    EXPECT_EQ(c.lookback, 24u);
    EXPECT_EQ(c.hidden_size, 8u);
    EXPECT_EQ(c.attention_heads, 2u);
    EXPECT_EQ(c.graph_order, 3u);
    EXPECT_EQ(c.experts, 5u);
    EXPECT_EQ(c.periodicity, 288u);
    EXPECT_EQ(c.recent_window, 6u);
    EXPECT_EQ(c.epochs, 3u);
    EXPECT_EQ(c.learning_rate, 0.5);
    EXPECT_EQ(c.weight_decay, 0.25);
    EXPECT_EQ(c.batch_size, 7u);
    // No backend means the CPU, not the automatic choice.
    EXPECT_EQ(c.backend.requested, "cpu");
    EXPECT_EQ(c.backend.selected, "cpu");
    // An explicit backend name is resolved to that selection; an unknown name such as tpu fails
    // with the compute backend prefix.
    a.backend = "metal";
    EXPECT_EQ(build_paper_graph_transformer_config(a).backend.selected, "metal");
    a.backend = "tpu";
    EXPECT_EQ(
        error_text([&] { build_paper_graph_transformer_config(a); }).rfind("invalid compute backend: ", 0),
        0u);
}

TEST(PaperGraphTransformerConfig, ProfileNames) {
    // Listed in enum order, because the loop casts index i to the profile. JSON names spell moe as
    // mo_e; Python names do not.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"heterogeneous_mo_e", "heterogeneous_moe"},
        {"efficient_high_order", "efficient_high_order"},
        {"long_short_fusion", "long_short_fusion"},
        {"gated_graph_temporal", "gated_graph_temporal"},
        {"spatial_shift_graphon_mo_e", "spatial_shift_graphon_moe"},
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto p = static_cast<Profile>(i);
        EXPECT_EQ(profile_json_name(p), names[i].first);
        EXPECT_EQ(profile_python_name(p), names[i].second);
        EXPECT_EQ(profile_from_python_name(names[i].second), p);
    }
    // The profile is checked before anything else, whatever the other arguments hold.
    for (const char* bad : {"heterogeneous_mo_e", "spatial_shift_graphon_mo_e", "Long_short_fusion", "",
                            " gated_graph_temporal"}) {
        // Batch size 0 and backend tpu would each fail on their own, so getting the
        // unknown-profile text shows the profile is checked first. JSON spellings, a capital
        // letter and a leading space are all refused, so names must match exactly.
        PaperGraphTransformerArguments a;
        a.profile = bad;
        a.settings.batch_size = 0;
        a.backend = "tpu";
        EXPECT_EQ(plain_error_text([&] { build_paper_graph_transformer_config(a); }),
                  std::string("unknown graph transformer profile ") + bad);
    }
}

// A hand-built config with experts 6 and a backend selection whose requested and selected names
// agree, with cpu and that name available.
PaperGraphTransformerConfig config_of(Profile profile, const std::string& selected) {
    PaperGraphTransformerConfig c;
    c.profile = profile;
    c.experts = 6;
    c.backend = ComputeBackendSelection{selected, selected, {"cpu", selected}};
    return c;
}

TEST(ArchitectureSummary, ComponentsPerProfileAndBackend) {
    struct Case {
        Profile profile;
        std::string backend;
        std::size_t count;
        std::string last;
        std::uint64_t graphon;
    };
    // Expected component count and last component per case. long_short_fusion lists one more
    // component on metal or webgpu than on cpu. Of these cases, only the graphon profile reports a
    // graphon expert count, equal to experts (6).
    const std::vector<Case> cases = {
        {Profile::LongShortFusion, "cpu", 13, "all_origin_thirty_two_window_supervision", 0},
        {Profile::LongShortFusion, "metal", 14, "metal_full_graph_training_and_inference", 0},
        {Profile::LongShortFusion, "webgpu", 14, "webgpu_accelerated_graph_training_and_inference", 0},
        {Profile::HeterogeneousMoe, "metal", 6, "moe_load_balancing_loss", 0},
        {Profile::EfficientHighOrder, "webgpu", 4, "recursive_pointwise_high_order_interaction", 0},
        {Profile::GatedGraphTemporal, "metal", 3, "gru_reset_update_gates", 0},
        {Profile::SpatialShiftGraphonMoe, "metal", 7, "graphon_mixture_forecast_head", 6},
    };
    for (const Case& c : cases) {
        // The second argument sets trainable_forecast_head; it is false here and true in the check
        // after the loop.
        const ArchitectureSummary s = architecture_summary(config_of(c.profile, c.backend), false);
        EXPECT_EQ(s.components.size(), c.count) << c.backend;
        EXPECT_EQ(s.components.back(), c.last);
        EXPECT_EQ(s.graphon_expert_count, c.graphon);
        EXPECT_TRUE(s.direct_multi_horizon);
        EXPECT_FALSE(s.trainable_forecast_head);
    }
    EXPECT_TRUE(
        architecture_summary(config_of(Profile::GatedGraphTemporal, "cpu"), true).trainable_forecast_head);
}

TEST(ArchitectureSummary, CompactText) {
    // Compact summary JSON keeps the key order profile, components, graphon_expert_count,
    // direct_multi_horizon, trainable_forecast_head, with the profile in its JSON spelling.
    EXPECT_EQ(
        architecture_summary_json(architecture_summary(config_of(Profile::GatedGraphTemporal, "cpu"), false)),
        R"({"profile":"gated_graph_temporal","components":["normalized_graph_convolution",)"
        R"("causal_temporal_attention","gru_reset_update_gates"],"graphon_expert_count":0,)"
        R"("direct_multi_horizon":true,"trainable_forecast_head":false})");
    const std::string graphon = architecture_summary_json(
        architecture_summary(config_of(Profile::SpatialShiftGraphonMoe, "cpu"), true));
    // Only the start and the end of the graphon summary are pinned; its middle components are left
    // unchecked.
    EXPECT_EQ(graphon.rfind(R"({"profile":"spatial_shift_graphon_mo_e","components":["maximum_spatio)", 0),
              0u);
    EXPECT_NE(graphon.find(
                  R"("graphon_expert_count":6,"direct_multi_horizon":true,"trainable_forecast_head":true})"),
              std::string::npos);
}

// A full record with every field, including a backend object; weight decay is given here as 1e-5.
const std::string kFullObject =
    R"({"profile":"long_short_fusion","lookback":24,"hidden_size":8,"attention_heads":2,"graph_order":3,)"
    R"("experts":5,"periodicity":288,"recent_window":6,"epochs":3,"learning_rate":0.5,"weight_decay":1e-5,)"
    R"("batch_size":7,"backend":{"requested":"auto","selected":"cpu","available":["cpu"]}})";

TEST(PaperGraphTransformerConfigJson, WritesKeysInOrderAndReadsBack) {
    const PaperGraphTransformerConfig c = paper_graph_transformer_config_from_json(kFullObject);
    EXPECT_EQ(c.profile, Profile::LongShortFusion);
    EXPECT_EQ(c.lookback, 24u);
    EXPECT_EQ(c.weight_decay, 1e-5);
    EXPECT_EQ(c.batch_size, 7u);
    EXPECT_EQ(c.backend, (ComputeBackendSelection{"auto", "cpu", {"cpu"}}));
    // The writer keeps field order but prints 1e-5 as 0.00001, so its text differs from the input.
    // The second comparison checks that reading and rewriting that output reproduces it exactly.
    const std::string written = paper_graph_transformer_config_to_json(c, json::Layout::Compact);
    EXPECT_EQ(written, R"({"profile":"long_short_fusion","lookback":24,"hidden_size":8,"attention_heads":2,)"
                       R"("graph_order":3,"experts":5,"periodicity":288,"recent_window":6,"epochs":3,)"
                       R"("learning_rate":0.5,"weight_decay":0.00001,"batch_size":7,)"
                       R"("backend":{"requested":"auto","selected":"cpu","available":["cpu"]}})");
    const PaperGraphTransformerConfig again = paper_graph_transformer_config_from_json(written);
    EXPECT_EQ(paper_graph_transformer_config_to_json(again, json::Layout::Compact), written);
}

TEST(PaperGraphTransformerConfigJson, DefaultsAndProfileForms) {
    // Omits batch_size and backend, and leaves the object open after the profile key for each case
    // to complete.
    const std::string no_defaults =
        R"({"lookback":1,"hidden_size":8,"attention_heads":2,"graph_order":3,"experts":5,"periodicity":288,)"
        R"("recent_window":6,"epochs":3,"learning_rate":1,"weight_decay":0,"profile":)";
    struct Case {
        std::string profile_text;
        Profile expected;
    };
    // The profile may be a JSON-named string, or an object with that name as its single key and a
    // null value; spacing inside is allowed.
    for (const Case& c :
         std::vector<Case>{{R"("spatial_shift_graphon_mo_e")", Profile::SpatialShiftGraphonMoe},
                           {R"("heterogeneous_mo_e")", Profile::HeterogeneousMoe},
                           {R"({"heterogeneous_mo_e":null})", Profile::HeterogeneousMoe},
                           {R"({"long_short_fusion": null})", Profile::LongShortFusion}}) {
        const PaperGraphTransformerConfig read =
            paper_graph_transformer_config_from_json(no_defaults + c.profile_text + "}");
        EXPECT_EQ(read.profile, c.expected) << c.profile_text;
        EXPECT_EQ(read.batch_size, 32u);
        // A missing batch size becomes 32, and a missing backend becomes the automatic selection.
        EXPECT_EQ(read.backend, auto_compute_backend_selection());
        EXPECT_EQ(read.backend.requested, "auto");
        EXPECT_EQ(read.lookback, 1u); // reading runs no construction rule
        EXPECT_EQ(read.learning_rate, 1.0);
    }
    // The array form gives the first eleven fields by position; batch size is an optional twelfth
    // element, and the backend stays at its default.
    const std::string eleven = R"(["gated_graph_temporal",12,16,4,2,4,24,12,80,0.01,0.00001])";
    const PaperGraphTransformerConfig from_array = paper_graph_transformer_config_from_json(eleven);
    EXPECT_EQ(from_array.profile, Profile::GatedGraphTemporal);
    EXPECT_EQ(from_array.batch_size, 32u);
    EXPECT_EQ(from_array.backend, auto_compute_backend_selection());
    const PaperGraphTransformerConfig twelve = paper_graph_transformer_config_from_json(
        R"(["gated_graph_temporal",12,16,4,2,4,24,12,80,0.01,0.00001,64])");
    EXPECT_EQ(twelve.batch_size, 64u);
}

TEST(PaperGraphTransformerConfigJson, ReadingErrors) {
    const std::string head = R"({"profile":"gated_graph_temporal","lookback":)";
    const std::string tail =
        R"(,"hidden_size":8,"attention_heads":2,"graph_order":3,"experts":5,"periodicity":24,)"
        R"("recent_window":6,"epochs":3,"learning_rate":0.5,"weight_decay":0})";
    struct Case {
        std::string text;
        std::string message;
    };
    // The message lists only the JSON spellings, so the Python spellings are unknown variants when
    // reading.
    const std::string variants = "expected one of `heterogeneous_mo_e`, `efficient_high_order`, "
                                 "`long_short_fusion`, `gated_graph_temporal`, `spatial_shift_graphon_mo_e`";
    // Ten array elements are too few; the message cites 13, the number of keys in kFullObject.
    // Integer fields refuse floats and negatives, and profile is reported missing even when other
    // keys are present. Repeated keys are refused, and float fields refuse strings.
    const std::vector<Case> cases = {
        {R"(["gated_graph_temporal",12,16,4,2,4,24,12,80,0.01])",
         "invalid length 10, expected struct PaperGraphTransformerConfig with 13 elements"},
        {R"([])", "invalid length 0, expected struct PaperGraphTransformerConfig with 13 elements"},
        {R"({"profile":"spatial_shift_graphon_moe"})",
         "unknown variant `spatial_shift_graphon_moe`, " + variants},
        {R"({"profile":"heterogeneous_moe"})", "unknown variant `heterogeneous_moe`, " + variants},
        {head + "12.0" + tail, "invalid type: floating point `12.0`, expected usize"},
        {head + "-1" + tail, "invalid value: integer `-1`, expected usize"},
        {R"({"lookback":12})", "missing field `profile`"},
        {R"({"hidden_size":12})", "missing field `profile`"},
        {R"({"profile":"long_short_fusion","lookback":2,"epochs":1,"epochs":1})", "duplicate field `epochs`"},
        {R"({"profile":"long_short_fusion","weight_decay":"0"})", "invalid type: string \"0\", expected f64"},
        {R"("long_short_fusion")",
         "invalid type: string \"long_short_fusion\", expected struct PaperGraphTransformerConfig"},
    };
    for (const Case& c : cases) {
        const std::string text = error_text([&] { paper_graph_transformer_config_from_json(c.text); });
        // Only the prefix is compared, because the column number differs from text to text.
        EXPECT_EQ(text.rfind("serialization error: " + c.message + " at line 1 column ", 0), 0u) << text;
    }
    // A key outside the record is skipped whatever its value.
    EXPECT_NO_THROW(paper_graph_transformer_config_from_json(head + "12" + tail.substr(0, tail.size() - 1) +
                                                             R"(,"note":{"a":[1,2]}})"));
}

TEST(PaperGraphTransformerConfigJson, NonFiniteRatesAndTheValueTree) {
    PaperGraphTransformerConfig c;
    c.learning_rate = std::numeric_limits<double>::infinity();
    c.backend = ComputeBackendSelection{"cpu", "cpu", {"cpu"}};
    // An infinite learning rate is written as null.
    const std::string written = paper_graph_transformer_config_to_json(c, json::Layout::Compact);
    EXPECT_NE(written.find(R"("learning_rate":null)"), std::string::npos);
    // Whatever the writer puts out reads back: null in a plain float member is NaN.
    EXPECT_TRUE(std::isnan(paper_graph_transformer_config_from_json(written).learning_rate));
    // Weight decay is saved and restored so the value-tree check below sees the default again.
    const double decay = c.weight_decay;
    c.weight_decay = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(paper_graph_transformer_config_from_json(
                               paper_graph_transformer_config_to_json(c, json::Layout::Compact))
                               .weight_decay));
    c.weight_decay = decay;

    c.learning_rate = 0.01;
    // The value tree prints keys in alphabetical order at both levels, unlike the field order of
    // paper_graph_transformer_config_to_json. It also shows the default config: 16 units, 4 heads,
    // lookback 12, batch 32 and the JSON profile name.
    EXPECT_EQ(
        json::to_text(paper_graph_transformer_config_value(c), json::Layout::Compact),
        R"({"attention_heads":4,"backend":{"available":["cpu"],"requested":"cpu","selected":"cpu"},)"
        R"("batch_size":32,"epochs":80,"experts":4,"graph_order":2,"hidden_size":16,"learning_rate":0.01,)"
        R"("lookback":12,"periodicity":24,"profile":"heterogeneous_mo_e","recent_window":12,)"
        R"("weight_decay":0.00001})");
}

} // namespace
} // namespace zandrel::st

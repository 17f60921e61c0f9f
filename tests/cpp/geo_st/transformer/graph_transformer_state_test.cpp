/*
 * Tests the parameter layout arithmetic of the graph transformer state. It checks block offsets,
 * the five shared groups and the four local ranges that fill the gaps between them, and the patch
 * width and position count derived from periodicity and context window. It also checks that
 * overflowing sizes raise AllocationError, and how a training phase is parsed and sets the state's
 * split-counter and frozen flags. The last test shows a state building the same layout from its
 * own size fields.
 */
#include "geo_st/transformer/model/graph_transformer_state.h"

#include "../support.h"
#include "base/allocation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using testing::error_text;

// Reduces each group to its start and end so that whole layouts can be compared in one
// expectation.
std::vector<std::pair<std::uint64_t, std::uint64_t>> group_ranges(const ParameterLayout& layout) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const ParameterGroup& g : parameter_groups(layout))
        out.emplace_back(g.start, g.end);
    return out;
}

TEST(ParameterLayout, WorkedExample) {
    // N = 3, H = 4, C = 2, E = 2, G = 2, periodicity 288, context window 96.
    const ParameterLayout layout = parameter_layout(3, 4, 2, 2, 2, 288, 96);
    // Patch width is periodicity / 24 = 12, and 96 / 12 gives 8 positions.
    EXPECT_EQ(layout.patch_width, 12u);
    EXPECT_EQ(layout.position_count, 8u);
    EXPECT_EQ(layout.parameter_count(), 4368u);
    // Groups and local ranges alternate with no gap: 0-40 group, 40-72 local, 72-552 group, and so
    // on up to 4368, so together they cover every parameter once.
    EXPECT_EQ(group_ranges(layout), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                        {0, 40}, {72, 552}, {556, 2676}, {2856, 3196}, {3202, 4368}}));
    EXPECT_EQ(local_ranges(layout),
              (std::vector<ParameterRange>{{40, 72}, {552, 556}, {2676, 2856}, {3196, 3202}}));
    const auto groups = parameter_groups(layout);
    const std::vector<std::string> names = {"input_time", "attention", "routing_temporal", "periodic_fusion",
                                            "decoder"};
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(groups[i].name, names[i]);
    // Block sizes worked by hand for H = 4: short_wavenet 98 H^2 + 53 H, patch positions Q H, patch output
    // head (H + 1) P, patch embedding (P + 1) H, decoder feed-forward H (8H + 5).
    EXPECT_EQ(layout.end(18) - layout.start(18), 98u * 16 + 53 * 4);
    EXPECT_EQ(layout.end(32) - layout.start(32), 8u * 4);
    EXPECT_EQ(layout.end(33) - layout.start(33), 5u * 12);
    EXPECT_EQ(layout.end(34) - layout.start(34), 13u * 4);
    EXPECT_EQ(layout.end(43) - layout.start(43), 4u * 37);
    EXPECT_EQ(layout.start(20), 2676u);
    EXPECT_EQ(parameter_block_name(0), "input_projection");
    EXPECT_EQ(parameter_block_name(18), "short_wavenet");
    EXPECT_EQ(parameter_block_name(44), "decoder_layer_norms");
}

TEST(ParameterLayout, SmallSizesAndDerivedCounts) {
    const ParameterLayout ones = parameter_layout(1, 1, 1, 1, 1, 24, 24);
    EXPECT_EQ(ones.patch_width, 1u);
    EXPECT_EQ(ones.position_count, 24u);
    EXPECT_EQ(ones.parameter_count(), 469u);
    struct Case {
        std::uint64_t periodicity, context_window, p, q;
    };
    // Periodicity below 48 gives width 1, and 48 gives 2. Positions are the context window divided
    // by the width and rounded up, with at least one: 25 / 12 gives 3, and 0 gives 1.
    for (const Case& c : std::vector<Case>{{0, 5, 1, 5},
                                           {23, 5, 1, 5},
                                           {48, 5, 2, 3},
                                           {288, 0, 12, 1},
                                           {288, 1, 12, 1},
                                           {288, 25, 12, 3}}) {
        const ParameterLayout l = parameter_layout(2, 2, 1, 1, 1, c.periodicity, c.context_window);
        EXPECT_EQ(l.patch_width, c.p) << c.periodicity;
        EXPECT_EQ(l.position_count, c.q) << c.context_window;
    }
}

TEST(ParameterLayout, NodeCountMovesOnlyLocalBlocks) {
    const ParameterLayout small = parameter_layout(3, 4, 2, 2, 2, 288, 96);
    const ParameterLayout large = parameter_layout(10, 4, 2, 2, 2, 288, 96);
    const auto a = parameter_groups(small), b = parameter_groups(large);
    // Every shared group keeps its size when the node count changes, so shared state can pass
    // between shards of different sizes.
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a[i].end - a[i].start, b[i].end - b[i].start) << a[i].name;
    EXPECT_NE(local_ranges(small), local_ranges(large));
    // Seven more nodes: two degree tables of H rows, one distance bias each, six 10-value embeddings, E
    // factors.
    EXPECT_EQ(large.parameter_count() - small.parameter_count(), 7u * (2 * 4 + 1 + 60 + 2));
}

TEST(ParameterLayout, HostileSizesAreAllocationErrors) {
    const std::uint64_t huge = std::uint64_t{1} << 62;
    EXPECT_THROW(parameter_layout(huge, 4, 2, 2, 2, 24, 24), AllocationError);
    EXPECT_THROW(parameter_layout(3, huge, 2, 2, 2, 24, 24), AllocationError);
    EXPECT_THROW(parameter_layout(3, 4, 2, 2, huge, 24, 24), AllocationError);
    // Each overflowing size, whether nodes, hidden, graph order or context window, must be
    // reported as an allocation error rather than wrap.
    EXPECT_THROW(parameter_layout(3, 4, 2, 2, 2, 24, ~std::uint64_t{0}), AllocationError);
    // Without hidden units the position table and graph orders hold nothing, whatever their counts.
    const ParameterLayout empty_hidden = parameter_layout(1, 0, 1, 1, huge, 24, ~std::uint64_t{0});
    // Left: distance bias N + 1, two routers and two expert tables of one row each, six 10N embeddings, N E
    // graphon factors, the direct head's C biases and the patch output head's P biases.
    EXPECT_EQ(empty_hidden.parameter_count(), 2u + 2 + 2 + 60 + 1 + 1 + 1);
}

TEST(LsttnTrainingPhase, ParsingAndTexts) {
    struct Case {
        const char* text;
        LsttnTrainingPhase phase;
        const char* identity;
        bool split, frozen;
    };
    for (const Case& c : std::vector<Case>{
             {"both", LsttnTrainingPhase::Both, "Both", false, false},
             {"pretrain", LsttnTrainingPhase::Pretrain, "Pretrain", true, false},
             {"supervised", LsttnTrainingPhase::Supervised, "Supervised", true, false},
             {"local_adaptation", LsttnTrainingPhase::LocalAdaptation, "LocalAdaptation", true, true}}) {
        EXPECT_EQ(parse_lsttn_training_phase(c.text), c.phase);
        EXPECT_EQ(lsttn_phase_text(c.phase), c.text);
        EXPECT_EQ(lsttn_phase_identity_text(c.phase), c.identity);
        TrainableGraphTransformerState state;
        // Both flags start opposite to the expected result, so set_phase must write each one. Only
        // Both keeps a single step counter, and only LocalAdaptation freezes the shared groups.
        state.split_step_counters = !c.split;
        state.shared_frozen = !c.frozen;
        state.set_phase(c.phase);
        EXPECT_EQ(state.split_step_counters, c.split) << c.text;
        EXPECT_EQ(state.shared_frozen, c.frozen) << c.text;
    }
    // Parsing accepts only the exact lowercase texts: identity spellings, stray spaces and hyphens
    // are all rejected with the same message.
    for (const char* bad : {"Both", "both ", "", "local-adaptation", "LocalAdaptation"})
        EXPECT_EQ(error_text([&] { parse_lsttn_training_phase(bad); }),
                  std::string("invalid graph temporal frame: unknown LSTTN shard training phase ") + bad);
}

TEST(TrainableGraphTransformerState, LayoutFromItsOwnSizes) {
    TrainableGraphTransformerState state;
    // These fields match the worked example, so the state's layout must reproduce its 4368
    // parameters and offsets.
    state.nodes = 3, state.hidden = 4, state.horizons = 2, state.experts = 2, state.graph_order = 2;
    state.periodicity = 288, state.context_window = 96;
    EXPECT_EQ(state.layout().parameter_count(), 4368u);
    EXPECT_EQ(state.parameter_groups()[2].start, 556u);
    EXPECT_EQ(state.local_ranges().back(), (ParameterRange{3196, 3202}));
}

} // namespace
} // namespace zandrel::st

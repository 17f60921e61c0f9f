/*
 * Works out where each of the 45 parameter blocks sits in the flat vector for given architecture
 * sizes, which runs of blocks form the shared groups, and which gaps stay local. It also creates a
 * fresh state with deterministic starting values. Everything comes from parameter_layout. A
 * state's layout(), parameter_groups() and local_ranges() recompute it from the stored sizes on
 * every call, so changing a stored size moves every offset computed afterwards. The phase tables
 * map request texts and identity texts onto the training-phase enum by position.
 */
#include "geo_st/transformer/model/graph_transformer_state.h"

#include "base/allocation.h"
#include "geo_st/frame/error.h"
#include "geo_st/transformer/model/parameter_blocks.h"

#include <algorithm>
#include <limits>
#include <string>

namespace zandrel::st {

namespace {

// Entry k names block k. This order must match the ParameterBlock numbers and the size list in
// parameter_layout, because all three are indexed by the same k.
constexpr std::array<std::string_view, kParameterBlockCount> kBlockNames = {
    "input_projection",
    "time2vec_frequency",
    "time2vec_phase",
    "in_degree_embedding",
    "out_degree_embedding",
    "query_projections",
    "key_projections",
    "value_projections",
    "spatial_query_projections",
    "spatial_key_projections",
    "spatial_value_projections",
    "distance_bias",
    "router",
    "spatial_router",
    "spatial_experts",
    "experts",
    "gate_parameters",
    "trend_convolutions",
    "short_wavenet",
    "order_interactions",
    "day_row_embedding",
    "day_column_embedding",
    "week_row_embedding",
    "week_column_embedding",
    "short_row_embedding",
    "short_column_embedding",
    "periodic_fusion_maps",
    "fusion_head",
    "graphon_node_factors",
    "graphon_feature_bias",
    "direct_head",
    "mask_token",
    "patch_positions",
    "patch_output_head",
    "patch_embedding",
    "encoder_feed_forward",
    "encoder_layer_norms",
    "encoder_output_projection",
    "encoder_to_decoder",
    "decoder_query",
    "decoder_key",
    "decoder_value",
    "decoder_output_projection",
    "decoder_feed_forward",
    "decoder_layer_norms",
};

// Group name and its first and one-past-last block.
struct GroupBlocks {
    std::string_view name;
    std::size_t first, last;
};
// The blocks outside every group are 3–4, 11, 20–25 and 28, which are exactly the blocks whose
// sizes involve the node count; local_ranges turns these into the local ranges. Example: decoder
// runs from block 29 to 44, so its end is start(45), the parameter count.
constexpr std::array<GroupBlocks, 5> kGroups = {{
    {"input_time", 0, 3},
    {"attention", 5, 11},
    {"routing_temporal", 12, 20},
    {"periodic_fusion", 26, 28},
    {"decoder", 29, 45},
}};

constexpr std::uint64_t kInitialSeed = 0x5354474D4F45;

struct PhaseTexts {
    std::string_view request, identity;
};
// Entry i holds the texts for enum value i, so parsing and printing both convert by position.
constexpr std::array<PhaseTexts, 4> kPhaseTexts = {{
    {"both", "Both"},
    {"pretrain", "Pretrain"},
    {"supervised", "Supervised"},
    {"local_adaptation", "LocalAdaptation"},
}};

} // namespace

std::string_view parameter_block_name(std::size_t block) {
    return kBlockNames.at(block);
}

ParameterLayout parameter_layout(std::uint64_t nodes, std::uint64_t hidden, std::uint64_t horizons,
                                 std::uint64_t experts, std::uint64_t graph_order, std::uint64_t periodicity,
                                 std::uint64_t context_window) {
    using W = unsigned __int128;
    ParameterLayout layout;
    // Example: periodicity 168 gives a patch width of 7, and a context window of 100 then gives
    // ceil(100 / 7) = 15 positions. Any periodicity below 48 gives width 1.
    layout.patch_width = std::max<std::uint64_t>(periodicity / 24, 1);
    const std::uint64_t p = layout.patch_width;
    layout.position_count =
        std::max<std::uint64_t>(context_window / p + (context_window % p != 0 ? 1 : 0), 1);
    // A size of 2^40 or more puts at least that many entries into some block, so no such vector could be
    // allocated; refusing it first keeps every product below within 128 bits. The position count and the
    // graph order only enter multiplied by the hidden width.
    constexpr std::uint64_t kSizeLimit = std::uint64_t{1} << 40;
    const bool too_large = nodes >= kSizeLimit || hidden >= kSizeLimit || horizons >= kSizeLimit ||
                           experts >= kSizeLimit || p >= kSizeLimit ||
                           (hidden > 0 && (graph_order >= kSizeLimit || layout.position_count >= kSizeLimit));
    if (too_large) throw AllocationError("graph transformer parameter layout too large");
    // With every factor below 2^40, the largest products, such as horizons × experts × (hidden +
    // 1), stay near 2^120. No block size therefore wraps before the 64-bit check in the loop.
    const W n = nodes, h = hidden, c = horizons, e = experts, g = graph_order, q = layout.position_count,
            pw = p;
    // Example: hidden 2 makes attention_maps 4 × 2 × 3 = 24 values and square_map 6.
    const W attention_maps = 4 * h * (h + 1), square_map = h * (h + 1);
    const std::array<W, kParameterBlockCount> sizes = {
        8 * h,
        h,
        h,
        h * (n + 1),
        h * (n + 1),
        attention_maps,
        attention_maps,
        attention_maps,
        attention_maps,
        attention_maps,
        attention_maps,
        n + 1,
        e * (h + 1),
        e * (h + 1),
        c * e * (h + 1),
        c * e * (h + 1),
        h * (g + 6),
        4 * h * (3 * h + 1),
        h + 2 * h * (h + 1) + h * (96 * h + 50),
        g * h * (h + 1),
        10 * n,
        10 * n,
        10 * n,
        10 * n,
        10 * n,
        10 * n,
        2 * h * (7 * h + 1),
        h * (6 * h + 3),
        n * e,
        e * h,
        c * (h + 1),
        h,
        q * h,
        (h + 1) * pw,
        (pw + 1) * h,
        4 * h * (8 * h + 5),
        16 * h,
        attention_maps,
        square_map,
        square_map,
        square_map,
        square_map,
        square_map,
        h * (8 * h + 5),
        4 * h,
    };
    // Running sum of the sizes; offsets[k + 1] is the end of block k. Example with hidden 2 and 3
    // nodes: blocks 0–3 hold 16, 2, 2 and 8 values, giving offsets 0, 16, 18, 20, 28.
    W offset = 0;
    layout.offsets[0] = 0;
    for (std::size_t k = 0; k < kParameterBlockCount; ++k) {
        offset += sizes[k];
        // The total is checked after each block, so a layout whose count passes 2^64 − 1 throws
        // before anything is allocated.
        if (offset > std::numeric_limits<std::uint64_t>::max())
            throw AllocationError("graph transformer parameter layout too large");
        layout.offsets[k + 1] = static_cast<std::uint64_t>(offset);
    }
    return layout;
}

std::array<ParameterGroup, 5> parameter_groups(const ParameterLayout& layout) {
    std::array<ParameterGroup, 5> groups;
    for (std::size_t i = 0; i < kGroups.size(); ++i)
        groups[i] = {kGroups[i].name, layout.start(kGroups[i].first), layout.start(kGroups[i].last)};
    return groups;
}

std::vector<ParameterRange> local_ranges(const ParameterLayout& layout) {
    std::vector<ParameterRange> ranges;
    // Emits the gap before each group, in ascending order. An empty gap (for example, hidden 0
    // makes blocks 3–4 empty) adds no range. Since input_time starts at 0 and decoder ends at the
    // parameter count, there are at most four ranges.
    std::uint64_t cursor = 0;
    for (const ParameterGroup& group : parameter_groups(layout)) {
        if (group.start > cursor) ranges.emplace_back(cursor, group.start);
        cursor = group.end;
    }
    if (cursor < layout.parameter_count()) ranges.emplace_back(cursor, layout.parameter_count());
    return ranges;
}

LsttnTrainingPhase parse_lsttn_training_phase(std::string_view text) {
    for (std::size_t i = 0; i < kPhaseTexts.size(); ++i)
        if (kPhaseTexts[i].request == text) return static_cast<LsttnTrainingPhase>(i);
    throw SpatioTemporalError::invalid_frame("unknown LSTTN shard training phase " + std::string(text));
}

std::string_view lsttn_phase_text(LsttnTrainingPhase phase) {
    return kPhaseTexts.at(static_cast<std::size_t>(phase)).request;
}

std::string_view lsttn_phase_identity_text(LsttnTrainingPhase phase) {
    return kPhaseTexts.at(static_cast<std::size_t>(phase)).identity;
}

TrainableGraphTransformerState TrainableGraphTransformerState::initialize(
    std::uint64_t nodes, std::uint64_t hidden, std::uint64_t attention_heads, std::uint64_t periodicity,
    std::uint64_t recent_window, std::uint64_t context_window, std::uint64_t horizons, std::uint64_t experts,
    std::uint64_t graph_order) {
    TrainableGraphTransformerState s;
    s.nodes = nodes;
    s.hidden = hidden;
    s.attention_heads = attention_heads;
    s.periodicity = periodicity;
    s.recent_window = recent_window;
    s.context_window = context_window;
    s.horizons = horizons;
    s.experts = experts;
    s.graph_order = graph_order;
    // The layout comes from the sizes just stored. attention_heads and recent_window are kept but
    // do not change the vector's length.
    const ParameterLayout layout = s.layout();
    // The count is checked against three vectors' worth of doubles (the parameters and both
    // moments) before any of them is sized.
    const std::size_t count = checked_allocation_count<double>(layout.parameter_count());
    checked_allocation_bytes(count, 3 * sizeof(double));
    s.parameters.resize(count);
    std::uint64_t state = kInitialSeed;
    // xorshift64 with shifts 13, 7 and 17, one step per value in index order. Scaling by 2^-64
    // maps the state into [0, 1), so every value lies in [-0.04, 0.04).
    for (double& value : s.parameters) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        value = (static_cast<double>(state) * 0x1p-64 - 0.5) * 0.08;
    }
    // Normalisation gains start at 1: the encoder's eight, the decoder's two, the short branch's eight.
    const std::uint64_t h = hidden;
    const auto ones = [&](std::uint64_t at) {
        std::fill_n(s.parameters.begin() + static_cast<std::ptrdiff_t>(at), h, 1.0);
    };
    // The encoder's 16h values are read as eight runs of 2h, and each gain is the first half of a
    // run. The decoder's 4h values are two such runs.
    for (std::uint64_t run = 0; run < 8; ++run)
        ones(layout.start(kEncoderLayerNorms) + 2 * h * run);
    for (std::uint64_t run = 0; run < 2; ++run)
        ones(layout.start(kDecoderLayerNorms) + 2 * h * run);
    // Short-branch gains sit at h(12kh + 6k + 1) within block 18. Example: hidden 2 puts the first
    // at 62 and the last at 482, ending at 484, inside the block's 498 values.
    for (std::uint64_t k = 1; k <= 8; ++k)
        ones(layout.start(kShortWavenet) + h * (12 * k * h + 6 * k + 1));
    // Both moments take the parameters' length, which check_trainable_state_layout requires of a
    // full state.
    s.first_moment.assign(count, 0.0);
    s.second_moment.assign(count, 0.0);
    return s;
}

ParameterLayout TrainableGraphTransformerState::layout() const {
    return parameter_layout(nodes, hidden, horizons, experts, graph_order, periodicity, context_window);
}

std::array<ParameterGroup, 5> TrainableGraphTransformerState::parameter_groups() const {
    return st::parameter_groups(layout());
}

std::vector<ParameterRange> TrainableGraphTransformerState::local_ranges() const {
    return st::local_ranges(layout());
}

void TrainableGraphTransformerState::set_phase(LsttnTrainingPhase phase) {
    // Both leaves both flags off. Pretrain and Supervised only split the counters. LocalAdaptation
    // also freezes the shared groups.
    split_step_counters = phase != LsttnTrainingPhase::Both;
    shared_frozen = phase == LsttnTrainingPhase::LocalAdaptation;
}

} // namespace zandrel::st

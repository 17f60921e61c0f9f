// The long-short fusion profile's short-term branch: the most recent rows of the window, as signal and
// time-of-day channels, through an eight-layer causal graph WaveNet (gated dilated convolutions, two-hop
// diffusion over the forward, backward and adaptive graphs, residual and skip streams, a per-channel
// normalisation) and two end maps. Recorded once per forward pass for all nodes.
#pragma once

#include "geo_st/lsttn/lsttn_loops.h"
#include "geo_st/transformer/model/graph_transformer_state.h"

#include <cstdint>
#include <span>
#include <vector>

namespace zandrel::st {

struct ForwardContext;

// The rows the branch reads: first_row .. first_row + rows - 1 of the window, placed after `padding` zero
// steps in a sequence of `length` = max(rows + 1, 13) steps (the dilations add up to 12).
struct ShortBranchSpan {
    std::uint64_t first_row = 0;
    std::uint64_t rows = 0;
    std::uint64_t length = 0;
    std::uint64_t padding = 0;
};
ShortBranchSpan short_branch_span(std::uint64_t window_rows, std::uint64_t recent_window);

struct ShortBranchInputs {
    const RowList* window = nullptr; // X[t][n]: the window's value constants
    std::uint64_t rows = 0;          // T
    // [t][n] for the window's rows, or null for the position of origin + t within the period.
    const std::vector<std::vector<double>>* time_features = nullptr;
    std::uint64_t origin = 0;
    DiffusionGraphs graphs; // the adaptive pattern is the candidate pattern A+
    bool training = false;
};

// One row of H nodes per node. Reads the short_wavenet and short embedding blocks of the layout; dropout
// seeds come from the state's step counter. A sequence too large to hold is an AllocationError.
RowList short_term_branch(Tape& tape, std::span<const NodeId> p, const ParameterLayout& layout,
                          const TrainableGraphTransformerState& state, const ShortBranchInputs& inputs);
// The forward, backward and candidate graphs of the pass, the first two with their edge constants.
DiffusionGraphs context_diffusion_graphs(const ForwardContext& context);
// The same from the forward pass's context.
RowList short_term_branch(ForwardContext& context);

} // namespace zandrel::st

// What the shared part of the forward pass hands to a profile's stages: the tape, the parameter nodes, the
// layout, the window and graph constants and the input embedding. A profile is one function that records its
// stages in order (temporal summary, spatial summary, all-node tables, the representation loop, the head) and
// fills the outputs' node representations and predictions; adding a profile is adding such a function and
// its line in the table of graph_transformer_forward.cpp.
#pragma once

#include "geo_st/transformer/forward/graph_transformer_forward.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace zandrel::st {

struct ForwardContext {
    ForwardContext(const TrainableGraphTransformerState& state, const ForwardPassInputs& inputs, Tape& tape,
                   ParameterLayout layout)
        : state(state), inputs(inputs), tape(tape), layout(layout) {}

    const TrainableGraphTransformerState& state;
    const ForwardPassInputs& inputs;
    Tape& tape;
    ParameterLayout layout;
    NodeList p;                                   // parameter i is node p[i]
    std::uint64_t nodes = 0;                      // N
    std::uint64_t hidden = 0;                     // H
    std::uint64_t steps = 0;                      // T
    CsrAdjacency reverse;                         // RT: the edges arriving at each node, row-normalised
    std::vector<std::uint64_t> candidate_offsets; // A+: each row's targets, then the node itself if missing
    std::vector<std::uint64_t> candidate_targets;
    RowList window;                 // X[t][value]
    NodeList edge_constants;        // one per adjacency edge
    NodeList reverse_constants;     // one per RT edge
    std::vector<bool> embedded;     // whether H0[t] was recorded
    std::vector<RowList> embedding; // H0[t][n][d]; empty rows where the step is not embedded

    // Built on first use: the profiles that never read it pay nothing.
    const DistanceTable& distances();

private:
    std::optional<DistanceTable> distances_;
};

// The direct multi-horizon head: per node and horizon step, row map h of the block at `base` applied to r_n.
RowList direct_head(ForwardContext& context, const RowList& representations);

// The stages of the gated graph temporal profile.
void record_gated_graph_temporal(ForwardContext& context, ForwardPassOutputs& outputs);

} // namespace zandrel::st

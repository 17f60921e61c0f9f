// The graph transformer's forward pass: one window of history, the graph and the trainable parameters
// recorded on a fresh tape down to one prediction node per node and horizon step. The shared part (window and
// graph constants, input embedding, direct head) lives here; each profile adds its stages through the table
// in graph_transformer_forward.cpp (see forward_context.h).
#pragma once

#include "geo_st/frame/csr_adjacency.h"
#include "geo_st/transformer/model/graph_transformer_config.h"
#include "geo_st/transformer/model/graph_transformer_state.h"
#include "geo_st/transformer/forward/tape.h"

#include <cstdint>
#include <span>
#include <vector>

namespace zandrel::st {

// Frozen patch encodings of one window: [patch][node][unit], each unit a 32-bit float.
using FrozenPatchCache = std::vector<std::vector<std::vector<float>>>;

// The pass only reads what these point to; the caller keeps it alive for the call.
struct ForwardPassInputs {
    bool shift_flag = false;    // spatial-shift division episode
    std::uint64_t division = 0; // division index of the episode
    PaperGraphTransformerProfile profile = PaperGraphTransformerProfile::GatedGraphTemporal;
    std::span<const std::vector<double>> rows; // the window, oldest first, each with at least `nodes` values
    std::uint64_t row_count = 0;               // T, at least 1
    const CsrAdjacency* adjacency = nullptr;   // row-normalised, `nodes` nodes
    std::uint64_t origin = 0;                  // position of the window's first row in the whole history
    const FrozenPatchCache* frozen_cache = nullptr;
    const std::vector<std::vector<double>>* time_features = nullptr; // [time][node]
    bool graph_only = false;
    bool training = false;
};

struct ForwardPassOutputs {
    RowList predictions; // [node][horizon step]
    RowList gate_rows;
    Tape tape;
    RowList node_representations; // [node][unit]
};

// Records the whole pass. Returns no errors: inputs that break the preconditions above (or a state whose
// parameter vector does not match its layout) are an internal fault, std::logic_error.
ForwardPassOutputs run_forward_pass(const TrainableGraphTransformerState& state,
                                    const ForwardPassInputs& inputs);

// Hop distances along edge direction; unreachable pairs hold kUnreachableDistance.
using DistanceTable = std::vector<std::vector<std::uint64_t>>;
inline constexpr std::uint64_t kUnreachableDistance = 0x3fffffffffffffff;
DistanceTable compute_graph_distances(const CsrAdjacency& adjacency, std::uint64_t nodes);

// The shared attention recipe: per head, dot scores (plus one bias node per key when biases are given), a
// softmax and the weighted sum of the values; head outputs concatenated, no scale, no output map.
NodeList attend_heads(Tape& tape, std::uint64_t heads, const NodeList& query, const RowList& keys,
                      const RowList& values, const NodeList* biases);

// The last window step of each node attending over all its steps (map 0 of the temporal projections).
RowList temporal_attention_last_step(Tape& tape, const NodeList& p, const ParameterLayout& layout,
                                     std::uint64_t heads, const std::vector<RowList>& embedding,
                                     std::uint64_t steps, std::uint64_t nodes, std::uint64_t hidden);
// Every node attending over every node of the graph, with a learned bias per hop distance.
RowList spatial_attention_with_distance_bias(Tape& tape, const NodeList& p, const ParameterLayout& layout,
                                             std::uint64_t heads, const RowList& temporal,
                                             const DistanceTable& distances, std::uint64_t nodes,
                                             std::uint64_t hidden);

// One weight-averaged, affinely mapped temporal summary per node from its out-neighbours.
RowList gated_graph_messages(Tape& tape, const NodeList& p, const ParameterLayout& layout,
                             const RowList& temporal, const CsrAdjacency& adjacency,
                             const NodeList& edge_constants, std::uint64_t nodes, std::uint64_t hidden);
// u * Tn + (1 - u) * tanh(Tn + r * G), per unit, with scalar reset and update gates.
NodeList gated_graph_update(Tape& tape, const NodeList& p, const ParameterLayout& layout,
                            const NodeList& temporal, const NodeList& message);

// The prediction matrix [horizon step][node] from the output table [node][horizon step]: the tape's values,
// or the accelerator's 32-bit node values widened.
std::vector<std::vector<double>> gather_tape_predictions(const RowList& table, const Tape& tape,
                                                         std::uint64_t horizons, std::uint64_t nodes);
std::vector<std::vector<double>> gather_scalar_graph_predictions(const RowList& table,
                                                                 std::span<const float> values,
                                                                 std::uint64_t horizons, std::uint64_t nodes);

} // namespace zandrel::st

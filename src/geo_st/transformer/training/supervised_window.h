// One supervised training step of the graph transformer on one forecast window: the forward pass on a fresh
// tape, the mean squared error over every (node, step) cell plus, for the routed mixture of experts, a
// load-balancing penalty, and one optimizer update on the CPU or through the accelerator's scalar graph.
#pragma once

#include "geo_st/frame/backend.h"
#include "geo_st/frame/csr_adjacency.h"
#include "geo_st/transformer/model/graph_transformer_config.h"
#include "geo_st/transformer/forward/graph_transformer_forward.h"
#include "geo_st/transformer/model/graph_transformer_state.h"

#include <cstdint>
#include <span>
#include <vector>

namespace zandrel::st {

// The window's inputs beyond the state, the configuration and the backend.
struct SupervisedWindow {
    std::span<const std::vector<double>> rows; // W rows, oldest first, each with at least `nodes` values
    std::uint64_t row_count = 0;               // W
    const CsrAdjacency* adjacency = nullptr;   // row-normalised
    std::span<const std::vector<double>>
        targets; // [horizon step][node], each row with at least `nodes` values
    bool shift_flag = false;
    std::uint64_t division = 0;
    std::uint64_t origin = 0;
};

// Appends the window loss to the pass's tape and returns its node: the mean squared error over the cells of
// `targets` ([horizon step][node]), plus the load-balancing penalty when the pass returned gate rows of the
// routed mixture of experts.
NodeId record_supervised_window_loss(ForwardPassOutputs& pass, std::span<const std::vector<double>> targets,
                                     const TrainableGraphTransformerState& state,
                                     PaperGraphTransformerProfile profile);

// Returns the window's loss before the update. A "cpu" selection records values and sweeps the tape here
// (the gated graph temporal profile evaluates the same pass on arrays, gated_graph_temporal_pass.h);
// any other records the graph only and trains it on the accelerator. Errors of the forward pass and of the
// update are returned unchanged, and a failed update leaves the state exactly as it was.
double train_supervised_window(TrainableGraphTransformerState& state,
                               const PaperGraphTransformerConfig& config, const SupervisedWindow& window,
                               double learning_rate, double weight_decay,
                               const ComputeBackendSelection& backend);

} // namespace zandrel::st

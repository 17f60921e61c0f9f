// The gated graph temporal profile evaluated on plain arrays instead of a tape. The forward pass performs the
// recorded pass's operations in the same order, so its predictions equal the tape's exactly; the reverse
// sweep is written out by hand and matches the tape's gradient up to the order of its additions. Recording a
// tape costs a node per scalar operation, which dominates training and forecasting of this profile on the
// CPU.
#pragma once

#include "geo_st/frame/csr_adjacency.h"
#include "geo_st/transformer/model/graph_transformer_state.h"

#include <cstdint>
#include <span>
#include <vector>

namespace zandrel::st {

// Every intermediate the reverse sweep reads, flat: [step][node][unit] or [node][unit].
struct GatedTemporalPass {
    std::uint64_t nodes = 0, steps = 0, hidden = 0, heads = 0, horizons = 0;
    std::vector<double> features;               // [step][node][7] input features of the embedding
    std::vector<double> time_sine;              // [step][unit]
    std::vector<double> embedding;              // [step][node][unit]
    std::vector<double> query;                  // [node][unit]
    std::vector<double> keys;                   // [step][node][unit]
    std::vector<double> values;                 // [step][node][unit]
    std::vector<double> weights;                // [node][head][step]
    std::vector<double> temporal;               // [node][unit]
    std::vector<double> aggregate;              // [node][unit]
    std::vector<double> message;                // [node][unit]
    std::vector<double> reset;                  // [node][unit]
    std::vector<double> update;                 // [node][unit]
    std::vector<double> candidate;              // [node][unit]
    std::vector<double> output;                 // [node][unit]
    std::vector<double> prediction;             // [node][horizon step]
    std::vector<std::uint64_t> in_row, out_row; // degree-embedding rows of each node
};

// tanh of every value, four at a time, within a few units in the last place of std::tanh (the embedding's
// activations, the largest share of a forecast's time otherwise).
void tanh_in_place(double* values, std::size_t count);

// The pass over `row_count` rows (each with at least `nodes` values) ending the window, on a row-normalised
// graph of the state's nodes. The caller guarantees the shapes, as for run_forward_pass.
GatedTemporalPass gated_temporal_forward(const TrainableGraphTransformerState& state,
                                         std::span<const std::vector<double>> rows, std::uint64_t row_count,
                                         const CsrAdjacency& adjacency, std::uint64_t origin);

// The gradient of a loss over the predictions, given its derivative by each prediction ([node][horizon]).
std::vector<double> gated_temporal_backward(const TrainableGraphTransformerState& state,
                                            const GatedTemporalPass& pass, const CsrAdjacency& adjacency,
                                            std::span<const double> prediction_adjoint);

// The supervised window loss of the recorded objective (the mean over every target cell of the squared error)
// and its gradient.
struct GatedWindowGradient {
    double loss = 0.0;
    std::vector<double> gradient;
};
GatedWindowGradient gated_temporal_window_gradient(const TrainableGraphTransformerState& state,
                                                   std::span<const std::vector<double>> rows,
                                                   std::uint64_t row_count, const CsrAdjacency& adjacency,
                                                   std::uint64_t origin,
                                                   std::span<const std::vector<double>> targets);

} // namespace zandrel::st

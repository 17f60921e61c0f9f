// The supervised objective of one long-short fusion training origin: the forecast of the window starting
// there against the target rows after it, as a weighted smoothed absolute error in target units, and its
// gradient. One evaluation owns its tape and gradient and only reads what it is given, so origins can run in
// parallel.
#pragma once

#include "geo_st/frame/graph_temporal_frame.h"
#include "geo_st/transformer/forward/graph_transformer_forward.h"
#include "geo_st/transformer/model/graph_transformer_state.h"
#include "geo_st/transformer/forward/tape.h"

#include <cstdint>
#include <span>
#include <vector>

namespace zandrel::st {

// The entries (node n, step i) an origin's loss reads from target row first_row + i: valid where the frame's
// target mask is absent or true, its imputed mask absent or false and its owner mask absent or true; weighted
// by the frame's target weight (1 without weights).
struct OriginTargets {
    const std::vector<std::vector<double>>* target_rows = nullptr; // normalised, [time][node]
    const GraphTemporalFrame* frame = nullptr;                     // masks and weights, [time][node]
    std::uint64_t first_row = 0;                                   // v = origin + lookback
    std::uint64_t horizons = 0;
    std::uint64_t nodes = 0;
    double target_scale = 1.0;
};

// The weight of entry (n, i), 0 when it is not valid.
double origin_entry_weight(const OriginTargets& targets, std::uint64_t n, std::uint64_t i);
// The sum of the valid weights, step by step.
double origin_weight_sum(const OriginTargets& targets);

// Records sum over valid entries of weight of w * sqrt((scale * (prediction - y))^2 + 1e-12) / max(W, 1) on
// the tape from predictions[n][i]; entries of weight 0 add no nodes. Returns the loss node. Targets that do
// not reach first_row + horizons - 1 are an internal fault.
NodeId record_origin_loss(Tape& tape, const RowList& predictions, const OriginTargets& targets);

// What every origin of a supervised batch shares; only read.
struct LsttnOriginData {
    std::uint64_t lookback = 0;
    std::span<const std::uint64_t> origins;                        // sorted
    const std::vector<std::vector<double>>* input_rows = nullptr;  // normalised history
    const std::vector<std::vector<double>>* target_rows = nullptr; // normalised targets
    const GraphTemporalFrame* frame = nullptr;
    const CsrAdjacency* adjacency = nullptr;
    const std::vector<std::vector<double>>* time_features = nullptr; // whole history, or null
    const std::vector<FrozenPatchCache>* caches = nullptr;           // one per origin, or null
};

struct OriginGradient {
    double loss = 0.0;
    std::vector<double> gradient;
};

// The loss and gradient of origin o (one of data.origins): the forward pass in training mode over rows
// o .. o + lookback - 1 with the origin's frozen cache (built on the CPU when none is given), then
// record_origin_loss and one reverse sweep.
OriginGradient evaluate_lsttn_origin(const TrainableGraphTransformerState& state, const LsttnOriginData& data,
                                     std::uint64_t origin);

} // namespace zandrel::st

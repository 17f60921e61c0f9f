// The graph transformer's training schedule: which training a fit runs, in which order and with which
// learning rate. The long-short fusion profile pretrains its patch encoder on masked patches, caches the
// frozen encodings of every supervised window and trains on mini-batches whose window gradients are
// evaluated in parallel and summed in window order, so the thread count never changes a result; every other
// profile trains window by window. Pretraining steps and batches are counted over all epochs, reported on
// standard error and checkpointed, and a resumed run skips the ones its checkpoint had completed.
#pragma once

#include "geo_st/frame/backend.h"
#include "geo_st/frame/csr_adjacency.h"
#include "geo_st/lsttn/lsttn_objective.h"
#include "geo_st/lsttn/lsttn_shard_round.h"
#include "geo_st/transformer/training/fit_data.h"
#include "geo_st/transformer/model/graph_transformer_state.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zandrel::st {

// What the schedule trains on, derived from the run: the normalised history, the owner-masked targets, the
// time-of-day channel (frames with covariates), the row-normalised graph, the training backend ("cpu" in
// local adaptation) and, for the graphon profile, the spatial-shift divisions of the period.
struct GraphTransformerFitData {
    Rows history;
    Rows targets;
    std::optional<Rows> time_features;
    CsrAdjacency adjacency;
    ComputeBackendSelection backend;
    std::vector<std::uint64_t> divisions;
};

// Assumes the run's frame passed check_graph_transformer_fit.
GraphTransformerFitData prepare_graph_transformer_fit(const PaperGraphTransformerConfig& config,
                                                      const GraphTemporalFrame& frame,
                                                      LsttnTrainingPhase phase,
                                                      const LsttnNormalization& normalization);

// Zero gradients for the input embedding and attention projections [L0, L8) and the pretraining-only blocks
// [L31, L45), which supervised training leaves frozen.
void zero_frozen_block_gradients(const ParameterLayout& layout, std::span<double> gradient);
// Zero gradients for every parameter group, so only the local ranges move.
void zero_shared_group_gradients(const TrainableGraphTransformerState& state, std::span<double> gradient);
// Scales the gradient to norm 3 when its norm (summed in index order) exceeds 3.
void clip_gradient_norm(std::span<double> gradient);

// floor(E / 4), at least 1.
std::uint64_t lsttn_pretraining_epochs(std::uint64_t epochs);
// rate * 0.5^k, k counting the epochs 1, 18, 36, 54 and 72 reached.
double lsttn_epoch_learning_rate(double learning_rate, std::uint64_t epoch);
// floor(L / W) * windows * N * H with saturating products, W the patch width of the periodicity.
std::uint64_t frozen_cache_values(const PaperGraphTransformerConfig& config, std::uint64_t windows,
                                  std::uint64_t nodes);
// Whether the supervised windows' encodings are cached: up to 2^27 values.
bool frozen_cache_fits(std::uint64_t values);
// The bytes of the cache a fit of this configuration, frame and phase builds: 4 per value, 0 without one.
std::uint64_t fit_frozen_patch_cache_bytes(const PaperGraphTransformerConfig& config,
                                           const GraphTemporalFrame& frame, LsttnTrainingPhase phase);

// The loss and gradient of every origin of a batch, in batch order, evaluated in parallel on the worker
// pool. A failing window fails the batch with the error of the earliest failing window.
std::vector<OriginGradient> batch_window_gradients(const TrainableGraphTransformerState& state,
                                                   const LsttnOriginData& data,
                                                   std::span<const std::uint64_t> batch);

// The batch's mean loss and gradient: losses and gradients summed in batch order into zeros as long as the
// parameters, then times 1 / batch length.
OriginGradient mean_batch_gradient(std::vector<OriginGradient> windows, std::size_t parameters);

// The whole schedule from the run's starting progress; returns the trained state and the counters. Ctrl-C is
// checked between pretraining steps, batches and windows; a failure leaves the checkpoints written so far.
LsttnTrainingProgress run_graph_transformer_schedule(const LsttnTrainingRun& run,
                                                     const GraphTransformerFitData& data);

} // namespace zandrel::st

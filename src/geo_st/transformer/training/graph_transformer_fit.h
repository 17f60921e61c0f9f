// The graph transformer's one fit routine. Every fit (plain, checkpointed or a shard round) binds its run
// through run_lsttn_training with the training step made here: the configuration and frame checks, a fresh
// state, and the schedule over the prepared data. The fitted fields are stored last, in one step that cannot
// fail halfway, so a failed fit leaves the model as it was.
#pragma once

#include "geo_st/frame/graph_temporal_frame.h"
#include "geo_st/lsttn/lsttn_shard_round.h"
#include "geo_st/transformer/model/graph_transformer_model.h"

namespace zandrel::st {

// InvalidFrame, in this order: "invalid paper graph transformer configuration"; for the long-short profile
// "LSTTN lookback must contain complete patches and exceed its seasonal lag: lookback={}, patch_width={},
// seasonal_lag_patches={}"; "target length must exceed lookback plus horizon"; "LSTTN covariates require a
// declared 'time_of_day' role; positional channel 0 is no longer supported" for covariates without that role.
void check_graph_transformer_fit(const PaperGraphTransformerConfig& config, const GraphTemporalFrame& frame);

// The fresh state of a fit of this configuration on this frame, the lookback as its context window.
TrainableGraphTransformerState fresh_graph_transformer_state(const PaperGraphTransformerConfig& config,
                                                             const GraphTemporalFrame& frame);

// The step every graph transformer fit and shard round runs.
LsttnTrainingStep graph_transformer_training_step();

// Stores a trained run on the model: the state, the frame's ids, frequency, horizon, row-normalised graph,
// normalised history, time-of-day channel, owner mask (all true without one) and covariate roles, the cache
// and activation-tape byte counts, and the normalisation. Everything is built before the first field
// changes.
void store_graph_transformer_fit(PaperGraphTransformerForecaster& model, const GraphTemporalFrame& frame,
                                 const LsttnNormalization& normalization,
                                 TrainableGraphTransformerState state, LsttnTrainingPhase phase);

// One fit: run_lsttn_training with the graph transformer's step (its final checkpoint written first), then
// store_graph_transformer_fit. Any failure leaves the model unchanged.
void fit_core(PaperGraphTransformerForecaster& model, const GraphTemporalFrame& frame,
              const LsttnTrainingInputs& inputs);

// One shard round on the model: run_lsttn_shard_round with the request completed by the model's
// configuration and state and the frame, then store_graph_transformer_fit. Returns the round text; a failure
// leaves the model unchanged.
std::string fit_graph_transformer_shard_round(PaperGraphTransformerForecaster& model,
                                              const GraphTemporalFrame& frame,
                                              LsttnShardRoundRequest request);

} // namespace zandrel::st

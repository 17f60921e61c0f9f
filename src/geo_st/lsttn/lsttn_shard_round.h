// One round of sharded graph transformer training as a pure function of a plain request: settle the run (its
// normalisation, fingerprints and description), resume from its checkpoint or start from the given state with
// the shared state merged, hand the run to the training schedule passed in, write the final checkpoint and
// return the round text.
//
// The round text and the checkpoints depend on the request alone: no clock, process, host, environment, path
// text or thread count enters them, so the same request gives the same bytes, and a rerun that resumes from
// the request's complete checkpoint gives them again. A round reads the shared state it is given and never
// writes a shared-state file; reduce_shard_rounds makes the next one.
#pragma once

#include "geo_st/frame/graph_temporal_frame.h"
#include "geo_st/lsttn/lsttn_checkpoint.h"
#include "geo_st/lsttn/lsttn_shared_state.h"
#include "geo_st/transformer/model/graph_transformer_config.h"
#include "geo_st/transformer/model/graph_transformer_state.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zandrel::st {

struct LsttnShardRoundRequest {
    PaperGraphTransformerConfig config;
    GraphTemporalFrame frame;
    std::optional<TrainableGraphTransformerState> state; // the model's current state, none before a first fit
    std::optional<std::string> shared_state_bytes;       // the shared-state file's bytes; none without a file
    // Without bytes: the file read (read_file_if_present) after the weight, phase and identity checks.
    std::optional<std::string> shared_state_path;
    std::optional<std::string> checkpoint_path;
    std::string identity_json;
    double objective_weight = 1.0;
    std::string phase = "supervised";
    std::optional<double> normalization_mean; // used only when both are given and there is no shared state
    std::optional<double> normalization_scale;
};

struct LsttnNormalization {
    double mean = 0.0;
    double scale = 1.0;
};

// The shared state's normalisation when there is one; else the given pair (InvalidFrame "global LSTTN
// normalization must be finite with positive scale" unless the mean is finite and the scale finite and
// positive); else the mean and population deviation of the frame's observed cells, the deviation raised to
// 1e-6, or 0 and 1 when nothing is observed.
LsttnNormalization settle_lsttn_normalization(const GraphTemporalFrame& frame, const LsttnSharedState* shared,
                                              std::optional<LsttnNormalization> given);

// What the training schedule has done: the state after it and the units completed, counted over all epochs.
struct LsttnTrainingProgress {
    TrainableGraphTransformerState state;
    std::uint64_t pretraining_completed = 0;
    std::uint64_t supervised_batches_completed = 0;
};

// The run as the schedule receives it. `start` holds the starting state (run flags, normalisation and
// fingerprints set) and the units an accepted checkpoint had completed, which the schedule skips.
struct LsttnTrainingRun {
    const PaperGraphTransformerConfig& config;
    const GraphTemporalFrame& frame;
    LsttnTrainingPhase phase;
    LsttnNormalization normalization;
    LsttnTrainingProgress start;
    // Records progress after each unit: a checkpoint with `complete` false when the run has a path.
    std::function<void(const LsttnTrainingProgress&)> checkpoint;
};

// The schedule a round drives, passed in: its own checks of the frame and configuration (optional, run right
// after the frame's own, before anything is read or written), a fresh state for a run with neither
// checkpoint nor state, and the training itself.
struct LsttnTrainingStep {
    std::function<void(const PaperGraphTransformerConfig&, const GraphTemporalFrame&)> check;
    std::function<TrainableGraphTransformerState(const PaperGraphTransformerConfig&,
                                                 const GraphTemporalFrame&)>
        fresh_state;
    std::function<LsttnTrainingProgress(const LsttnTrainingRun&)> train;
};

// What a fit hands the training core beside its configuration and frame. The state, shared state and
// identity are copies the core may keep.
struct LsttnTrainingInputs {
    std::optional<TrainableGraphTransformerState> state; // the local state; none starts fresh
    std::optional<LsttnSharedState> shared;
    std::optional<std::string> checkpoint_path;
    LsttnTrainingPhase phase = LsttnTrainingPhase::Both;
    std::optional<LsttnNormalization> normalization;
    std::optional<LsttnShardIdentity> identity;
};

struct LsttnTrainingOutcome {
    LsttnTrainingProgress progress; // the trained state and the final counters
    LsttnNormalization normalization;
    LsttnRunFingerprints fingerprints;
};

// The part of every graph transformer fit that binds it to its run: the frame's checks and the schedule's,
// the normalisation, InvalidFrame "shared LSTTN shard training requires an explicit backbone/shard identity"
// for a phase other than Both without identity, the run's fingerprints and description, resuming from a
// matching checkpoint (else the given or a fresh state with the shared state merged), the starting-state
// check, the run flags and normalisation in the state, the schedule, and the final checkpoint with `complete`
// true. The caller stores the outcome; nothing else is changed.
LsttnTrainingOutcome run_lsttn_training(const PaperGraphTransformerConfig& config,
                                        const GraphTemporalFrame& frame, const LsttnTrainingInputs& inputs,
                                        const LsttnTrainingStep& step);

struct LsttnShardRoundResult {
    std::string round_json; // the compact LsttnSharedRound
    TrainableGraphTransformerState state;
    LsttnNormalization normalization;
};

// InvalidFrame "LSTTN shard round objective weight must be finite and positive", then the phase and identity
// errors, Serde for unreadable shared-state bytes, the frame's checks, the normalisation, checkpoint and
// starting-state errors, those of the schedule, and Io when a checkpoint cannot be written.
LsttnShardRoundResult run_lsttn_shard_round(const LsttnShardRoundRequest& request,
                                            const LsttnTrainingStep& step);

} // namespace zandrel::st

/*
 * Runs one training round for a shard of long-short fusion training and packages its result.
 * settle_lsttn_normalization picks the target mean and scale. run_lsttn_training fingerprints the
 * run from config, frame, identity, phase, normalization and shared state; it then chooses and
 * adapts a starting state, hands it to step.train with a checkpoint callback, and writes a final
 * checkpoint. run_lsttn_shard_round turns a request into those inputs and builds a shared round
 * from the trained state. Normalization is settled before the fingerprints because the epoch
 * fingerprint and config JSON include it.
 */
#include "geo_st/lsttn/lsttn_shard_round.h"

#include "geo_st/frame/error.h"
#include "geo_st/transformer/model/fingerprint.h"
#include "geo_st/transformer/training/fit_data.h"

#include <cmath>

namespace zandrel::st {

namespace {

constexpr std::string_view kObjectiveWeight =
    "LSTTN shard round objective weight must be finite and positive";
constexpr std::string_view kGlobalNormalization =
    "global LSTTN normalization must be finite with positive scale";
constexpr std::string_view kIdentityRequired =
    "shared LSTTN shard training requires an explicit backbone/shard identity";
// The lowest scale returned when it is computed from the frame, so constant targets never give a
// zero scale.
constexpr double kScaleFloor = 1e-6;

// What binds the run: its fingerprints, warm-start policy and description.
struct SettledRun {
    LsttnRunFingerprints prints;
    std::uint64_t warm_start_policy = 0;
    std::string config_json;
};

SettledRun settle_run(const PaperGraphTransformerConfig& config, const GraphTemporalFrame& frame,
                      const LsttnTrainingInputs& inputs, const LsttnNormalization& normalization) {
    SettledRun run;
    const std::uint64_t frame_print = compute_frame_data_fingerprint(frame);
    run.prints.architecture = compute_architecture_fingerprint(config, frame);
    run.prints.backbone = compute_backbone_fingerprint(inputs.identity);
    run.prints.shard_data = compute_shard_data_fingerprint(frame_print, inputs.identity);
    std::optional<std::uint64_t> shared_hash;
    // The shared-state hash enters the epoch fingerprint and config JSON only when a shared state
    // is given.
    if (inputs.shared) shared_hash = compute_shared_state_hash(*inputs.shared);
    run.prints.epoch = compute_epoch_fingerprint(inputs.phase, inputs.identity, config, normalization.mean,
                                                 normalization.scale, shared_hash);
    run.warm_start_policy = compute_warm_start_policy_fingerprint(inputs.identity);
    run.config_json = build_checkpoint_config_json(config, inputs.identity, run.prints, frame.owner_mask,
                                                   normalization.mean, normalization.scale, shared_hash);
    return run;
}

LsttnTrainingCheckpoint checkpoint_of(const SettledRun& run, const LsttnTrainingProgress& progress,
                                      bool complete) {
    LsttnTrainingCheckpoint checkpoint;
    checkpoint.architecture_fingerprint = run.prints.architecture;
    checkpoint.backbone_fingerprint = run.prints.backbone;
    checkpoint.shard_data_fingerprint = run.prints.shard_data;
    checkpoint.epoch_fingerprint = run.prints.epoch;
    checkpoint.config_json = run.config_json;
    checkpoint.state = progress.state;
    checkpoint.pretraining_completed = progress.pretraining_completed;
    checkpoint.supervised_batches_completed = progress.supervised_batches_completed;
    // complete is false for checkpoints written during training and true for the final write.
    checkpoint.complete = complete;
    return checkpoint;
}

} // namespace

LsttnNormalization settle_lsttn_normalization(const GraphTemporalFrame& frame, const LsttnSharedState* shared,
                                              std::optional<LsttnNormalization> given) {
    // A shared state's normalization wins over a given one and skips the finiteness check.
    if (shared) return {shared->target_mean, shared->target_scale};
    if (given) {
        // !(scale > 0) also rejects a NaN scale.
        if (!std::isfinite(given->mean) || !std::isfinite(given->scale) || !(given->scale > 0.0))
            throw SpatioTemporalError::invalid_frame(kGlobalNormalization);
        return *given;
    }
    const std::vector<double> values = collect_usable_targets(frame);
    // With no usable targets the default-constructed normalization is returned.
    if (values.empty()) return {};
    double sum = 0.0;
    for (double x : values)
        sum += x;
    const double count = static_cast<double>(values.size());
    const double mean = sum / count;
    double squares = 0.0;
    for (double x : values)
        squares += (x - mean) * (x - mean);
    // Population deviation over all usable targets: values 2 and 4 give mean 3, squares 2 and
    // scale 1; all-equal values give 0, floored to 1e-6.
    const double scale = std::sqrt(squares / count);
    // A NaN deviation fails the comparison and is floored too.
    return {mean, scale >= kScaleFloor ? scale : kScaleFloor};
}

LsttnTrainingOutcome run_lsttn_training(const PaperGraphTransformerConfig& config,
                                        const GraphTemporalFrame& frame, const LsttnTrainingInputs& inputs,
                                        const LsttnTrainingStep& step) {
    // The frame is validated before the check callback or anything else reads it.
    frame.validate();
    if (step.check) step.check(config, frame);
    const LsttnSharedState* shared = inputs.shared ? &*inputs.shared : nullptr;
    const LsttnNormalization normalization = settle_lsttn_normalization(frame, shared, inputs.normalization);
    // Any phase other than Both needs an identity; run_lsttn_shard_round always supplies one.
    if (inputs.phase != LsttnTrainingPhase::Both && !inputs.identity)
        throw SpatioTemporalError::invalid_frame(kIdentityRequired);
    const SettledRun run = settle_run(config, frame, inputs, normalization);

    // Starting state, by priority: an accepted checkpoint, the given state, a fresh one.
    const std::optional<LsttnTrainingCheckpoint> resumed =
        resume_lsttn_checkpoint(run.prints, inputs.checkpoint_path);
    LsttnTrainingProgress start;
    if (resumed) {
        start = {resumed->state, resumed->pretraining_completed, resumed->supervised_batches_completed};
    } else if (inputs.state) {
        start.state = *inputs.state;
    } else {
        start.state = step.fresh_state(config, frame);
    }
    // Adoption runs on every starting state, resumed or not, against the frame's node count,
    // hidden size and horizon.
    adopt_lsttn_starting_state(start.state, frame.node_ids.size(), config.hidden_size, frame.horizon,
                               run.prints, run.warm_start_policy);
    // A checkpoint already holds the merged state.
    if (!resumed && shared) apply_shared_state(start.state, *shared);
    start.state.set_phase(inputs.phase);
    start.state.target_scale = normalization.scale;
    // The value a raw 0 takes after (x - mean) / scale: mean 5 and scale 2 give -2.5. Pretraining
    // skips entries at this value.
    start.state.normalized_zero = -normalization.mean / normalization.scale;
    // The short lag is 1 only for a weekly frequency.
    start.state.periodic_short_lag = is_weekly_frequency(frame.frequency) ? 1 : 0;

    const std::optional<std::string>& path = inputs.checkpoint_path;
    LsttnTrainingRun training{config, frame, inputs.phase, normalization, std::move(start), {}};
    if (path)
        training.checkpoint = [&](const LsttnTrainingProgress& progress) {
            write_lsttn_checkpoint(*path, checkpoint_of(run, progress, false));
        };
    else
        training.checkpoint = [](const LsttnTrainingProgress&) {};
    LsttnTrainingProgress trained = step.train(training);
    // After training returns, the final checkpoint is written with complete set.
    if (path) write_lsttn_checkpoint(*path, checkpoint_of(run, trained, true));
    return {std::move(trained), normalization, run.prints};
}

LsttnShardRoundResult run_lsttn_shard_round(const LsttnShardRoundRequest& request,
                                            const LsttnTrainingStep& step) {
    // The weight is checked before any parsing or training; NaN fails the comparison.
    if (!std::isfinite(request.objective_weight) || !(request.objective_weight > 0.0))
        throw SpatioTemporalError::invalid_frame(kObjectiveWeight);
    LsttnTrainingInputs inputs;
    inputs.phase = parse_lsttn_training_phase(request.phase);
    const LsttnShardIdentity& identity =
        inputs.identity.emplace(parse_lsttn_shard_identity(request.identity_json));

    std::uint64_t base_hash = 0;
    std::optional<std::string> shared_bytes = request.shared_state_bytes;
    // Inline bytes take priority over the path; a missing file leaves the round without a shared
    // state.
    if (!shared_bytes && request.shared_state_path)
        shared_bytes = read_file_if_present(*request.shared_state_path);
    if (shared_bytes) {
        // base_hash fingerprints the raw bytes and stays 0 without a shared state.
        base_hash = fingerprint_bytes(*shared_bytes);
        inputs.shared = parse_lsttn_shared_state(*shared_bytes);
    }
    inputs.state = request.state;
    inputs.checkpoint_path = request.checkpoint_path;
    // A normalization is passed on only when both mean and scale are given.
    if (request.normalization_mean && request.normalization_scale)
        inputs.normalization = LsttnNormalization{*request.normalization_mean, *request.normalization_scale};
    LsttnTrainingOutcome outcome = run_lsttn_training(request.config, request.frame, inputs, step);

    const LsttnNormalization& normalization = outcome.normalization;
    LsttnSharedRound round;
    round.shard_id = identity.node_registry_fingerprint;
    round.objective_weight = request.objective_weight;
    round.base_shared_hash = base_hash;
    // The shared state is rebuilt from the trained state with the normalization the run actually
    // used.
    round.shared = LsttnSharedState::from_trainable_state(outcome.progress.state, normalization.mean,
                                                          normalization.scale);
    // Braced-list elements are evaluated left to right, so to_json runs before the state is moved
    // out.
    return {round.to_json(), std::move(outcome.progress.state), normalization};
}

} // namespace zandrel::st

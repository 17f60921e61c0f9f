/*
 * Plugs the graph transformer into the shared LSTTN training driver and copies a finished run onto
 * the model. graph_transformer_training_step bundles the fit checks, the fresh state and a train
 * callback that prepares the data and runs the schedule. fit_core and
 * fit_graph_transformer_shard_round hand that step to the driver and then call
 * store_graph_transformer_fit. That function computes every derived field before touching the
 * model.
 */
#include "geo_st/transformer/training/graph_transformer_fit.h"

#include "geo_st/frame/dense_ops.h"
#include "geo_st/frame/error.h"
#include "geo_st/transformer/training/fit_data.h"
#include "geo_st/transformer/training/graph_transformer_schedule.h"

#include <algorithm>
#include <string>

namespace zandrel::st {

namespace {

constexpr std::string_view kTargetLength = "target length must exceed lookback plus horizon";
// Per-value multiplier of the activation-tape estimate over batch size × lookback × nodes × hidden
// size.
constexpr std::uint64_t kTapeBytesPerValue = 16;

// The patches must tile the lookback and outnumber the seasonal lag: a week of days for daily-or-finer
// periods, one period for weekly data.
void check_lsttn_lookback(const PaperGraphTransformerConfig& config, const GraphTemporalFrame& frame) {
    // Patch width is a 24th of the periodicity, at least 1. Periodicity 288 and lookback 2016 give
    // width 12, 168 patches and 24 patches per period. A non-weekly lag of 7 × 24 = 168 is not
    // below 168 patches, so this throws, while lookback 4032 (336 patches) passes.
    const std::uint64_t width = std::max<std::uint64_t>(config.periodicity / 24, 1);
    const std::uint64_t patches = config.lookback / width, per_period = config.periodicity / width;
    // per_period is zero only when the periodicity is zero, which then takes a lag of 7 patches.
    // Weekly data needs just one period, at least 1 patch.
    const std::uint64_t lag = is_weekly_frequency(frame.frequency) ? std::max<std::uint64_t>(per_period, 1)
                              : per_period == 0                    ? 7
                                                                   : 7 * per_period;
    if (lag >= patches || config.lookback % width != 0)
        throw SpatioTemporalError::invalid_frame(
            "LSTTN lookback must contain complete patches and exceed its seasonal lag: lookback=" +
            std::to_string(config.lookback) + ", patch_width=" + std::to_string(width) +
            ", seasonal_lag_patches=" + std::to_string(lag));
}

} // namespace

void check_graph_transformer_fit(const PaperGraphTransformerConfig& config, const GraphTemporalFrame& frame) {
    validate_paper_graph_transformer_config(config);
    if (config.profile == PaperGraphTransformerProfile::LongShortFusion) check_lsttn_lookback(config, frame);
    // The sum must stay strictly below the row count: lookback 12 and horizon 3 need at least 16
    // target rows.
    if (saturating_sum(config.lookback, frame.horizon) >= frame.target.size())
        throw SpatioTemporalError::invalid_frame(kTargetLength);
    // Called only for its throw on covariates without a time_of_day role; the position it returns
    // is discarded.
    time_of_day_feature(frame);
}

TrainableGraphTransformerState fresh_graph_transformer_state(const PaperGraphTransformerConfig& config,
                                                             const GraphTemporalFrame& frame) {
    return TrainableGraphTransformerState::initialize(
        frame.node_ids.size(), config.hidden_size, config.attention_heads, config.periodicity,
        config.recent_window, config.lookback, frame.horizon, config.experts, config.graph_order);
}

LsttnTrainingStep graph_transformer_training_step() {
    LsttnTrainingStep step;
    step.check = check_graph_transformer_fit;
    step.fresh_state = fresh_graph_transformer_state;
    // The callback rebuilds the fit data on every run from that run's own phase and normalisation,
    // so the step object carries nothing between runs.
    step.train = [](const LsttnTrainingRun& run) {
        const GraphTransformerFitData data =
            prepare_graph_transformer_fit(run.config, run.frame, run.phase, run.normalization);
        return run_graph_transformer_schedule(run, data);
    };
    return step;
}

void store_graph_transformer_fit(PaperGraphTransformerForecaster& model, const GraphTemporalFrame& frame,
                                 const LsttnNormalization& normalization,
                                 TrainableGraphTransformerState state, LsttnTrainingPhase phase) {
    const PaperGraphTransformerConfig& config = model.config;
    // Every value the model will receive is built on locals first. A throw from row_normalized,
    // the normalisation or the byte estimates therefore leaves the model untouched.
    std::vector<std::string> node_ids = frame.node_ids;
    std::string frequency = frame.frequency;
    CsrAdjacency adjacency = frame.adjacency.row_normalized();
    Rows history = normalize_target_rows(frame, normalization.mean, normalization.scale);
    std::optional<Rows> time_features = frame_time_of_day_channel(frame);
    // A frame without an owner mask is stored as owning every node.
    std::vector<bool> owner_mask = frame.owner_mask.value_or(std::vector<bool>(node_ids.size(), true));
    std::optional<std::vector<std::string>> roles = frame.covariate_roles;
    const std::uint64_t cache_bytes = fit_frozen_patch_cache_bytes(config, frame, phase);
    // Batch size × lookback × nodes × hidden size × 16. For example, 4 × 12 × 100 × 32 × 16 gives
    // 2,457,600 bytes.
    const std::uint64_t tape_bytes = saturating_product(
        saturating_product(
            saturating_product(saturating_product(config.batch_size, config.lookback), node_ids.size()),
            config.hidden_size),
        kTapeBytesPerValue);

    // Moves only from here on: nothing below can throw.
    model.trainable_state = std::move(state);
    model.node_ids = std::move(node_ids);
    model.frequency = std::move(frequency);
    model.horizon = frame.horizon;
    model.adjacency = std::move(adjacency);
    model.history = std::move(history);
    model.history_time_features = std::move(time_features);
    model.owner_mask = std::move(owner_mask);
    model.covariate_roles = std::move(roles);
    model.fit_frozen_patch_cache_bytes = cache_bytes;
    model.fit_activation_tape_bytes = tape_bytes;
    model.target_mean = normalization.mean;
    model.target_scale = normalization.scale;
}

void fit_core(PaperGraphTransformerForecaster& model, const GraphTemporalFrame& frame,
              const LsttnTrainingInputs& inputs) {
    LsttnTrainingOutcome outcome =
        run_lsttn_training(model.config, frame, inputs, graph_transformer_training_step());
    // The driver's final state is moved in. The stored phase is the caller's, which decides the
    // cache byte estimate.
    store_graph_transformer_fit(model, frame, outcome.normalization, std::move(outcome.progress.state),
                                inputs.phase);
}

std::string fit_graph_transformer_shard_round(PaperGraphTransformerForecaster& model,
                                              const GraphTemporalFrame& frame,
                                              LsttnShardRoundRequest request) {
    // These three fields are overwritten whatever the caller put there, so the round always
    // continues from the model's current configuration and state on this frame.
    request.config = model.config;
    request.frame = frame;
    request.state = model.trainable_state;
    LsttnShardRoundResult result = run_lsttn_shard_round(request, graph_transformer_training_step());
    // The phase text is parsed while the arguments are evaluated, before
    // store_graph_transformer_fit starts. If parsing throws, the model is still unchanged.
    store_graph_transformer_fit(model, frame, result.normalization, std::move(result.state),
                                parse_lsttn_training_phase(request.phase));
    return std::move(result.round_json);
}

} // namespace zandrel::st

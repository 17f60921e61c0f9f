/*
 * Tests the fit of the graph transformer forecaster from start to finish: seeded parameter
 * initialisation, refusal of bad frames and configurations, normalisation of the stored frame,
 * byte-count bookkeeping, loss reduction, determinism across thread counts, and checkpoint resume.
 * The helpers model_of and plain_fit build an unfitted forecaster and default training inputs.
 * expect_same_fit compares the fields a fit writes, so refused and interrupted fits can be shown
 * to leave the model as it was. Most tests pass a periodic_frame from the fixture to fit_core and
 * then inspect the model's trainable_state. Checkpoint tests write into a TempFolder and compare
 * the file text byte for byte.
 */
#include "geo_st/transformer/training/graph_transformer_fit.h"

#include "../lsttn/lsttn_fixture.h"
#include "../support.h"
#include "fit_fixture.h"
#include "geo_st/lsttn/lsttn_checkpoint.h"
#include "geo_st/transformer/forward/graph_transformer_forward.h"
#include "geo_st/transformer/model/graph_transformer_json.h"
#include "geo_st/transformer/training/graph_transformer_schedule.h"
#include "geo_st/transformer/model/parameter_blocks.h"
#include "geo_st/transformer/training/supervised_window.h"
#include "json/record.h"

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using testing::error_text;
using testing::file_text;
using testing::fit_config;
using testing::periodic_frame;
using testing::TempFolder;
using Profile = PaperGraphTransformerProfile;

// Builds a forecaster whose only set member is the given config; every fit test passes one of
// these to fit_core.
PaperGraphTransformerForecaster model_of(const PaperGraphTransformerConfig& config) {
    PaperGraphTransformerForecaster model;
    model.config = config;
    return model;
}

// Default training inputs with only the checkpoint path set, so the default nullopt fits without
// writing a checkpoint file.
LsttnTrainingInputs plain_fit(std::optional<std::string> checkpoint = std::nullopt) {
    LsttnTrainingInputs inputs;
    inputs.checkpoint_path = std::move(checkpoint);
    return inputs;
}

// Compares the fields a fit writes; if the fitted flags differ, the ASSERT returns before any
// trainable_state is dereferenced.
void expect_same_fit(const PaperGraphTransformerForecaster& a, const PaperGraphTransformerForecaster& b) {
    ASSERT_EQ(a.fitted(), b.fitted());
    // trainable_state is read only behind fitted(), so a pair of unfitted models compares without
    // touching it.
    if (a.fitted()) {
        EXPECT_EQ(a.trainable_state->parameters, b.trainable_state->parameters);
        EXPECT_EQ(a.trainable_state->steps, b.trainable_state->steps);
    }
    EXPECT_EQ(a.node_ids, b.node_ids);
    EXPECT_EQ(a.history, b.history);
    EXPECT_EQ(a.history_time_features, b.history_time_features);
    EXPECT_EQ(a.covariate_roles, b.covariate_roles);
    EXPECT_EQ(a.owner_mask, b.owner_mask);
    EXPECT_EQ(a.horizon, b.horizon);
    EXPECT_EQ(a.target_mean, b.target_mean);
    EXPECT_EQ(a.target_scale, b.target_scale);
    EXPECT_EQ(a.fit_activation_tape_bytes, b.fit_activation_tape_bytes);
}

// Rebuilds the expected initial vector independently: layer-norm gains are exactly 1.0, and every
// other entry is the matching draw of a seeded xorshift generator, checked index by index.
TEST(GraphTransformerFit, FreshParametersFollowTheSeededGenerator) {
    const TrainableGraphTransformerState s =
        TrainableGraphTransformerState::initialize(3, 4, 2, 48, 5, 10, 2, 3, 2);
    EXPECT_EQ(s.nodes, 3u);
    EXPECT_EQ(s.hidden, 4u);
    EXPECT_EQ(s.attention_heads, 2u);
    EXPECT_EQ(s.periodicity, 48u);
    EXPECT_EQ(s.recent_window, 5u);
    EXPECT_EQ(s.context_window, 10u);
    EXPECT_EQ(s.horizons, 2u);
    EXPECT_EQ(s.experts, 3u);
    EXPECT_EQ(s.graph_order, 2u);
    const ParameterLayout layout = s.layout();
    ASSERT_EQ(s.parameters.size(), layout.parameter_count());
    std::vector<bool> gain(s.parameters.size(), false);
    // Eight encoder layer-norm blocks. Each block is 2*h wide and starts with its h gains, hence
    // the stride 2*h*r.
    const std::uint64_t h = 4;
    for (std::uint64_t r = 0; r < 8; ++r)
        for (std::uint64_t i = 0; i < h; ++i)
            gain[layout.start(kEncoderLayerNorms) + 2 * h * r + i] = true;
    // Two decoder layer-norm blocks, laid out the same way as the encoder ones.
    for (std::uint64_t r = 0; r < 2; ++r)
        for (std::uint64_t i = 0; i < h; ++i)
            gain[layout.start(kDecoderLayerNorms) + 2 * h * r + i] = true;
    // Eight short-wavenet layers. The offset h*(12*k*h + 6*k + 1) finds the gain row of layer k;
    // for example, k=1 and h=4 give 4*(48+6+1) = 220 past the block start.
    for (std::uint64_t k = 1; k <= 8; ++k)
        for (std::uint64_t i = 0; i < h; ++i)
            gain[layout.start(kShortWavenet) + h * (12 * k * h + 6 * k + 1) + i] = true;
    // The generator advances once for every index, gains included, so the draw for index i does
    // not depend on which earlier entries were gains.
    std::uint64_t x = 91621438607173ull; // 0x5354474D4F45
    std::size_t gains = 0;
    for (std::size_t i = 0; i < s.parameters.size(); ++i) {
        // An xorshift64 step with shifts 13, 7 and 17.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Dividing by 2^64 maps the state into [0, 1). Centring and scaling by 0.08 then gives a
        // draw in [-0.04, 0.04), which the bounds below confirm.
        const double draw = (static_cast<double>(x) / 18446744073709551616.0 - 0.5) * 0.08;
        if (gain[i]) {
            ASSERT_EQ(s.parameters[i], 1.0) << i;
            ++gains;
        } else {
            ASSERT_EQ(s.parameters[i], draw) << i;
            ASSERT_GE(draw, -0.04);
            ASSERT_LT(draw, 0.04);
        }
    }
    // 18 gain rows of width h: 8 encoder, 2 decoder and 8 wavenet.
    EXPECT_EQ(gains, 18 * h);
    // The moment buffers, step counters, fingerprints and flags all start at zero or off, so a
    // fresh state carries no training history.
    EXPECT_EQ(s.first_moment, std::vector<double>(s.parameters.size(), 0.0));
    EXPECT_EQ(s.second_moment, std::vector<double>(s.parameters.size(), 0.0));
    EXPECT_EQ(s.steps + s.shared_steps + s.local_steps, 0u);
    EXPECT_EQ(s.architecture_fingerprint + s.backbone_fingerprint + s.shard_data_fingerprint +
                  s.warm_start_policy_fingerprint,
              0u);
    EXPECT_EQ(s.periodic_short_lag, 0u);
    EXPECT_EQ(s.target_scale, 1.0);
    EXPECT_EQ(s.normalized_zero, 0.0);
    EXPECT_FALSE(s.local_parameter_ranges);
    EXPECT_FALSE(s.split_step_counters || s.shared_frozen);
}

// Parameter counts that cannot be allocated must surface as std::bad_alloc: 2^41 nodes, or 2^20
// nodes with a hidden size of 2^16.
TEST(GraphTransformerFit, HostileSizesAreMemoryErrors) {
    EXPECT_THROW(TrainableGraphTransformerState::initialize(std::uint64_t{1} << 41, 4, 1, 24, 1, 4, 1, 1, 1),
                 std::bad_alloc);
    EXPECT_THROW(TrainableGraphTransformerState::initialize(1u << 20, 1u << 16, 1, 24, 1, 4, 1, 1, 1),
                 std::bad_alloc);
}

// Each case fits a copy of an already fitted model with one bad config, frame or normalisation. It
// expects the exact error text and then checks that the copy still equals the fitted model.
TEST(GraphTransformerFit, RefusesBadFramesAndConfigurationsChangingNothing) {
    PaperGraphTransformerForecaster fitted = model_of(fit_config(Profile::GatedGraphTemporal));
    fit_core(fitted, periodic_frame(12), plain_fit());
    ASSERT_TRUE(fitted.fitted());

    const std::string prefix = "invalid graph temporal frame: ";
    PaperGraphTransformerConfig zero_heads = fit_config(Profile::GatedGraphTemporal);
    std::string text = paper_graph_transformer_config_to_json(zero_heads, json::Layout::Compact);
    // Zero heads is injected through the JSON text, so the reader accepts it and fit_core must
    // refuse it. 19 is the length of the replaced key-value pair.
    text.replace(text.find("\"attention_heads\":1"), 19, "\"attention_heads\":0");
    zero_heads = paper_graph_transformer_config_from_json(text);
    ASSERT_EQ(zero_heads.attention_heads, 0u);
    PaperGraphTransformerConfig daily_lsttn = fit_config(Profile::LongShortFusion);
    // A period and lookback of 24 make the lookback no longer than the seasonal lag; the expected
    // message reports a lag of 24 patches.
    daily_lsttn.periodicity = 24;
    daily_lsttn.lookback = 24;

    GraphTemporalFrame untagged = periodic_frame(12);
    // The covariates declare roles but no 'time_of_day' role, which the fit must refuse.
    untagged.covariates = std::vector<std::vector<std::vector<double>>>(12, {{0.5, 1.0}, {0.25, 2.0}});
    untagged.covariate_roles = std::vector<std::string>{"load", "price"};
    // The frequency name is upper case. The passing check at the end uses this frame, so the case
    // of the name alone does not block a fit.
    GraphTemporalFrame shouting = periodic_frame(40, 2, "WEEKLY");
    PaperGraphTransformerConfig long_period = fit_config(Profile::SpatialShiftGraphonMoe);
    // A period of 40 exceeds the 12 observations of the frame this case fits.
    long_period.periodicity = 40;

    const struct {
        std::string what;
        PaperGraphTransformerConfig config;
        GraphTemporalFrame frame;
        std::optional<LsttnNormalization> normalization;
        std::string message;
    } cases[] = {
        {"heads 0 from JSON", zero_heads, periodic_frame(12), std::nullopt,
         "invalid paper graph transformer configuration"},
        {"lookback 24 weekly", daily_lsttn, shouting, std::nullopt,
         "LSTTN lookback must contain complete patches and exceed its seasonal lag: lookback=24, "
         "patch_width=1, "
         "seasonal_lag_patches=24"},
        {"lookback 6 hourly", fit_config(Profile::LongShortFusion), periodic_frame(40, 2, "hourly"),
         std::nullopt,
         "LSTTN lookback must contain complete patches and exceed its seasonal lag: lookback=6, "
         "patch_width=1, "
         "seasonal_lag_patches=28"},
        {"lookback plus horizon", fit_config(Profile::GatedGraphTemporal), periodic_frame(5), std::nullopt,
         "target length must exceed lookback plus horizon"},
        {"roles without time of day", fit_config(Profile::GatedGraphTemporal), untagged, std::nullopt,
         "LSTTN covariates require a declared 'time_of_day' role; positional channel 0 is no longer "
         "supported"},
        {"graphon period beyond the history", long_period, periodic_frame(12), std::nullopt,
         "spatial-shift graph division requires at least one complete period (40 observations)"},
        {"normalisation pair", fit_config(Profile::GatedGraphTemporal), periodic_frame(12),
         LsttnNormalization{1.0, 0.0}, "global LSTTN normalization must be finite with positive scale"},
    };
    // The original config is restored after each failure before comparing, so any other field
    // written by a refused fit would show up as a mismatch.
    for (const auto& c : cases) {
        PaperGraphTransformerForecaster model = fitted;
        model.config = c.config;
        LsttnTrainingInputs inputs = plain_fit();
        inputs.normalization = c.normalization;
        EXPECT_EQ(error_text([&] { fit_core(model, c.frame, inputs); }), prefix + c.message) << c.what;
        model.config = fitted.config;
        expect_same_fit(model, fitted);
    }
    // A lookback one patch longer than the seasonal lag passes the checks.
    daily_lsttn.lookback = 25;
    daily_lsttn.recent_window = 3;
    EXPECT_NO_THROW(check_graph_transformer_fit(daily_lsttn, shouting));
}

// Target (3,1) is NaN and masked out, so the mean and scale cover the other 19 of the 20 values.
TEST(GraphTransformerFit, StoresTheNormalisedFrame) {
    GraphTemporalFrame frame = periodic_frame(10);
    frame.target[3][1] = std::numeric_limits<double>::quiet_NaN();
    frame.target_mask = std::vector<std::vector<bool>>(10, {true, true});
    (*frame.target_mask)[3][1] = false;
    frame.covariates = std::vector<std::vector<std::vector<double>>>(10, {{0.5, 0.1}, {0.25, 0.2}});
    (*frame.covariates)[4][1][1] = 0.9;
    frame.covariate_roles = std::vector<std::string>{"load", "time_of_day"};
    frame.validate();
    PaperGraphTransformerForecaster model = model_of(fit_config(Profile::GatedGraphTemporal));
    fit_core(model, frame, plain_fit());

    double sum = 0.0, squares = 0.0;
    for (std::size_t t = 0; t < 10; ++t)
        for (std::size_t n = 0; n < 2; ++n)
            if (!(t == 3 && n == 1)) sum += frame.target[t][n];
    // Both the mean and the variance divide by the 19 observed values, which gives the population
    // form.
    const double mean = sum / 19.0;
    for (std::size_t t = 0; t < 10; ++t)
        for (std::size_t n = 0; n < 2; ++n)
            if (!(t == 3 && n == 1)) squares += (frame.target[t][n] - mean) * (frame.target[t][n] - mean);
    const double scale = std::sqrt(squares / 19.0);
    EXPECT_NEAR(model.target_mean, mean, 1e-12);
    EXPECT_NEAR(model.target_scale, scale, 1e-12);
    // A masked entry is stored as the normalised zero, -mean/scale, not as the NaN.
    EXPECT_EQ(model.history[3][1], -model.target_mean / model.target_scale);
    EXPECT_NEAR(model.history[4][1], (frame.target[4][1] - mean) / scale, 1e-12);
    ASSERT_TRUE(model.history_time_features);
    // Time features are the 'time_of_day' column (index 1) of each node at that step, including
    // the 0.9 written at step 4.
    EXPECT_EQ((*model.history_time_features)[4], (std::vector<double>{0.1, 0.9}));
    EXPECT_EQ(model.covariate_roles, frame.covariate_roles);
    EXPECT_EQ(model.owner_mask, (std::vector<bool>{true, true}));
    EXPECT_EQ(model.node_ids, frame.node_ids);
    EXPECT_EQ(model.frequency, "weekly");
    EXPECT_EQ(model.horizon, 1u);
    // With a single node-to-node edge per row in the fixture graph, the stored adjacency holds two
    // unit weights.
    EXPECT_EQ(model.adjacency->data, (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(model.fit_activation_tape_bytes, 32u * 4 * 2 * 2 * 16);
    EXPECT_EQ(model.fit_frozen_patch_cache_bytes, 0u);
    const TrainableGraphTransformerState& s = *model.trainable_state;
    EXPECT_EQ(s.steps, 6u); // one epoch of the windows 0 .. 5
    EXPECT_EQ(s.periodic_short_lag, 1u);
    EXPECT_EQ(s.target_scale, model.target_scale);
    EXPECT_EQ(s.context_window, 4u);
    EXPECT_NO_THROW(check_artifact_compatibility(model));
}

// A plain refit may rebuild the state for 3 nodes, but a shard round reuses the stored state and
// must refuse a frame whose node count differs from it.
TEST(GraphTransformerFit, ASecondFitMayChangeTheNodeCountButAShardRoundMayNot) {
    PaperGraphTransformerForecaster model = model_of(fit_config(Profile::GatedGraphTemporal));
    fit_core(model, periodic_frame(10, 2), plain_fit());
    fit_core(model, periodic_frame(10, 3), plain_fit());
    EXPECT_EQ(model.trainable_state->nodes, 3u);
    EXPECT_EQ(model.history[0].size(), 3u);
    LsttnShardRoundRequest round;
    round.config = model.config;
    round.frame = periodic_frame(10, 2);
    round.state = model.trainable_state;
    round.identity_json = R"({"backbone_id":"bb","equipment_category":"pump","target_unit":"kW",)"
                          R"("node_registry_fingerprint":"n1","graph_cutoff":"2024-01-01",)"
                          R"("shard_policy_fingerprint":"p1","epoch":1})";
    // The 3-node state against a 2-node frame is reported as an incompatible local state.
    EXPECT_EQ(
        error_text([&] { run_lsttn_shard_round(round, graph_transformer_training_step()); }),
        "invalid graph temporal frame: local LSTTN state is incompatible with the architecture, backbone, "
        "node registry, cutoff, or shard policy");
}

// Byte counts clamp to the uint64 maximum instead of wrapping when the lookback is 2^62.
TEST(GraphTransformerFit, StoredByteCountsSaturate) {
    PaperGraphTransformerForecaster model = model_of(fit_config(Profile::LongShortFusion));
    const GraphTemporalFrame frame = periodic_frame(12);
    model.config.lookback = std::uint64_t{1} << 62;
    store_graph_transformer_fit(model, frame, {0.0, 1.0}, TrainableGraphTransformerState{},
                                LsttnTrainingPhase::Both);
    EXPECT_EQ(model.fit_activation_tape_bytes, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(model.fit_frozen_patch_cache_bytes, 0u); // beyond 2^27 values: no cache
    // With a hidden size of 0 the product is zero, so the tape count drops to 0 even with the huge
    // lookback.
    model.config.hidden_size = 0;
    store_graph_transformer_fit(model, frame, {0.0, 1.0}, TrainableGraphTransformerState{},
                                LsttnTrainingPhase::Both);
    EXPECT_EQ(model.fit_activation_tape_bytes, 0u);
    // A cache of 6 patches for 6 windows of 2 nodes and 2 units; none in the pretraining phase.
    model.config = fit_config(Profile::LongShortFusion);
    store_graph_transformer_fit(model, frame, {0.0, 1.0}, TrainableGraphTransformerState{},
                                LsttnTrainingPhase::Both);
    // 4 * 6 * 6 * 2 * 2 = 576 bytes for the Both phase; the Pretrain call below stores none.
    EXPECT_EQ(model.fit_frozen_patch_cache_bytes, 4u * 6 * 6 * 2 * 2);
    store_graph_transformer_fit(model, frame, {0.0, 1.0}, TrainableGraphTransformerState{},
                                LsttnTrainingPhase::Pretrain);
    EXPECT_EQ(model.fit_frozen_patch_cache_bytes, 0u);
}

// The summed evaluation-mode window losses of a window profile over every supervised window.
double window_losses(const PaperGraphTransformerConfig& config, const GraphTemporalFrame& frame,
                     const TrainableGraphTransformerState& state, const LsttnNormalization& normalization) {
    // The frame is normalised with the given pair, so fresh and trained states are scored on
    // identical data.
    const GraphTransformerFitData data =
        prepare_graph_transformer_fit(config, frame, LsttnTrainingPhase::Both, normalization);
    double total = 0.0;
    // Each origin s feeds lookback history rows from s. The target row at s + lookback is taken as
    // a delta against the last input row, history[s + lookback - 1].
    for (std::uint64_t s : supervised_window_origins(frame.target.size(), config.lookback, frame.horizon)) {
        ForwardPassInputs in;
        in.profile = config.profile;
        in.rows = std::span<const std::vector<double>>(data.history.data() + s, config.lookback);
        in.row_count = config.lookback;
        in.adjacency = &data.adjacency;
        in.origin = s;
        ForwardPassOutputs pass = run_forward_pass(state, in);
        const Rows targets =
            delta_target_rows(data.targets, data.history[s + config.lookback - 1], s + config.lookback, 1);
        total += pass.tape.value(record_supervised_window_loss(pass, targets, state, config.profile));
    }
    return total;
}

// For both window profiles, the loss of the trained state must fall below half the loss of a fresh
// state.
TEST(GraphTransformerFit, WindowProfilesLowerTheirLossOnAPeriodicPanel) {
    const GraphTemporalFrame frame = periodic_frame(16);
    for (Profile profile : {Profile::GatedGraphTemporal, Profile::SpatialShiftGraphonMoe}) {
        PaperGraphTransformerForecaster model = model_of(fit_config(profile, 8));
        fit_core(model, frame, plain_fit());
        const TrainableGraphTransformerState& trained = *model.trainable_state;
        // 8 epochs of 12 windows from the 16-step frame; the spatial-shift profile takes twice as
        // many steps.
        EXPECT_EQ(trained.steps, (profile == Profile::SpatialShiftGraphonMoe ? 2u : 1u) * 8 * 12);
        TrainableGraphTransformerState fresh = fresh_graph_transformer_state(model.config, frame);
        // The fresh state takes the trained lag, so the two scores differ only in their
        // parameters.
        fresh.periodic_short_lag = trained.periodic_short_lag;
        const LsttnNormalization normalization{model.target_mean, model.target_scale};
        const double before = window_losses(model.config, frame, fresh, normalization);
        const double after = window_losses(model.config, frame, trained, normalization);
        EXPECT_LT(after, 0.5 * before) << profile_json_name(profile) << " " << before << " " << after;
    }
}

// The losses of the supervised progress lines, in order.
std::vector<double> batch_losses(const std::string& log) {
    // Matches supervised progress lines only and captures each loss field; pretraining lines are
    // ignored.
    static const std::regex line(
        "LSTTN supervised epoch \\d+/\\d+ batch \\d+/\\d+ \\(\\d+/\\d+\\) loss=(\\S+)");
    std::vector<double> losses;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        losses.push_back(std::stod((*it)[1]));
    return losses;
}

// A batch size of 6 over the 18 windows of the 24-step frame gives 3 batches per epoch, so 36
// progress lines over 12 epochs.
TEST(GraphTransformerFit, LongShortFitLowersItsLossOnAPeriodicPanel) {
    PaperGraphTransformerConfig config = fit_config(Profile::LongShortFusion, 12);
    config.batch_size = 6;
    PaperGraphTransformerForecaster model = model_of(config);
    ::testing::internal::CaptureStderr();
    fit_core(model, periodic_frame(24), plain_fit());
    const std::vector<double> losses = batch_losses(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(losses.size(), 12u * 3); // 18 windows in batches of 6
    // From the fresh state's small weights the representation barely depends on the window at first; within
    // this budget the fit settles the level, which the mean absolute error shows as a steady fall.
    const double first = losses[0] + losses[1] + losses[2];
    const double last = losses[33] + losses[34] + losses[35];
    EXPECT_LT(last, 0.99 * first) << first << " " << last;
    // 4 * 6 * 18 * 2 * 2 = 1728 bytes, the cache scaling with the 18 windows.
    EXPECT_EQ(model.fit_frozen_patch_cache_bytes, 4u * 6 * 18 * 2 * 2);
    EXPECT_EQ(model.trainable_state->steps,
              3u * 4 + 36); // three pretraining epochs of four windows, then the batches
}

// Fits run under arenas of 1 and 4 threads must produce byte-identical model JSON and checkpoint
// files.
TEST(GraphTransformerFit, ThreadCountChangesNoByte) {
    TempFolder folder("fit-threads");
    std::vector<std::string> states, checkpoints;
    for (int threads : {1, 4}) {
        PaperGraphTransformerConfig config = fit_config(Profile::LongShortFusion, 2);
        config.batch_size = 5;
        PaperGraphTransformerForecaster model = model_of(config);
        const std::string path = folder / ("ckpt" + std::to_string(threads) + ".json");
        ::testing::internal::CaptureStderr();
        // The arena bounds the TBB parallelism inside fit_core to the given thread count.
        tbb::task_arena(threads).execute([&] { fit_core(model, periodic_frame(20), plain_fit(path)); });
        ::testing::internal::GetCapturedStderr();
        states.push_back(paper_graph_transformer_to_json(model, json::Layout::Compact));
        checkpoints.push_back(file_text(path));
    }
    EXPECT_EQ(states[0], states[1]);
    EXPECT_EQ(checkpoints[0], checkpoints[1]);
    EXPECT_NE(checkpoints[0].find("\"complete\":true"), std::string::npos);
}

// A complete checkpoint is handled differently by the two schedules: long-short skips all its
// work, while the window schedule trains again.
TEST(GraphTransformerFit, ARepeatedFitResumesFromItsCompleteCheckpoint) {
    TempFolder folder("fit-repeat");
    const std::string path = folder / "ckpt.json";
    const GraphTemporalFrame frame = periodic_frame(14);

    // The long-short schedule skips every unit the checkpoint completed, so the repeat trains nothing.
    PaperGraphTransformerForecaster lsttn = model_of(fit_config(Profile::LongShortFusion, 2));
    ::testing::internal::CaptureStderr();
    fit_core(lsttn, frame, plain_fit(path));
    ::testing::internal::GetCapturedStderr();
    const std::string first = file_text(path);
    PaperGraphTransformerForecaster again = model_of(lsttn.config);
    ::testing::internal::CaptureStderr();
    fit_core(again, frame, plain_fit(path));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Neither kind of progress line appears, so the repeat ran no unit.
    EXPECT_EQ(log.find("LSTTN supervised"), std::string::npos);
    EXPECT_EQ(log.find("LSTTN pretrain"), std::string::npos);
    expect_same_fit(again, lsttn);
    // The checkpoint file is left byte-identical by the repeat.
    EXPECT_EQ(file_text(path), first);

    // The window schedule has nothing to skip: the repeat trains its epochs again from the stored state.
    const std::string window_path = folder / "window.json";
    PaperGraphTransformerForecaster gated = model_of(fit_config(Profile::GatedGraphTemporal, 2));
    fit_core(gated, frame, plain_fit(window_path));
    // 2 epochs of 10 windows from the 14-step frame; the repeat adds another 20 steps on top of
    // the stored count.
    EXPECT_EQ(gated.trainable_state->steps, 2u * 10);
    fit_core(gated, frame, plain_fit(window_path));
    EXPECT_EQ(gated.trainable_state->steps, 4u * 10);
    // After the repeat the checkpoint is still complete and holds the new parameters.
    const LsttnTrainingCheckpoint checkpoint =
        json::read_text<LsttnTrainingCheckpoint>(file_text(window_path));
    EXPECT_TRUE(checkpoint.complete);
    EXPECT_EQ(checkpoint.state.parameters, gated.trainable_state->parameters);
}

// At each interrupt point the fit must throw, leave the model as it was, and keep an incomplete
// checkpoint with some pretraining progress. Resuming from that checkpoint must reproduce the
// reference model and checkpoint byte for byte.
TEST(GraphTransformerFit, CtrlCLeavesTheModelAndTheLastCheckpointAndTheRunResumesToTheSameFit) {
    TempFolder folder("fit-interrupt");
    const GraphTemporalFrame frame = periodic_frame(16);
    PaperGraphTransformerConfig config = fit_config(Profile::LongShortFusion, 2);
    config.batch_size = 4;
    PaperGraphTransformerForecaster reference = model_of(config);
    ::testing::internal::CaptureStderr();
    fit_core(reference, frame, plain_fit(folder / "reference.json"));
    const PaperGraphTransformerForecaster before = reference;
    for (std::uint64_t allowed : {2u, 9u, 12u}) {
        const std::string path = folder / ("ckpt" + std::to_string(allowed) + ".json");
        // Each run starts from the fitted reference, so expect_same_fit can show that the
        // interrupted fit wrote nothing.
        PaperGraphTransformerForecaster model = reference;
        {
            // The guard is scoped to this block, so the resumed fit below runs without it.
            testing::InterruptAfter interrupt(allowed);
            EXPECT_THROW(fit_core(model, frame, plain_fit(path)), testing::Interrupted) << allowed;
        }
        expect_same_fit(model, before);
        const LsttnTrainingCheckpoint kept = json::read_text<LsttnTrainingCheckpoint>(file_text(path));
        EXPECT_FALSE(kept.complete);
        // At least one pretraining unit was recorded before the interrupt, so the resume starts
        // part way through the schedule.
        EXPECT_GE(kept.pretraining_completed, 1u);
        // Resuming from the partial checkpoint must reach exactly the uninterrupted result,
        // including the checkpoint text.
        fit_core(model, frame, plain_fit(path));
        EXPECT_EQ(paper_graph_transformer_to_json(model, json::Layout::Compact),
                  paper_graph_transformer_to_json(reference, json::Layout::Compact))
            << allowed;
        EXPECT_EQ(file_text(path), file_text(folder / "reference.json"));
    }
    ::testing::internal::GetCapturedStderr();
}

} // namespace
} // namespace zandrel::st

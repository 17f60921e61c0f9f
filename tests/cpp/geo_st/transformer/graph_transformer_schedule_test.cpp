/*
 * Tests the LSTTN training schedule of the graph transformer, from single helpers to whole fits.
 * The helpers are gradient clipping, zeroing of frozen and shared gradients, the learning-rate and
 * pretraining-epoch schedules, batch means, the frozen cache size and fit data preparation. The
 * SixtyFiveWindows fixture runs one full fit with a checkpoint and keeps its stderr log and final
 * checkpoint. Its reruns rewrite that checkpoint with a chosen count of finished batches and
 * resume from it. Shard tests run rounds through run_lsttn_shard_round and reduce them by weight.
 * Most checks read progress lines out of captured stderr by their prefix.
 */
#include "geo_st/transformer/training/graph_transformer_schedule.h"

#include "../lsttn/lsttn_fixture.h"
#include "../support.h"
#include "fit_fixture.h"
#include "geo_st/frame/csr_adjacency.h"
#include "geo_st/lsttn/lsttn_checkpoint.h"
#include "geo_st/lsttn/lsttn_shared_state.h"
#include "geo_st/transformer/model/fingerprint.h"
#include "geo_st/transformer/training/graph_transformer_fit.h"
#include "geo_st/transformer/training/graph_transformer_optimizer.h"
#include "geo_st/transformer/model/parameter_blocks.h"
#include "json/record.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using testing::file_text;
using testing::fit_config;
using testing::periodic_frame;
using testing::TempFolder;
using Profile = PaperGraphTransformerProfile;

// Shard identity shared by pretraining_round and round_request; round_request swaps the "n1"
// registry fingerprint so that two shards can differ.
const std::string kIdentity = R"({"backbone_id":"bb","equipment_category":"pump","target_unit":"kW",)"
                              R"("node_registry_fingerprint":"n1","graph_cutoff":"2024-01-01",)"
                              R"("shard_policy_fingerprint":"p1","epoch":1})";

// Keeps each line of the log that begins with start; rfind(start, 0) only matches at position 0,
// so this is a prefix test, and an empty log gives an empty result.
std::vector<std::string> lines_with(const std::string& log, const std::string& start) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(start, 0) == 0) out.push_back(line);
    return out;
}

// Formats with eight decimals so that an expected loss can be compared as text with the logged
// "loss=" value.
std::string eight_decimals(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.8f", value);
    return buffer;
}

// The clipping threshold is a norm of 3: a vector of norm exactly 3 keeps its values unchanged,
// and a larger one is scaled by 3 / norm.
TEST(GraphTransformerSchedule, GradientClippingKeepsNormThreeAndScalesLargerOnes) {
    std::vector<double> exact = {2.0, -2.0, 1.0}; // norm exactly 3
    clip_gradient_norm(exact);
    EXPECT_EQ(exact, (std::vector<double>{2.0, -2.0, 1.0}));
    // Norm 10 scales by 0.3: 6 becomes 1.8, 0 stays 0 and -8 becomes -2.4.
    std::vector<double> large = {6.0, 0.0, -8.0}; // norm 10
    clip_gradient_norm(large);
    EXPECT_DOUBLE_EQ(large[0], 1.8);
    EXPECT_EQ(large[1], 0.0);
    EXPECT_DOUBLE_EQ(large[2], -2.4);
    std::vector<double> none;
    clip_gradient_norm(none);
    EXPECT_TRUE(none.empty());
}

TEST(GraphTransformerSchedule, FrozenAndSharedGradientsAreZeroed) {
    const TrainableGraphTransformerState s =
        TrainableGraphTransformerState::initialize(3, 2, 1, 24, 2, 4, 2, 2, 1);
    const ParameterLayout layout = s.layout();
    std::vector<double> g(s.parameters.size(), 1.0);
    zero_frozen_block_gradients(layout, g);
    for (std::size_t block = 0; block < kParameterBlockCount; ++block) {
        // Blocks 0 to 7 and blocks 31 onward are frozen and must read 0; every other block keeps
        // its gradient of 1.
        const bool frozen = block < 8 || block >= 31;
        for (std::uint64_t i = layout.start(block); i < layout.end(block); ++i)
            ASSERT_EQ(g[i], frozen ? 0.0 : 1.0) << parameter_block_name(block) << " " << i;
    }
    // Zeroing the shared groups must leave 1 only inside the state's local ranges, so the expected
    // vector is all zeros with those ranges filled.
    std::vector<double> local(s.parameters.size(), 1.0);
    zero_shared_group_gradients(s, local);
    std::vector<double> expected(s.parameters.size(), 0.0);
    for (const auto& [start, end] : s.local_ranges())
        std::fill(expected.begin() + static_cast<std::ptrdiff_t>(start),
                  expected.begin() + static_cast<std::ptrdiff_t>(end), 1.0);
    EXPECT_EQ(local, expected);
}

TEST(GraphTransformerSchedule, LearningRatesAndPretrainingEpochs) {
    const struct {
        std::uint64_t epoch;
        double rate;
    } rates[] = {{0, 0.4},   {1, 0.2},    {17, 0.2},   {18, 0.1},    {35, 0.1},
                 {36, 0.05}, {54, 0.025}, {71, 0.025}, {72, 0.0125}, {500, 0.0125}};
    for (const auto& r : rates)
        EXPECT_EQ(lsttn_epoch_learning_rate(0.4, r.epoch), r.rate) << r.epoch;
    // Pretraining runs a quarter of the supervised epochs, rounded down, but at least one: 7 gives
    // 1, 8 gives 2, 80 gives 20.
    const std::uint64_t epochs[][2] = {{1, 1}, {3, 1}, {4, 1}, {7, 1}, {8, 2}, {80, 20}};
    for (const auto& e : epochs)
        EXPECT_EQ(lsttn_pretraining_epochs(e[0]), e[1]) << e[0];
}

TEST(GraphTransformerSchedule, BatchMeanSumsInWindowOrder) {
    // Worked means over three windows: loss (1 + 2 + 6) / 3 = 3, component 0 (1 + 3 + 2) / 3 = 2,
    // component 1 (2 - 2 + 0.5) / 3. Component 3 appears in no window and is zero-filled up to the
    // requested size 4.
    std::vector<OriginGradient> windows = {
        {1.0, {1.0, 2.0, 0.0}}, {2.0, {3.0, -2.0, 4.0}}, {6.0, {2.0, 0.5, 2.0}}};
    const OriginGradient mean = mean_batch_gradient(windows, 4);
    EXPECT_DOUBLE_EQ(mean.loss, 3.0);
    ASSERT_EQ(mean.gradient.size(), 4u);
    EXPECT_DOUBLE_EQ(mean.gradient[0], 2.0);
    EXPECT_DOUBLE_EQ(mean.gradient[1], 0.5 / 3.0);
    EXPECT_DOUBLE_EQ(mean.gradient[2], 2.0);
    EXPECT_EQ(mean.gradient[3], 0.0);
    // One window: its own loss and gradient.
    const OriginGradient one = mean_batch_gradient({{0.75, {0.5, -1.5}}}, 2);
    EXPECT_EQ(one.loss, 0.75);
    EXPECT_EQ(one.gradient, (std::vector<double>{0.5, -1.5}));
}

TEST(GraphTransformerSchedule, FrozenCacheSize) {
    PaperGraphTransformerConfig c = fit_config(Profile::LongShortFusion);
    // Lookback 36 over patch width 12 gives 3 patches; the expected count is 3 × 10 × 5 × hidden
    // size 4 = 600.
    c.periodicity = 288; // patch width 12
    c.lookback = 36;
    c.hidden_size = 4;
    EXPECT_EQ(frozen_cache_values(c, 10, 5), 3u * 10 * 5 * 4);
    // An overflowing product saturates to the largest uint64 value instead of wrapping.
    EXPECT_EQ(frozen_cache_values(c, std::uint64_t{1} << 62, 5), ~std::uint64_t{0});
    // The limit is 2^27 values and is inclusive.
    EXPECT_TRUE(frozen_cache_fits(std::uint64_t{1} << 27));
    EXPECT_FALSE(frozen_cache_fits((std::uint64_t{1} << 27) + 1));
}

TEST(GraphTransformerSchedule, PreparedDataFollowTheFrameAndThePhase) {
    GraphTemporalFrame frame = periodic_frame(8, 3);
    frame.owner_mask = std::vector<bool>{true, false, true};
    frame.covariates = std::vector<std::vector<std::vector<double>>>(8, {{0.1, 7.0}, {0.2, 8.0}, {0.3, 9.0}});
    frame.covariate_roles = std::vector<std::string>{"time_of_day", "load"};
    // Row 0 has weights 1 and 3, so the prepared adjacency row-normalises to 0.25 and 0.75; rows 1
    // and 2 hold one entry each and become 1.0.
    frame.adjacency = CsrAdjacency::make({0, 2, 3, 4}, {1, 2, 2, 0}, {1.0, 3.0, 2.0, 5.0}, 3);
    frame.validate();
    PaperGraphTransformerConfig config = fit_config(Profile::LongShortFusion);
    config.backend = {"metal", "metal", {"cpu", "metal"}};
    const GraphTransformerFitData both =
        prepare_graph_transformer_fit(config, frame, LsttnTrainingPhase::Both, {10.0, 2.0});
    EXPECT_EQ(both.backend, config.backend);
    // History is normalised as (x - mean) / scale with mean 10 and scale 2.
    EXPECT_EQ(both.history[5][1], (frame.target[5][1] - 10.0) / 2.0);
    // Node 1 is not in owner_mask, so its target is replaced by raw 0, which normalises to (0 -
    // 10) / 2 = -5.
    EXPECT_EQ(both.targets[5][1], -5.0); // not owned: the normalised zero
    EXPECT_EQ(both.targets[5][2], both.history[5][2]);
    // Time features come from the "time_of_day" covariate column, one value per node at each step.
    EXPECT_EQ((*both.time_features)[3], (std::vector<double>{0.1, 0.2, 0.3}));
    EXPECT_EQ(both.adjacency.data, (std::vector<double>{0.25, 0.75, 1.0, 1.0}));
    EXPECT_TRUE(both.divisions.empty());
    const GraphTransformerFitData local =
        prepare_graph_transformer_fit(config, frame, LsttnTrainingPhase::LocalAdaptation, {10.0, 2.0});
    // In LocalAdaptation the first two backend names become "cpu", and the third field is kept as
    // it was.
    EXPECT_EQ(local.backend, (ComputeBackendSelection{"cpu", "cpu", {"cpu", "metal"}}));
}

// A fit of 65 supervised windows in batches of 32, and checkpoints that place a rerun at a chosen batch.
struct SixtyFiveWindows {
    TempFolder folder{"schedule-65"};
    std::string path = folder / "ckpt.json";
    PaperGraphTransformerConfig config = fit_config(Profile::LongShortFusion);
    // With lookback 6 and horizon 1, 71 steps give 65 supervised origins, which make batches of
    // 32, 32 and 1.
    GraphTemporalFrame frame = periodic_frame(6 + 1 + 64);
    LsttnTrainingCheckpoint finished;
    PaperGraphTransformerForecaster fitted;

    // Runs the complete fit once with stderr captured and keeps the checkpoint it wrote as the
    // finished state for later reruns.
    SixtyFiveWindows() {
        fitted.config = config;
        LsttnTrainingInputs inputs;
        inputs.checkpoint_path = path;
        ::testing::internal::CaptureStderr();
        fit_core(fitted, frame, inputs);
        log = ::testing::internal::GetCapturedStderr();
        finished = json::read_text<LsttnTrainingCheckpoint>(file_text(path));
    }

    // Reruns the fit from the finished state with `batches` supervised batches marked done; returns its log.
    std::string rerun(std::uint64_t batches, PaperGraphTransformerForecaster& model) {
        LsttnTrainingCheckpoint checkpoint = finished;
        checkpoint.supervised_batches_completed = batches;
        // Clearing complete and lowering the batch count makes the rerun resume at batch `batches`
        // instead of treating the fit as done.
        checkpoint.complete = false;
        write_lsttn_checkpoint(path, checkpoint);
        // A fresh model, so that no state from an earlier rerun carries into this one.
        model = PaperGraphTransformerForecaster{};
        model.config = config;
        LsttnTrainingInputs inputs;
        inputs.checkpoint_path = path;
        ::testing::internal::CaptureStderr();
        fit_core(model, frame, inputs);
        return ::testing::internal::GetCapturedStderr();
    }

    // Recomputes the loss and gradient of one window from the finished parameters, using the
    // fitted normalisation and the same 65 origins as the fit.
    OriginGradient window(std::uint64_t origin) const {
        const GraphTransformerFitData data = prepare_graph_transformer_fit(
            config, frame, LsttnTrainingPhase::Both, {fitted.target_mean, fitted.target_scale});
        const std::vector<std::uint64_t> origins = supervised_window_origins(71, 6, 1);
        LsttnOriginData d;
        d.lookback = 6;
        d.origins = origins;
        d.input_rows = &data.history;
        d.target_rows = &data.targets;
        d.frame = &frame;
        d.adjacency = &data.adjacency;
        return evaluate_lsttn_origin(finished.state, d, origin);
    }

    std::string log;
};

TEST(GraphTransformerSchedule, SixtyFiveWindowsMakeBatchesOf32And32And1) {
    SixtyFiveWindows run;
    const std::vector<std::string> batches = lines_with(run.log, "LSTTN supervised");
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].rfind("LSTTN supervised epoch 1/1 batch 1/3 (1/3) loss=", 0), 0u);
    // Only the first and last batch lines are checked; the middle one follows the same pattern.
    EXPECT_EQ(batches[2].rfind("LSTTN supervised epoch 1/1 batch 3/3 (3/3) loss=", 0), 0u);
    // Pretraining: starts 0, 6, ..., 60 and 65, one epoch; 6 patches of 65 windows of 2 nodes and 2 units.
    const std::vector<std::string> pretraining = lines_with(run.log, "LSTTN pretrain");
    // Pretraining starts are 0, 6, ..., 60 (eleven) plus 65 for the last full patch window, which
    // makes twelve.
    ASSERT_EQ(pretraining.size(), 12u);
    EXPECT_EQ(pretraining[0], "LSTTN pretrain epoch 1/1 window 1/12 (1/12)");
    EXPECT_EQ(pretraining[11], "LSTTN pretrain epoch 1/1 window 12/12 (12/12)");
    EXPECT_EQ(
        lines_with(run.log, "LSTTN caching"),
        std::vector<std::string>{"LSTTN caching frozen MST patch representations for 65 supervised windows "
                                 "(0.0 MiB)"});
    // The expected size is 4 × 6 patches × 65 windows × 2 nodes × 2 units = 6240 bytes, which
    // prints as 0.0 MiB.
    EXPECT_EQ(run.fitted.fit_frozen_patch_cache_bytes, 4u * 6 * 65 * 2 * 2);
    EXPECT_EQ(run.finished.pretraining_completed, 12u);
    EXPECT_EQ(run.finished.supervised_batches_completed, 3u);

    // From the finished state: the first batch's loss is the mean of windows 0 .. 31.
    PaperGraphTransformerForecaster model;
    // Resuming at batch 0 from the finished parameters makes the first batch's logged loss
    // predictable from window().
    const std::vector<std::string> again = lines_with(run.rerun(0, model), "LSTTN supervised");
    ASSERT_EQ(again.size(), 3u);
    double sum = 0.0;
    for (std::uint64_t o = 0; o < 32; ++o)
        sum += run.window(o).loss;
    EXPECT_EQ(again[0], "LSTTN supervised epoch 1/1 batch 1/3 (1/3) loss=" + eight_decimals(sum / 32.0));

    // The last batch is window 64 alone: its loss, and one optimiser step on its treated gradient.
    const std::vector<std::string> last = lines_with(run.rerun(2, model), "LSTTN supervised");
    OriginGradient alone = run.window(64);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0], "LSTTN supervised epoch 1/1 batch 3/3 (3/3) loss=" + eight_decimals(alone.loss));
    TrainableGraphTransformerState expected = run.finished.state;
    // The gradient is treated in the order the test expects: frozen blocks are zeroed first, then
    // the norm is clipped, then the step is applied with rate 0.05.
    zero_frozen_block_gradients(expected.layout(), alone.gradient);
    clip_gradient_norm(alone.gradient);
    apply_optimizer_step(expected, alone.gradient, testing::cpu_backend(), 0.05, 1e-5);
    EXPECT_EQ(model.trainable_state->parameters, expected.parameters);
    EXPECT_EQ(model.trainable_state->steps, run.finished.state.steps + 1);
}

// With all three batches marked done, the rerun must train nothing, but it still rewrites the
// checkpoint as complete.
TEST(GraphTransformerSchedule, AResumeAfterTheLastBatchStepsNothingAndWritesTheFinalCheckpoint) {
    SixtyFiveWindows run;
    PaperGraphTransformerForecaster model;
    const std::string log = run.rerun(3, model);
    EXPECT_TRUE(lines_with(log, "LSTTN supervised").empty());
    EXPECT_TRUE(lines_with(log, "LSTTN pretrain").empty());
    EXPECT_EQ(model.trainable_state->parameters, run.finished.state.parameters);
    EXPECT_EQ(model.trainable_state->steps, run.finished.state.steps);
    const LsttnTrainingCheckpoint written = json::read_text<LsttnTrainingCheckpoint>(file_text(run.path));
    EXPECT_TRUE(written.complete);
    EXPECT_EQ(written.supervised_batches_completed, 3u);
    EXPECT_EQ(written.state.parameters, run.finished.state.parameters);
}

// Inputs for a pretraining-only round carrying the parsed shard identity; no checkpoint path is
// set.
LsttnTrainingInputs pretraining_round() {
    LsttnTrainingInputs inputs;
    inputs.phase = LsttnTrainingPhase::Pretrain;
    inputs.identity = parse_lsttn_shard_identity(kIdentity);
    return inputs;
}

TEST(GraphTransformerSchedule, PretrainingRunsAQuarterOfTheEpochsAtLeastOnce) {
    // T = 14, L = 6: starts 0, 6 and 8.
    for (const auto& [epochs, rounds] : {std::pair{3u, 1u}, std::pair{8u, 2u}}) {
        PaperGraphTransformerForecaster model;
        model.config = fit_config(Profile::LongShortFusion, epochs);
        ::testing::internal::CaptureStderr();
        fit_core(model, periodic_frame(14), pretraining_round());
        const std::string log = ::testing::internal::GetCapturedStderr();
        const std::vector<std::string> lines = lines_with(log, "LSTTN");
        ASSERT_EQ(lines.size(), 3u * rounds) << log;
        const std::string total = std::to_string(3 * rounds);
        EXPECT_EQ(lines.back(), "LSTTN pretrain epoch " + std::to_string(rounds) + "/" +
                                    std::to_string(rounds) + " window 3/3 (" + total + "/" + total + ")");
        EXPECT_EQ(model.trainable_state->steps, 3u * rounds);
        EXPECT_EQ(model.fit_frozen_patch_cache_bytes, 0u);
    }
}

// A profile other than LongShortFusion must ignore the Pretrain phase: it prints no log, keeps the
// fresh parameters and takes zero steps.
TEST(GraphTransformerSchedule, PretrainingAnotherProfileTrainsNothing) {
    PaperGraphTransformerForecaster model;
    model.config = fit_config(Profile::GatedGraphTemporal, 4);
    const GraphTemporalFrame frame = periodic_frame(14);
    ::testing::internal::CaptureStderr();
    fit_core(model, frame, pretraining_round());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(model.trainable_state->parameters,
              fresh_graph_transformer_state(model.config, frame).parameters);
    EXPECT_EQ(model.trainable_state->steps, 0u);
}

// Builds a shard round of two epochs in batches of 4. The find and replace swaps the
// four-character "n1" (quotes included) for the given registry; with the default, the text is
// unchanged.
LsttnShardRoundRequest round_request(const GraphTemporalFrame& frame, const std::string& phase, double weight,
                                     const std::string& registry = "n1") {
    LsttnShardRoundRequest r;
    r.config = fit_config(Profile::LongShortFusion, 2);
    r.config.batch_size = 4;
    r.frame = frame;
    r.identity_json = kIdentity;
    r.identity_json.replace(r.identity_json.find("\"n1\""), 4, "\"" + registry + "\"");
    r.phase = phase;
    r.objective_weight = weight;
    return r;
}

TEST(GraphTransformerSchedule, LocalAdaptationTrainsNoSharedGroupParameter) {
    const GraphTemporalFrame frame = periodic_frame(14);
    ::testing::internal::CaptureStderr();
    const LsttnShardRoundResult r = run_lsttn_shard_round(round_request(frame, "local_adaptation", 1.0),
                                                          graph_transformer_training_step());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(lines_with(log, "LSTTN pretrain").empty());
    // Fourteen steps give 8 windows, which make 2 batches in each of 2 epochs, so four batch
    // lines.
    EXPECT_EQ(lines_with(log, "LSTTN supervised").size(), 2u * 2); // 8 windows in batches of 4, two epochs
    const TrainableGraphTransformerState fresh =
        fresh_graph_transformer_state(round_request(frame, "", 1).config, frame);
    // Every shared-group parameter must equal its fresh value, while some local parameter must
    // have moved.
    for (const ParameterGroup& group : r.state.parameter_groups())
        for (std::uint64_t i = group.start; i < group.end; ++i)
            ASSERT_EQ(r.state.parameters[i], fresh.parameters[i]) << group.name << " " << i;
    std::size_t moved = 0;
    for (const auto& [start, end] : r.state.local_ranges())
        for (std::uint64_t i = start; i < end; ++i)
            moved += r.state.parameters[i] != fresh.parameters[i] ? 1 : 0;
    EXPECT_GT(moved, 0u);
    EXPECT_EQ(r.state.shared_steps, 0u);
    // The split counters record the four batches as local steps and none as shared steps.
    EXPECT_EQ(r.state.local_steps, 4u);
}

TEST(GraphTransformerSchedule, ShardRoundsWithTheRealStepReduceToTheirWeightedMean) {
    const GraphTemporalFrame one = periodic_frame(14);
    GraphTemporalFrame other = one;
    // A target of 2v - 5 makes the second shard train apart from the first.
    for (auto& row : other.target)
        for (double& v : row)
            v = 2.0 * v - 5.0;
    ::testing::internal::CaptureStderr();
    const LsttnShardRoundResult a =
        run_lsttn_shard_round(round_request(one, "supervised", 1.0, "n1"), graph_transformer_training_step());
    const LsttnShardRoundResult b = run_lsttn_shard_round(round_request(other, "supervised", 3.0, "n2"),
                                                          graph_transformer_training_step());
    // The texts are passed in reverse order; the weights 1 and 3 must still give 0.25 and 0.75, so
    // the reduction follows each round's own weight.
    const std::vector<std::string> texts = {b.round_json, a.round_json};
    const std::string reduced = reduce_shard_rounds(texts, 0);
    const LsttnSharedState sa = parse_lsttn_shared_round(a.round_json).shared;
    const LsttnSharedState sb = parse_lsttn_shared_round(b.round_json).shared;
    const LsttnSharedState mean = parse_lsttn_shared_state(reduced);
    // Five segments, one for each shared parameter group.
    ASSERT_EQ(mean.segments.size(), 5u);
    std::size_t differing = 0;
    for (std::size_t g = 0; g < 5; ++g)
        for (std::size_t i = 0; i < mean.segments[g].parameters.size(); ++i) {
            const double x = sa.segments[g].parameters[i], y = sb.segments[g].parameters[i];
            EXPECT_NEAR(mean.segments[g].parameters[i], 0.25 * x + 0.75 * y, 1e-15) << g << " " << i;
            differing += x != y ? 1 : 0;
        }
    EXPECT_GT(differing, 0u); // the shards trained apart

    // The next round of the first shard starts from the reduced groups.
    LsttnShardRoundRequest next = round_request(one, "supervised", 1.0, "n1");
    next.state = a.state;
    next.shared_state_bytes = reduced;
    const LsttnShardRoundResult r = run_lsttn_shard_round(next, graph_transformer_training_step());
    ::testing::internal::GetCapturedStderr();
    // The next round records the fingerprint of the reduced bytes as its base, takes its
    // normalisation mean from them and counts four more shared steps on top of theirs.
    EXPECT_EQ(parse_lsttn_shared_round(r.round_json).base_shared_hash, fingerprint_bytes(reduced));
    EXPECT_EQ(r.normalization.mean, mean.target_mean);
    EXPECT_EQ(r.state.shared_steps, mean.steps + 4);
}

} // namespace
} // namespace zandrel::st

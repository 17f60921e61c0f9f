/*
 * Tests run_lsttn_shard_round, run_lsttn_training and settle_lsttn_normalization using StandIn,
 * whose train callback adds a fixed amount per batch, so every expected parameter can be worked
 * out by hand. A shard round takes a request and returns three things: a state, a normalization
 * and a round text that parse_lsttn_shared_round reads back. The request holds a config, a frame,
 * an identity text and an objective weight, and may also hold a prior state, shared bytes, an
 * explicit normalization pair and a checkpoint path. The tests chain rounds: two shards' texts go
 * through reduce_shard_rounds, and the reduced text becomes the next round's shared_state_bytes.
 * Checkpoint files link runs together: a complete one means no batch runs again, a partial one
 * resumes at its batch count, and one from another epoch is refused.
 */
#include "geo_st/lsttn/lsttn_shard_round.h"

#include "../support.h"
#include "geo_st/transformer/model/fingerprint.h"
#include "lsttn_fixture.h"
#include "json/record.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using testing::error_text;
using testing::file_text;
using testing::lsttn_config;
using testing::lsttn_frame;
using testing::lsttn_state;
using testing::TempFolder;

// Builds the object form of a shard identity in which only the node registry, epoch and cutoff
// vary; the registry text is what comes back as the round's shard_id (n1 below).
std::string identity_json(const std::string& registry, std::uint64_t epoch = 1,
                          const std::string& cutoff = "2024-01-01") {
    return R"({"backbone_id":"bb","equipment_category":"pump","target_unit":"kW","node_registry_fingerprint":")" +
           registry + R"(","graph_cutoff":")" + cutoff + R"(","shard_policy_fingerprint":"p1","epoch":)" +
           std::to_string(epoch) + "}";
}

// A stand-in schedule of three supervised batches: each adds half the frame's first target to every
// parameter and counts one shared step, then records its progress.
struct StandIn {
    // Total supervised batches. train runs from the starting progress's count up to this number,
    // so a resumed run only does the batches that remain.
    std::uint64_t batches = 3;
    std::uint64_t fail_after = 0; // stop with an error once this many batches are done (0: never)
    // Counts the batches this object has executed across all its train calls; tests check for 0
    // (training skipped) or 1 (resumed after two).
    std::uint64_t batches_run = 0;
    // When set, each checkpoint is read back from this file right after run.checkpoint, so the
    // test sees what was on disk in the middle of the run.
    std::optional<std::string> checkpoint_path;
    std::vector<LsttnTrainingCheckpoint> written; // every checkpoint as read back after its write

    LsttnTrainingStep step() {
        LsttnTrainingStep s;
        // Fingerprints and counters are zeroed, so any nonzero value in a result must have been
        // set by the round itself; the parameters are lsttn_state's for the frame's node count.
        s.fresh_state = [](const PaperGraphTransformerConfig&, const GraphTemporalFrame& frame) {
            TrainableGraphTransformerState fresh = lsttn_state(frame.node_ids.size());
            fresh.architecture_fingerprint = fresh.backbone_fingerprint = fresh.shard_data_fingerprint = 0;
            fresh.steps = fresh.shared_steps = fresh.local_steps = 0;
            return fresh;
        };
        s.train = [this](const LsttnTrainingRun& run) {
            LsttnTrainingProgress progress = run.start;
            // Starting at the checkpointed count is what makes resuming work: with 2 batches done,
            // only b = 2 runs.
            for (std::uint64_t b = progress.supervised_batches_completed; b < batches; ++b) {
                // With fail_after = 2, batches 0 and 1 complete and write their checkpoints before
                // the throw at b = 2.
                if (fail_after != 0 && b == fail_after) throw std::runtime_error("interrupted");
                // For lsttn_frame(1.0) the first target is 1, so three batches add 1.5 in all; for
                // lsttn_frame(5.0) they add 7.5. The moments are never touched.
                for (double& p : progress.state.parameters)
                    p += 0.5 * run.frame.target[0][0];
                ++progress.state.steps;
                ++progress.state.shared_steps;
                progress.supervised_batches_completed = b + 1;
                ++batches_run;
                // The checkpoint is written before the read-back, so written[i] holds the progress
                // after batch i + 1.
                run.checkpoint(progress);
                if (checkpoint_path)
                    written.push_back(json::read_text<LsttnTrainingCheckpoint>(file_text(*checkpoint_path)));
            }
            return progress;
        };
        return s;
    }
};

// A minimal shard request with no prior state, shared bytes, explicit normalization or checkpoint
// path.
LsttnShardRoundRequest request_for(const std::string& registry, double first, double weight) {
    LsttnShardRoundRequest r;
    r.config = lsttn_config();
    r.frame = lsttn_frame(first);
    r.identity_json = identity_json(registry);
    r.objective_weight = weight;
    return r;
}

// Copies the parameters of the state's g-th parameter group, which is the range that the shared
// segment of the same index carries.
std::vector<double> group_values(const TrainableGraphTransformerState& state, std::size_t g) {
    const ParameterGroup group = state.parameter_groups()[g];
    return {state.parameters.begin() + static_cast<std::ptrdiff_t>(group.start),
            state.parameters.begin() + static_cast<std::ptrdiff_t>(group.end)};
}

TEST(LsttnShardRound, SameRequestGivesTheSameRound) {
    const LsttnShardRoundRequest request = request_for("n1", 1.0, 2.0);
    StandIn first, second;
    // Two separate StandIn objects give each run its own counters; equal bytes show that the round
    // depends only on the request.
    const LsttnShardRoundResult a = run_lsttn_shard_round(request, first.step());
    const LsttnShardRoundResult b = run_lsttn_shard_round(request, second.step());
    EXPECT_EQ(a.round_json, b.round_json);
    EXPECT_EQ(first.batches_run, 3u);

    // Targets 1, 1, 2, 3, 3, 5, 4, 7, 5, 9: mean 4, population deviation sqrt(60 / 10).
    EXPECT_EQ(a.normalization.mean, 4.0);
    EXPECT_EQ(a.normalization.scale, std::sqrt(6.0));
    const TrainableGraphTransformerState& s = a.state;
    EXPECT_EQ(s.target_scale, std::sqrt(6.0));
    // A raw target of 0 after normalisation: (0 - 4) / sqrt(6).
    EXPECT_EQ(s.normalized_zero, -4.0 / std::sqrt(6.0));
    // Shard rounds keep shared and local step counts apart, unlike the plain fit in
    // AFitWithoutIdentityIsBoundToItsFrameAlone.
    EXPECT_TRUE(s.split_step_counters);
    EXPECT_FALSE(s.shared_frozen);
    // Each fingerprint that fresh_state zeroed is filled in from the config, the frame and the
    // parsed identity.
    EXPECT_EQ(s.architecture_fingerprint, compute_architecture_fingerprint(request.config, request.frame));
    const LsttnShardIdentity identity = parse_lsttn_shard_identity(request.identity_json);
    EXPECT_EQ(s.backbone_fingerprint, compute_backbone_fingerprint(identity));
    EXPECT_EQ(s.shard_data_fingerprint,
              compute_shard_data_fingerprint(compute_frame_data_fingerprint(request.frame), identity));
    EXPECT_EQ(s.warm_start_policy_fingerprint, compute_warm_start_policy_fingerprint(identity));
    // Every parameter is the fresh value plus 3 × 0.5 × 1 = 1.5.
    const TrainableGraphTransformerState fresh = first.step().fresh_state(request.config, request.frame);
    for (std::size_t i = 0; i < s.parameters.size(); ++i)
        ASSERT_EQ(s.parameters[i], fresh.parameters[i] + 1.5) << i;

    const LsttnSharedRound round = parse_lsttn_shared_round(a.round_json);
    EXPECT_EQ(round.version, 1u);
    EXPECT_EQ(round.shard_id, "n1");
    EXPECT_EQ(round.objective_weight, 2.0);
    // No shared bytes were given, so the round names no base and the hash is 0.
    EXPECT_EQ(round.base_shared_hash, 0u);
    // The round's shared part is the state cut into segments with the same mean 4 and scale
    // sqrt(6).
    EXPECT_EQ(round.shared, LsttnSharedState::from_trainable_state(s, 4.0, std::sqrt(6.0)));
    EXPECT_EQ(round.shared.steps, 3u);
}

TEST(LsttnShardRound, CheckpointsOfARunShareOneDescriptionAndResumeToTheSameRound) {
    TempFolder folder("round");
    LsttnShardRoundRequest request = request_for("n1", 1.0, 1.0);
    // Directories that do not exist yet; the entries check below shows that they get created.
    request.checkpoint_path = folder / "runs/n1/ckpt.json";
    StandIn first;
    first.checkpoint_path = request.checkpoint_path;
    const LsttnShardRoundResult a = run_lsttn_shard_round(request, first.step());

    ASSERT_EQ(first.written.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(first.written[i].supervised_batches_completed, i + 1);
        // Checkpoints written during training are never complete; only the one written after train
        // returns is.
        EXPECT_FALSE(first.written[i].complete);
        EXPECT_EQ(first.written[i].config_json, first.written[0].config_json);
    }
    const LsttnTrainingCheckpoint last =
        json::read_text<LsttnTrainingCheckpoint>(file_text(*request.checkpoint_path));
    EXPECT_TRUE(last.complete);
    EXPECT_EQ(last.supervised_batches_completed, 3u);
    EXPECT_EQ(last.config_json, first.written[0].config_json);
    EXPECT_EQ(last.state.parameters, a.state.parameters);
    // The epoch fingerprint stays fixed for the whole run; a changed epoch identity is refused in
    // the next test for that reason.
    EXPECT_EQ(last.epoch_fingerprint, first.written[0].epoch_fingerprint);
    // The description names the identity and the normalisation; no path, host or clock.
    EXPECT_NE(last.config_json.find(R"("node_registry_fingerprint":"n1")"), std::string::npos);
    // Searching for the folder's own path with a trailing separator shows that the description
    // holds no location.
    EXPECT_EQ(last.config_json.find(folder / ""), std::string::npos);
    // Nothing but the checkpoint was written: no shared-state file, no stray temporary.
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"runs", "runs/n1", "runs/n1/ckpt.json"}));

    // Rerun from the complete checkpoint: no batch runs and the round is the same.
    StandIn again;
    // The complete checkpoint is used as it is: no batch runs, and the bytes are equal.
    EXPECT_EQ(run_lsttn_shard_round(request, again.step()).round_json, a.round_json);
    EXPECT_EQ(again.batches_run, 0u);
    EXPECT_TRUE(json::read_text<LsttnTrainingCheckpoint>(file_text(*request.checkpoint_path)).complete);
}

TEST(LsttnShardRound, AnInterruptedRunResumesWhereItStopped) {
    TempFolder folder("round-resume");
    LsttnShardRoundRequest request = request_for("n1", 1.0, 1.0);
    // Reference round with no checkpoint path, so nothing is written for it.
    const std::string uninterrupted = run_lsttn_shard_round(request, StandIn{}.step()).round_json;

    request.checkpoint_path = folder / "ckpt.json";
    StandIn interrupted;
    interrupted.fail_after = 2;
    // The throw leaves batch 2's checkpoint on disk.
    EXPECT_THROW(run_lsttn_shard_round(request, interrupted.step()), std::runtime_error);
    const LsttnTrainingCheckpoint partial =
        json::read_text<LsttnTrainingCheckpoint>(file_text(*request.checkpoint_path));
    EXPECT_EQ(partial.supervised_batches_completed, 2u);
    EXPECT_FALSE(partial.complete);

    StandIn resumed;
    // Only batch 2 runs, yet the bytes match the uninterrupted round, because the checkpoint
    // carries the whole progress state.
    EXPECT_EQ(run_lsttn_shard_round(request, resumed.step()).round_json, uninterrupted);
    EXPECT_EQ(resumed.batches_run, 1u);

    // Another epoch of the identity is another run: its checkpoint is refused, naming the path.
    request.identity_json = identity_json("n1", 2);
    EXPECT_EQ(error_text([&] { run_lsttn_shard_round(request, StandIn{}.step()); }),
              "invalid graph temporal frame: LSTTN checkpoint " + *request.checkpoint_path +
                  " has an incompatible architecture, backbone, shard data, or epoch identity");
}

TEST(LsttnShardRound, TwoShardsReduceToTheirWeightedMeanAndTheNextRoundStartsFromIt) {
    StandIn one, two;
    // n1 starts its targets at 1.0 with weight 1; n2 starts them at 5.0 with weight 3.
    const LsttnShardRoundResult n1 = run_lsttn_shard_round(request_for("n1", 1.0, 1.0), one.step());
    const LsttnShardRoundResult n2 = run_lsttn_shard_round(request_for("n2", 5.0, 3.0), two.step());
    // Listed out of id order; the reduction orders the rounds by shard id itself.
    const std::vector<std::string> texts = {n2.round_json, n1.round_json};
    // 0 is the base hash every round must name; both rounds ran without shared bytes, so their
    // base is 0.
    const std::string reduced = reduce_shard_rounds(texts, 0);

    // Shard n1 added 1.5 to every value, n2 7.5: weights 1 and 3 give (p + 1.5) / 4 + 3 (p + 7.5) / 4 = p +
    // 6; the moments were not changed and average to themselves. The rest is n1's, the smaller id.
    const LsttnShardRoundRequest request = request_for("n1", 1.0, 1.0);
    const TrainableGraphTransformerState fresh = one.step().fresh_state(request.config, request.frame);
    LsttnSharedState expected = parse_lsttn_shared_round(n1.round_json).shared;
    // Five groups, one for each segment that a state is cut into.
    for (std::size_t g = 0; g < 5; ++g) {
        expected.segments[g].parameters = group_values(fresh, g);
        for (double& v : expected.segments[g].parameters)
            v += 6.0;
    }
    EXPECT_EQ(reduced, expected.to_json());
    EXPECT_EQ(expected.steps, 3u);

    // The next round of n1 starts from its state with the reduced groups and the shared normalisation (an
    // explicit pair, even an invalid one, is then not used).
    LsttnShardRoundRequest next = request_for("n1", 1.0, 1.0);
    next.state = n1.state;
    // The reduced text supplies this round's starting shared groups and its normalization.
    next.shared_state_bytes = reduced;
    next.normalization_mean = 100.0;
    next.normalization_scale = 0.0;
    TempFolder folder("round-shared");
    next.checkpoint_path = folder / "ckpt.json";
    StandIn three;
    // Three more batches run from n1's own state with the reduced groups written in.
    const LsttnShardRoundResult r = run_lsttn_shard_round(next, three.step());
    // Resumed from its complete checkpoint the round does not merge the shared state again.
    EXPECT_EQ(run_lsttn_shard_round(next, StandIn{}.step()).round_json, r.round_json);
    const LsttnSharedRound round = parse_lsttn_shared_round(r.round_json);
    // The base is the fingerprint of the exact shared bytes given, which a later reduction
    // compares with its expected base.
    EXPECT_EQ(round.base_shared_hash, fingerprint_bytes(reduced));
    // The normalization is the shared state's, which is n1's mean and scale, kept by the
    // reduction.
    EXPECT_EQ(r.normalization.mean, expected.target_mean);
    EXPECT_EQ(r.normalization.scale, expected.target_scale);
    for (std::size_t g = 0; g < 5; ++g) {
        // Shared groups start from the reduced values and then gain 1.5 from the three batches.
        std::vector<double> values = expected.segments[g].parameters;
        for (double& v : values)
            v += 1.5;
        EXPECT_EQ(round.shared.segments[g].parameters, values) << g;
    }
    // Local values continue from the shard's own state.
    for (const auto& [start, end] : r.state.local_ranges())
        for (std::uint64_t i = start; i < end; ++i)
            ASSERT_EQ(r.state.parameters[i], n1.state.parameters[i] + 1.5) << i;
    EXPECT_EQ(round.shared.steps, 6u); // the shared count 3, then three more batches
}

TEST(LsttnShardRound, WarmStartLetsAModelMoveToNewShardData) {
    StandIn first;
    const LsttnShardRoundResult trained = run_lsttn_shard_round(request_for("n1", 1.0, 1.0), first.step());
    LsttnShardRoundRequest moved = request_for("n1", 1.0, 1.0);
    // Only the cutoff differs, which changes the shard data identity that the trained state is
    // bound to.
    moved.identity_json = identity_json("n1", 1, "2025-06-01");
    moved.state = trained.state;
    EXPECT_EQ(
        error_text([&] { run_lsttn_shard_round(moved, StandIn{}.step()); }),
        "invalid graph temporal frame: local LSTTN state is incompatible with the architecture, backbone, "
        "node registry, cutoff, or shard policy");

    PaperGraphTransformerForecaster model = testing::lsttn_model();
    model.trainable_state = trained.state;
    // Keeps the parameters but resets the moments, the counters and the shard data binding (see
    // the PrepareShardWarmStart tests), so the moved state is accepted.
    prepare_shard_warm_start(model, moved.identity_json);
    moved.state = *model.trainable_state;
    const LsttnShardRoundResult r = run_lsttn_shard_round(moved, StandIn{}.step());
    // The counters restarted at 0, so three batches give 3 rather than 6.
    EXPECT_EQ(r.state.shared_steps, 3u);
    // The parameters survived the warm start and gain the usual 1.5.
    EXPECT_EQ(r.state.parameters[0], trained.state.parameters[0] + 1.5);
}

TEST(LsttnShardRound, RefusesBadRequestsBeforeTraining) {
    const std::string weight =
        "invalid graph temporal frame: LSTTN shard round objective weight must be finite and "
        "positive";
    // Each case changes one field of an otherwise valid request and names the exact error text.
    const struct {
        std::string what;
        void (*change)(LsttnShardRoundRequest&);
        std::string message;
    } cases[] = {
        {"weight 0", [](LsttnShardRoundRequest& r) { r.objective_weight = 0.0; }, weight},
        {"weight -1", [](LsttnShardRoundRequest& r) { r.objective_weight = -1.0; }, weight},
        {"weight NaN", [](LsttnShardRoundRequest& r) { r.objective_weight = std::nan(""); }, weight},
        {"weight inf",
         [](LsttnShardRoundRequest& r) {
             r.objective_weight = std::numeric_limits<double>::infinity();
             r.identity_json = "{}"; // the weight is checked first
         },
         weight},
        {"phase", [](LsttnShardRoundRequest& r) { r.phase = "Supervised"; },
         "invalid graph temporal frame: unknown LSTTN shard training phase Supervised"},
        {"identity without epoch",
         [](LsttnShardRoundRequest& r) { r.identity_json = R"(["bb","pump","kW","n1","c","p"])"; },
         "invalid graph temporal frame: invalid LSTTN shard identity: invalid length 6, expected struct "
         "LsttnShardIdentity with 7 elements at line 1 column 31"},
        {"shared bytes", [](LsttnShardRoundRequest& r) { r.shared_state_bytes = "[2,"; },
         "serialization error: EOF while parsing a value at line 1 column 3"},
        {"frame", [](LsttnShardRoundRequest& r) { r.frame.horizon = 0; },
         "invalid graph temporal frame: target length must exceed a positive horizon"},
        {"normalisation",
         [](LsttnShardRoundRequest& r) {
             r.normalization_mean = 0.0;
             r.normalization_scale = -1.0;
         },
         "invalid graph temporal frame: global LSTTN normalization must be finite with positive scale"},
        {"local state of three nodes", [](LsttnShardRoundRequest& r) { r.state = lsttn_state(3); },
         "invalid graph temporal frame: local LSTTN state is incompatible with the architecture, backbone, "
         "node "
         "registry, cutoff, or shard policy"},
        {"shared state of another architecture",
         [](LsttnShardRoundRequest& r) {
             // Shared bytes that parse but were cut from lsttn_state() rather than from a state
             // built for this request.
             r.shared_state_bytes = LsttnSharedState::from_trainable_state(lsttn_state(), 0.0, 1.0).to_json();
         },
         "invalid graph temporal frame: shared LSTTN state is incompatible with the shard architecture"},
    };
    for (const auto& c : cases) {
        LsttnShardRoundRequest request = request_for("n1", 1.0, 1.0);
        c.change(request);
        StandIn step;
        EXPECT_EQ(error_text([&] { run_lsttn_shard_round(request, step.step()); }), c.message) << c.what;
        // Every refusal comes before any batch runs.
        EXPECT_EQ(step.batches_run, 0u) << c.what;
    }
}

TEST(LsttnShardRound, TheSchedulesOwnChecksRunBeforeAnythingIsReadOrWritten) {
    TempFolder folder("round-check");
    LsttnShardRoundRequest request = request_for("n1", 1.0, 1.0);
    request.checkpoint_path = folder / "ckpt.json";
    request.normalization_mean = 0.0;
    request.normalization_scale = -1.0; // would fail later
    StandIn stand_in;
    LsttnTrainingStep step = stand_in.step();
    std::uint64_t seen_lookback = 0;
    // A check that always throws; it runs before the invalid normalization would be refused and
    // before the checkpoint path is used.
    step.check = [&](const PaperGraphTransformerConfig& config, const GraphTemporalFrame&) {
        seen_lookback = config.lookback;
        throw SpatioTemporalError::invalid_frame("target length must exceed lookback plus horizon");
    };
    EXPECT_EQ(error_text([&] { run_lsttn_shard_round(request, step); }),
              "invalid graph temporal frame: target length must exceed lookback plus horizon");
    // The check is handed the request's config, whose lookback from lsttn_config is 2.
    EXPECT_EQ(seen_lookback, 2u);
    EXPECT_EQ(stand_in.batches_run, 0u);
    // Not even the checkpoint file's folder entry is created.
    EXPECT_TRUE(folder.entries().empty());
}

TEST(LsttnTraining, AFitWithoutIdentityIsBoundToItsFrameAlone) {
    TempFolder folder("fit");
    const PaperGraphTransformerConfig config = lsttn_config();
    GraphTemporalFrame frame = lsttn_frame(1.0);
    // Two nodes with only the first owned; the mask is copied into the checkpoint description.
    frame.owner_mask = std::vector<bool>{true, false};
    LsttnTrainingInputs inputs;
    inputs.checkpoint_path = folder / "ckpt.json";
    StandIn stand_in;
    stand_in.checkpoint_path = inputs.checkpoint_path;
    const LsttnTrainingOutcome outcome = run_lsttn_training(config, frame, inputs, stand_in.step());

    const std::uint64_t frame_print = compute_frame_data_fingerprint(frame);
    EXPECT_EQ(outcome.fingerprints.architecture, compute_architecture_fingerprint(config, frame));
    // Without an identity there is no backbone, so its fingerprint is 0 and the shard data
    // fingerprint is just the frame's.
    EXPECT_EQ(outcome.fingerprints.backbone, 0u);
    EXPECT_EQ(outcome.fingerprints.shard_data, frame_print);
    // Built from the phase, the absent identity, the config and the observed normalization 4 and
    // sqrt(6).
    EXPECT_EQ(outcome.fingerprints.epoch,
              compute_epoch_fingerprint(LsttnTrainingPhase::Both, std::nullopt, config, 4.0, std::sqrt(6.0),
                                        std::nullopt));
    const TrainableGraphTransformerState& state = outcome.progress.state;
    EXPECT_EQ(state.warm_start_policy_fingerprint, 0u);
    EXPECT_EQ(state.shard_data_fingerprint, frame_print);
    // A plain fit keeps a single step count.
    EXPECT_FALSE(state.split_step_counters);
    EXPECT_EQ(outcome.progress.supervised_batches_completed, 3u);

    const LsttnTrainingCheckpoint last =
        json::read_text<LsttnTrainingCheckpoint>(file_text(*inputs.checkpoint_path));
    EXPECT_TRUE(last.complete);
    EXPECT_EQ(last.fingerprints(), outcome.fingerprints);
    EXPECT_EQ(last.config_json,
              build_checkpoint_config_json(config, std::nullopt, outcome.fingerprints, frame.owner_mask, 4.0,
                                           std::sqrt(6.0), std::nullopt));
    EXPECT_NE(last.config_json.find(R"("identity":null)"), std::string::npos);
    EXPECT_NE(last.config_json.find(R"("owner_mask":[true,false])"), std::string::npos);

    // A weekly frame (in any case) sets the periodic short lag.
    frame.frequency = "WeeKLY";
    // A new fit with default inputs, so it neither reads nor writes a checkpoint.
    EXPECT_EQ(run_lsttn_training(config, frame, LsttnTrainingInputs{}, StandIn{}.step())
                  .progress.state.periodic_short_lag,
              1u);
    EXPECT_EQ(outcome.progress.state.periodic_short_lag, 0u);

    // Shard phases need an identity.
    inputs.phase = LsttnTrainingPhase::LocalAdaptation;
    // LocalAdaptation is a shard phase, so the same fit with no identity is refused.
    EXPECT_EQ(error_text([&] { run_lsttn_training(config, frame, inputs, StandIn{}.step()); }),
              "invalid graph temporal frame: shared LSTTN shard training requires an explicit backbone/shard "
              "identity");
}

TEST(LsttnNormalization, FromTheSharedStateThePairOrTheObservedCells) {
    GraphTemporalFrame frame = lsttn_frame(1.0);
    LsttnSharedState shared;
    shared.target_mean = -2.0;
    shared.target_scale = 0.5;
    // The shared state's pair wins over the explicit pair 1 and 2.
    const LsttnNormalization from_shared =
        settle_lsttn_normalization(frame, &shared, LsttnNormalization{1.0, 2.0});
    EXPECT_EQ(from_shared.mean, -2.0);
    EXPECT_EQ(from_shared.scale, 0.5);
    // Without a shared state, the explicit pair is used as given.
    EXPECT_EQ(settle_lsttn_normalization(frame, nullptr, LsttnNormalization{1.0, 2.0}).scale, 2.0);

    // Only cells marked observed and not imputed count: here 1 and 2.
    frame.target_mask = std::vector<std::vector<bool>>(5, {true, false});
    frame.imputed_mask = std::vector<std::vector<bool>>(5, {false, false});
    for (std::size_t t = 2; t < 5; ++t)
        (*frame.imputed_mask)[t][0] = true;
    const LsttnNormalization observed = settle_lsttn_normalization(frame, nullptr, std::nullopt);
    // (1 + 2) / 2 = 1.5, and the population deviation is sqrt((0.25 + 0.25) / 2) = 0.5.
    EXPECT_EQ(observed.mean, 1.5);
    EXPECT_EQ(observed.scale, 0.5);
    // One value: the deviation 0 is raised to 1e-6; nothing observed: 0 and 1.
    (*frame.imputed_mask)[1][0] = true;
    EXPECT_EQ(settle_lsttn_normalization(frame, nullptr, std::nullopt).scale, 1e-6);
    (*frame.imputed_mask)[0][0] = true;
    const LsttnNormalization none = settle_lsttn_normalization(frame, nullptr, std::nullopt);
    EXPECT_EQ(none.mean, 0.0);
    EXPECT_EQ(none.scale, 1.0);
}

} // namespace
} // namespace zandrel::st

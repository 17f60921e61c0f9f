/*
 * Checks the file layer of LSTTN training: atomic file replacement, optional reads, the training
 * checkpoint and its run fingerprints, the config description of a checkpoint, adoption of a
 * starting state, and shard saving and loading. A checkpoint is written compactly and is read or
 * resumed only when its version and all four fingerprints match the run. A shard pair links a
 * local file and a shared file to a manifest holding fingerprint_bytes hashes of their exact bytes
 * plus step counters. Any byte change, manifest version change or counter mismatch refuses the
 * pair, while load_shard, which takes no manifest, still loads. Each case works inside a
 * TempFolder whose entries listing shows no stray file.
 */
#include "geo_st/lsttn/lsttn_checkpoint.h"

#include "../support.h"
#include "geo_st/lsttn/lsttn_shared_state.h"
#include "geo_st/transformer/model/graph_transformer_json.h"
#include "lsttn_fixture.h"
#include "json/record.h"
#include "json/writer.h"

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using testing::error_kind;
using testing::error_text;
using testing::file_text;
using testing::lsttn_config;
using testing::lsttn_model;
using testing::lsttn_state;
using testing::put_file;
using testing::TempFolder;

// The architecture fingerprint is the largest 64-bit unsigned value, so the written digits show
// that all 64 bits survive writing and reading.
const LsttnRunFingerprints kRun{18446744073709551615ULL, 2, 3, 4};

// Fixed counters over lsttn_state(), so checkpoints built here differ only in their identity
// fields.
LsttnTrainingCheckpoint checkpoint_of(const LsttnRunFingerprints& prints) {
    LsttnTrainingCheckpoint c;
    c.architecture_fingerprint = prints.architecture;
    c.backbone_fingerprint = prints.backbone;
    c.shard_data_fingerprint = prints.shard_data;
    c.epoch_fingerprint = prints.epoch;
    c.config_json = R"({"a":1})";
    c.state = lsttn_state();
    c.pretraining_completed = 6;
    c.supervised_batches_completed = 7;
    return c;
}

// Runs `f` with files limited to `bytes`; writing past the limit fails with EFBIG instead of a signal.
template <class F> void with_file_size_limit(rlim_t bytes, F&& f) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process; while it is ignored, a write past the limit
    // returns EFBIG instead.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    limited.rlim_cur = bytes;
    // Only the soft limit is lowered, and the saved limit and handler are put back after f.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    f();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
}

TEST(WriteFileAtomically, CreatesFoldersReplacesAndLeavesNothingElse) {
    TempFolder folder("atomic");
    const std::string target = folder / "a/b/shared.json";
    // The missing parents a and a/b are created on the way.
    write_file_atomically(target, "first");
    EXPECT_EQ(file_text(target), "first");
    // The explicit length of 12 keeps the embedded NUL, and the file is replaced byte for byte.
    write_file_atomically(target, std::string("second\0bytes", 12));
    EXPECT_EQ(file_text(target), std::string("second\0bytes", 12));
    // Only the two folders and the target remain, so no other file is left beside it.
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"a", "a/b", "a/b/shared.json"}));

    // A parent that is a file cannot be created; the error is Io.
    EXPECT_EQ(error_kind([&] { write_file_atomically(folder / "a/b/shared.json/x", "y"); }),
              SpatioTemporalErrorKind::Io);
    // A name containing NUL cannot become a system path and fails as an Io error with this text.
    EXPECT_EQ(error_text([&] { write_file_atomically(std::string("a\0b", 3), "y"); }),
              "io error: file name contained an unexpected NUL byte");
}

TEST(WriteFileAtomically, AFailedWriteKeepsThePreviousFileAndNoStrayFile) {
    TempFolder folder("atomic-fail");
    const std::string target = folder / "ckpt.json";
    write_file_atomically(target, "previous");
    // Under a 1024-byte limit a 4096-byte write fails with the EFBIG code, 27, and a large
    // checkpoint fails as Io the same way.
    with_file_size_limit(1024, [&] {
        EXPECT_EQ(error_text([&] { write_file_atomically(target, std::string(4096, 'x')); }),
                  "io error: File too large (os error 27)");
        LsttnTrainingCheckpoint big = checkpoint_of(kRun);
        big.config_json = std::string(4096, 'y');
        EXPECT_EQ(error_kind([&] { write_lsttn_checkpoint(target, big); }), SpatioTemporalErrorKind::Io);
    });
    // The earlier content survives and the folder holds only the target.
    EXPECT_EQ(file_text(target), "previous");
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"ckpt.json"}));
}

TEST(ReadFileIfPresent, NoneOnlyWhenNothingIsThere) {
    TempFolder folder("present");
    // A missing file yields an empty result rather than an error.
    EXPECT_FALSE(read_file_if_present(folder / "missing.json"));
    put_file(folder / "there.json", "{}");
    // The file's text comes back inside the optional.
    EXPECT_EQ(read_file_if_present(folder / "there.json"), "{}");
    // A folder exists but cannot be read as a file.
    EXPECT_EQ(error_kind([&] { read_file_if_present(folder / ""); }), SpatioTemporalErrorKind::Io);
}

TEST(LsttnCheckpoint, WrittenCompactInRecordOrderAndReadBack) {
    TempFolder folder("ckpt");
    const std::string path = folder / "run/deeper/ckpt";
    const LsttnTrainingCheckpoint checkpoint = checkpoint_of(kRun);
    write_lsttn_checkpoint(path, checkpoint);
    const std::string text = file_text(path);
    // The head pins version 3 first, then the four fingerprints in record order, then config_json
    // as an escaped string, then the state object opening with its parameters.
    const std::string head =
        R"({"version":3,"architecture_fingerprint":18446744073709551615,"backbone_fingerprint":2,)"
        R"("shard_data_fingerprint":3,"epoch_fingerprint":4,"config_json":"{\"a\":1}",)"
        R"("state":{"parameters":[0.5,)";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The counters follow the state, and complete is written last as false.
    const std::string tail =
        R"("pretraining_completed":6,"supervised_batches_completed":7,"complete":false})";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // The file equals the generic compact record writer's output for the same checkpoint.
    EXPECT_EQ(text, json::write_text(checkpoint, json::Layout::Compact));

    // Reading with matching fingerprints returns the stored state and counters.
    const LsttnTrainingCheckpoint back = read_lsttn_checkpoint(kRun, path);
    EXPECT_EQ(back.state.parameters, checkpoint.state.parameters);
    EXPECT_EQ(back.state.second_moment, checkpoint.state.second_moment);
    EXPECT_EQ(back.state.shared_steps, checkpoint.state.shared_steps);
    EXPECT_EQ(back.config_json, checkpoint.config_json);
    EXPECT_EQ(back.supervised_batches_completed, 7u);
    EXPECT_FALSE(back.complete);
    // The path's parent folders were created; the file name needs no extension.
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"run", "run/deeper", "run/deeper/ckpt"}));
}

TEST(LsttnCheckpoint, AcceptedOnlyByTheSameRun) {
    TempFolder folder("ckpt-foreign");
    const std::string path = folder / "ckpt.json";
    const std::string foreign = "invalid graph temporal frame: LSTTN checkpoint " + path +
                                " has an incompatible architecture, backbone, shard data, or epoch identity";
    // Each case changes exactly one fingerprint, or only the version, from what the run expects.
    const struct {
        std::string what;
        LsttnRunFingerprints written;
        std::uint32_t version;
    } cases[] = {
        {"another epoch", {kRun.architecture, 2, 3, 5}, 3},
        {"another shard data", {kRun.architecture, 2, 9, 4}, 3},
        {"another backbone", {kRun.architecture, 0, 3, 4}, 3},
        {"another architecture", {1, 2, 3, 4}, 3},
        {"version 2", kRun, 2},
    };
    for (const auto& c : cases) {
        LsttnTrainingCheckpoint checkpoint = checkpoint_of(c.written);
        checkpoint.version = c.version;
        write_lsttn_checkpoint(path, checkpoint);
        // read and resume give the same refusal for a foreign file that is present.
        EXPECT_EQ(error_text([&] { read_lsttn_checkpoint(kRun, path); }), foreign) << c.what;
        EXPECT_EQ(error_text([&] { resume_lsttn_checkpoint(kRun, path); }), foreign) << c.what;
    }

    // A state that does not fill its layout cannot be trained from.
    LsttnTrainingCheckpoint cut = checkpoint_of(kRun);
    // One missing first_moment entry leaves the identity intact, so the refusal comes from the
    // layout check.
    cut.state.first_moment.pop_back();
    write_lsttn_checkpoint(path, cut);
    EXPECT_EQ(error_text([&] { read_lsttn_checkpoint(kRun, path); }),
              "invalid graph temporal frame: trainable state vectors do not match the parameter layout");

    put_file(path, R"({"version":3})");
    // A record with only a version fails in the reader at its closing brace, column 13, before any
    // fingerprint is compared.
    EXPECT_EQ(error_text([&] { read_lsttn_checkpoint(kRun, path); }),
              "serialization error: missing field `architecture_fingerprint` at line 1 column 13");
    // read raises Io for a missing file, while resume treats the same case as nothing to resume.
    EXPECT_EQ(error_kind([&] { read_lsttn_checkpoint(kRun, folder / "missing.json"); }),
              SpatioTemporalErrorKind::Io);

    // Nothing to resume without a path or without a file at it.
    EXPECT_FALSE(resume_lsttn_checkpoint(kRun, std::nullopt));
    EXPECT_FALSE(resume_lsttn_checkpoint(kRun, folder / "missing.json"));
    write_lsttn_checkpoint(path, checkpoint_of(kRun));
    // A matching file resumes with its stored counters.
    EXPECT_EQ(resume_lsttn_checkpoint(kRun, path)->pretraining_completed, 6u);
}

TEST(CheckpointConfigJson, SortedCompactDescriptionOfTheRun) {
    PaperGraphTransformerConfig config = lsttn_config();
    config.backend = {"cpu", "cpu", {"cpu", "metal"}};
    const LsttnShardIdentity identity{"b", "e", "u", "n", "c", "p", 1};
    // The output is compact, with keys sorted alphabetically at every level, including the backend
    // and identity objects.
    const std::string text = build_checkpoint_config_json(
        config, identity, {1, 2, 3, 18446744073709551615ULL}, std::vector<bool>{true, false}, -0.5, 2.0, 77);
    EXPECT_EQ(text,
              R"({"architecture_fingerprint":1,"backbone_fingerprint":2,"config":{"attention_heads":1,)"
              R"("backend":{"available":["cpu","metal"],"requested":"cpu","selected":"cpu"},"batch_size":32,)"
              R"("epochs":2,"experts":1,"graph_order":1,"hidden_size":1,"learning_rate":0.01,"lookback":2,)"
              R"("periodicity":24,"profile":"long_short_fusion","recent_window":1,"weight_decay":0.00001},)"
              R"("epoch_fingerprint":18446744073709551615,"identity":{"backbone_id":"b","epoch":1,)"
              R"("equipment_category":"e","graph_cutoff":"c","node_registry_fingerprint":"n",)"
              R"("shard_policy_fingerprint":"p","target_unit":"u"},"normalization":[-0.5,2.0],)"
              R"("owner_mask":[true,false],"shard_data_fingerprint":3,"shared_fingerprint":77})");
    // Absent parts are null; a non-finite number too.
    const std::string bare =
        build_checkpoint_config_json(config, std::nullopt, {1, 2, 3, 4}, std::nullopt,
                                     std::numeric_limits<double>::quiet_NaN(), 1.0, std::nullopt);
    // An absent optional is written as null, NaN becomes null inside the normalization pair, and
    // 1.0 keeps its decimal point.
    EXPECT_NE(bare.find(R"("identity":null,"normalization":[null,1.0],"owner_mask":null,)"),
              std::string::npos);
    // 26 characters span the final shared_fingerprint field and the closing brace.
    EXPECT_EQ(bare.substr(bare.size() - 26), R"("shared_fingerprint":null})");
}

TEST(StartingState, AdoptsTheRunsFingerprintsOrRefuses) {
    const LsttnRunFingerprints run{10, 20, 30, 40};
    TrainableGraphTransformerState state = lsttn_state();
    state.architecture_fingerprint = 0;
    state.backbone_fingerprint = 20;
    state.shard_data_fingerprint = 0;
    // Zero architecture and shard-data fingerprints are filled from the run, and the backbone
    // already equals the run's 20 and is kept.
    adopt_lsttn_starting_state(state, 2, 1, 1, run, 99);
    EXPECT_EQ(state.architecture_fingerprint, 10u);
    EXPECT_EQ(state.backbone_fingerprint, 20u);
    EXPECT_EQ(state.shard_data_fingerprint, 30u);
    // The last argument is stored as the warm-start policy fingerprint.
    EXPECT_EQ(state.warm_start_policy_fingerprint, 99u);

    const std::string refused = "invalid graph temporal frame: local LSTTN state is incompatible with the "
                                "architecture, backbone, node registry, cutoff, or shard policy";
    const struct {
        std::string what;
        void (*change)(TrainableGraphTransformerState&);
    } cases[] = {
        {"nodes", [](TrainableGraphTransformerState& s) { s.nodes = 3; }},
        {"hidden", [](TrainableGraphTransformerState& s) { s.hidden = 2; }},
        {"horizons", [](TrainableGraphTransformerState& s) { s.horizons = 2; }},
        {"architecture", [](TrainableGraphTransformerState& s) { s.architecture_fingerprint = 11; }},
        {"backbone", [](TrainableGraphTransformerState& s) { s.backbone_fingerprint = 21; }},
        {"shard data", [](TrainableGraphTransformerState& s) { s.shard_data_fingerprint = 31; }},
    };
    // Each copy starts from the adopted state, so the one change is the only mismatch. A nonzero
    // fingerprint that differs from the run is refused rather than overwritten.
    for (const auto& c : cases) {
        TrainableGraphTransformerState other = state;
        c.change(other);
        EXPECT_EQ(error_text([&] { adopt_lsttn_starting_state(other, 2, 1, 1, run, 0); }), refused) << c.what;
    }
}

TEST(ShardPair, SavedFilesLoadBackIntoTheSameState) {
    TempFolder folder("pair");
    const PaperGraphTransformerForecaster model = lsttn_model();
    const std::string local = folder / "pair/local.json", shared = folder / "pair/shared.json",
                      manifest = folder / "pair/manifest.json";
    // The pair folder is created and holds exactly the three files.
    save_shard_pair(model, local, shared, manifest);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"pair", "pair/local.json", "pair/manifest.json",
                                                          "pair/shared.json"}));

    // The manifest names the hashes of the exact bytes written, in its field order.
    const TrainableGraphTransformerState& state = *model.trainable_state;
    // The hashes are taken from the bytes read back, so the manifest commits to exactly what was
    // written, followed by both fingerprints and both step counters.
    const std::string expected_manifest =
        R"({"version":1,"local_hash":)" + std::to_string(fingerprint_bytes(file_text(local))) +
        R"(,"shared_hash":)" + std::to_string(fingerprint_bytes(file_text(shared))) +
        R"(,"architecture_fingerprint":18446744073709551615,"backbone_fingerprint":9223372036854775809,)"
        R"("shared_steps":4,"local_steps":5})";
    EXPECT_EQ(file_text(manifest), expected_manifest);
    // The shared file is the shared state built from the model's state with mean 3 and scale 2.
    EXPECT_EQ(file_text(shared), LsttnSharedState::from_trainable_state(state, 3.0, 2.0).to_json());
    EXPECT_EQ(file_text(local), paper_graph_transformer_local_json(model, json::Layout::Compact));

    // Loading with and without the manifest must give the same state.
    for (const PaperGraphTransformerForecaster& loaded :
         {load_shard_pair(local, shared, manifest), load_shard(local, shared)}) {
        const TrainableGraphTransformerState& back = *loaded.trainable_state;
        EXPECT_EQ(back.parameters, state.parameters);
        EXPECT_EQ(back.first_moment, state.first_moment);
        EXPECT_EQ(back.second_moment, state.second_moment);
        // After loading, local_parameter_ranges is empty.
        EXPECT_FALSE(back.local_parameter_ranges);
        // The normalisation comes from the shared file: scale 2, zero -3 / 2.
        EXPECT_EQ(back.target_scale, 2.0);
        EXPECT_EQ(back.normalized_zero, -1.5);
        EXPECT_EQ(loaded.node_ids, model.node_ids);
    }
}

TEST(ShardPair, LoadingTakesTheTargetStatisticsOfTheSharedState) {
    TempFolder folder("pair-stats");
    const PaperGraphTransformerForecaster model = lsttn_model(); // mean 3, scale 2
    const std::string local = folder / "local.json", shared = folder / "shared.json",
                      manifest = folder / "manifest.json";
    save_shard_pair(model, local, shared, manifest);
    // The shared statistics as a later reduction leaves them, committed by a manifest of the new bytes.
    const std::string moved =
        LsttnSharedState::from_trainable_state(*model.trainable_state, 123.5, 4.25).to_json();
    put_file(shared, moved);
    std::string committed = file_text(manifest);
    // The key "shared_hash": with its colon is 14 characters long, so the replacement covers only
    // the hash digits up to the next comma.
    const std::size_t at = committed.find(R"("shared_hash":)") + 14;
    committed.replace(at, committed.find(',', at) - at, std::to_string(fingerprint_bytes(moved)));
    put_file(manifest, committed);

    const std::vector<std::pair<const char*, PaperGraphTransformerForecaster>> loaded = {
        {"load_shard", load_shard(local, shared)},
        {"load_shard_pair", load_shard_pair(local, shared, manifest)},
        {"load_shard_from_texts", load_shard_from_texts(file_text(local), moved)},
    };
    for (const auto& [how, back] : loaded) {
        // Each loader takes mean and scale from the shared text, and the normalised zero follows
        // as -mean / scale = -123.5 / 4.25.
        EXPECT_EQ(back.target_mean, 123.5) << how;
        EXPECT_EQ(back.target_scale, 4.25) << how;
        EXPECT_EQ(back.trainable_state->target_scale, 4.25) << how;
        EXPECT_EQ(back.trainable_state->normalized_zero, -123.5 / 4.25) << how;
    }
}

TEST(ShardPair, RefusesFilesThatDoNotMatchTheirManifest) {
    TempFolder folder("pair-bad");
    const PaperGraphTransformerForecaster model = lsttn_model();
    const std::string local = folder / "local.json", shared = folder / "shared.json",
                      manifest = folder / "m.json";
    const std::string incomplete =
        "invalid graph temporal frame: LSTTN shard pair is incomplete or does not match its commit manifest";
    const auto fresh_pair = [&] { save_shard_pair(model, local, shared, manifest); };

    // The local file re-saved pretty: the same model, other bytes.
    fresh_pair();
    // Pretty layout writes the same model as other bytes, so the local hash no longer matches.
    put_file(local, paper_graph_transformer_local_json(model, json::Layout::Pretty));
    EXPECT_EQ(error_text([&] { load_shard_pair(local, shared, manifest); }), incomplete);

    // A manifest of version 2 with matching hashes.
    fresh_pair();
    std::string text = file_text(manifest);
    // {"version":1 is 12 characters; the hashes still match, yet version 2 is refused.
    text.replace(0, 12, R"({"version":2)");
    put_file(manifest, text);
    EXPECT_EQ(error_text([&] { load_shard_pair(local, shared, manifest); }), incomplete);

    // The shared file replaced by a later reduction: the pair is refused, the shard still loads.
    fresh_pair();
    LsttnSharedRound round;
    round.shard_id = "s";
    round.shared = LsttnSharedState::from_trainable_state(*model.trainable_state, 0.0, 4.0);
    // The reduced output replaces the shared file, so the pair fails on its hash.
    put_file(shared, reduce_shard_rounds(std::vector<std::string>{round.to_json()}, 0));
    EXPECT_EQ(error_text([&] { load_shard_pair(local, shared, manifest); }), incomplete);
    // load_shard checks no manifest and takes scale 4 from the reduced file.
    EXPECT_EQ(load_shard(local, shared).trainable_state->target_scale, 4.0);

    // A manifest whose counters disagree with the state it commits.
    fresh_pair();
    text = file_text(manifest);
    // Only local_steps changes, so the hashes still match and the state-mismatch message appears
    // instead of the incomplete one.
    text.replace(text.find(R"("local_steps":5)"), 15, R"("local_steps":6)");
    put_file(manifest, text);
    EXPECT_EQ(error_text([&] { load_shard_pair(local, shared, manifest); }),
              "invalid graph temporal frame: LSTTN shard pair state does not match its commit manifest");

    // Missing files are input/output errors, not an incomplete pair.
    for (const std::string& missing : {manifest, shared, local}) {
        // All three files are rewritten, then one is removed, so each iteration lacks exactly one
        // file.
        fresh_pair();
        std::filesystem::remove(missing);
        EXPECT_EQ(error_kind([&] { load_shard_pair(local, shared, manifest); }), SpatioTemporalErrorKind::Io)
            << missing;
    }
}

TEST(ShardPair, SavingNeedsAFittedCompatibleModel) {
    TempFolder folder("pair-unfit");
    PaperGraphTransformerForecaster model = lsttn_model();
    model.trainable_state.reset();
    // A model without a trainable state cannot be saved and gives the fit message.
    EXPECT_EQ(error_text([&] { save_shard_pair(model, folder / "l", folder / "s", folder / "m"); }),
              "model must be fit before prediction");
    model = lsttn_model();
    // An owner mask one entry short is refused as InvalidFrame.
    model.owner_mask.pop_back();
    EXPECT_EQ(error_kind([&] { save_shard_pair(model, folder / "l", folder / "s", folder / "m"); }),
              SpatioTemporalErrorKind::InvalidFrame);
    // Neither refused save leaves any file behind.
    EXPECT_TRUE(folder.entries().empty());

    // Loading a shared file onto a local model without a state.
    PaperGraphTransformerForecaster unfitted = lsttn_model();
    unfitted.trainable_state.reset();
    const std::string shared = LsttnSharedState::from_trainable_state(lsttn_state(), 0.0, 1.0).to_json();
    // load_shard_from_texts refuses a local model without a state even though the shared text is
    // valid.
    EXPECT_EQ(error_text([&] {
                  load_shard_from_texts(paper_graph_transformer_to_json(unfitted, json::Layout::Compact),
                                        shared);
              }),
              "model must be fit before prediction");
}

} // namespace
} // namespace zandrel::st

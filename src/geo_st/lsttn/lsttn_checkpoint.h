// The files of sharded graph transformer training: training checkpoints, shard pairs (a local model file and
// a shared-state file committed by a manifest written last) and the atomic writes behind both, plus the
// check every fit makes of the state it starts from.
//
// Every file is replaced atomically: written to a unique sibling, flushed, then renamed over the target, so a
// reader sees the old or the new whole file and a failed write leaves the old one and no stray file.
#pragma once

#include "geo_st/transformer/model/fingerprint.h"
#include "geo_st/transformer/model/graph_transformer_config.h"
#include "geo_st/transformer/model/graph_transformer_model.h"
#include "geo_st/transformer/model/graph_transformer_state.h"
#include "json/fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::st {

inline constexpr std::uint32_t kLsttnShardPairManifestVersion = 1;
inline constexpr std::uint32_t kLsttnCheckpointVersion = 3;

// The commit record of a shard pair: the fingerprints of the two files' bytes and the state they hold.
struct LsttnShardPairManifest {
    std::uint32_t version = kLsttnShardPairManifestVersion;
    std::uint64_t local_hash = 0;
    std::uint64_t shared_hash = 0;
    std::uint64_t architecture_fingerprint = 0;
    std::uint64_t backbone_fingerprint = 0;
    std::uint64_t shared_steps = 0;
    std::uint64_t local_steps = 0;

    bool operator==(const LsttnShardPairManifest&) const = default;
};

// The four fingerprints a checkpoint belongs to.
struct LsttnRunFingerprints {
    std::uint64_t architecture = 0;
    std::uint64_t backbone = 0;
    std::uint64_t shard_data = 0;
    std::uint64_t epoch = 0;

    bool operator==(const LsttnRunFingerprints&) const = default;
};

// A snapshot of a running fit.
struct LsttnTrainingCheckpoint {
    std::uint32_t version = kLsttnCheckpointVersion;
    std::uint64_t architecture_fingerprint = 0;
    std::uint64_t backbone_fingerprint = 0;
    std::uint64_t shard_data_fingerprint = 0;
    std::uint64_t epoch_fingerprint = 0;
    std::string config_json; // the run's description; carried, never compared
    TrainableGraphTransformerState state;
    std::uint64_t pretraining_completed = 0;        // over all pretraining epochs
    std::uint64_t supervised_batches_completed = 0; // over all supervised epochs
    bool complete = false;                          // only in the checkpoint written after the fit ended

    LsttnRunFingerprints fingerprints() const;
};

const json::RecordDesc& json_record(const LsttnShardPairManifest*);
const json::RecordDesc& json_record(const LsttnTrainingCheckpoint*);

// Creates the target's missing parent directories, then replaces the target atomically. Io on any failure.
void write_file_atomically(const std::string& path, std::string_view bytes);
// The whole file as text, or none when nothing is there. Io when it exists but cannot be read.
std::optional<std::string> read_file_if_present(const std::string& path);

// The compact text, keys sorted at every level, of the run's description: configuration, identity (or null),
// the four fingerprints, the frame's owner mask (or null), [target_mean, target_scale] and the shared-state
// hash (or null). Serde when it cannot be written.
std::string build_checkpoint_config_json(const PaperGraphTransformerConfig& config,
                                         const std::optional<LsttnShardIdentity>& identity,
                                         const LsttnRunFingerprints& fingerprints,
                                         const std::optional<std::vector<bool>>& owner_mask,
                                         double target_mean, double target_scale,
                                         std::optional<std::uint64_t> shared_state_hash);

// Compact text through write_file_atomically.
void write_lsttn_checkpoint(const std::string& path, const LsttnTrainingCheckpoint& checkpoint);
// Io when unreadable, Serde when not the record; InvalidFrame "LSTTN checkpoint {path} has an incompatible
// architecture, backbone, shard data, or epoch identity" unless its version is 3 and its fingerprints are the
// run's; InvalidFrame "trainable state vectors do not match the parameter layout" for a state that does not
// fill its layout.
LsttnTrainingCheckpoint read_lsttn_checkpoint(const LsttnRunFingerprints& run, const std::string& path);
// What a fit resumes from: none without a path or without a file at it, else read_lsttn_checkpoint.
std::optional<LsttnTrainingCheckpoint> resume_lsttn_checkpoint(const LsttnRunFingerprints& run,
                                                               const std::optional<std::string>& path);

// The state a fit starts from must have the fit's node count, hidden width and horizons, and each of its
// architecture, backbone and shard data fingerprints must be 0 or the run's; InvalidFrame "local LSTTN state
// is incompatible with the architecture, backbone, node registry, cutoff, or shard policy" otherwise. It then
// takes the run's three fingerprints and the warm-start policy fingerprint.
void adopt_lsttn_starting_state(TrainableGraphTransformerState& state, std::uint64_t nodes,
                                std::uint64_t hidden, std::uint64_t horizons, const LsttnRunFingerprints& run,
                                std::uint64_t warm_start_policy_fingerprint);

// The three texts of a shard pair: the compact local model text, the compact shared-state text, and the
// manifest naming their fingerprints.
struct LsttnShardPairTexts {
    std::string local;
    std::string shared;
    std::string manifest;
};
// The artifact check's error, or NotFit without a trainable state.
LsttnShardPairTexts shard_pair_texts(const PaperGraphTransformerForecaster& model);
// The local file, then the shared file, then the manifest, each atomically; the first failure stops it.
void save_shard_pair(const PaperGraphTransformerForecaster& model, const std::string& local_path,
                     const std::string& shared_path, const std::string& manifest_path);

// The local model with the shared state applied: it takes the shared target mean and scale, and its state
// the shared target scale and the normalised zero -mean / scale. Serde for unreadable texts, NotFit for a
// local model without a state, and the messages of apply_shared_state.
PaperGraphTransformerForecaster load_shard_from_texts(std::string_view local_text,
                                                      std::string_view shared_text);
PaperGraphTransformerForecaster load_shard(const std::string& local_path,
                                           const std::string& shared_state_path);
// Reads the manifest and both files once, checks the manifest against the bytes (InvalidFrame "LSTTN shard
// pair is incomplete or does not match its commit manifest") and loads the shard from those same bytes, whose
// state must then agree with the manifest (InvalidFrame "LSTTN shard pair state does not match its commit
// manifest").
PaperGraphTransformerForecaster load_shard_pair(const std::string& local_path, const std::string& shared_path,
                                                const std::string& manifest_path);

} // namespace zandrel::st

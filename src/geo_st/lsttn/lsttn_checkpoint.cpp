/*
 * Reads and writes the files of sharded LSTTN training and checks the state a fit starts from.
 * Every write goes through write_file_atomically and every read through read_file; both turn
 * library failures into SpatioTemporalError. Checkpoints are compact JSON records, checked on read
 * against the run's four fingerprints and the state layout. A shard pair is a local model text, a
 * shared-state text and a manifest of their byte fingerprints, written manifest last and loaded
 * only when the bytes match it. All shard loaders end in load_shard_from_texts, which applies the
 * shared state and target statistics to the local model.
 */
#include "geo_st/lsttn/lsttn_checkpoint.h"

#include "geo_st/frame/error.h"
#include "geo_st/lsttn/lsttn_shared_state.h"
#include "geo_st/transformer/model/graph_transformer_json.h"
#include "json/record.h"
#include "json/text_file.h"
#include "json/value.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace zandrel::st {

namespace {

// The header quotes these texts word for word, so changing one means changing it there too.
constexpr std::string_view kStartingStateIncompatible =
    "local LSTTN state is incompatible with the architecture, backbone, node registry, cutoff, or shard "
    "policy";
constexpr std::string_view kPairIncomplete =
    "LSTTN shard pair is incomplete or does not match its commit manifest";
constexpr std::string_view kPairStateMismatch = "LSTTN shard pair state does not match its commit manifest";

std::string checkpoint_incompatible(const std::string& path) {
    return "LSTTN checkpoint " + path +
           " has an incompatible architecture, backbone, shard data, or epoch identity";
}

// A std::string can hold embedded NUL bytes, and the C-string calls below would silently stop at
// the first one.
bool has_nul(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

// The target's parent directories, created when missing. A path with a NUL byte is left to the writer, which
// refuses it before touching anything.
void create_parent_directories(const std::string& path) {
    if (has_nul(path)) return;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent and needs no directory.
    if (parent.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    // The error_code overload reports failure here instead of throwing a filesystem exception, so
    // the failure can be mapped to Io.
    if (error) throw SpatioTemporalError::io(os_error_text(error.value()));
}

// Nothing at the path (a path with a NUL byte is left to the reader, which refuses it).
bool nothing_at(const std::string& path) {
    struct stat st;
    // Only a missing entry counts as absent. A stat failure for any other reason, such as
    // permission, returns false, so the reader runs and reports that error.
    return !has_nul(path) && ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string read_file(const std::string& path) {
    return with_spatio_temporal_errors([&] { return json::read_text_file(path); });
}

// A held fingerprint of 0 marks a state not yet bound to any run, and any run may adopt it;
// otherwise it must equal this run's.
bool fingerprint_may_be_adopted(std::uint64_t held, std::uint64_t run) {
    return held == 0 || held == run;
}

} // namespace

LsttnRunFingerprints LsttnTrainingCheckpoint::fingerprints() const {
    return {architecture_fingerprint, backbone_fingerprint, shard_data_fingerprint, epoch_fingerprint};
}

// Built once on first use. The names given here are the keys in the file, so renaming one stops
// existing manifests from reading back.
const json::RecordDesc& json_record(const LsttnShardPairManifest*) {
    using M = LsttnShardPairManifest;
    static const json::RecordDesc desc =
        json::record("LsttnShardPairManifest")
            .field<&M::version>("version")
            .field<&M::local_hash, json::U64>("local_hash")
            .field<&M::shared_hash, json::U64>("shared_hash")
            .field<&M::architecture_fingerprint, json::U64>("architecture_fingerprint")
            .field<&M::backbone_fingerprint, json::U64>("backbone_fingerprint")
            .field<&M::shared_steps, json::U64>("shared_steps")
            .field<&M::local_steps, json::U64>("local_steps");
    return desc;
}

// The same key rule holds for checkpoints; config_json is stored as a string field holding its own
// text.
const json::RecordDesc& json_record(const LsttnTrainingCheckpoint*) {
    using C = LsttnTrainingCheckpoint;
    static const json::RecordDesc desc =
        json::record("LsttnTrainingCheckpoint")
            .field<&C::version>("version")
            .field<&C::architecture_fingerprint, json::U64>("architecture_fingerprint")
            .field<&C::backbone_fingerprint, json::U64>("backbone_fingerprint")
            .field<&C::shard_data_fingerprint, json::U64>("shard_data_fingerprint")
            .field<&C::epoch_fingerprint, json::U64>("epoch_fingerprint")
            .field<&C::config_json>("config_json")
            .field<&C::state>("state")
            .field<&C::pretraining_completed>("pretraining_completed")
            .field<&C::supervised_batches_completed>("supervised_batches_completed")
            .field<&C::complete>("complete");
    return desc;
}

void write_file_atomically(const std::string& path, std::string_view bytes) {
    // Directories are created first, so a failure there throws before the target is touched.
    create_parent_directories(path);
    with_spatio_temporal_errors([&] { json::write_text_file(path, bytes); });
}

std::optional<std::string> read_file_if_present(const std::string& path) {
    // A path that stat cannot confirm as missing goes on to the read, which reports the real
    // failure.
    if (nothing_at(path)) return std::nullopt;
    return read_file(path);
}

std::string build_checkpoint_config_json(const PaperGraphTransformerConfig& config,
                                         const std::optional<LsttnShardIdentity>& identity,
                                         const LsttnRunFingerprints& fingerprints,
                                         const std::optional<std::vector<bool>>& owner_mask,
                                         double target_mean, double target_scale,
                                         std::optional<std::uint64_t> shared_state_hash) {
    return with_spatio_temporal_errors([&] {
        json::Value mask;
        // An absent mask stays a default json::Value and is written as null.
        if (owner_mask) {
            json::Value::Array flags;
            flags.reserve(owner_mask->size());
            for (const bool owned : *owner_mask)
                flags.emplace_back(owned);
            mask = json::Value(std::move(flags));
        }
        // An absent identity and an absent shared hash also become null, so every key is present
        // in each description.
        const json::Value description = json::Value::sorted({
            {"config", paper_graph_transformer_config_value(config)},
            {"identity", identity ? lsttn_shard_identity_value(*identity) : json::Value()},
            {"architecture_fingerprint", json::Value::u64(fingerprints.architecture)},
            {"backbone_fingerprint", json::Value::u64(fingerprints.backbone)},
            {"shard_data_fingerprint", json::Value::u64(fingerprints.shard_data)},
            {"epoch_fingerprint", json::Value::u64(fingerprints.epoch)},
            {"owner_mask", std::move(mask)},
            {"normalization",
             json::Value::Array{json::Value::f64(target_mean), json::Value::f64(target_scale)}},
            {"shared_fingerprint", shared_state_hash ? json::Value::u64(*shared_state_hash) : json::Value()},
        });
        return json::to_text(description, json::Layout::Compact);
    });
}

void write_lsttn_checkpoint(const std::string& path, const LsttnTrainingCheckpoint& checkpoint) {
    const std::string text =
        with_spatio_temporal_errors([&] { return json::write_text(checkpoint, json::Layout::Compact); });
    write_file_atomically(path, text);
}

LsttnTrainingCheckpoint read_lsttn_checkpoint(const LsttnRunFingerprints& run, const std::string& path) {
    const std::string text = read_file(path);
    LsttnTrainingCheckpoint checkpoint =
        with_spatio_temporal_errors([&] { return json::read_text<LsttnTrainingCheckpoint>(text); });
    // The version and all four fingerprints, epoch included, must equal the run's; a checkpoint
    // from another epoch is rejected the same way as one from another architecture.
    if (checkpoint.version != kLsttnCheckpointVersion || checkpoint.fingerprints() != run)
        throw SpatioTemporalError::invalid_frame(checkpoint_incompatible(path));
    // The state is trained from as it stands: it must fill its layout.
    check_trainable_state_layout(checkpoint.state);
    return checkpoint;
}

std::optional<LsttnTrainingCheckpoint> resume_lsttn_checkpoint(const LsttnRunFingerprints& run,
                                                               const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    // Only a confirmed missing file means a fresh start. Any other outcome reads the file, so an
    // unreadable checkpoint throws instead of being skipped.
    if (nothing_at(*path)) return std::nullopt;
    return read_lsttn_checkpoint(run, *path);
}

void adopt_lsttn_starting_state(TrainableGraphTransformerState& state, std::uint64_t nodes,
                                std::uint64_t hidden, std::uint64_t horizons, const LsttnRunFingerprints& run,
                                std::uint64_t warm_start_policy_fingerprint) {
    // Every check runs before any field is written, so a rejected state is left unchanged. The
    // epoch fingerprint is neither compared nor stored.
    if (state.nodes != nodes || state.hidden != hidden || state.horizons != horizons ||
        !fingerprint_may_be_adopted(state.architecture_fingerprint, run.architecture) ||
        !fingerprint_may_be_adopted(state.backbone_fingerprint, run.backbone) ||
        !fingerprint_may_be_adopted(state.shard_data_fingerprint, run.shard_data))
        throw SpatioTemporalError::invalid_frame(kStartingStateIncompatible);
    // A state that held zeros is now bound to this run, so a later adoption under different
    // fingerprints is refused.
    state.architecture_fingerprint = run.architecture;
    state.backbone_fingerprint = run.backbone;
    state.shard_data_fingerprint = run.shard_data;
    state.warm_start_policy_fingerprint = warm_start_policy_fingerprint;
}

LsttnShardPairTexts shard_pair_texts(const PaperGraphTransformerForecaster& model) {
    LsttnShardPairTexts texts;
    texts.local = paper_graph_transformer_local_json(model, json::Layout::Compact);
    const TrainableGraphTransformerState& state = *model.trainable_state;
    texts.shared =
        LsttnSharedState::from_trainable_state(state, model.target_mean, model.target_scale).to_json();
    LsttnShardPairManifest manifest;
    // The hashes cover exactly the texts returned here, so the files must be written byte for byte
    // or load_shard_pair rejects the pair.
    manifest.local_hash = fingerprint_bytes(texts.local);
    manifest.shared_hash = fingerprint_bytes(texts.shared);
    manifest.architecture_fingerprint = state.architecture_fingerprint;
    manifest.backbone_fingerprint = state.backbone_fingerprint;
    // The step counts let a loader confirm that the parsed state is the committed one, not only
    // that the bytes match.
    manifest.shared_steps = state.shared_steps;
    manifest.local_steps = state.local_steps;
    texts.manifest = json::write_text(manifest, json::Layout::Compact);
    return texts;
}

void save_shard_pair(const PaperGraphTransformerForecaster& model, const std::string& local_path,
                     const std::string& shared_path, const std::string& manifest_path) {
    const LsttnShardPairTexts texts = shard_pair_texts(model);
    // Each write is atomic on its own. A stop between them leaves new data files beside the old
    // manifest, whose hashes no longer match, so load_shard_pair refuses the pair.
    write_file_atomically(local_path, texts.local);
    write_file_atomically(shared_path, texts.shared);
    // Last: until it is in place the manifest on disk still describes the previous pair.
    write_file_atomically(manifest_path, texts.manifest);
}

namespace {

// The shared text applied to a loaded local model. The target statistics travel with the shared state: a
// reduction that moves them moves every shard's units, the forecaster's as well as its trainable state's.
void apply_shared_text(PaperGraphTransformerForecaster& model, std::string_view shared_text) {
    // Parsing comes first, so an unreadable shared text fails with Serde even for a model without
    // a state.
    const LsttnSharedState shared = parse_lsttn_shared_state(shared_text);
    if (!model.trainable_state) throw SpatioTemporalError::not_fit();
    TrainableGraphTransformerState& state = *model.trainable_state;
    apply_shared_state(state, shared);
    model.target_mean = shared.target_mean;
    model.target_scale = shared.target_scale;
    state.target_scale = shared.target_scale;
    // Example: mean 10 and scale 2 give -5, the normalised value of a raw 0, since (0 - 10) / 2 =
    // -5.
    state.normalized_zero = -shared.target_mean / shared.target_scale;
}

} // namespace

PaperGraphTransformerForecaster load_shard_from_texts(std::string_view local_text,
                                                      std::string_view shared_text) {
    // Failures in the local text surface here, before any shared state is applied.
    PaperGraphTransformerForecaster model = paper_graph_transformer_from_json(local_text);
    apply_shared_text(model, shared_text);
    return model;
}

PaperGraphTransformerForecaster load_shard(const std::string& local_path,
                                           const std::string& shared_state_path) {
    PaperGraphTransformerForecaster model = load_paper_graph_transformer(local_path);
    // Reads the two files separately with no manifest, so nothing checks that they belong
    // together.
    apply_shared_text(model, read_file(shared_state_path));
    return model;
}

PaperGraphTransformerForecaster load_shard_pair(const std::string& local_path, const std::string& shared_path,
                                                const std::string& manifest_path) {
    // The manifest is read first; its version and hashes decide whether the pair is loaded at all.
    const std::string manifest_text = read_file(manifest_path);
    const LsttnShardPairManifest manifest =
        with_spatio_temporal_errors([&] { return json::read_text<LsttnShardPairManifest>(manifest_text); });
    const std::string local = read_file(local_path);
    const std::string shared = read_file(shared_path);
    if (manifest.version != kLsttnShardPairManifestVersion ||
        fingerprint_bytes(local) != manifest.local_hash || fingerprint_bytes(shared) != manifest.shared_hash)
        throw SpatioTemporalError::invalid_frame(kPairIncomplete);
    // The bytes just verified, not a second read that another writer could have changed meanwhile.
    PaperGraphTransformerForecaster model = load_shard_from_texts(local, shared);
    // A model without a state has already thrown NotFit in apply_shared_text, so a state is
    // present here.
    const TrainableGraphTransformerState& state = *model.trainable_state;
    // Matching bytes are not enough: the parsed state must also carry the manifest's fingerprints
    // and step counts.
    if (state.architecture_fingerprint != manifest.architecture_fingerprint ||
        state.backbone_fingerprint != manifest.backbone_fingerprint ||
        state.shared_steps != manifest.shared_steps || state.local_steps != manifest.local_steps)
        throw SpatioTemporalError::invalid_frame(kPairStateMismatch);
    return model;
}

} // namespace zandrel::st

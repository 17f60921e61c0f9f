// The 64-bit fingerprints by which sharded graph transformer training tells whether a checkpoint, a state, a
// shared state or a stored file belongs to the run at hand. Every fingerprint is SipHash-1-3 with both keys
// zero, over a byte stream built field by field or over the compact text of a small JSON object with sorted
// keys. The texts that enter them (floats in the JSON layer's shortest round-trip form, profile and phase
// names) are part of the file format: writing any of them differently makes every stored checkpoint and
// shard round foreign.
#pragma once

#include "geo_st/frame/graph_temporal_frame.h"
#include "geo_st/transformer/model/graph_transformer_config.h"
#include "geo_st/transformer/model/graph_transformer_state.h"
#include "json/fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel::st {

// Who a shard is. The texts are opaque: compared and fingerprinted, never interpreted.
struct LsttnShardIdentity {
    std::string backbone_id;
    std::string equipment_category;
    std::string target_unit;
    std::string node_registry_fingerprint;
    std::string graph_cutoff;
    std::string shard_policy_fingerprint;
    std::uint64_t epoch = 0;

    bool operator==(const LsttnShardIdentity&) const = default;
};

const json::RecordDesc& json_record(const LsttnShardIdentity*);
// InvalidFrame "invalid LSTTN shard identity: {}" with the reader's text when the text is not the record.
LsttnShardIdentity parse_lsttn_shard_identity(std::string_view text);
// The identity as a value tree (keys sorted), as checkpoints describe their run.
json::Value lsttn_shard_identity_value(const LsttnShardIdentity& identity);

// SipHash-1-3 (keys 0, 0) over the byte count as 8 little-endian bytes, then the bytes.
std::uint64_t fingerprint_bytes(std::string_view bytes);
// fingerprint_bytes of the value's compact text, every object's keys written in byte-wise order.
std::uint64_t fingerprint_json_value(const json::Value& value);

// The frame's node ids, timestamps, horizon, frequency, graph and values; masks, target weights, the owner
// mask and covariate roles do not enter it.
std::uint64_t compute_frame_data_fingerprint(const GraphTemporalFrame& frame);

// The objects the JSON fingerprints hash, exposed so their texts can be checked.
json::Value architecture_fingerprint_value(const PaperGraphTransformerConfig& config,
                                           const GraphTemporalFrame& frame);
json::Value epoch_fingerprint_value(LsttnTrainingPhase phase,
                                    const std::optional<LsttnShardIdentity>& identity,
                                    const PaperGraphTransformerConfig& config, double target_mean,
                                    double target_scale, std::optional<std::uint64_t> shared_state_hash);

std::uint64_t compute_architecture_fingerprint(const PaperGraphTransformerConfig& config,
                                               const GraphTemporalFrame& frame);
// 0 without an identity.
std::uint64_t compute_backbone_fingerprint(const std::optional<LsttnShardIdentity>& identity);
// The frame data fingerprint itself without an identity.
std::uint64_t compute_shard_data_fingerprint(std::uint64_t frame_data_fingerprint,
                                             const std::optional<LsttnShardIdentity>& identity);
// 0 without an identity.
std::uint64_t compute_warm_start_policy_fingerprint(const std::optional<LsttnShardIdentity>& identity);
std::uint64_t compute_epoch_fingerprint(LsttnTrainingPhase phase,
                                        const std::optional<LsttnShardIdentity>& identity,
                                        const PaperGraphTransformerConfig& config, double target_mean,
                                        double target_scale, std::optional<std::uint64_t> shared_state_hash);
// The hash of a shared state: fingerprint_bytes of its compact text in record order, the same text its file
// holds, so a state read from a file this system wrote hashes to the fingerprint of the file's bytes.
std::uint64_t compute_shared_state_hash(std::string_view shared_state_compact_json);

} // namespace zandrel::st

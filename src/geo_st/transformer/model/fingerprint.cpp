/*
 * Derives 64-bit fingerprints of a frame's data, a model architecture, a backbone, a shard, a
 * warm-start policy and a training epoch, all through a SipHasher13. Frame data is hashed field by
 * field, with length prefixes and raw float bits. Every other fingerprint builds a small JSON
 * object, sorts each object's keys recursively, writes it compactly and hashes that text through
 * fingerprint_bytes. Shard identities are read and written through one static record descriptor.
 * When no identity is given, the identity-based fingerprints fall back to 0 or to the unchanged
 * frame fingerprint.
 */
#include "geo_st/transformer/model/fingerprint.h"

#include "base/siphash.h"
#include "geo_st/frame/error.h"
#include "json/error.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

#include <bit>

namespace zandrel::st {

namespace {

// Counts go in as fixed 8-byte words, so a count can never run into the bytes that follow it.
void write_length(SipHasher13& hasher, std::size_t length) {
    hasher.write_u64(static_cast<std::uint64_t>(length));
}

// A text in a field-by-field stream: its bytes and a 0xFF terminator, a byte no UTF-8 text holds.
void write_text(SipHasher13& hasher, std::string_view text) {
    hasher.write(text);
    hasher.write_u8(0xff);
}

// Hashes the exact bit pattern, so 0.0 and -0.0 give different digests, and no rounding or decimal
// text enters.
void write_f64(SipHasher13& hasher, double v) {
    hasher.write_u64(std::bit_cast<std::uint64_t>(v));
}

// The value with every object's keys in byte-wise order, whatever order it was built in. Fingerprinted
// values are small documents of a few levels.
json::Value with_sorted_keys(const json::Value& value) {
    // Arrays keep their element order. Objects are rebuilt from members that are sorted at every
    // depth before json::Value::sorted orders them. Scalars are returned as they are.
    switch (value.kind()) {
    case json::Kind::Array: {
        json::Value::Array items;
        items.reserve(value.as_array().size());
        for (const json::Value& item : value.as_array())
            items.push_back(with_sorted_keys(item));
        return json::Value(std::move(items));
    }
    case json::Kind::Object: {
        json::Value::Object members;
        members.reserve(value.as_object().size());
        for (const auto& [key, member] : value.as_object())
            members.emplace_back(key, with_sorted_keys(member));
        return json::Value::sorted(std::move(members));
    }
    default:
        return value;
    }
}

json::Value u64(std::uint64_t v) {
    return json::Value::u64(v);
}

} // namespace

// The descriptor is built once, on the first call. Its field names are the JSON keys that both
// parse_lsttn_shard_identity and lsttn_shard_identity_value use. The unnamed pointer argument is
// never read.
const json::RecordDesc& json_record(const LsttnShardIdentity*) {
    using I = LsttnShardIdentity;
    static const json::RecordDesc desc =
        json::record("LsttnShardIdentity")
            .field<&I::backbone_id>("backbone_id")
            .field<&I::equipment_category>("equipment_category")
            .field<&I::target_unit>("target_unit")
            .field<&I::node_registry_fingerprint>("node_registry_fingerprint")
            .field<&I::graph_cutoff>("graph_cutoff")
            .field<&I::shard_policy_fingerprint>("shard_policy_fingerprint")
            .field<&I::epoch>("epoch");
    return desc;
}

// Only json::ReadError is turned into an invalid-frame error that keeps the reader's message; any
// other exception passes through unchanged.
LsttnShardIdentity parse_lsttn_shard_identity(std::string_view text) {
    try {
        return json::read_text<LsttnShardIdentity>(text);
    } catch (const json::ReadError& error) {
        throw SpatioTemporalError::invalid_frame("invalid LSTTN shard identity: " + error.message());
    }
}

json::Value lsttn_shard_identity_value(const LsttnShardIdentity& identity) {
    return json::to_value(identity);
}

// The digest covers the 8-byte length before the bytes, so it differs from a hash of the bytes
// alone.
std::uint64_t fingerprint_bytes(std::string_view bytes) {
    SipHasher13 hasher;
    write_length(hasher, bytes.size());
    hasher.write(bytes);
    return hasher.finish();
}

// Key sorting removes any effect of build order: {"b":1,"a":2} and {"a":2,"b":1} produce the same
// compact text and so the same fingerprint.
std::uint64_t fingerprint_json_value(const json::Value& value) {
    return with_spatio_temporal_errors(
        [&] { return fingerprint_bytes(json::to_text(with_sorted_keys(value), json::Layout::Compact)); });
}

// The write order below fixes the digest, so reordering any step changes every stored frame
// fingerprint. Signed timestamps go in by their two's-complement bits; for example, -1 is written
// as 0xFFFFFFFFFFFFFFFF.
std::uint64_t compute_frame_data_fingerprint(const GraphTemporalFrame& frame) {
    SipHasher13 hasher;
    write_length(hasher, frame.node_ids.size());
    for (const std::string& id : frame.node_ids)
        write_text(hasher, id);
    write_length(hasher, frame.timestamps.size());
    for (const std::int64_t t : frame.timestamps)
        hasher.write_u64(static_cast<std::uint64_t>(t));
    hasher.write_u64(frame.horizon);
    write_text(hasher, frame.frequency);
    write_length(hasher, frame.adjacency.indptr.size());
    for (const std::uint64_t v : frame.adjacency.indptr)
        hasher.write_u64(v);
    write_length(hasher, frame.adjacency.indices.size());
    for (const std::uint64_t v : frame.adjacency.indices)
        hasher.write_u64(v);
    // The values follow without length prefixes: the counts above already fix where each part ends.
    for (const std::vector<double>& row : frame.target)
        for (const double v : row)
            write_f64(hasher, v);
    for (const double w : frame.adjacency.data)
        write_f64(hasher, w);
    // Covariates are hashed time-major, then node by node, then value by value, and only when they
    // are present.
    if (frame.covariates)
        for (const auto& at_time : *frame.covariates)
            for (const std::vector<double>& at_node : at_time)
                for (const double v : at_node)
                    write_f64(hasher, v);
    return hasher.finish();
}

// Mixes the frame's horizon and frequency in with the configuration, so one configuration on
// frames with different horizons gives different architecture fingerprints.
json::Value architecture_fingerprint_value(const PaperGraphTransformerConfig& config,
                                           const GraphTemporalFrame& frame) {
    return json::Value::sorted({
        {"profile", std::string(profile_json_name(config.profile))},
        {"lookback", u64(config.lookback)},
        {"hidden_size", u64(config.hidden_size)},
        {"attention_heads", u64(config.attention_heads)},
        {"graph_order", u64(config.graph_order)},
        {"experts", u64(config.experts)},
        {"periodicity", u64(config.periodicity)},
        {"recent_window", u64(config.recent_window)},
        {"horizon", u64(frame.horizon)},
        {"frequency", frame.frequency},
    });
}

json::Value epoch_fingerprint_value(LsttnTrainingPhase phase,
                                    const std::optional<LsttnShardIdentity>& identity,
                                    const PaperGraphTransformerConfig& config, double target_mean,
                                    double target_scale, std::optional<std::uint64_t> shared_state_hash) {
    // A missing identity or shared hash becomes a default json::Value rather than being left out,
    // so the object always has these eight keys. The normalization array holds the mean first and
    // then the scale.
    return json::Value::sorted({
        {"phase", std::string(lsttn_phase_identity_text(phase))},
        {"epoch", identity ? u64(identity->epoch) : json::Value()},
        {"epochs_per_pass", u64(config.epochs)},
        {"learning_rate", json::Value::f64(config.learning_rate)},
        {"weight_decay", json::Value::f64(config.weight_decay)},
        {"batch_size", u64(config.batch_size)},
        {"normalization", json::Value::Array{json::Value::f64(target_mean), json::Value::f64(target_scale)}},
        {"shared_fingerprint", shared_state_hash ? u64(*shared_state_hash) : json::Value()},
    });
}

std::uint64_t compute_architecture_fingerprint(const PaperGraphTransformerConfig& config,
                                               const GraphTemporalFrame& frame) {
    return fingerprint_json_value(architecture_fingerprint_value(config, frame));
}

std::uint64_t compute_backbone_fingerprint(const std::optional<LsttnShardIdentity>& identity) {
    // Returns 0 without hashing when there is no identity.
    if (!identity) return 0;
    return fingerprint_json_value(json::Value::sorted({
        {"backbone_id", identity->backbone_id},
        {"equipment_category", identity->equipment_category},
        {"target_unit", identity->target_unit},
    }));
}

std::uint64_t compute_shard_data_fingerprint(std::uint64_t frame_data_fingerprint,
                                             const std::optional<LsttnShardIdentity>& identity) {
    // With no identity the frame fingerprint passes through unchanged, so the shard fingerprint
    // then equals compute_frame_data_fingerprint's result.
    if (!identity) return frame_data_fingerprint;
    return fingerprint_json_value(json::Value::sorted({
        {"frame", u64(frame_data_fingerprint)},
        {"node_registry", identity->node_registry_fingerprint},
        {"graph_cutoff", identity->graph_cutoff},
        {"shard_policy", identity->shard_policy_fingerprint},
    }));
}

// Leaves out backbone_id and graph_cutoff, so two identities that differ only in those fields
// share a warm-start fingerprint.
std::uint64_t compute_warm_start_policy_fingerprint(const std::optional<LsttnShardIdentity>& identity) {
    if (!identity) return 0;
    return fingerprint_json_value(json::Value::sorted({
        {"equipment_category", identity->equipment_category},
        {"target_unit", identity->target_unit},
        {"node_registry", identity->node_registry_fingerprint},
        {"shard_policy", identity->shard_policy_fingerprint},
    }));
}

std::uint64_t compute_epoch_fingerprint(LsttnTrainingPhase phase,
                                        const std::optional<LsttnShardIdentity>& identity,
                                        const PaperGraphTransformerConfig& config, double target_mean,
                                        double target_scale, std::optional<std::uint64_t> shared_state_hash) {
    return fingerprint_json_value(
        epoch_fingerprint_value(phase, identity, config, target_mean, target_scale, shared_state_hash));
}

// The text is hashed exactly as given, with no key sorting, so any difference in spacing or key
// order changes the hash.
std::uint64_t compute_shared_state_hash(std::string_view shared_state_compact_json) {
    return fingerprint_bytes(shared_state_compact_json);
}

} // namespace zandrel::st

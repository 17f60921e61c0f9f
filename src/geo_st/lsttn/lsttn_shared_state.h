// The shared part of sharded graph transformer training: the records that carry the five shared parameter
// groups (values and both Adam moments) between shards, cutting them out of a state and writing them back,
// the shard rounds and their weighted reduction into the next shared state, and the warm start of a fitted
// model on another shard.
//
// The compact text of a shared state is the one form that is written, hashed and stored: the hash of a state
// is fingerprint_bytes of that text, so a file this system wrote hashes to the fingerprint of its bytes.
#pragma once

#include "geo_st/transformer/model/graph_transformer_model.h"
#include "geo_st/transformer/model/graph_transformer_state.h"
#include "json/fwd.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::st {

// The optimiser state of one shared parameter group. The three lists a system writes are as long as the
// group's range; the reader does not check it, the receivers do.
struct LsttnSharedSegment {
    std::string name;
    std::vector<double> parameters;
    std::vector<double> first_moment;
    std::vector<double> second_moment;

    bool operator==(const LsttnSharedSegment&) const = default;
};

inline constexpr std::uint32_t kLsttnSharedStateVersion = 2;
inline constexpr std::uint32_t kLsttnSharedRoundVersion = 1;

struct LsttnSharedState {
    std::uint32_t version = kLsttnSharedStateVersion;
    std::uint64_t architecture_fingerprint = 0;
    std::uint64_t backbone_fingerprint = 0;
    std::uint64_t hidden = 0;
    std::uint64_t attention_heads = 0;
    std::uint64_t periodicity = 0;
    std::uint64_t recent_window = 0;
    std::uint64_t context_window = 0;
    std::uint64_t horizons = 0;
    std::uint64_t experts = 0;
    std::uint64_t graph_order = 0;
    std::uint64_t steps = 0; // the state's shared_steps
    double target_mean = 0.0;
    double target_scale = 1.0;
    std::vector<LsttnSharedSegment> segments;

    bool operator==(const LsttnSharedState&) const = default;

    // One segment per shared group of the state, in group order, with its two fingerprints, eight dimensions
    // and shared step count and the given normalisation. InvalidFrame "trainable state vectors do not match
    // the parameter layout" for a state whose vectors are not its layout's length.
    static LsttnSharedState from_trainable_state(const TrainableGraphTransformerState& state,
                                                 double target_mean, double target_scale);
    // The compact text, keys in record order.
    std::string to_json() const;
};

// What one shard returns from a round.
struct LsttnSharedRound {
    std::uint32_t version = kLsttnSharedRoundVersion;
    std::string shard_id; // the identity's node_registry_fingerprint
    double objective_weight = 1.0;
    std::uint64_t base_shared_hash = 0; // fingerprint_bytes of the shared-state file the round started from
    LsttnSharedState shared;

    std::string to_json() const;
};

const json::RecordDesc& json_record(const LsttnSharedSegment*);
const json::RecordDesc& json_record(const LsttnSharedState*);
const json::RecordDesc& json_record(const LsttnSharedRound*);

// A whole document; a reading failure is Serde with the reader's text.
LsttnSharedState parse_lsttn_shared_state(std::string_view text);
LsttnSharedRound parse_lsttn_shared_round(std::string_view text);

// fingerprint_bytes of the state's compact text.
std::uint64_t compute_shared_state_hash(const LsttnSharedState& state);

// One segment per group, in group order, copying the state's three vectors over the group's range.
std::vector<LsttnSharedSegment> shared_segments(std::span<const ParameterGroup> groups,
                                                const TrainableGraphTransformerState& state);
// The slices of `values` over the ranges, in range order, joined.
std::vector<double> concatenate_ranges(std::span<const ParameterRange> ranges,
                                       std::span<const double> values);

// Writes the shared groups, then the step counters, into the state; on failure the state is unchanged.
// InvalidFrame "shared LSTTN state is incompatible with the shard architecture" unless the version is 2 and
// the fingerprints and dimensions match, "shared LSTTN state has an invalid segment count" unless there are
// five segments, "shared LSTTN segment {group} is incompatible" for the first segment whose name or lengths
// do not fit its group.
void apply_shared_state(TrainableGraphTransformerState& state, const LsttnSharedState& shared);

// Reads the texts in order; the first that fails ends the loop (later texts are not read) as Serde.
std::vector<LsttnSharedRound> parse_shared_rounds(std::span<const std::string> texts);

// The objective-weighted mean of the rounds' shared states as compact text: rounds sorted by shard id
// (bytes), the smallest id giving every field but the averaged values, each value the sum in that order of
// (value x weight) / total weight. Every round must report the expected base hash and a finite positive
// weight, and match the base round in version, fingerprints, dimensions, segment count, names and lengths.
std::string reduce_shard_rounds(std::span<const std::string> round_texts, std::uint64_t expected_base_hash);

// Readies a fitted model whose warm-start policy matches the identity's for training on another shard: both
// moments, the step counters and the shard data fingerprint cleared, target scale 1 and normalised zero 0,
// parameters kept. Changes nothing on failure.
void prepare_shard_warm_start(PaperGraphTransformerForecaster& model, std::string_view identity_json);

} // namespace zandrel::st

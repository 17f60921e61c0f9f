// The graph transformer's trainable state: one flat parameter vector with its Adam moments and counters, the
// architecture sizes that fix where every parameter lives, and the shard-training phase that sets the state's
// run-time flags. The layout cuts the vector into 45 blocks; five runs of blocks form the parameter groups
// that shards share, the node-count-dependent rest stays local.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::st {

inline constexpr std::size_t kParameterBlockCount = 45;

struct ParameterLayout {
    std::uint64_t patch_width = 1;    // P = max(periodicity / 24, 1)
    std::uint64_t position_count = 1; // Q = max(ceil(context_window / P), 1)
    std::array<std::uint64_t, kParameterBlockCount + 1> offsets{};

    std::uint64_t start(std::size_t block) const { return offsets.at(block); }
    std::uint64_t end(std::size_t block) const { return offsets.at(block + 1); }
    std::uint64_t parameter_count() const noexcept { return offsets[kParameterBlockCount]; }
};

// The name of each block, in layout order.
std::string_view parameter_block_name(std::size_t block);

// Pure size arithmetic; sizes whose offsets do not fit in 64 bits are an AllocationError (MemoryError), since
// no such vector could ever be allocated.
ParameterLayout parameter_layout(std::uint64_t nodes, std::uint64_t hidden, std::uint64_t horizons,
                                 std::uint64_t experts, std::uint64_t graph_order, std::uint64_t periodicity,
                                 std::uint64_t context_window);

struct ParameterGroup {
    std::string_view name;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

using ParameterRange = std::pair<std::uint64_t, std::uint64_t>;

// "input_time", "attention", "routing_temporal", "periodic_fusion", "decoder", in that order.
std::array<ParameterGroup, 5> parameter_groups(const ParameterLayout& layout);
// The gaps between consecutive groups and after the last one, ascending.
std::vector<ParameterRange> local_ranges(const ParameterLayout& layout);

enum class LsttnTrainingPhase : std::uint8_t { Both = 0, Pretrain = 1, Supervised = 2, LocalAdaptation = 3 };

// "both", "pretrain", "supervised", "local_adaptation", matched exactly; otherwise InvalidFrame
// "unknown LSTTN shard training phase {text}".
LsttnTrainingPhase parse_lsttn_training_phase(std::string_view text);
// The request text ("local_adaptation") and the identity text hashed into fingerprints ("LocalAdaptation").
std::string_view lsttn_phase_text(LsttnTrainingPhase phase);
std::string_view lsttn_phase_identity_text(LsttnTrainingPhase phase);

struct TrainableGraphTransformerState {
    std::vector<double> parameters;
    std::vector<double> first_moment;
    std::vector<double> second_moment;
    std::uint64_t steps = 0;
    std::uint64_t shared_steps = 0;
    std::uint64_t local_steps = 0;
    std::uint64_t architecture_fingerprint = 0;
    std::uint64_t backbone_fingerprint = 0;
    std::uint64_t shard_data_fingerprint = 0;
    std::uint64_t warm_start_policy_fingerprint = 0;
    std::uint64_t nodes = 0;
    std::uint64_t hidden = 0;
    std::uint64_t attention_heads = 0;
    std::uint64_t periodicity = 0;
    std::uint64_t recent_window = 0;
    std::uint64_t context_window = 0;
    std::uint64_t horizons = 0;
    std::uint64_t experts = 0;
    std::uint64_t graph_order = 0;
    std::uint64_t periodic_short_lag = 0;
    double target_scale = 1.0;
    double normalized_zero = 0.0;
    std::optional<std::vector<ParameterRange>> local_parameter_ranges;
    // Run-time flags, never saved: counters split by group (any phase but Both) and shared groups frozen
    // (local adaptation).
    bool split_step_counters = false;
    bool shared_frozen = false;

    // A fresh state of these sizes: parameters drawn in index order from a xorshift64 generator seeded
    // 0x5354474D4F45, each (s * 2^-64 - 0.5) * 0.08, then every normalisation gain set to 1; zero moments,
    // counters and fingerprints. A layout too large to hold is an AllocationError.
    static TrainableGraphTransformerState initialize(std::uint64_t nodes, std::uint64_t hidden,
                                                     std::uint64_t attention_heads, std::uint64_t periodicity,
                                                     std::uint64_t recent_window,
                                                     std::uint64_t context_window, std::uint64_t horizons,
                                                     std::uint64_t experts, std::uint64_t graph_order);

    ParameterLayout layout() const;
    std::array<ParameterGroup, 5> parameter_groups() const;
    std::vector<ParameterRange> local_ranges() const;
    // Sets both run-time flags from the phase of a fit call.
    void set_phase(LsttnTrainingPhase phase);
};

} // namespace zandrel::st

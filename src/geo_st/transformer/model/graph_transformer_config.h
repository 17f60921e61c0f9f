// The paper graph transformer's configuration record, its five architecture profiles, the constructor's
// checks and the architecture summary. The record reads without the checks (stored models keep what they were
// saved with); building one from arguments runs them.
#pragma once

#include "geo_st/frame/backend.h"
#include "json/fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::st {

enum class PaperGraphTransformerProfile : std::uint8_t {
    HeterogeneousMoe = 0,
    EfficientHighOrder = 1,
    LongShortFusion = 2,
    GatedGraphTemporal = 3,
    SpatialShiftGraphonMoe = 4,
};

// The names records carry ("heterogeneous_mo_e") and the names the constructor takes ("heterogeneous_moe").
std::string_view profile_json_name(PaperGraphTransformerProfile profile);
std::string_view profile_python_name(PaperGraphTransformerProfile profile);
// The constructor's name, compared exactly; a plain ValueError "unknown graph transformer profile {name}".
PaperGraphTransformerProfile profile_from_python_name(std::string_view name);

struct PaperGraphTransformerConfig {
    PaperGraphTransformerProfile profile = PaperGraphTransformerProfile::HeterogeneousMoe;
    std::uint64_t lookback = 12;
    std::uint64_t hidden_size = 16;
    std::uint64_t attention_heads = 4;
    std::uint64_t graph_order = 2;
    std::uint64_t experts = 4;
    std::uint64_t periodicity = 24;
    std::uint64_t recent_window = 12;
    std::uint64_t epochs = 80;
    double learning_rate = 0.01;
    double weight_decay = 0.00001;
    std::uint64_t batch_size = 32;
    ComputeBackendSelection backend;
};

inline constexpr std::uint64_t kMaxGraphTransformerBatchSize = 32;

// The constructor's arguments: a profile text, the settings (their profile and backend are not read) and a
// backend name (none means the CPU).
struct PaperGraphTransformerArguments {
    std::string profile;
    PaperGraphTransformerConfig settings;
    std::optional<std::string> backend;
};

// Whether a configuration meets every construction rule.
bool paper_graph_transformer_config_valid(const PaperGraphTransformerConfig& config);
// InvalidFrame "invalid paper graph transformer configuration" unless the configuration is valid.
void validate_paper_graph_transformer_config(const PaperGraphTransformerConfig& config);
// Profile, then backend resolution, then the checks, as the constructor runs them.
PaperGraphTransformerConfig
build_paper_graph_transformer_config(const PaperGraphTransformerArguments& arguments);

struct ArchitectureSummary {
    PaperGraphTransformerProfile profile = PaperGraphTransformerProfile::HeterogeneousMoe;
    std::vector<std::string> components;
    std::uint64_t graphon_expert_count = 0;
    bool direct_multi_horizon = true;
    bool trainable_forecast_head = false;
};

ArchitectureSummary architecture_summary(const PaperGraphTransformerConfig& config, bool fitted);
// Compact, keys in record order.
std::string architecture_summary_json(const ArchitectureSummary& summary);

const json::EnumDesc& json_enum(const PaperGraphTransformerProfile*);
const json::RecordDesc& json_record(const PaperGraphTransformerConfig*);
const json::RecordDesc& json_record(const ArchitectureSummary*);
std::string paper_graph_transformer_config_to_json(const PaperGraphTransformerConfig& config,
                                                   json::Layout layout);
// A reading failure is Serde with the reader's text.
PaperGraphTransformerConfig paper_graph_transformer_config_from_json(std::string_view text);
// The value-tree form (object keys sorted) that training checkpoints embed.
json::Value paper_graph_transformer_config_value(const PaperGraphTransformerConfig& config);

} // namespace zandrel::st

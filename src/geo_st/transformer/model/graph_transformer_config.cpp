/*
 * Gives each of the five architecture profiles its two spellings and its component list, checks
 * configurations, and builds one from constructor arguments. A profile's enum value is used
 * directly as its position in both tables, so kProfileNames and profile_components must keep enum
 * order. build_paper_graph_transformer_config resolves the profile first, then the backend, then
 * runs the checks, so an unknown profile fails before any backend is looked at.
 * architecture_summary reads the same component row by that index and, for LongShortFusion only,
 * adds one entry that depends on the selected backend.
 */
#include "geo_st/transformer/model/graph_transformer_config.h"

#include "geo_st/frame/error.h"

#include <array>
#include <cmath>

namespace zandrel::st {

namespace {

// One profile's two spellings: the record name and the constructor name.
struct ProfileNames {
    std::string_view json;
    std::string_view python;
};

// Row i belongs to the profile whose enum value is i. The json column must match the unit names in
// the enum descriptor in graph_transformer_config_json.cpp. Profile names are part of stored
// records and fingerprints, so changing a spelling makes existing files foreign.
constexpr std::array<ProfileNames, 5> kProfileNames = {{
    {"heterogeneous_mo_e", "heterogeneous_moe"},
    {"efficient_high_order", "efficient_high_order"},
    {"long_short_fusion", "long_short_fusion"},
    {"gated_graph_temporal", "gated_graph_temporal"},
    {"spatial_shift_graphon_mo_e", "spatial_shift_graphon_moe"},
}};

// A function-local static, built on the first call and shared afterwards. Its rows are indexed
// like kProfileNames. It is returned by reference, and architecture_summary copies the row it
// needs.
const std::vector<std::vector<std::string>>& profile_components() {
    static const std::vector<std::vector<std::string>> components = {
        {"time2vec_temporal_encoding", "learned_in_out_degree_embeddings",
         "three_stage_causal_temporal_spatial_attention", "shortest_path_distance_attention_bias_embeddings",
         "independent_spatial_temporal_routed_moe", "moe_load_balancing_loss"},
        {"daily_weekly_position_encoding", "retained_graph_propagation_orders",
         "orderwise_shared_qkv_scaling_normalized_linear_attention",
         "recursive_pointwise_high_order_interaction"},
        {"seventy_five_percent_masked_patch_pretraining", "learned_patch_convolution_and_temporal_positions",
         "four_layer_multihead_transformer_encoder", "one_layer_mask_token_transformer_decoder",
         "frozen_masked_subseries_transformer", "four_stage_dilated_long_trend_convolution",
         "previous_day_and_week_transformer_states",
         "independent_forward_backward_adaptive_periodic_graph_convolutions",
         "eight_layer_causal_graph_wavenet_short_branch", "signal_and_time_of_day_short_term_channels",
         "long_periodic_short_feature_fusion", "zero_masked_direct_multi_horizon_mae",
         "all_origin_thirty_two_window_supervision"},
        {"normalized_graph_convolution", "causal_temporal_attention", "gru_reset_update_gates"},
        {"maximum_spatiotemporal_graph_division", "input_conditioned_expert_graphons",
         "binary_gumbel_softmax_graphon_sampling", "softmax_graphon_mixup",
         "episodic_held_out_environment_router_training", "stop_gradient_expert_graphons",
         "graphon_mixture_forecast_head"},
    };
    return components;
}

// Enum values 0 to 4 serve as table positions. Any other value makes the .at() lookups below throw
// std::out_of_range.
std::size_t profile_index(PaperGraphTransformerProfile profile) {
    return static_cast<std::size_t>(profile);
}

} // namespace

std::string_view profile_json_name(PaperGraphTransformerProfile profile) {
    return kProfileNames.at(profile_index(profile)).json;
}

std::string_view profile_python_name(PaperGraphTransformerProfile profile) {
    return kProfileNames.at(profile_index(profile)).python;
}

// Linear scan with exact byte comparison, so the record spelling "heterogeneous_mo_e" or a
// differently cased name is rejected. The matching position is cast back to the enum.
PaperGraphTransformerProfile profile_from_python_name(std::string_view name) {
    for (std::size_t i = 0; i < kProfileNames.size(); ++i)
        if (kProfileNames[i].python == name) return static_cast<PaperGraphTransformerProfile>(i);
    throw Error("unknown graph transformer profile " + std::string(name));
}

// heads_fit needs hidden_size to be a positive multiple of attention_heads: 16 and 4 pass, 16 and
// 5 fail. windows_fit constrains only LongShortFusion. The learning rate must be finite and above
// 0, the weight decay finite and at least 0, and the batch size from 1 to 32. The struct defaults
// pass every test.
bool paper_graph_transformer_config_valid(const PaperGraphTransformerConfig& c) {
    const bool heads_fit = c.hidden_size > 0 && c.attention_heads > 0 && c.hidden_size >= c.attention_heads &&
                           c.hidden_size % c.attention_heads == 0;
    const bool windows_fit =
        c.profile != PaperGraphTransformerProfile::LongShortFusion || c.lookback >= c.recent_window;
    return c.lookback >= 2 && heads_fit && c.graph_order > 0 && c.experts > 0 && c.periodicity > 0 &&
           c.recent_window > 0 && windows_fit && c.epochs > 0 && std::isfinite(c.learning_rate) &&
           c.learning_rate > 0.0 && std::isfinite(c.weight_decay) && c.weight_decay >= 0.0 &&
           c.batch_size >= 1 && c.batch_size <= kMaxGraphTransformerBatchSize;
}

void validate_paper_graph_transformer_config(const PaperGraphTransformerConfig& config) {
    if (!paper_graph_transformer_config_valid(config))
        throw SpatioTemporalError::invalid_frame("invalid paper graph transformer configuration");
}

// The settings are copied, then their profile and backend are overwritten, so whatever those two
// fields held is ignored. The string_view points into the caller's arguments, which outlive this
// call.
PaperGraphTransformerConfig build_paper_graph_transformer_config(const PaperGraphTransformerArguments& a) {
    PaperGraphTransformerConfig config = a.settings;
    config.profile = profile_from_python_name(a.profile);
    std::optional<std::string_view> backend;
    if (a.backend) backend = *a.backend;
    config.backend = resolve_graph_backend(backend, kPaperGraphTransformerOperations);
    validate_paper_graph_transformer_config(config);
    return config;
}

// For LongShortFusion the backend adds one component: "metal" adds the metal entry, "cpu" adds
// none, and any other name, say "gpu", adds "gpu_accelerated_graph_training_and_inference". Every
// other profile gets its row unchanged.
ArchitectureSummary architecture_summary(const PaperGraphTransformerConfig& config, bool fitted) {
    ArchitectureSummary summary;
    summary.profile = config.profile;
    summary.components = profile_components().at(profile_index(config.profile));
    if (config.profile == PaperGraphTransformerProfile::LongShortFusion) {
        const std::string& selected = config.backend.selected;
        if (selected == "metal")
            summary.components.emplace_back("metal_full_graph_training_and_inference");
        else if (selected != "cpu")
            summary.components.push_back(selected + "_accelerated_graph_training_and_inference");
    }
    // Nonzero only for the graphon profile. For example, SpatialShiftGraphonMoe with 4 experts
    // reports 4, and every other profile reports 0.
    summary.graphon_expert_count =
        config.profile == PaperGraphTransformerProfile::SpatialShiftGraphonMoe ? config.experts : 0;
    summary.direct_multi_horizon = true;
    summary.trainable_forecast_head = fitted;
    return summary;
}

} // namespace zandrel::st

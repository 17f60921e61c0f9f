// JSON shapes of the graph transformer's configuration and architecture summary.
#include "geo_st/frame/error.h"
#include "geo_st/transformer/model/graph_transformer_config.h"
#include "json/enum.h"
#include "json/record.h"
#include "json/value.h"

namespace zandrel::st {

// These unit names must equal the json column of kProfileNames, because profile_json_name and the
// records must agree on the spelling. The descriptor is built once, as a function-local static.
const json::EnumDesc& json_enum(const PaperGraphTransformerProfile*) {
    using P = PaperGraphTransformerProfile;
    static const json::EnumDesc desc = json::enumeration<P>("PaperGraphTransformerProfile")
                                           .unit(P::HeterogeneousMoe, "heterogeneous_mo_e")
                                           .unit(P::EfficientHighOrder, "efficient_high_order")
                                           .unit(P::LongShortFusion, "long_short_fusion")
                                           .unit(P::GatedGraphTemporal, "gated_graph_temporal")
                                           .unit(P::SpatialShiftGraphonMoe, "spatial_shift_graphon_mo_e");
    return desc;
}

// Field order here is the order the written text uses. The two rates use the F64 codec. A record
// without batch_size reads as 32, and one without backend takes auto_compute_backend_selection
// through BackendSelectionCodec. Reading runs none of the construction checks.
const json::RecordDesc& json_record(const PaperGraphTransformerConfig*) {
    using C = PaperGraphTransformerConfig;
    static const json::RecordDesc desc =
        json::record("PaperGraphTransformerConfig")
            .field<&C::profile>("profile")
            .field<&C::lookback>("lookback")
            .field<&C::hidden_size>("hidden_size")
            .field<&C::attention_heads>("attention_heads")
            .field<&C::graph_order>("graph_order")
            .field<&C::experts>("experts")
            .field<&C::periodicity>("periodicity")
            .field<&C::recent_window>("recent_window")
            .field<&C::epochs>("epochs")
            .field<&C::learning_rate, json::F64>("learning_rate")
            .field<&C::weight_decay, json::F64>("weight_decay")
            .field<&C::batch_size, json::DefaultValue<std::uint64_t{32}>>("batch_size")
            .field<&C::backend, BackendSelectionCodec, json::Defaulted<auto_compute_backend_selection>>(
                "backend");
    return desc;
}

// Records the summary in the same field order as the struct. The profile is written through the
// enum descriptor above, so it uses the record spellings.
const json::RecordDesc& json_record(const ArchitectureSummary*) {
    using S = ArchitectureSummary;
    static const json::RecordDesc desc = json::record("ArchitectureSummary")
                                             .field<&S::profile>("profile")
                                             .field<&S::components>("components")
                                             .field<&S::graphon_expert_count>("graphon_expert_count")
                                             .field<&S::direct_multi_horizon>("direct_multi_horizon")
                                             .field<&S::trainable_forecast_head>("trainable_forecast_head");
    return desc;
}

// Compact text, with fields in the descriptor's order.
std::string architecture_summary_json(const ArchitectureSummary& summary) {
    return json::write_text(summary, json::Layout::Compact);
}

std::string paper_graph_transformer_config_to_json(const PaperGraphTransformerConfig& config,
                                                   json::Layout layout) {
    return json::write_text(config, layout);
}

// Reader failures become Serde errors through with_spatio_temporal_errors. No validation is run,
// so a stored configuration that breaks the construction rules still loads.
PaperGraphTransformerConfig paper_graph_transformer_config_from_json(std::string_view text) {
    return with_spatio_temporal_errors([&] { return json::read_text<PaperGraphTransformerConfig>(text); });
}

// A value tree built from the same descriptor, for embedding in checkpoints.
json::Value paper_graph_transformer_config_value(const PaperGraphTransformerConfig& config) {
    return json::to_value(config);
}

} // namespace zandrel::st

// JSON member tables of the propagation-delay records and their model files. Every member is required; the
// configuration has no reading default for its backend.
#include "geo_st/readout/propagation_delay.h"

#include "geo_st/frame/error.h"
#include "json/record.h"
#include "json/text_file.h"

namespace zandrel::st {

// The unnamed pointer argument only selects this overload by its type; callers pass a null pointer
// of the record type. The table is a function-local static, so it is built once on the first call
// and stays valid for the returned reference.
const json::RecordDesc& json_record(const DelayAwareGraphConfig*) {
    // The backend member is read and written through BackendSelectionCodec, while the other three
    // members use the plain field form.
    static const json::RecordDesc desc =
        json::record("DelayAwareGraphConfig")
            .field<&DelayAwareGraphConfig::horizon>("horizon")
            .field<&DelayAwareGraphConfig::edge_delay_prior>("edge_delay_prior")
            .field<&DelayAwareGraphConfig::ridge>("ridge")
            .field<&DelayAwareGraphConfig::backend, BackendSelectionCodec>("backend");
    return desc;
}

const json::RecordDesc& json_record(const DelayAwareGraphTransformer*) {
    // Same one-time static table as the configuration's; a saved model carries its config together
    // with its node ids, edges, coefficients, history and target mean and scale.
    static const json::RecordDesc desc =
        json::record("DelayAwareGraphTransformer")
            .field<&DelayAwareGraphTransformer::config>("config")
            .field<&DelayAwareGraphTransformer::node_ids>("node_ids")
            .field<&DelayAwareGraphTransformer::frequency>("frequency")
            .field<&DelayAwareGraphTransformer::edges>("edges")
            .field<&DelayAwareGraphTransformer::edge_weights>("edge_weights")
            .field<&DelayAwareGraphTransformer::coefficients>("coefficients")
            .field<&DelayAwareGraphTransformer::history>("history")
            .field<&DelayAwareGraphTransformer::target_mean>("target_mean")
            .field<&DelayAwareGraphTransformer::target_scale>("target_scale");
    return desc;
}

const json::RecordDesc& json_record(const EdgeDelaySensitivity*) {
    static const json::RecordDesc desc =
        json::record("EdgeDelaySensitivity")
            .field<&EdgeDelaySensitivity::graph_signal_coefficient>("graph_signal_coefficient")
            .field<&EdgeDelaySensitivity::delay_counts>("delay_counts");
    return desc;
}

std::string delay_aware_graph_transformer_to_json(const DelayAwareGraphTransformer& model,
                                                  json::Layout layout) {
    // The caller picks the layout here, whereas the sensitivity writer always uses Compact and the
    // file saver always uses Pretty. Every entry point in this file runs inside
    // with_spatio_temporal_errors.
    return with_spatio_temporal_errors([&] { return json::write_text(model, layout); });
}

DelayAwareGraphTransformer delay_aware_graph_transformer_from_json(std::string_view text) {
    // Parses by the transformer's record table; the file loader below reaches the same parse after
    // reading the whole file into text.
    return with_spatio_temporal_errors([&] { return json::read_text<DelayAwareGraphTransformer>(text); });
}

std::string edge_delay_sensitivity_to_json(const EdgeDelaySensitivity& sensitivity) {
    return with_spatio_temporal_errors([&] { return json::write_text(sensitivity, json::Layout::Compact); });
}

void save_propagation_delay_forecaster(const DelayAwareGraphTransformer& model, const std::string& path) {
    // Writes the Pretty layout directly to the path through json::write_file instead of building
    // the text first.
    with_spatio_temporal_errors([&] { json::write_file(path, model, json::Layout::Pretty); });
}

DelayAwareGraphTransformer load_propagation_delay_forecaster(const std::string& path) {
    return with_spatio_temporal_errors(
        [&] { return json::read_text<DelayAwareGraphTransformer>(json::read_text_file(path)); });
}

} // namespace zandrel::st

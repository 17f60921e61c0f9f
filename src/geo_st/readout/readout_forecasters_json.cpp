// JSON member tables of the GraphWaveNet and STAEformer records and their model files.
#include "geo_st/readout/readout_forecasters.h"

#include "geo_st/frame/error.h"
#include "json/record.h"
#include "json/text_file.h"

namespace zandrel::st {

// Describes how a GraphWaveNetConfig maps to a JSON object named GraphWaveNetConfig; the unnamed
// pointer parameter is never read and only selects this overload by its type.
const json::RecordDesc& json_record(const GraphWaveNetConfig*) {
    // A function-local static is built once, on the first call, and C++ makes that initialisation
    // thread-safe; every later call returns a reference to the same descriptor. Only the backend
    // field carries a codec, BackendSelectionCodec, and a json::Defaulted policy naming
    // auto_compute_backend_selection.
    static const json::RecordDesc desc =
        json::record("GraphWaveNetConfig")
            .field<&GraphWaveNetConfig::lookback>("lookback")
            .field<&GraphWaveNetConfig::dilation_depth>("dilation_depth")
            .field<&GraphWaveNetConfig::hidden_size>("hidden_size")
            .field<&GraphWaveNetConfig::epochs>("epochs")
            .field<&GraphWaveNetConfig::learning_rate>("learning_rate")
            .field<&GraphWaveNetConfig::ridge>("ridge")
            .field<&GraphWaveNetConfig::backend, BackendSelectionCodec,
                   json::Defaulted<auto_compute_backend_selection>>("backend");
    return desc;
}

// The forecaster record nests the config as a field of its own; adjacency is the only field marked
// json::OptNull.
const json::RecordDesc& json_record(const GraphWaveNetForecaster*) {
    static const json::RecordDesc desc =
        json::record("GraphWaveNetForecaster")
            .field<&GraphWaveNetForecaster::config>("config")
            .field<&GraphWaveNetForecaster::node_ids>("node_ids")
            .field<&GraphWaveNetForecaster::frequency>("frequency")
            .field<&GraphWaveNetForecaster::horizon>("horizon")
            .field<&GraphWaveNetForecaster::adjacency, json::OptNull>("adjacency")
            .field<&GraphWaveNetForecaster::weights>("weights")
            .field<&GraphWaveNetForecaster::intercepts>("intercepts")
            .field<&GraphWaveNetForecaster::history>("history")
            .field<&GraphWaveNetForecaster::target_mean>("target_mean")
            .field<&GraphWaveNetForecaster::target_scale>("target_scale");
    return desc;
}

// The same keys as the GraphWaveNet config, except that attention_heads takes the place of
// dilation_depth.
const json::RecordDesc& json_record(const STAEformerConfig*) {
    static const json::RecordDesc desc =
        json::record("STAEformerConfig")
            .field<&STAEformerConfig::lookback>("lookback")
            .field<&STAEformerConfig::attention_heads>("attention_heads")
            .field<&STAEformerConfig::hidden_size>("hidden_size")
            .field<&STAEformerConfig::epochs>("epochs")
            .field<&STAEformerConfig::learning_rate>("learning_rate")
            .field<&STAEformerConfig::ridge>("ridge")
            .field<&STAEformerConfig::backend, BackendSelectionCodec,
                   json::Defaulted<auto_compute_backend_selection>>("backend");
    return desc;
}

// The GraphWaveNet forecaster's keys in the same order, plus temporal_queries, temporal_keys and
// spatial_weights between intercepts and history.
const json::RecordDesc& json_record(const STAEformerForecaster*) {
    static const json::RecordDesc desc =
        json::record("STAEformerForecaster")
            .field<&STAEformerForecaster::config>("config")
            .field<&STAEformerForecaster::node_ids>("node_ids")
            .field<&STAEformerForecaster::frequency>("frequency")
            .field<&STAEformerForecaster::horizon>("horizon")
            .field<&STAEformerForecaster::adjacency, json::OptNull>("adjacency")
            .field<&STAEformerForecaster::weights>("weights")
            .field<&STAEformerForecaster::intercepts>("intercepts")
            .field<&STAEformerForecaster::temporal_queries>("temporal_queries")
            .field<&STAEformerForecaster::temporal_keys>("temporal_keys")
            .field<&STAEformerForecaster::spatial_weights>("spatial_weights")
            .field<&STAEformerForecaster::history>("history")
            .field<&STAEformerForecaster::target_mean>("target_mean")
            .field<&STAEformerForecaster::target_scale>("target_scale");
    return desc;
}

namespace {

// Each helper below puts its single json call inside with_spatio_temporal_errors, capturing by
// reference, and returns whatever that wrapper returns; the wrapping is all they add to the plain
// json library calls.
template <class Model> std::string model_to_json(const Model& model, json::Layout layout) {
    return with_spatio_temporal_errors([&] { return json::write_text(model, layout); });
}

// The model type cannot be deduced from a string, so callers name it explicitly, as the public
// readers below do.
template <class Model> Model model_from_json(std::string_view text) {
    return with_spatio_temporal_errors([&] { return json::read_text<Model>(text); });
}

// Files are always written with json::Layout::Pretty, whereas model_to_json leaves the layout to
// the caller.
template <class Model> void save_model(const Model& model, const std::string& path) {
    with_spatio_temporal_errors([&] { json::write_file(path, model, json::Layout::Pretty); });
}

// Reading the file and parsing its text both run inside the same wrapper, and the parse is the
// same read_text that model_from_json uses, so a file and a string with identical contents give
// the same model.
template <class Model> Model load_model(const std::string& path) {
    return with_spatio_temporal_errors([&] { return json::read_text<Model>(json::read_text_file(path)); });
}

} // namespace

// The public functions are non-template entry points, each fixing the model type for one helper so
// that the templates stay local to this file.
std::string graph_wavenet_forecaster_to_json(const GraphWaveNetForecaster& model, json::Layout layout) {
    return model_to_json(model, layout);
}

GraphWaveNetForecaster graph_wavenet_forecaster_from_json(std::string_view text) {
    return model_from_json<GraphWaveNetForecaster>(text);
}

std::string staeformer_forecaster_to_json(const STAEformerForecaster& model, json::Layout layout) {
    return model_to_json(model, layout);
}

STAEformerForecaster staeformer_forecaster_from_json(std::string_view text) {
    return model_from_json<STAEformerForecaster>(text);
}

void save_graph_wavenet_forecaster(const GraphWaveNetForecaster& model, const std::string& path) {
    save_model(model, path);
}

GraphWaveNetForecaster load_graph_wavenet_forecaster(const std::string& path) {
    return load_model<GraphWaveNetForecaster>(path);
}

void save_staeformer_forecaster(const STAEformerForecaster& model, const std::string& path) {
    save_model(model, path);
}

STAEformerForecaster load_staeformer_forecaster(const std::string& path) {
    return load_model<STAEformerForecaster>(path);
}

} // namespace zandrel::st

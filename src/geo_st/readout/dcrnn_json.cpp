// JSON member tables of the DCRNN records and its model files.
#include "geo_st/readout/dcrnn.h"

#include "geo_st/frame/error.h"
#include "json/record.h"
#include "json/text_file.h"

namespace zandrel::st {

// Each JSON key is the member's own name; backend is coded by BackendSelectionCodec and, when its
// key is absent, takes the automatic backend selection, so config text without a backend still
// reads.
const json::RecordDesc& json_record(const DcrnnConfig*) {
    // The function-local static builds the member table once, on first use, and every later call
    // returns that same descriptor.
    static const json::RecordDesc desc =
        json::record("DcrnnConfig")
            .field<&DcrnnConfig::diffusion_steps>("diffusion_steps")
            .field<&DcrnnConfig::hidden_size>("hidden_size")
            .field<&DcrnnConfig::epochs>("epochs")
            .field<&DcrnnConfig::learning_rate>("learning_rate")
            .field<&DcrnnConfig::teacher_forcing_start>("teacher_forcing_start")
            .field<&DcrnnConfig::teacher_forcing_end>("teacher_forcing_end")
            .field<&DcrnnConfig::ridge>("ridge")
            .field<&DcrnnConfig::backend, BackendSelectionCodec,
                   json::Defaulted<auto_compute_backend_selection>>("backend");
    return desc;
}

// The config member nests the DcrnnConfig record; the two optional adjacencies go through OptNull
// because an unfitted model holds neither of them.
const json::RecordDesc& json_record(const DcrnnForecaster*) {
    static const json::RecordDesc desc =
        json::record("DcrnnForecaster")
            .field<&DcrnnForecaster::config>("config")
            .field<&DcrnnForecaster::node_ids>("node_ids")
            .field<&DcrnnForecaster::frequency>("frequency")
            .field<&DcrnnForecaster::horizon>("horizon")
            .field<&DcrnnForecaster::adjacency, json::OptNull>("adjacency")
            .field<&DcrnnForecaster::reverse_adjacency, json::OptNull>("reverse_adjacency")
            .field<&DcrnnForecaster::weights>("weights")
            .field<&DcrnnForecaster::intercepts>("intercepts")
            .field<&DcrnnForecaster::encoder_weights>("encoder_weights")
            .field<&DcrnnForecaster::recurrent_weights>("recurrent_weights")
            .field<&DcrnnForecaster::history>("history")
            .field<&DcrnnForecaster::target_mean>("target_mean")
            .field<&DcrnnForecaster::target_scale>("target_scale");
    return desc;
}

const json::RecordDesc& json_record(const HorizonErrorRow*) {
    static const json::RecordDesc desc = json::record("HorizonErrorRow")
                                             .field<&HorizonErrorRow::horizon>("horizon")
                                             .field<&HorizonErrorRow::mae>("mae")
                                             .field<&HorizonErrorRow::rmse>("rmse")
                                             .field<&HorizonErrorRow::wape>("wape");
    return desc;
}

const json::RecordDesc& json_record(const NodeErrorRow*) {
    static const json::RecordDesc desc = json::record("NodeErrorRow")
                                             .field<&NodeErrorRow::node_id>("node_id")
                                             .field<&NodeErrorRow::mae>("mae")
                                             .field<&NodeErrorRow::rmse>("rmse")
                                             .field<&NodeErrorRow::wape>("wape");
    return desc;
}

const json::RecordDesc& json_record(const GraphDistanceResidualRow*) {
    static const json::RecordDesc desc =
        json::record("DistanceResidualRow")
            .field<&GraphDistanceResidualRow::distance>("distance")
            .field<&GraphDistanceResidualRow::mean_abs_residual>("mean_abs_residual")
            .field<&GraphDistanceResidualRow::count>("count");
    return desc;
}

const json::RecordDesc& json_record(const BacktestBreakdown*) {
    static const json::RecordDesc desc =
        json::record("BacktestBreakdown")
            .field<&BacktestBreakdown::by_horizon>("by_horizon")
            .field<&BacktestBreakdown::by_node>("by_node")
            .field<&BacktestBreakdown::graph_distance_residuals>("graph_distance_residuals");
    return desc;
}

std::string dcrnn_config_to_json(const DcrnnConfig& config, json::Layout layout) {
    return json::write_text(config, layout);
}

DcrnnConfig dcrnn_config_from_json(std::string_view text) {
    // The wrapper runs the read so that a shape or type failure surfaces as this module's Serde
    // error; value ranges are not checked here, since DcrnnForecaster::make is where a
    // configuration is validated.
    return with_spatio_temporal_errors([&] { return json::read_text<DcrnnConfig>(text); });
}

std::string dcrnn_forecaster_to_json(const DcrnnForecaster& model, json::Layout layout) {
    // The model's writer runs inside the wrapper, so anything the JSON layer throws while writing
    // comes out as a spatio-temporal error.
    return with_spatio_temporal_errors([&] { return json::write_text(model, layout); });
}

DcrnnForecaster dcrnn_forecaster_from_json(std::string_view text) {
    // Only shape and types are checked, so a model read here can hold weights, history and node
    // ids whose sizes disagree with each other.
    return with_spatio_temporal_errors([&] { return json::read_text<DcrnnForecaster>(text); });
}

std::string backtest_breakdown_to_json(const BacktestBreakdown& breakdown) {
    // A breakdown is always written compact; unlike the config and model writers, it offers no
    // layout choice.
    return json::write_text(breakdown, json::Layout::Compact);
}

void save_dcrnn_forecaster(const DcrnnForecaster& model, const std::string& path) {
    // The model file is always pretty-printed; the declaration promises an atomic replace of the
    // target path, with write failures reported as Io.
    with_spatio_temporal_errors([&] { json::write_file(path, model, json::Layout::Pretty); });
}

DcrnnForecaster load_dcrnn_forecaster(const std::string& path) {
    // The whole file is read to text first and then parsed, both inside one wrapper, so a missing
    // or unreadable file is Io and malformed content is Serde.
    return with_spatio_temporal_errors(
        [&] { return json::read_text<DcrnnForecaster>(json::read_text_file(path)); });
}

} // namespace zandrel::st

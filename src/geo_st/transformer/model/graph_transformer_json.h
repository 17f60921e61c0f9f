// The graph transformer's stored forms: the trainable state record (full, or shard-local holding only the
// ranges outside the shared parameter groups), the model record with its writers and readers and the checks
// every reader and writer runs, and the two report documents.
//
// A model read from text is handed on only after a shard-local state has been rebuilt into the full form and
// the record has passed check_artifact_compatibility, so everything that indexes the state by its layout or
// the history by the node count can trust those lengths.
#pragma once

#include "geo_st/transformer/model/graph_transformer_model.h"
#include "json/fwd.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::st {

const json::RecordDesc& json_record(const TrainableGraphTransformerState*);
const json::RecordDesc& json_record(const PaperGraphTransformerForecaster*);

// Rebuilds a shard-local state into the full form: zeros outside its ranges. Nothing to do for a full state.
// InvalidFrame "compact shard-local LSTTN state is incompatible" unless the ranges' lengths add up to each
// vector's length and every range is non-empty and ends within the layout.
void expand_local_parameters(TrainableGraphTransformerState& state);
// Cuts a full state down to the ranges outside the shared groups and records them.
void retain_local_parameters(TrainableGraphTransformerState& state);
// InvalidFrame "trainable state vectors do not match the parameter layout" unless the three vectors of a full
// state all have the layout's length. For states that stand alone (checkpoints); a model record's state is
// covered by check_artifact_compatibility.
void check_trainable_state_layout(const TrainableGraphTransformerState& state);

// Nothing for an unfitted record. Otherwise InvalidFrame "artifact contains LSTTN covariates without a
// declared time_of_day role; refit with this Zandrel version" when time features are kept without that role,
// else InvalidFrame "paper graph-transformer artifact is incompatible with the current native architecture;
// refit and save the model with this Zandrel version" when the state disagrees with its layout, the
// configuration or the record's shapes.
void check_artifact_compatibility(const PaperGraphTransformerForecaster& model);

// The check, then the record's text: the full state, compact (to_json) or pretty.
std::string paper_graph_transformer_to_json(const PaperGraphTransformerForecaster& model,
                                            json::Layout layout);
// The check, NotFit without a state, then the text of a copy whose state is cut to its local ranges (the
// local file of a shard pair, compact; save_local, pretty).
std::string paper_graph_transformer_local_json(const PaperGraphTransformerForecaster& model,
                                               json::Layout layout);
// Reads the record (a failure is Serde with the reader's text), rebuilds a shard-local state, runs the check.
PaperGraphTransformerForecaster paper_graph_transformer_from_json(std::string_view text);
// The pretty texts above written to `path` (replaced atomically); file failures are Io.
void save_paper_graph_transformer(const PaperGraphTransformerForecaster& model, const std::string& path);
void save_paper_graph_transformer_local(const PaperGraphTransformerForecaster& model,
                                        const std::string& path);
// The whole file as UTF-8 text (Io otherwise), then as paper_graph_transformer_from_json.
PaperGraphTransformerForecaster load_paper_graph_transformer(const std::string& path);

// Bytes a fitted model accounts for; 8 bytes per stored number.
struct MemoryTelemetry {
    std::uint64_t frame_storage_bytes = 0;
    std::uint64_t parameter_bytes = 0;
    std::uint64_t optimizer_moment_bytes = 0;
    std::uint64_t activation_tape_bytes = 0;
    std::uint64_t frozen_patch_cache_bytes = 0;
    std::uint64_t graph_diffusion_workspace_bytes = 0;
    std::uint64_t prediction_buffer_bytes = 0; // saturates at 2^64 - 1
    std::uint64_t total_accounted_bytes = 0;   // wraps at 2^64
};

// NotFit without a trainable state.
MemoryTelemetry memory_telemetry(const PaperGraphTransformerForecaster& model);
const json::RecordDesc& json_record(const MemoryTelemetry*);
// Compact, keys in record order.
std::string memory_telemetry_json(const MemoryTelemetry& telemetry);

// Conformal intervals around a median forecast: H steps of N nodes.
struct ConformalGraphIntervals {
    std::vector<std::vector<double>> lower;
    std::vector<std::vector<double>> median;
    std::vector<std::vector<double>> upper;
    std::vector<double> radius_by_horizon;
    std::vector<double> calibration_coverage_by_horizon;
    std::vector<std::uint64_t> calibration_count_by_horizon;
};

const json::RecordDesc& json_record(const ConformalGraphIntervals*);
// Compact, keys in record order.
std::string conformal_graph_intervals_json(const ConformalGraphIntervals& intervals);

} // namespace zandrel::st

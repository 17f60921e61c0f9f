// JSON member tables of the graph transformer's state, model and reports, and the steps around reading and
// writing the model.
#include "geo_st/transformer/model/graph_transformer_json.h"

#include "base/allocation.h"
#include "geo_st/frame/error.h"
#include "geo_st/lsttn/lsttn_shared_state.h"
#include "json/record.h"
#include "json/text_file.h"

#include <algorithm>
#include <limits>

namespace zandrel::st {

namespace {

// Raised for every inconsistency found while expanding a compact state: bad ranges, a length
// overflow, or vector lengths that differ from the ranges' total.
constexpr std::string_view kCompactStateIncompatible = "compact shard-local LSTTN state is incompatible";
constexpr std::string_view kStateLayoutMismatch = "trainable state vectors do not match the parameter layout";
constexpr std::string_view kMissingTimeOfDayRole =
    "artifact contains LSTTN covariates without a declared time_of_day role; refit with this Zandrel version";
constexpr std::string_view kArtifactIncompatible = "paper graph-transformer artifact is incompatible with "
                                                   "the current native architecture; refit and save the "
                                                   "model with this Zandrel version";

// The ceiling for both the range-length sum in expand_local_parameters and the capped
// prediction-buffer size in memory_telemetry.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// All three vectors must have exactly this length. Any single mismatch fails.
bool vectors_have_length(const TrainableGraphTransformerState& state, std::uint64_t length) {
    return state.parameters.size() == length && state.first_moment.size() == length &&
           state.second_moment.size() == length;
}

// The layout's parameter count, or none for dimensions so large that no state could hold them.
std::optional<std::uint64_t> layout_count(const TrainableGraphTransformerState& state) {
    // For very large dimensions parameter_count can throw AllocationError. Turning that into
    // nullopt lets callers report a layout mismatch instead of an allocation failure.
    try {
        return state.layout().parameter_count();
    } catch (const AllocationError&) {
        return std::nullopt;
    }
}

// Maps the three vectors; the state changes only once all three are made.
template <class F> void replace_vectors(TrainableGraphTransformerState& state, const F& map) {
    // Mapping into locals first means an exception from any one mapping leaves all three vectors
    // unchanged.
    std::vector<double> parameters = map(state.parameters);
    std::vector<double> first_moment = map(state.first_moment);
    std::vector<double> second_moment = map(state.second_moment);
    state.parameters = std::move(parameters);
    state.first_moment = std::move(first_moment);
    state.second_moment = std::move(second_moment);
}

// No roles at all counts the same as roles without "time_of_day".
bool has_time_of_day_role(const std::optional<std::vector<std::string>>& roles) {
    return roles && std::find(roles->begin(), roles->end(), "time_of_day") != roles->end();
}

bool rows_have_width(const std::vector<std::vector<double>>& rows, std::size_t width) {
    return std::all_of(rows.begin(), rows.end(), [&](const auto& row) { return row.size() == width; });
}

// Counts values across rows of any length, for the telemetry's byte totals.
std::uint64_t values_in(const std::vector<std::vector<double>>& rows) {
    std::uint64_t count = 0;
    for (const auto& row : rows)
        count += row.size();
    return count;
}

} // namespace

// Fields with the Zero default read as 0 when absent, and steps is required. target_scale defaults
// to 1.0 and normalized_zero to 0.0. local_parameter_ranges is left out when unset and starts
// empty when absent, so only compact states written by retain_local_parameters carry it.
const json::RecordDesc& json_record(const TrainableGraphTransformerState*) {
    using S = TrainableGraphTransformerState;
    using Zero = json::DefaultValue<std::uint64_t{0}>;
    static const json::RecordDesc desc =
        json::record("TrainableGraphTransformerState")
            .field<&S::parameters>("parameters")
            .field<&S::first_moment>("first_moment")
            .field<&S::second_moment>("second_moment")
            .field<&S::steps, json::U64>("steps")
            .field<&S::shared_steps, json::U64, Zero>("shared_steps")
            .field<&S::local_steps, json::U64, Zero>("local_steps")
            .field<&S::architecture_fingerprint, json::U64, Zero>("architecture_fingerprint")
            .field<&S::backbone_fingerprint, json::U64, Zero>("backbone_fingerprint")
            .field<&S::shard_data_fingerprint, json::U64, Zero>("shard_data_fingerprint")
            .field<&S::warm_start_policy_fingerprint, json::U64, Zero>("warm_start_policy_fingerprint")
            .field<&S::nodes>("nodes")
            .field<&S::hidden>("hidden")
            .field<&S::attention_heads>("attention_heads")
            .field<&S::periodicity>("periodicity")
            .field<&S::recent_window>("recent_window")
            .field<&S::context_window>("context_window")
            .field<&S::horizons>("horizons")
            .field<&S::experts>("experts")
            .field<&S::graph_order>("graph_order")
            .field<&S::periodic_short_lag, Zero>("periodic_short_lag")
            .field<&S::target_scale, json::DefaultValue<1.0>>("target_scale")
            .field<&S::normalized_zero, json::DefaultValue<0.0>>("normalized_zero")
            .field<&S::local_parameter_ranges, json::OptOmit, json::DefaultInit>("local_parameter_ranges");
    return desc;
}

// The configuration is read here without the construction checks. A null trainable_state marks an
// unfitted model, and memory_telemetry and the local writer reject it with not_fit.
const json::RecordDesc& json_record(const PaperGraphTransformerForecaster*) {
    using F = PaperGraphTransformerForecaster;
    // The graph may be null but not left out of the array form; the state, the time features and the roles
    // may also be left out of it.
    static const json::RecordDesc desc =
        json::record("PaperGraphTransformerForecaster")
            .field<&F::config>("config")
            .field<&F::node_ids>("node_ids")
            .field<&F::frequency>("frequency")
            .field<&F::horizon>("horizon")
            .field<&F::adjacency, json::OptNull>("adjacency")
            .field<&F::trainable_state, json::OptNull, json::DefaultInit>("trainable_state")
            .field<&F::history>("history")
            .field<&F::history_time_features, json::OptNull, json::DefaultInit>("history_time_features")
            .field<&F::covariate_roles, json::OptNull, json::DefaultInit>("covariate_roles")
            .field<&F::owner_mask>("owner_mask")
            .field<&F::fit_activation_tape_bytes>("fit_activation_tape_bytes")
            .field<&F::fit_frozen_patch_cache_bytes>("fit_frozen_patch_cache_bytes")
            .field<&F::target_mean>("target_mean")
            .field<&F::target_scale>("target_scale");
    return desc;
}

// A state without ranges is already full and is left alone. The first pass sums the range lengths:
// ranges [0,3) and [10,12) give a total of 5, so each vector must hold 5 values. The second pass
// runs once the full count is known.
void expand_local_parameters(TrainableGraphTransformerState& state) {
    if (!state.local_parameter_ranges) return;
    const std::vector<ParameterRange>& ranges = *state.local_parameter_ranges;
    std::uint64_t total = 0;
    for (const auto& [start, end] : ranges) {
        // A sum beyond 64 bits cannot be a vector's length.
        if (end < start || end - start > kSaturated - total)
            throw SpatioTemporalError::invalid_frame(kCompactStateIncompatible);
        total += end - start;
    }
    if (!vectors_have_length(state, total))
        throw SpatioTemporalError::invalid_frame(kCompactStateIncompatible);
    // Evaluated only after the lengths matched. Each range must then be non-empty and end within
    // count, so the copies below stay inside the full vectors.
    const std::uint64_t count = state.layout().parameter_count();
    for (const auto& [start, end] : ranges)
        if (start >= end || end > count) throw SpatioTemporalError::invalid_frame(kCompactStateIncompatible);

    // Checks the size of three full vectors of count doubles before any of them is allocated.
    checked_allocation_bytes(checked_allocation_count<double>(count), 3 * sizeof(double));
    // Walks the compact vector in range order. With count 12, ranges [0,3) and [10,12), and
    // compact [a,b,c,d,e], the result is [a,b,c,0,0,0,0,0,0,0,d,e].
    const auto expand = [&](const std::vector<double>& compact) {
        std::vector<double> full(count, 0.0);
        auto from = compact.begin();
        for (const auto& [start, end] : ranges) {
            const auto length = static_cast<std::ptrdiff_t>(end - start);
            std::copy(from, from + length, full.begin() + static_cast<std::ptrdiff_t>(start));
            from += length;
        }
        return full;
    };
    replace_vectors(state, expand);
    // Clearing the ranges makes the state full, so it is later written without ranges and a second
    // call returns at once.
    state.local_parameter_ranges.reset();
}

// Throws the same message whether the layout is too large to count or any vector's length differs
// from it.
void check_trainable_state_layout(const TrainableGraphTransformerState& state) {
    const std::optional<std::uint64_t> count = layout_count(state);
    if (!count || !vectors_have_length(state, *count))
        throw SpatioTemporalError::invalid_frame(kStateLayoutMismatch);
}

// The inverse of expand_local_parameters. It needs a full state, keeps only the values inside
// local_ranges and concatenates them in order, then stores those ranges. Reading the result back
// restores the kept values and sets every other position to 0.
void retain_local_parameters(TrainableGraphTransformerState& state) {
    check_trainable_state_layout(state);
    std::vector<ParameterRange> ranges = state.local_ranges();
    replace_vectors(state, [&](const std::vector<double>& full) { return concatenate_ranges(ranges, full); });
    state.local_parameter_ranges = std::move(ranges);
}

// An unfitted model has nothing to check. Otherwise the state's dimensions are compared with the
// configuration and the frame: context_window with lookback, horizons with horizon, nodes with the
// node count. The history and time-feature rows must be one value per node wide, the time features
// must have as many rows as the history, and the owner mask must have one entry per node.
void check_artifact_compatibility(const PaperGraphTransformerForecaster& model) {
    if (!model.trainable_state) return;
    const TrainableGraphTransformerState& s = *model.trainable_state;
    const PaperGraphTransformerConfig& c = model.config;
    const std::size_t n = model.node_ids.size();
    const std::optional<std::uint64_t> count = layout_count(s);
    bool compatible = count && vectors_have_length(s, *count);
    compatible = compatible && s.nodes == n && s.hidden == c.hidden_size &&
                 s.attention_heads == c.attention_heads && s.periodicity == c.periodicity &&
                 s.recent_window == c.recent_window && s.context_window == c.lookback &&
                 s.horizons == model.horizon;
    compatible = compatible && rows_have_width(model.history, n) && model.owner_mask.size() == n;
    if (model.history_time_features)
        compatible = compatible && model.history_time_features->size() == model.history.size() &&
                     rows_have_width(*model.history_time_features, n);
    // The missing role is named even when the architecture also disagrees.
    if (model.history_time_features && !has_time_of_day_role(model.covariate_roles))
        throw SpatioTemporalError::invalid_frame(kMissingTimeOfDayRole);
    if (!compatible) throw SpatioTemporalError::invalid_frame(kArtifactIncompatible);
}

// Checked before writing, so an inconsistent model produces no text.
std::string paper_graph_transformer_to_json(const PaperGraphTransformerForecaster& model,
                                            json::Layout layout) {
    check_artifact_compatibility(model);
    return json::write_text(model, layout);
}

// The full model is checked first, then copied so the caller's model keeps its full vectors; only
// the copy is cut down to local ranges. The compatibility check lets an unfitted model through, so
// not_fit is raised here.
std::string paper_graph_transformer_local_json(const PaperGraphTransformerForecaster& model,
                                               json::Layout layout) {
    check_artifact_compatibility(model);
    if (!model.trainable_state) throw SpatioTemporalError::not_fit();
    PaperGraphTransformerForecaster local = model;
    retain_local_parameters(*local.trainable_state);
    return json::write_text(local, layout);
}

// The order matters: a compact state must be expanded before the compatibility check, because that
// check needs full-length vectors.
PaperGraphTransformerForecaster paper_graph_transformer_from_json(std::string_view text) {
    PaperGraphTransformerForecaster model =
        with_spatio_temporal_errors([&] { return json::read_text<PaperGraphTransformerForecaster>(text); });
    if (model.trainable_state) expand_local_parameters(*model.trainable_state);
    check_artifact_compatibility(model);
    return model;
}

// The text is built and checked completely before the file is touched, so a failed check writes
// nothing.
void save_paper_graph_transformer(const PaperGraphTransformerForecaster& model, const std::string& path) {
    const std::string text = paper_graph_transformer_to_json(model, json::Layout::Pretty);
    with_spatio_temporal_errors([&] { json::write_text_file(path, text); });
}

void save_paper_graph_transformer_local(const PaperGraphTransformerForecaster& model,
                                        const std::string& path) {
    const std::string text = paper_graph_transformer_local_json(model, json::Layout::Pretty);
    with_spatio_temporal_errors([&] { json::write_text_file(path, text); });
}

// Errors reading the file are translated in the same way; parsing then follows the same path as
// paper_graph_transformer_from_json, including expansion.
PaperGraphTransformerForecaster load_paper_graph_transformer(const std::string& path) {
    const std::string text = with_spatio_temporal_errors([&] { return json::read_text_file(path); });
    return paper_graph_transformer_from_json(text);
}

// Every value is counted as 8 bytes. Frame storage covers the history, the time features and the
// graph's three CSR arrays. The prediction buffer is 8 × horizon × nodes, computed in 128 bits and
// capped at kSaturated: horizon 12 with 100 nodes gives 9600.
MemoryTelemetry memory_telemetry(const PaperGraphTransformerForecaster& model) {
    if (!model.trainable_state) throw SpatioTemporalError::not_fit();
    const TrainableGraphTransformerState& s = *model.trainable_state;
    MemoryTelemetry t;
    std::uint64_t frame_values = values_in(model.history);
    if (model.history_time_features) frame_values += values_in(*model.history_time_features);
    if (model.adjacency)
        frame_values +=
            model.adjacency->indptr.size() + model.adjacency->indices.size() + model.adjacency->data.size();
    t.frame_storage_bytes = 8 * frame_values;
    t.parameter_bytes = 8 * s.parameters.size();
    t.optimizer_moment_bytes = 8 * (s.first_moment.size() + s.second_moment.size());
    t.activation_tape_bytes = model.fit_activation_tape_bytes;
    t.frozen_patch_cache_bytes = model.fit_frozen_patch_cache_bytes;
    // One 8-byte slot per stored adjacency index, or 0 without a graph.
    t.graph_diffusion_workspace_bytes = model.adjacency ? 8 * model.adjacency->indices.size() : 0;
    const unsigned __int128 buffer = static_cast<unsigned __int128>(8) * model.horizon * s.nodes;
    t.prediction_buffer_bytes = buffer > kSaturated ? kSaturated : static_cast<std::uint64_t>(buffer);
    t.total_accounted_bytes = t.frame_storage_bytes + t.parameter_bytes + t.optimizer_moment_bytes +
                              t.activation_tape_bytes + t.frozen_patch_cache_bytes +
                              t.graph_diffusion_workspace_bytes + t.prediction_buffer_bytes;
    return t;
}

const json::RecordDesc& json_record(const MemoryTelemetry*) {
    using M = MemoryTelemetry;
    static const json::RecordDesc desc =
        json::record("MemoryTelemetry")
            .field<&M::frame_storage_bytes, json::U64>("frame_storage_bytes")
            .field<&M::parameter_bytes, json::U64>("parameter_bytes")
            .field<&M::optimizer_moment_bytes, json::U64>("optimizer_moment_bytes")
            .field<&M::activation_tape_bytes, json::U64>("activation_tape_bytes")
            .field<&M::frozen_patch_cache_bytes, json::U64>("frozen_patch_cache_bytes")
            .field<&M::graph_diffusion_workspace_bytes, json::U64>("graph_diffusion_workspace_bytes")
            .field<&M::prediction_buffer_bytes, json::U64>("prediction_buffer_bytes")
            .field<&M::total_accounted_bytes, json::U64>("total_accounted_bytes");
    return desc;
}

// Compact text, with fields in the order of the table above.
std::string memory_telemetry_json(const MemoryTelemetry& telemetry) {
    return json::write_text(telemetry, json::Layout::Compact);
}

// Field order of the written intervals. The three per-horizon lists follow the bounds.
const json::RecordDesc& json_record(const ConformalGraphIntervals*) {
    using C = ConformalGraphIntervals;
    static const json::RecordDesc desc =
        json::record("ConformalGraphIntervals")
            .field<&C::lower>("lower")
            .field<&C::median>("median")
            .field<&C::upper>("upper")
            .field<&C::radius_by_horizon>("radius_by_horizon")
            .field<&C::calibration_coverage_by_horizon>("calibration_coverage_by_horizon")
            .field<&C::calibration_count_by_horizon>("calibration_count_by_horizon");
    return desc;
}

std::string conformal_graph_intervals_json(const ConformalGraphIntervals& intervals) {
    return json::write_text(intervals, json::Layout::Compact);
}

} // namespace zandrel::st

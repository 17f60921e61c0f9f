// The JSON shapes of the sequence records: inputs read straight from text (object or array form, unknown
// keys skipped, every float a JSON number) and the compact results.
#include "core/forecasting/sequence/oof.h"
#include "core/forecasting/sequence/reference_path.h"
#include "core/forecasting/sequence/sequence.h"
#include "core/forecasting/sequence/state_space.h"
#include "json/record.h"

namespace zandrel::core {

namespace {

// A float of these inputs: JSON has no literal for a non-finite number, so null is a wrong type here.
struct StrictF64 {
    using type = double;
    // peek looks at the next value without consuming it, so F64::read still sees the whole number;
    // only null is turned away here.
    static void read(json::Input& in, double& out) {
        if (in.peek() == json::Kind::Null) in.invalid_type("f64");
        json::F64::read(in, out);
    }
    // Writing is no different from F64; the strictness applies only when reading.
    static void write(json::Writer& w, double v) { w.f64(v); }
};
using OptionalStrictF64 = json::Optional<StrictF64>;

} // namespace

const json::RecordDesc& json_record(const SequenceRow*) {
    // A function-local static is built once, on the first call, and C++ makes that initialisation
    // thread-safe. The unused pointer parameter only selects the overload by record type; every
    // json_record below follows this pattern.
    static const json::RecordDesc desc =
        json::record("SequenceRow")
            .field<&SequenceRow::row_id>("row_id")
            .field<&SequenceRow::position, StrictF64>("position")
            .field<&SequenceRow::target, OptionalStrictF64, json::OptNull>("target")
            .field<&SequenceRow::reference_axis, OptionalStrictF64, json::OptNull>("reference_axis")
            .field<&SequenceRow::reference_signal, OptionalStrictF64, json::OptNull>("reference_signal")
            .field<&SequenceRow::auxiliary_rate, OptionalStrictF64, json::OptNull>("auxiliary_rate");
    return desc;
}

const json::RecordDesc& json_record(const SequenceSeries*) {
    static const json::RecordDesc desc = json::record("SequenceSeries")
                                             .field<&SequenceSeries::series_id>("series_id")
                                             .field<&SequenceSeries::rows>("rows");
    return desc;
}

const json::RecordDesc& json_record(const SequenceFrame*) {
    static const json::RecordDesc desc =
        json::record("SequenceFrame").field<&SequenceFrame::series>("series");
    return desc;
}

const json::RecordDesc& json_record(const ReferenceSignal*) {
    static const json::RecordDesc desc =
        json::record("ReferenceSignal")
            .field<&ReferenceSignal::axis, json::List<StrictF64>>("axis")
            .field<&ReferenceSignal::signal, json::List<StrictF64>>("signal");
    return desc;
}

const json::RecordDesc& json_record(const SequenceStateSpaceConfig*) {
    using C = SequenceStateSpaceConfig;
    static const json::RecordDesc desc =
        json::record("SequenceStateSpaceConfig")
            .field<&C::initial_axis_variance, StrictF64>("initial_axis_variance")
            .field<&C::initial_rate_variance, StrictF64>("initial_rate_variance")
            .field<&C::axis_process_variance, StrictF64>("axis_process_variance")
            .field<&C::rate_process_variance, StrictF64>("rate_process_variance")
            .field<&C::signal_observation_variance, StrictF64>("signal_observation_variance")
            .field<&C::rate_observation_variance, OptionalStrictF64, json::OptNull>(
                "rate_observation_variance")
            .field<&C::sigma_point_alpha, StrictF64>("sigma_point_alpha")
            .field<&C::sigma_point_beta, StrictF64>("sigma_point_beta")
            .field<&C::sigma_point_kappa, StrictF64>("sigma_point_kappa");
    return desc;
}

const json::RecordDesc& json_record(const SequenceStatePoint*) {
    using P = SequenceStatePoint;
    static const json::RecordDesc desc =
        json::record("SequenceStatePoint")
            .field<&P::row_id>("row_id")
            .field<&P::position>("position")
            .field<&P::observed, json::OptNull>("observed")
            .field<&P::predicted_axis>("predicted_axis")
            .field<&P::predicted_rate>("predicted_rate")
            .field<&P::predicted_signal>("predicted_signal")
            .field<&P::covariance>("covariance")
            .field<&P::innovation, json::OptNull>("innovation")
            .field<&P::innovation_variance, json::OptNull>("innovation_variance");
    return desc;
}

const json::RecordDesc& json_record(const SequenceStateSpaceResult*) {
    static const json::RecordDesc desc =
        json::record("SequenceStateSpaceResult")
            .field<&SequenceStateSpaceResult::points>("points")
            .field<&SequenceStateSpaceResult::log_likelihood>("log_likelihood");
    return desc;
}

const json::RecordDesc& json_record(const ReferencePathConfig*) {
    using C = ReferencePathConfig;
    static const json::RecordDesc desc =
        json::record("ReferencePathConfig")
            .field<&C::emission_scale, StrictF64>("emission_scale")
            .field<&C::student_t_df, StrictF64>("student_t_df")
            .field<&C::transition_penalty, StrictF64>("transition_penalty")
            .field<&C::smoothness_penalty, StrictF64>("smoothness_penalty")
            .field<&C::start_axis, OptionalStrictF64, json::OptNull>("start_axis")
            .field<&C::start_penalty, StrictF64>("start_penalty");
    return desc;
}

const json::RecordDesc& json_record(const ReferencePathPoint*) {
    static const json::RecordDesc desc = json::record("ReferencePathPoint")
                                             .field<&ReferencePathPoint::row_id>("row_id")
                                             .field<&ReferencePathPoint::position>("position")
                                             .field<&ReferencePathPoint::axis>("axis")
                                             .field<&ReferencePathPoint::signal>("signal");
    return desc;
}

const json::RecordDesc& json_record(const ReferencePathResult*) {
    static const json::RecordDesc desc = json::record("ReferencePathResult")
                                             .field<&ReferencePathResult::points>("points")
                                             .field<&ReferencePathResult::score>("score");
    return desc;
}

const json::RecordDesc& json_record(const SequenceCandidatePrediction*) {
    static const json::RecordDesc desc = json::record("SequenceCandidatePrediction")
                                             .field<&SequenceCandidatePrediction::series_id>("series_id")
                                             .field<&SequenceCandidatePrediction::row_id>("row_id")
                                             .field<&SequenceCandidatePrediction::value, StrictF64>("value");
    return desc;
}

const json::RecordDesc& json_record(const SequenceCandidate*) {
    static const json::RecordDesc desc = json::record("SequenceCandidate")
                                             .field<&SequenceCandidate::name>("name")
                                             .field<&SequenceCandidate::predictions>("predictions");
    return desc;
}

const json::RecordDesc& json_record(const SequenceOofFold*) {
    static const json::RecordDesc desc =
        json::record("SequenceOofFold")
            .field<&SequenceOofFold::validation_group_id>("validation_group_id")
            .field<&SequenceOofFold::train_group_ids>("train_group_ids")
            .field<&SequenceOofFold::actuals>("actuals")
            .field<&SequenceOofFold::candidates>("candidates");
    return desc;
}

const json::RecordDesc& json_record(const SequenceOofCandidateRow*) {
    using R = SequenceOofCandidateRow;
    static const json::RecordDesc desc =
        json::record("SequenceOofCandidateRow")
            .field<&R::group_id>("group_id")
            .field<&R::row_id>("row_id")
            .field<&R::actual, StrictF64>("actual")
            .field<&R::candidate_predictions, json::MapOf<StrictF64>>("candidate_predictions")
            .field<&R::train_group_ids>("train_group_ids");
    return desc;
}

const json::RecordDesc& json_record(const SequenceGroupPrediction*) {
    static const json::RecordDesc desc =
        json::record("SequenceGroupPrediction")
            .field<&SequenceGroupPrediction::group_id>("group_id")
            .field<&SequenceGroupPrediction::row_id>("row_id")
            .field<&SequenceGroupPrediction::actual, StrictF64>("actual")
            .field<&SequenceGroupPrediction::prediction, StrictF64>("prediction");
    return desc;
}

const json::RecordDesc& json_record(const SequenceGroupErrorSummary*) {
    static const json::RecordDesc desc = json::record("SequenceGroupErrorSummary")
                                             .field<&SequenceGroupErrorSummary::count, json::U64>("count")
                                             .field<&SequenceGroupErrorSummary::rmse>("rmse")
                                             .field<&SequenceGroupErrorSummary::mae>("mae");
    return desc;
}

// ---- documents

SequenceFrame sequence_frame_from_json(std::string_view text) {
    // Each reader parses a whole document into its record type without calling validate; callers
    // must validate afterwards.
    return json::read_text<SequenceFrame>(text);
}
SequenceSeries sequence_series_from_json(std::string_view text) {
    return json::read_text<SequenceSeries>(text);
}
ReferenceSignal reference_signal_from_json(std::string_view text) {
    return json::read_text<ReferenceSignal>(text);
}
SequenceStateSpaceConfig state_space_config_from_json(std::string_view text) {
    return json::read_text<SequenceStateSpaceConfig>(text);
}
ReferencePathConfig reference_path_config_from_json(std::string_view text) {
    return json::read_text<ReferencePathConfig>(text);
}
std::vector<SequenceCandidate> sequence_candidates_from_json(std::string_view text) {
    return json::read_text<std::vector<SequenceCandidate>>(text);
}
std::vector<SequenceCandidatePrediction> sequence_actuals_from_json(std::string_view text) {
    return json::read_text<std::vector<SequenceCandidatePrediction>>(text);
}
BlendWeights blend_weights_from_json(std::string_view text) {
    BlendWeights weights;
    // BlendWeights goes through the lower-level reader with a callback so its map values use
    // StrictF64; the void* carries the target and is cast back inside, and kDefaultDepthBudget
    // caps nesting depth as in the other readers.
    json::detail::read_text(
        text, &weights,
        [](json::Input& in, void* out) {
            json::MapOf<StrictF64>::read(in, *static_cast<BlendWeights*>(out));
        },
        json::kDefaultDepthBudget);
    return weights;
}
SequenceOofFold sequence_oof_fold_from_json(std::string_view text) {
    return json::read_text<SequenceOofFold>(text);
}
std::vector<SequenceOofCandidateRow> sequence_oof_rows_from_json(std::string_view text) {
    return json::read_text<std::vector<SequenceOofCandidateRow>>(text);
}
std::vector<SequenceGroupPrediction> sequence_group_predictions_from_json(std::string_view text) {
    return json::read_text<std::vector<SequenceGroupPrediction>>(text);
}

std::string to_json(const SequenceStateSpaceResult& result) {
    // All result writers use the compact layout.
    return json::write_text(result, json::Layout::Compact);
}
std::string to_json(const ReferencePathResult& result) {
    return json::write_text(result, json::Layout::Compact);
}
std::string to_json(const std::vector<SequenceOofCandidateRow>& rows) {
    return json::write_text(rows, json::Layout::Compact);
}
std::string to_json(const SequenceGroupSummaries& summaries) {
    return json::write_text(summaries, json::Layout::Compact);
}

std::string sequence_blend_json(const std::vector<SequenceCandidatePrediction>& rows,
                                const BlendWeights& weights) {
    // The blend document is written by hand: first "predictions", then "weights", with each
    // prediction's keys in alphabetical order. Neither the rows nor the weights are validated
    // here.
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("predictions");
    w.begin_array();
    for (const SequenceCandidatePrediction& row : rows) {
        w.begin_object();
        w.key("row_id");
        w.string(row.row_id);
        w.key("series_id");
        w.string(row.series_id);
        w.key("value");
        w.f64(row.value);
        w.end_object();
    }
    w.end_array();
    w.key("weights");
    json::write(w, weights);
    w.end_object();
    return w.take();
}

std::string sequence_frame_summary_json(const SequenceFrame& frame) {
    // The whole frame is checked before any output is made; the writer is local, so a failure
    // throws before any text is returned.
    sequence_frame_check(frame.series);
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("series");
    w.begin_array();
    for (const SequenceSeries& series : frame.series) {
        w.begin_object();
        w.key("known_prefix_rows");
        // validate runs again here, and prediction_row_ids runs it a third time, so each series is
        // validated three times in all; the known prefix length is written as an unsigned integer.
        w.u64(series.validate());
        w.key("prediction_row_ids");
        json::write(w, series.prediction_row_ids());
        // The keys come in alphabetical order, matching the summary shape documented in
        // sequence.h.
        w.key("series_id");
        w.string(series.series_id);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

} // namespace zandrel::core

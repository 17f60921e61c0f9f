// Member tables of the deep decision models' rows, artifacts and prediction rows, and their compact text.
#include "accelerator/backend.h"
#include "neural/deep/deep_models.h"
#include "json/record.h"

namespace zandrel::neural::deep {

namespace acc = zandrel::accelerator;

// Each json_record overload is chosen by the pointer type passed in; the unnamed pointer serves
// only to select the overload. The descriptor is built on the first call and kept in a
// function-local static, which C++ initialises once even under concurrent first calls. Every JSON
// key listed matches its member's name.
const json::RecordDesc& json_record(const DeepResponseRow*) {
    using R = DeepResponseRow;
    // features and candidate_value carry no marker, while response, group_id and candidate_id are
    // marked json::OptNull, the same marker the prediction records use for their ids.
    static const json::RecordDesc desc = json::record("DeepResponseRow")
                                             .field<&R::features>("features")
                                             .field<&R::candidate_value>("candidate_value")
                                             .field<&R::response, json::OptNull>("response")
                                             .field<&R::group_id, json::OptNull>("group_id")
                                             .field<&R::candidate_id, json::OptNull>("candidate_id");
    return desc;
}

// The residual row lists baseline_value first and features last, and only actual_value is marked
// OptNull.
const json::RecordDesc& json_record(const DeepServiceResidualRow*) {
    using R = DeepServiceResidualRow;
    static const json::RecordDesc desc = json::record("DeepServiceResidualRow")
                                             .field<&R::baseline_value>("baseline_value")
                                             .field<&R::actual_value, json::OptNull>("actual_value")
                                             .field<&R::features>("features");
    return desc;
}

// The response artifact is the only one here with response_type, monotone and candidate_slope. Its
// three hidden-layer tables are marked DefaultInit, as in the event and residual artifacts.
const json::RecordDesc& json_record(const DeepResponseArtifact*) {
    using A = DeepResponseArtifact;
    static const json::RecordDesc desc =
        json::record("DeepResponseArtifact")
            .field<&A::model_class>("model_class")
            .field<&A::model_version>("model_version")
            .field<&A::response_type>("response_type")
            .field<&A::monotone, json::OptNull>("monotone")
            .field<&A::feature_means>("feature_means")
            .field<&A::feature_weights>("feature_weights")
            .field<&A::intercept>("intercept")
            .field<&A::candidate_slope>("candidate_slope")
            .field<&A::hidden_weights, json::DefaultInit>("hidden_weights")
            .field<&A::hidden_biases, json::DefaultInit>("hidden_biases")
            .field<&A::output_weights, json::DefaultInit>("output_weights")
            .field<&A::calibration>("calibration")
            .field<&A::schema_hash>("schema_hash")
            .field<&A::backend, json::Defaulted<&acc::auto_backend_selection>>("backend");
    // backend is tied to acc::auto_backend_selection through json::Defaulted. In each artifact
    // record it is the one member given a default source.
    return desc;
}

// The event artifact shares the means, weights, intercept, hidden-layer, calibration, hash and
// backend members with the response artifact. It adds temperature and has no response_type,
// monotone or candidate_slope.
const json::RecordDesc& json_record(const DeepEventArtifact*) {
    using A = DeepEventArtifact;
    static const json::RecordDesc desc =
        json::record("DeepEventArtifact")
            .field<&A::model_class>("model_class")
            .field<&A::model_version>("model_version")
            .field<&A::feature_means>("feature_means")
            .field<&A::feature_weights>("feature_weights")
            .field<&A::intercept>("intercept")
            .field<&A::hidden_weights, json::DefaultInit>("hidden_weights")
            .field<&A::hidden_biases, json::DefaultInit>("hidden_biases")
            .field<&A::output_weights, json::DefaultInit>("output_weights")
            .field<&A::temperature>("temperature")
            .field<&A::calibration>("calibration")
            .field<&A::schema_hash>("schema_hash")
            .field<&A::backend, json::Defaulted<&acc::auto_backend_selection>>("backend");
    return desc;
}

// The residual artifact has baseline_weight and residual_scale in place of calibration, and like
// the event artifact has no monotone member.
const json::RecordDesc& json_record(const DeepServiceResidualArtifact*) {
    using A = DeepServiceResidualArtifact;
    static const json::RecordDesc desc =
        json::record("DeepServiceResidualArtifact")
            .field<&A::model_class>("model_class")
            .field<&A::model_version>("model_version")
            .field<&A::feature_means>("feature_means")
            .field<&A::feature_weights>("feature_weights")
            .field<&A::intercept>("intercept")
            .field<&A::baseline_weight>("baseline_weight")
            .field<&A::hidden_weights, json::DefaultInit>("hidden_weights")
            .field<&A::hidden_biases, json::DefaultInit>("hidden_biases")
            .field<&A::output_weights, json::DefaultInit>("output_weights")
            .field<&A::residual_scale>("residual_scale")
            .field<&A::schema_hash>("schema_hash")
            .field<&A::backend, json::Defaulted<&acc::auto_backend_selection>>("backend");
    return desc;
}

// The record is named DeepResponsePrediction, with a prefix that the type ResponsePrediction
// lacks; the event and service-residual prediction records below are named the same way.
const json::RecordDesc& json_record(const ResponsePrediction*) {
    using P = ResponsePrediction;
    // group_id, candidate_id and both probabilities are OptNull, while candidate_value and
    // response_score carry no marker.
    static const json::RecordDesc desc =
        json::record("DeepResponsePrediction")
            .field<&P::group_id, json::OptNull>("group_id")
            .field<&P::candidate_id, json::OptNull>("candidate_id")
            .field<&P::candidate_value>("candidate_value")
            .field<&P::response_score>("response_score")
            .field<&P::response_probability, json::OptNull>("response_probability")
            .field<&P::calibrated_probability, json::OptNull>("calibrated_probability");
    return desc;
}

// Event predictions have no OptNull member: logit, probability and calibrated_probability are all
// plain.
const json::RecordDesc& json_record(const EventPrediction*) {
    using P = EventPrediction;
    static const json::RecordDesc desc = json::record("DeepEventPrediction")
                                             .field<&P::logit>("logit")
                                             .field<&P::probability>("probability")
                                             .field<&P::calibrated_probability>("calibrated_probability");
    return desc;
}

// The residual prediction lists the point prediction, the residual mean and the two quantile
// bounds, none of them marked.
const json::RecordDesc& json_record(const ServiceResidualPrediction*) {
    using P = ServiceResidualPrediction;
    static const json::RecordDesc desc = json::record("DeepServiceResidualPrediction")
                                             .field<&P::prediction>("prediction")
                                             .field<&P::residual_mean>("residual_mean")
                                             .field<&P::lower_quantile>("lower_quantile")
                                             .field<&P::upper_quantile>("upper_quantile");
    return desc;
}

// The field order follows the positional DeepDecisionSelection built in
// select_constrained_decisions: decision, chosen candidate, its candidate_value, its score after
// the soft-constraint penalty, then the reason code.
const json::RecordDesc& json_record(const DeepDecisionSelection*) {
    using S = DeepDecisionSelection;
    static const json::RecordDesc desc = json::record("DeepDecisionSelection")
                                             .field<&S::decision_id>("decision_id")
                                             .field<&S::candidate_id>("candidate_id")
                                             .field<&S::candidate_value>("candidate_value")
                                             .field<&S::score>("score")
                                             .field<&S::reason_code>("reason_code");
    return desc;
}

// Each parser hands the whole text to json::read_text, which fills the target type through the
// json_record descriptors above; any error raised by the json layer is not caught here.
DeepResponseArtifact parse_response_curve_artifact(std::string_view text) {
    return json::read_text<DeepResponseArtifact>(text);
}
DeepEventArtifact parse_event_outcome_artifact(std::string_view text) {
    return json::read_text<DeepEventArtifact>(text);
}
DeepServiceResidualArtifact parse_service_residual_artifact(std::string_view text) {
    return json::read_text<DeepServiceResidualArtifact>(text);
}
// The row readers parse a JSON array of row records, since the target is a std::vector of them.
std::vector<DeepResponseRow> parse_response_rows(std::string_view text) {
    return json::read_text<std::vector<DeepResponseRow>>(text);
}
std::vector<DeepServiceResidualRow> parse_service_residual_rows(std::string_view text) {
    return json::read_text<std::vector<DeepServiceResidualRow>>(text);
}
Rows parse_feature_rows(std::string_view text) {
    return json::read_text<Rows>(text);
}

// Every writer uses json::Layout::Compact, so artifacts and predictions come out as compact JSON
// text through the same descriptors the parsers use.
std::string write_response_curve_artifact(const DeepResponseArtifact& artifact) {
    return json::write_text(artifact, json::Layout::Compact);
}
std::string write_event_outcome_artifact(const DeepEventArtifact& artifact) {
    return json::write_text(artifact, json::Layout::Compact);
}
std::string write_service_residual_artifact(const DeepServiceResidualArtifact& artifact) {
    return json::write_text(artifact, json::Layout::Compact);
}
// Prediction lists are written as a JSON array, one object per row.
std::string write_response_predictions(const std::vector<ResponsePrediction>& rows) {
    return json::write_text(rows, json::Layout::Compact);
}
std::string write_event_predictions(const std::vector<EventPrediction>& rows) {
    return json::write_text(rows, json::Layout::Compact);
}
std::string write_service_residual_predictions(const std::vector<ServiceResidualPrediction>& rows) {
    return json::write_text(rows, json::Layout::Compact);
}

// The rows come from select_constrained_decisions, one per decision_id in ascending order, and are
// written as they stand.
std::string write_decision_selections(const std::vector<DeepDecisionSelection>& rows) {
    return json::write_text(rows, json::Layout::Compact);
}

} // namespace zandrel::neural::deep

// The response-curve, event-outcome and service-residual models: their input rows, artifacts, fits and
// predictions, and the compact JSON forms that carry them to and from Python.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.h"
#include "neural/deep/deep_network.h"
#include "json/fwd.h"

namespace zandrel::neural::deep {

// Response-curve input. All rows in one call share a feature width and need finite features and
// candidate value. response is required by the fit and ignored by prediction, and group_id and
// candidate_id are carried unchanged into each prediction.
struct DeepResponseRow {
    std::vector<double> features;
    double candidate_value = 0.0;
    std::optional<double> response;
    std::optional<std::string> group_id;
    std::optional<std::string> candidate_id;
};

// Service-residual input. The fit learns actual_value - baseline_value from features and counts a
// missing actual value as residual 0.
struct DeepServiceResidualRow {
    double baseline_value = 0.0;
    std::optional<double> actual_value;
    std::vector<double> features;
};

// A fitted response-curve model. Its hidden_weights rows cover only the feature columns, and
// intercept already folds in -c_mean * candidate_slope. feature_weights is the sum over hidden
// units j of output_weights[j] * hidden_weights[j][k], and calibration holds "positive_rate" only
// for binary response types.
struct DeepResponseArtifact {
    std::string model_class;
    std::string model_version;
    std::string response_type;
    std::optional<std::string> monotone;
    std::vector<double> feature_means;
    std::vector<double> feature_weights;
    double intercept = 0.0;
    double candidate_slope = 0.0;
    Rows hidden_weights;
    std::vector<double> hidden_biases;
    std::vector<double> output_weights;
    std::map<std::string, double> calibration;
    std::string schema_hash;
    accelerator::BackendSelection backend;
};

// A fitted event-outcome model. The score is divided by temperature, floored at 1e-6, before the
// calibrated logistic, and calibration records the training base rate as "positive_rate".
struct DeepEventArtifact {
    std::string model_class;
    std::string model_version;
    std::vector<double> feature_means;
    std::vector<double> feature_weights;
    double intercept = 0.0;
    Rows hidden_weights;
    std::vector<double> hidden_biases;
    std::vector<double> output_weights;
    double temperature = 1.0;
    std::map<std::string, double> calibration;
    std::string schema_hash;
    accelerator::BackendSelection backend;
};

// A fitted service-residual model. A prediction is baseline * baseline_weight + network residual,
// with a band of kServiceBandZ * residual_scale on either side. residual_scale is the population
// standard deviation of the training residuals.
struct DeepServiceResidualArtifact {
    std::string model_class;
    std::string model_version;
    std::vector<double> feature_means;
    std::vector<double> feature_weights;
    double intercept = 0.0;
    double baseline_weight = 1.0;
    Rows hidden_weights;
    std::vector<double> hidden_biases;
    std::vector<double> output_weights;
    double residual_scale = 0.0;
    std::string schema_hash;
    accelerator::BackendSelection backend;
};

// One constrained decision's answer: the chosen candidate, its score and why it was chosen.
struct DeepDecisionSelection {
    std::string decision_id;
    std::string candidate_id;
    double candidate_value = 0.0;
    double score = 0.0;
    std::string reason_code;
};

// A missing backend name means "auto".
DeepResponseArtifact fit_response_curve_model(const std::vector<DeepResponseRow>& rows,
                                              const std::string& response_type,
                                              const std::optional<std::string>& monotone,
                                              const std::optional<std::string>& backend);
// Rows may omit responses; each prediction keeps the row's ids and candidate value.
std::vector<ResponsePrediction> predict_response_curve_model(const DeepResponseArtifact& artifact,
                                                             const std::vector<DeepResponseRow>& rows);
// labels must match the row count and lie in [0, 1], NaN excluded.
DeepEventArtifact fit_event_outcome_model(const Rows& rows, const std::vector<double>& labels,
                                          const std::optional<std::string>& backend);
std::vector<EventPrediction> predict_event_outcome_model(const DeepEventArtifact& artifact, const Rows& rows);
DeepServiceResidualArtifact fit_service_residual_model(const std::vector<DeepServiceResidualRow>& rows,
                                                       const std::optional<std::string>& backend);
// An empty row list yields an empty result without any backend call.
std::vector<ServiceResidualPrediction>
predict_service_residual_model(const DeepServiceResidualArtifact& artifact,
                               const std::vector<DeepServiceResidualRow>& rows);

// ---- JSON forms (compact text; read errors are json::ReadError with their position)
const json::RecordDesc& json_record(const DeepResponseRow*);
const json::RecordDesc& json_record(const DeepServiceResidualRow*);
const json::RecordDesc& json_record(const DeepResponseArtifact*);
const json::RecordDesc& json_record(const DeepEventArtifact*);
const json::RecordDesc& json_record(const DeepServiceResidualArtifact*);
const json::RecordDesc& json_record(const ResponsePrediction*);
const json::RecordDesc& json_record(const EventPrediction*);
const json::RecordDesc& json_record(const ServiceResidualPrediction*);
const json::RecordDesc& json_record(const DeepDecisionSelection*);

DeepResponseArtifact parse_response_curve_artifact(std::string_view text);
DeepEventArtifact parse_event_outcome_artifact(std::string_view text);
DeepServiceResidualArtifact parse_service_residual_artifact(std::string_view text);
std::vector<DeepResponseRow> parse_response_rows(std::string_view text);
std::vector<DeepServiceResidualRow> parse_service_residual_rows(std::string_view text);
Rows parse_feature_rows(std::string_view text);

std::string write_response_curve_artifact(const DeepResponseArtifact& artifact);
std::string write_event_outcome_artifact(const DeepEventArtifact& artifact);
std::string write_service_residual_artifact(const DeepServiceResidualArtifact& artifact);
std::string write_response_predictions(const std::vector<ResponsePrediction>& rows);
std::string write_event_predictions(const std::vector<EventPrediction>& rows);
std::string write_service_residual_predictions(const std::vector<ServiceResidualPrediction>& rows);
std::string write_decision_selections(const std::vector<DeepDecisionSelection>& rows);

} // namespace zandrel::neural::deep

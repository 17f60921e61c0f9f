/*
 * Fits and predicts the response-curve, event-outcome and service-residual models on the shared
 * tanh network. Each fit selects its backend before checking rows, centres on column means and
 * trains a network whose starting intercept comes from the mean target. It then copies the
 * network, its linear summary, a schema hash and the selection into the artifact. Each prediction
 * builds one offset per row from the artifact and scores rows through the hidden layer or the
 * linear summary. It then turns each score into a prediction record with the per-row kernels of
 * the network code.
 */
#include "neural/deep/deep_models.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/interrupt.h"
#include "neural/error.h"

namespace zandrel::neural::deep {

namespace acc = zandrel::accelerator;

namespace {

// The selection must support both the dense prediction layer and tanh-MLP training, so a backend
// lacking either fails at fit time. An absent name is passed on as nullopt.
acc::BackendSelection fit_backend(const std::optional<std::string>& name) {
    static constexpr std::array<acc::AcceleratorOperation, 2> operations{
        acc::AcceleratorOperation::Dense, acc::AcceleratorOperation::TanhMlpTraining};
    return with_accelerator_errors([&] {
        return acc::select_backend_for_operations(
            name ? std::optional<std::string_view>(*name) : std::nullopt, operations);
    });
}

// Width comes from the first row, so any row of another width fails even when the first row is the
// odd one. response_required is true for fits and false for predictions, which may omit responses.
void validate_response_rows(const std::vector<DeepResponseRow>& rows, bool response_required) {
    if (rows.empty()) throw invalid_argument("response rows cannot be empty");
    const std::size_t width = rows.front().features.size();
    if (width == 0) throw invalid_argument("response rows must contain at least one feature");
    for (const auto& row : rows) {
        if (row.features.size() != width ||
            !std::all_of(row.features.begin(), row.features.end(), [](double v) { return std::isfinite(v); }))
            throw invalid_argument("all response feature rows must be finite and have the same width");
        if (!std::isfinite(row.candidate_value)) throw invalid_argument("candidate values must be finite");
        if (response_required && !row.response)
            throw invalid_argument("fit rows must include response values");
    }
}

// Plain arithmetic mean; every caller here reaches it only after its row or label checks have
// rejected an empty list.
double mean_of(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values)
        sum += v;
    return sum / static_cast<double>(values.size());
}

// The artifact's value per row: its hidden layer when it has one, its linear summary otherwise.
template <class Artifact>
std::vector<double> model_values(const Artifact& a, const Rows& rows, const std::vector<double>& offsets) {
    // An empty hidden_weights selects the affine path, which uses feature_weights with the same
    // means and offsets. Both paths add each row's offset to its score.
    if (!a.hidden_weights.empty())
        return predict_tanh_network_batch(a.backend, rows, a.feature_means, a.hidden_weights, a.hidden_biases,
                                          a.output_weights, offsets);
    return predict_affine_batch(a.backend, rows, a.feature_means, a.feature_weights, offsets);
}

template <class Row> Rows features_of(const std::vector<Row>& rows) {
    Rows out;
    out.reserve(rows.size());
    InterruptBudget budget; // a copy and an allocation per row
    for (const auto& row : rows) {
        budget.spend(row.features.size() + 32);
        out.push_back(row.features);
    }
    return out;
}

// The trained network and its linear summary over the first `width` columns, into an artifact.
template <class Artifact> void store_network(Artifact& artifact, TanhNetwork&& network, std::size_t width) {
    // model_version is fixed at "1" for every model stored through here.
    artifact.model_version = "1";
    // Must run before the moves below, because the linear summary reads hidden_weights and
    // output_weights, which those moves hand over to the artifact.
    artifact.feature_weights = linear_feature_weights(network.hidden_weights, network.output_weights, width);
    artifact.hidden_weights = std::move(network.hidden_weights);
    artifact.hidden_biases = std::move(network.hidden_biases);
    artifact.output_weights = std::move(network.output_weights);
}

} // namespace

DeepResponseArtifact fit_response_curve_model(const std::vector<DeepResponseRow>& rows,
                                              const std::string& response_type,
                                              const std::optional<std::string>& monotone,
                                              const std::optional<std::string>& backend) {
    // Backend selection comes first, so an unusable backend name is reported before any row error.
    const acc::BackendSelection selection = fit_backend(backend);
    validate_response_rows(rows, true);
    const std::size_t width = rows.front().features.size();
    const Rows features = features_of(rows);
    const std::vector<double> feature_means = column_means(features);
    std::vector<double> responses, candidates;
    for (const auto& row : rows) {
        responses.push_back(*row.response);
        candidates.push_back(row.candidate_value);
    }
    const double r_mean = mean_of(responses);
    const double c_mean = mean_of(candidates);
    double covariance = 0.0, variance = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        covariance += (responses[i] - r_mean) * (candidates[i] - c_mean);
        variance += (candidates[i] - c_mean) * (candidates[i] - c_mean);
    }
    // Least-squares slope of response on candidate value; constant candidates give 0. Example:
    // candidates 1, 2, 3 with responses 2, 4, 6 have covariance 4 and variance 2, so the slope is
    // just under 2.
    double slope = variance > 0.0 ? covariance / (variance + 0.000000001) : 0.0;
    // Monotone modes fix only the sign, keeping the magnitude with a floor of 1e-9: increasing
    // turns -2 into 2 and 0 into 1e-9. Any other mode string throws, after the backend and rows
    // have passed their checks.
    if (monotone) {
        if (*monotone == "increasing")
            slope = std::max(std::abs(slope), 0.000000001);
        else if (*monotone == "decreasing")
            slope = -std::max(std::abs(slope), 0.000000001);
        else
            throw invalid_argument("unknown monotone mode " + *monotone);
    }

    // The network trains on the features plus the candidate value as a last column. means gains
    // c_mean so that column is centred too.
    Rows inputs = features;
    InterruptBudget budget;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        budget.spend(width + 32); // a longer row is a new allocation and a copy
        inputs[i].push_back(rows[i].candidate_value);
    }
    std::vector<double> means = feature_means;
    means.push_back(c_mean);
    // Only "binary" takes the logistic path; every other response type, unknown ones included,
    // trains as regression.
    TanhNetwork network = response_type == "binary"
                              ? train_binary_network(inputs, responses, means, r_mean, selection)
                              : train_regression_network(inputs, responses, means, r_mean, selection);
    // Cutting each hidden row back to width drops the learned candidate-column weight. In
    // predictions the candidate then enters only through the linear intercept and slope, and the
    // stored network matches the feature-only rows it scores.
    for (auto& hidden_row : network.hidden_weights)
        hidden_row.resize(std::min(hidden_row.size(), width));

    DeepResponseArtifact artifact;
    artifact.model_class = "ResponseCurveModel";
    artifact.response_type = response_type;
    artifact.monotone = monotone;
    artifact.feature_means = feature_means;
    // Shifted so that the prediction offset intercept + slope * value equals network.intercept +
    // slope * (value - c_mean). With network intercept 0.3, slope 2 and c_mean 2, the stored
    // intercept is -3.7, and a value of 3 gives 2.3.
    artifact.intercept = network.intercept - c_mean * slope;
    artifact.candidate_slope = slope;
    store_network(artifact, std::move(network), width);
    // Only binary fits record a positive rate, clamped to [0, 1].
    if (response_type == "binary") artifact.calibration["positive_rate"] = std::clamp(r_mean, 0.0, 1.0);
    // The hash covers the response type and the feature width without the candidate column.
    artifact.schema_hash = deep_schema_hash(response_type, width);
    artifact.backend = selection;
    return artifact;
}

std::vector<ResponsePrediction> predict_response_curve_model(const DeepResponseArtifact& artifact,
                                                             const std::vector<DeepResponseRow>& rows) {
    // Prediction rows may omit responses.
    validate_response_rows(rows, false);
    std::vector<double> offsets;
    for (const auto& row : rows)
        offsets.push_back(artifact.intercept + artifact.candidate_slope * row.candidate_value);
    // Each score already includes its row's intercept and candidate term. response_prediction_row
    // adds probabilities for binary models.
    const std::vector<double> scores = model_values(artifact, features_of(rows), offsets);
    std::vector<ResponsePrediction> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        out.push_back(response_prediction_row(rows[i].group_id, rows[i].candidate_id, rows[i].candidate_value,
                                              scores[i], artifact.response_type));
    return out;
}

DeepEventArtifact fit_event_outcome_model(const Rows& rows, const std::vector<double>& labels,
                                          const std::optional<std::string>& backend) {
    const acc::BackendSelection selection = fit_backend(backend);
    validate_feature_matrix(rows);
    if (labels.size() != rows.size() || labels.empty())
        throw invalid_argument("labels must have the same nonzero row count as features");
    // The negated range test rejects NaN, which fails every comparison, along with values outside
    // [0, 1].
    for (double label : labels)
        if (!(label >= 0.0 && label <= 1.0))
            throw invalid_argument("event labels must be finite values in [0, 1]");
    const std::vector<double> means = column_means(rows);
    const double base_rate = mean_of(labels);
    // train_binary_network turns base_rate into a log-odds starting intercept.
    TanhNetwork network = train_binary_network(rows, labels, means, base_rate, selection);
    const std::size_t width = rows.front().size();

    DeepEventArtifact artifact;
    artifact.model_class = "EventOutcomeModel";
    artifact.feature_means = means;
    artifact.intercept = network.intercept;
    store_network(artifact, std::move(network), width);
    // With temperature 1 the calibrated probability equals the plain logistic probability.
    artifact.temperature = 1.0;
    artifact.calibration["positive_rate"] = base_rate;
    artifact.schema_hash = deep_schema_hash("event", width);
    artifact.backend = selection;
    return artifact;
}

std::vector<EventPrediction> predict_event_outcome_model(const DeepEventArtifact& artifact,
                                                         const Rows& rows) {
    validate_feature_matrix(rows);
    // Every row gets the same offset, the trained intercept.
    const std::vector<double> offsets(rows.size(), artifact.intercept);
    const std::vector<double> scores = model_values(artifact, rows, offsets);
    std::vector<EventPrediction> out;
    out.reserve(rows.size());
    for (double score : scores)
        out.push_back(event_outcome_prediction_row(score, artifact.temperature));
    return out;
}

DeepServiceResidualArtifact fit_service_residual_model(const std::vector<DeepServiceResidualRow>& rows,
                                                       const std::optional<std::string>& backend) {
    const acc::BackendSelection selection = fit_backend(backend);
    if (rows.empty()) throw invalid_argument("service residual rows cannot be empty");
    const std::size_t width = rows.front().features.size();
    // Only width is checked here; finiteness is checked later by the trainer's feature-matrix
    // validation.
    for (const auto& row : rows)
        if (row.features.size() != width)
            throw invalid_argument("all service residual feature rows must have the same width");
    const Rows features = features_of(rows);
    const std::vector<double> means = column_means(features);
    std::vector<double> residuals;
    residuals.reserve(rows.size());
    // A row without an actual value contributes residual 0. Example: baseline 10 with actual 12
    // gives 2.
    for (const auto& row : rows)
        residuals.push_back(row.actual_value ? *row.actual_value - row.baseline_value : 0.0);
    const double r_mean = mean_of(residuals);
    TanhNetwork network = train_regression_network(features, residuals, means, r_mean, selection);
    double spread = 0.0;
    for (double r : residuals)
        spread += (r - r_mean) * (r - r_mean);

    DeepServiceResidualArtifact artifact;
    artifact.model_class = "ServiceTimeResidualModel";
    artifact.feature_means = means;
    artifact.intercept = network.intercept;
    // baseline_weight stays 1, so predictions add the residual to the unscaled baseline.
    artifact.baseline_weight = 1.0;
    store_network(artifact, std::move(network), width);
    // Population standard deviation of the residuals: residuals 1 and 3 have mean 2, spread 2 and
    // scale 1.
    artifact.residual_scale = std::sqrt(spread / static_cast<double>(rows.size()));
    artifact.schema_hash = deep_schema_hash("service_residual", width);
    artifact.backend = selection;
    return artifact;
}

std::vector<ServiceResidualPrediction>
predict_service_residual_model(const DeepServiceResidualArtifact& artifact,
                               const std::vector<DeepServiceResidualRow>& rows) {
    // Empty input returns early, before any backend call.
    if (rows.empty()) return {};
    const std::vector<double> offsets(rows.size(), artifact.intercept);
    // These scores are predicted residuals; service_residual_prediction_row adds the weighted
    // baseline and the band.
    const std::vector<double> residuals = model_values(artifact, features_of(rows), offsets);
    std::vector<ServiceResidualPrediction> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        out.push_back(service_residual_prediction_row(rows[i].baseline_value, residuals[i],
                                                      artifact.baseline_weight, artifact.residual_scale));
    return out;
}

} // namespace zandrel::neural::deep

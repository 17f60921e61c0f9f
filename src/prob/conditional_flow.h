// The conditional flow distribution head: two ridge-regularised linear maps from an upstream model's hidden
// features to the location of its residual and to the log of one plus the absolute deviation from it, scaled
// by the training residuals' root mean square. Prediction gives hashed samples, marginal quantiles, joint
// paths, log-likelihoods, tail-risk figures and, with observed values, calibration metrics. Failures throw
// the core invalid-input error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "accelerator/backend.h"
#include "prob/distribution_scores.h"
#include "json/fwd.h"

namespace zandrel::prob {

// Rows of one width back to back (PredictionRows' layout); the hidden features of a fit or a prediction.
using FeatureRows = PredictionRows;

struct ConditionalFlowDistributionHead {
    std::vector<double> quantiles;
    std::uint64_t sample_count = 0;
    std::vector<double> location_weights; // intercept first
    std::vector<double> scale_weights;    // intercept first
    double residual_scale = 0.0;
    std::map<std::string, std::string> metadata;
    accelerator::BackendSelection backend;

    static ConditionalFlowDistributionHead fit(const FeatureRows& hidden, std::span<const double> residuals,
                                               std::span<const double> quantiles, std::uint64_t sample_count,
                                               BackendName backend);
};
const json::RecordDesc& json_record(const ConditionalFlowDistributionHead*);

struct ConditionalFlowPrediction {
    std::size_t rows = 0;
    std::vector<double> samples;            // rows x sample_count, row-major
    std::vector<double> log_likelihood;     // rows
    std::vector<double> marginal_quantiles; // rows x levels, row-major
    std::map<std::string, double> tail_risk_metrics;
    std::map<std::string, double> metrics;
};

ConditionalFlowPrediction predict_conditional_flow(const ConditionalFlowDistributionHead& head,
                                                   const FeatureRows& hidden,
                                                   std::optional<std::span<const double>> actual);
ConditionalFlowPrediction build_flow_prediction(const ConditionalFlowDistributionHead& head,
                                                std::span<const double> location,
                                                std::span<const double> raw_scale,
                                                std::optional<std::span<const double>> actual);

// Ridge normal equations (1e-6 on every feature diagonal, not the intercept) solved by Gauss-Jordan: d + 1
// weights, intercept first.
std::vector<double> fit_ridge_linear(const FeatureRows& rows, std::span<const double> targets,
                                     const accelerator::BackendSelection& selection);
// Partial pivoting (earliest of equal largest); a pivot below 1e-12 in magnitude skips its column.
std::vector<double> solve_gauss_jordan(std::vector<std::vector<double>> g, std::vector<double> b);
// weights[0] + row · weights[1..] per row.
std::vector<double> linear_scores(const FeatureRows& rows, std::span<const double> weights,
                                  const accelerator::BackendSelection& selection);
// ((m / 10000) - 0.5) * 2 * scale + location with m = (i·1103515245 + k·12345 + 1103725110) mod 10000.
double flow_sample(double location, double scale, std::uint64_t row, std::uint64_t sample);

std::string conditional_flow_fit_json(const FeatureRows& hidden, std::span<const double> residuals,
                                      std::span<const double> quantiles, std::uint64_t sample_count,
                                      BackendName backend);
std::string conditional_flow_predict_json(std::string_view artifact_json, const FeatureRows& hidden,
                                          std::optional<std::span<const double>> actual);

} // namespace zandrel::prob

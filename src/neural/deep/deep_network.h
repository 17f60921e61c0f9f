// The one-hidden-layer tanh network of the deep decision models: its deterministic initial weights, the
// in-process f64 trainer, the accelerator trainer, the two-class variant, the linear summary, the batch
// predictors and the per-row kernels that turn network outputs into prediction records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.h"

namespace zandrel::neural::deep {

using Rows = std::vector<std::vector<double>>;

struct TanhNetwork {
    Rows hidden_weights; // H rows of W weights
    std::vector<double> hidden_biases;
    std::vector<double> output_weights;
    double intercept = 0.0;
    bool operator==(const TanhNetwork&) const = default;
};

inline constexpr std::size_t kTrainingEpochs = 240;
inline constexpr double kLogisticRate = 0.05;
inline constexpr double kRegressionRate = 0.02;
inline constexpr double kWeightDecay = 0.0001;
// Below this many multiply-adds a prediction runs on the CPU whatever the stored selection says.
inline constexpr std::uint64_t kMinimumOffloadWork = 16384;

// min(max(W, 2), 8)
std::size_t hidden_width(std::size_t input_width);
TanhNetwork initial_tanh_network(std::size_t input_width, double intercept);
// Hidden weights row by row, the biases, the output weights, the intercept, as f32.
std::vector<float> pack_network(const TanhNetwork& network);
// The inverse of pack_network for a vector of length H*W + 2H + 1.
TanhNetwork unpack_network(std::span<const float> packed, std::size_t input_width, std::size_t hidden);

// "feature matrix must be non-empty", "feature matrix rows must be finite and have the same width".
void validate_feature_matrix(const Rows& rows);
// The deep models' byte-string hash: from 1469598103934665603, h = (h XOR b) * 1099511628211 per byte, then
// XOR the number of distinct byte values.
std::uint64_t deep_byte_hash(std::string_view bytes);
// "{kind}:{width}:{hash}".
std::string deep_schema_hash(std::string_view kind, std::uint64_t width);
// Column sums divided by the row count; rows of one width.
std::vector<double> column_means(const Rows& rows);

TanhNetwork train_tanh_network_sgd(const Rows& rows, std::span<const double> targets,
                                   std::span<const double> means, double initial_intercept, bool logistic);
TanhNetwork train_regression_network(const Rows& rows, std::span<const double> targets,
                                     std::span<const double> means, double initial_intercept,
                                     const accelerator::BackendSelection& selection);
TanhNetwork train_binary_network(const Rows& rows, std::span<const double> labels,
                                 std::span<const double> means, double base_rate,
                                 const accelerator::BackendSelection& selection);
// ln(p / (1 - p)) of the base rate clamped to [1e-6, 1 - 1e-6].
double binary_initial_intercept(double base_rate);
// The accelerator's regression target of a label: ln(c / (1 - c)), c = 0.9 * y + 0.05 clamped to [0.05,
// 0.95].
double binary_regression_target(double label);

std::vector<double> linear_feature_weights(const Rows& hidden_weights, std::span<const double> output_weights,
                                           std::size_t input_width);

// The backend a prediction of `work` multiply-adds runs on: the CPU below kMinimumOffloadWork (or when the
// count overflows), the given selection otherwise.
accelerator::BackendSelection prediction_backend(const accelerator::BackendSelection& selection,
                                                 std::optional<std::uint64_t> work,
                                                 accelerator::AcceleratorOperation operation);

std::vector<double> predict_tanh_network_batch(const accelerator::BackendSelection& selection,
                                               const Rows& rows, std::span<const double> means,
                                               const Rows& hidden_weights,
                                               std::span<const double> hidden_biases,
                                               std::span<const double> output_weights,
                                               std::span<const double> offsets);
std::vector<double> predict_affine_batch(const accelerator::BackendSelection& selection, const Rows& rows,
                                         std::span<const double> means,
                                         std::span<const double> feature_weights,
                                         std::span<const double> offsets);

// ---- row kernels

// 1 / (1 + e^-x) in f64.
double logistic(double x);
// base + sum over j < min(len h, len v) of f64(tanhf(h[j])) * v[j], in index order.
double tanh_output_score(std::span<const float> pre_activations, std::span<const double> output_weights,
                         double base);
// f32(x[k] - m[k]) for k < min(len x, len m).
std::vector<float> centred_feature_row_f32(std::span<const double> row, std::span<const double> means);
// x[i] - m[i] for every i of x; the means are at least as long as the row.
std::vector<double> centred_feature_row(std::span<const double> row, std::span<const double> means);

struct EventPrediction {
    double logit = 0.0;
    double probability = 0.0;
    double calibrated_probability = 0.0;
};
struct ResponsePrediction {
    std::optional<std::string> group_id;
    std::optional<std::string> candidate_id;
    double candidate_value = 0.0;
    double response_score = 0.0;
    std::optional<double> response_probability;
    std::optional<double> calibrated_probability;
};
struct ServiceResidualPrediction {
    double prediction = 0.0;
    double residual_mean = 0.0;
    double lower_quantile = 0.0;
    double upper_quantile = 0.0;
};

// The standard normal 0.9 quantile: prediction +- this many residual scales is a central 80% band.
inline constexpr double kServiceBandZ = 1.2815515655446004;

EventPrediction event_outcome_prediction_row(double score, double temperature);
ResponsePrediction response_prediction_row(std::optional<std::string> group_id,
                                           std::optional<std::string> candidate_id, double candidate_value,
                                           double score, std::string_view response_type);
ServiceResidualPrediction service_residual_prediction_row(double baseline_value, double residual,
                                                          double baseline_weight, double residual_scale);

} // namespace zandrel::neural::deep

// The graph neural operator: a fixed, untrained one-step-ahead field operator on the nodes of a graph (a
// momentum extrapolation blended with a graph diffusion of the current field, plus a periodic coordinate
// term and an exogenous forcing), and its synthetic benchmark against persistence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.h"
#include "neural/deep/deep_network.h"
#include "json/fwd.h"

namespace zandrel::neural::deep {

// A directed edge: the source's value flows to the target with this weight.
struct WeightedEdge {
    std::uint64_t source = 0;
    std::uint64_t target = 0;
    double weight = 0.0;
};

struct GraphNeuralOperator {
    accelerator::BackendSelection backend; // chosen for csr_diffusion
    double smoothing = 0.0;
    double coordinate_scale = 0.0;
};

struct GraphNeuralOperatorOutput {
    Rows future_field;
    Rows residual_field;
    Rows uncertainty_field;
    std::map<std::string, std::string> metadata;
};

struct NeuralOperatorBenchmark {
    double operator_rmse = 0.0;
    double pointwise_mlp_rmse = 0.0;
    double improvement = 0.0;
    std::map<std::string, std::string> metadata;
};

const json::RecordDesc& json_record(const GraphNeuralOperatorOutput*);
const json::RecordDesc& json_record(const NeuralOperatorBenchmark*);

// A missing backend name means "cpu" here, not "auto".
GraphNeuralOperator make_graph_neural_operator(const std::optional<std::string>& backend, double smoothing,
                                               double coordinate_scale);
GraphNeuralOperatorOutput apply_graph_neural_operator(const GraphNeuralOperator& op, const Rows& field_values,
                                                      const Rows& coordinates,
                                                      const std::vector<WeightedEdge>& edges,
                                                      const Rows& exogenous_fields);
// (x[v] + sum over edges into v of x[s] * w) / max(1 + sum of |w| into v, 1), in f64; edges within n.
std::vector<double> diffuse_field_row(std::span<const double> row, const std::vector<WeightedEdge>& edges,
                                      std::size_t nodes);
// "{} must contain at least one row", "... at least one column", "... a fixed width", "... only finite
// values", the name inserted.
void validate_named_matrix(const Rows& rows, std::string_view name);
// sqrt(mean of (a - b)^2); "rmse inputs must have the same non-empty length".
double rmse(std::span<const double> a, std::span<const double> b);

std::string graph_neural_operator_predict_json(const Rows& field_values, const Rows& coordinates,
                                               const std::vector<WeightedEdge>& edges, double smoothing,
                                               double coordinate_scale, const Rows& exogenous_fields,
                                               const std::optional<std::string>& backend);
NeuralOperatorBenchmark neural_operator_synthetic_benchmark();
std::string neural_operator_synthetic_benchmark_json();

} // namespace zandrel::neural::deep

/*
 * Predicts a field one step ahead on the nodes of a graph, and benchmarks that prediction.
 * make_graph_neural_operator validates the smoothing and coordinate scale and picks a backend for
 * csr_diffusion. apply_graph_neural_operator validates its matrices and diffuses each step's row,
 * either in process in f64 or in one accelerator call in f32. It then blends that diffusion with a
 * momentum extrapolation and adds a fixed coordinate pattern and an optional forcing. The JSON
 * entry points serialise results through the record descriptors defined here. The synthetic
 * benchmark builds a small chain graph whose target uses the operator's own formula, and compares
 * the operator with carrying the last row forward.
 */
#include "neural/deep/neural_operator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "neural/deep/operator_kernels.h"
#include "neural/error.h"
#include "json/record.h"

namespace zandrel::neural::deep {

namespace acc = zandrel::accelerator;

namespace {

constexpr double kTwoPi = 6.283185307179586;
// The node count and the CSR entry count must both fit this bound, because the CSR offset and
// index arrays hold u32 values.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// 1 + the sum of |w| over the edges into each node.
std::vector<double> incoming_weight(const std::vector<WeightedEdge>& edges, std::size_t nodes) {
    // Starting every node at 1 makes each normaliser at least 1, so a node with no incoming edges
    // divides by exactly 1 and keeps its own value. Edge targets are not range-checked here; each
    // caller in this file validates them first.
    std::vector<double> q(nodes, 1.0);
    for (const WeightedEdge& e : edges)
        q[e.target] += std::abs(e.weight);
    return q;
}

// Each node starts with its own value and gains source value times weight for every edge into it;
// the sum is then divided by the node's normaliser. Example: x = [4, 2] with one edge 0→1 of
// weight 0.5 gives r[1] = 2 + 2 = 4 and q[1] = 1.5, so node 1 becomes 2.667 while node 0 stays 4.
// Sources are read from x, not r, so edge order affects only summation rounding.
std::vector<double> diffuse_with(std::span<const double> x, const std::vector<WeightedEdge>& edges,
                                 std::span<const double> q) {
    std::vector<double> r(x.begin(), x.end());
    for (const WeightedEdge& e : edges)
        r[e.target] += x[e.source] * e.weight;
    return smoothing_normalisation(r, q);
}

// Every step diffused in one csr_diffusion call over a step-major f32 buffer: one CSR row per target node, a
// self entry first, then the edges into it in the given order, each weight divided by the node's degree.
Rows diffuse_on_accelerator(const acc::BackendSelection& backend, const Rows& field,
                            const std::vector<WeightedEdge>& edges, std::size_t nodes) {
    // These are the same normalisers as the in-process path, so both paths compute one formula and
    // differ only by f32 rounding.
    const std::vector<double> degree = incoming_weight(edges, nodes);
    const std::uint64_t entries = static_cast<std::uint64_t>(nodes) + edges.size();
    // Both checks run before any u32 array is filled, so node indices and the running offsets in
    // indptr cannot wrap.
    if (nodes > kU32Max) throw invalid_argument("operator node index exceeds u32");
    if (entries > kU32Max) throw invalid_argument("operator edge count exceeds u32");
    std::vector<std::uint32_t> indptr(nodes + 1, 0);
    // Counts the edges into each target at position target + 1, ready for the prefix sum below.
    for (const WeightedEdge& e : edges)
        ++indptr[e.target + 1];
    // The prefix sum adds one extra slot per row for the self entry. Example: three nodes and two
    // edges into node 1 give counts [0, 0, 2, 0], then offsets [0, 1, 4, 5], so node 0 owns entry
    // 0, node 1 entries 1 to 3 and node 2 entry 4.
    for (std::size_t v = 0; v < nodes; ++v)
        indptr[v + 1] += indptr[v] + 1;
    std::vector<std::uint32_t> indices(checked_allocation_count<std::uint32_t>(entries));
    std::vector<float> weights(entries);
    // fill holds each row's next free position; the self entry is written first so it leads its
    // row, and the edges follow in input order.
    std::vector<std::uint32_t> fill(indptr.begin(), indptr.end() - 1);
    for (std::size_t v = 0; v < nodes; ++v) {
        indices[fill[v]] = static_cast<std::uint32_t>(v);
        // Dividing every entry, self included, by the node's degree makes the sparse product equal
        // diffuse_with's sum-then-normalise; the max with 1 only guards the division.
        weights[fill[v]++] = static_cast<float>(1.0 / std::max(degree[v], 1.0));
    }
    for (const WeightedEdge& e : edges) {
        indices[fill[e.target]] = static_cast<std::uint32_t>(e.source);
        weights[fill[e.target]++] = static_cast<float>(e.weight / std::max(degree[e.target], 1.0));
    }
    const std::size_t steps = field.size();
    // Every step's row is packed into one step-major f32 buffer so a single accelerator call
    // diffuses them all: step i occupies values[i * nodes] up to values[(i + 1) * nodes].
    std::vector<float> values(
        checked_allocation_count<float>(static_cast<unsigned long long>(steps) * nodes));
    for (std::size_t i = 0; i < steps; ++i) {
        check_interrupt();
        for (std::size_t k = 0; k < nodes; ++k)
            values[i * nodes + k] = static_cast<float>(field[i][k]);
    }
    // The call runs inside with_accelerator_errors, and its output is read back with the same
    // step-major layout as the input.
    const std::vector<float> out = with_accelerator_errors(
        [&] { return acc::csr_diffusion(backend, indptr, indices, weights, 1, values); });
    // Results are widened back to f64, but they keep the f32 rounding that the in-process path
    // does not have.
    Rows diffused(steps, std::vector<double>(nodes));
    for (std::size_t i = 0; i < steps; ++i) {
        check_interrupt();
        for (std::size_t k = 0; k < nodes; ++k)
            diffused[i][k] = static_cast<double>(out[i * nodes + k]);
    }
    return diffused;
}

} // namespace

// The descriptor is built once on first use and then shared; its field names are the keys written
// for each output member.
const json::RecordDesc& json_record(const GraphNeuralOperatorOutput*) {
    using O = GraphNeuralOperatorOutput;
    static const json::RecordDesc desc = json::record("GraphNeuralOperatorOutput")
                                             .field<&O::future_field>("future_field")
                                             .field<&O::residual_field>("residual_field")
                                             .field<&O::uncertainty_field>("uncertainty_field")
                                             .field<&O::metadata>("metadata");
    return desc;
}

// Built once on first use and shared, like the output descriptor above.
const json::RecordDesc& json_record(const NeuralOperatorBenchmark*) {
    using B = NeuralOperatorBenchmark;
    static const json::RecordDesc desc = json::record("NeuralOperatorBenchmark")
                                             .field<&B::operator_rmse>("operator_rmse")
                                             .field<&B::pointwise_mlp_rmse>("pointwise_mlp_rmse")
                                             .field<&B::improvement>("improvement")
                                             .field<&B::metadata>("metadata");
    return desc;
}

GraphNeuralOperator make_graph_neural_operator(const std::optional<std::string>& backend, double smoothing,
                                               double coordinate_scale) {
    // The negated test also rejects NaN. A smoothing of 0 keeps only the momentum term of the
    // blend, and 1 keeps only the diffusion.
    if (!(std::isfinite(smoothing) && smoothing >= 0.0 && smoothing <= 1.0))
        throw invalid_argument("smoothing must be finite and between 0 and 1");
    // coordinate_scale may be zero or negative; zero removes the coordinate pattern entirely.
    if (!std::isfinite(coordinate_scale)) throw invalid_argument("coordinate_scale must be finite");
    GraphNeuralOperator op;
    // An absent backend name becomes "cpu". The selection is made for csr_diffusion, the only
    // accelerator work this operator does.
    op.backend = with_accelerator_errors([&] {
        return acc::select_backend_for_operation(std::string_view(backend ? *backend : std::string("cpu")),
                                                 acc::AcceleratorOperation::CsrDiffusion);
    });
    op.smoothing = smoothing;
    op.coordinate_scale = coordinate_scale;
    return op;
}

// The first row fixes the expected width. Every later row must match it exactly and hold only
// finite values, checked in row order, so the first offending row decides the error.
void validate_named_matrix(const Rows& rows, std::string_view name) {
    const std::string n(name);
    if (rows.empty()) throw invalid_argument(n + " must contain at least one row");
    if (rows.front().empty()) throw invalid_argument(n + " must contain at least one column");
    const std::size_t width = rows.front().size();
    for (const auto& row : rows) {
        if (row.size() != width) throw invalid_argument(n + " must have a fixed width");
        for (double v : row)
            if (!std::isfinite(v)) throw invalid_argument(n + " must contain only finite values");
    }
}

std::vector<double> diffuse_field_row(std::span<const double> row, const std::vector<WeightedEdge>& edges,
                                      std::size_t nodes) {
    // Entries beyond nodes are allowed and ignored, since only the first nodes values are
    // diffused.
    if (row.size() < nodes) throw invalid_argument("operator field row must cover every node");
    for (const WeightedEdge& e : edges)
        if (e.source >= nodes || e.target >= nodes)
            throw invalid_argument("edge source and target must reference field nodes");
    // Normalisers are computed afresh on each call, whereas apply_graph_neural_operator computes
    // them once and reuses them for every step.
    return diffuse_with(row.first(nodes), edges, incoming_weight(edges, nodes));
}

GraphNeuralOperatorOutput apply_graph_neural_operator(const GraphNeuralOperator& op, const Rows& field_values,
                                                      const Rows& coordinates,
                                                      const std::vector<WeightedEdge>& edges,
                                                      const Rows& exogenous_fields) {
    // The node count comes from the field's width, and every other input is checked against it
    // before any diffusion indexes with edge endpoints.
    validate_named_matrix(field_values, "field_values");
    const std::size_t nodes = field_values.front().size();
    const std::size_t steps = field_values.size();
    if (coordinates.size() != nodes)
        throw invalid_argument("coordinates row count must match field node width");
    // Only the first two coordinate columns are used; extra columns are allowed but must still be
    // finite.
    for (const auto& row : coordinates)
        if (row.size() < 2 || !std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); }))
            throw invalid_argument("coordinates must be finite with at least two columns");
    for (const WeightedEdge& e : edges) {
        if (e.source >= nodes || e.target >= nodes)
            throw invalid_argument("edge source and target must reference field nodes");
        if (!std::isfinite(e.weight)) throw invalid_argument("edge weights must be finite");
    }
    // Forcing is optional, and its row count need not match the steps: extra rows are ignored, and
    // steps past its end get no forcing.
    if (!exogenous_fields.empty()) {
        validate_named_matrix(exogenous_fields, "exogenous_fields");
        if (exogenous_fields.front().size() != nodes)
            throw invalid_argument("exogenous_fields node width must match field_values");
    }

    Rows diffused;
    // Work is measured as steps times edges, in 128 bits so the product cannot overflow. With the
    // CPU backend, or with work below kMinimumOffloadWork, the diffusion stays in process in f64.
    const bool in_process = op.backend.selected == "cpu" ||
                            static_cast<unsigned __int128>(steps) * edges.size() < kMinimumOffloadWork;
    if (in_process) {
        // One set of normalisers serves every step because the edges are the same at each step.
        const std::vector<double> q = incoming_weight(edges, nodes);
        diffused.reserve(steps);
        for (const auto& row : field_values) {
            check_interrupt();
            diffused.push_back(diffuse_with(row, edges, q));
        }
    } else {
        diffused = diffuse_on_accelerator(op.backend, field_values, edges, nodes);
    }

    // The coordinate term is the same at every step.
    std::vector<double> pattern(nodes);
    // Example: a node at (0.25, 0) gives sin(pi/2) + 0.25 cos(0) = 1.25, which is then multiplied
    // by coordinate_scale.
    for (std::size_t k = 0; k < nodes; ++k)
        pattern[k] = (std::sin(kTwoPi * coordinates[k][0]) + 0.25 * std::cos(kTwoPi * coordinates[k][1])) *
                     op.coordinate_scale;
    GraphNeuralOperatorOutput out;
    out.future_field.assign(steps, std::vector<double>(nodes));
    out.residual_field.assign(steps, std::vector<double>(nodes));
    out.uncertainty_field.assign(steps, std::vector<double>(nodes));
    for (std::size_t i = 0; i < steps; ++i) {
        check_interrupt();
        const std::vector<double>& cur = field_values[i];
        // At step 0 the previous row is the current one, so the momentum term cur - prev is zero
        // there.
        const std::vector<double>& prev = field_values[i == 0 ? 0 : i - 1];
        const std::vector<double>* forcing = i < exogenous_fields.size() ? &exogenous_fields[i] : nullptr;
        for (std::size_t k = 0; k < nodes; ++k) {
            // Forcing is scaled by 0.05, and a step with no forcing row adds exactly zero.
            const double f = forcing ? 0.05 * (*forcing)[k] : 0.0;
            const double d = diffused[i][k];
            // The prediction extrapolates by the last change and blends that with the diffused
            // value by smoothing, then adds the pattern and forcing. Example: cur 1, prev 0.5,
            // diffused 0.8, smoothing 0.35, no pattern or forcing: 1.5 × 0.65 + 0.8 × 0.35 =
            // 1.255. Regrouping these sums changes the last bits of the result.
            const double future =
                f + ((cur[k] + (cur[k] - prev[k])) * (1.0 - op.smoothing) + d * op.smoothing + pattern[k]);
            out.future_field[i][k] = future;
            // The residual is the predicted change from the current row, 0.255 in the example
            // above.
            out.residual_field[i][k] = future - cur[k];
            // Uncertainty is the distance between the prediction and the pure diffusion, 0.455 in
            // the example. The 1e-9 floor keeps it strictly positive even when the two agree.
            out.uncertainty_field[i][k] = std::abs(future - d) + 0.000000001;
        }
    }
    out.metadata = {
        {"architecture", "spatiotemporal_operator"},
        {"backend_requested", op.backend.requested},
        {"backend_selected", op.backend.selected},
        {"capability_tier", "advanced_experimental"},
        {"model_class", "GraphNeuralOperator"},
        {"outputs", "future_field,residual_field,uncertainty_field"},
    };
    return out;
}

// Example: a = [1, 2] and b = [1, 4] give sqrt(4 / 2) ≈ 1.414. Empty or unequal inputs throw
// rather than divide by zero.
double rmse(std::span<const double> a, std::span<const double> b) {
    if (a.empty() || a.size() != b.size())
        throw invalid_argument("rmse inputs must have the same non-empty length");
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum / static_cast<double>(a.size()));
}

std::string graph_neural_operator_predict_json(const Rows& field_values, const Rows& coordinates,
                                               const std::vector<WeightedEdge>& edges, double smoothing,
                                               double coordinate_scale, const Rows& exogenous_fields,
                                               const std::optional<std::string>& backend) {
    // Operator settings are validated before any matrix, so a bad smoothing is reported ahead of a
    // bad field.
    const GraphNeuralOperator op = make_graph_neural_operator(backend, smoothing, coordinate_scale);
    return json::write_text(
        apply_graph_neural_operator(op, field_values, coordinates, edges, exogenous_fields),
        json::Layout::Compact);
}

NeuralOperatorBenchmark neural_operator_synthetic_benchmark() {
    constexpr std::size_t kNodes = 16, kSteps = 4;
    Rows coordinates(kNodes), field(kSteps, std::vector<double>(kNodes));
    // Nodes sit at x = k/15 from 0 to 1, with y a sine of x. Each step raises the whole field by
    // 0.15 on top of a fixed spatial shape.
    for (std::size_t k = 0; k < kNodes; ++k) {
        const double s = std::sin(kTwoPi * static_cast<double>(k) / 15.0);
        coordinates[k] = {static_cast<double>(k) / 15.0, s};
        for (std::size_t j = 0; j < kSteps; ++j)
            field[j][k] = s + 0.15 * static_cast<double>(j) +
                          0.1 * std::cos(12.566370614359172 * static_cast<double>(k) / 15.0);
    }
    std::vector<WeightedEdge> edges;
    // A chain of 16 nodes with unit-weight edges both ways between neighbours, so interior nodes
    // get normaliser 3 and the two end nodes 2.
    for (std::uint64_t i = 0; i < 15; ++i) {
        edges.push_back({i, i + 1, 1.0});
        edges.push_back({i + 1, i, 1.0});
    }
    const Rows exogenous(kSteps, std::vector<double>(kNodes, 0.2));
    const GraphNeuralOperator op = make_graph_neural_operator(std::string("cpu"), 0.35, 0.08);
    const GraphNeuralOperatorOutput out =
        apply_graph_neural_operator(op, field, coordinates, edges, exogenous);
    // field[3] and field[2] are the last two of the four steps, the same rows that the operator's
    // step 3 prediction used as current and previous.
    const std::vector<double>& last = field[3];
    const std::vector<double> smoothed = diffuse_field_row(last, edges, kNodes);
    const std::vector<double> target = synthetic_operator_target(last, field[2], smoothed, coordinates, 0);
    NeuralOperatorBenchmark report;
    report.operator_rmse = rmse(out.future_field[3], target);
    // The baseline predicts the last row unchanged. improvement is positive when the operator
    // lands closer to the target than that baseline does.
    report.pointwise_mlp_rmse = rmse(last, target);
    report.improvement = report.pointwise_mlp_rmse - report.operator_rmse;
    report.metadata = {{"baseline", "pointwise_mlp_proxy"},
                       {"benchmark", "smooth_field_transfer"},
                       {"capability_tier", "advanced_experimental"}};
    return report;
}

// Serialised compactly through the NeuralOperatorBenchmark record descriptor above.
std::string neural_operator_synthetic_benchmark_json() {
    return json::write_text(neural_operator_synthetic_benchmark(), json::Layout::Compact);
}

} // namespace zandrel::neural::deep

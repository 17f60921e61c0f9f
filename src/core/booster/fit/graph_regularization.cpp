/*
 * Validates and builds CSR graphs, derives the node degrees a laplacian needs, and runs the two
 * graph computations the booster uses: the energy behind the split penalty and Jacobi smoothing of
 * values. from_edges gathers edges per source row, sorts each row and goes through make, so every
 * graph it builds has passed check_csr_graph. Graphs arriving any other way are checked again by
 * energy and smoothing before they index arrays. Long loops charge an InterruptBudget or run in
 * checked slices, so a large graph can be interrupted. Smoothing may hand each step's neighbour
 * sums to an accelerator backend in single precision, then finishes the step in double.
 */
#include "core/booster/fit/graph_regularization.h"

#include "accelerator/backend.h"
#include "accelerator/kernels.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/booster/objective/numeric_kernels.h"
#include "core/data/checked_loops.h"
#include "core/error.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zandrel::core {
namespace {

// !(w < 0.0) also accepts -0.0, and isfinite has already ruled out NaN and infinities.
bool finite_non_negative(double w) {
    return std::isfinite(w) && !(w < 0.0);
}

void check_values(const CsrGraph& graph, std::span<const double> values) {
    if (values.size() != graph.node_count) raise_invalid_input("graph value count must match node_count");
    for_each_checked(values, [](double v) {
        if (!std::isfinite(v)) raise_invalid_input("graph values must be finite");
    });
}

std::string count_text(std::uint64_t a, std::uint64_t b, std::string_view what) {
    return std::string(what) + " node_count " + std::to_string(a) + " must match training row count " +
           std::to_string(b);
}

} // namespace

void check_csr_graph(const CsrGraph& g) {
    if (g.node_count == 0) raise_invalid_input("graph must contain at least one node");
    // For an empty indptr the subtraction wraps around, and the empty() test rejects it
    // regardless. This guarantees that front() and back() below are read only on a non-empty
    // vector.
    if (g.indptr.size() - 1 != g.node_count || g.indptr.empty())
        raise_invalid_input("CSR indptr length must equal node_count + 1");
    if (g.indptr.front() != 0 || g.indptr.back() != g.indices.size())
        raise_invalid_input("CSR indptr must start at 0 and end at edge count");
    if (g.weights.size() != g.indices.size())
        raise_invalid_input("CSR indices and weights must have the same length");
    // Starts at 1 so each entry is compared with the one before it. Together with the first entry
    // being 0 and the last equalling the edge count, this keeps every row's range inside indices
    // and weights.
    for_checked_slices(1, g.indptr.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (g.indptr[i] < g.indptr[i - 1]) raise_invalid_input("CSR indptr must be non-decreasing");
    });
    for_each_checked(g.indices, [&](std::uint64_t j) {
        if (j >= g.node_count) raise_invalid_input("CSR edge index out of node range");
    });
    for_each_checked(g.weights, [](double w) {
        if (!finite_non_negative(w)) raise_invalid_input("CSR weights must be finite and non-negative");
    });
}

CsrGraph CsrGraph::make(std::uint64_t node_count, std::vector<std::uint64_t> indptr,
                        std::vector<std::uint64_t> indices, std::vector<double> weights) {
    CsrGraph g{node_count, std::move(indptr), std::move(indices), std::move(weights)};
    check_csr_graph(g);
    return g;
}

CsrGraph CsrGraph::from_edges(std::uint64_t node_count,
                              std::span<const std::tuple<std::uint64_t, std::uint64_t, double>> edges) {
    // Every edge is validated before any row is filled, so a bad edge throws before any work is
    // done.
    for_each_checked(edges, [&](const auto& edge) {
        const auto& [source, target, weight] = edge;
        if (!finite_non_negative(weight) || source >= node_count || target >= node_count)
            raise_invalid_input("graph edges must reference valid nodes with finite non-negative weights");
    });
    std::vector<std::vector<std::pair<std::uint64_t, double>>> rows(node_count);
    for_each_checked(edges, [&](const auto& edge) {
        const auto& [source, target, weight] = edge;
        // Zero-weight edges are dropped here. Repeated (source, target) pairs are kept as separate
        // entries.
        if (weight > 0.0) rows[source].emplace_back(target, weight);
    });
    std::vector<std::uint64_t> indptr{0};
    std::vector<std::uint64_t> indices;
    std::vector<double> weights;
    InterruptBudget budget;
    for (auto& row : rows) {
        budget.spend(1 + 4 * row.size());
        // The stable sort keeps repeated targets in input order. The budget charges 4 units per
        // entry to cover the sort.
        checked_stable_sort(row, [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [target, weight] : row) {
            indices.push_back(target);
            weights.push_back(weight);
        }
        indptr.push_back(indices.size());
    }
    // make checks the built graph again, and a node_count of 0 is refused there.
    return make(node_count, std::move(indptr), std::move(indices), std::move(weights));
}

std::vector<std::pair<std::uint64_t, double>> CsrGraph::neighbors(std::uint64_t node) const {
    // Tolerates a graph that never passed the checks: the loop stops at the end of indices or
    // weights instead of reading past it.
    if (node >= node_count || node + 1 >= indptr.size()) raise_invalid_input("node index out of graph range");
    std::vector<std::pair<std::uint64_t, double>> out;
    for (std::uint64_t k = indptr[node]; k < indptr[node + 1] && k < indices.size() && k < weights.size();
         ++k)
        out.emplace_back(indices[k], weights[k]);
    return out;
}

GraphLaplacian GraphLaplacian::of(CsrGraph graph) {
    // Degrees are summed from the copy held inside, so the laplacian owns its graph.
    GraphLaplacian l{std::move(graph), {}};
    const CsrGraph& g = l.graph;
    l.degrees.assign(g.node_count, 0.0);
    InterruptBudget budget;
    for (std::uint64_t i = 0; i < g.node_count && i + 1 < g.indptr.size(); ++i) {
        // min keeps the charge from wrapping when an unchecked indptr decreases; such a row then
        // adds nothing to its degree.
        budget.spend(1 + g.indptr[i + 1] - std::min(g.indptr[i], g.indptr[i + 1]));
        for (std::uint64_t k = g.indptr[i]; k < g.indptr[i + 1] && k < g.weights.size(); ++k)
            l.degrees[i] += g.weights[k];
    }
    return l;
}

double GraphLaplacian::energy(std::span<const double> values) const {
    // Values are checked against node_count before the structure is checked, so every index used
    // below is in range.
    check_values(graph, values);
    check_csr_graph(graph);
    double sum = 0.0;
    InterruptBudget budget;
    for (std::uint64_t i = 0; i < graph.node_count; ++i) {
        budget.spend(1 + graph.indptr[i + 1] - graph.indptr[i]);
        for (std::uint64_t k = graph.indptr[i]; k < graph.indptr[i + 1]; ++k) {
            const double d = values[i] - values[graph.indices[k]];
            sum += graph.weights[k] * (d * d);
        }
    }
    // Each undirected edge is stored in both rows, so halving counts it once. E.g. nodes 0 and 1
    // joined with weight 2 both ways, with values 1 and 3, give 0.5 × (2·4 + 2·4) = 8.
    return 0.5 * sum;
}

double GraphSplitRegularization::penalty(std::span<const double> values) const {
    if (values.size() != graph.node_count)
        raise_invalid_input(count_text(graph.node_count, values.size(), "graph split regularization"));
    if (!finite_non_negative(lambda))
        raise_invalid_input("graph split regularization lambda must be finite and non-negative");
    if (lambda == 0.0) return 0.0;
    // The energy needs no degrees, so the graph is not copied into a laplacian.
    const GraphLaplacian view{graph, {}};
    return lambda * view.energy(values);
}

GraphLeafSmoothing GraphLeafSmoothing::make(CsrGraph graph, std::uint64_t iterations, double lambda) {
    if (!finite_non_negative(lambda))
        raise_invalid_input("graph leaf smoothing lambda must be finite and non-negative");
    // The graph's structure is not checked here; smooth_tree_leaves checks it when smoothing
    // actually runs.
    return {std::move(graph), lambda, iterations};
}

void GraphLeafSmoothing::validate(std::size_t training_rows) const {
    if (graph.node_count != training_rows)
        raise_invalid_input(count_text(graph.node_count, training_rows, "graph leaf smoothing"));
    if (!finite_non_negative(lambda))
        raise_invalid_input("graph leaf smoothing lambda must be finite and non-negative");
}

// Each step solves row j of (I + lambda(D - W))x = y for x_j while the neighbours keep the
// previous step's values.
std::vector<double> smooth_graph_values(double lambda, std::uint64_t iterations, std::span<const double> y,
                                        const GraphLaplacian& laplacian,
                                        std::optional<std::string_view> backend) {
    const CsrGraph& g = laplacian.graph;
    check_values(g, y);
    if (!finite_non_negative(lambda))
        raise_invalid_input("graph smoothing lambda must be finite and non-negative");
    std::vector<double> x(y.begin(), y.end());
    // y is copied first, so lambda 0 or zero iterations returns the input as is, without checking
    // the structure.
    if (lambda == 0.0 || iterations == 0) return x;
    check_csr_graph(g);
    if (laplacian.degrees.size() != g.node_count)
        raise_invalid_input("graph value count must match node_count");

    accelerator::BackendSelection selection;
    // Backend errors are raised again as invalid-input errors with the same message.
    try {
        selection = accelerator::select_backend_for_operation(
            backend, accelerator::AcceleratorOperation::CsrDiffusion);
    } catch (const zandrel::Error& e) {
        raise_invalid_input(e.what());
    }
    const std::uint64_t edges = g.edge_count();
    // edges × iterations could wrap around, and a product that overflows is surely past the
    // threshold, so it counts as large. E.g. 1000 edges and 16 iterations give 16000, so the CPU
    // runs; 17 iterations reach 17000 and go to the accelerator.
    const bool overflow = edges != 0 && iterations > std::numeric_limits<std::uint64_t>::max() / edges;
    const bool accelerate = selection.selected != "cpu" && (overflow || edges * iterations >= 16384);

    std::vector<std::uint32_t> indptr32, indices32;
    std::vector<float> weights32, x32;
    if (accelerate) {
        // Narrowed once before the loop because the structure stays fixed across steps. Weights
        // and values become float, so accelerated sums carry single precision.
        indptr32 = narrow_csr_indices(g.indptr);
        indices32 = narrow_csr_indices(g.indices);
        weights32.assign(g.weights.begin(), g.weights.end());
    }
    std::vector<double> next(x.size());
    std::vector<double> sums(x.size());
    for (std::uint64_t it = 0; it < iterations; ++it) {
        check_interrupt();
        if (accelerate) {
            // x is converted to float again on each step because it changes every iteration.
            x32.assign(x.begin(), x.end());
            std::vector<float> s;
            try {
                s = accelerator::csr_diffusion(selection, indptr32, indices32, weights32, 1, x32);
            } catch (const zandrel::Error& e) {
                raise_invalid_input(e.what());
            }
            for_checked_slices(0, sums.size(), [&](std::size_t begin, std::size_t end) {
                for (std::size_t j = begin; j < end; ++j)
                    sums[j] = j < s.size() ? static_cast<double>(s[j]) : 0.0;
            });
        } else {
            InterruptBudget budget;
            for (std::uint64_t j = 0; j < g.node_count; ++j) {
                budget.spend(1 + g.indptr[j + 1] - g.indptr[j]);
                double s = 0.0;
                for (std::uint64_t k = g.indptr[j]; k < g.indptr[j + 1]; ++k)
                    s += g.weights[k] * x[g.indices[k]];
                sums[j] = s;
            }
        }
        for_checked_slices(0, x.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < end; ++j) {
                const double d = laplacian.degrees[j];
                // A node with no positive weight keeps its current value, which starts as y_j, so
                // isolated nodes stay at their input. E.g. lambda 1, degree 2, neighbour sum 6 and
                // y 0 give (6 + 0) / 3 = 2.
                next[j] = d <= 0.0 ? x[j] : (lambda * sums[j] + y[j]) / (lambda * d + 1.0);
            }
        });
        // next is fully rewritten on every step before the swap, so x only ever holds the latest
        // step.
        x.swap(next);
    }
    return x;
}

} // namespace zandrel::core

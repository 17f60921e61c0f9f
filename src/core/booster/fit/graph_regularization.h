// A weighted graph over the training rows and its two uses by the booster: a split penalty for giving
// connected rows different leaf values, and Jacobi smoothing of values along the graph.
// Records read from JSON are taken unchanged; every routine that walks a graph checks its structure first,
// so a malformed graph is refused with the constructor's message instead of being read out of bounds.
#pragma once

#include "json/fwd.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace zandrel::core {

// Row i's edges are positions indptr[i] .. indptr[i + 1] of `indices` and `weights`. An undirected graph
// stores each edge in both rows.
struct CsrGraph {
    std::uint64_t node_count = 0;
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint64_t> indices;
    std::vector<double> weights;

    friend bool operator==(const CsrGraph&, const CsrGraph&) = default;

    // Checks the structure and weights; throws CoreError with the first broken rule.
    static CsrGraph make(std::uint64_t node_count, std::vector<std::uint64_t> indptr,
                         std::vector<std::uint64_t> indices, std::vector<double> weights);
    // (source, target, weight) edges; weight-0 edges dropped, each row sorted stably by target.
    static CsrGraph from_edges(std::uint64_t node_count,
                               std::span<const std::tuple<std::uint64_t, std::uint64_t, double>> edges);
    std::vector<std::pair<std::uint64_t, double>> neighbors(std::uint64_t node) const;
    std::size_t edge_count() const noexcept { return indices.size(); }
};

// The same checks as CsrGraph::make on a graph that already exists (one read from JSON).
void check_csr_graph(const CsrGraph& graph);

struct GraphLaplacian {
    CsrGraph graph;
    std::vector<double> degrees; // per node, its row's weights summed in entry order

    static GraphLaplacian of(CsrGraph graph);
    // 0.5 x sum over stored edges (i, j) of w * (v_i - v_j)^2.
    double energy(std::span<const double> values) const;
};

struct GraphSplitRegularization {
    CsrGraph graph;
    double lambda = 0.0;

    friend bool operator==(const GraphSplitRegularization&, const GraphSplitRegularization&) = default;

    // lambda x the graph energy of per-row predictions; 0 for lambda 0 without looking at the values.
    double penalty(std::span<const double> values) const;
};

struct GraphLeafSmoothing {
    CsrGraph graph;
    double lambda = 0.0;
    std::uint64_t iterations = 0;

    friend bool operator==(const GraphLeafSmoothing&, const GraphLeafSmoothing&) = default;

    static GraphLeafSmoothing make(CsrGraph graph, std::uint64_t iterations, double lambda);
    void validate(std::size_t training_rows) const;
};

// `iterations` Jacobi steps towards (I + lambda (D - W)) x = y. Runs on the accelerator only when one other
// than "cpu" is selected and edges x iterations reaches 16384; an absent backend name asks for "auto".
std::vector<double> smooth_graph_values(double lambda, std::uint64_t iterations,
                                        std::span<const double> values, const GraphLaplacian& laplacian,
                                        std::optional<std::string_view> backend = std::nullopt);

const json::RecordDesc& json_record(const CsrGraph*);
const json::RecordDesc& json_record(const GraphSplitRegularization*);
const json::RecordDesc& json_record(const GraphLeafSmoothing*);

} // namespace zandrel::core

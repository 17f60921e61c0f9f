// The homogeneous GraphSAGE encoder: a directed graph over nodes with fixed-width feature rows, seeded layers
// that mix a node's own row with the mean of its neighbours' rows, unsupervised training with negative
// sampling, encoding, and the JSON artifact.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "accelerator/backend.h"
#include "neural/graph/graphsage_artifact.h"
#include "json/fwd.h"

namespace zandrel::neural {

// Rows of 32-bit floats back to back; row r is values[offsets[r], offsets[r + 1]). Rows may differ in width
// until a model checks them.
struct FloatRows {
    std::vector<float> values;
    std::vector<std::uint64_t> offsets{0};

    std::size_t size() const { return offsets.size() - 1; }
    std::uint64_t width(std::size_t r) const { return offsets[r + 1] - offsets[r]; }
    void push_row(std::span<const float> row) {
        values.insert(values.end(), row.begin(), row.end());
        offsets.push_back(values.size());
    }
};

// A dense row-major block: rows x cols.
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> values;

    float* row(std::size_t r) { return values.data() + r * cols; }
    const float* row(std::size_t r) const { return values.data() + r * cols; }
};

// One ascending list of node ids per node, stored back to back.
struct NeighborLists {
    std::vector<std::uint64_t> offsets{0};
    std::vector<std::uint64_t> ids;

    std::size_t size() const { return offsets.size() - 1; }
    std::span<const std::uint64_t> list(std::size_t v) const {
        return {ids.data() + offsets[v], ids.data() + offsets[v + 1]};
    }
    bool operator==(const NeighborLists&) const = default;
};

// Every node's list with the node itself added at its ascending place.
NeighborLists with_self_loops(const NeighborLists& lists);

struct GraphSageGraph {
    std::uint64_t node_count = 0;
    NeighborLists neighbors; // targets of each node's edges, ascending, without repeats
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges; // as given: order, repeats and self edges

    static GraphSageGraph create(std::uint64_t node_count,
                                 std::vector<std::pair<std::uint64_t, std::uint64_t>> edges);
};

void validate_hidden_dims(std::span<const std::uint64_t> hidden_dims);
void check_graphsage_backend(const accelerator::BackendSelection& backend);
// The operation set a GraphSAGE backend must implement: dense, csr_diffusion, csr_diffusion_backward.
std::span<const accelerator::AcceleratorOperation> graphsage_operations();

struct GraphSageEncoder {
    GraphSageConfig config;
    std::vector<GraphSageLayer> layers;
    std::vector<float> loss_curve;
    std::optional<NeighborLists> training_neighbors;
    std::uint64_t input_dim = 0;
    std::uint64_t output_dim = 0;

    // The untrained encoder with seeded weights.
    static GraphSageEncoder create(GraphSageConfig config, std::uint64_t input_dim);

    // Trains in place and returns the embeddings of the trained encoder.
    Matrix fit(const GraphSageGraph& graph, const FloatRows& features);
    Matrix encode_graph(const GraphSageGraph& graph, const FloatRows& features) const;
    Matrix encode(const FloatRows& features) const;

    GraphSageEncoderArtifact to_artifact() const;
    std::string to_artifact_json() const;
    static GraphSageEncoder from_artifact(GraphSageEncoderArtifact artifact);
    void save_artifact_json(const std::string& path) const;
    static GraphSageEncoder load_artifact_json(const std::string& path);
};

// What a forward pass records per layer for training.
struct LayerCache {
    Matrix neighbor_mean;
    Matrix pre_activation;
};

struct ForwardOutput {
    std::vector<Matrix> activations; // the features, then each layer's rectified output
    std::vector<LayerCache> caches;
};

ForwardOutput graphsage_forward(const Matrix& features, std::span<const GraphSageLayer> layers,
                                const NeighborLists& aggregation,
                                const accelerator::BackendSelection& backend);

} // namespace zandrel::neural

// The relation-aware GraphSAGE encoder: directed edges carry a relation id, and every layer mixes a node's
// own row with one neighbour mean per relation, each through its own weight matrix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "neural/graph/graphsage.h"
#include "neural/graph/graphsage_artifact.h"

namespace zandrel::neural {

inline constexpr std::uint64_t kHeteroDefaultSeed = 944113506060168831ull; // 0x0D1A2A3B4C5D6E7F

struct HeteroTypedEdge {
    std::uint64_t source = 0;
    std::uint64_t target = 0;
    std::uint64_t relation = 0;
};

// Per node, relation_count lists: list (v, r) is lists.list(v * relation_count + r).
struct RelationLists {
    std::uint64_t relation_count = 0;
    NeighborLists lists;

    std::size_t node_count() const { return relation_count == 0 ? 0 : lists.size() / relation_count; }
    std::span<const std::uint64_t> list(std::size_t v, std::size_t r) const {
        return lists.list(v * relation_count + r);
    }
    // Every node with relation_count empty lists.
    static RelationLists empty(std::size_t node_count, std::uint64_t relation_count);
};

struct HeteroGraph {
    std::uint64_t node_count = 0;
    std::uint64_t relation_count = 0;
    RelationLists relation_neighbors; // targets of v's edges of relation r, ascending, without repeats
    std::vector<HeteroTypedEdge> edges;

    static HeteroGraph create(std::uint64_t node_count, std::uint64_t relation_count,
                              std::vector<HeteroTypedEdge> edges);
};

HeteroGraphSageConfig hetero_graphsage_defaults();

struct HeteroLayerCache {
    Matrix input;
    Matrix relation_means; // n rows of R * in: relation 0 first
    Matrix pre_activation;
};

struct HeteroForwardOutput {
    std::vector<Matrix> activations;
    std::vector<HeteroLayerCache> caches;
};

HeteroForwardOutput hetero_forward(const Matrix& features, std::span<const HeteroGraphSageLayer> layers,
                                   const RelationLists& lists, const accelerator::BackendSelection& backend);

struct HeteroGraphSageEncoder {
    HeteroGraphSageConfig config;
    std::vector<HeteroGraphSageLayer> layers;
    std::vector<float> loss_curve;
    std::optional<RelationLists> training_neighbors;
    std::uint64_t input_dim = 0;
    std::uint64_t output_dim = 0;
    std::uint64_t relation_count = 0;

    static HeteroGraphSageEncoder create(HeteroGraphSageConfig config, std::uint64_t input_dim,
                                         std::uint64_t relation_count);

    Matrix fit(const HeteroGraph& graph, const FloatRows& features);
    Matrix encode_graph(const HeteroGraph& graph, const FloatRows& features) const;
    Matrix encode(const FloatRows& features) const;

    HeteroGraphSageEncoderArtifact to_model_artifact() const;
    GraphSageEncoderArtifact to_artifact() const;
    std::string to_artifact_json() const;
    static HeteroGraphSageEncoder from_model_artifact(HeteroGraphSageEncoderArtifact model);
    static HeteroGraphSageEncoder from_artifact(GraphSageEncoderArtifact artifact);
    void save_artifact_json(const std::string& path) const;
    static HeteroGraphSageEncoder load_artifact_json(const std::string& path);
};

} // namespace zandrel::neural

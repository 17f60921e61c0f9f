// The HinSAGE encoder: typed nodes, relations declared by (source type, relation, target type) triples,
// optional per-relation neighbour caps, and a relation-aware GraphSAGE encoder inside that does the learning.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "neural/graph/hetero_graphsage.h"

namespace zandrel::neural {

inline constexpr std::uint64_t kHinSageDefaultSeed = 11609406442174222900ull; // 0xA11CE5A65EED1234

using EdgeTypeTriple = std::array<std::uint64_t, 3>; // source node type, relation id, target node type

struct HinSageGraph {
    std::vector<std::uint64_t> node_types;
    std::uint64_t node_type_count = 0;
    std::uint64_t relation_count = 0;
    std::vector<EdgeTypeTriple> edge_type_triples;
    std::vector<HeteroTypedEdge> edges;
    std::uint64_t node_count = 0;

    static HinSageGraph create(std::vector<std::uint64_t> node_types, std::uint64_t node_type_count,
                               std::uint64_t relation_count, std::vector<EdgeTypeTriple> edge_type_triples,
                               std::vector<HeteroTypedEdge> edges);
};

HinSageConfig hinsage_defaults();

// The graph the inner encoder works on; with caps, only the smallest `cap` distinct targets of every
// (node, relation) stay.
HeteroGraph build_relation_graph(const HinSageGraph& graph,
                                 const std::vector<std::uint64_t>& neighbor_samples);

struct HinSageEncoder {
    HinSageConfig config;
    std::vector<EdgeTypeTriple> edge_type_triples;
    HeteroGraphSageEncoder inner;
    std::uint64_t node_type_count = 0;
    std::uint64_t relation_count = 0;

    static HinSageEncoder create(HinSageConfig config, std::uint64_t input_dim, std::uint64_t node_type_count,
                                 std::vector<EdgeTypeTriple> edge_type_triples);

    void check_graph(const HinSageGraph& graph) const;
    Matrix fit(const HinSageGraph& graph, const FloatRows& features);
    Matrix encode_graph(const HinSageGraph& graph, const FloatRows& features) const;
    Matrix encode(const FloatRows& features) const { return inner.encode(features); }
    // Per pair (s, t): row s, row t, |row s - row t|, row s * row t.
    static Matrix link_embeddings(const FloatRows& rows,
                                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs);

    GraphSageEncoderArtifact to_artifact() const;
    std::string to_artifact_json() const;
    static HinSageEncoder from_artifact(GraphSageEncoderArtifact artifact);
    void save_artifact_json(const std::string& path) const;
    static HinSageEncoder load_artifact_json(const std::string& path);
};

} // namespace zandrel::neural

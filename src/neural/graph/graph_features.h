// Directed-flow utilities: per-node directional features from a weighted, time-stamped edge list and node
// embeddings; a check of a directed metapath against a typed schema; and the rewriting of every edge through
// a (source, target) pair node.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "neural/graph/graphsage.h"

namespace zandrel::neural {

struct DirectionalFeatures {
    Matrix rows;                    // one row per node, one column per selected feature
    std::vector<std::string> names; // the selected prefixed names, in column order
};

// Fails with InvalidArgument (or InvalidRowCount when the embedding rows do not match node_count).
DirectionalFeatures compute_directional_features(
    std::uint64_t node_count, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges,
    const FloatRows& embeddings, const std::optional<std::vector<float>>& edge_weights,
    const std::optional<std::vector<float>>& edge_timestamps, const std::string& feature_prefix,
    const std::vector<std::string>& requested_features, const std::optional<std::string>& backend);

using TextTriple = std::array<std::string, 3>;

// steps: node type, relation, node type, ...; edge_types: (source type, relation, target type).
void validate_directed_metapath(const std::vector<std::string>& steps,
                                const std::vector<TextTriple>& edge_types);

struct PairNodeGraph {
    std::vector<TextTriple> edges; // (source, target, relation)
    std::vector<std::string> pair_nodes;
};

// edges: (source, target, relation).
PairNodeGraph materialize_source_target_pair_nodes(const std::vector<TextTriple>& edges,
                                                   const std::string& source_to_pair_relation,
                                                   const std::string& pair_to_target_relation,
                                                   const std::string& pair_node_prefix,
                                                   bool include_original_edges);

} // namespace zandrel::neural

// The node2vec encoder: seeded biased second-order random walks over a weighted directed graph, skip-gram
// pairs cut from them, two embedding tables trained with negative sampling (in process, or as scalar graphs
// on an accelerator), and the JSON artifact.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accelerator/backend.h"
#include "neural/graph/graphsage.h"
#include "json/fwd.h"

namespace zandrel::neural {

inline constexpr std::uint64_t kNode2VecDefaultSeed = 11723646991005258292ull; // 0xA2B2C2D2E2F21234
inline constexpr std::string_view kNode2VecArtifactType = "zandrel.neural.node2vec_encoder";
inline constexpr std::uint32_t kNode2VecArtifactVersion = 1;
// Seeds of the walk states and of the training state, xored into the configured seed.
inline constexpr std::uint64_t kWalkSeedMask = 0xC0FFEE77D15A5EEDull;
inline constexpr std::uint64_t kTrainingSeedMask = 0x5EED5EEDull;

struct Node2VecConfig {
    std::uint64_t dim = 16;
    std::uint64_t walk_length = 16;
    std::uint64_t walks_per_node = 8;
    std::uint64_t window_size = 5;
    std::uint64_t epochs = 3;
    float learning_rate = 0.025f;
    float min_learning_rate = 0.0001f;
    std::uint64_t negative_samples = 5;
    float p = 1.0f;
    float q = 1.0f;
    std::uint64_t seed = kNode2VecDefaultSeed;
    float l2_regularization = 0.0f;
    bool normalize = true;

    // Each test is the plain comparison, so NaN settings pass.
    void validate() const;
    bool operator==(const Node2VecConfig&) const = default;
};

using EdgeList = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// One weight per edge: the given ones after their checks, or 1.0 each.
std::vector<float> resolve_edge_weights(std::size_t edge_count,
                                        const std::optional<std::vector<float>>& weights);

// The walk graph: per node its outgoing edges of non-zero weight in input order (repeats and self loops
// kept), and its neighbours in either direction as an ascending list without repeats.
struct Node2VecGraph {
    std::uint64_t node_count = 0;
    std::vector<std::uint64_t> out_offsets;
    std::vector<std::uint64_t> out_targets;
    std::vector<float> out_weights;
    NeighborLists neighbors;

    std::size_t out_begin(std::uint64_t v) const { return out_offsets[v]; }
    std::size_t out_end(std::uint64_t v) const { return out_offsets[v + 1]; }
    bool adjacent(std::uint64_t a, std::uint64_t b) const;

    static Node2VecGraph build(std::uint64_t node_count, const EdgeList& edges,
                               std::span<const float> weights);
};

// Vose's alias method. `assign` rebuilds in place, reusing its storage, so a walk step allocates nothing once
// the sampler has grown to the largest out-degree.
struct AliasSampler {
    std::vector<float> probabilities;
    std::vector<std::uint64_t> aliases;

    static AliasSampler create(std::span<const float> weights);
    void assign(std::span<const float> weights);
    std::uint64_t sample(std::uint64_t z1, std::uint64_t z2) const;

private:
    std::vector<float> scaled_;
    std::vector<std::uint64_t> small_;
    std::vector<std::uint64_t> large_;
};

// The biased weights of the steps from `cur`, the walk having come from `prev` (none for the first step).
void transition_weights(const Node2VecGraph& graph, const Node2VecConfig& config,
                        std::optional<std::uint64_t> prev, std::uint64_t cur, std::vector<float>& out);

// Walk number k: starts at k mod node_count, at most walk_length nodes.
std::vector<std::uint64_t> generate_walk(const Node2VecGraph& graph, const Node2VecConfig& config,
                                         std::uint64_t k);

// All node_count * walks_per_node walks in index order, back to back (walk i is ids[offsets[i],
// offsets[i+1])). The walks run on the worker pool; the result does not depend on its size.
NeighborLists generate_walks(const Node2VecGraph& graph, const Node2VecConfig& config);

// Work from which a backend other than "cpu" trains the scalar-graph way.
bool node2vec_offloads(const accelerator::BackendSelection& backend, std::uint64_t work);

// One logistic step of the in-process engine on node row u (width d) and context row v; returns the loss
// term.
float node2vec_update(float* u, float* v, std::size_t d, float label, float lr, float l2_regularization);

struct Node2VecEncoder {
    Node2VecConfig config;
    accelerator::BackendSelection backend;
    Matrix embeddings;
    Matrix context_embeddings;
    std::vector<float> loss_curve;

    // Validates the settings and selects the backend for scalar-graph training (none: the automatic choice).
    static Node2VecEncoder create(Node2VecConfig config, std::optional<std::string_view> backend_name);

    std::uint64_t node_count() const { return embeddings.rows; }
    // Trains fresh tables and replaces the encoder's only when every step succeeded; returns the embeddings.
    Matrix fit(std::uint64_t node_count, const EdgeList& edges,
               const std::optional<std::vector<float>>& weights);
    Matrix encode() const;

    std::string to_artifact_json() const;
    void save_artifact_json(const std::string& path) const;
    static Node2VecEncoder load_artifact_json(const std::string& path);
};

struct Node2VecEncoderArtifact {
    std::string artifact_type;
    std::uint32_t artifact_version = 0;
    std::uint64_t node_count = 0;
    std::uint64_t output_dim = 0;
    Node2VecConfig config;
    std::vector<std::vector<float>> embeddings;
    std::vector<float> loss_curve;
    std::optional<accelerator::BackendSelection> backend;
    bool operator==(const Node2VecEncoderArtifact&) const = default;
};

const json::RecordDesc& json_record(const Node2VecConfig*);
const json::RecordDesc& json_record(const Node2VecEncoderArtifact*);

Node2VecEncoderArtifact to_artifact(const Node2VecEncoder& encoder);
Node2VecEncoder from_artifact(Node2VecEncoderArtifact artifact);
// Pretty JSON text; writer failures are NeuralError Json.
std::string node2vec_artifact_to_json(const Node2VecEncoderArtifact& artifact);
// A whole document; reader failures are NeuralError Json.
Node2VecEncoderArtifact node2vec_artifact_from_json(std::string_view text);

} // namespace zandrel::neural

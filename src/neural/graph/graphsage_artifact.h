// The settings, layers and artifact records of the three GraphSAGE encoders (homogeneous, relation-aware and
// HinSAGE), and the JSON document they share: {"artifact_type", "artifact_version", "model"} with `model`
// tagged by its "kind".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "accelerator/backend.h"
#include "json/fwd.h"

namespace zandrel::neural {

inline constexpr std::string_view kGraphSageArtifactType = "zandrel.neural.graphsage_encoder";
inline constexpr std::uint32_t kGraphSageArtifactVersion = 1;
inline constexpr std::uint64_t kGraphSageDefaultSeed = 6491827049810084062ull; // 0x5A179A4E7F33C0DE

struct GraphSageConfig {
    std::vector<std::uint64_t> hidden_dims{16};
    std::uint64_t epochs = 20;
    float learning_rate = 0.05f;
    std::uint64_t negative_samples = 4;
    std::uint64_t seed = kGraphSageDefaultSeed;
    bool add_self_loop = true;
    float l2_regularization = 1e-5f;
    accelerator::BackendSelection backend;

    // The defaults above with the automatic backend choice.
    static GraphSageConfig defaults();
    bool operator==(const GraphSageConfig&) const = default;
};

struct HeteroGraphSageConfig {
    std::vector<std::uint64_t> hidden_dims;
    std::uint64_t epochs = 0;
    float learning_rate = 0.0f;
    std::uint64_t negative_samples = 0;
    std::uint64_t seed = 0;
    float l2_regularization = 0.0f;
    accelerator::BackendSelection backend;
    bool operator==(const HeteroGraphSageConfig&) const = default;
};

struct HinSageConfig {
    std::vector<std::uint64_t> hidden_dims;
    std::uint64_t epochs = 0;
    float learning_rate = 0.0f;
    std::uint64_t negative_samples = 0;
    std::uint64_t seed = 0;
    float l2_regularization = 0.0f;
    std::vector<std::uint64_t> neighbor_samples;
    accelerator::BackendSelection backend;
    bool operator==(const HinSageConfig&) const = default;
};

// Weights are in_dim x out_dim, element k * out_dim + o linking input k to output o.
struct GraphSageLayer {
    std::uint64_t in_dim = 0;
    std::uint64_t out_dim = 0;
    std::vector<float> self_weight;
    std::vector<float> neigh_weight;
    std::vector<float> bias;
    bool operator==(const GraphSageLayer&) const = default;
};

struct HeteroGraphSageLayer {
    std::uint64_t in_dim = 0;
    std::uint64_t out_dim = 0;
    std::vector<float> self_weight;
    std::vector<std::vector<float>> relation_weights; // one matrix per relation
    std::vector<float> bias;
    bool operator==(const HeteroGraphSageLayer&) const = default;
};

struct HomogeneousGraphSageEncoderArtifact {
    std::uint64_t input_dim = 0;
    std::uint64_t output_dim = 0;
    GraphSageConfig config;
    std::vector<GraphSageLayer> layers;
    std::vector<float> loss_curve;
    bool operator==(const HomogeneousGraphSageEncoderArtifact&) const = default;
};

struct HeteroGraphSageEncoderArtifact {
    std::uint64_t input_dim = 0;
    std::uint64_t output_dim = 0;
    std::uint64_t relation_count = 0;
    HeteroGraphSageConfig config;
    std::vector<HeteroGraphSageLayer> layers;
    std::vector<float> loss_curve;
    bool operator==(const HeteroGraphSageEncoderArtifact&) const = default;
};

struct HinSageEncoderArtifact {
    std::uint64_t input_dim = 0;
    std::uint64_t output_dim = 0;
    std::uint64_t node_type_count = 0;
    std::uint64_t relation_count = 0;
    std::vector<std::array<std::uint64_t, 3>> edge_type_triples; // [source type, relation, target type]
    std::vector<std::uint64_t> neighbor_samples;
    HinSageConfig config;
    HeteroGraphSageEncoderArtifact inner; // written without a "kind"
    bool operator==(const HinSageEncoderArtifact&) const = default;
};

// Tagged by "kind": "homogeneous", "hetero", "hin_sage".
using GraphSageModelArtifact =
    std::variant<HomogeneousGraphSageEncoderArtifact, HeteroGraphSageEncoderArtifact, HinSageEncoderArtifact>;

struct GraphSageEncoderArtifact {
    std::string artifact_type;
    std::uint32_t artifact_version = 0;
    GraphSageModelArtifact model;
    bool operator==(const GraphSageEncoderArtifact&) const = default;
};

const json::RecordDesc& json_record(const GraphSageConfig*);
const json::RecordDesc& json_record(const HeteroGraphSageConfig*);
const json::RecordDesc& json_record(const HinSageConfig*);
const json::RecordDesc& json_record(const GraphSageLayer*);
const json::RecordDesc& json_record(const HeteroGraphSageLayer*);
const json::RecordDesc& json_record(const HomogeneousGraphSageEncoderArtifact*);
const json::RecordDesc& json_record(const HeteroGraphSageEncoderArtifact*);
const json::RecordDesc& json_record(const HinSageEncoderArtifact*);
const json::EnumDesc& json_enum(const GraphSageModelArtifact*);
const json::RecordDesc& json_record(const GraphSageEncoderArtifact*);

// Pretty JSON text, two-space indent, no final newline. JSON writer failures are NeuralError Json.
std::string graphsage_artifact_to_json(const GraphSageEncoderArtifact& artifact);
// A whole document; reading failures are NeuralError Json.
GraphSageEncoderArtifact graphsage_artifact_from_json(std::string_view text);
// Reads the file (NeuralError Io) and parses it (NeuralError Json).
GraphSageEncoderArtifact read_graphsage_artifact_file(const std::string& path);

// The envelope test of the graph encoders, the type before the version: "unsupported artifact type {}",
// "unsupported artifact version {}".
void check_graph_encoder_envelope(const GraphSageEncoderArtifact& artifact);

// The text file helpers with their failures as NeuralError Io.
void write_artifact_text(const std::string& path, std::string_view text);
std::string read_artifact_text(const std::string& path);

} // namespace zandrel::neural

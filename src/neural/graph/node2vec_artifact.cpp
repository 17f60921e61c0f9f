// The JSON artifact of the node2vec encoder and the conversions between it and the encoder.
#include "neural/graph/node2vec.h"

#include "neural/artifact_text.h"
#include "neural/error.h"
#include "json/error.h"
#include "json/record.h"

namespace zandrel::neural {

namespace acc = zandrel::accelerator;

const json::RecordDesc& json_record(const Node2VecConfig*) {
    using C = Node2VecConfig;
    // seed is the only field mapped with json::U64; its default is above 2^53, beyond the integers
    // a double holds exactly.
    static const json::RecordDesc desc = json::record("Node2VecConfig")
                                             .field<&C::dim>("dim")
                                             .field<&C::walk_length>("walk_length")
                                             .field<&C::walks_per_node>("walks_per_node")
                                             .field<&C::window_size>("window_size")
                                             .field<&C::epochs>("epochs")
                                             .field<&C::learning_rate>("learning_rate")
                                             .field<&C::min_learning_rate>("min_learning_rate")
                                             .field<&C::negative_samples>("negative_samples")
                                             .field<&C::p>("p")
                                             .field<&C::q>("q")
                                             .field<&C::seed, json::U64>("seed")
                                             .field<&C::l2_regularization>("l2_regularization")
                                             .field<&C::normalize>("normalize");
    return desc;
}

const json::RecordDesc& json_record(const Node2VecEncoderArtifact*) {
    using A = Node2VecEncoderArtifact;
    // Null and absence both mean no backend, also as the missing eighth element of the array form.
    static const json::RecordDesc desc = json::record("Node2VecEncoderArtifact")
                                             .field<&A::artifact_type>("artifact_type")
                                             .field<&A::artifact_version>("artifact_version")
                                             .field<&A::node_count>("node_count")
                                             .field<&A::output_dim>("output_dim")
                                             .field<&A::config>("config")
                                             .field<&A::embeddings>("embeddings")
                                             .field<&A::loss_curve>("loss_curve")
                                             .field<&A::backend, json::OptOmit, json::DefaultInit>("backend");
    return desc;
}

std::string node2vec_artifact_to_json(const Node2VecEncoderArtifact& artifact) {
    return artifact_to_json(artifact);
}

Node2VecEncoderArtifact node2vec_artifact_from_json(std::string_view text) {
    return artifact_from_json<Node2VecEncoderArtifact>(text);
}

Node2VecEncoderArtifact to_artifact(const Node2VecEncoder& encoder) {
    // Only the node table is stored, one row vector per node; context_embeddings are not saved.
    // node_count and output_dim are taken from the table and from config.dim rather than kept
    // separately.
    Node2VecEncoderArtifact artifact;
    artifact.artifact_type = std::string(kNode2VecArtifactType);
    artifact.artifact_version = kNode2VecArtifactVersion;
    artifact.node_count = encoder.embeddings.rows;
    artifact.output_dim = encoder.config.dim;
    artifact.config = encoder.config;
    artifact.embeddings.reserve(encoder.embeddings.rows);
    for (std::size_t r = 0; r < encoder.embeddings.rows; ++r) {
        const float* row = encoder.embeddings.row(r);
        artifact.embeddings.emplace_back(row, row + encoder.embeddings.cols);
    }
    artifact.loss_curve = encoder.loss_curve;
    // The backend is always written, so a saved encoder reloads with the same selection.
    artifact.backend = encoder.backend;
    return artifact;
}

Node2VecEncoder from_artifact(Node2VecEncoderArtifact artifact) {
    // The checks run in this order: type, version, settings, output_dim against config.dim,
    // node_count against the row count, then each row's width. Any mismatch throws before an
    // encoder is built.
    if (artifact.artifact_type != kNode2VecArtifactType)
        throw invalid_argument("unexpected node2vec artifact type: " + artifact.artifact_type);
    if (artifact.artifact_version != kNode2VecArtifactVersion)
        throw invalid_argument("unsupported node2vec artifact version: " +
                               std::to_string(artifact.artifact_version));
    artifact.config.validate();
    if (artifact.output_dim != artifact.config.dim)
        throw invalid_argument("node2vec artifact output_dim must match config.dim");
    if (artifact.node_count != artifact.embeddings.size())
        throw invalid_argument("node2vec artifact node_count must match embeddings length");
    for (const auto& row : artifact.embeddings) {
        if (row.size() != artifact.output_dim)
            throw invalid_argument("node2vec artifact embedding row width mismatch");
    }
    Node2VecEncoder encoder;
    encoder.config = artifact.config;
    // An artifact with no backend falls back to the "cpu" selection for scalar-graph training, not
    // to the automatic choice that create makes when no name is given.
    encoder.backend =
        artifact.backend
            ? std::move(*artifact.backend)
            : acc::select_backend_for_operation("cpu", acc::AcceleratorOperation::ScalarGraphTraining);
    // The rows are concatenated row-major into one flat buffer of node_count × d values.
    const std::size_t d = static_cast<std::size_t>(artifact.output_dim);
    encoder.embeddings.rows = artifact.embeddings.size();
    encoder.embeddings.cols = d;
    encoder.embeddings.values.reserve(artifact.embeddings.size() * d);
    for (const auto& row : artifact.embeddings)
        encoder.embeddings.values.insert(encoder.embeddings.values.end(), row.begin(), row.end());
    // The context table comes back with its width set but no rows; fit rebuilds both tables.
    encoder.context_embeddings.cols = d;
    encoder.loss_curve = std::move(artifact.loss_curve);
    return encoder;
}

std::string Node2VecEncoder::to_artifact_json() const {
    return node2vec_artifact_to_json(to_artifact(*this));
}

void Node2VecEncoder::save_artifact_json(const std::string& path) const {
    // Writes exactly the text that to_artifact_json returns.
    write_artifact_text(path, to_artifact_json());
}

Node2VecEncoder Node2VecEncoder::load_artifact_json(const std::string& path) {
    // Loading goes through from_artifact, so a saved file is checked the same way as an artifact
    // built in memory.
    return from_artifact(node2vec_artifact_from_json(read_artifact_text(path)));
}

} // namespace zandrel::neural

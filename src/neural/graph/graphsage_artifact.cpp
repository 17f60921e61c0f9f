/*
 * Describes to the JSON layer every GraphSAGE settings, layer and artifact record as a static
 * field table, plus the variant that picks the model by its "kind", and wraps text and file
 * handling. Saving runs to_artifact, graphsage_artifact_to_json and then write_artifact_text.
 * Loading runs read_artifact_text and graphsage_artifact_from_json, after which
 * check_graph_encoder_envelope judges the result before any model is built. The record descriptors
 * are built once, on first use, and are shared by all later calls.
 */
#include "neural/graph/graphsage_artifact.h"

#include "neural/artifact_text.h"
#include "neural/error.h"
#include "json/enum.h"
#include "json/record.h"
#include "json/text_file.h"

namespace zandrel::neural {

namespace acc = zandrel::accelerator;

GraphSageConfig GraphSageConfig::defaults() {
    GraphSageConfig config;
    // Only the backend differs from the member initialisers; it takes the automatic choice.
    config.backend = acc::auto_backend_selection();
    return config;
}

// ---- member tables, in declaration order

const json::RecordDesc& json_record(const GraphSageConfig*) {
    using C = GraphSageConfig;
    // A function-local static, so the table is built once and thread-safely on first use. seed
    // goes through json::U64, and backend is Defaulted with auto_backend_selection, the same
    // choice defaults() makes.
    static const json::RecordDesc desc =
        json::record("GraphSageConfig")
            .field<&C::hidden_dims>("hidden_dims")
            .field<&C::epochs>("epochs")
            .field<&C::learning_rate>("learning_rate")
            .field<&C::negative_samples>("negative_samples")
            .field<&C::seed, json::U64>("seed")
            .field<&C::add_self_loop>("add_self_loop")
            .field<&C::l2_regularization>("l2_regularization")
            .field<&C::backend, json::Defaulted<&acc::auto_backend_selection>>("backend");
    return desc;
}

const json::RecordDesc& json_record(const HeteroGraphSageConfig*) {
    using C = HeteroGraphSageConfig;
    // Like GraphSageConfig but without add_self_loop.
    static const json::RecordDesc desc =
        json::record("HeteroGraphSageConfig")
            .field<&C::hidden_dims>("hidden_dims")
            .field<&C::epochs>("epochs")
            .field<&C::learning_rate>("learning_rate")
            .field<&C::negative_samples>("negative_samples")
            .field<&C::seed, json::U64>("seed")
            .field<&C::l2_regularization>("l2_regularization")
            .field<&C::backend, json::Defaulted<&acc::auto_backend_selection>>("backend");
    return desc;
}

const json::RecordDesc& json_record(const HinSageConfig*) {
    using C = HinSageConfig;
    // Adds neighbor_samples to the hetero field set.
    static const json::RecordDesc desc =
        json::record("HinSageConfig")
            .field<&C::hidden_dims>("hidden_dims")
            .field<&C::epochs>("epochs")
            .field<&C::learning_rate>("learning_rate")
            .field<&C::negative_samples>("negative_samples")
            .field<&C::seed, json::U64>("seed")
            .field<&C::l2_regularization>("l2_regularization")
            .field<&C::neighbor_samples>("neighbor_samples")
            .field<&C::backend, json::Defaulted<&acc::auto_backend_selection>>("backend");
    return desc;
}

const json::RecordDesc& json_record(const GraphSageLayer*) {
    using L = GraphSageLayer;
    // Weights travel as flat lists; their in_dim x out_dim shapes are not checked here but by
    // GraphSageEncoder::from_artifact.
    static const json::RecordDesc desc = json::record("GraphSageLayer")
                                             .field<&L::in_dim>("in_dim")
                                             .field<&L::out_dim>("out_dim")
                                             .field<&L::self_weight>("self_weight")
                                             .field<&L::neigh_weight>("neigh_weight")
                                             .field<&L::bias>("bias");
    return desc;
}

const json::RecordDesc& json_record(const HeteroGraphSageLayer*) {
    using L = HeteroGraphSageLayer;
    // relation_weights holds one flat matrix per relation.
    static const json::RecordDesc desc = json::record("HeteroGraphSageLayer")
                                             .field<&L::in_dim>("in_dim")
                                             .field<&L::out_dim>("out_dim")
                                             .field<&L::self_weight>("self_weight")
                                             .field<&L::relation_weights>("relation_weights")
                                             .field<&L::bias>("bias");
    return desc;
}

const json::RecordDesc& json_record(const HomogeneousGraphSageEncoderArtifact*) {
    using A = HomogeneousGraphSageEncoderArtifact;
    // Nested config and layers use their own tables above.
    static const json::RecordDesc desc = json::record("HomogeneousGraphSageEncoderArtifact")
                                             .field<&A::input_dim>("input_dim")
                                             .field<&A::output_dim>("output_dim")
                                             .field<&A::config>("config")
                                             .field<&A::layers>("layers")
                                             .field<&A::loss_curve>("loss_curve");
    return desc;
}

const json::RecordDesc& json_record(const HeteroGraphSageEncoderArtifact*) {
    using A = HeteroGraphSageEncoderArtifact;
    // relation_count travels next to the layers so that their relation_weights can be read in
    // context.
    static const json::RecordDesc desc = json::record("HeteroGraphSageEncoderArtifact")
                                             .field<&A::input_dim>("input_dim")
                                             .field<&A::output_dim>("output_dim")
                                             .field<&A::relation_count>("relation_count")
                                             .field<&A::config>("config")
                                             .field<&A::layers>("layers")
                                             .field<&A::loss_curve>("loss_curve");
    return desc;
}

const json::RecordDesc& json_record(const HinSageEncoderArtifact*) {
    using A = HinSageEncoderArtifact;
    // inner is written through the hetero artifact table, without a "kind" of its own.
    static const json::RecordDesc desc = json::record("HinSageEncoderArtifact")
                                             .field<&A::input_dim>("input_dim")
                                             .field<&A::output_dim>("output_dim")
                                             .field<&A::node_type_count>("node_type_count")
                                             .field<&A::relation_count>("relation_count")
                                             .field<&A::edge_type_triples>("edge_type_triples")
                                             .field<&A::neighbor_samples>("neighbor_samples")
                                             .field<&A::config>("config")
                                             .field<&A::inner>("inner");
    return desc;
}

const json::EnumDesc& json_enum(const GraphSageModelArtifact*) {
    // Variant alternative 0 is "homogeneous", 1 is "hetero" and 2 is "hin_sage", with the name
    // stored as a "kind" key inside the model object. Reordering the variant's alternatives would
    // change which name each kind gets.
    static const json::EnumDesc desc = json::enumeration<GraphSageModelArtifact>("GraphSageModelArtifact")
                                           .newtype<0>("homogeneous")
                                           .newtype<1>("hetero")
                                           .newtype<2>("hin_sage")
                                           .internally_tagged("kind");
    return desc;
}

const json::RecordDesc& json_record(const GraphSageEncoderArtifact*) {
    using A = GraphSageEncoderArtifact;
    // The envelope keys around the tagged model.
    static const json::RecordDesc desc = json::record("GraphSageEncoderArtifact")
                                             .field<&A::artifact_type>("artifact_type")
                                             .field<&A::artifact_version>("artifact_version")
                                             .field<&A::model>("model");
    return desc;
}

// ---- text and files

std::string graphsage_artifact_to_json(const GraphSageEncoderArtifact& artifact) {
    // Pretty JSON text for the whole envelope, through the shared artifact writer.
    return artifact_to_json(artifact);
}

GraphSageEncoderArtifact graphsage_artifact_from_json(std::string_view text) {
    // Parses a whole envelope; the type and version are checked by the callers, not here.
    return artifact_from_json<GraphSageEncoderArtifact>(text);
}

GraphSageEncoderArtifact read_graphsage_artifact_file(const std::string& path) {
    // A failure to read the file surfaces as io_error from read_artifact_text before any parsing.
    return graphsage_artifact_from_json(read_artifact_text(path));
}

void check_graph_encoder_envelope(const GraphSageEncoderArtifact& artifact) {
    // The type is checked before the version, so a document wrong in both reports its type.
    if (artifact.artifact_type != kGraphSageArtifactType)
        throw invalid_argument("unsupported artifact type " + artifact.artifact_type);
    if (artifact.artifact_version != kGraphSageArtifactVersion)
        throw invalid_argument("unsupported artifact version " + std::to_string(artifact.artifact_version));
}

void write_artifact_text(const std::string& path, std::string_view text) {
    try {
        // Any IoError is rethrown as the neural io_error with the same message, so callers see one
        // error family.
        json::write_text_file(path, text);
    } catch (const IoError& error) {
        throw io_error(error.message());
    }
}

std::string read_artifact_text(const std::string& path) {
    try {
        // Failures are mapped as in write_artifact_text.
        return json::read_text_file(path);
    } catch (const IoError& error) {
        throw io_error(error.message());
    }
}

} // namespace zandrel::neural

// The JSON shapes of the standalone models' records: the booster settings, the row mode, the five
// regressor records and the four link-predictor records.
#include "neural/standalone/standalone.h"

#include "json/enum.h"
#include "json/record.h"

namespace zandrel::neural {

namespace {

// Supplies the value for the booster record's backend field when a record omits it. It returns the
// same "cpu" that StandaloneBoosterConfig uses as its in-code default, so an old record and a
// default-built config agree.
std::string cpu_backend_name() {
    return "cpu";
}

} // namespace

// The booster settings record lists the five numeric settings under their member names, plus
// backend. Only backend gets a default here, so a record written without it reads back as "cpu".
const json::RecordDesc& json_record(const StandaloneBoosterConfig*) {
    using C = StandaloneBoosterConfig;
    // A function-local static, so the descriptor is built once, on the first call. C++ runs that
    // initialization only once even when first calls race. Every record and enum function in this
    // file follows the same pattern.
    static const json::RecordDesc desc =
        json::record("StandaloneBoosterConfig")
            .field<&C::n_estimators>("n_estimators")
            .field<&C::learning_rate>("learning_rate")
            .field<&C::max_depth>("max_depth")
            .field<&C::min_samples_leaf>("min_samples_leaf")
            .field<&C::min_gain>("min_gain")
            .field<&C::backend, json::Defaulted<&cpu_backend_name>>("backend");
    // The reference points at the static, which lives until program exit, so callers may hold on
    // to it.
    return desc;
}

// LinkPredictionMode is spelled "node" or "pair" in JSON rather than by its numeric values 0 and
// 1.
const json::EnumDesc& json_enum(const LinkPredictionMode*) {
    static const json::EnumDesc desc = json::enumeration<LinkPredictionMode>("LinkPredictionMode")
                                           .unit(LinkPredictionMode::Node, "node")
                                           .unit(LinkPredictionMode::Pair, "pair");
    return desc;
}

// The node2vec regressor record has no input_dim, no shape counts, no node types and no edges.
// This matches Node2VecFamily::has_graph being false. It keeps only the header, mode, dense width,
// booster settings, encoder and fitted model.
const json::RecordDesc& json_record(const GraphRegressorArtifact<Node2VecFamily>*) {
    using A = GraphRegressorArtifact<Node2VecFamily>;
    static const json::RecordDesc desc = json::record("Node2VecRegressorArtifact")
                                             .field<&A::artifact_type>("artifact_type")
                                             .field<&A::artifact_version>("artifact_version")
                                             .field<&A::mode>("mode")
                                             .field<&A::dense_width>("dense_width")
                                             .field<&A::booster_config>("booster_config")
                                             .field<&A::encoder>("encoder")
                                             .field<&A::model>("model");
    return desc;
}

// The GraphSAGE regressor adds input_dim and its edge list of (source, target) pairs. It has no
// relation_count, node types or edge-type triples.
const json::RecordDesc& json_record(const GraphRegressorArtifact<GraphSageFamily>*) {
    using A = GraphRegressorArtifact<GraphSageFamily>;
    static const json::RecordDesc desc = json::record("GraphSageRegressorArtifact")
                                             .field<&A::artifact_type>("artifact_type")
                                             .field<&A::artifact_version>("artifact_version")
                                             .field<&A::mode>("mode")
                                             .field<&A::dense_width>("dense_width")
                                             .field<&A::input_dim>("input_dim")
                                             .field<&A::booster_config>("booster_config")
                                             .field<&A::encoder>("encoder")
                                             .field<&A::model>("model")
                                             .field<&A::edges>("edges");
    return desc;
}

// This is the GraphSAGE regressor shape plus relation_count. Its edges are NodeTriple values, each
// written as source, target, relation.
const json::RecordDesc& json_record(const GraphRegressorArtifact<HeteroGraphSageFamily>*) {
    using A = GraphRegressorArtifact<HeteroGraphSageFamily>;
    static const json::RecordDesc desc = json::record("HeteroGraphSageRegressorArtifact")
                                             .field<&A::artifact_type>("artifact_type")
                                             .field<&A::artifact_version>("artifact_version")
                                             .field<&A::mode>("mode")
                                             .field<&A::dense_width>("dense_width")
                                             .field<&A::input_dim>("input_dim")
                                             .field<&A::relation_count>("relation_count")
                                             .field<&A::booster_config>("booster_config")
                                             .field<&A::encoder>("encoder")
                                             .field<&A::model>("model")
                                             .field<&A::edges>("edges");
    return desc;
}

// HinSAGE records node_type_count, edge_type_triples and one node type per node in place of
// relation_count. Its edges are NodeTriple values, like the heterogeneous form.
const json::RecordDesc& json_record(const GraphRegressorArtifact<HinSageFamily>*) {
    using A = GraphRegressorArtifact<HinSageFamily>;
    static const json::RecordDesc desc = json::record("HinSageRegressorArtifact")
                                             .field<&A::artifact_type>("artifact_type")
                                             .field<&A::artifact_version>("artifact_version")
                                             .field<&A::mode>("mode")
                                             .field<&A::dense_width>("dense_width")
                                             .field<&A::input_dim>("input_dim")
                                             .field<&A::node_type_count>("node_type_count")
                                             .field<&A::edge_type_triples>("edge_type_triples")
                                             .field<&A::booster_config>("booster_config")
                                             .field<&A::encoder>("encoder")
                                             .field<&A::model>("model")
                                             .field<&A::node_types>("node_types")
                                             .field<&A::edges>("edges");
    return desc;
}

// The node2vec link predictor record holds only the header, the encoder and the scoring backend.
// It has no shape values, node types or edges.
const json::RecordDesc& json_record(const LinkPredictorArtifact<Node2VecFamily>*) {
    using A = LinkPredictorArtifact<Node2VecFamily>;
    // Without a recorded backend the reading machine's automatic choice scores the pairs.
    static const json::RecordDesc desc =
        json::record("Node2VecLinkPredictorArtifact")
            .field<&A::artifact_type>("artifact_type")
            .field<&A::artifact_version>("artifact_version")
            .field<&A::encoder>("encoder")
            .field<&A::backend, json::Defaulted<&accelerator::auto_backend_selection>>("backend");
    return desc;
}

// Link predictor records carry no mode, dense width, booster settings or model, because a
// predictor only scores pairs from its encoder. The GraphSAGE predictor keeps input_dim and the
// edges, and has no backend field.
const json::RecordDesc& json_record(const LinkPredictorArtifact<GraphSageFamily>*) {
    using A = LinkPredictorArtifact<GraphSageFamily>;
    static const json::RecordDesc desc = json::record("GraphSageLinkPredictorArtifact")
                                             .field<&A::artifact_type>("artifact_type")
                                             .field<&A::artifact_version>("artifact_version")
                                             .field<&A::input_dim>("input_dim")
                                             .field<&A::encoder>("encoder")
                                             .field<&A::edges>("edges");
    return desc;
}

// This is the GraphSAGE predictor shape plus relation_count. Its edges are source, target,
// relation triples.
const json::RecordDesc& json_record(const LinkPredictorArtifact<HeteroGraphSageFamily>*) {
    using A = LinkPredictorArtifact<HeteroGraphSageFamily>;
    static const json::RecordDesc desc = json::record("HeteroGraphSageLinkPredictorArtifact")
                                             .field<&A::artifact_type>("artifact_type")
                                             .field<&A::artifact_version>("artifact_version")
                                             .field<&A::input_dim>("input_dim")
                                             .field<&A::relation_count>("relation_count")
                                             .field<&A::encoder>("encoder")
                                             .field<&A::edges>("edges");
    return desc;
}

// Mirrors the HinSAGE regressor's graph fields (node_type_count, edge_type_triples, node_types,
// edges), without the mode, dense width, booster settings or model.
const json::RecordDesc& json_record(const LinkPredictorArtifact<HinSageFamily>*) {
    using A = LinkPredictorArtifact<HinSageFamily>;
    static const json::RecordDesc desc = json::record("HinSageLinkPredictorArtifact")
                                             .field<&A::artifact_type>("artifact_type")
                                             .field<&A::artifact_version>("artifact_version")
                                             .field<&A::input_dim>("input_dim")
                                             .field<&A::node_type_count>("node_type_count")
                                             .field<&A::edge_type_triples>("edge_type_triples")
                                             .field<&A::node_types>("node_types")
                                             .field<&A::encoder>("encoder")
                                             .field<&A::edges>("edges");
    return desc;
}

// The embedding regressor has no graph fields. It holds dim, the booster settings, the dense
// width, the table record and the fitted model. StandaloneEmbeddingRegressor's random_state and
// support_prior_strength have no member in NeuralEmbeddingRegressorArtifact, so this record cannot
// carry them.
const json::RecordDesc& json_record(const NeuralEmbeddingRegressorArtifact*) {
    using A = NeuralEmbeddingRegressorArtifact;
    static const json::RecordDesc desc = json::record("NeuralEmbeddingRegressorArtifact")
                                             .field<&A::artifact_type>("artifact_type")
                                             .field<&A::artifact_version>("artifact_version")
                                             .field<&A::dim>("dim")
                                             .field<&A::booster_config>("booster_config")
                                             .field<&A::dense_width>("dense_width")
                                             .field<&A::table>("table")
                                             .field<&A::model>("model");
    return desc;
}

} // namespace zandrel::neural

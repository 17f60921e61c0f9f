// The standalone models: learned embeddings (a graph encoder's, or an id table's) in front of a boosted
// regressor, and graph encoders that score candidate links. The four graph encoders make one family: a
// model is a template over the family member, and what differs between members (settings, encoder, edge
// form, graph build, artifact kind) sits in the member's traits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accelerator/backend.h"
#include "core/booster/config/config.h"
#include "core/booster/model/model.h"
#include "neural/embedding/embedding_table.h"
#include "neural/graph/graphsage.h"
#include "neural/graph/graphsage_artifact.h"
#include "neural/graph/hetero_graphsage.h"
#include "neural/graph/hinsage.h"
#include "neural/graph/node2vec.h"
#include "json/fwd.h"

namespace zandrel::neural {

inline constexpr std::uint32_t kStandaloneArtifactVersion = 1;
// Pair scoring below this many multiply-adds stays on the CPU whatever backend was chosen.
inline constexpr std::uint64_t kPairScoringMinimumAccelerated = 16384;

struct StandaloneBoosterConfig {
    std::uint64_t n_estimators = 80;
    double learning_rate = 0.07;
    std::uint64_t max_depth = 4;
    std::uint64_t min_samples_leaf = 2;
    double min_gain = 0.0;
    std::string backend = "cpu";

    void validate() const;
    // The default booster settings with these five and one 256-bin axis-histogram splitter.
    core::BoosterConfig to_booster_config() const;
    bool operator==(const StandaloneBoosterConfig&) const = default;
};

enum class LinkPredictionMode : std::uint8_t { Node = 0, Pair = 1 };

const json::RecordDesc& json_record(const StandaloneBoosterConfig*);
const json::EnumDesc& json_enum(const LinkPredictionMode*);

using NodePair = std::pair<std::uint64_t, std::uint64_t>;
using NodeTriple = std::array<std::uint64_t, 3>; // source, target, relation
using DenseRows = std::vector<std::vector<double>>;

// Any core error as InvalidArgument carrying the core display text.
[[noreturn]] void rethrow_core_error(const Error& error);
// 0 for none or no rows; else the first row's width, which every row must have.
std::uint64_t common_dense_width(const std::optional<DenseRows>& dense);
void check_artifact_header(std::string_view artifact_type, std::uint32_t artifact_version,
                           std::string_view expected);
void check_pair_scoring_backend(const accelerator::BackendSelection& backend);
// sigmoid(row s . row t) per pair; small workloads or a "cpu" selection score on the CPU.
std::vector<double> score_pairs(const Matrix& embeddings, const std::vector<NodePair>& pairs,
                                const accelerator::BackendSelection& backend);

// The rows a regressor is fitted on or predicts: a node per row, and in pair mode a second node per row.
struct RegressorRows {
    std::vector<std::uint64_t> row_nodes;
    std::optional<std::vector<std::uint64_t>> row_targets;
    std::optional<DenseRows> dense;
};

// Per row: its dense values, then the node's embedding; in pair mode also the target's embedding, their
// absolute difference and their product (f32 arithmetic), all widened to f64.
DenseRows build_graph_feature_rows(const Matrix& embeddings, const RegressorRows& rows);

// ---- the graph encoder family

// Construction values of the graph encoders; each member reads the ones it has.
struct GraphShape {
    // From any record with the four members.
    template <class A> static GraphShape of(const A& a) {
        return {a.input_dim, a.relation_count, a.node_type_count, a.edge_type_triples};
    }
    template <class A> void copy_to(A& a) const {
        a.input_dim = input_dim;
        a.relation_count = relation_count;
        a.node_type_count = node_type_count;
        a.edge_type_triples = edge_type_triples;
    }

    std::uint64_t input_dim = 0;
    std::uint64_t relation_count = 0;
    std::uint64_t node_type_count = 0;
    std::vector<EdgeTypeTriple> edge_type_triples;
    bool operator==(const GraphShape&) const = default;
};

template <class Edge> struct GraphInput {
    std::uint64_t node_count = 0;          // node2vec
    FloatRows features;                    // the GraphSAGE family: one row per node
    std::vector<std::uint64_t> node_types; // HinSAGE
    std::vector<Edge> edges;
    std::optional<std::vector<float>> edge_weights; // node2vec
};

struct Node2VecFamily {
    using Config = Node2VecConfig;
    using Encoder = Node2VecEncoder;
    using EncoderArtifact = Node2VecEncoderArtifact;
    using Edge = NodePair;
    static constexpr bool has_graph = false;
    static constexpr std::string_view regressor_kind = "zandrel.neural.standalone_node2vec_regressor";
    static constexpr std::string_view predictor_kind = "zandrel.neural.standalone_node2vec_link_predictor";
};
struct GraphSageFamily {
    using Config = GraphSageConfig;
    using Encoder = GraphSageEncoder;
    using EncoderArtifact = GraphSageEncoderArtifact;
    using Edge = NodePair;
    static constexpr bool has_graph = true;
    static constexpr std::string_view regressor_kind = "zandrel.neural.standalone_graphsage_regressor";
    static constexpr std::string_view predictor_kind = "zandrel.neural.standalone_graphsage_link_predictor";
};
struct HeteroGraphSageFamily {
    using Config = HeteroGraphSageConfig;
    using Encoder = HeteroGraphSageEncoder;
    using EncoderArtifact = GraphSageEncoderArtifact;
    using Edge = NodeTriple;
    static constexpr bool has_graph = true;
    static constexpr std::string_view regressor_kind = "zandrel.neural.standalone_hetero_graphsage_regressor";
    static constexpr std::string_view predictor_kind =
        "zandrel.neural.standalone_hetero_graphsage_link_predictor";
};
struct HinSageFamily {
    using Config = HinSageConfig;
    using Encoder = HinSageEncoder;
    using EncoderArtifact = GraphSageEncoderArtifact;
    using Edge = NodeTriple;
    static constexpr bool has_graph = true;
    static constexpr std::string_view regressor_kind = "zandrel.neural.standalone_hinsage_regressor";
    static constexpr std::string_view predictor_kind = "zandrel.neural.standalone_hinsage_link_predictor";
};

// What every standalone graph model holds: the settings fresh encoders are built from, the encoder, the
// construction values and the graph of the last successful fit.
template <class F> struct EncoderState {
    using Encoder = typename F::Encoder;
    using Edge = typename F::Edge;

    typename F::Config config;
    Encoder encoder;
    GraphShape shape;
    std::vector<Edge> edges;
    std::vector<std::uint64_t> node_types;
    std::string node2vec_backend; // the backend a node2vec encoder is built for

    Encoder fresh_encoder() const;
    // A fresh encoder trained on `input`, with the embeddings of every node; nothing here changes.
    std::pair<Encoder, Matrix> train(const GraphInput<Edge>& input) const;
    // Swaps a trained encoder and the graph it was trained on in.
    void keep(Encoder trained, const GraphInput<Edge>& input);
    // The embeddings of the graph of the last fit over `features` (node2vec: the learned ones).
    Matrix embed(const FloatRows& features) const;
};

// The record of a graph regressor; each member reads and writes the fields its kind has.
template <class F> struct GraphRegressorArtifact {
    std::string artifact_type;
    std::uint32_t artifact_version = 0;
    LinkPredictionMode mode = LinkPredictionMode::Node;
    std::uint64_t dense_width = 0;
    std::uint64_t input_dim = 0;
    std::uint64_t relation_count = 0;
    std::uint64_t node_type_count = 0;
    std::vector<EdgeTypeTriple> edge_type_triples;
    StandaloneBoosterConfig booster_config;
    typename F::EncoderArtifact encoder;
    core::Model model;
    std::vector<std::uint64_t> node_types;
    std::vector<typename F::Edge> edges;
};

template <class F> struct LinkPredictorArtifact {
    std::string artifact_type;
    std::uint32_t artifact_version = 0;
    std::uint64_t input_dim = 0;
    std::uint64_t relation_count = 0;
    std::uint64_t node_type_count = 0;
    std::vector<EdgeTypeTriple> edge_type_triples;
    std::vector<std::uint64_t> node_types;
    typename F::EncoderArtifact encoder;
    std::vector<typename F::Edge> edges;
    accelerator::BackendSelection backend; // node2vec
};

const json::RecordDesc& json_record(const GraphRegressorArtifact<Node2VecFamily>*);
const json::RecordDesc& json_record(const GraphRegressorArtifact<GraphSageFamily>*);
const json::RecordDesc& json_record(const GraphRegressorArtifact<HeteroGraphSageFamily>*);
const json::RecordDesc& json_record(const GraphRegressorArtifact<HinSageFamily>*);
const json::RecordDesc& json_record(const LinkPredictorArtifact<Node2VecFamily>*);
const json::RecordDesc& json_record(const LinkPredictorArtifact<GraphSageFamily>*);
const json::RecordDesc& json_record(const LinkPredictorArtifact<HeteroGraphSageFamily>*);
const json::RecordDesc& json_record(const LinkPredictorArtifact<HinSageFamily>*);

template <class F> struct StandaloneGraphRegressor {
    using Edge = typename F::Edge;
    using Artifact = GraphRegressorArtifact<F>;

    EncoderState<F> state;
    StandaloneBoosterConfig booster_config;
    std::optional<core::Model> model;
    std::uint64_t dense_width = 0;
    LinkPredictionMode mode = LinkPredictionMode::Node;

    static StandaloneGraphRegressor create(typename F::Config config, GraphShape shape,
                                           StandaloneBoosterConfig booster_config);
    // Replaces the encoder, graph, booster, mode and dense width together, only on success.
    void fit(const GraphInput<Edge>& input, const RegressorRows& rows, const std::vector<double>& y);
    std::vector<double> predict(const FloatRows& features, const RegressorRows& rows) const;

    Artifact to_artifact() const;
    static StandaloneGraphRegressor from_artifact(Artifact artifact);
    void save_artifact_json(const std::string& path) const;
    static StandaloneGraphRegressor load_artifact_json(const std::string& path);
};

template <class F> struct StandaloneLinkPredictor {
    using Edge = typename F::Edge;
    using Artifact = LinkPredictorArtifact<F>;

    EncoderState<F> state;
    accelerator::BackendSelection backend; // node2vec; the GraphSAGE family scores on its config's

    // node2vec resolves `backend_name`; the GraphSAGE family takes the config's selection.
    static StandaloneLinkPredictor create(typename F::Config config, GraphShape shape,
                                          std::optional<std::string> backend_name);
    void fit(const GraphInput<Edge>& input);
    std::vector<double> predict_scores(const FloatRows& features, const std::vector<NodePair>& pairs) const;
    const accelerator::BackendSelection& scoring_backend() const;

    Artifact to_artifact() const;
    static StandaloneLinkPredictor from_artifact(Artifact artifact);
    void save_artifact_json(const std::string& path) const;
    static StandaloneLinkPredictor load_artifact_json(const std::string& path);
};

extern template struct StandaloneGraphRegressor<Node2VecFamily>;
extern template struct StandaloneGraphRegressor<GraphSageFamily>;
extern template struct StandaloneGraphRegressor<HeteroGraphSageFamily>;
extern template struct StandaloneGraphRegressor<HinSageFamily>;
extern template struct StandaloneLinkPredictor<Node2VecFamily>;
extern template struct StandaloneLinkPredictor<GraphSageFamily>;
extern template struct StandaloneLinkPredictor<HeteroGraphSageFamily>;
extern template struct StandaloneLinkPredictor<HinSageFamily>;

// ---- the embedding-table regressor

inline constexpr std::string_view kEmbeddingRegressorKind = "zandrel.neural.standalone_embedding_regressor";

struct NeuralEmbeddingRegressorArtifact {
    std::string artifact_type;
    std::uint32_t artifact_version = 0;
    std::uint64_t dim = 0;
    StandaloneBoosterConfig booster_config;
    std::uint64_t dense_width = 0;
    EmbeddingTableArtifact table;
    core::Model model;
};

const json::RecordDesc& json_record(const NeuralEmbeddingRegressorArtifact*);

// Per id: its dense values, then the table's vector for it (the fallback for an unknown id).
DenseRows build_embedding_feature_rows(const EmbeddingTable& table, const std::vector<std::uint64_t>& ids,
                                       const std::optional<DenseRows>& dense);

struct StandaloneEmbeddingRegressor {
    std::optional<std::uint64_t> random_state;
    std::optional<core::Model> model;
    StandaloneBoosterConfig booster_config;
    std::optional<EmbeddingTable> table;
    std::uint64_t dim = 0;
    double support_prior_strength = 1.0;
    std::uint64_t dense_width = 0;
    ArtifactFallbackKind fallback;

    static StandaloneEmbeddingRegressor create(std::uint64_t dim, ArtifactFallbackKind fallback,
                                               std::optional<std::uint64_t> random_state,
                                               double support_prior_strength,
                                               StandaloneBoosterConfig booster_config);
    void fit(const std::vector<std::uint64_t>& ids, const std::vector<double>& y,
             const std::optional<DenseRows>& dense);
    std::vector<double> predict(const std::vector<std::uint64_t>& ids,
                                const std::optional<DenseRows>& dense) const;

    NeuralEmbeddingRegressorArtifact to_artifact() const;
    static StandaloneEmbeddingRegressor from_artifact(NeuralEmbeddingRegressorArtifact artifact);
    void save_artifact_json(const std::string& path) const;
    static StandaloneEmbeddingRegressor load_artifact_json(const std::string& path);
};

} // namespace zandrel::neural

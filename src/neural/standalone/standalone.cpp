/*
 * Fits, predicts with and serialises standalone graph models. These are regressors and link
 * predictors for each encoder family, plus a regressor over an embedding table. Graph members
 * share EncoderState: it trains an encoder, keeps the edges it was fitted on (and the node types
 * for HinSage), and re-encodes fresh features at prediction time. Tag-dispatched member_graph and
 * member_encoder overloads supply what differs per family. Regressors turn embeddings and optional
 * dense columns into rows for a tree booster, and predictors score node pairs on a chosen backend.
 * Artifacts go through JSON with a type and version header checked on load, and core errors are
 * rethrown as invalid_argument.
 */
#include "neural/standalone/standalone.h"

#include <cmath>
#include <span>
#include <type_traits>

#include "accelerator/kernels.h"
#include "core/booster/fit/fit.h"
#include "core/data/matrix.h"
#include "core/error.h"
#include "core/tree/tree.h"
#include "neural/artifact_text.h"
#include "neural/error.h"
#include "neural/standalone/regressor_rows.h"
#include "json/error.h"
#include "json/record.h"

namespace zandrel::neural {

// ---- what the family shares

void StandaloneBoosterConfig::validate() const {
    // isfinite rejects infinities and NaN, and !(learning_rate > 0.0) then rejects zero and
    // negatives.
    if (n_estimators == 0) throw invalid_argument("n_estimators must be positive");
    if (!std::isfinite(learning_rate) || !(learning_rate > 0.0))
        throw invalid_argument("learning_rate must be positive and finite");
    if (max_depth == 0) throw invalid_argument("max_depth must be positive");
    if (min_samples_leaf == 0) throw invalid_argument("min_samples_leaf must be positive");
}

core::BoosterConfig StandaloneBoosterConfig::to_booster_config() const {
    // Starting from the core defaults leaves every field not copied here at its default value; the
    // splitter list is replaced by a single axis-histogram splitter.
    core::BoosterConfig config = core::BoosterConfig::default_config();
    config.n_estimators = n_estimators;
    config.learning_rate = learning_rate;
    config.max_depth = max_depth;
    config.min_samples_leaf = min_samples_leaf;
    config.min_gain = min_gain;
    config.splitters = {core::SplitterKind::axis_histogram(256)};
    return config;
}

// Keeps only the message; the error type becomes invalid_argument.
void rethrow_core_error(const Error& error) {
    throw invalid_argument(error.message());
}

namespace {

// Runs f with every core error carried as InvalidArgument.
template <class F> decltype(auto) with_core_errors(F&& f) {
    // The catch path ends in the throw inside rethrow_core_error, so no path leaves the function
    // without a value or an exception.
    try {
        return f();
    } catch (const core::CoreError& error) {
        rethrow_core_error(error);
    }
}

// For ("dense", 3, "row_nodes", 5) this gives "dense length 3 does not match row_nodes length 5".
std::string length_mismatch(std::string_view a, std::size_t a_len, std::string_view b, std::size_t b_len) {
    return std::string(a) + " length " + std::to_string(a_len) + " does not match " + std::string(b) +
           " length " + std::to_string(b_len);
}

// An empty target and any NaN or infinite value are both rejected before training starts.
void check_targets(const std::vector<double>& y) {
    if (y.empty()) throw invalid_argument("target must not be empty");
    for (const double v : y)
        if (!std::isfinite(v)) throw invalid_argument("target values must be finite");
}

core::Model fit_booster(const StandaloneBoosterConfig& settings, DenseRows rows,
                        const std::vector<double>& y) {
    return with_core_errors([&] {
        // rows arrives by value and is handed on with std::move, so callers can pass freshly built
        // rows.
        const core::FeatureMatrix x = core::FeatureMatrix::from_rows(std::move(rows));
        const core::TrainingConfigMetadata config =
            core::select_regressor_fit_backend(settings.to_booster_config(), settings.backend);
        return core::booster_fit(config, x, y, std::nullopt);
    });
}

std::vector<double> booster_predict(const core::Model& model, DenseRows rows) {
    // A fitted model always matches its rows; a loaded one whose members disagree must not predict from
    // columns it never saw.
    if (!rows.empty() && rows.front().size() != model.feature_count)
        throw invalid_argument("feature rows have " + std::to_string(rows.front().size()) +
                               " columns but the model was fitted on " + std::to_string(model.feature_count));
    // Only the first row's width is compared with the model, and an empty row set skips the check.
    return with_core_errors([&] {
        const core::FeatureMatrix x = core::FeatureMatrix::from_rows(std::move(rows));
        return model.predict_dataset(x);
    });
}

// JSON read errors surface as json_error, not invalid_argument, so callers can tell a malformed
// file from a bad request.
template <class T> T read_artifact(std::string_view text) {
    try {
        // Trees nest deeper than ordinary records; what a fit can grow must read back.
        return json::read_text<T>(text, core::kTreeNestingBudget);
    } catch (const json::ReadError& error) {
        throw json_error(error.message());
    }
}

} // namespace

// An absent row set, an empty row set and rows of width zero all give 0, so they compare equal at
// prediction. Widths {3, 3, 2} throw, while {3, 3} give 3.
std::uint64_t common_dense_width(const std::optional<DenseRows>& dense) {
    if (!dense || dense->empty()) return 0;
    const std::size_t width = dense->front().size();
    for (const auto& row : *dense)
        if (row.size() != width) throw invalid_argument("dense rows must have a consistent width");
    return width;
}

void check_artifact_header(std::string_view artifact_type, std::uint32_t artifact_version,
                           std::string_view expected) {
    if (artifact_type != expected)
        throw invalid_argument("unexpected artifact type: " + std::string(artifact_type));
    // Only the exact current version is accepted, and there is no path that reads older artifacts.
    if (artifact_version != kStandaloneArtifactVersion)
        throw invalid_argument("unsupported artifact version: " + std::to_string(artifact_version));
}

void check_pair_scoring_backend(const accelerator::BackendSelection& backend) {
    if (!accelerator::is_recognised_backend_name(backend.selected))
        throw invalid_argument("backend " + backend.selected +
                               " does not implement link-prediction pair scoring");
}

std::vector<double> score_pairs(const Matrix& embeddings, const std::vector<NodePair>& pairs,
                                const accelerator::BackendSelection& backend) {
    // With no embedding rows the width counts as 0, so the workload is 0 and scoring stays on the
    // CPU. Otherwise, for example, 1000 pairs of 64-column embeddings give a workload of 64000,
    // which is compared with kPairScoringMinimumAccelerated.
    const std::uint64_t width = embeddings.rows == 0 ? 0 : embeddings.cols;
    std::uint64_t workload = 0;
    const bool overflow = __builtin_mul_overflow(static_cast<std::uint64_t>(pairs.size()), width, &workload);
    // When the product overflows, the workload is far beyond any threshold, so the requested
    // backend is kept rather than forced to the CPU.
    const bool on_cpu = backend.selected == "cpu" || (!overflow && workload < kPairScoringMinimumAccelerated);
    try {
        // Small jobs are re-selected as a CPU PairScoring backend whatever was requested.
        const accelerator::BackendSelection selection =
            on_cpu ? accelerator::select_backend_for_operation(std::string_view("cpu"),
                                                               accelerator::AcceleratorOperation::PairScoring)
                   : backend;
        std::vector<accelerator::IndexPair> index_pairs;
        index_pairs.reserve(pairs.size());
        for (const auto& [s, t] : pairs)
            index_pairs.push_back({s, t});
        const auto rows =
            accelerator::RowSet<float>::rectangular(embeddings.values, embeddings.rows, embeddings.cols);
        return accelerator::pair_sigmoid_scores(selection, rows, index_pairs);
    } catch (const NeuralError&) {
        throw;
    } catch (const Error& error) {
        if (error.message().find("pair scoring node ids must be within") != std::string::npos)
            throw invalid_argument("source or target node id exceeds node count");
        throw invalid_argument(error.message());
    }
}

// In node mode a row is the dense values followed by the node's embedding, e columns. In pair mode
// it is the dense values followed by [a, b, |a - b|, a * b], 4e columns. For e = 2, a = (1, 3) and
// b = (2, 1), the block is (1, 3, 2, 1, 1, 2, 2, 3).
DenseRows build_graph_feature_rows(const Matrix& embeddings, const RegressorRows& rows) {
    const std::size_t n = rows.row_nodes.size();
    if (rows.dense && rows.dense->size() != n)
        throw invalid_argument(length_mismatch("dense", rows.dense->size(), "row_nodes", n));
    if (rows.row_targets && rows.row_targets->size() != n)
        throw invalid_argument(length_mismatch("row_targets", rows.row_targets->size(), "row_nodes", n));
    // Checked in row order first, so the reported row never depends on the scheduling.
    for (std::size_t i = 0; i < n; ++i) {
        // Ids are compared with the embedding row count, so an id beyond the nodes encoded now is
        // rejected even if it was valid at fit time.
        if (rows.row_nodes[i] >= embeddings.rows)
            throw invalid_argument("row node id exceeds fitted node count");
        if (rows.row_targets && (*rows.row_targets)[i] >= embeddings.rows)
            throw invalid_argument("row target id exceeds fitted node count");
    }
    const std::size_t e = embeddings.cols;
    // The lambda runs on worker threads and only reads rows and embeddings, so the validation
    // above must finish before this point.
    return regressor_input_rows(0, n, [&](std::size_t i) {
        const std::span<const double> dense =
            rows.dense ? std::span<const double>((*rows.dense)[i]) : std::span<const double>();
        const float* a = embeddings.row(rows.row_nodes[i]);
        if (!rows.row_targets) return embedding_feature_row(dense, std::span<const float>(a, e));
        const float* b = embeddings.row((*rows.row_targets)[i]);
        std::vector<float> block(4 * e);
        for (std::size_t k = 0; k < e; ++k) {
            block[k] = a[k];
            block[e + k] = b[k];
            block[2 * e + k] = std::fabs(a[k] - b[k]);
            block[3 * e + k] = a[k] * b[k];
        }
        return embedding_feature_row(dense, block);
    });
}

// ---- what the members differ in

namespace {

// Keeps the edge order and maps each (source, target, relation) triple field for field.
std::vector<HeteroTypedEdge> typed_edges(const std::vector<NodeTriple>& edges) {
    std::vector<HeteroTypedEdge> typed;
    typed.reserve(edges.size());
    for (const auto& [s, t, r] : edges)
        typed.push_back({s, t, r});
    return typed;
}

// Overloads chosen by family tag. The GraphSage graph ignores the shape and node types, and the
// heterogeneous graph takes its relation count from the shape.
GraphSageGraph member_graph(GraphSageFamily, const GraphShape&, std::size_t nodes,
                            const std::vector<NodePair>& edges, const std::vector<std::uint64_t>&) {
    return GraphSageGraph::create(nodes, edges);
}
HeteroGraph member_graph(HeteroGraphSageFamily, const GraphShape& shape, std::size_t nodes,
                         const std::vector<NodeTriple>& edges, const std::vector<std::uint64_t>&) {
    return HeteroGraph::create(nodes, shape.relation_count, typed_edges(edges));
}
// The node count is the number of node types.
HinSageGraph member_graph(HinSageFamily, const GraphShape& shape, std::size_t,
                          const std::vector<NodeTriple>& edges,
                          const std::vector<std::uint64_t>& node_types) {
    return HinSageGraph::create(node_types, shape.node_type_count, shape.edge_type_triples.size(),
                                shape.edge_type_triples, typed_edges(edges));
}

// Only the Node2Vec encoder uses the backend name; the GraphSage-style encoders size themselves
// from the graph shape.
Node2VecEncoder member_encoder(Node2VecFamily, const Node2VecConfig& config, const GraphShape&,
                               std::string_view backend) {
    return Node2VecEncoder::create(config, backend);
}
GraphSageEncoder member_encoder(GraphSageFamily, const GraphSageConfig& config, const GraphShape& shape,
                                std::string_view) {
    return GraphSageEncoder::create(config, shape.input_dim);
}
HeteroGraphSageEncoder member_encoder(HeteroGraphSageFamily, const HeteroGraphSageConfig& config,
                                      const GraphShape& shape, std::string_view) {
    return HeteroGraphSageEncoder::create(config, shape.input_dim, shape.relation_count);
}
HinSageEncoder member_encoder(HinSageFamily, const HinSageConfig& config, const GraphShape& shape,
                              std::string_view) {
    return HinSageEncoder::create(config, shape.input_dim, shape.node_type_count, shape.edge_type_triples);
}

Node2VecEncoderArtifact encoder_artifact(const Node2VecEncoder& encoder) {
    return to_artifact(encoder);
}
// The three GraphSage-style families share one artifact type, written by the encoder's own member.
template <class E> GraphSageEncoderArtifact encoder_artifact(const E& encoder) {
    return encoder.to_artifact();
}
Node2VecEncoder encoder_from(Node2VecFamily, Node2VecEncoderArtifact artifact) {
    return from_artifact(std::move(artifact));
}
// Serves every family whose encoder artifact is GraphSageEncoderArtifact; Node2Vec uses the
// overload above.
template <class F> typename F::Encoder encoder_from(F, GraphSageEncoderArtifact artifact) {
    return F::Encoder::from_artifact(std::move(artifact));
}

} // namespace

// Builds an untrained encoder from the stored config, shape and backend, so these must be set
// before any call.
template <class F> typename F::Encoder EncoderState<F>::fresh_encoder() const {
    return member_encoder(F{}, config, shape, node2vec_backend);
}

// train is const: it returns the trained encoder and its embeddings without touching the stored
// state. This lets fit train the booster as well before committing through keep, so a failure
// midway leaves the previous model usable.
template <class F>
std::pair<typename F::Encoder, Matrix> EncoderState<F>::train(const GraphInput<Edge>& input) const {
    if constexpr (F::has_graph) {
        // The graph is sized by the feature row count, one node per feature row.
        const auto graph = member_graph(F{}, shape, input.features.size(), input.edges, input.node_types);
        Encoder fresh = fresh_encoder();
        Matrix embeddings = fresh.fit(graph, input.features);
        return {std::move(fresh), std::move(embeddings)};
    } else {
        Encoder fresh = fresh_encoder();
        // Node2Vec trains on the node count, edges and edge weights alone and ignores the
        // features.
        fresh.fit(input.node_count, input.edges, input.edge_weights);
        Matrix embeddings = fresh.encode();
        return {std::move(fresh), std::move(embeddings)};
    }
}

template <class F> void EncoderState<F>::keep(Encoder trained, const GraphInput<Edge>& input) {
    if constexpr (F::has_graph) {
        // The copies are made before any member is assigned, so a failing copy leaves the stored
        // graph unchanged.
        std::vector<Edge> kept_edges = input.edges;
        std::vector<std::uint64_t> kept_types =
            std::is_same_v<F, HinSageFamily> ? input.node_types : std::vector<std::uint64_t>{};
        edges = std::move(kept_edges);
        node_types = std::move(kept_types);
    }
    // Node2Vec keeps no graph, and for it only the encoder is replaced.
    encoder = std::move(trained);
}

template <class F> Matrix EncoderState<F>::embed(const FloatRows& features) const {
    if constexpr (F::has_graph) {
        // The graph is rebuilt from the kept edges but sized by the new feature rows, so features
        // must cover every node those edges name.
        const auto graph = member_graph(F{}, shape, features.size(), edges, node_types);
        return encoder.encode_graph(graph, features);
    } else {
        // Node2Vec ignores the features and returns the embeddings learned at fit.
        return encoder.encode();
    }
}

// ---- graph regressors

template <class F>
StandaloneGraphRegressor<F> StandaloneGraphRegressor<F>::create(typename F::Config config, GraphShape shape,
                                                                StandaloneBoosterConfig booster_config) {
    // The booster settings are checked before anything is built, so a bad config never yields a
    // regressor.
    booster_config.validate();
    StandaloneGraphRegressor regressor;
    regressor.state.config = std::move(config);
    regressor.state.shape = std::move(shape);
    // Must precede fresh_encoder, which reads the backend name.
    regressor.state.node2vec_backend = booster_config.backend;
    regressor.state.encoder = regressor.state.fresh_encoder();
    regressor.booster_config = std::move(booster_config);
    return regressor;
}

template <class F>
void StandaloneGraphRegressor<F>::fit(const GraphInput<Edge>& input, const RegressorRows& rows,
                                      const std::vector<double>& y) {
    // The length checks run before the costly training; dense length is checked later in
    // build_graph_feature_rows.
    check_targets(y);
    if (rows.row_nodes.size() != y.size())
        throw invalid_argument(length_mismatch("row_nodes", rows.row_nodes.size(), "target", y.size()));
    if (rows.row_targets && rows.row_targets->size() != y.size())
        throw invalid_argument(length_mismatch("row_targets", rows.row_targets->size(), "target", y.size()));
    auto [encoder, embeddings] = state.train(input);
    core::Model fitted = fit_booster(booster_config, build_graph_feature_rows(embeddings, rows), y);
    // The dense width is computed before the commit below, so ragged dense rows throw while the
    // previous model stays in place.
    const std::uint64_t width = common_dense_width(rows.dense);
    state.keep(std::move(encoder), input);
    model = std::move(fitted);
    // The mode records whether rows carried pair targets; predict then requires the same kind of
    // rows.
    mode = rows.row_targets ? LinkPredictionMode::Pair : LinkPredictionMode::Node;
    dense_width = width;
}

template <class F>
std::vector<double> StandaloneGraphRegressor<F>::predict(const FloatRows& features,
                                                         const RegressorRows& rows) const {
    if (!model) throw invalid_argument("model is not fitted");
    if (mode == LinkPredictionMode::Pair && !rows.row_targets)
        throw invalid_argument("model was fitted for pair regression but row_targets were not provided");
    if (mode == LinkPredictionMode::Node && rows.row_targets)
        throw invalid_argument("model was fitted for node regression but pair targets were provided");
    if (common_dense_width(rows.dense) != dense_width)
        throw invalid_argument("dense feature width does not match fitted model");
    // Embeddings are recomputed from the features given here, not taken from fit.
    const Matrix embeddings = state.embed(features);
    return booster_predict(*model, build_graph_feature_rows(embeddings, rows));
}

template <class F> GraphRegressorArtifact<F> StandaloneGraphRegressor<F>::to_artifact() const {
    if (!model) throw invalid_argument("model is not fitted");
    Artifact artifact;
    artifact.artifact_type = std::string(F::regressor_kind);
    artifact.artifact_version = kStandaloneArtifactVersion;
    artifact.mode = mode;
    artifact.dense_width = dense_width;
    state.shape.copy_to(artifact);
    artifact.booster_config = booster_config;
    // The artifact holds the trained encoder, so loading needs no retraining.
    artifact.encoder = encoder_artifact(state.encoder);
    artifact.model = *model;
    artifact.node_types = state.node_types;
    artifact.edges = state.edges;
    return artifact;
}

template <class F> StandaloneGraphRegressor<F> StandaloneGraphRegressor<F>::from_artifact(Artifact artifact) {
    check_artifact_header(artifact.artifact_type, artifact.artifact_version, F::regressor_kind);
    StandaloneGraphRegressor regressor;
    regressor.state.encoder = encoder_from(F{}, std::move(artifact.encoder));
    // The config is taken from the encoder artifact rather than stored separately, so the two
    // cannot disagree.
    regressor.state.config = regressor.state.encoder.config;
    regressor.state.shape = GraphShape::of(artifact);
    regressor.state.edges = std::move(artifact.edges);
    regressor.state.node_types = std::move(artifact.node_types);
    // For Node2Vec the training backend name comes back from the booster settings, matching what
    // create did.
    regressor.state.node2vec_backend = artifact.booster_config.backend;
    regressor.booster_config = std::move(artifact.booster_config);
    regressor.model = std::move(artifact.model);
    regressor.dense_width = artifact.dense_width;
    regressor.mode = artifact.mode;
    return regressor;
}

template <class F> void StandaloneGraphRegressor<F>::save_artifact_json(const std::string& path) const {
    write_artifact_text(path, artifact_to_json(to_artifact()));
}

template <class F>
StandaloneGraphRegressor<F> StandaloneGraphRegressor<F>::load_artifact_json(const std::string& path) {
    return from_artifact(read_artifact<Artifact>(read_artifact_text(path)));
}

// ---- link predictors

template <class F>
StandaloneLinkPredictor<F> StandaloneLinkPredictor<F>::create(typename F::Config config, GraphShape shape,
                                                              std::optional<std::string> backend_name) {
    // Graph families score on the backend named in their config, which must support pair scoring.
    // Node2Vec picks one backend that supports both pair scoring and graph training, and trains on
    // it too.
    StandaloneLinkPredictor predictor;
    if constexpr (F::has_graph) {
        check_pair_scoring_backend(config.backend);
        predictor.backend = config.backend;
    } else {
        static constexpr accelerator::AcceleratorOperation operations[] = {
            accelerator::AcceleratorOperation::PairScoring,
            accelerator::AcceleratorOperation::ScalarGraphTraining};
        predictor.backend = with_accelerator_errors([&] {
            return accelerator::select_backend_for_operations(
                backend_name ? std::optional<std::string_view>(*backend_name) : std::nullopt, operations);
        });
        predictor.state.node2vec_backend = predictor.backend.selected;
    }
    predictor.state.config = std::move(config);
    predictor.state.shape = std::move(shape);
    predictor.state.encoder = predictor.state.fresh_encoder();
    return predictor;
}

// The training embeddings are discarded; predict_scores encodes again from the features it
// receives.
template <class F> void StandaloneLinkPredictor<F>::fit(const GraphInput<Edge>& input) {
    auto trained = state.train(input);
    state.keep(std::move(trained.first), input);
}

// Graph families read the backend from the stored config and Node2Vec reads the selected one,
// which matches how create filled each.
template <class F> const accelerator::BackendSelection& StandaloneLinkPredictor<F>::scoring_backend() const {
    if constexpr (F::has_graph)
        return state.config.backend;
    else
        return backend;
}

template <class F>
std::vector<double> StandaloneLinkPredictor<F>::predict_scores(const FloatRows& features,
                                                               const std::vector<NodePair>& pairs) const {
    return score_pairs(state.embed(features), pairs, scoring_backend());
}

// No fitted check: an unfitted predictor writes its fresh encoder and an empty edge list.
template <class F> LinkPredictorArtifact<F> StandaloneLinkPredictor<F>::to_artifact() const {
    Artifact artifact;
    artifact.artifact_type = std::string(F::predictor_kind);
    artifact.artifact_version = kStandaloneArtifactVersion;
    state.shape.copy_to(artifact);
    artifact.node_types = state.node_types;
    artifact.encoder = encoder_artifact(state.encoder);
    artifact.edges = state.edges;
    artifact.backend = backend;
    return artifact;
}

template <class F> StandaloneLinkPredictor<F> StandaloneLinkPredictor<F>::from_artifact(Artifact artifact) {
    check_artifact_header(artifact.artifact_type, artifact.artifact_version, F::predictor_kind);
    StandaloneLinkPredictor predictor;
    predictor.state.encoder = encoder_from(F{}, std::move(artifact.encoder));
    predictor.state.config = predictor.state.encoder.config;
    if constexpr (F::has_graph) {
        predictor.backend = predictor.state.config.backend;
    } else {
        // A stored backend is checked again on load, since the file may name one this build does
        // not recognise.
        check_pair_scoring_backend(artifact.backend);
        predictor.backend = std::move(artifact.backend);
        predictor.state.node2vec_backend = predictor.backend.selected;
    }
    predictor.state.shape = GraphShape::of(artifact);
    predictor.state.edges = std::move(artifact.edges);
    predictor.state.node_types = std::move(artifact.node_types);
    return predictor;
}

template <class F> void StandaloneLinkPredictor<F>::save_artifact_json(const std::string& path) const {
    write_artifact_text(path, artifact_to_json(to_artifact()));
}

template <class F>
StandaloneLinkPredictor<F> StandaloneLinkPredictor<F>::load_artifact_json(const std::string& path) {
    return from_artifact(read_artifact<Artifact>(read_artifact_text(path)));
}

// Explicit instantiations for the four families keep the template bodies in this file; any other
// family would fail to link.
template struct EncoderState<Node2VecFamily>;
template struct EncoderState<GraphSageFamily>;
template struct EncoderState<HeteroGraphSageFamily>;
template struct EncoderState<HinSageFamily>;
template struct StandaloneGraphRegressor<Node2VecFamily>;
template struct StandaloneGraphRegressor<GraphSageFamily>;
template struct StandaloneGraphRegressor<HeteroGraphSageFamily>;
template struct StandaloneGraphRegressor<HinSageFamily>;
template struct StandaloneLinkPredictor<Node2VecFamily>;
template struct StandaloneLinkPredictor<GraphSageFamily>;
template struct StandaloneLinkPredictor<HeteroGraphSageFamily>;
template struct StandaloneLinkPredictor<HinSageFamily>;

// ---- the embedding-table regressor

DenseRows build_embedding_feature_rows(const EmbeddingTable& table, const std::vector<std::uint64_t>& ids,
                                       const std::optional<DenseRows>& dense) {
    // lookup_vectors returns n rows of dim floats back to back, so row i starts at i * dim; with
    // dim 4, row 2 reads offsets 8 to 11.
    const std::size_t n = ids.size();
    if (dense && dense->size() != n)
        throw invalid_argument(length_mismatch("dense", dense->size(), "ids", n));
    const std::vector<float> vectors = lookup_vectors(table, ids);
    const std::size_t dim = static_cast<std::size_t>(table.dim());
    return regressor_input_rows(0, n, [&](std::size_t i) {
        const std::span<const double> values =
            dense ? std::span<const double>((*dense)[i]) : std::span<const double>();
        return embedding_feature_row(values, std::span<const float>(vectors.data() + i * dim, dim));
    });
}

StandaloneEmbeddingRegressor StandaloneEmbeddingRegressor::create(std::uint64_t dim,
                                                                  ArtifactFallbackKind fallback,
                                                                  std::optional<std::uint64_t> random_state,
                                                                  double support_prior_strength,
                                                                  StandaloneBoosterConfig booster_config) {
    // A zero dim is refused here, before any table is trained.
    if (dim == 0) throw invalid_argument("dim must be positive");
    booster_config.validate();
    StandaloneEmbeddingRegressor regressor;
    regressor.random_state = random_state;
    regressor.booster_config = std::move(booster_config);
    regressor.dim = dim;
    regressor.support_prior_strength = support_prior_strength;
    regressor.fallback = std::move(fallback);
    return regressor;
}

void StandaloneEmbeddingRegressor::fit(const std::vector<std::uint64_t>& ids, const std::vector<double>& y,
                                       const std::optional<DenseRows>& dense) {
    check_targets(y);
    if (ids.size() != y.size()) throw invalid_argument("ids and target must have the same length");
    // The table is trained on single-precision targets, while the booster below still fits the
    // original doubles.
    const std::vector<float> narrow(y.begin(), y.end());
    EmbeddingTable fitted_table = train_embedding_table(dim, ids, narrow, support_prior_strength, fallback,
                                                        random_state, booster_config.backend);
    core::Model fitted =
        fit_booster(booster_config, build_embedding_feature_rows(fitted_table, ids, dense), y);
    const std::uint64_t width = common_dense_width(dense);
    // Table, model and width are assigned only after every step has succeeded.
    table = std::move(fitted_table);
    model = std::move(fitted);
    dense_width = width;
}

std::vector<double> StandaloneEmbeddingRegressor::predict(const std::vector<std::uint64_t>& ids,
                                                          const std::optional<DenseRows>& dense) const {
    // Table and model are both needed, and either being empty means fit has not completed.
    if (!table || !model) throw invalid_argument("model is not fitted");
    if (common_dense_width(dense) != dense_width)
        throw invalid_argument("dense feature width does not match fitted model");
    return booster_predict(*model, build_embedding_feature_rows(*table, ids, dense));
}

NeuralEmbeddingRegressorArtifact StandaloneEmbeddingRegressor::to_artifact() const {
    if (!table || !model) throw invalid_argument("model is not fitted");
    NeuralEmbeddingRegressorArtifact artifact;
    // The table artifact is rebuilt from its dimension, rows and fallback through the artifact's
    // create.
    artifact.table = EmbeddingTableArtifact::create(table->dim(), table->rows(), table->fallback());
    artifact.artifact_type = std::string(kEmbeddingRegressorKind);
    artifact.artifact_version = kStandaloneArtifactVersion;
    artifact.dim = dim;
    artifact.booster_config = booster_config;
    artifact.dense_width = dense_width;
    artifact.model = *model;
    return artifact;
}

StandaloneEmbeddingRegressor
StandaloneEmbeddingRegressor::from_artifact(NeuralEmbeddingRegressorArtifact artifact) {
    check_artifact_header(artifact.artifact_type, artifact.artifact_version, kEmbeddingRegressorKind);
    EmbeddingTable table = EmbeddingTable::from_artifact(std::move(artifact.table));
    StandaloneEmbeddingRegressor regressor;
    // The fallback is taken from the loaded table, not from a separate field of the artifact.
    regressor.fallback = table.fallback();
    regressor.table = std::move(table);
    regressor.model = std::move(artifact.model);
    regressor.booster_config = std::move(artifact.booster_config);
    regressor.dim = artifact.dim;
    regressor.dense_width = artifact.dense_width;
    return regressor;
}

void StandaloneEmbeddingRegressor::save_artifact_json(const std::string& path) const {
    write_artifact_text(path, artifact_to_json(to_artifact()));
}

StandaloneEmbeddingRegressor StandaloneEmbeddingRegressor::load_artifact_json(const std::string& path) {
    return from_artifact(read_artifact<NeuralEmbeddingRegressorArtifact>(read_artifact_text(path)));
}

} // namespace zandrel::neural

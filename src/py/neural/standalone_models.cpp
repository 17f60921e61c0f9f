// The nine standalone model classes. One set of method bodies serves every class; a family member adds only
// how its constructor settings and its graph arguments are read. Arguments are converted with the
// interpreter lock held; model work and file work run without it through run_neural.
#include "py/neural/standalone_models.h"

#include "py/frame/convert.h"
#include "py/neural/neural_support.h"

#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zandrel::py {
namespace {

namespace nn = zandrel::neural;

// ---- what the family members differ in

template <class Edge> std::vector<Edge> edges_arg(const Call& c, std::size_t i) {
    // Node-pair families read (source, target) lists; every other family reads (source, target,
    // relation) triples.
    if constexpr (std::is_same_v<Edge, nn::NodePair>)
        return edge_pairs_arg(c, i);
    else
        return edge_triples_arg(c, i);
}

// Member traits: `settings` reads the constructor arguments before the booster ones (returning the next
// index), `graph` the fit arguments before the rows (likewise).
template <class F> struct Member;

// Node2vec has no shape arguments, so its thirteen settings fill positions 0 to 12 and the next
// argument is at 13.
template <> struct Member<nn::Node2VecFamily> {
    static std::size_t settings(const Call& c, nn::Node2VecConfig& config, nn::GraphShape&) {
        config = node2vec_settings_arg(c, 0);
        return 13;
    }
    // The graph is a node count at 0 and pairs at 1, so the row arguments start at 2.
    static std::size_t graph(const Call& c, nn::GraphInput<nn::NodePair>& in) {
        in.node_count = c.u64(0);
        in.edges = edge_pairs_arg(c, 1);
        return 2;
    }
};

// input_dim sits at 0 and the seven GraphSAGE settings at 1 to 7. The booster therefore reads from
// 8, and the backend name lands at 13.
template <> struct Member<nn::GraphSageFamily> {
    static std::size_t settings(const Call& c, nn::GraphSageConfig& config, nn::GraphShape& shape) {
        shape.input_dim = c.u64(0);
        config = graphsage_settings_arg(c, 1);
        return 8;
    }
    // Features come first at 0 and pairs at 1, so the row arguments start at 2.
    static std::size_t graph(const Call& c, nn::GraphInput<nn::NodePair>& in) {
        in.features = float_rows_arg(c, 0);
        in.edges = edge_pairs_arg(c, 1);
        return 2;
    }
};

// Starts from the hetero defaults and then overlays the six training settings at 2 to 7, after
// input_dim and relation_count.
template <> struct Member<nn::HeteroGraphSageFamily> {
    static std::size_t settings(const Call& c, nn::HeteroGraphSageConfig& config, nn::GraphShape& shape) {
        shape.input_dim = c.u64(0);
        shape.relation_count = c.u64(1);
        config = nn::hetero_graphsage_defaults();
        read_training_settings(c, 2, config);
        return 8;
    }
    // Same layout as GraphSAGE, but the edges carry a relation index.
    static std::size_t graph(const Call& c, nn::GraphInput<nn::NodeTriple>& in) {
        in.features = float_rows_arg(c, 0);
        in.edges = edge_triples_arg(c, 1);
        return 2;
    }
};

// The three shape arguments come first and the six training settings fill 3 to 8. neighbor_samples
// sits at 9 and becomes an empty list when None, so the next index is 10.
template <> struct Member<nn::HinSageFamily> {
    static std::size_t settings(const Call& c, nn::HinSageConfig& config, nn::GraphShape& shape) {
        shape.input_dim = c.u64(0);
        shape.node_type_count = c.u64(1);
        shape.edge_type_triples = edge_triples_arg(c, 2);
        config = nn::hinsage_defaults();
        read_training_settings(c, 3, config);
        config.neighbor_samples = c.given(9) ? c.u64s(9) : std::vector<std::uint64_t>{};
        return 10;
    }
    // Node types sit between the features and the triples, so the row arguments start at 3.
    static std::size_t graph(const Call& c, nn::GraphInput<nn::NodeTriple>& in) {
        in.features = float_rows_arg(c, 0);
        in.node_types = c.u64s(1);
        in.edges = edge_triples_arg(c, 2);
        return 3;
    }
};

// None or absent gives no dense block; otherwise the rows are read as doubles.
std::optional<nn::DenseRows> opt_dense_arg(const Call& c, std::size_t i) {
    if (!c.given(i)) return std::nullopt;
    return c.f64_rows(i);
}

// None or absent gives no id list, which the model receives as nullopt.
std::optional<std::vector<std::uint64_t>> opt_ids_arg(const Call& c, std::size_t i) {
    if (!c.given(i)) return std::nullopt;
    return c.u64s(i);
}

// n_estimators, the booster learning rate, max_depth, min_samples_leaf and min_gain from arguments first ..
// first + 4; the backend text from first + 5 ("cpu" for None).
nn::StandaloneBoosterConfig booster_settings_arg(const Call& c, std::size_t first) {
    // Each field keeps its built-in default when its argument is absent. The backend falls back to
    // the text "cpu", not to automatic selection.
    nn::StandaloneBoosterConfig config;
    config.n_estimators = c.u64_or(first, config.n_estimators);
    config.learning_rate = c.f64_or(first + 1, config.learning_rate);
    config.max_depth = c.u64_or(first + 2, config.max_depth);
    config.min_samples_leaf = c.u64_or(first + 3, config.min_samples_leaf);
    config.min_gain = c.f64_or(first + 4, config.min_gain);
    config.backend = c.opt_str(first + 5).value_or("cpu");
    return config;
}

// ---- what every class shares

template <class Self> Ref save_artifact_json(Call& c) {
    // The path is converted with the lock held. The write runs released and reads the model
    // through a const reference.
    auto self = self_ref<Self>(c);
    std::string path = refuse_embedded_nul(c.str(0)); // a str only
    const auto& model = self->model;
    run_neural([&](const std::string& p) { model.save_artifact_json(p); }, std::move(path));
    return none();
}

// A class method: the loaded model becomes a new object of the calling type, and a failed load
// raises before any object is created.
template <class Self> Ref load_artifact_json(Call& c) {
    using Model = decltype(Self::model);
    std::string path = refuse_embedded_nul(c.str(0)); // a str only
    Model model =
        run_neural([](const std::string& p) { return Model::load_artifact_json(p); }, std::move(path));
    return new_object<Self>(c.type(), Self{std::move(model)});
}

// Reports the booster's backend text as stored, which reads "cpu" when None was passed to the
// constructor.
template <class Self> Ref booster_backend(Call& c) {
    auto self = self_ref<Self>(c);
    return to_py(std::string_view(self->model.booster_config.backend));
}

// ---- graph regressors

template <class F> Ref graph_regressor_new(Call& c) {
    using Self = StandaloneObject<nn::StandaloneGraphRegressor<F>>;
    // Member<F>::settings fills the config and shape and returns where the booster settings begin.
    // For GraphSAGE that is 8: the booster reads 8 to 12, and the name at 13 feeds both the
    // booster text and graphsage_backend_arg.
    typename F::Config config;
    nn::GraphShape shape;
    const std::size_t first = Member<F>::settings(c, config, shape);
    nn::StandaloneBoosterConfig booster = booster_settings_arg(c, first);
    if constexpr (F::has_graph) config.backend = graphsage_backend_arg(c, first + 5);
    return new_object<Self>(c.type(), Self{nn::StandaloneGraphRegressor<F>::create(
                                          std::move(config), std::move(shape), std::move(booster))});
}

// Everything fit needs, bundled so that run_neural owns it while the lock is released.
template <class F> struct RegressorFit {
    nn::GraphInput<typename F::Edge> graph;
    nn::RegressorRows rows;
    std::vector<double> y;
};

template <class F> Ref graph_regressor_fit(Call& c) {
    using Self = StandaloneObject<nn::StandaloneGraphRegressor<F>>;
    auto self = self_mut<Self>(c);
    RegressorFit<F> input;
    // k is the first row argument after the graph. For node2vec it is 2, giving row_nodes at 2, y
    // at 3, row_targets at 4, dense at 5 and edge_weights at 6.
    const std::size_t k = Member<F>::graph(c, input.graph);
    input.rows.row_nodes = c.u64s(k);
    input.y = c.f64s(k + 1);
    input.rows.row_targets = opt_ids_arg(c, k + 2);
    input.rows.dense = opt_dense_arg(c, k + 3);
    // Only families without a graph backend accept edge weights, as the last argument.
    if constexpr (!F::has_graph) input.graph.edge_weights = opt_float_list_arg(c, k + 4);
    auto& model = self->model;
    // The model is trained in place through a reference rather than replaced by a fresh one.
    run_neural([&](const RegressorFit<F>& in) { model.fit(in.graph, in.rows, in.y); }, std::move(input));
    return none();
}

template <class F> Ref graph_regressor_predict(Call& c) {
    using Self = StandaloneObject<nn::StandaloneGraphRegressor<F>>;
    auto self = self_ref<Self>(c);
    std::size_t k = 0;
    nn::FloatRows features;
    // Graph families take node features at 0 and shift the rest by one. Node2vec keeps an empty
    // FloatRows and reads row_nodes at 0.
    if constexpr (F::has_graph) features = float_rows_arg(c, k++);
    nn::RegressorRows rows;
    rows.row_nodes = c.u64s(k);
    rows.row_targets = opt_ids_arg(c, k + 1);
    rows.dense = opt_dense_arg(c, k + 2);
    const auto& model = self->model;
    return to_py(
        run_neural([&](const nn::FloatRows& f, const nn::RegressorRows& r) { return model.predict(f, r); },
                   std::move(features), std::move(rows)));
}

// Builds the five-entry table for a regressor. Fit and predict signatures are passed in because
// their arguments differ per family.
template <class F, Sig Fit, Sig Predict> constexpr std::array<Entry, 5> graph_regressor_entries() {
    using Self = StandaloneObject<nn::StandaloneGraphRegressor<F>>;
    return {
        def<Fit, graph_regressor_fit<F>, py_err_from_neural_error>(),
        def<Predict, graph_regressor_predict<F>, py_err_from_neural_error>(),
        def<"save_artifact_json($self, path)", save_artifact_json<Self>, py_err_from_neural_error>(),
        def<"load_artifact_json($cls, path)", load_artifact_json<Self>, py_err_from_neural_error>(),
        readonly<"backend", booster_backend<Self>>(),
    };
}

// ---- link predictors

template <class F> Ref link_predictor_new(Call& c) {
    using Self = StandaloneObject<nn::StandaloneLinkPredictor<F>>;
    typename F::Config config;
    nn::GraphShape shape;
    // The returned index is where the backend argument sits, because link predictors have no
    // booster settings: for example, 13 for node2vec and 8 for GraphSAGE.
    const std::size_t first = Member<F>::settings(c, config, shape);
    std::optional<std::string> backend;
    // GraphSAGE families resolve a backend that can also score pairs. Node2vec keeps the raw
    // optional name and hands it to create.
    if constexpr (F::has_graph)
        config.backend = graphsage_backend_arg(c, first, true);
    else
        backend = c.opt_str(first);
    return new_object<Self>(c.type(), Self{nn::StandaloneLinkPredictor<F>::create(
                                          std::move(config), std::move(shape), std::move(backend))});
}

template <class F> Ref link_predictor_fit(Call& c) {
    using Self = StandaloneObject<nn::StandaloneLinkPredictor<F>>;
    auto self = self_mut<Self>(c);
    nn::GraphInput<typename F::Edge> input;
    const std::size_t k = Member<F>::graph(c, input);
    // Node2vec takes edge_weights right after node_count and edges, at position 2.
    if constexpr (!F::has_graph) input.edge_weights = opt_float_list_arg(c, k);
    auto& model = self->model;
    run_neural([&](const nn::GraphInput<typename F::Edge>& in) { model.fit(in); }, std::move(input));
    return none();
}

template <class F> Ref link_predictor_scores(Call& c) {
    using Self = StandaloneObject<nn::StandaloneLinkPredictor<F>>;
    auto self = self_ref<Self>(c);
    std::size_t k = 0;
    nn::FloatRows features;
    // For node2vec the pairs are at 0 and the features stay empty.
    if constexpr (F::has_graph) features = float_rows_arg(c, k++);
    std::vector<nn::NodePair> pairs = edge_pairs_arg(c, k);
    const auto& model = self->model;
    return to_py(
        run_neural([&](const nn::FloatRows& f,
                       const std::vector<nn::NodePair>& p) { return model.predict_scores(f, p); },
                   std::move(features), std::move(pairs)));
}

// Reports the scoring backend the model selected, not the constructor text.
template <class F> Ref link_predictor_backend(Call& c) {
    using Self = StandaloneObject<nn::StandaloneLinkPredictor<F>>;
    auto self = self_ref<Self>(c);
    return to_py(std::string_view(self->model.scoring_backend().selected));
}

template <class F, Sig Fit, Sig Scores> constexpr std::array<Entry, 5> link_predictor_entries() {
    using Self = StandaloneObject<nn::StandaloneLinkPredictor<F>>;
    return {
        def<Fit, link_predictor_fit<F>, py_err_from_neural_error>(),
        def<Scores, link_predictor_scores<F>, py_err_from_neural_error>(),
        def<"save_artifact_json($self, path)", save_artifact_json<Self>, py_err_from_neural_error>(),
        def<"load_artifact_json($cls, path)", load_artifact_json<Self>, py_err_from_neural_error>(),
        readonly<"backend", link_predictor_backend<F>>(),
    };
}

// ---- the embedding-table regressor

using EmbeddingSelf = StandaloneNeuralEmbeddingRegressorObject;

// The booster settings start at 4 and the backend text is at 9. The fallback is parsed without a
// resolution, so "parent_cell" always raises ValueError here, while "zero_vector" and
// "global_mean_vector" are accepted.
Ref embedding_regressor_new(Call& c) {
    const std::uint64_t dim = c.u64(0);
    const std::string fallback = c.str_or(1, "global_mean_vector");
    const std::optional<std::uint64_t> random_state = c.opt_u64(2);
    const double strength = c.f64_or(3, 1.0);
    nn::StandaloneBoosterConfig booster = booster_settings_arg(c, 4);
    nn::ArtifactFallbackKind kind = parse_embedding_fallback(fallback, std::nullopt);
    return new_object<EmbeddingSelf>(
        c.type(), EmbeddingSelf{nn::StandaloneEmbeddingRegressor::create(dim, std::move(kind), random_state,
                                                                         strength, std::move(booster))});
}

struct EmbeddingFit {
    std::vector<std::uint64_t> ids;
    std::vector<double> y;
    std::optional<nn::DenseRows> dense;
};

Ref embedding_regressor_fit(Call& c) {
    auto self = self_mut<EmbeddingSelf>(c);
    // ids are at 0, targets at 1 and optional dense rows at 2, all converted before the lock is
    // released.
    EmbeddingFit input{c.u64s(0), c.f64s(1), opt_dense_arg(c, 2)};
    auto& model = self->model;
    run_neural([&](const EmbeddingFit& in) { model.fit(in.ids, in.y, in.dense); }, std::move(input));
    return none();
}

Ref embedding_regressor_predict(Call& c) {
    auto self = self_ref<EmbeddingSelf>(c);
    std::vector<std::uint64_t> ids = c.u64s(0);
    std::optional<nn::DenseRows> dense = opt_dense_arg(c, 1);
    const auto& model = self->model;
    // Both inputs are handed to run_neural and released after predict, before the lock is taken
    // back.
    return to_py(
        run_neural([&](const std::vector<std::uint64_t>& i,
                       const std::optional<nn::DenseRows>& d) { return model.predict(i, d); },
                   std::move(ids), std::move(dense)));
}

// ---- the class tables

const Entry embedding_regressor_constructor =
    constructor<"StandaloneNeuralEmbeddingRegressor(dim, fallback=\"global_mean_vector\", random_state=None, "
                "support_prior_strength=1.0, n_estimators=80, learning_rate=0.07, max_depth=4, "
                "min_samples_leaf=2, min_gain=0.0, backend=None)",
                embedding_regressor_new, py_err_from_neural_error>();
// The same five kinds of entry as the graph regressors, with fit and predict taking ids in place
// of a graph.
const Entry embedding_regressor_entries[] = {
    def<"fit($self, ids, y, dense=None)", embedding_regressor_fit, py_err_from_neural_error>(),
    def<"predict($self, ids, dense=None)", embedding_regressor_predict, py_err_from_neural_error>(),
    def<"save_artifact_json($self, path)", save_artifact_json<EmbeddingSelf>, py_err_from_neural_error>(),
    def<"load_artifact_json($cls, path)", load_artifact_json<EmbeddingSelf>, py_err_from_neural_error>(),
    readonly<"backend", booster_backend<EmbeddingSelf>>(),
};

// Settings at 0 to 12, booster at 13 to 17, backend at 18.
const Entry node2vec_regressor_constructor = constructor<
    "StandaloneNode2VecRegressor(dim=16, walk_length=16, walks_per_node=8, window_size=5, epochs=3, "
    "learning_rate=0.025, min_learning_rate=0.0001, negative_samples=5, p=1.0, q=1.0, "
    "seed=11723646991005258292, l2_regularization=0.0, normalize=True, n_estimators=80, "
    "booster_learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0, backend=None)",
    graph_regressor_new<nn::Node2VecFamily>, py_err_from_neural_error>();
// Node2vec fit reads node_count and edges, then the rows and the trailing edge_weights. Predict
// takes no features.
constexpr auto node2vec_regressor_entries =
    graph_regressor_entries<nn::Node2VecFamily,
                            "fit($self, node_count, edges, row_nodes, y, row_targets=None, dense=None, "
                            "edge_weights=None)",
                            "predict($self, row_nodes, row_targets=None, dense=None)">();

// input_dim at 0, settings at 1 to 7, booster at 8 to 12, backend at 13.
const Entry graphsage_regressor_constructor =
    constructor<"StandaloneGraphSageRegressor(input_dim, hidden_dims=None, epochs=20, learning_rate=0.05, "
                "negative_samples=4, seed=6491827049810084062, add_self_loop=True, l2_regularization=1e-5, "
                "n_estimators=80, booster_learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0, "
                "backend=None)",
                graph_regressor_new<nn::GraphSageFamily>, py_err_from_neural_error>();
constexpr auto graphsage_regressor_entries =
    graph_regressor_entries<nn::GraphSageFamily,
                            "fit($self, node_features, edges, row_nodes, y, row_targets=None, dense=None)",
                            "predict($self, node_features, row_nodes, row_targets=None, dense=None)">();

// The two shape arguments come first, then six training settings and the booster from 8.
const Entry hetero_regressor_constructor =
    constructor<"StandaloneHeteroGraphSageRegressor(input_dim, relation_count, hidden_dims=None, epochs=20, "
                "learning_rate=0.05, negative_samples=4, seed=944113506060168831, l2_regularization=1e-5, "
                "n_estimators=80, booster_learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0, "
                "backend=None)",
                graph_regressor_new<nn::HeteroGraphSageFamily>, py_err_from_neural_error>();
constexpr auto hetero_regressor_entries =
    graph_regressor_entries<nn::HeteroGraphSageFamily,
                            "fit($self, node_features, edges, row_nodes, y, row_targets=None, dense=None)",
                            "predict($self, node_features, row_nodes, row_targets=None, dense=None)">();

// neighbor_samples at 9 separates the training settings from the booster settings, which start at
// 10.
const Entry hinsage_regressor_constructor =
    constructor<"StandaloneHinSageRegressor(input_dim, node_type_count, edge_type_triples, hidden_dims=None, "
                "epochs=20, learning_rate=0.05, negative_samples=4, seed=11609406442174222900, "
                "l2_regularization=1e-5, neighbor_samples=None, n_estimators=80, booster_learning_rate=0.07, "
                "max_depth=4, min_samples_leaf=2, min_gain=0.0, backend=None)",
                graph_regressor_new<nn::HinSageFamily>, py_err_from_neural_error>();
// Fit needs node_types at 1, but predict takes only the features before the rows.
constexpr auto hinsage_regressor_entries = graph_regressor_entries<
    nn::HinSageFamily,
    "fit($self, node_features, node_types, edges, row_nodes, y, row_targets=None, dense=None)",
    "predict($self, node_features, row_nodes, row_targets=None, dense=None)">();

// The backend at 13 is read as plain text right after the node2vec settings.
const Entry node2vec_predictor_constructor =
    constructor<"StandaloneNode2VecLinkPredictor(dim=16, walk_length=16, walks_per_node=8, window_size=5, "
                "epochs=3, learning_rate=0.025, min_learning_rate=0.0001, negative_samples=5, p=1.0, q=1.0, "
                "seed=11723646991005258292, l2_regularization=0.0, normalize=True, backend=None)",
                link_predictor_new<nn::Node2VecFamily>, py_err_from_neural_error>();
constexpr auto node2vec_predictor_entries =
    link_predictor_entries<nn::Node2VecFamily, "fit($self, node_count, edges, edge_weights=None)",
                           "predict_scores($self, pairs)">();

// The backend at 8 is resolved for the GraphSAGE operations plus pair scoring.
const Entry graphsage_predictor_constructor = constructor<
    "StandaloneGraphSageLinkPredictor(input_dim, hidden_dims=None, epochs=20, learning_rate=0.05, "
    "negative_samples=4, seed=6491827049810084062, add_self_loop=True, l2_regularization=1e-5, "
    "backend=None)",
    link_predictor_new<nn::GraphSageFamily>, py_err_from_neural_error>();
constexpr auto graphsage_predictor_entries =
    link_predictor_entries<nn::GraphSageFamily, "fit($self, node_features, edges)",
                           "predict_scores($self, node_features, pairs)">();

const Entry hetero_predictor_constructor = constructor<
    "StandaloneHeteroGraphSageLinkPredictor(input_dim, relation_count, hidden_dims=None, epochs=20, "
    "learning_rate=0.05, negative_samples=4, seed=944113506060168831, l2_regularization=1e-5, "
    "backend=None)",
    link_predictor_new<nn::HeteroGraphSageFamily>, py_err_from_neural_error>();
constexpr auto hetero_predictor_entries =
    link_predictor_entries<nn::HeteroGraphSageFamily, "fit($self, node_features, edges)",
                           "predict_scores($self, node_features, pairs)">();

// The backend comes at 10, after neighbor_samples.
const Entry hinsage_predictor_constructor = constructor<
    "StandaloneHinSageLinkPredictor(input_dim, node_type_count, edge_type_triples, hidden_dims=None, "
    "epochs=20, learning_rate=0.05, negative_samples=4, seed=11609406442174222900, "
    "l2_regularization=1e-5, neighbor_samples=None, backend=None)",
    link_predictor_new<nn::HinSageFamily>, py_err_from_neural_error>();
constexpr auto hinsage_predictor_entries =
    link_predictor_entries<nn::HinSageFamily, "fit($self, node_features, node_types, edges)",
                           "predict_scores($self, node_features, pairs)">();

} // namespace

// Each explicit specialization defines the python class description for one object type: its
// Python name, its constructor entry and its method table.
template <>
const ClassDef StandaloneNeuralEmbeddingRegressorObject::python{
    "StandaloneNeuralEmbeddingRegressor", &embedding_regressor_constructor, embedding_regressor_entries};
template <>
const ClassDef StandaloneNode2VecRegressorObject::python{
    "StandaloneNode2VecRegressor", &node2vec_regressor_constructor, node2vec_regressor_entries};
template <>
const ClassDef StandaloneGraphSageRegressorObject::python{
    "StandaloneGraphSageRegressor", &graphsage_regressor_constructor, graphsage_regressor_entries};
template <>
const ClassDef StandaloneHeteroGraphSageRegressorObject::python{
    "StandaloneHeteroGraphSageRegressor", &hetero_regressor_constructor, hetero_regressor_entries};
template <>
const ClassDef StandaloneHinSageRegressorObject::python{
    "StandaloneHinSageRegressor", &hinsage_regressor_constructor, hinsage_regressor_entries};
template <>
const ClassDef StandaloneNode2VecLinkPredictorObject::python{
    "StandaloneNode2VecLinkPredictor", &node2vec_predictor_constructor, node2vec_predictor_entries};
template <>
const ClassDef StandaloneGraphSageLinkPredictorObject::python{
    "StandaloneGraphSageLinkPredictor", &graphsage_predictor_constructor, graphsage_predictor_entries};
template <>
const ClassDef StandaloneHeteroGraphSageLinkPredictorObject::python{
    "StandaloneHeteroGraphSageLinkPredictor", &hetero_predictor_constructor, hetero_predictor_entries};
template <>
const ClassDef StandaloneHinSageLinkPredictorObject::python{
    "StandaloneHinSageLinkPredictor", &hinsage_predictor_constructor, hinsage_predictor_entries};

} // namespace zandrel::py

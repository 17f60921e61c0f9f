// HeteroGraphSageEncoder's constructor, training, encoding, artifacts and read-only properties. Arguments and
// the graph are built with the interpreter lock held; model work runs without it through run_neural.
#include "py/hetero_graphsage_encoder.h"

#include "py/frame/convert.h"
#include "py/neural_support.h"

#include <optional>
#include <string>
#include <string_view>

namespace zandrel::py {
namespace {

using Self = HeteroGraphSageEncoderObject;
namespace nn = zandrel::neural;
namespace acc = zandrel::accelerator;

// Arguments 0 and 1 are required. hidden_dims replaces the default only when given. The learning
// rate and the L2 weight fall back to the literals 0.05 and 1e-5 rather than to the config's
// defaults, and they are narrowed from double to float. The backend string, when given, is viewed
// without copying; the view stays valid because backend lives to the end of the function. It is
// matched against the graphsage operations to select a backend.
Ref encoder_new(Call& c) {
    const std::uint64_t input_dim = c.u64(0);
    const std::uint64_t relation_count = c.u64(1);
    nn::HeteroGraphSageConfig config = nn::hetero_graphsage_defaults();
    if (c.given(2)) config.hidden_dims = c.u64s(2);
    config.epochs = c.u64_or(3, config.epochs);
    config.learning_rate = static_cast<float>(c.f64_or(4, 0.05));
    config.negative_samples = c.u64_or(5, config.negative_samples);
    config.seed = c.u64_or(6, config.seed);
    config.l2_regularization = static_cast<float>(c.f64_or(7, 1e-5));
    const std::optional<std::string> backend = c.opt_str(8);
    config.backend = acc::select_backend_for_operations(
        backend ? std::optional<std::string_view>(*backend) : std::nullopt, nn::graphsage_operations());
    nn::HeteroGraphSageEncoder encoder =
        nn::HeteroGraphSageEncoder::create(config, input_dim, relation_count);
    // The config is kept beside the encoder so fit can build a fresh encoder with the same
    // settings.
    return new_object<Self>(c.type(), Self{std::move(config), std::move(encoder)});
}

struct GraphInput {
    nn::HeteroGraph graph;
    nn::FloatRows features;
};

// Argument 0 is the node count, argument 1 holds (source, target, relation) triples, and argument
// 2 holds the node features. The relation count comes from the encoder and not from the caller, so
// the graph always matches the encoder's relation count.
GraphInput graph_input(const Call& c, std::uint64_t relation_count) {
    const std::uint64_t node_count = c.u64(0);
    const auto triples = edge_triples_arg(c, 1);
    nn::FloatRows features = float_rows_arg(c, 2);
    std::vector<nn::HeteroTypedEdge> edges;
    edges.reserve(triples.size());
    for (const auto& [s, t, r] : triples)
        edges.push_back({s, t, r});
    return {nn::HeteroGraph::create(node_count, relation_count, std::move(edges)), std::move(features)};
}

// Training runs on a fresh encoder, not the current one. self->encoder is replaced only after
// run_neural returns, so if training throws, the previous encoder stays in place. The embeddings
// returned are the ones fit produced.
Ref fit(Call& c) {
    auto self = self_mut<Self>(c);
    GraphInput input = graph_input(c, self->encoder.relation_count);
    nn::HeteroGraphSageEncoder fresh = nn::HeteroGraphSageEncoder::create(
        self->config, self->encoder.input_dim, self->encoder.relation_count);
    nn::Matrix embeddings =
        run_neural([&](const GraphInput& in) { return fresh.fit(in.graph, in.features); }, std::move(input));
    self->encoder = std::move(fresh);
    return float_rows_result(embeddings);
}

// Encodes node features alone, with no graph. encode_graph also builds a graph from its arguments.
Ref encode(Call& c) {
    auto self = self_ref<Self>(c);
    nn::FloatRows features = float_rows_arg(c, 0);
    const nn::HeteroGraphSageEncoder& encoder = self->encoder;
    return float_rows_result(
        run_neural([&](const nn::FloatRows& rows) { return encoder.encode(rows); }, std::move(features)));
}

Ref encode_graph(Call& c) {
    auto self = self_ref<Self>(c);
    GraphInput input = graph_input(c, self->encoder.relation_count);
    const nn::HeteroGraphSageEncoder& encoder = self->encoder;
    return float_rows_result(run_neural(
        [&](const GraphInput& in) { return encoder.encode_graph(in.graph, in.features); }, std::move(input)));
}

// Each property reads one field of the encoder through read_encoder.
Ref p_input_dim(Call& c) {
    return read_encoder<Self>(c, [](const Self& s) { return to_py(s.encoder.input_dim); });
}
Ref p_output_dim(Call& c) {
    return read_encoder<Self>(c, [](const Self& s) { return to_py(s.encoder.output_dim); });
}
Ref p_relation_count(Call& c) {
    return read_encoder<Self>(c, [](const Self& s) { return to_py(s.encoder.relation_count); });
}

const Entry encoder_constructor = constructor<
    "HeteroGraphSageEncoder(input_dim, relation_count, hidden_dims=None, epochs=20, learning_rate=0.05, "
    "negative_samples=4, seed=944113506060168831, l2_regularization=1e-5, backend=None)",
    encoder_new, py_err_from_neural_error>();

const Entry encoder_entries[] = {
    def<"fit($self, node_count, edges, node_features)", fit, py_err_from_neural_error>(),
    def<"encode($self, node_features)", encode, py_err_from_neural_error>(),
    def<"encode_graph($self, node_count, edges, node_features)", encode_graph, py_err_from_neural_error>(),
    def<"loss_curve($self)", encoder_loss_curve<Self>, py_err_from_neural_error>(),
    def<"to_artifact_json($self)", encoder_to_artifact_json<Self>, py_err_from_neural_error>(),
    def<"save_artifact_json($self, path)", encoder_save_artifact_json<Self>, py_err_from_neural_error>(),
    def<"load_artifact_json($cls, path)", encoder_load_artifact_json<Self>, py_err_from_neural_error>(),
    readonly<"relation_count", p_relation_count>(),
    readonly<"input_dim", p_input_dim>(),
    readonly<"output_dim", p_output_dim>(),
    readonly<"is_fitted", encoder_is_fitted<Self>>(),
};

} // namespace

const ClassDef HeteroGraphSageEncoderObject::python{"HeteroGraphSageEncoder", &encoder_constructor,
                                                    encoder_entries};

} // namespace zandrel::py

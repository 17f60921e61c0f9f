// HeteroGraphSageEncoder's constructor, training, encoding, artifacts and read-only properties. Arguments and
// the graph are built with the interpreter lock held; model work runs without it through run_neural.
#include "py/neural/hetero_graphsage_encoder.h"

#include "py/frame/convert.h"
#include "py/neural/neural_support.h"

#include <string>

namespace zandrel::py {
namespace {

using Self = HeteroGraphSageEncoderObject;
namespace nn = zandrel::neural;

// Defines the HeteroGraphSageEncoder Python class for graphs whose edges carry a relation index.
// The constructor fixes input width and relation count in the runtime encoder, and graph_input
// reads the relation count back from that encoder instead of taking it per call, so fit and encode
// use the count given at construction. The method table reuses the same encoder templates as the
// homogeneous class, with graph_input turning edge triples into typed edges and fresh_encoder
// rebuilding from the stored config.
Ref encoder_new(Call& c) {
    const std::uint64_t input_dim = c.u64(0);
    const std::uint64_t relation_count = c.u64(1);
    // Training settings overwrite the library defaults from index 2 (hidden_dims) on, and backend
    // is read at index 8; positions 0 and 1 are input_dim and relation_count.
    nn::HeteroGraphSageConfig config = nn::hetero_graphsage_defaults();
    read_training_settings(c, 2, config);
    config.backend = graphsage_backend_arg(c, 8);
    nn::HeteroGraphSageEncoder encoder =
        nn::HeteroGraphSageEncoder::create(config, input_dim, relation_count);
    return new_object<Self>(c.type(), Self{std::move(config), std::move(encoder)});
}

struct GraphInput {
    nn::HeteroGraph graph;
    nn::FloatRows features;
};

GraphInput graph_input(const Call& c, const Self& self) {
    // relation_count comes from the encoder, so no call can change it; HeteroGraph::create
    // receives it alongside the node count.
    const std::uint64_t relation_count = self.encoder.relation_count;
    const std::uint64_t node_count = c.u64(0);
    const auto triples = edge_triples_arg(c, 1);
    nn::FloatRows features = float_rows_arg(c, 2);
    std::vector<nn::HeteroTypedEdge> edges;
    edges.reserve(triples.size());
    // Each triple is unpacked and copied in the same field order, e.g. the triple (0, 3, 1)
    // becomes the edge {0, 3, 1}; the reserve above sizes the vector once for all triples.
    for (const auto& [s, t, r] : triples)
        edges.push_back({s, t, r});
    return {nn::HeteroGraph::create(node_count, relation_count, std::move(edges)), std::move(features)};
}

// Uses both the input width and the relation count of the existing encoder, so the encoder it
// makes has the same shape as the one built at construction.
nn::HeteroGraphSageEncoder fresh_encoder(const Self& self) {
    return nn::HeteroGraphSageEncoder::create(self.config, self.encoder.input_dim,
                                              self.encoder.relation_count);
}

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
    def<"fit($self, node_count, edges, node_features)",
        encoder_fit<Self, GraphInput, graph_input, fresh_encoder>, py_err_from_neural_error>(),
    def<"encode($self, node_features)", encoder_encode<Self>, py_err_from_neural_error>(),
    def<"encode_graph($self, node_count, edges, node_features)",
        encoder_encode_graph<Self, GraphInput, graph_input>, py_err_from_neural_error>(),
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

// Registers the class as HeteroGraphSageEncoder with its constructor and its method and property
// table.
const ClassDef HeteroGraphSageEncoderObject::python{"HeteroGraphSageEncoder", &encoder_constructor,
                                                    encoder_entries};

} // namespace zandrel::py

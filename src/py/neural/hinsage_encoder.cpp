// HinSageEncoder's constructor, training, encoding, pair features, artifacts and read-only properties. The
// typed graph is built with the interpreter lock held; model work runs without it through run_neural.
#include "py/neural/hinsage_encoder.h"

#include "py/boosting/booster_results.h"
#include "py/frame/convert.h"
#include "py/frame/interrupt.h"
#include "py/neural/neural_support.h"

#include <string>

namespace zandrel::py {
namespace {

using Self = HinSageEncoderObject;
namespace nn = zandrel::neural;

// Arguments are read by signature position: hidden_dims through l2_regularization (positions 3 to
// 8) go to read_training_settings, which puts neighbor_samples at 9 and backend at 10. A change to
// the signature text must move these indices with it.
Ref encoder_new(Call& c) {
    const std::uint64_t input_dim = c.u64(0);
    const std::uint64_t node_type_count = c.u64(1);
    std::vector<nn::EdgeTypeTriple> triples = edge_triples_arg(c, 2);
    nn::HinSageConfig config = nn::hinsage_defaults();
    read_training_settings(c, 3, config);
    // When neighbor_samples is not given, the list from hinsage_defaults() stays in place.
    if (c.given(9)) config.neighbor_samples = c.u64s(9);
    config.backend = graphsage_backend_arg(c, 10);
    // The encoder is created from config before config is moved into the object on the next line,
    // so the stored settings are the ones this encoder was built from.
    nn::HinSageEncoder encoder =
        nn::HinSageEncoder::create(config, input_dim, node_type_count, std::move(triples));
    return new_object<Self>(c.type(), Self{std::move(config), std::move(encoder)});
}

// The typed graph and its node feature rows, produced by graph_input for the shared fit and
// encode_graph bodies.
struct GraphInput {
    nn::HinSageGraph graph;
    nn::FloatRows features;
};

// Argument 0 holds the node types, 1 the edges in the same triple form as the schema, and 2 the
// feature rows. The node type count, the relation count and the triples all come from the encoder
// rather than the call, so every graph is built against the model's own schema.
GraphInput graph_input(const Call& c, const Self& self) {
    const nn::HinSageEncoder& encoder = self.encoder;
    std::vector<std::uint64_t> node_types = c.u64s(0);
    const auto triples = edge_triples_arg(c, 1);
    nn::FloatRows features = float_rows_arg(c, 2);
    std::vector<nn::HeteroTypedEdge> edges;
    edges.reserve(triples.size());
    // Each (s, t, r) triple becomes one typed edge, in input order.
    for (const auto& [s, t, r] : triples)
        edges.push_back({s, t, r});
    // The relation count passed here is the number of schema triples, so there is one relation per
    // triple.
    return {nn::HinSageGraph::create(std::move(node_types), encoder.node_type_count,
                                     encoder.edge_type_triples.size(), encoder.edge_type_triples,
                                     std::move(edges)),
            std::move(features)};
}

// Builds a new encoder from the stored config, with the current input dimension and schema, for
// encoder_fit.
nn::HinSageEncoder fresh_encoder(const Self& self) {
    return nn::HinSageEncoder::create(self.config, self.encoder.inner.input_dim, self.encoder.node_type_count,
                                      self.encoder.edge_type_triples);
}

// The computation uses only the embeddings and pairs passed in, not this object's weights. Both
// are converted with the lock held, and the work runs in run_neural.
Ref link_embeddings(Call& c) {
    auto self = self_ref<Self>(c);
    nn::FloatRows rows = float_rows_arg(c, 0);
    auto pairs = edge_pairs_arg(c, 1);
    return float_rows_result(run_neural(
        [](const nn::FloatRows& r, const auto& p) { return nn::HinSageEncoder::link_embeddings(r, p); },
        std::move(rows), std::move(pairs)));
}

Ref loss_curve(Call& c) {
    return read_encoder<Self>(c, [](const Self& s) { return float_list_result(s.encoder.inner.loss_curve); });
}
// The encoder counts as fitted when its loss curve has at least one entry.
Ref p_is_fitted(Call& c) {
    return read_encoder<Self>(c,
                              [](const Self& s) { return to_py_bool(!s.encoder.inner.loss_curve.empty()); });
}
Ref p_node_type_count(Call& c) {
    return read_encoder<Self>(c, [](const Self& s) { return to_py(s.encoder.node_type_count); });
}
// The count is read from the runtime encoder, not from config.
Ref p_relation_count(Call& c) {
    return read_encoder<Self>(c, [](const Self& s) { return to_py(s.encoder.relation_count); });
}
Ref p_input_dim(Call& c) {
    return read_encoder<Self>(c, [](const Self& s) { return to_py(s.encoder.inner.input_dim); });
}
Ref p_output_dim(Call& c) {
    return read_encoder<Self>(c, [](const Self& s) { return to_py(s.encoder.inner.output_dim); });
}
Ref p_edge_type_triples(Call& c) {
    return read_encoder<Self>(c, [](const Self& s) {
        const auto& triples = s.encoder.edge_type_triples;
        Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(triples.size()))));
        // Each triple costs 4 Python objects: the tuple and its three integers. Ten triples
        // therefore spend 40.
        OutputBudget budget; // as many as the constructor was given
        for (std::size_t k = 0; k < triples.size(); ++k) {
            budget.spend(4);
            Ref triple = Ref::steal(check(PyTuple_New(3)));
            for (Py_ssize_t j = 0; j < 3; ++j)
                PyTuple_SET_ITEM(triple.get(), j, to_py(triples[k][static_cast<std::size_t>(j)]).release());
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), triple.release());
        }
        return list;
    });
}
// Unlike the other properties, this value is read from the stored config.
Ref p_neighbor_samples(Call& c) {
    return read_encoder<Self>(c, [](const Self& s) { return u64_list(s.config.neighbor_samples); });
}

// The constructor's errors pass through py_err_from_neural_error, like those of every method
// below.
const Entry encoder_constructor = constructor<"HinSageEncoder(input_dim, node_type_count, edge_type_triples, "
                                              "hidden_dims=None, epochs=20, learning_rate=0.05, "
                                              "negative_samples=4, seed=11609406442174222900, "
                                              "l2_regularization=1e-5, neighbor_samples=None, backend=None)",
                                              encoder_new, py_err_from_neural_error>();

// fit receives both graph_input and fresh_encoder. encode_graph receives only graph_input, so it
// encodes with the current weights. load_artifact_json is a class method.
const Entry encoder_entries[] = {
    def<"fit($self, node_types, edges, node_features)",
        encoder_fit<Self, GraphInput, graph_input, fresh_encoder>, py_err_from_neural_error>(),
    def<"encode($self, node_features)", encoder_encode<Self>, py_err_from_neural_error>(),
    def<"encode_graph($self, node_types, edges, node_features)",
        encoder_encode_graph<Self, GraphInput, graph_input>, py_err_from_neural_error>(),
    def<"link_embeddings($self, embeddings, pairs)", link_embeddings, py_err_from_neural_error>(),
    def<"loss_curve($self)", loss_curve, py_err_from_neural_error>(),
    def<"to_artifact_json($self)", encoder_to_artifact_json<Self>, py_err_from_neural_error>(),
    def<"save_artifact_json($self, path)", encoder_save_artifact_json<Self>, py_err_from_neural_error>(),
    def<"load_artifact_json($cls, path)", encoder_load_artifact_json<Self>, py_err_from_neural_error>(),
    readonly<"node_type_count", p_node_type_count>(),
    readonly<"relation_count", p_relation_count>(),
    readonly<"input_dim", p_input_dim>(),
    readonly<"output_dim", p_output_dim>(),
    readonly<"edge_type_triples", p_edge_type_triples>(),
    readonly<"neighbor_samples", p_neighbor_samples>(),
    readonly<"is_fitted", p_is_fitted>(),
};

} // namespace

const ClassDef HinSageEncoderObject::python{"HinSageEncoder", &encoder_constructor, encoder_entries};

} // namespace zandrel::py

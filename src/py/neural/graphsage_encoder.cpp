// GraphSageEncoder's constructor, training, encoding, artifacts and read-only settings. Arguments and the
// graph are built with the interpreter lock held; model work runs without it through run_neural.
#include "py/neural/graphsage_encoder.h"

#include "py/boosting/booster_results.h"
#include "py/frame/convert.h"
#include "py/neural/neural_support.h"

#include <optional>
#include <string>
#include <string_view>

namespace zandrel::py {
namespace {

using Self = GraphSageEncoderObject;
namespace nn = zandrel::neural;
namespace acc = zandrel::accelerator;

// Defines the GraphSageEncoder Python class: the constructor turns its arguments into a config and
// an untrained runtime encoder stored together in the object, and the method table plugs this
// file's helpers into shared encoder templates. graph_input reads node count, edge pairs and
// feature rows and builds the graph, and fresh_encoder makes a new encoder from the stored config
// and input width; encoder_fit receives both. Properties read either the encoder (input and output
// width) or the stored config (hidden widths and training settings). py_err_from_neural_error maps
// model errors for the constructor and each def entry.
Ref encoder_new(Call& c) {
    const std::uint64_t input_dim = c.u64(0);
    // Settings start at index 1 (hidden_dims), and backend is read separately at index 8, the last
    // position in the signature; input_dim alone is index 0.
    nn::GraphSageConfig config = graphsage_settings_arg(c, 1);
    config.backend = graphsage_backend_arg(c, 8);
    // The encoder is created from config before config is moved into the object, so both hold the
    // same settings.
    nn::GraphSageEncoder encoder = nn::GraphSageEncoder::create(config, input_dim);
    return new_object<Self>(c.type(), Self{std::move(config), std::move(encoder)});
}

// The graph of (node_count, edges) and its feature rows: arguments converted in order, then the graph built.
struct GraphInput {
    nn::GraphSageGraph graph;
    nn::FloatRows features;
};

// The Self parameter is unnamed because the homogeneous graph needs nothing from the object;
// indices 0 to 2 match node_count, edges and node_features after $self.
GraphInput graph_input(const Call& c, const Self&) {
    const std::uint64_t node_count = c.u64(0);
    auto edges = edge_pairs_arg(c, 1);
    nn::FloatRows features = float_rows_arg(c, 2);
    return {nn::GraphSageGraph::create(node_count, std::move(edges)), std::move(features)};
}

// Given to encoder_fit as its way to get an encoder built from the stored config with the current
// input width.
nn::GraphSageEncoder fresh_encoder(const Self& self) {
    return nn::GraphSageEncoder::create(self.config, self.encoder.input_dim);
}

// ---- read-only settings

Ref p_input_dim(Call& c) {
    return read_encoder<Self>(c, [](const Self& s) { return to_py(s.encoder.input_dim); });
}
Ref p_output_dim(Call& c) {
    return read_encoder<Self>(c, [](const Self& s) { return to_py(s.encoder.output_dim); });
}
// hidden_dims come from the stored config rather than the encoder and are returned through
// u64_list.
Ref p_hidden_dims(Call& c) {
    return read_encoder<Self>(c, [](const Self& s) { return u64_list(s.config.hidden_dims); });
}

// Each instantiation binds one GraphSageConfig field pointer to encoder_setting, giving one getter
// per config_* property.
template <auto Member> Ref setting(Call& c) {
    return encoder_setting<Self, Member>(c);
}

const Entry encoder_constructor = constructor<
    "GraphSageEncoder(input_dim, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, "
    "seed=6491827049810084062, add_self_loop=True, l2_regularization=1e-5, backend=None)",
    encoder_new, py_err_from_neural_error>();

const Entry encoder_entries[] = {
    def<"fit($self, node_count, edges, node_features)",
        encoder_fit<Self, GraphInput, graph_input, fresh_encoder>, py_err_from_neural_error>(),
    def<"encode($self, node_features)", encoder_encode<Self>, py_err_from_neural_error>(),
    def<"encode_graph($self, node_count, edges, node_features)",
        encoder_encode_graph<Self, GraphInput, graph_input>, py_err_from_neural_error>(),
    def<"loss_curve($self)", encoder_loss_curve<Self>, py_err_from_neural_error>(),
    def<"save_artifact_json($self, path)", encoder_save_artifact_json<Self>, py_err_from_neural_error>(),
    def<"to_artifact_json($self)", encoder_to_artifact_json<Self>, py_err_from_neural_error>(),
    def<"load_artifact_json($cls, path)", encoder_load_artifact_json<Self>, py_err_from_neural_error>(),
    readonly<"input_dim", p_input_dim>(),
    readonly<"output_dim", p_output_dim>(),
    readonly<"is_fitted", encoder_is_fitted<Self>>(),
    readonly<"config_seed", setting<&nn::GraphSageConfig::seed>>(),
    readonly<"config_epochs", setting<&nn::GraphSageConfig::epochs>>(),
    readonly<"config_learning_rate", setting<&nn::GraphSageConfig::learning_rate>>(),
    readonly<"config_negative_samples", setting<&nn::GraphSageConfig::negative_samples>>(),
    readonly<"config_add_self_loop", setting<&nn::GraphSageConfig::add_self_loop>>(),
    readonly<"config_l2_regularization", setting<&nn::GraphSageConfig::l2_regularization>>(),
    readonly<"hidden_dims", p_hidden_dims>(),
};

} // namespace

// Registers the class under the Python name GraphSageEncoder with its constructor and its method
// and property table.
const ClassDef GraphSageEncoderObject::python{"GraphSageEncoder", &encoder_constructor, encoder_entries};

} // namespace zandrel::py

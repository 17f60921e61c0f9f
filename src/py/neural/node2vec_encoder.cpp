// Node2VecEncoder's constructor, training, encoding, artifacts and read-only settings. Arguments are
// converted and the fresh encoder is built with the interpreter lock held; model work runs without it.
#include "py/neural/node2vec_encoder.h"

#include "py/neural/neural_support.h"

#include <optional>
#include <string>
#include <vector>

namespace zandrel::py {
namespace {

using Self = Node2VecEncoderObject;
namespace nn = zandrel::neural;

// The settings fill positions 0 to 12 and the backend name sits at 13, defaulting to "cpu". The
// same config is stored on the object and passed to create.
Ref encoder_new(Call& c) {
    const nn::Node2VecConfig config = node2vec_settings_arg(c, 0);
    const std::string backend = c.str_or(13, "cpu");
    nn::Node2VecEncoder encoder = nn::Node2VecEncoder::create(config, backend);
    return new_object<Self>(c.type(), Self{config, std::move(encoder)});
}

// Bundles the fit arguments so that run_neural owns them as one input while the lock is released.
struct FitInput {
    std::uint64_t node_count = 0;
    nn::EdgeList edges;
    std::optional<std::vector<float>> weights;
};

Ref fit(Call& c) {
    auto self = self_mut<Self>(c);
    // All three arguments are converted with the lock held, so a bad edge list raises before any
    // training starts.
    FitInput input{c.u64(0), edge_pairs_arg(c, 1), opt_float_list_arg(c, 2)};
    // A fresh encoder on the backend the current one runs on; it replaces the current one only on success.
    nn::Node2VecEncoder fresh = nn::Node2VecEncoder::create(self->config, self->encoder.backend.selected);
    // If fit throws, the assignment below never runs: the object keeps its previous encoder, and
    // is_fitted and loss_curve stay as they were.
    nn::Matrix embeddings = run_neural(
        [&](const FitInput& in) { return fresh.fit(in.node_count, in.edges, in.weights); }, std::move(input));
    self->encoder = std::move(fresh);
    return float_rows_result(embeddings);
}

// Takes no arguments and returns the embeddings from the encoder's own trained state.
Ref encode(Call& c) {
    auto self = self_ref<Self>(c);
    const nn::Node2VecEncoder& encoder = self->encoder;
    return float_rows_result(run_neural([&] { return encoder.encode(); }));
}

// ---- read-only settings

Ref p_output_dim(Call& c) {
    // Reads dim from the runtime encoder's config rather than from the object's stored config.
    return read_encoder<Self>(c, [](const Self& s) { return to_py(s.encoder.config.dim); });
}
Ref p_node_count(Call& c) {
    return read_encoder<Self>(c, [](const Self& s) { return to_py(std::uint64_t{s.encoder.node_count()}); });
}
// Reports the backend the encoder actually selected, not the constructor text.
Ref p_backend(Call& c) {
    return read_encoder<Self>(
        c, [](const Self& s) { return to_py(std::string_view(s.encoder.backend.selected)); });
}

// Reads one field of the object's stored config, the settings it was built with or loaded.
template <auto Member> Ref setting(Call& c) {
    return encoder_setting<Self, Member>(c);
}

// The signature text lists the fourteen parameters in the positions that encoder_new reads.
const Entry encoder_constructor =
    constructor<"Node2VecEncoder(dim=16, walk_length=16, walks_per_node=8, window_size=5, epochs=3, "
                "learning_rate=0.025, min_learning_rate=0.0001, negative_samples=5, p=1.0, q=1.0, "
                "seed=11723646991005258292, l2_regularization=0.0, normalize=True, backend=\"cpu\")",
                encoder_new, py_err_from_neural_error>();

const Entry encoder_entries[] = {
    def<"fit($self, node_count, edges, edge_weights=None)", fit, py_err_from_neural_error>(),
    def<"encode($self)", encode, py_err_from_neural_error>(),
    def<"loss_curve($self)", encoder_loss_curve<Self>, py_err_from_neural_error>(),
    def<"save_artifact_json($self, path)", encoder_save_artifact_json<Self>, py_err_from_neural_error>(),
    def<"to_artifact_json($self)", encoder_to_artifact_json<Self>, py_err_from_neural_error>(),
    def<"load_artifact_json($cls, path)", encoder_load_artifact_json<Self>, py_err_from_neural_error>(),
    readonly<"output_dim", p_output_dim>(),
    readonly<"node_count", p_node_count>(),
    readonly<"is_fitted", encoder_is_fitted<Self>>(),
    readonly<"config_seed", setting<&nn::Node2VecConfig::seed>>(),
    readonly<"config_epochs", setting<&nn::Node2VecConfig::epochs>>(),
    readonly<"config_learning_rate", setting<&nn::Node2VecConfig::learning_rate>>(),
    readonly<"backend", p_backend>(),
    readonly<"config_negative_samples", setting<&nn::Node2VecConfig::negative_samples>>(),
    readonly<"config_p", setting<&nn::Node2VecConfig::p>>(),
    readonly<"config_q", setting<&nn::Node2VecConfig::q>>(),
};

} // namespace

const ClassDef Node2VecEncoderObject::python{"Node2VecEncoder", &encoder_constructor, encoder_entries};

} // namespace zandrel::py

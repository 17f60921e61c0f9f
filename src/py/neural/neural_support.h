// What the neural classes share: the error converter, the closure that runs one model call without the
// interpreter lock, and the argument and result forms of graphs and feature rows.
#pragma once

#include "neural/deep/neural_operator.h"
#include "neural/embedding/embedding_table.h"
#include "neural/graph/graphsage.h"
#include "neural/graph/node2vec.h"
#include "py/frame/call.h"
#include "py/frame/classes.h"
#include "py/frame/convert.h"
#include "py/frame/error.h"
#include "py/frame/pool.h"
#include "json/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace zandrel::py {

// Every neural error as ValueError with its display text; an accelerator error met on the way reads
// "invalid argument: {}".
PythonError py_err_from_neural_error(const zandrel::Error& error);

// Runs call(inputs...) once with the interpreter lock released, in the worker pool. The inputs are handed
// over: they are released inside, after the call and before the lock is taken back, on every path. Objects
// the body keeps are captured by reference in `call`.
template <class F, class... Inputs> auto run_neural(F&& call, Inputs&&... handed_over) {
    auto job = [&]() {
        std::tuple<std::decay_t<Inputs>...> owned(std::move(handed_over)...);
        return std::apply(call, owned);
    };
    return run_released(std::nullopt, job, py_err_from_neural_error);
}

// Runs call() with the interpreter lock held, a neural error becoming ValueError.
template <class F> auto run_neural_held(F&& call) {
    try {
        return call();
    } catch (const zandrel::Error& error) {
        throw py_err_from_neural_error(error);
    }
}

// A JSON text argument parsed whole; a reader error is ValueError with its own text and position.
template <class F> auto parse_json(F&& read) {
    try {
        return read();
    } catch (const json::ReadError& error) {
        throw py_err_from_json_error(error);
    }
}

// EdgePairList: a sequence of (source, target) tuples of non-negative integers.
std::vector<std::pair<std::uint64_t, std::uint64_t>> edge_pairs_arg(const Call& call, std::size_t i);
// EdgeTripleList: a sequence of (source, target, relation) tuples of non-negative integers.
std::vector<std::array<std::uint64_t, 3>> edge_triples_arg(const Call& call, std::size_t i);
// WeightedEdgeList: a sequence of (source, target, weight) tuples, two non-negative integers and a number.
std::vector<neural::deep::WeightedEdge> weighted_edges_arg(const Call& call, std::size_t i);
// FloatRows: a sequence of number sequences (a two-dimensional NumPy array included), stored as f32.
neural::FloatRows float_rows_arg(const Call& call, std::size_t i);

// A new list of row lists of floats.
Ref float_rows_result(const neural::Matrix& rows);
// A new list of floats.
Ref float_list_result(const std::vector<float>& values);
// FloatList, absent or None: no list; otherwise the numbers as f32.
std::optional<std::vector<float>> opt_float_list_arg(const Call& call, std::size_t i);

using FloatRowsArg = neural::FloatRows;

// ---- what the encoder classes share
// The Python object is {config, encoder}: the settings it was built with or loaded, and one runtime encoder
// with a `loss_curve`, to_artifact_json(), save_artifact_json(path) and a static load_artifact_json(path)
// that returns an encoder carrying its `config`.

template <class Self, class F> Ref read_encoder(Call& c, F&& get) {
    auto self = self_ref<Self>(c);
    return get(*self);
}

template <class Self> Ref encoder_is_fitted(Call& c) {
    return read_encoder<Self>(c, [](const Self& s) { return to_py_bool(!s.encoder.loss_curve.empty()); });
}

template <class Self> Ref encoder_loss_curve(Call& c) {
    return read_encoder<Self>(c, [](const Self& s) { return float_list_result(s.encoder.loss_curve); });
}

template <class Self> Ref encoder_to_artifact_json(Call& c) {
    auto self = self_ref<Self>(c);
    const auto& encoder = self->encoder;
    const std::string text = run_neural([&] { return encoder.to_artifact_json(); });
    return to_py(std::string_view(text));
}

template <class Self> Ref encoder_save_artifact_json(Call& c) {
    auto self = self_ref<Self>(c);
    std::string path = refuse_embedded_nul(c.str(0)); // a str only
    const auto& encoder = self->encoder;
    run_neural([&](const std::string& p) { encoder.save_artifact_json(p); }, std::move(path));
    return none();
}

template <class Self> Ref encoder_load_artifact_json(Call& c) {
    using Encoder = decltype(Self::encoder);
    std::string path = refuse_embedded_nul(c.str(0)); // a str only
    Encoder encoder =
        run_neural([](const std::string& p) { return Encoder::load_artifact_json(p); }, std::move(path));
    auto config = encoder.config;
    return new_object<Self>(c.type(), Self{std::move(config), std::move(encoder)});
}

// The training settings the relation-aware encoders share, from arguments first .. first + 5: hidden_dims
// (None: keep the default), epochs, learning_rate, negative_samples, seed, l2_regularization.
template <class Config> void read_training_settings(const Call& c, std::size_t first, Config& config) {
    if (c.given(first)) config.hidden_dims = c.u64s(first);
    config.epochs = c.u64_or(first + 1, config.epochs);
    config.learning_rate = static_cast<float>(c.f64_or(first + 2, 0.05));
    config.negative_samples = c.u64_or(first + 3, config.negative_samples);
    config.seed = c.u64_or(first + 4, config.seed);
    config.l2_regularization = static_cast<float>(c.f64_or(first + 5, 1e-5));
}

// The backend named by argument i (None: automatic), resolved for the GraphSAGE operation set, with pair
// scoring after it when asked.
accelerator::BackendSelection graphsage_backend_arg(const Call& c, std::size_t i, bool pair_scoring = false);

// The homogeneous GraphSAGE settings from arguments first .. first + 6: hidden_dims (None: [16]), epochs,
// learning_rate, negative_samples, seed, add_self_loop, l2_regularization; the backend is left automatic.
neural::GraphSageConfig graphsage_settings_arg(const Call& c, std::size_t first);
// The node2vec settings from arguments first .. first + 12, in the encoder's signature order.
neural::Node2VecConfig node2vec_settings_arg(const Call& c, std::size_t first);
// "zero_vector", "global_mean_vector", or "parent_cell" with its resolution; ValueError otherwise.
neural::ArtifactFallbackKind parse_embedding_fallback(std::string_view name,
                                                      std::optional<std::uint8_t> resolution);

// encode(node_features): the forward pass over the rows alone.
template <class Self> Ref encoder_encode(Call& c) {
    auto self = self_ref<Self>(c);
    FloatRowsArg features = float_rows_arg(c, 0);
    const auto& encoder = self->encoder;
    return float_rows_result(
        run_neural([&](const FloatRowsArg& rows) { return encoder.encode(rows); }, std::move(features)));
}

// encode_graph(...): Read converts the arguments into {graph, features} with the lock held.
template <class Self, class Input, Input (*Read)(const Call&, const Self&)>
Ref encoder_encode_graph(Call& c) {
    auto self = self_ref<Self>(c);
    Input input = Read(c, *self);
    const auto& encoder = self->encoder;
    return float_rows_result(run_neural(
        [&](const Input& in) { return encoder.encode_graph(in.graph, in.features); }, std::move(input)));
}

// fit(...): a fresh encoder from the stored settings (Fresh), trained on the converted graph and kept only
// when the fit succeeds.
template <class Self, class Input, Input (*Read)(const Call&, const Self&),
          decltype(Self::encoder) (*Fresh)(const Self&)>
Ref encoder_fit(Call& c) {
    auto self = self_mut<Self>(c);
    Input input = Read(c, *self);
    auto fresh = Fresh(*self);
    neural::Matrix embeddings =
        run_neural([&](const Input& in) { return fresh.fit(in.graph, in.features); }, std::move(input));
    self->encoder = std::move(fresh);
    return float_rows_result(embeddings);
}

// A setting of the stored configuration.
template <class Self, auto Member> Ref encoder_setting(Call& c) {
    return member_getter<Self, &Self::config, Member>(c);
}

} // namespace zandrel::py

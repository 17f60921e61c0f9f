// Training of the homogeneous GraphSAGE encoder: full-batch logistic loss over every edge and its seeded
// negatives, back-propagation through every layer, one plain gradient step with weight decay per epoch.
//
// The sums run in the stated orders (edges in list order, rows ascending, channels ascending). Where work is
// spread over threads, each task owns whole output elements and adds their terms in that same order, so the
// result never depends on the thread count.
#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "neural/error.h"
#include "neural/graph/graphsage.h"
#include "neural/graph/graphsage_internal.h"
#include "neural/kernels.h"
#include "neural/random.h"
#include "neural/slices.h"

namespace zandrel::neural {

namespace acc = zandrel::accelerator;

// Writes entry (i, o) of w to position o * in + i, so output row o holds column o of w. With in =
// 2 and out = 3, the rows (w0 w1 w2) and (w3 w4 w5) become (w0 w3), (w1 w4) and (w2 w5). w must
// hold in * out values.
std::vector<float> transposed(const std::vector<float>& w, std::size_t in, std::size_t out) {
    std::vector<float> t(w.size());
    for (std::size_t i = 0; i < in; ++i)
        for (std::size_t o = 0; o < out; ++o)
            t[o * in + i] = w[i * out + o];
    return t;
}

// Each element depends only on its own pre-activation, so the split into slices cannot change the
// mask. The comparison is false for NaN, so a NaN pre-activation gets -1 and passes its gradient
// on.
std::vector<std::int32_t> pass_mask(const Matrix& p) {
    std::vector<std::int32_t> mask(p.values.size());
    in_slices(mask.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k)
            mask[k] = p.values[k] <= 0.0f ? 0 : -1;
    });
    return mask;
}

namespace {

// One scored pair: the dot product of embedding rows source and other. negative selects the -log(1
// - sigma) term instead of -log(sigma).
struct TrainingPair {
    std::uint64_t source;
    std::uint64_t other;
    bool negative;
};

// body(i, budget) for each row; the body spends what its row costs, so a block of rows looks for Ctrl-C
// within a fraction of a second whatever its rows hold.
template <class F> void parallel_rows(std::size_t n, std::size_t grain, F&& body) {
    // tbb cuts the range into blocks of at most grain rows. Each block gets a fresh budget and
    // runs its rows in ascending order on one thread.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          InterruptBudget budget;
                          for (std::size_t i = r.begin(); i < r.end(); ++i)
                              body(i, budget);
                      });
}

// Every edge, each followed by its negatives, in the order the loss walks them.
std::vector<TrainingPair> training_pairs(const GraphSageGraph& graph, std::uint64_t k, SplitMix64& rng) {
    std::vector<TrainingPair> pairs;
    // k + 1 wraps to 0 only when k is the largest value. In that case k is used, so the reserve
    // below still asks for a huge total instead of nothing. With k = 4, each edge takes 5 pairs.
    const std::uint64_t per_edge = k + 1 == 0 ? k : k + 1;
    // The saturating product keeps an overflowing total from wrapping into a small reserve, so an
    // impossible count is met before any pair is built.
    checked_reserve(pairs, saturating_mul(graph.edges.size(), per_edge));
    InterruptBudget budget;
    for (const auto& [s, t] : graph.edges) {
        budget.spend(4);
        pairs.push_back({s, t, false});
        // Negatives exclude the source's graph neighbours, not the self loops added for
        // aggregation. binary_search needs this list to be ascending.
        const auto positives = graph.neighbors.list(static_cast<std::size_t>(s));
        // No negatives are drawn when k is 0, or when the source already lists node_count or more
        // ids, since then no node outside its list may remain to be drawn. The positive pair is
        // still scored.
        if (k == 0 || positives.size() >= graph.node_count) continue;
        auto excluded = [&](std::uint64_t id) {
            return std::binary_search(positives.begin(), positives.end(), id);
        };
        // A draw is up to kNegativeDraws searches of the source's list: a hub's draws are slow.
        const std::uint64_t draw_work = kNegativeDraws * (2 + std::bit_width(positives.size()));
        for (std::uint64_t j = 0; j < k; ++j) {
            budget.spend(draw_work);
            // The one generator runs through every epoch. Each epoch therefore draws fresh
            // negatives, while a fit with the same seed and graph repeats them.
            pairs.push_back({s, draw_negative(rng, graph.node_count, excluded), true});
        }
    }
    return pairs;
}

// The loss of one epoch and the gradient rows of the embeddings.
float embedding_loss(const Matrix& z, const std::vector<TrainingPair>& pairs, float scale, Matrix& g) {
    // Works in two phases. A parallel phase writes each pair's loss term and gradient coefficient
    // into its own slot. Then one sequential pass in pair order sums the loss and adds both
    // gradient rows, so no two threads touch g. The loss is the plain sum of terms; only the
    // coefficients carry scale.
    const std::size_t width = z.cols;
    std::vector<float> term(pairs.size());
    std::vector<float> coefficient(pairs.size());
    parallel_rows(pairs.size(), 1024, [&](std::size_t p, InterruptBudget& budget) {
        budget.spend(width);
        const TrainingPair& pair = pairs[p];
        const float dot = kernels::dot(z.row(pair.source), z.row(pair.other), width);
        const float sigma = stable_sigmoid(dot);
        if (!pair.negative) {
            // d(-log sigma)/d dot = sigma - 1. The log argument is clamped to [2^-23, 1 - 2^-23],
            // so a saturated sigmoid still gives a finite term.
            term[p] = std::log(std::min(kProbabilityCeiling, std::max(kProbabilityFloor, sigma)));
            coefficient[p] = (sigma - 1.0f) * scale;
        } else {
            // d(-log(1 - sigma))/d dot = sigma. Only the floor applies to 1 - sigma.
            term[p] = std::log(std::max(1.0f - sigma, kProbabilityFloor));
            coefficient[p] = sigma * scale;
        }
    });
    float loss = 0.0f;
    InterruptBudget budget;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        budget.spend(2 * width);
        loss = loss - term[p];
        const TrainingPair& pair = pairs[p];
        // The dot product is symmetric in its two rows, so each endpoint gains the coefficient
        // times the other's embedding. When source and other are the same row, that row gains 2 *
        // c * z, which is the gradient of z . z.
        kernels::add_scaled(g.row(pair.source), z.row(pair.other), coefficient[p], width);
        kernels::add_scaled(g.row(pair.other), z.row(pair.source), coefficient[p], width);
    }
    return loss;
}

// For each node u, the nodes v (ascending) whose aggregation list holds u.
NeighborLists reverse_lists(const NeighborLists& lists) {
    // A counting sort. It counts how many lists hold each id into offsets[u + 1], prefix-sums the
    // counts, then places each v. Example: lists 0 = [1] and 1 = [0, 1] give counts 1 and 2,
    // offsets [0, 1, 3], and reverse lists 0 = [1] and 1 = [0, 1].
    const std::size_t n = lists.size();
    NeighborLists rev;
    rev.offsets.assign(n + 1, 0);
    in_slices(lists.ids.size(), 4, [&](std::size_t begin, std::size_t end) {
        for (std::size_t e = begin; e < end; ++e)
            ++rev.offsets[lists.ids[e] + 1];
    });
    in_slices(n, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t v = begin; v < end; ++v)
            rev.offsets[v + 1] += rev.offsets[v];
    });
    rev.ids.resize(lists.ids.size());
    // fill[u] is the next free slot of reverse list u and starts at its offset. Walking v
    // ascending makes every reverse list ascending.
    std::vector<std::uint64_t> fill(rev.offsets.begin(), rev.offsets.end() - 1);
    InterruptBudget budget;
    for (std::size_t v = 0; v < n; ++v) {
        budget.spend(4 * lists.list(v).size() + 1);
        for (std::uint64_t u : lists.list(v))
            rev.ids[fill[u]++] = v;
    }
    return rev;
}

// Shaped like the layer: in x out row-major for both weight gradients, and out values for the
// bias.
struct LayerGradients {
    std::vector<float> self_weight;
    std::vector<float> neigh_weight;
    std::vector<float> bias;
};

LayerGradients weight_gradients(const Matrix& h, const Matrix& m, const Matrix& g,
                                const std::vector<std::int32_t>& mask, std::size_t in, std::size_t out) {
    // The pre-activation gradient is g where the mask passes and zero elsewhere. self_weight[i][o]
    // sums h[v][i] times it over every v, neigh_weight uses the neighbour mean m[v][i] instead,
    // and bias sums the gradient itself, sequentially in row order.
    const std::size_t n = g.rows;
    LayerGradients grads;
    grads.self_weight.assign(in * out, 0.0f);
    grads.neigh_weight.assign(in * out, 0.0f);
    grads.bias.assign(out, 0.0f);
    InterruptBudget budget;
    for (std::size_t v = 0; v < n; ++v) {
        budget.spend(out);
        const float* dz = g.row(v);
        const std::int32_t* pass = mask.data() + v * out;
        for (std::size_t o = 0; o < out; ++o)
            if (pass[o]) grads.bias[o] += dz[o];
    }
    // Each task owns input channels [i0, i1) of both weight gradients and adds rows in ascending order.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, in, 4), [&](const tbb::blocked_range<std::size_t>& r) {
            InterruptBudget rows; // every node for these channels
            for (std::size_t v = 0; v < n; ++v) {
                // Charged for two masked row updates per channel of this block.
                rows.spend(2 * r.size() * out);
                const float* dz = g.row(v);
                const std::int32_t* pass = mask.data() + v * out;
                const float* hv = h.row(v);
                const float* mv = m.row(v);
                for (std::size_t i = r.begin(); i < r.end(); ++i) {
                    kernels::add_scaled_masked(grads.self_weight.data() + i * out, hv[i], dz, pass, out);
                    kernels::add_scaled_masked(grads.neigh_weight.data() + i * out, mv[i], dz, pass, out);
                }
            }
        });
    return grads;
}

// The gradient of the layer's input rows on the CPU path. Row u receives, for v ascending and o ascending,
// the self term when v = u and then the neighbour term when u is in the list of v.
Matrix input_gradient(const Matrix& g, const std::vector<std::int32_t>& mask, const GraphSageLayer& layer,
                      const NeighborLists& lists, const NeighborLists& reverse) {
    // The reverse lists turn the scatter of each v's neighbour term into a gather for each row u,
    // so each task writes only its own rows of d.
    const std::size_t n = g.rows;
    const std::size_t in = static_cast<std::size_t>(layer.in_dim);
    const std::size_t out = static_cast<std::size_t>(layer.out_dim);
    const std::vector<float> self_t = transposed(layer.self_weight, in, out);
    const std::vector<float> neigh_t = transposed(layer.neigh_weight, in, out);
    // An empty list gives 1/0 here. That entry is read only for a v whose list holds u, and such a
    // list is never empty.
    std::vector<float> inverse_degree(n);
    for (std::size_t v = 0; v < n; ++v)
        inverse_degree[v] = 1.0f / static_cast<float>(lists.list(v).size());
    Matrix d;
    d.rows = n;
    d.cols = in;
    d.values.assign(n * in, 0.0f);
    // For each output channel o that passes at row v, adds column o of self_weight times g[v][o],
    // and/or column o of neigh_weight times g[v][o] / |list(v)|, the mean's share. Doing both for
    // the same o keeps the order stated above.
    auto contribute = [&](float* du, std::size_t v, bool self, bool neighbour) {
        const float* dz = g.row(v);
        const std::int32_t* pass = mask.data() + v * out;
        for (std::size_t o = 0; o < out; ++o) {
            if (!pass[o]) continue;
            if (self) kernels::add_scaled(du, self_t.data() + o * in, dz[o], in);
            if (neighbour) kernels::add_scaled2(du, neigh_t.data() + o * in, dz[o], inverse_degree[v], in);
        }
    };
    parallel_rows(n, 16, [&](std::size_t u, InterruptBudget& budget) {
        float* du = d.row(u);
        bool self_done = false;
        budget.spend(out * in);
        for (std::uint64_t v : reverse.list(u)) {
            budget.spend(out * in); // a hub takes a term from every node that lists it
            // The reverse list is ascending, so the self term goes in at the first v not below u.
            // Example: u = 4 with reverse list [0, 3, 5] takes the neighbour terms of 0 and 3,
            // then the self term, then the neighbour term of 5. When v = u, both terms are added
            // in one pass.
            if (!self_done && v >= u) {
                self_done = true;
                if (v == u) {
                    contribute(du, u, true, true);
                    continue;
                }
                contribute(du, u, true, false);
            }
            contribute(du, static_cast<std::size_t>(v), false, true);
        }
        // Either every v that lists u is below u, or nothing lists u; in both cases the self term
        // comes last.
        if (!self_done) contribute(du, u, true, false);
    });
    return d;
}

// The accelerator path: self terms in process, the neighbour terms through csr_diffusion_backward.
Matrix input_gradient_offloaded(const Matrix& h, const Matrix& g, const std::vector<std::int32_t>& mask,
                                const GraphSageLayer& layer, const NeighborLists& lists,
                                const acc::BackendSelection& backend) {
    const std::size_t n = g.rows;
    const std::size_t in = static_cast<std::size_t>(layer.in_dim);
    const std::size_t out = static_cast<std::size_t>(layer.out_dim);
    const std::vector<float> self_t = transposed(layer.self_weight, in, out);
    const std::vector<float> neigh_t = transposed(layer.neigh_weight, in, out);
    Matrix d;
    d.rows = n;
    d.cols = in;
    d.values.assign(n * in, 0.0f);
    // dm collects, for each v, the gradient of its neighbour mean before the 1 / |list| weighting.
    // That weighting travels in form.weights.
    std::vector<float> dm(n * in, 0.0f);
    parallel_rows(n, 16, [&](std::size_t v, InterruptBudget& budget) {
        budget.spend(2 * out * in);
        const float* dz = g.row(v);
        const std::int32_t* pass = mask.data() + v * out;
        for (std::size_t o = 0; o < out; ++o) {
            if (!pass[o]) continue;
            kernels::add_scaled(d.row(v), self_t.data() + o * in, dz[o], in);
            kernels::add_scaled(dm.data() + v * in, neigh_t.data() + o * in, dz[o], in);
        }
    });
    const CsrForm form = csr_form(lists);
    const acc::CsrDiffusionGradients grads = with_accelerator_errors([&] {
        return acc::csr_diffusion_backward(backend, form.offsets, form.indices, form.weights, in, h.values,
                                           dm);
    });
    // A result of any other size is refused before it is added into d.
    if (grads.values.size() != n * in) throw invalid_argument("neighbour gradient returned a wrong shape");
    in_slices(n * in, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k)
            d.values[k] += grads.values[k];
    });
    return d;
}

// Weights step by learning_rate times (gradient + l2 * w); biases get no decay. Example: w = 1,
// gradient 0.1, l2 = 1e-5 and rate 0.05 give 1 - 0.05 * 0.10001 = 0.9949995.
void apply_update(GraphSageLayer& layer, const LayerGradients& grads, float learning_rate, float l2) {
    for (std::size_t k = 0; k < layer.self_weight.size(); ++k) {
        float& w = layer.self_weight[k];
        w = w - (l2 * w + grads.self_weight[k]) * learning_rate;
    }
    for (std::size_t k = 0; k < layer.neigh_weight.size(); ++k) {
        float& w = layer.neigh_weight[k];
        w = w - (l2 * w + grads.neigh_weight[k]) * learning_rate;
    }
    for (std::size_t k = 0; k < layer.bias.size(); ++k)
        layer.bias[k] = layer.bias[k] - grads.bias[k] * learning_rate;
}

} // namespace

Matrix GraphSageEncoder::fit(const GraphSageGraph& graph, const FloatRows& features) {
    const Matrix x = checked_graph_features(graph, features, input_dim);
    if (layers.empty()) {
        loss_curve.assign(checked_size(config.epochs, 1), 0.0f);
        return x;
    }
    const NeighborLists aggregation =
        config.add_self_loop ? with_self_loops(graph.neighbors) : graph.neighbors;
    // The aggregation lists, with self loops when configured, are kept in training_neighbors.
    // Every epoch reuses them unchanged, which is what lets the reverse lists be built only once.
    training_neighbors = aggregation;
    loss_curve.clear();

    // With fewer than two nodes no negative can exist, so k is 0.
    const std::uint64_t k = graph.node_count < 2 ? 0 : config.negative_samples;
    const std::uint64_t edge_count = graph.edges.size();
    // Each edge scores k + 1 pairs, so the coefficients average over all of them. With no edges
    // this is 1/0, but it is then never read.
    const float scale = 1.0f / static_cast<float>(edge_count * (k + 1));
    SplitMix64 rng{config.seed};
    const std::size_t n = x.rows;
    std::optional<NeighborLists> reverse;

    for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch) {
        check_interrupt();
        ForwardOutput pass = graphsage_forward(x, layers, aggregation, config.backend);
        const Matrix& z = pass.activations.back();
        Matrix g;
        g.rows = n;
        g.cols = z.cols;
        // g starts at zero each epoch. With no edges the loss is 0 and the epoch makes no update.
        g.values.assign(n * z.cols, 0.0f);
        float loss = 0.0f;
        if (edge_count > 0) {
            const std::vector<TrainingPair> pairs = training_pairs(graph, k, rng);
            loss = embedding_loss(z, pairs, scale, g);
        }
        loss_curve.push_back(loss);
        if (edge_count == 0) continue;

        // Layers run from last to first. g is the gradient of the current layer's output, and
        // below becomes the gradient of its input, which is the previous layer's output.
        for (std::size_t l = layers.size(); l-- > 0;) {
            GraphSageLayer& layer = layers[l];
            const Matrix& h = pass.activations[l];
            const LayerCache& cache = pass.caches[l];
            const std::size_t in = static_cast<std::size_t>(layer.in_dim);
            const std::size_t out = static_cast<std::size_t>(layer.out_dim);
            const std::vector<std::int32_t> mask = pass_mask(cache.pre_activation);
            const LayerGradients grads = weight_gradients(h, cache.neighbor_mean, g, mask, in, out);
            Matrix below;
            // Layer 0's input is the features, which need no gradient. The input gradient is
            // computed before apply_update, so it uses this epoch's weights.
            if (l > 0) {
                // Offloading is decided per layer from n times that layer's input width.
                if (offloads(config.backend, saturating_mul(n, in))) {
                    below = input_gradient_offloaded(h, g, mask, layer, aggregation, config.backend);
                } else {
                    // Built on first need and kept for later layers and epochs, because
                    // aggregation does not change.
                    if (!reverse) reverse = reverse_lists(aggregation);
                    below = input_gradient(g, mask, layer, aggregation, *reverse);
                }
            }
            apply_update(layer, grads, config.learning_rate, config.l2_regularization);
            g = std::move(below);
        }
    }
    // A last forward pass gives the embeddings under the updated weights; the final epoch's pass
    // ran before its update.
    return std::move(graphsage_forward(x, layers, aggregation, config.backend).activations.back());
}

} // namespace zandrel::neural

// Graph, construction, forward pass, encoding, training and the artifact of the relation-aware encoder.
//
// Training runs its sums sequentially in the stated orders (edges in list order, nodes and channels
// ascending), so a fit never depends on the thread count.
#include "neural/graph/hetero_graphsage.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "neural/error.h"
#include "neural/graph/graphsage_internal.h"
#include "neural/kernels.h"
#include "neural/random.h"
#include "neural/slices.h"

namespace zandrel::neural {

namespace acc = zandrel::accelerator;

namespace {

// The accelerator's CSR offsets and indices are 32-bit, so block forms larger than this stay on
// the CPU.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::string node_out_of_range(std::uint64_t id, std::uint64_t node_count) {
    return "node id " + std::to_string(id) + " exceeds graph size " + std::to_string(node_count);
}

// Relation-major block form: row r * n + v lists r * n + u for u in list (v, r). Absent when an index would
// not fit in 32 bits; such graphs stay on the CPU path.
std::optional<CsrForm> relation_block_form(const RelationLists& lists, std::size_t n) {
    const std::uint64_t r_count = lists.relation_count;
    // Refuses before building when R * n rows or the entry count would pass 32 bits. Below that
    // limit every offset (at most the entry count) and every index (below R * n) fits the casts.
    // Example, n = 3: list (2, 1) holding node 0 becomes row 5, with index 3 and weight 1.
    if (saturating_mul(r_count, n) > kU32Max || lists.lists.ids.size() > kU32Max) return std::nullopt;
    CsrForm form;
    form.offsets.reserve(r_count * n + 1);
    form.offsets.push_back(0);
    form.indices.reserve(lists.lists.ids.size());
    form.weights.reserve(lists.lists.ids.size());
    InterruptBudget budget;
    for (std::size_t r = 0; r < r_count; ++r) {
        for (std::size_t v = 0; v < n; ++v) {
            const auto list = lists.list(v, r);
            budget.spend(list.size() + 1);
            // Weight 1/|list| turns the product into the mean. An empty list pushes no entry, so
            // its infinite weight is never stored.
            const float weight = 1.0f / static_cast<float>(list.size());
            for (std::uint64_t u : list) {
                form.indices.push_back(static_cast<std::uint32_t>(r * n + u));
                form.weights.push_back(weight);
            }
            form.offsets.push_back(static_cast<std::uint32_t>(form.indices.size()));
        }
    }
    return form;
}

std::vector<float> repeated(const std::vector<float>& values, std::uint64_t times) {
    // The input to the block form: the whole value matrix repeated `times` times, so block r of
    // rows reads the same rows as block 0. The total size is checked before reserving.
    std::vector<float> out;
    out.reserve(checked_size(values.size(), times));
    for (std::uint64_t r = 0; r < times; ++r) {
        check_interrupt();
        out.insert(out.end(), values.begin(), values.end());
    }
    return out;
}

// Loaded layers are not checked when read, so every pass checks the shapes it is about to read.
void check_layer_shape(const HeteroGraphSageLayer& layer, std::size_t index, std::uint64_t width,
                       std::uint64_t relation_count) {
    // Saturating, so an overflowing in * out cannot match a small vector size. Extra relation
    // matrices beyond relation_count pass; only the first relation_count are checked.
    const std::uint64_t count = saturating_mul(layer.in_dim, layer.out_dim);
    bool ok = layer.in_dim == width && layer.self_weight.size() == count &&
              layer.bias.size() == layer.out_dim && layer.relation_weights.size() >= relation_count;
    for (std::uint64_t r = 0; ok && r < relation_count; ++r)
        ok = layer.relation_weights[r].size() == count;
    if (!ok)
        throw invalid_argument("artifact layer " + std::to_string(index) +
                               " does not match the widths of the encoder");
}

Matrix relation_means(const Matrix& h, const RelationLists& lists, const acc::BackendSelection& backend) {
    // Row v of the result is [mean over list (v, 0) | mean over list (v, 1) | ...], each `in`
    // wide. On the CPU path an empty list leaves zeros.
    const std::size_t n = h.rows;
    const std::size_t in = h.cols;
    const std::size_t r_count = static_cast<std::size_t>(lists.relation_count);
    Matrix means;
    means.rows = n;
    means.cols = r_count * in;
    if (offloads(backend, saturating_mul(saturating_mul(n, r_count), in))) {
        // The block form is absent past 32-bit sizes, which falls through to the CPU path even
        // when the work is large.
        if (const std::optional<CsrForm> form = relation_block_form(lists, n)) {
            const std::vector<float> values = repeated(h.values, r_count);
            const std::vector<float> out = with_accelerator_errors([&] {
                return acc::csr_diffusion(backend, form->offsets, form->indices, form->weights, in, values);
            });
            if (out.size() != r_count * n * in)
                throw invalid_argument("neighbour aggregation returned a wrong shape");
            means.values.resize(checked_size(n, r_count * in));
            InterruptBudget budget;
            // Moves relation-major rows into node-major rows. With n = 3 and in = 4, output row 1
            // * 3 + 2 lands in columns 4 to 7 of means row 2.
            for (std::size_t r = 0; r < r_count; ++r)
                for (std::size_t v = 0; v < n; ++v) {
                    budget.spend(in);
                    std::copy_n(out.data() + (r * n + v) * in, in, means.row(v) + r * in);
                }
            return means;
        }
    }
    means.values.assign(checked_size(n, r_count * in), 0.0f);
    // Each task owns its nodes' output rows and adds list members in list order, so the sums do
    // not depend on the thread count.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 64),
                      [&](const tbb::blocked_range<std::size_t>& b) {
                          InterruptBudget budget; // a hub's lists alone can be long
                          for (std::size_t v = b.begin(); v < b.end(); ++v) {
                              for (std::size_t r = 0; r < r_count; ++r) {
                                  const auto list = lists.list(v, r);
                                  budget.spend(list.size() * in + 1);
                                  if (list.empty()) continue;
                                  const float inv = 1.0f / static_cast<float>(list.size());
                                  float* out = means.row(v) + r * in;
                                  for (std::uint64_t u : list)
                                      kernels::add_scaled(out, h.row(static_cast<std::size_t>(u)), inv, in);
                              }
                          }
                      });
    return means;
}

Matrix checked_hetero_features(const HeteroGraph& graph, const FloatRows& rows, std::uint64_t input_dim) {
    // Checks the row count against the graph first, then each row's width.
    if (rows.size() != graph.node_count)
        throw invalid_argument("expected " + std::to_string(graph.node_count) + " rows of features, got " +
                               std::to_string(rows.size()));
    return checked_features(rows, input_dim);
}

// body(v, budget) for each node; the body spends what its node costs.
template <class F> void parallel_nodes(std::size_t n, F&& body) {
    // Blocks of at most 16 nodes, each with a fresh budget and its nodes in ascending order.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16),
                      [&](const tbb::blocked_range<std::size_t>& b) {
                          InterruptBudget budget;
                          for (std::size_t v = b.begin(); v < b.end(); ++v)
                              body(v, budget);
                      });
}

// For each node u, the codes v * R + r (ascending) of the lists (v, r) that hold u.
NeighborLists reverse_relation_lists(const RelationLists& lists, std::size_t n) {
    // Pushes (u, code) with codes in ascending order, so grouped_lists gives each u its codes
    // ascending; the merge in fit needs that. With R = 3, code 7 is list (2, 1).
    const std::size_t r_count = static_cast<std::size_t>(lists.relation_count);
    std::vector<std::uint64_t> keys, values;
    keys.reserve(lists.lists.ids.size());
    values.reserve(lists.lists.ids.size());
    InterruptBudget budget;
    for (std::size_t code = 0; code < n * r_count; ++code) {
        budget.spend(lists.lists.list(code).size() + 1);
        for (std::uint64_t u : lists.lists.list(code)) {
            keys.push_back(u);
            values.push_back(code);
        }
    }
    return grouped_lists(n, keys, values);
}

} // namespace

// ---- graph

RelationLists RelationLists::empty(std::size_t node_count, std::uint64_t relation_count) {
    // Builds n * R empty lists, with offsets all zero. A product that overflows or cannot be held
    // is refused by checked_allocation_count before the assign.
    RelationLists out;
    out.relation_count = relation_count;
    out.lists.offsets.assign(
        checked_allocation_count<std::uint64_t>(saturating_mul(node_count, relation_count)) + 1, 0);
    return out;
}

HeteroGraph HeteroGraph::create(std::uint64_t node_count, std::uint64_t relation_count,
                                std::vector<HeteroTypedEdge> edges) {
    // Validates every id, then groups targets into lists keyed source * R + relation, so list (v,
    // r) holds v's targets under relation r, ascending and without repeats. Edges keep their given
    // order and copies for training, so a repeated edge is scored once per copy.
    if (node_count == 0) throw invalid_argument("node_count must be positive for a heterogeneous graph");
    if (relation_count == 0)
        throw invalid_argument("relation_count must be positive for a heterogeneous graph");
    for (const HeteroTypedEdge& e : edges) {
        if (e.source >= node_count) throw invalid_argument(node_out_of_range(e.source, node_count));
        if (e.target >= node_count) throw invalid_argument(node_out_of_range(e.target, node_count));
        if (e.relation >= relation_count)
            throw invalid_argument("relation id " + std::to_string(e.relation) + " exceeds relation count " +
                                   std::to_string(relation_count));
    }
    const std::uint64_t list_count = saturating_mul(node_count, relation_count);
    // Refuses a list count whose offsets could not be held, before the per-edge vectors are built.
    checked_allocation_count<std::uint64_t>(saturating_mul(list_count, 2));
    std::vector<std::uint64_t> keys(edges.size()), values(edges.size());
    for (std::size_t e = 0; e < edges.size(); ++e) {
        keys[e] = edges[e].source * relation_count + edges[e].relation;
        values[e] = edges[e].target;
    }
    HeteroGraph graph;
    graph.node_count = node_count;
    graph.relation_count = relation_count;
    graph.relation_neighbors.relation_count = relation_count;
    graph.relation_neighbors.lists = grouped_lists(static_cast<std::size_t>(list_count), keys, values);
    graph.edges = std::move(edges);
    return graph;
}

// ---- construction

HeteroGraphSageConfig hetero_graphsage_defaults() {
    HeteroGraphSageConfig config;
    // One hidden layer of 16 channels; fields not set here keep their declared defaults.
    config.hidden_dims = {16};
    config.epochs = 20;
    config.learning_rate = 0.05f;
    config.negative_samples = 4;
    config.seed = kHeteroDefaultSeed;
    config.l2_regularization = 1e-5f;
    return config;
}

HeteroGraphSageEncoder HeteroGraphSageEncoder::create(HeteroGraphSageConfig config, std::uint64_t input_dim,
                                                      std::uint64_t relation_count) {
    if (input_dim == 0) throw invalid_argument("input feature dimension must be positive");
    if (relation_count == 0) throw invalid_argument("relation_count must be positive for a hetero model");
    validate_hidden_dims(config.hidden_dims);
    check_graphsage_backend(config.backend);

    HeteroGraphSageEncoder encoder;
    // All weights come from one generator seeded by config.seed. Each layer draws its relation
    // matrices in relation order, then its self matrix. The same config, widths and relation count
    // therefore give the same encoder, and changing the draw order changes every weight.
    SplitMix64 rng{config.seed};
    std::uint64_t in = input_dim;
    for (std::uint64_t out : config.hidden_dims) {
        HeteroGraphSageLayer layer;
        layer.in_dim = in;
        layer.out_dim = out;
        const std::size_t count = checked_size(in, out);
        // Every matrix is a vector of its own: count its bookkeeping too, so a hostile relation count is a
        // MemoryError before anything is allocated.
        checked_size(saturating_mul(count + 16, relation_count), 2);
        // The weight scale is 1/sqrt(in): in = 16 gives 0.25.
        const float scale = 1.0f / std::sqrt(static_cast<float>(in));
        layer.relation_weights.resize(static_cast<std::size_t>(relation_count));
        InterruptBudget budget;
        for (std::vector<float>& matrix : layer.relation_weights) {
            matrix.resize(count);
            for (float& w : matrix) {
                budget.spend(1);
                w = symmetric_weight(rng.next(), scale);
            }
        }
        layer.self_weight.resize(count);
        for (float& w : layer.self_weight) {
            budget.spend(1);
            w = symmetric_weight(rng.next(), scale);
        }
        // Biases start at zero.
        layer.bias.assign(checked_size(out, 1), 0.0f);
        encoder.layers.push_back(std::move(layer));
        in = out;
    }
    encoder.input_dim = input_dim;
    // in ends as the last hidden width, which is the width of the embeddings.
    encoder.output_dim = in;
    encoder.relation_count = relation_count;
    encoder.config = std::move(config);
    return encoder;
}

// ---- forward pass

HeteroForwardOutput hetero_forward(const Matrix& features, std::span<const HeteroGraphSageLayer> layers,
                                   const RelationLists& lists, const acc::BackendSelection& backend) {
    HeteroForwardOutput out;
    // With no rows, the output is a single empty activation and no caches.
    if (features.rows == 0) {
        out.activations.emplace_back();
        return out;
    }
    // Lists with no nodes count as zero relations.
    const std::uint64_t r_count = lists.node_count() == 0 ? 0 : lists.relation_count;
    // Only the first layer's relation count is compared here; check_layer_shape then checks each
    // layer's matrices.
    if (!layers.empty() && r_count != layers.front().relation_weights.size())
        throw invalid_argument("relation count must match hetero neighbor tensor");
    const std::size_t n = features.rows;
    out.activations.reserve(layers.size() + 1);
    out.activations.push_back(features);
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const HeteroGraphSageLayer& layer = layers[l];
        check_layer_shape(layer, l, out.activations.back().cols, r_count);
        const Matrix& h = out.activations.back();
        const std::size_t in = static_cast<std::size_t>(layer.in_dim);
        const std::size_t outs = static_cast<std::size_t>(layer.out_dim);
        HeteroLayerCache cache;
        // The cache keeps the input, relation means and pre-activations that fit reads back.
        cache.input = h;
        cache.relation_means = relation_means(h, lists, backend);
        // Each row of x is [h_v | means_v], width (R + 1) * in. w stacks self_weight over
        // relation_weights in the same order, so x w = h Ws + the sum over r of mean_r Wr.
        // Example: R = 2 and in = 4 give width 12.
        const std::size_t width = (r_count + 1) * in;
        std::vector<float> x(checked_size(n, width));
        in_slices(n, width, [&](std::size_t begin, std::size_t end) {
            for (std::size_t v = begin; v < end; ++v) {
                std::copy_n(h.row(v), in, x.data() + v * width);
                std::copy_n(cache.relation_means.row(v), r_count * in, x.data() + v * width + in);
            }
        });
        std::vector<float> w;
        w.reserve(checked_size(width, outs));
        w.insert(w.end(), layer.self_weight.begin(), layer.self_weight.end());
        for (std::size_t r = 0; r < r_count; ++r)
            w.insert(w.end(), layer.relation_weights[r].begin(), layer.relation_weights[r].end());
        Matrix z = dense_product(backend, x, n, width, w, layer.bias, outs);
        Matrix a = rectified(z);
        cache.pre_activation = std::move(z);
        out.caches.push_back(std::move(cache));
        out.activations.push_back(std::move(a));
    }
    return out;
}

// ---- encoding

Matrix HeteroGraphSageEncoder::encode_graph(const HeteroGraph& graph, const FloatRows& features) const {
    Matrix x = checked_hetero_features(graph, features, input_dim);
    if (layers.empty()) return x;
    // Uses the graph's own relation lists.
    return std::move(hetero_forward(x, layers, graph.relation_neighbors, config.backend).activations.back());
}

Matrix HeteroGraphSageEncoder::encode(const FloatRows& features) const {
    Matrix x = checked_features(features, input_dim);
    if (layers.empty() || x.rows == 0) return x;
    // Reuses the training lists only when their node count matches the rows. Otherwise every list
    // is empty, so no node has neighbours and only the self term and bias shape the output.
    if (training_neighbors && training_neighbors->node_count() == x.rows)
        return std::move(hetero_forward(x, layers, *training_neighbors, config.backend).activations.back());
    const RelationLists none = RelationLists::empty(x.rows, relation_count);
    return std::move(hetero_forward(x, layers, none, config.backend).activations.back());
}

// ---- training

Matrix HeteroGraphSageEncoder::fit(const HeteroGraph& graph, const FloatRows& features) {
    const Matrix x = checked_hetero_features(graph, features, input_dim);
    if (layers.empty()) {
        loss_curve.assign(checked_size(config.epochs, 1), 0.0f);
        return x;
    }
    const RelationLists& lists = graph.relation_neighbors;
    // The graph's lists are kept in training_neighbors for encode.
    training_neighbors = lists;
    loss_curve.clear();

    const std::size_t n = x.rows;
    const std::uint64_t edge_count = graph.edges.size();
    // Fewer than two nodes leave no negative to draw.
    const std::uint64_t k = n < 2 ? 0 : config.negative_samples;
    // As in training_pairs, k + 1 wrapping to 0 falls back to k.
    const std::uint64_t per_edge = k + 1 == 0 ? k : k + 1;
    // Averages the gradient over every scored pair; with no edges it is never read.
    const float scale = 1.0f / static_cast<float>(edge_count * per_edge);
    // An epoch scores as many pairs as the homogeneous encoder holds at once (a source, an other and a
    // flag each); a count no machine could hold is refused the same way, before any work.
    checked_allocation_bytes(saturating_mul(edge_count, per_edge), 3 * sizeof(std::uint64_t));
    SplitMix64 rng{config.seed};
    // Counts scored pairs across the whole fit; every 65536th pair checks for an interrupt.
    std::uint64_t scored = 0;
    const std::size_t r_count = static_cast<std::size_t>(lists.relation_count);
    std::optional<NeighborLists> reverse;

    for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch) {
        check_interrupt();
        HeteroForwardOutput pass = hetero_forward(x, layers, lists, config.backend);
        const Matrix& z = pass.activations.back();
        const std::size_t width = z.cols;
        Matrix g;
        g.rows = n;
        g.cols = width;
        g.values.assign(n * width, 0.0f);
        float loss = 0.0f;
        if (edge_count > 0) {
            // Positive sets over all relations: every node's distinct targets, ascending.
            std::vector<std::vector<std::uint64_t>> positives(n);
            InterruptBudget budget;
            for (const HeteroTypedEdge& e : graph.edges) {
                budget.spend(8);
                positives[e.source].push_back(e.target);
            }
            // Sorted and deduplicated so binary_search can test a draw. Negatives avoid the
            // source's targets under every relation.
            for (auto& set : positives) {
                budget.spend(16 * set.size() + 1);
                checked_sort_distinct(set); // a hub's targets may be most of the graph
                set.erase(std::unique(set.begin(), set.end()), set.end());
            }
            // Scored sequentially in edge order, each positive followed by its k negatives, so
            // loss and g follow one fixed order. g is updated from z only, so a self-loop edge
            // adds 2 * c * z to its own row.
            for (const HeteroTypedEdge& e : graph.edges) {
                if ((++scored & 0xFFFF) == 0) check_interrupt();
                const std::size_t s = e.source, t = e.target;
                const float p = stable_sigmoid(kernels::dot(z.row(s), z.row(t), width));
                loss = loss - std::log(std::min(kProbabilityCeiling, std::max(kProbabilityFloor, p)));
                // c = (p - 1) * scale is the scaled derivative of -log p; only the log argument is
                // clamped.
                const float c = (p - 1.0f) * scale;
                for (std::size_t f = 0; f < width; ++f) {
                    g.row(s)[f] += z.row(t)[f] * c;
                    g.row(t)[f] += z.row(s)[f] * c;
                }
                const auto& set = positives[s];
                // A source with n or more distinct targets leaves no candidate outside its set, so
                // no negatives are drawn.
                if (k == 0 || set.size() >= n) continue;
                auto excluded = [&](std::uint64_t id) {
                    return std::binary_search(set.begin(), set.end(), id);
                };
                for (std::uint64_t j = 0; j < k; ++j) {
                    if ((++scored & 0xFFFF) == 0) check_interrupt();
                    const std::size_t m = static_cast<std::size_t>(draw_negative(rng, n, excluded));
                    const float q = stable_sigmoid(kernels::dot(z.row(s), z.row(m), width));
                    loss = loss - std::log(std::max(1.0f - q, kProbabilityFloor));
                    // The derivative of -log(1 - q) is q.
                    const float cm = q * scale;
                    for (std::size_t f = 0; f < width; ++f) {
                        g.row(s)[f] += z.row(m)[f] * cm;
                        g.row(m)[f] += z.row(s)[f] * cm;
                    }
                }
            }
        }
        loss_curve.push_back(loss);
        if (edge_count == 0) continue;

        for (std::size_t l = layers.size(); l-- > 0;) {
            HeteroGraphSageLayer& layer = layers[l];
            const HeteroLayerCache& cache = pass.caches[l];
            const Matrix& h = cache.input;
            const Matrix& means = cache.relation_means;
            const Matrix& pre = cache.pre_activation;
            const std::size_t in = static_cast<std::size_t>(layer.in_dim);
            const std::size_t out = static_cast<std::size_t>(layer.out_dim);
            // Mirrors the limits in relation_block_form, so the form dereferenced below is present
            // whenever this is true.
            const bool accelerated =
                offloads(config.backend, saturating_mul(saturating_mul(n, r_count), in)) &&
                saturating_mul(r_count, n) <= kU32Max && lists.lists.ids.size() <= kU32Max;
            const std::vector<std::int32_t> mask = pass_mask(pre);
            std::vector<float> bias_grad(out, 0.0f);
            in_slices(n, out, [&](std::size_t begin, std::size_t end) {
                for (std::size_t v = begin; v < end; ++v)
                    for (std::size_t o = 0; o < out; ++o)
                        if (mask[v * out + o]) bias_grad[o] += g.row(v)[o];
            });
            // self_grad[c][o] sums h[v][c] times the masked gradient over every v.
            std::vector<float> self_grad(checked_size(in, out), 0.0f);
            // relation_grad[r][c][o] sums column r * in + c of the means times the masked
            // gradient.
            std::vector<std::vector<float>> relation_grad(r_count, std::vector<float>(in * out, 0.0f));
            // Each task owns input channels [c0, c1) of every weight gradient and adds nodes in ascending
            // order.
            tbb::parallel_for(
                tbb::blocked_range<std::size_t>(0, in, 4), [&](const tbb::blocked_range<std::size_t>& b) {
                    InterruptBudget rows; // every node for these channels
                    for (std::size_t v = 0; v < n; ++v) {
                        rows.spend(b.size() * (r_count + 1) * out);
                        const float* dz = g.row(v);
                        const std::int32_t* pass = mask.data() + v * out;
                        for (std::size_t c = b.begin(); c < b.end(); ++c) {
                            kernels::add_scaled_masked(self_grad.data() + c * out, h.row(v)[c], dz, pass,
                                                       out);
                            // An empty list's mean adds nothing, so its term is skipped.
                            for (std::size_t r = 0; r < r_count; ++r)
                                if (!lists.list(v, r).empty())
                                    kernels::add_scaled_masked(relation_grad[r].data() + c * out,
                                                               means.row(v)[r * in + c], dz, pass, out);
                        }
                    }
                });
            // Rows of the transposes are weight columns, so a channel's term is one contiguous
            // add.
            const std::vector<float> self_t = transposed(layer.self_weight, in, out);
            std::vector<std::vector<float>> relation_t(r_count);
            for (std::size_t r = 0; r < r_count; ++r)
                relation_t[r] = transposed(layer.relation_weights[r], in, out);
            Matrix d_in;
            d_in.rows = n;
            d_in.cols = in;
            d_in.values.assign(checked_size(n, in), 0.0f);
            std::vector<float> messages;
            if (accelerated) {
                // Row r * n + v of messages holds the gradient of the mean of list (v, r) before
                // the 1/|list| weight that form.weights carries. Rows of empty lists stay zero.
                messages.assign(checked_size(n * r_count, in), 0.0f);
                parallel_nodes(n, [&](std::size_t v, InterruptBudget& budget) {
                    budget.spend((r_count + 1) * out * in);
                    for (std::size_t o = 0; o < out; ++o) {
                        if (!mask[v * out + o]) continue;
                        const float gv = g.row(v)[o];
                        kernels::add_scaled(d_in.row(v), self_t.data() + o * in, gv, in);
                        for (std::size_t r = 0; r < r_count; ++r)
                            if (!lists.list(v, r).empty())
                                kernels::add_scaled(messages.data() + (r * n + v) * in,
                                                    relation_t[r].data() + o * in, gv, in);
                    }
                });
            } else {
                // Row u takes its terms in the order (v, o, r) ascending: the self term where v = u, then the
                // message of every relation r whose list (v, r) holds u.
                if (!reverse) reverse = reverse_relation_lists(lists, n);
                parallel_nodes(n, [&](std::size_t u, InterruptBudget& budget) {
                    float* du = d_in.row(u);
                    // Codes v * R + r are ascending, so codes with equal v form one run.
                    const auto sources = reverse->list(u);
                    std::size_t k = 0;
                    bool self_done = false;
                    // Merges the self term into the ascending runs. next_v is n once the codes are
                    // used up, so a self term not yet taken comes last. Example, R = 2 and u = 3
                    // with codes [1, 6, 7]: first the run v = 0 (r = 1), then v = 3 with r = 0 and
                    // 1 as the own step.
                    while (k < sources.size() || !self_done) {
                        const std::size_t next_v = k < sources.size() ? sources[k] / r_count : n;
                        // Takes u when it is not beyond the next run; if u equals that run's v,
                        // the run's messages join the own step.
                        const std::size_t v = !self_done && u <= next_v ? u : next_v;
                        std::size_t end = k;
                        while (end < sources.size() && sources[end] / r_count == v)
                            ++end;
                        const bool own = v == u;
                        if (own) self_done = true;
                        budget.spend((end - k + 1) * out * in); // a hub takes a term from every list
                        for (std::size_t o = 0; o < out; ++o) {
                            if (!mask[v * out + o]) continue;
                            const float gv = g.row(v)[o];
                            if (own) kernels::add_scaled(du, self_t.data() + o * in, gv, in);
                            for (std::size_t e = k; e < end; ++e) {
                                const std::size_t r = sources[e] % r_count;
                                // The list holds u, so its size is at least one.
                                const float inv = 1.0f / static_cast<float>(lists.list(v, r).size());
                                kernels::add_scaled2(du, relation_t[r].data() + o * in, gv, inv, in);
                            }
                        }
                        k = end;
                    }
                });
            }
            if (accelerated) {
                const std::optional<CsrForm> form = relation_block_form(lists, n);
                const std::vector<float> values = repeated(h.values, r_count);
                const acc::CsrDiffusionGradients grads = with_accelerator_errors([&] {
                    return acc::csr_diffusion_backward(config.backend, form->offsets, form->indices,
                                                       form->weights, in, values, messages);
                });
                // Block r of the result is the input gradient through relation r. The blocks are
                // summed in ascending r, then added to d_in.
                if (grads.values.size() != r_count * n * in)
                    throw invalid_argument("neighbour gradient returned a wrong shape");
                std::vector<float> sum(grads.values.begin(), grads.values.begin() + n * in);
                for (std::size_t r = 1; r < r_count; ++r)
                    in_slices(n * in, 1, [&](std::size_t begin, std::size_t end) {
                        for (std::size_t e = begin; e < end; ++e)
                            sum[e] += grads.values[r * n * in + e];
                    });
                in_slices(n * in, 1, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t e = begin; e < end; ++e)
                        d_in.values[e] += sum[e];
                });
            }
            const float lr = config.learning_rate;
            const float l2 = config.l2_regularization;
            // Rate times (gradient + l2 * w), as in the homogeneous update; biases get no decay.
            // Applied after d_in has used the old weights.
            for (std::size_t e = 0; e < layer.self_weight.size(); ++e) {
                float& w = layer.self_weight[e];
                w = w - (l2 * w + self_grad[e]) * lr;
            }
            // Bounded by both counts, so a layer holding extra matrices leaves them untouched.
            for (std::size_t r = 0; r < std::min(layer.relation_weights.size(), r_count); ++r) {
                check_interrupt(); // a relation count is the caller's
                for (std::size_t e = 0; e < layer.relation_weights[r].size(); ++e) {
                    float& w = layer.relation_weights[r][e];
                    w = w - (l2 * w + relation_grad[r][e]) * lr;
                }
            }
            for (std::size_t e = 0; e < layer.bias.size(); ++e)
                layer.bias[e] = layer.bias[e] - bias_grad[e] * lr;
            // d_in becomes the output gradient of the layer below.
            g = std::move(d_in);
        }
    }
    // A last forward pass gives the embeddings under the updated weights.
    return std::move(hetero_forward(x, layers, lists, config.backend).activations.back());
}

// ---- artifact

HeteroGraphSageEncoderArtifact HeteroGraphSageEncoder::to_model_artifact() const {
    // Copies the widths, config, layers and loss curve.
    return HeteroGraphSageEncoderArtifact{input_dim, output_dim, relation_count, config, layers, loss_curve};
}

GraphSageEncoderArtifact HeteroGraphSageEncoder::to_artifact() const {
    GraphSageEncoderArtifact artifact;
    // Stamps the shared GraphSAGE type and version; the model variant tells the two kinds apart.
    artifact.artifact_type = std::string(kGraphSageArtifactType);
    artifact.artifact_version = kGraphSageArtifactVersion;
    artifact.model = to_model_artifact();
    return artifact;
}

std::string HeteroGraphSageEncoder::to_artifact_json() const {
    return graphsage_artifact_to_json(to_artifact());
}

HeteroGraphSageEncoder HeteroGraphSageEncoder::from_model_artifact(HeteroGraphSageEncoderArtifact model) {
    // Takes the fields as given, without checks; every forward pass checks the layer shapes.
    HeteroGraphSageEncoder encoder;
    encoder.config = std::move(model.config);
    encoder.layers = std::move(model.layers);
    encoder.loss_curve = std::move(model.loss_curve);
    encoder.input_dim = model.input_dim;
    encoder.output_dim = model.output_dim;
    encoder.relation_count = model.relation_count;
    return encoder;
}

HeteroGraphSageEncoder HeteroGraphSageEncoder::from_artifact(GraphSageEncoderArtifact artifact) {
    // Checks the envelope, then refuses a model of any other kind.
    check_graph_encoder_envelope(artifact);
    auto* model = std::get_if<HeteroGraphSageEncoderArtifact>(&artifact.model);
    if (model == nullptr) throw invalid_argument("artifact model kind is not heterogeneous");
    return from_model_artifact(std::move(*model));
}

void HeteroGraphSageEncoder::save_artifact_json(const std::string& path) const {
    write_artifact_text(path, to_artifact_json());
}

HeteroGraphSageEncoder HeteroGraphSageEncoder::load_artifact_json(const std::string& path) {
    // Reads the file, then checks it as from_artifact does.
    return from_artifact(read_graphsage_artifact_file(path));
}

} // namespace zandrel::neural

/*
 * Tests the homogeneous GraphSAGE graph, its encoder and its training loop. GraphSageGraph::create
 * builds sorted, repeat-free neighbour lists, and with_self_loops adds each node to its own list.
 * GraphSageEncoder::create draws seeded weights; encode and encode_graph run the layers, and fit
 * trains them. ref_fit is a plain single-threaded form of training with a fixed order of float
 * operations. It is compared bit for bit with fit, including on graphs run with one or several TBB
 * workers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <tbb/task_arena.h>

#include "../support.h"
#include "neural/graph/graphsage.h"
#include "neural/random.h"

namespace zandrel::neural {
namespace {

using testing::cpu_config;
using testing::Edges;
using testing::error_text;
using testing::rows;

// Copies a node's list into a vector so EXPECT_EQ can compare it with a braced literal.
std::vector<std::uint64_t> list_of(const NeighborLists& lists, std::size_t v) {
    auto l = lists.list(v);
    return {l.begin(), l.end()};
}

TEST(GraphSageGraph, BuildsSortedListsWithoutRepeatsAndKeepsTheEdgeList) {
    // The repeated edge (0, 1) appears once in node 0's list, and the self edge (0, 0) is kept as
    // a neighbour. Node 1 has no outgoing edges, so its list is empty, while `edges` still keeps
    // every input pair, duplicates included.
    const GraphSageGraph graph = GraphSageGraph::create(3, {{0, 1}, {0, 1}, {0, 0}, {2, 1}});
    EXPECT_EQ(list_of(graph.neighbors, 0), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(list_of(graph.neighbors, 1), (std::vector<std::uint64_t>{}));
    EXPECT_EQ(list_of(graph.neighbors, 2), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(graph.edges, (Edges{{0, 1}, {0, 1}, {0, 0}, {2, 1}}));

    const GraphSageGraph single = GraphSageGraph::create(1, {});
    EXPECT_EQ(single.neighbors.size(), 1u);
    EXPECT_TRUE(single.neighbors.list(0).empty());
}

TEST(GraphSageGraph, RefusesAnEmptyGraphAndTheFirstIdOutOfRange) {
    struct Case {
        std::uint64_t node_count;
        Edges edges;
        std::string message;
    };
    // Ids are checked edge by edge, so {0, 5} is reported before {7, 1}. An id equal to node_count
    // is already out of range, as the last case shows with 3 against size 3.
    const Case cases[] = {
        {0, {}, "invalid argument: node_count must be positive for a homogeneous graph"},
        {3, {{0, 5}, {7, 1}}, "invalid argument: node id 5 exceeds graph size 3"},
        {3, {{9, 9}}, "invalid argument: node id 9 exceeds graph size 3"},
        {3, {{0, 1}, {3, 0}}, "invalid argument: node id 3 exceeds graph size 3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_text([&] { GraphSageGraph::create(c.node_count, c.edges); }), c.message);
}

TEST(GraphSageGraph, SelfLoopsAreInsertedOnceInOrder) {
    const GraphSageGraph graph = GraphSageGraph::create(4, {{0, 2}, {1, 1}, {3, 0}, {3, 1}});
    // Node 1 already lists itself and gains no second copy. Node 3's {0, 1} becomes {0, 1, 3}, so
    // the added node is placed in sorted order rather than appended.
    const NeighborLists looped = with_self_loops(graph.neighbors);
    EXPECT_EQ(list_of(looped, 0), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(list_of(looped, 1), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(list_of(looped, 2), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(list_of(looped, 3), (std::vector<std::uint64_t>{0, 1, 3}));
}

// Independent form of a weight draw: the k-th draw of the generator started at `seed`.
float expected_weight(std::uint64_t seed, std::uint64_t draw, float in) {
    // The k-th draw mixes seed + k times the increment, the same state ref_fit's `next` reaches
    // after k calls. Draw 0 is therefore never used for weights.
    std::uint64_t z = seed + draw * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    const float scale = 1.0f / std::sqrt(in);
    return ((static_cast<float>(z) * 0x1p-64f * 2.0f - 1.0f) * scale) * 0.1f;
}

TEST(GraphSageEncoder, SeededWeightsInterleaveSelfAndNeighbourDraws) {
    const GraphSageConfig config = cpu_config({16, 2});
    const GraphSageEncoder encoder = GraphSageEncoder::create(config, 3);
    ASSERT_EQ(encoder.layers.size(), 2u);
    const GraphSageLayer& first = encoder.layers[0];
    EXPECT_EQ(first.in_dim, 3u);
    EXPECT_EQ(first.out_dim, 16u);
    ASSERT_EQ(first.self_weight.size(), 48u);
    ASSERT_EQ(first.neigh_weight.size(), 48u);
    EXPECT_EQ(first.bias, std::vector<float>(16, 0.0f));
    const float bound = 0.1f / std::sqrt(3.0f);
    for (std::size_t k = 0; k < 48; ++k) {
        // Self weight k takes draw 2k + 1 and neighbour weight k takes draw 2k + 2. The 3x16 first
        // layer therefore uses draws 1 to 96.
        EXPECT_EQ(first.self_weight[k], expected_weight(config.seed, 2 * k + 1, 3.0f)) << k;
        EXPECT_EQ(first.neigh_weight[k], expected_weight(config.seed, 2 * k + 2, 3.0f)) << k;
        EXPECT_LE(std::fabs(first.self_weight[k]), bound);
    }
    // The generator runs on into the second layer without reseeding.
    EXPECT_EQ(encoder.layers[1].self_weight[0], expected_weight(config.seed, 97, 16.0f));
    // The second layer is 16x2, so it has 32 entries, and its last neighbour weight is draw 96 +
    // 2*31 + 2 = 160.
    EXPECT_EQ(encoder.layers[1].neigh_weight[31], expected_weight(config.seed, 160, 16.0f));
    EXPECT_EQ(encoder.output_dim, 2u);
    EXPECT_TRUE(encoder.loss_curve.empty());
    EXPECT_FALSE(encoder.training_neighbors.has_value());

    GraphSageConfig other = config;
    other.seed += 1;
    // A different seed changes the draws, and the same config reproduces the layers exactly.
    EXPECT_NE(GraphSageEncoder::create(other, 3).layers[0].self_weight, first.self_weight);
    EXPECT_EQ(GraphSageEncoder::create(config, 3).layers, encoder.layers);
}

TEST(GraphSageConfig, DefaultsTakeTheAutomaticBackend) {
    const GraphSageConfig config = GraphSageConfig::defaults();
    EXPECT_EQ(config.hidden_dims, (std::vector<std::uint64_t>{16}));
    EXPECT_EQ(config.epochs, 20u);
    EXPECT_EQ(config.learning_rate, 0.05f);
    EXPECT_EQ(config.negative_samples, 4u);
    EXPECT_EQ(config.seed, 0x5A179A4E7F33C0DEull);
    EXPECT_TRUE(config.add_self_loop);
    EXPECT_EQ(config.l2_regularization, 1e-5f);
    // The default backend is whatever auto_backend_selection returns, not a fixed CPU choice.
    EXPECT_EQ(config.backend, accelerator::auto_backend_selection());
}

TEST(GraphSageEncoder, ConstructionChecksRunInOrder) {
    GraphSageConfig bad_backend = cpu_config({4});
    bad_backend.backend.selected = "tpu";
    struct Case {
        GraphSageConfig config;
        std::uint64_t input_dim;
        std::string message;
    };
    // cpu_config({0}) also has a zero hidden size, yet the input-dimension message wins, showing
    // that check runs first. The backend is checked only after hidden_dims passes.
    const Case cases[] = {
        {cpu_config({0}), 0, "invalid argument: input feature dimension must be positive"},
        {cpu_config({8, 0}), 3, "invalid argument: hidden_dims must contain only positive values"},
        {bad_backend, 3, "invalid argument: backend tpu does not implement GraphSAGE dense propagation"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_text([&] { GraphSageEncoder::create(c.config, c.input_dim); }), c.message);

    // With no hidden dims there are no layers, and the output width falls back to the input width.
    const GraphSageEncoder empty = GraphSageEncoder::create(cpu_config({}), 5);
    EXPECT_TRUE(empty.layers.empty());
    EXPECT_EQ(empty.output_dim, 5u);
}

// One layer 1 -> 1: z = 2 h + mean - 1.
GraphSageEncoder tiny_encoder(bool self_loop) {
    GraphSageConfig config = cpu_config({1});
    config.add_self_loop = self_loop;
    GraphSageEncoder encoder = GraphSageEncoder::create(config, 1);
    // Every output is then relu(2h + mean - 1), with the mean taken over the node's aggregation
    // list.
    encoder.layers[0].self_weight = {2.0f};
    encoder.layers[0].neigh_weight = {1.0f};
    encoder.layers[0].bias = {-1.0f};
    return encoder;
}

TEST(GraphSageEncoder, EncodeGraphMixesOwnRowsWithNeighbourMeans) {
    const GraphSageGraph graph = GraphSageGraph::create(3, {{0, 1}, {0, 2}, {1, 0}});
    const FloatRows features = rows({{1.0f}, {2.0f}, {4.0f}});

    // Means without self loops: (2 + 4) / 2, 1, and 0 for the node without edges.
    const Matrix plain = tiny_encoder(false).encode_graph(graph, features);
    // Node 0: 2 + 3 - 1 = 4. Node 1 (list {0}): 4 + 1 - 1 = 4. Node 2 has an empty list, so its
    // mean is 0: 8 - 1 = 7.
    EXPECT_EQ(plain.values, (std::vector<float>{4.0f, 4.0f, 7.0f}));

    // With self loops: (1 + 2 + 4) / 3, (1 + 2) / 2, 4.
    const Matrix looped = tiny_encoder(true).encode_graph(graph, features);
    // FLOAT_EQ is used here because 7/3 is not exact in float, so the summation order may round
    // differently.
    EXPECT_FLOAT_EQ(looped.values[0], 2.0f + 7.0f / 3.0f - 1.0f);
    EXPECT_EQ(looped.values[1], 4.0f + 1.5f - 1.0f);
    EXPECT_EQ(looped.values[2], 8.0f + 4.0f - 1.0f);

    // The rectifier holds the last layer too: a negative pre-activation gives 0.
    const Matrix negative = tiny_encoder(false).encode_graph(graph, rows({{-1.0f}, {-2.0f}, {0.5f}}));
    EXPECT_EQ(negative.values, (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

TEST(GraphSageEncoder, EncodeChecksRowsAndAggregatesOverTrainingListsOfTheSameSize) {
    GraphSageEncoder encoder = tiny_encoder(false);
    const FloatRows three = rows({{1.0f}, {2.0f}, {4.0f}});
    // Without training lists every mean is zero.
    EXPECT_EQ(encoder.encode(three).values, (std::vector<float>{1.0f, 3.0f, 7.0f}));
    encoder.training_neighbors = GraphSageGraph::create(3, {{0, 1}, {0, 2}, {1, 0}}).neighbors;
    EXPECT_EQ(encoder.encode(three).values, (std::vector<float>{4.0f, 4.0f, 7.0f}));
    // Two rows do not match the three stored lists, so the lists are ignored and every mean is
    // zero again.
    EXPECT_EQ(encoder.encode(rows({{1.0f}, {2.0f}})).values, (std::vector<float>{1.0f, 3.0f}));
    EXPECT_EQ(encoder.encode(FloatRows{}).rows, 0u);
    EXPECT_EQ(error_text([&] {
                  encoder.encode(rows({{1.0f}, {2.0f, 3.0f}}));
              }),
              "invalid argument: row 1 has width 2, expected 1");
}

TEST(GraphSageEncoder, GraphChecksCountRowsBeforeWidths) {
    const GraphSageEncoder encoder = GraphSageEncoder::create(cpu_config({2}), 3);
    const GraphSageGraph graph = GraphSageGraph::create(4, {});
    EXPECT_EQ(error_text([&] {
                  // Row 1 also has the wrong width, but the row-count mismatch is reported first.
                  encoder.encode_graph(graph, rows({{1, 2}, {1, 2, 3}, {1}}));
              }),
              "invalid argument: expected 4 rows of features, got 3");
    const GraphSageGraph two = GraphSageGraph::create(2, {});
    EXPECT_EQ(error_text([&] {
                  encoder.encode_graph(two, rows({{1, 2, 3}, {1, 2}}));
              }),
              "invalid argument: row 1 has width 2, expected 3");
    GraphSageEncoder trainee = encoder;
    EXPECT_EQ(error_text([&] {
                  // fit applies the same row-count check as encode_graph.
                  trainee.fit(graph, rows({{1, 2, 3}}));
              }),
              "invalid argument: expected 4 rows of features, got 1");
}

TEST(GraphSageFit, WithoutLayersRecordsZerosAndReturnsTheFeatures) {
    GraphSageConfig config = cpu_config({});
    config.epochs = 3;
    GraphSageEncoder encoder = GraphSageEncoder::create(config, 2);
    const Matrix out = encoder.fit(GraphSageGraph::create(2, {{0, 1}}), rows({{1, 2}, {3, 4}}));
    // With no layers, fit still records one loss entry per epoch, each 0, and returns the input
    // rows unchanged.
    EXPECT_EQ(out.values, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(encoder.loss_curve, (std::vector<float>{0, 0, 0}));
}

TEST(GraphSageFit, ZeroEpochsKeepsTheWeightsButStoresTheLists) {
    GraphSageConfig config = cpu_config({3});
    config.epochs = 0;
    GraphSageEncoder encoder = GraphSageEncoder::create(config, 2);
    const auto initial = encoder.layers;
    const GraphSageGraph graph = GraphSageGraph::create(3, {{0, 1}, {1, 2}});
    const FloatRows features = rows({{1, 0}, {0, 1}, {1, 1}});
    const Matrix out = encoder.fit(graph, features);
    EXPECT_TRUE(encoder.loss_curve.empty());
    EXPECT_EQ(encoder.layers, initial);
    ASSERT_TRUE(encoder.training_neighbors.has_value());
    // cpu_config evidently leaves add_self_loop on, since the stored lists are the self-looped
    // ones even though no epoch ran.
    EXPECT_EQ(*encoder.training_neighbors, with_self_loops(graph.neighbors));
    EXPECT_EQ(out.values, encoder.encode_graph(graph, features).values);
}

TEST(GraphSageFit, AGraphWithoutEdgesRecordsZeroLossAndChangesNothing) {
    GraphSageConfig config = cpu_config({3});
    config.epochs = 2;
    GraphSageEncoder encoder = GraphSageEncoder::create(config, 2);
    const auto initial = encoder.layers;
    encoder.fit(GraphSageGraph::create(3, {}), rows({{1, 0}, {0, 1}, {1, 1}}));
    // With no edges there are no pairs, so no gradient step and no weight decay are applied.
    EXPECT_EQ(encoder.loss_curve, (std::vector<float>{0, 0}));
    EXPECT_EQ(encoder.layers, initial);
}

// ---- a literal, single-threaded form of the training loop to compare bits with

using Rows = std::vector<std::vector<float>>;

// Per layer, the input activations, neighbour means and pre-activations that backpropagation
// reads. activations holds one more entry than there are layers, because the features come first.
struct RefPass {
    std::vector<Rows> activations;
    std::vector<Rows> means;
    std::vector<Rows> pre;
};

RefPass ref_forward(const Rows& features, const std::vector<GraphSageLayer>& layers,
                    const std::vector<std::vector<std::uint64_t>>& lists) {
    RefPass pass;
    pass.activations.push_back(features);
    for (const GraphSageLayer& layer : layers) {
        const Rows& h = pass.activations.back();
        const std::size_t in = layer.in_dim, out = layer.out_dim, n = h.size();
        Rows mean(n, std::vector<float>(in, 0.0f)), z(n, std::vector<float>(out)), a = z;
        for (std::size_t v = 0; v < n; ++v) {
            // An empty list makes inv infinite, but then the inner loop never runs and the mean
            // stays 0, which matches the zero-mean case above.
            const float inv = 1.0f / static_cast<float>(lists[v].size());
            for (std::uint64_t u : lists[v])
                for (std::size_t k = 0; k < in; ++k)
                    mean[v][k] = h[u][k] * inv + mean[v][k];
            for (std::size_t o = 0; o < out; ++o) {
                float s = layer.bias[o];
                for (std::size_t k = 0; k < in; ++k)
                    s += h[v][k] * layer.self_weight[k * out + o];
                for (std::size_t k = 0; k < in; ++k)
                    s += mean[v][k] * layer.neigh_weight[k * out + o];
                z[v][o] = s;
                a[v][o] = s > 0.0f ? s : 0.0f;
            }
        }
        pass.means.push_back(mean);
        pass.pre.push_back(z);
        pass.activations.push_back(a);
    }
    return pass;
}

float ref_sigmoid(float p) {
    // Splits on sign so that exp only ever sees a non-positive argument and cannot overflow.
    if (p >= 0.0f) return 1.0f / (1.0f + std::exp(-p));
    return std::exp(p) / (1.0f + std::exp(p));
}

struct RefResult {
    std::vector<GraphSageLayer> layers;
    std::vector<float> loss_curve;
    Rows embeddings;
};

RefResult ref_fit(const GraphSageConfig& config, std::vector<GraphSageLayer> layers, std::uint64_t node_count,
                  const Edges& edges, const Rows& features) {
    // `targets` holds the deduplicated edge targets without self loops. Negatives are rejected
    // only against these, while aggregation uses `lists`.
    std::vector<std::vector<std::uint64_t>> targets(node_count);
    for (auto [s, t] : edges)
        targets[s].push_back(t);
    for (auto& list : targets) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    auto lists = targets;
    if (config.add_self_loop) {
        for (std::size_t v = 0; v < node_count; ++v) {
            if (!std::binary_search(lists[v].begin(), lists[v].end(), v)) {
                lists[v].push_back(v);
                std::sort(lists[v].begin(), lists[v].end());
            }
        }
    }
    // A one-node graph has nothing to contrast with, so it takes no negatives.
    const std::uint64_t k = node_count < 2 ? 0 : config.negative_samples;
    // The gradient is the mean over every positive and negative pair, while the recorded loss
    // stays a sum. For 16 edges and k = 3, scale is 1/64.
    const float scale = 1.0f / static_cast<float>(edges.size() * (k + 1));
    // Sampling restarts from config.seed and does not continue the weight draws. `next` advances
    // the state before mixing, just as expected_weight assumes.
    std::uint64_t state = config.seed;
    auto next = [&] {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    RefResult result;
    for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch) {
        const RefPass pass = ref_forward(features, layers, lists);
        const Rows& z = pass.activations.back();
        const std::size_t width = z[0].size();
        Rows g(node_count, std::vector<float>(width, 0.0f));
        float loss = 0.0f;
        // Repeated edges are walked once per listing, so each copy adds its own term and its own
        // negatives.
        for (auto [s, t] : edges) {
            float p = 0.0f;
            for (std::size_t i = 0; i < width; ++i)
                p += z[s][i] * z[t][i];
            const float sigma = ref_sigmoid(p);
            // The sigmoid is clamped before the log so that a saturated pair cannot give an
            // infinite loss.
            loss = loss - std::log(std::min(0.9999999f, std::max(1.1920929e-7f, sigma)));
            // d(-ln sigmoid p)/dp = sigmoid - 1, scaled. For a self edge (s == t), both updates
            // land on the same row.
            const float c = (sigma - 1.0f) * scale;
            for (std::size_t f = 0; f < width; ++f) {
                g[s][f] += z[t][f] * c;
                g[t][f] += z[s][f] * c;
            }
            const auto& positive = targets[s];
            // A source that reaches every node has no valid negative, so sampling is skipped.
            // Skipping it also avoids consuming draws.
            if (k == 0 || positive.size() >= node_count) continue;
            for (std::uint64_t j = 0; j < k; ++j) {
                std::uint64_t negative = 0;
                bool found = false;
                // Up to 32 draws are taken, and a draw is consumed even when it is rejected, which
                // shifts every later negative.
                for (int attempt = 0; attempt < 32 && !found; ++attempt) {
                    const std::uint64_t candidate = next() % node_count;
                    if (!std::binary_search(positive.begin(), positive.end(), candidate)) {
                        negative = candidate;
                        found = true;
                    }
                }
                if (!found)
                    while (std::binary_search(positive.begin(), positive.end(), negative))
                        ++negative;
                float q = 0.0f;
                for (std::size_t i = 0; i < width; ++i)
                    q += z[s][i] * z[negative][i];
                const float sq = ref_sigmoid(q);
                loss = loss - std::log(std::max(1.0f - sq, 1.1920929e-7f));
                // d(-ln(1 - sigmoid q))/dq = sigmoid q, which is the same mean scaling as the
                // positive pair.
                const float cq = sq * scale;
                for (std::size_t f = 0; f < width; ++f) {
                    g[s][f] += z[negative][f] * cq;
                    g[negative][f] += z[s][f] * cq;
                }
            }
        }
        // The loss is recorded from the embeddings before this epoch's update.
        result.loss_curve.push_back(loss);
        // Walks the layers from last to first, and each layer's input gradient becomes `g` for the
        // layer below.
        for (std::size_t l = layers.size(); l-- > 0;) {
            GraphSageLayer& layer = layers[l];
            const std::size_t in = layer.in_dim, out = layer.out_dim;
            const Rows& h = pass.activations[l];
            const Rows& m = pass.means[l];
            const Rows& pre = pass.pre[l];
            std::vector<float> gs(in * out, 0.0f), gn(in * out, 0.0f), gb(out, 0.0f);
            Rows d(node_count, std::vector<float>(in, 0.0f));
            for (std::size_t v = 0; v < node_count; ++v) {
                for (std::size_t o = 0; o < out; ++o) {
                    // The rectifier passes no gradient where the pre-activation is at or below
                    // zero, including exactly 0.
                    if (pre[v][o] <= 0.0f) continue;
                    const float dz = g[v][o];
                    gb[o] += dz;
                    for (std::size_t i = 0; i < in; ++i) {
                        const std::size_t idx = i * out + o;
                        gs[idx] += h[v][i] * dz;
                        gn[idx] += m[v][i] * dz;
                        // `d` is built from the weights before this epoch's update, because the
                        // update loop runs only after every node is done.
                        d[v][i] += layer.self_weight[idx] * dz;
                    }
                    const float inv = 1.0f / static_cast<float>(lists[v].size());
                    // The neighbour path spreads the gradient back to every node in v's list, each
                    // weighted by 1/|list|.
                    for (std::uint64_t u : lists[v])
                        for (std::size_t i = 0; i < in; ++i)
                            d[u][i] += layer.neigh_weight[i * out + o] * dz * inv;
                }
            }
            for (std::size_t x = 0; x < in * out; ++x) {
                layer.self_weight[x] =
                    layer.self_weight[x] -
                    (config.l2_regularization * layer.self_weight[x] + gs[x]) * config.learning_rate;
                layer.neigh_weight[x] =
                    layer.neigh_weight[x] -
                    (config.l2_regularization * layer.neigh_weight[x] + gn[x]) * config.learning_rate;
            }
            for (std::size_t o = 0; o < out; ++o)
                layer.bias[o] = layer.bias[o] - gb[o] * config.learning_rate;
            g = d;
        }
    }
    // The returned embeddings come from one more forward pass with the final weights.
    result.embeddings = ref_forward(features, layers, lists).activations.back();
    result.layers = std::move(layers);
    return result;
}

Rows features_for(std::size_t n, std::size_t width) {
    Rows out(n, std::vector<float>(width));
    for (std::size_t v = 0; v < n; ++v)
        for (std::size_t k = 0; k < width; ++k)
            out[v][k] = std::sin(static_cast<float>(v * 7 + k * 3 + 1)) + 0.25f;
    return out;
}

FloatRows as_rows(const Rows& r) {
    FloatRows out;
    for (const auto& row : r)
        out.push_row(row);
    return out;
}

void expect_same_fit(const GraphSageConfig& config, std::uint64_t n, const Edges& edges, std::size_t width) {
    const Rows features = features_for(n, width);
    GraphSageEncoder encoder = GraphSageEncoder::create(config, width);
    // The reference starts from the encoder's own seeded weights, so both fits begin from
    // identical state.
    const RefResult expected = ref_fit(config, encoder.layers, n, edges, features);
    const Matrix got = encoder.fit(GraphSageGraph::create(n, edges), as_rows(features));
    // EXPECT_EQ on float vectors demands exact equality, not closeness.
    EXPECT_EQ(encoder.loss_curve, expected.loss_curve);
    EXPECT_EQ(encoder.layers, expected.layers);
    ASSERT_EQ(got.rows, n);
    for (std::size_t v = 0; v < n; ++v)
        for (std::size_t k = 0; k < got.cols; ++k)
            ASSERT_EQ(got.row(v)[k], expected.embeddings[v][k]) << v << "," << k;
}

// A repeated edge, a self edge, a node whose targets cover every node and a node without edges.
const Edges kMixedEdges = {{0, 1}, {1, 2}, {2, 0}, {0, 1}, {3, 3}, {4, 5}, {5, 4}, {1, 0},
                           {6, 0}, {6, 1}, {6, 2}, {6, 3}, {6, 4}, {6, 5}, {6, 6}, {2, 5}};

TEST(GraphSageFit, MatchesTheStatedLoopOrderBitForBit) {
    for (bool self_loop : {true, false}) {
        GraphSageConfig config = cpu_config({5, 3});
        config.epochs = 4;
        config.negative_samples = 3;
        config.learning_rate = 0.5f;
        config.l2_regularization = 0.01f;
        config.add_self_loop = self_loop;
        SCOPED_TRACE(self_loop);
        // The run covers both aggregation modes, which change the lists and therefore the means
        // and gradient paths.
        expect_same_fit(config, 8, kMixedEdges, 4);
    }
}

TEST(GraphSageFit, MatchesTheStatedLoopOrderOnAWiderGraph) {
    Edges edges;
    SplitMix64 rng{17};
    // 900 random pairs on 120 nodes will likely include repeats and self edges, and they pass
    // through three layers.
    for (int e = 0; e < 900; ++e)
        edges.emplace_back(rng.next() % 120, rng.next() % 120);
    GraphSageConfig config = cpu_config({24, 16, 9});
    config.epochs = 2;
    config.learning_rate = 0.2f;
    expect_same_fit(config, 120, edges, 11);
}

TEST(GraphSageFit, AOneNodeSelfEdgeGraphHasNoNegatives) {
    GraphSageConfig config = cpu_config({2});
    config.epochs = 2;
    config.negative_samples = 5;
    // With one node, k is forced to 0 despite negative_samples = 5, so only the self-edge positive
    // term counts.
    expect_same_fit(config, 1, {{0, 0}}, 3);
}

TEST(GraphSageFit, GivesTheSameBitsWithOneOrManyWorkers) {
    Edges edges;
    SplitMix64 rng{3};
    for (int e = 0; e < 3000; ++e)
        edges.emplace_back(rng.next() % 400, rng.next() % 400);
    GraphSageConfig config = cpu_config({16, 8});
    config.epochs = 2;
    const GraphSageGraph graph = GraphSageGraph::create(400, edges);
    const FloatRows features = as_rows(features_for(400, 12));
    auto run = [&](int workers) {
        GraphSageEncoder encoder = GraphSageEncoder::create(config, 12);
        Matrix out;
        // task_arena limits fit to the given number of workers. Equal results for 1 and 4 workers
        // show that fit's parallel work does not change the float order.
        tbb::task_arena(workers).execute([&] { out = encoder.fit(graph, features); });
        return std::make_pair(out.values, encoder.loss_curve);
    };
    EXPECT_EQ(run(1), run(4));
}

TEST(GraphSageFit, TwoFitsFromEqualSettingsAgree) {
    GraphSageConfig config = cpu_config({6, 4});
    config.epochs = 3;
    const GraphSageGraph graph = GraphSageGraph::create(8, kMixedEdges);
    const FloatRows features = as_rows(features_for(8, 3));
    GraphSageEncoder a = GraphSageEncoder::create(config, 3);
    GraphSageEncoder b = GraphSageEncoder::create(config, 3);
    // Equal configs give equal bits, so fit depends on no state beyond its inputs and the seed.
    EXPECT_EQ(a.fit(graph, features).values, b.fit(graph, features).values);
    EXPECT_EQ(a.loss_curve, b.loss_curve);
}

} // namespace
} // namespace zandrel::neural

/*
 * Tests each stage of node2vec training: config validation, edge-weight checks, the graph's
 * out-edge and undirected neighbour lists, alias sampling, biased transition weights, seeded
 * walks, the single-pair update, and whole fits. Several tests recompute expected values with the
 * same float operations in the same order, so they can demand exact equality. Walks must not
 * depend on the thread count. Fits must be repeatable, and the tests fix the amount of work at
 * which an accelerator backend hands training to the scalar-graph engine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <tbb/task_arena.h>

#include "../support.h"
#include "neural/graph/node2vec.h"
#include "neural/random.h"

namespace zandrel::neural {
namespace {

using testing::error_text;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Starts from the default config and applies one change, so each case differs from the defaults
// only where it says.
Node2VecConfig config_with(void (*change)(Node2VecConfig&)) {
    Node2VecConfig config;
    change(config);
    return config;
}

TEST(Node2VecConfig, TheFirstFailingCheckNamesItsMessage) {
    struct Case {
        void (*change)(Node2VecConfig&);
        const char* message;
    };
    // The cases that break two settings show which check runs first: dim before the walk settings,
    // walk settings before epochs, epochs before the learning rates, learning rates before p and
    // q, and p and q before l2_regularization.
    const Case cases[] = {
        {[](Node2VecConfig& c) { c.dim = 0, c.walk_length = 0, c.p = 0; }, "dim must be positive"},
        {[](Node2VecConfig& c) { c.walk_length = 0, c.epochs = 0; },
         "walk_length, walks_per_node, and window_size must be positive"},
        {[](Node2VecConfig& c) { c.walks_per_node = 0; },
         "walk_length, walks_per_node, and window_size must be positive"},
        {[](Node2VecConfig& c) { c.window_size = 0; },
         "walk_length, walks_per_node, and window_size must be positive"},
        {[](Node2VecConfig& c) { c.epochs = 0, c.learning_rate = 0; },
         "epochs and negative_samples must be positive"},
        {[](Node2VecConfig& c) { c.negative_samples = 0; }, "epochs and negative_samples must be positive"},
        {[](Node2VecConfig& c) { c.learning_rate = 0, c.p = -1; },
         "learning rates must be positive/non-negative"},
        {[](Node2VecConfig& c) { c.learning_rate = -1; }, "learning rates must be positive/non-negative"},
        {[](Node2VecConfig& c) { c.min_learning_rate = -1e-9f; },
         "learning rates must be positive/non-negative"},
        {[](Node2VecConfig& c) { c.p = 0, c.l2_regularization = -1; }, "p and q must be positive"},
        {[](Node2VecConfig& c) { c.q = -2; }, "p and q must be positive"},
        {[](Node2VecConfig& c) { c.l2_regularization = -1e-30f; }, "l2_regularization must be non-negative"},
    };
    for (const Case& c : cases) {
        const Node2VecConfig config = config_with(c.change);
        EXPECT_EQ(error_text([&] { config.validate(); }), std::string("invalid argument: ") + c.message);
    }
}

TEST(Node2VecConfig, NaNSettingsZeroFloorAndAFloorAboveTheRatePass) {
    // Validation accepts NaN for learning_rate, p, q and l2_regularization, a floor of zero, and a
    // floor above the starting rate.
    void (*accepted[])(Node2VecConfig&) = {
        [](Node2VecConfig&) {},
        [](Node2VecConfig& c) { c.learning_rate = kNaN, c.p = kNaN, c.q = kNaN, c.l2_regularization = kNaN; },
        [](Node2VecConfig& c) { c.min_learning_rate = 0; },
        [](Node2VecConfig& c) { c.min_learning_rate = 1.0f, c.learning_rate = 0.5f; },
    };
    for (auto change : accepted)
        EXPECT_EQ(error_text([&] { config_with(change).validate(); }), "<no NeuralError>");
}

TEST(Node2VecGraph, EdgeWeightsAreCheckedLengthFirst) {
    using W = std::optional<std::vector<float>>;
    // Without weights, every edge gets weight 1.
    EXPECT_EQ(resolve_edge_weights(3, std::nullopt), std::vector<float>(3, 1.0f));
    // Negative zero counts as non-negative.
    EXPECT_EQ(error_text([] { resolve_edge_weights(2, W{{1.0f, -0.0f}}); }), "<no NeuralError>");
    // Length is checked before values: a one-element list holding NaN is reported as the wrong
    // length, not as a bad value.
    const std::pair<W, const char*> bad[] = {
        {W{{1.0f, kNaN}}, "invalid argument: edge_weights must be finite and non-negative"},
        {W{{kInf, 1.0f}}, "invalid argument: edge_weights must be finite and non-negative"},
        {W{{1.0f, -1e-30f}}, "invalid argument: edge_weights must be finite and non-negative"},
        {W{{kNaN}}, "invalid argument: edge_weights length must match edge count"},
        {W{{1.0f, 1.0f, 1.0f}}, "invalid argument: edge_weights length must match edge count"},
    };
    for (const auto& [weights, message] : bad)
        EXPECT_EQ(error_text([&] { resolve_edge_weights(2, weights); }), message);
}

TEST(Node2VecGraph, OutListsKeepInputOrderAndZeroWeightEdgesAreLeftOut) {
    const EdgeList edges{{1, 2}, {1, 0}, {0, 1}, {1, 2}, {1, 1}, {2, 3}, {3, 0}};
    const std::vector<float> weights{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 0.0f, -0.0f};
    // Worked trace: node 1's out-edges are input edges 0, 1, 3 and 4, with weights 1, 2, 4 and 5,
    // kept in input order. Node 0 has one edge. The edges out of 2 and 3 weigh 0 and -0 and are
    // dropped, which gives offsets 0, 1, 5, 5, 5.
    const Node2VecGraph graph = Node2VecGraph::build(4, edges, weights);
    EXPECT_EQ(graph.out_offsets, (std::vector<std::uint64_t>{0, 1, 5, 5, 5}));
    EXPECT_EQ(graph.out_targets, (std::vector<std::uint64_t>{1, 2, 0, 2, 1}));
    EXPECT_EQ(graph.out_weights, (std::vector<float>{3.0f, 1.0f, 2.0f, 4.0f, 5.0f}));
    // Neighbours ignore direction; the zero-weight edges 2 -> 3 and 3 -> 0 join nothing.
    EXPECT_EQ(graph.neighbors.ids, (std::vector<std::uint64_t>{1, 0, 1, 2, 1}));
    EXPECT_EQ(graph.neighbors.offsets, (std::vector<std::uint64_t>{0, 1, 4, 5, 5}));
    // Only 1 -> 2 exists, yet 2 and 1 count as adjacent because neighbour sets are undirected.
    EXPECT_TRUE(graph.adjacent(2, 1));
    EXPECT_FALSE(graph.adjacent(2, 3));
    EXPECT_FALSE(graph.adjacent(3, 0));
}

TEST(Node2VecGraph, AnEndpointOutsideTheGraphFailsEvenOnAZeroWeightEdge) {
    // Endpoints are checked even on edges that will be dropped, so 2 -> 3 fails in a three-node
    // graph despite its zero weight.
    EXPECT_EQ(error_text([] {
                  Node2VecGraph::build(3, {{0, 1}, {2, 3}}, std::vector<float>{1.0f, 0.0f});
              }),
              "invalid argument: edge endpoint must be in [0, node_count)");
    EXPECT_EQ(error_text([] {
                  // A source endpoint out of range fails the same way.
                  Node2VecGraph::build(3, {{3, 0}}, std::vector<float>{1.0f});
              }),
              "invalid argument: edge endpoint must be in [0, node_count)");
}

TEST(AliasSampler, VoseTablesOfOneOneTwo) {
    const AliasSampler sampler = AliasSampler::create(std::vector<float>{1.0f, 1.0f, 2.0f});
    // Worked: the weights 1, 1, 2 total 4, and scaled by 3 they give 0.75, 0.75 and 1.5. Column 0
    // is topped up from column 2, which drops to 1.25. Column 1 is topped up too, which leaves
    // column 2 at exactly 1 with itself as alias.
    EXPECT_EQ(sampler.probabilities, (std::vector<float>{0.75f, 0.75f, 1.0f}));
    EXPECT_EQ(sampler.aliases, (std::vector<std::uint64_t>{2, 2, 2}));
    // column = z1 mod 3; u = f32(z2) 2^-64 against the column's threshold 0.75.
    const std::uint64_t below = 0x4000000000000000ull; // u = 0.25
    const std::uint64_t above = 0xF000000000000000ull; // u = 0.9375
    // z1 = 4 selects column 1, and u = 0.25 is below 0.75, so the sampler returns the column's own
    // index.
    EXPECT_EQ(sampler.sample(4, below), 1u);
    // The same column with u = 0.9375 goes to its alias, 2.
    EXPECT_EQ(sampler.sample(4, above), 2u);
    // Column 0 with u above its threshold also goes to alias 2.
    EXPECT_EQ(sampler.sample(3, above), 2u);
    // Column 2 has threshold 1 and alias 2, so it yields 2 either way.
    EXPECT_EQ(sampler.sample(5, ~0ull), 2u); // u rounds up to exactly 1
}

TEST(AliasSampler, RefusesEmptyBadAndMasslessWeights) {
    // Each weight list fails with its own message; 0 and -0 together count as zero mass, not as
    // negative weights.
    const std::pair<std::vector<float>, const char*> cases[] = {
        {{}, "invalid argument: alias sampler requires at least one weight"},
        {{1.0f, kNaN}, "invalid argument: alias sampler weights must be finite and non-negative"},
        {{-1.0f, 3.0f}, "invalid argument: alias sampler weights must be finite and non-negative"},
        {{0.0f, -0.0f}, "invalid argument: alias sampler weights must have positive total mass"},
    };
    for (const auto& [weights, message] : cases)
        EXPECT_EQ(error_text([&] { AliasSampler::create(weights); }), message);
}

TEST(Node2VecWalks, TheReturnAndInOutFactorsFollowTheUndirectedNeighbourSets) {
    Node2VecConfig config;
    config.p = 2.0f;
    config.q = 4.0f;
    // weights is an output buffer that each call overwrites completely.
    std::vector<float> weights;
    // 0 -> 1, 1 -> 0, 1 -> 2 (weight 3): coming from 0, back to 0 weighs 1/p, on to 2 weighs 3/q.
    const EdgeList edges{{0, 1}, {1, 0}, {1, 2}};
    const Node2VecGraph graph = Node2VecGraph::build(3, edges, std::vector<float>{1.0f, 1.0f, 3.0f});
    transition_weights(graph, config, 0, 1, weights);
    EXPECT_EQ(weights, (std::vector<float>{0.5f, 0.75f}));
    // With no previous node, the first step uses the raw edge weights 1 and 3 without p or q.
    transition_weights(graph, config, std::nullopt, 1, weights);
    EXPECT_EQ(weights, (std::vector<float>{1.0f, 3.0f}));
    // 2 -> 0 makes 2 a neighbour of 0, so the step to 2 keeps its weight.
    const Node2VecGraph closed =
        Node2VecGraph::build(3, {{0, 1}, {1, 0}, {1, 2}, {2, 0}}, std::vector<float>{1.0f, 1.0f, 3.0f, 1.0f});
    transition_weights(closed, config, 0, 1, weights);
    EXPECT_EQ(weights, (std::vector<float>{0.5f, 3.0f}));
}

// Every node v has the out-edges v -> v+1 and v -> v+2 of equal weight: both alias columns keep their own
// index, so a step takes entry z1 mod 2 of its two draws.
Node2VecGraph two_way_ring(std::uint64_t n) {
    EdgeList edges;
    for (std::uint64_t v = 0; v < n; ++v) {
        edges.emplace_back(v, (v + 1) % n);
        edges.emplace_back(v, (v + 2) % n);
    }
    return Node2VecGraph::build(n, edges, std::vector<float>(edges.size(), 1.0f));
}

std::vector<std::uint64_t> expected_ring_walk(std::uint64_t n, std::uint64_t length, std::uint64_t seed,
                                              std::uint64_t k) {
    // The per-walk state mixes the walk index with the seed, so walks k and k + n start at the
    // same node but follow different streams.
    std::uint64_t state = (k * 0x9E3779B97F4A7C15ull) ^ seed ^ 0xC0FFEE77D15A5EEDull;
    std::vector<std::uint64_t> walk{k % n};
    while (walk.size() < length) {
        const std::uint64_t z1 = splitmix64_mix(state + 0x9E3779B97F4A7C15ull);
        // The state still advances by two increments, because each step consumes two draws even
        // though only the first decides the step.
        state += 2 * 0x9E3779B97F4A7C15ull;
        // Column 0 steps to v + 1 and column 1 to v + 2.
        walk.push_back((walk.back() + 1 + z1 % 2) % n);
    }
    return walk;
}

TEST(Node2VecWalks, EachWalkIsSeededByItsIndexAndTakesTwoDrawsPerStep) {
    Node2VecConfig config;
    config.walk_length = 24;
    config.seed = 12345;
    const Node2VecGraph graph = two_way_ring(7);
    // Indices 7 and 40 are past the node count, which checks that the start node is k mod n.
    for (const std::uint64_t k : {0ull, 1ull, 6ull, 7ull, 40ull})
        EXPECT_EQ(generate_walk(graph, config, k), expected_ring_walk(7, 24, 12345, k)) << k;
    // Walk node_count starts at node 0 again with another state.
    EXPECT_NE(generate_walk(graph, config, 0), generate_walk(graph, config, 7));
}

TEST(Node2VecWalks, WalksStopAtNodesWithoutOutEdgesAndLengthOneTakesNoStep) {
    Node2VecConfig config;
    config.walk_length = 5;
    const Node2VecGraph chain = Node2VecGraph::build(3, {{0, 1}, {1, 2}}, std::vector<float>{1.0f, 1.0f});
    // Node 2 has no out-edges, so a walk meant to last 5 nodes stops after three.
    EXPECT_EQ(generate_walk(chain, config, 0), (std::vector<std::uint64_t>{0, 1, 2}));
    // A walk that starts at a node with no out-edges is just its start node.
    EXPECT_EQ(generate_walk(chain, config, 2), (std::vector<std::uint64_t>{2}));
    config.walk_length = 1;
    EXPECT_EQ(generate_walk(two_way_ring(4), config, 3), (std::vector<std::uint64_t>{3}));
}

TEST(Node2VecWalks, TheWalkListIsTheSameForAnyNumberOfThreads) {
    Node2VecConfig config;
    config.walk_length = 9;
    config.walks_per_node = 30;
    config.p = 0.5f;
    config.q = 3.0f;
    EdgeList edges;
    std::vector<float> weights;
    for (std::uint64_t v = 0; v < 50; ++v) {
        // Each node gets one to five out-edges with different weights, so the biased sampler faces
        // uneven choices rather than a plain ring.
        for (std::uint64_t s = 1; s <= v % 5 + 1; ++s) {
            edges.emplace_back(v, (v * 7 + s * 3) % 50);
            weights.push_back(static_cast<float>(s) * 0.5f);
        }
    }
    const Node2VecGraph graph = Node2VecGraph::build(50, edges, weights);
    NeighborLists one;
    NeighborLists many;
    // Arenas of one and four threads must give identical lists, because each walk depends only on
    // its index and not on scheduling.
    tbb::task_arena(1).execute([&] { one = generate_walks(graph, config); });
    tbb::task_arena(4).execute([&] { many = generate_walks(graph, config); });
    EXPECT_EQ(one, many);
    // 50 nodes with 30 walks each give 1500 walks, stored by walk index.
    ASSERT_EQ(one.size(), 1500u);
    // Spot-checks every 37th walk against generate_walk called with the same index.
    for (std::uint64_t k = 0; k < one.size(); k += 37) {
        const auto walk = one.list(k);
        EXPECT_EQ(std::vector<std::uint64_t>(walk.begin(), walk.end()), generate_walk(graph, config, k));
    }
}

TEST(Node2VecTraining, TheFirstStepAgainstAZeroContextCostsLnTwo) {
    float u[3] = {0.5f, -0.25f, 1.0f};
    float v[3] = {0.0f, 0.0f, 0.0f};
    // The arguments are the two rows, their width, the label (1 positive, 0 negative), the rate
    // and the shrink factor. With v zero, the dot is 0 and sigma is 0.5, so the loss is ln 2.
    const float loss = node2vec_update(u, v, 3, 1.0f, 0.1f, 0.0f);
    EXPECT_FLOAT_EQ(loss, 0.6931472f);
    EXPECT_EQ(loss, -std::log(0.5f));
    // g = (1 - 0.5) * 0.1; u is unchanged since v was zero, v moves by g * u.
    const float g = 0.5f * 0.1f;
    EXPECT_EQ(std::vector<float>(u, u + 3), (std::vector<float>{0.5f, -0.25f, 1.0f}));
    EXPECT_EQ(std::vector<float>(v, v + 3), (std::vector<float>{g * 0.5f, g * -0.25f, g * 1.0f}));
}

TEST(Node2VecTraining, ANegativeStepShrinksBothRowsAfterTheGradient) {
    float u[2] = {1.0f, 2.0f};
    float v[2] = {0.5f, -1.0f};
    const float dot = 1.0f * 0.5f + 2.0f * -1.0f; // -1.5: the negative form of the sigmoid
    const float sigma = std::exp(dot) / (1.0f + std::exp(dot));
    const float lr = 0.2f;
    const float g = (0.0f - sigma) * lr;
    // The shrink multiplies each row by 1 - 0.2 * 0.5 = 0.9 after the gradient step. Each row's
    // gradient uses the other row's old values.
    const float f = 1.0f - lr * 0.5f;
    const float loss = node2vec_update(u, v, 2, 0.0f, lr, 0.5f);
    // For label 0 the loss is -ln(1 - sigma).
    EXPECT_EQ(loss, -std::log(1.0f - sigma));
    EXPECT_EQ(u[0], (1.0f + g * 0.5f) * f);
    EXPECT_EQ(u[1], (2.0f + g * -1.0f) * f);
    EXPECT_EQ(v[0], (0.5f + g * 1.0f) * f);
    EXPECT_EQ(v[1], (-1.0f + g * 2.0f) * f);
}

TEST(Node2VecTraining, ASureScoreCostsAtMostTheFloorProbability) {
    float u[1] = {200.0f};
    float v[1] = {200.0f};
    // sigma is exactly 1, so a negative label has probability 0, floored at 2^-23.
    EXPECT_EQ(node2vec_update(u, v, 1, 0.0f, 1e-9f, 0.0f), -std::log(0x1p-23f));
}

Node2VecEncoder cpu_encoder(const Node2VecConfig& config) {
    return Node2VecEncoder::create(config, "cpu");
}

// The seeded initial node rows, written out from the formula.
std::vector<float> initial_rows(std::uint64_t n, std::uint64_t d, std::uint64_t seed) {
    // The seed is XORed with a fixed constant before it starts the SplitMix64 stream, so these
    // rows differ from a stream seeded directly.
    SplitMix64 rng{seed ^ 0x5EED5EEDull};
    std::vector<float> values;
    // Each draw maps to [-s, s] with s = 0.5 / d, which is 0.125 for d = 4.
    const float s = 0.5f / static_cast<float>(d);
    for (std::uint64_t i = 0; i < n * d; ++i) {
        const float u = static_cast<float>(rng.next()) * 0x1p-64f;
        // Written as ((u + -0.5) * 2) * s to repeat the float operations in the same order,
        // because rows are compared for exact equality.
        values.push_back(((u + -0.5f) * 2.0f) * s);
    }
    return values;
}

TEST(Node2VecTraining, AGraphWithoutUsableEdgesKeepsTheSeededRows) {
    Node2VecConfig config;
    config.dim = 4;
    config.epochs = 4;
    config.normalize = false;
    config.seed = 99;
    Node2VecEncoder encoder = cpu_encoder(config);
    // The only edge weighs 0, so walks never step and no pairs exist. The rows keep their seeded
    // values, the context table stays zero and each epoch reports loss 0.
    const Matrix rows = encoder.fit(3, {{0, 1}}, std::vector<float>{0.0f});
    EXPECT_EQ(rows.values, initial_rows(3, 4, 99));
    EXPECT_EQ(encoder.loss_curve, std::vector<float>(4, 0.0f));
    EXPECT_EQ(encoder.context_embeddings.values, std::vector<float>(12, 0.0f));
    EXPECT_EQ(encoder.encode().values, rows.values);
}

// Settings of the small training cases; everything else keeps its default.
Node2VecConfig walk_config(std::uint64_t dim, std::uint64_t walk_length, std::uint64_t walks_per_node,
                           std::uint64_t window_size, std::uint64_t epochs, std::uint64_t negative_samples) {
    Node2VecConfig config;
    config.dim = dim;
    config.walk_length = walk_length;
    config.walks_per_node = walks_per_node;
    config.window_size = window_size;
    config.epochs = epochs;
    config.negative_samples = negative_samples;
    return config;
}

// One node with a self loop: every pair is (0, 0) and every negative draw hits the context, so training is
// the positive steps alone at the decaying rate.
TEST(Node2VecTraining, ASelfLoopTrainsOnlyPositivesAtTheDecayingRate) {
    Node2VecConfig config = walk_config(3, 3, 2, 1, 2, 3);
    config.learning_rate = 0.5f;
    config.min_learning_rate = 0.3f;
    config.normalize = false;
    config.seed = 7;
    Node2VecEncoder encoder = cpu_encoder(config);
    const Matrix rows = encoder.fit(1, {{0, 0}}, std::nullopt);

    std::vector<float> u = initial_rows(1, 3, 7);
    std::vector<float> v(3, 0.0f);
    const std::uint64_t pairs = 2 * 4; // two walks of 0, 0, 0; window 1 gives 1 + 2 + 1 pairs each
    // The rate decays linearly over the pairs of all epochs: 8 pairs times 2 epochs gives a total
    // of 16.
    const float total = static_cast<float>(pairs * 2);
    std::vector<float> curve;
    std::uint64_t step = 0;
    for (int epoch = 0; epoch < 2; ++epoch) {
        float loss = 0.0f;
        for (std::uint64_t i = 0; i < pairs; ++i, ++step) {
            // Worked: step 0 gives 0.5 and step 6 gives (1 - 6/16) * 0.5 = 0.3125. At step 7 the
            // formula gives 0.28125, so the floor of 0.3 applies from then on.
            const float lr = std::max((1.0f - static_cast<float>(step) / total) * 0.5f, 0.3f);
            // The sum starts at -0.0 and adds terms in index order, because exact equality needs
            // the same float additions.
            const float dot = (-0.0f + u[0] * v[0]) + u[1] * v[1] + u[2] * v[2];
            const float sigma =
                dot >= 0 ? 1.0f / (1.0f + std::exp(-dot)) : std::exp(dot) / (1.0f + std::exp(dot));
            const float g = (1.0f - sigma) * lr;
            for (int k = 0; k < 3; ++k) {
                const float a = u[k];
                const float b = v[k];
                // Each row moves by g times the other row's old value, which is why a and b are
                // saved first.
                u[k] = a + g * b;
                v[k] = b + g * a;
            }
            // A pair's loss is -ln sigma, with sigma floored at 2^-23.
            loss += -std::log(std::max(sigma, 0x1p-23f));
        }
        // Each epoch's curve entry is the mean loss over its 8 pairs.
        curve.push_back(loss / static_cast<float>(pairs));
    }
    EXPECT_EQ(rows.values, u);
    EXPECT_EQ(encoder.context_embeddings.values, v);
    EXPECT_EQ(encoder.loss_curve, curve);
}

TEST(Node2VecTraining, RefittingGivesIdenticalTablesAndNormalisedRows) {
    Node2VecConfig config;
    config.dim = 8;
    config.walk_length = 6;
    config.walks_per_node = 3;
    config.epochs = 2;
    EdgeList edges;
    for (std::uint64_t v = 0; v < 12; ++v) {
        edges.emplace_back(v, (v + 1) % 12);
        edges.emplace_back(v, (v + 5) % 12);
    }
    Node2VecEncoder first = cpu_encoder(config);
    Node2VecEncoder second = cpu_encoder(config);
    const Matrix a = first.fit(12, edges, std::nullopt);
    // Fitting the same encoder again gives the same rows as its first fit, so a fit does not carry
    // over state from an earlier one.
    first.fit(12, edges, std::nullopt);
    second.fit(12, edges, std::nullopt);
    EXPECT_EQ(first.embeddings.values, a.values);
    EXPECT_EQ(first.embeddings.values, second.embeddings.values);
    EXPECT_EQ(first.context_embeddings.values, second.context_embeddings.values);
    EXPECT_EQ(first.loss_curve, second.loss_curve);
    // With the default config, every returned row has unit length; the squares are summed in
    // double and must land within 1e-6 of 1.
    for (std::size_t r = 0; r < a.rows; ++r) {
        double norm = 0;
        for (std::size_t k = 0; k < a.cols; ++k)
            norm += double(a.row(r)[k]) * a.row(r)[k];
        EXPECT_NEAR(norm, 1.0, 1e-6);
    }
}

TEST(Node2VecTraining, TheScalarGraphEngineRunsFrom16384UnitsOfWorkOffTheCpu) {
    accelerator::BackendSelection cpu{"cpu", "cpu", {"cpu"}};
    accelerator::BackendSelection metal{"metal", "metal", {"cpu", "metal"}};
    // A cpu selection never offloads, even at the largest possible work. On the accelerator
    // backend, 16384 units is the first amount that offloads.
    EXPECT_FALSE(node2vec_offloads(cpu, std::numeric_limits<std::uint64_t>::max()));
    EXPECT_FALSE(node2vec_offloads(metal, 16383));
    EXPECT_TRUE(node2vec_offloads(metal, 16384));
}

// A ring of 64 nodes with walks of two nodes gives 2 pairs a walk; 64 walks per node make 8192 pairs, and one
// negative each gives 16384 units of work in one epoch.
Node2VecEncoder fit_ring(std::string_view backend, std::uint64_t walks_per_node) {
    EdgeList edges;
    for (std::uint64_t v = 0; v < 64; ++v)
        edges.emplace_back(v, (v + 1) % 64);
    // dim 4, walks of two nodes, window 1, one epoch and one negative sample.
    Node2VecEncoder encoder = Node2VecEncoder::create(walk_config(4, 2, walks_per_node, 1, 1, 1), backend);
    encoder.fit(64, edges, std::nullopt);
    return encoder;
}

TEST(Node2VecTraining, WorkDecidesTheEngineOnAnAcceleratorBackend) {
    // The scalar-graph loss is a mean of (sigma - y)^2, at most 0.25 while training helps; the in-process
    // loss sums ln 2-sized terms of a pair and its negative.
    const Node2VecEncoder offloaded = fit_ring("metal", 64);
    ASSERT_EQ(offloaded.loss_curve.size(), 1u);
    // The offloaded loss must fall in (0.1, 0.25].
    EXPECT_LE(offloaded.loss_curve[0], 0.25f);
    EXPECT_GT(offloaded.loss_curve[0], 0.1f);
    // One walk per node fewer gives 63 * 64 * 2 * 2 = 16128 units, below the threshold, so
    // training stays in process.
    const Node2VecEncoder in_process = fit_ring("metal", 63); // 16128 units
    // Starting from small rows, each pair and its negative cost about ln 2 apiece, so the epoch
    // mean is near 2 ln 2.
    EXPECT_NEAR(in_process.loss_curve[0], 2 * 0.6931472f, 0.05f);
    // The cpu backend stays in process even at 16384 units.
    const Node2VecEncoder on_cpu = fit_ring("cpu", 64);
    EXPECT_NEAR(on_cpu.loss_curve[0], 2 * 0.6931472f, 0.05f);
}

TEST(Node2VecTraining, TheFirstScalarGraphBatchesSeeAZeroContextTable) {
    // 64 pairs and one negative fill one batch of at most 128 examples per epoch; 128 epochs make the work
    // 16384. Every example of the first batch scores sigma(0) = 0.5, so the first epoch's loss is 0.25.
    const Node2VecConfig config = walk_config(2, 2, 1, 1, 128, 1);
    EdgeList edges;
    for (std::uint64_t v = 0; v < 32; ++v)
        edges.emplace_back(v, (v + 1) % 32);
    Node2VecEncoder encoder = Node2VecEncoder::create(config, "metal");
    encoder.fit(32, edges, std::nullopt);
    ASSERT_EQ(encoder.loss_curve.size(), 128u);
    EXPECT_EQ(encoder.loss_curve[0], 0.25f);
    // The offloaded fit still leaves trained, non-zero values in context_embeddings.
    EXPECT_NE(encoder.context_embeddings.values, std::vector<float>(64, 0.0f));
}

TEST(Node2VecTraining, FitChecksNodeCountBeforeEdgesAndWeights) {
    // Checks run in this order: node count, then weights, then endpoints. The first call fails on
    // node_count 0 although its edge is out of range and its weight list is empty. The second
    // fails on the NaN weight before its out-of-range edge.
    Node2VecEncoder encoder = cpu_encoder(Node2VecConfig{});
    EXPECT_EQ(error_text([&] {
                  encoder.fit(0, {{5, 9}}, std::vector<float>{});
              }),
              "invalid argument: node_count must be positive");
    EXPECT_EQ(error_text([&] {
                  encoder.fit(2, {{5, 9}}, std::vector<float>{kNaN});
              }),
              "invalid argument: edge_weights must be finite and non-negative");
    EXPECT_EQ(error_text([&] {
                  encoder.fit(2, {{0, 2}}, std::nullopt);
              }),
              "invalid argument: edge endpoint must be in [0, node_count)");
    // After the failed fits the encoder is still unfitted, and loss_curve is still empty.
    EXPECT_EQ(error_text([&] { encoder.encode(); }),
              "invalid argument: Node2VecEncoder must be fitted before encode");
    EXPECT_TRUE(encoder.loss_curve.empty());
}

} // namespace
} // namespace zandrel::neural

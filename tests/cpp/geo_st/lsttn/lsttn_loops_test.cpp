/*
 * Checks the LSTTN tape-building loops by recording operations on a Tape and comparing node values
 * with plain double references from lsttn_support, such as adaptive_weights, diffusion_layer,
 * affine and relu. Many tests also count the nodes added since a saved tape size, or follow a
 * node's a and b operand links, to pin down the order in which operations are recorded. Dropout
 * cases recompute each keep decision with keeps() from the same shifted seed and counter. Bad
 * ranges and widths are expected to fault.
 */
#include "geo_st/lsttn/lsttn_loops.h"

#include "lsttn_support.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using namespace lsttn_testing;

// Operation codes compared against TapeNode::op and the results of ops_since below; only their
// equality with recorded ops is relied on.
constexpr std::uint64_t C = 0, ADD = 2, MUL = 3, DIV = 4, TANH = 5, MAX = 10;

TEST(LsttnAdaptiveAdjacency, SoftmaxOfRectifiedEmbeddingDotsPerRow) {
    // Node 2 of the adaptive pattern has one candidate; a fourth row without edges adds nothing.
    ThreeNodeGraphs g;
    Pattern pattern = g.adaptive;
    // Repeating the last offset adds a fourth row whose edge range is empty, so the call must cope
    // with a node that has no candidates.
    pattern.offsets.push_back(pattern.offsets.back());
    // Eighty values hold four source embeddings of width 10 from index 0 and four target
    // embeddings of width 10 from index 40.
    const Vec theta = pattern_values(80);
    Tape t;
    const NodeList p = t.parameters(theta, 0);
    const std::uint64_t from = t.size();
    // Arguments 0 and 40 are where the source and target embeddings start, and rows 0 to 4 include
    // the empty fourth row.
    const NodeList w = t.adaptive_adjacency_weights(pattern.offsets, pattern.targets, p, 0, 40, 0, 4);
    // Six edges come from the three real rows; the empty row yields none.
    ASSERT_EQ(w.size(), 6u);
    const Vec expected = adaptive_weights(theta, pattern, 0, 40);
    for (std::size_t e = 0; e < 6; ++e)
        EXPECT_NEAR(t.value(w[e]), expected[e], 1e-15);
    EXPECT_EQ(t.value(w[5]), 1.0); // one neighbour: the softmax of one score
    // Each edge: zero, ten (mul, add), zero, max.
    const std::vector<std::uint64_t> ops = ops_since(t, from);
    // Only the first edge's recorded ops are compared, because std::equal stops after the length
    // of this expected sequence.
    std::vector<std::uint64_t> edge{C};
    for (int k = 0; k < 10; ++k)
        edge.insert(edge.end(), {MUL, ADD});
    edge.insert(edge.end(), {C, MAX});
    EXPECT_TRUE(std::equal(edge.begin(), edge.end(), ops.begin()));
    // Node from + 1 is the first product of the dot product, with the source embedding as its left
    // operand.
    EXPECT_EQ(t.nodes()[from + 1].a, p[0]);       // source embedding of node 0 on the left
    EXPECT_EQ(t.nodes()[from + 1].b, p[40 + 10]); // target embedding of node 1
}

TEST(LsttnAdaptiveAdjacency, NegativeScoresAreRectifiedBeforeTheSoftmax) {
    // One row with two candidate edges, to nodes 0 and 1; embeddings are width 10, with sources at
    // 0 and targets at 20.
    Pattern g{{0, 2}, {0, 1}};
    Vec theta(40, 0.0);
    theta[0] = 1.0;   // source of node 0
    // Node 0's source is 1 only in its first unit, so each score reduces to the first unit of the
    // target embedding.
    theta[20] = -3.0; // target of node 0: score max(0, -3) = 0
    theta[30] = 2.0;  // target of node 1: score 2
    Tape t;
    const NodeList w =
        t.adaptive_adjacency_weights(g.offsets, g.targets, t.parameters(theta, 0), 0, 20, 0, 1);
    // Softmax over rectified scores (0, 2): e^0 / (e^0 + e^2) = 1 / (1 + e^2).
    EXPECT_NEAR(t.value(w[0]), 1.0 / (1.0 + std::exp(2.0)), 1e-15);
    EXPECT_NEAR(t.value(w[1]), std::exp(2.0) / (1.0 + std::exp(2.0)), 1e-15);
}

TEST(LsttnGraphPropagation, WeightedNeighbourSumsAndZeroRowsWithoutEdges) {
    ThreeNodeGraphs g;
    Tape t;
    const NodeList w = t.constants(g.forward_weights);
    const RowList x = t.constants(std::vector<Vec>{{1, 2}, {3, 4}, {5, 6}});
    const std::uint64_t from = t.size();
    const RowList y = t.graph_propagate_rows(g.forward.offsets, g.forward.targets, w, x, 0, 3, 2);
    // Node 0 has edges to 1 and 2 with weights 0.6 and 0.4, node 1 copies node 2, and node 2 has
    // no edges, so its row is all zeros.
    EXPECT_EQ(values_of(t, y), (Mat{{0.6 * 3 + 0.4 * 5, 0.6 * 4 + 0.4 * 6}, {5, 6}, {0, 0}}));
    // Node 0's channel 0: zero, (mul, add) per edge with the weight on the left.
    EXPECT_EQ(ops_since(t, from).size(), 2 * (5 + 3 + 1));
    EXPECT_EQ(t.nodes()[from + 1].a, w[0]);
    // An edgeless row is only the zero constant, with no arithmetic on top.
    EXPECT_EQ(t.nodes()[y[2][0]].op, C);
    // Row end 4 lies past the three-node pattern, so the call must fault instead of reading beyond
    // the offsets.
    EXPECT_TRUE(faults([&] { t.graph_propagate_rows(g.forward.offsets, g.forward.targets, w, x, 0, 4, 2); }));
    // Width 3 exceeds the two channels in each input row.
    EXPECT_TRUE(faults([&] { t.graph_propagate_rows(g.forward.offsets, g.forward.targets, w, x, 0, 3, 3); }));
}

// The evaluation path must equal the reference layer and cost 14 W^2 nodes per graph node.
TEST(LsttnDiffusionMix, EvaluationModeIsTheAffineMapWith14WSquaredNodesPerNode) {
    constexpr std::uint64_t W = 2;
    ThreeNodeGraphs g;
    const Vec theta = pattern_values(200);
    const Mat xv{{0.3, -0.2}, {0.5, 0.1}, {-0.4, 0.7}};
    Tape t;
    const NodeList p = t.parameters(theta, 0);
    const DiffusionGraphs graphs = g.on(t);
    const NodeList a = t.adaptive_adjacency_weights(g.adaptive.offsets, g.adaptive.targets, p, 0, 30, 0, 3);
    const RowList x = t.constants(xv);
    // Six diffusions, from the two-hop spread of x over the fixed and adaptive graphs, are mixed
    // together with x itself.
    const Diffusions d = two_hop_diffusions(t, graphs, a, x, W);
    const std::uint64_t from = t.size();
    // Argument 1 selects the second mixing block, each W(7W + 1) long from offset 60; seed 99 does
    // nothing here because training is off.
    const RowList out = diffusion_mix_dense(t, x, d, 1, p, 60, W, false, 99);
    // With W = 2 and three nodes: 3 * 14 * 4 = 168 new nodes, and no dropout nodes.
    EXPECT_EQ(t.size() - from, 3 * 14 * W * W);
    const Mat expected =
        diffusion_layer(theta, g, adaptive_weights(theta, g.adaptive, 0, 30), xv, 60 + W * (7 * W + 1), W);
    const Mat got = values_of(t, out);
    for (std::size_t n = 0; n < 3; ++n)
        for (std::size_t i = 0; i < W; ++i)
            EXPECT_NEAR(got[n][i], expected[n][i], 1e-14);
}

TEST(LsttnDiffusionMix, TrainingDropsByTheShiftedSeedAndScalesTheRest) {
    constexpr std::uint64_t W = 3, c = 1, seed = 0x1234;
    const Vec theta = pattern_values(400);
    Tape t;
    const NodeList p = t.parameters(theta, 0);
    const RowList x = t.constants(std::vector<Vec>(4, Vec{0.2, -0.1, 0.4}));
    // All six diffusions reuse x, because only the mixing and its dropout are being exercised.
    Diffusions d{x, x, x, x, x, x};
    // The evaluation output on the same inputs gives the value each kept entry should be scaled
    // from.
    const RowList plain = diffusion_mix_dense(t, x, d, c, p, 0, W, false, seed);
    const std::uint64_t from = t.size();
    const RowList out = diffusion_mix_dense(t, x, d, c, p, 0, W, true, seed);
    std::uint64_t dropout_nodes = 0, dropped = 0;
    for (std::uint64_t n = 0; n < 4; ++n)
        for (std::uint64_t i = 0; i < W; ++i) {
            // Each dropout decision is keyed by the layer index shifted left 40 bits and XORed
            // with the seed, with counter n * W + i; e.g. n = 2, i = 1 gives counter 7.
            const bool kept = keeps((c << 40) ^ seed, n * W + i, 3000);
            // A kept entry adds two nodes, the scale constant and the product, while a dropped one
            // adds a single node of value 0.
            dropout_nodes += kept ? 2 : 1;
            dropped += kept ? 0 : 1;
            // 1.4285714285714286 equals 1 / 0.7, the scale applied to kept entries.
            EXPECT_EQ(t.value(out[n][i]), kept ? t.value(plain[n][i]) * 1.4285714285714286 : 0.0);
            if (kept) {
                EXPECT_EQ(t.value(t.nodes()[out[n][i]].b), 1.4285714285714286);
            }
        }
    EXPECT_EQ(t.size() - from, 4 * 14 * W * W + dropout_nodes);
    // Requiring at least one drop makes sure both branches of the dropout were exercised.
    EXPECT_GT(dropped, 0u);
}

TEST(LsttnPeriodicGraphConv, RunningIndexPicksEmbeddingPairAndMixingBlock) {
    constexpr std::uint64_t W = 2, base = 240;
    ThreeNodeGraphs g;
    // The parameters hold a 240-value prefix plus two mixing blocks of W(7W + 1) = 15, one for
    // each input step.
    const Vec theta = pattern_values(base + 2 * W * (7 * W + 1), 0.23, 0.9);
    const Mat first{{0.3, -0.2}, {0.5, 0.1}, {-0.4, 0.7}}, second{{0.1, 0.9}, {-0.6, 0.2}, {0.8, -0.3}};
    Tape t;
    const NodeList p = t.parameters(theta, 0);
    const DiffusionGraphs graphs = g.on(t);
    const std::vector<RowList> inputs{t.constants(first), t.constants(second)};
    const std::vector<RowList> out =
        periodic_graph_conv_layers(t, p, inputs, 0, graphs, {{{0, 30}, {60, 90}}}, {base, W, false, 0});
    ASSERT_EQ(out.size(), 2u);
    const Mat e0 = diffusion_layer(theta, g, adaptive_weights(theta, g.adaptive, 0, 30), first, base, W);
    const Mat e1 = diffusion_layer(theta, g, adaptive_weights(theta, g.adaptive, 60, 90), second,
                                   base + W * (7 * W + 1), W);
    for (std::size_t n = 0; n < 3; ++n)
        for (std::size_t i = 0; i < W; ++i) {
            EXPECT_NEAR(t.value(out[0][n][i]), e0[n][i], 1e-14);
            EXPECT_NEAR(t.value(out[1][n][i]), e1[n][i], 1e-14);
        }
}

TEST(LsttnShortBranchLayer, EvaluationAddsTheResidualWithoutDropoutNodes) {
    constexpr std::uint64_t W = 2, N = 3;
    // 7W * W + W = 30 values: a single affine map from the seven joined width-W blocks down to W.
    const Vec theta = pattern_values(7 * W * W + W);
    Tape t;
    const NodeList p = t.parameters(theta, 0);
    const std::vector<RowList> g{t.constants(std::vector<Vec>{{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}})};
    const RowList six = t.constants(std::vector<Vec>(N, Vec{-0.3, 0.2}));
    // All six diffusions share one row per node, so the joined input is easy to write out by hand
    // below.
    const Diffusions d{six, six, six, six, six, six};
    // The residual of step h = 0 with dilation 2 is z[2]; node 1's residual row is short.
    const std::vector<RowList> z{{}, {}, t.constants(std::vector<Vec>{{1, 2}, {3}, {5, 6}})};
    const std::uint64_t from = t.size();
    const RowList out = short_branch_layer(t, p, g, 0, d, z, {2, 0, 5, 77, N, W, false}, 0, N);
    // Five extra nodes: one ADD per residual entry, 2 + 1 + 2 of them.
    EXPECT_EQ(t.size() - from, 3 * 14 * W * W + 5);
    const Vec residual[3] = {{1, 2}, {3}, {5, 6}};
    for (std::uint64_t n = 0; n < N; ++n) {
        // Row n of the single input g is {0.1 + 0.2n, 0.2 + 0.2n}, followed by the six diffusion
        // rows.
        Vec joined{0.1 + 0.2 * static_cast<double>(n), 0.2 + 0.2 * static_cast<double>(n)};
        for (int k = 0; k < 6; ++k)
            joined.insert(joined.end(), {-0.3, 0.2});
        const Vec y = affine(theta, 0, 7 * W, W, joined);
        // The output length follows the residual row, so node 1 gets a single channel.
        ASSERT_EQ(out[n].size(), residual[n].size());
        for (std::size_t k = 0; k < residual[n].size(); ++k) {
            EXPECT_EQ(t.nodes()[out[n][k]].op, ADD);
            EXPECT_NEAR(t.value(out[n][k]), y[k] + residual[n][k], 1e-15);
        }
    }
}

TEST(LsttnShortBranchLayer, DropoutCountersSeparateStepsNodesAndChannels) {
    constexpr std::uint64_t W = 2, N = 3, seed = 41, layer = 5;
    Tape t;
    const RowList y = t.constants(std::vector<Vec>{{1.0, 2.0}});
    const RowList r = t.constants(std::vector<Vec>{{10.0, 20.0}});
    for (std::uint64_t h : {0u, 4u})
        for (std::uint64_t n : {0u, 2u}) {
            const NodeList out = dropout_residual_add(t, y[0], r[0], 0, 2, seed, layer, h, N, n, W, true);
            for (std::uint64_t k = 0; k < 2; ++k) {
                // The counter packs step, node and channel; e.g. h = 4, n = 2, N = 3, W = 2 gives
                // (12 + 2) * 2 + k = 28 + k, so no two of these calls share a counter.
                const bool kept = keeps((layer << 48) ^ seed, k + (N * h + n) * W, 3000);
                EXPECT_DOUBLE_EQ(t.value(out[k]),
                                 (kept ? (k + 1.0) * 1.4285714285714286 : 0.0) + (k + 1) * 10.0);
            }
        }
}

TEST(LsttnOutputHead, TwoRectifiedAffineMapsWithTheirNodeCount) {
    constexpr std::uint64_t W = 3;
    // Two W x (W + 1) blocks, one for each affine map, each holding weights and a bias.
    const Vec theta = pattern_values(2 * W * (W + 1), 0.71, -0.4);
    const Mat last{{0.5, -0.7, 0.2}, {-0.1, 0.9, -0.3}};
    Tape t;
    const NodeList p = t.parameters(theta, 0);
    // Only the last state is read; the rows of nines would change every expected value if they
    // were used.
    const std::vector<RowList> states{t.constants(std::vector<Vec>{{9, 9, 9}, {9, 9, 9}}), t.constants(last)};
    const std::uint64_t from = t.size();
    const RowList out = output_head(t, states, p, 0, W * (W + 1), W, 0, 2);
    // For W = 3 this is 2 * (12 + 36) = 96 nodes, spread over the two rows.
    EXPECT_EQ(t.size() - from, 2 * (4 * W + 4 * W * W));
    for (std::size_t a = 0; a < 2; ++a) {
        // Each row is relu, then the first affine map, relu again, and the second affine map
        // starting at W(W + 1).
        const Vec expected = affine(theta, W * (W + 1), W, W, relu(affine(theta, 0, W, W, relu(last[a]))));
        const Vec got = values_of(t, out[a]);
        for (std::size_t i = 0; i < W; ++i)
            EXPECT_NEAR(got[i], expected[i], 1e-15);
    }
    // An empty state list has no last state, so the head must fault.
    EXPECT_TRUE(faults([&] { output_head(t, {}, p, 0, W * (W + 1), W, 0, 1); }));
}

TEST(LsttnPatchEmbedding, ChunksWithAShortLastPatchAndWrappedPositions) {
    // Ten steps of one node, width 1, patch length 4: patches of 4, 4 and 2 steps; three position rows.
    const Vec theta{0.1, -0.2, 0.3};
    Tape t;
    const NodeList p = t.parameters(theta, 0);
    std::vector<RowList> steps;
    for (int s = 0; s < 10; ++s)
        steps.push_back(t.constants(std::vector<Vec>{{static_cast<double>(s)}}));
    const std::uint64_t from = t.size();
    const RowList out = patch_embedding(t, steps, 4, 0, p, 0, 3, 1, 1);
    ASSERT_EQ(out.size(), 3u);
    // Each patch records one node per step plus five more; the short last patch still pays the
    // five.
    EXPECT_EQ(t.size() - from, (4 + 5) + (4 + 5) + (2 + 5));
    // g = 1 + c selects rows 1, 2, 0.
    EXPECT_DOUBLE_EQ(t.value(out[0][0]), std::tanh(1.5 - 0.2));
    EXPECT_DOUBLE_EQ(t.value(out[1][0]), std::tanh(5.5 + 0.3));
    // The last patch averages only steps 8 and 9, giving 8.5, and reads row (1 + 2) mod 3 = 0,
    // which is 0.1.
    EXPECT_DOUBLE_EQ(t.value(out[2][0]), std::tanh(8.5 + 0.1));
    // From the output, the chain steps back through tanh and its input to the division that forms
    // the mean.
    const TapeNode& mean = t.nodes()[t.nodes()[t.nodes()[out[2][0]].a].a];
    EXPECT_EQ(mean.op, DIV);
    // The divisor is the short patch's own length, 2, not the nominal 4.
    EXPECT_EQ(t.value(mean.b), 2.0);
    EXPECT_EQ(t.nodes()[out[2][0]].op, TANH);
    // The fifth patch with M = 3 reads position row 1.
    const std::vector<RowList> five(20, t.constants(std::vector<Vec>{{0.0}}));
    const RowList fifth = patch_embedding(t, five, 4, 0, p, 0, 3, 1, 0);
    // With offset 0, patch 4 reads row 4 mod 3 = 1, so the output is tanh(0 + -0.2).
    EXPECT_DOUBLE_EQ(t.value(fifth[4][0]), std::tanh(-0.2));
    // A patch length of 0 must fault rather than loop forever or divide by zero.
    EXPECT_TRUE(faults([&] { patch_embedding(t, steps, 0, 0, p, 0, 3, 1, 0); }));
}

TEST(LsttnMaxPool, WindowsOfThreeCutAtTheEnds) {
    Tape t;
    const RowList v = t.constants(std::vector<Vec>{{5, 0}, {1, 7}, {2, 3}, {9, 1}, {4, 8}});
    // Window q covers rows 2q - 1 to 2q + 1, cut to the five rows: {0, 1}, {1, 2, 3} and {3, 4}.
    const Mat expected{{5, 7}, {9, 7}, {9, 8}};
    // A window of k rows takes k - 1 max nodes per channel.
    const std::uint64_t extra[3] = {1, 2, 1};
    for (std::uint64_t q = 0; q < 3; ++q) {
        const std::uint64_t from = t.size();
        EXPECT_EQ(values_of(t, max_pool_window(t, v, q, 0, 2)), expected[q]);
        EXPECT_EQ(t.size() - from, 2 * extra[q]);
    }
    // q = 1 pools {1, 2, 3} left to right: max(max(v1, v2), v3).
    const NodeList one = max_pool_window(t, v, 1, 0, 1);
    // The last max takes row 3 on the right, and its left operand is the max whose left operand is
    // row 1.
    EXPECT_EQ(t.nodes()[one[0]].b, v[3][0]);
    EXPECT_EQ(t.nodes()[t.nodes()[one[0]].a].a, v[1][0]);
    // q = 3 would start at row 5, past the last row, so it must fault.
    EXPECT_TRUE(faults([&] { max_pool_window(t, v, 3, 0, 2); }));
}

TEST(LsttnPreviousPeriods, PatchesOnePeriodBackFromCacheOrWindowMeans) {
    std::uint64_t patch = 0;
    // A period of 288 has no patch one period back within ten patches of 24, while periods 24 and
    // 5 both land on patch 8.
    EXPECT_FALSE(previous_period_patch(288, 24, 10, patch));
    ASSERT_TRUE(previous_period_patch(24, 24, 10, patch));
    EXPECT_EQ(patch, 8u);
    ASSERT_TRUE(previous_period_patch(5, 24, 10, patch)); // shorter than a patch: still one patch
    EXPECT_EQ(patch, 8u);

    // Three patches of two steps, two nodes, width 1; periods 2 (d = 1, patch 1) and 100 (skipped).
    Tape t;
    std::vector<RowList> steps;
    for (int s = 0; s < 6; ++s)
        steps.push_back(t.constants(std::vector<Vec>{{1.0 * s}, {10.0 * s}}));
    // Arguments: periods {2, 100}, patch length 2, three patches, no cache, the steps, step limit
    // 6, two nodes and width 1.
    const std::vector<RowList> means = previous_period_states(t, {2, 100}, 2, 3, nullptr, steps, 6, 2, 1);
    ASSERT_EQ(means.size(), 1u);
    // Patch 1 covers steps 2 and 3, so node 0 averages to 2.5 and node 1 to 25.
    EXPECT_EQ(values_of(t, means[0]), (Mat{{2.5}, {25.0}}));
    // A step limit inside the patch shortens its window.
    const std::vector<RowList> cut = previous_period_states(t, {2, 2}, 2, 3, nullptr, steps, 3, 2, 1);
    // Step limit 3 cuts patch 1 down to step 2 alone, giving 2 and 20.
    EXPECT_EQ(values_of(t, cut[1]), (Mat{{2.0}, {20.0}}));

    // One float row per patch and node; the 9s in patch 2 must not be read.
    const FrozenPatchCache cache{{{0.f}, {0.f}}, {{0.25f}, {1.1f}}, {{9.f}, {9.f}}};
    const std::uint64_t from = t.size();
    const std::vector<RowList> cached = previous_period_states(t, {2, 100}, 2, 3, &cache, {}, 0, 2, 1);
    ASSERT_EQ(cached.size(), 1u);
    // 1.1f widens to a double that is not exactly 1.1, hence the cast in the expected value.
    EXPECT_EQ(values_of(t, cached[0]), (Mat{{0.25}, {static_cast<double>(1.1f)}}));
    // A cache hit records only one constant per node, with no averaging arithmetic.
    EXPECT_EQ(ops_since(t, from), (std::vector<std::uint64_t>{C, C}));
}

TEST(LsttnWindowMeans, MeansOfColumnsAndAnEmptyWindow) {
    Tape t;
    std::vector<RowList> window;
    for (double v : {1.0, 2.0, 6.0})
        window.push_back(t.constants(std::vector<Vec>{{v, -v}, {0.5, 0.0}}));
    std::uint64_t from = t.size();
    const RowList means = tape_window_column_means(t, window, 0, 2, 2);
    // Column means over three rows: (1 + 2 + 6) / 3 = 3 for node 0, and 0.5 for node 1's constant
    // channel.
    EXPECT_EQ(values_of(t, means), (Mat{{3.0, -3.0}, {0.5, 0.0}}));
    // Each of the four (node, channel) entries records a zero, three adds and two more nodes
    // ending in the division.
    EXPECT_EQ(ops_since(t, from).size(), 4u * (1 + 3 + 2));
    EXPECT_EQ(ops_since(t, from).front(), C);
    EXPECT_EQ(t.nodes()[means[0][0]].op, DIV);
    // The arguments 1, 2, 1 keep only node 1's first channel, taken here from a one-row window.
    EXPECT_EQ(values_of(t, tape_window_column_means(t, std::span(window).first(1), 1, 2, 1)), (Mat{{0.5}}));
    // An empty window gives zero rows for each node and width, instead of dividing by a count of
    // zero.
    EXPECT_EQ(values_of(t, window_mean_rows(t, {}, 2, 1)), (Mat{{0.0}, {0.0}}));
    from = t.size();
    // One constant node per float value; the empty middle row stays empty.
    const RowList f32 = tape_constants_from_f32_rows(t, {{0.1f, 2.f}, {}, {-3.5f}});
    EXPECT_EQ(values_of(t, f32), (Mat{{static_cast<double>(0.1f), 2.0}, {}, {-3.5}}));
    EXPECT_EQ(t.size() - from, 3u);
}

} // namespace
} // namespace zandrel::st

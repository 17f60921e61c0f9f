/*
 * Checks three forward-pass profiles, a heterogeneous mixture of experts, an efficient high-order
 * linear-attention stack and a spatial-shift graphon mixture, by rebuilding each one in plain
 * double arithmetic and comparing the result with the values recorded on the pass's tape. The
 * reference helpers share the input embedding and spatial attention, and each profile gets its own
 * routine that produces the predictions, and where relevant the gates or node representations,
 * that its tests compare against run_forward_pass outputs. Further tests check the noise
 * generator, which gradients shift episodes block, how many tape nodes each profile records, and
 * the overflow checks of checked_node_table.
 */
#include "geo_st/transformer/forward/graph_transformer_profiles.h"

#include "forward_reference.h"
#include "geo_st/transformer/model/parameter_blocks.h"

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using namespace reference;

// The distance-bias row of each (query, key) pair of the small graph: hop counts, 4 (= N) when unreachable.
const std::vector<std::vector<std::size_t>> kBiasRow = {
    {0, 1, 1, 2}, {2, 0, 1, 2}, {1, 2, 0, 1}, {4, 4, 4, 0}};

// Spatial attention of every node over x with map `map` of the spatial blocks and the distance bias.
Matrix spatial_reference(const TrainableGraphTransformerState& s, const Matrix& x, std::size_t map) {
    // Map `map` of a block starts map*h*(h+1) parameters into it; with h = 4, map 2 starts at
    // offset 40.
    const ParameterLayout L = s.layout();
    const std::size_t h = s.hidden, m = map * h * (h + 1);
    Matrix out(s.nodes);
    for (std::size_t a = 0; a < s.nodes; ++a) {
        Matrix keys, values;
        Vector biases;
        for (std::size_t b = 0; b < s.nodes; ++b) {
            // Every key and value is rebuilt for each query node a; only the bias row depends on
            // a.
            keys.push_back(affine(s.parameters, L.start(9) + m, h, x[b]));
            values.push_back(affine(s.parameters, L.start(10) + m, h, x[b]));
            // Block 11 is indexed by hop count, so the unreachable pairs of the last row share the
            // entry at offset 4.
            biases.push_back(s.parameters[L.start(11) + kBiasRow[a][b]]);
        }
        // The query comes from the attending node's own row, and the bias list lines up with the
        // keys by position b.
        out[a] =
            attend(s.attention_heads, affine(s.parameters, L.start(8) + m, h, x[a]), keys, values, &biases);
    }
    return out;
}

// The size checks are ASSERTs, so a wrong shape stops the check before the value loop indexes past
// either side.
void expect_predictions(const ForwardPassOutputs& out, const Matrix& expected, double tolerance = 1e-12) {
    ASSERT_EQ(out.predictions.size(), expected.size());
    for (std::size_t n = 0; n < expected.size(); ++n) {
        ASSERT_EQ(out.predictions[n].size(), expected[n].size());
        // Each expected value is compared with the tape's value at the recorded node id, and the
        // node and step are printed on a mismatch.
        for (std::size_t c = 0; c < expected[n].size(); ++c)
            EXPECT_NEAR(out.tape.value(out.predictions[n][c]), expected[n][c], tolerance)
                << "node " << n << " step " << c;
    }
}

// ---- heterogeneous mixture of experts ----

struct Routed {
    // The temporal and spatial outputs of the last window step after the third stage, plus the
    // per-node predictions and the gate rows in push order.
    Matrix temporal, spatial, predictions, gates;
};

Routed heterogeneous_reference(const TrainableGraphTransformerState& s, const Matrix& rows,
                               const CsrAdjacency& g) {
    const ParameterLayout L = s.layout();
    const Vector& th = s.parameters;
    const std::size_t h = s.hidden, steps = rows.size(), nodes = s.nodes;
    // Stage inputs y[t] start as the embedding of each window step; tm and sp hold one stage's
    // temporal and spatial outputs.
    std::vector<Matrix> y = input_embedding(s, rows, g, 5), tm(steps), sp(steps);
    for (std::size_t stage = 0; stage < 3; ++stage) {
        // Stage k reads map k of every projection block, so three stages touch maps 0 to 2 only.
        const std::size_t m = stage * h * (h + 1);
        for (std::size_t t = 0; t < steps; ++t) {
            tm[t].assign(nodes, Vector());
            for (std::size_t n = 0; n < nodes; ++n) {
                Matrix keys, values;
                // Causal: step t attends only to steps 0..t of the same node, so step 0 attends to
                // itself alone.
                for (std::size_t u = 0; u <= t; ++u) {
                    keys.push_back(affine(th, L.start(6) + m, h, y[u][n]));
                    values.push_back(affine(th, L.start(7) + m, h, y[u][n]));
                }
                tm[t][n] = attend(s.attention_heads, affine(th, L.start(5) + m, h, y[t][n]), keys, values);
            }
            // Spatial attention at each step runs over the temporal outputs of all nodes at that
            // step, with the map of the current stage.
            sp[t] = spatial_reference(s, tm[t], stage);
        }
        // The residual sum is written only after every step of the stage is done, because later
        // steps read earlier y[u] as keys and values and must see this stage's inputs, not its
        // outputs.
        for (std::size_t t = 0; t < steps; ++t)
            for (std::size_t n = 0; n < nodes; ++n)
                for (std::size_t d = 0; d < h; ++d)
                    y[t][n][d] = tm[t][n][d] + sp[t][n][d];
    }
    // Only the final stage's last-step outputs feed the router and experts.
    Routed r{tm[steps - 1], sp[steps - 1], Matrix(nodes, Vector(s.horizons)), {}};
    for (std::size_t n = 0; n < nodes; ++n) {
        Vector lt, ls;
        for (std::size_t e = 0; e < s.experts; ++e) {
            lt.push_back(row_map(th, L.start(12), e, r.temporal[n]));
            ls.push_back(row_map(th, L.start(13), e, r.spatial[n]));
        }
        // Two separate softmaxes per node, one over temporal router logits (block 12) and one over
        // spatial ones (block 13); with one expert each is a single gate.
        const Vector gt = softmax(lt), gs = softmax(ls);
        // Gates are pushed temporal then spatial per node, so row 2n is node n's temporal gate and
        // row 2n+1 its spatial one.
        r.gates.push_back(gt);
        r.gates.push_back(gs);
        for (std::size_t c = 0; c < s.horizons; ++c) {
            double acc = 0.0;
            for (std::size_t e = 0; e < s.experts; ++e) {
                // Expert rows are laid out expert-major: with 3 horizons, expert 1 at step 2 reads
                // row 5.
                const std::size_t row = e * s.horizons + c;
                acc += gt[e] * row_map(th, L.start(15), row, r.temporal[n]) +
                       gs[e] * row_map(th, L.start(14), row, r.spatial[n]);
            }
            // The halving averages the temporal mixture with the spatial mixture.
            r.predictions[n][c] = 0.5 * acc;
        }
    }
    return r;
}

TEST(HeterogeneousMoe, MatchesThePlainArithmetic) {
    // (heads, experts, horizons): E = 1 gives single gates, C = 3 still two gate rows per node.
    const std::uint64_t cases[][3] = {{1, 2, 2}, {2, 2, 2}, {2, 1, 3}, {4, 3, 1}};
    const CsrAdjacency graph = small_graph();
    for (const auto& [heads, experts, horizons] : cases) {
        SCOPED_TRACE(testing::Message() << "heads " << heads << " experts " << experts << " C " << horizons);
        const TrainableGraphTransformerState s = small_state(heads, experts, 1, horizons);
        const ForwardPassOutputs out = run_forward_pass(
            s, window_inputs(PaperGraphTransformerProfile::HeterogeneousMoe, kWindow, graph));
        const Routed expected = heterogeneous_reference(s, kWindow, graph);
        expect_predictions(out, expected.predictions);
        // Four nodes with two gate rows each give 8 rows.
        ASSERT_EQ(out.gate_rows.size(), 8u);
        for (std::size_t r = 0; r < 8; ++r) {
            ASSERT_EQ(out.gate_rows[r].size(), experts);
            for (std::size_t e = 0; e < experts; ++e)
                EXPECT_NEAR(out.tape.value(out.gate_rows[r][e]), expected.gates[r][e], 1e-13);
        }
        // A node's representation is the last-step temporal plus spatial output of the final
        // stage.
        ASSERT_EQ(out.node_representations.size(), 4u);
        for (std::size_t n = 0; n < 4; ++n)
            for (std::size_t d = 0; d < 4; ++d)
                EXPECT_NEAR(out.tape.value(out.node_representations[n][d]),
                            expected.temporal[n][d] + expected.spatial[n][d], 1e-12);
        // With one expert the softmax is exactly 1, so each prediction reduces to the mean of the
        // two expert rows for that step.
        if (experts == 1) {
            for (const NodeList& row : out.gate_rows)
                EXPECT_EQ(out.tape.value(row[0]), 1.0);
            const ParameterLayout L = s.layout();
            for (std::size_t n = 0; n < 4; ++n)
                for (std::size_t c = 0; c < horizons; ++c)
                    EXPECT_NEAR(out.tape.value(out.predictions[n][c]),
                                0.5 * (row_map(s.parameters, L.start(15), c, expected.temporal[n]) +
                                       row_map(s.parameters, L.start(14), c, expected.spatial[n])),
                                1e-12);
        }
    }
}

TEST(HeterogeneousMoe, SingleStepWindowAndUnusedFourthMaps) {
    TrainableGraphTransformerState s = small_state();
    const CsrAdjacency graph = small_graph();
    // A window of one step: the temporal attention of every stage sees only its own position.
    const Matrix one = {kWindow[2]};
    const auto in = window_inputs(PaperGraphTransformerProfile::HeterogeneousMoe, one, graph);
    const ForwardPassOutputs before = run_forward_pass(s, in);
    expect_predictions(before, heterogeneous_reference(s, one, graph).predictions);
    // Map 3 of each of the six projection blocks is never read.
    const ParameterLayout L = s.layout();
    // Offset of map 3 inside a block: 3 maps of 4*(4+1) = 20 parameters each; the loop below
    // perturbs all 20 of that map.
    const std::uint64_t map3 = 3 * 4 * 5;
    // Walks block indices from kQueryProjections up to kSpatialValueProjections, so those six
    // blocks are taken to be consecutive in the layout.
    for (std::size_t block = kQueryProjections; block <= kSpatialValueProjections; ++block)
        for (std::uint64_t i = 0; i < 20; ++i)
            s.parameters[L.start(block) + map3 + i] += 0.7;
    // Exact equality is expected, since the perturbed parameters feed no recorded node at all.
    const ForwardPassOutputs after = run_forward_pass(s, in);
    for (std::size_t n = 0; n < 4; ++n)
        for (std::size_t c = 0; c < 2; ++c)
            EXPECT_EQ(before.tape.value(before.predictions[n][c]), after.tape.value(after.predictions[n][c]));
}

// ---- efficient high order ----

Vector normalized(const Vector& x) {
    // Starting the sum of squares at 1e-12 keeps the divisor nonzero; a zero row comes back as
    // zeros.
    double sq = 1e-12;
    for (double v : x)
        sq += v * v;
    Vector out = x;
    for (double& v : out)
        v /= std::sqrt(sq);
    return out;
}

Vector slice(const Vector& x, std::size_t lo, std::size_t hi) {
    return Vector(x.begin() + lo, x.begin() + hi);
}

// (n own_i + sum_k q^_k M[k][i]) / max(n + q^ . S, 1e-12) over one head's slices.
Vector linear_attention(const Vector& q, const Matrix& keys, const Matrix& values, const Vector& own) {
    // w is the width of one head's slice; keys, values and own all share it.
    const std::size_t w = q.size();
    const Vector qh = normalized(q);
    Vector sums(w, 0.0);
    Matrix products(w, Vector(w, 0.0));
    // Builds S = sum of normalised keys and M[k][i] = sum of kh[k] * v[i], so each query needs
    // only these two sums and not every key.
    for (std::size_t r = 0; r < keys.size(); ++r) {
        const Vector kh = normalized(keys[r]);
        for (std::size_t k = 0; k < w; ++k) {
            sums[k] += kh[k];
            for (std::size_t i = 0; i < w; ++i)
                products[k][i] += kh[k] * values[r][i];
        }
    }
    // The count stands in for the constant 1 that every key adds to the kernel; it weights own in
    // the numerator and starts the denominator.
    const double count = static_cast<double>(keys.size());
    double den = count;
    for (std::size_t k = 0; k < w; ++k)
        den += qh[k] * sums[k];
    // A zero or negative denominator is raised to the floor, which the ZeroDenominator test below
    // shows.
    den = std::max(den, 1e-12);
    Vector out(w);
    for (std::size_t i = 0; i < w; ++i) {
        double a = count * own[i];
        for (std::size_t k = 0; k < w; ++k)
            a += qh[k] * products[k][i];
        out[i] = a / den;
    }
    return out;
}

// Linear attention of query q over all rows, head by head.
Vector linear_heads(std::size_t heads, const Vector& q, const Matrix& keys, const Matrix& values,
                    const Vector& own) {
    // Head j covers columns j*h/heads up to (j+1)*h/heads; with h = 4 and 2 heads these are [0, 2)
    // and [2, 4).
    const std::size_t h = q.size();
    Vector out(h);
    for (std::size_t j = 0; j < heads; ++j) {
        const std::size_t lo = j * h / heads, hi = (j + 1) * h / heads;
        Matrix ks, vs;
        for (std::size_t r = 0; r < keys.size(); ++r) {
            ks.push_back(slice(keys[r], lo, hi));
            vs.push_back(slice(values[r], lo, hi));
        }
        const Vector part = linear_attention(slice(q, lo, hi), ks, vs, slice(own, lo, hi));
        // Each head's result is written back into its own column range, so the heads' outputs line
        // up with the query's columns.
        std::copy(part.begin(), part.end(), out.begin() + lo);
    }
    return out;
}

struct HighOrder {
    // The accumulator after every order, and the predictions read from it.
    Matrix representation, predictions;
};

HighOrder high_order_reference(const TrainableGraphTransformerState& s, const Matrix& rows,
                               const CsrAdjacency& g) {
    const ParameterLayout L = s.layout();
    const Vector& th = s.parameters;
    const std::size_t h = s.hidden, steps = rows.size(), nodes = s.nodes, heads = s.attention_heads;
    const std::vector<Matrix> h0 = input_embedding(s, rows, g, 5);
    Matrix tn(nodes);
    for (std::size_t n = 0; n < nodes; ++n) {
        Matrix keys, values;
        // Unlike the causal softmax stages, every window step is a key for the single query from
        // the last step.
        for (std::size_t t = 0; t < steps; ++t) {
            keys.push_back(affine(th, L.start(6), h, h0[t][n]));
            values.push_back(affine(th, L.start(7), h, h0[t][n]));
        }
        // The own term is the value row of the last step.
        tn[n] = linear_heads(heads, affine(th, L.start(5), h, h0[steps - 1][n]), keys, values, values.back());
    }
    // All three start at the last step's embedding, so with zero orders the representation is just
    // that embedding.
    Matrix x = h0[steps - 1], inter = x, acc = x;
    // The test drives at most four orders, one scale each; the last two scales are equal.
    const double scale[] = {1.0, 0.01, 0.001, 0.001};
    for (std::size_t o = 0; o < s.graph_order; ++o) {
        Matrix q(nodes), k(nodes), v(nodes), z(nodes);
        for (std::size_t n = 0; n < nodes; ++n) {
            Vector y(h);
            for (std::size_t d = 0; d < h; ++d)
                y[d] = x[n][d] + tn[n][d];
            q[n] = affine(th, L.start(5), h, y);
            k[n] = affine(th, L.start(6), h, y);
            v[n] = affine(th, L.start(7), h, y);
        }
        for (std::size_t n = 0; n < nodes; ++n) {
            // Linear attention over all nodes, each node using its own value row as the own term.
            z[n] = linear_heads(heads, q[n], k, v, v[n]);
            // Order o reads its own map of block 19, applied to the previous order's attention
            // output (the embedding for order 0).
            const Vector u = affine(th, L.start(19) + o * h * (h + 1), h, inter[n]);
            for (std::size_t d = 0; d < h; ++d)
                acc[n][d] += scale[o] * z[n][d] * u[d];
        }
        inter = z;
        Matrix next(nodes, Vector(h, 0.0));
        // One propagation step over the CSR graph: node n sums g.data[e] times the features of
        // each listed neighbour.
        for (std::size_t n = 0; n < nodes; ++n)
            for (std::size_t e = g.indptr[n]; e < g.indptr[n + 1]; ++e)
                for (std::size_t d = 0; d < h; ++d)
                    next[n][d] += g.data[e] * x[g.indices[e]][d];
        // Propagation uses x, not z, so the graph walk keeps to the embedding while attention
        // rides on top of it.
        x = next;
    }
    HighOrder r{acc, Matrix(nodes, Vector(s.horizons))};
    for (std::size_t n = 0; n < nodes; ++n)
        for (std::size_t c = 0; c < s.horizons; ++c)
            r.predictions[n][c] = row_map(th, L.start(30), c, acc[n]);
    return r;
}

TEST(EfficientHighOrder, MatchesThePlainArithmeticForEveryOrderCount) {
    // G = 0 leaves the embedding of the last step; G = 1, 2, 3 add orders scaled 1, 0.01 and 0.001.
    const CsrAdjacency graph = small_graph();
    for (std::uint64_t order = 0; order <= 3; ++order)
        for (std::uint64_t heads : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << "orders " << order << " heads " << heads);
            const TrainableGraphTransformerState s = small_state(heads, 2, order);
            const ForwardPassOutputs out = run_forward_pass(
                s, window_inputs(PaperGraphTransformerProfile::EfficientHighOrder, kWindow, graph));
            const HighOrder expected = high_order_reference(s, kWindow, graph);
            expect_predictions(out, expected.predictions);
            // This profile records no gate rows.
            EXPECT_TRUE(out.gate_rows.empty());
            for (std::size_t n = 0; n < 4; ++n)
                for (std::size_t d = 0; d < 4; ++d)
                    EXPECT_NEAR(out.tape.value(out.node_representations[n][d]), expected.representation[n][d],
                                1e-12);
            if (order == 0) {
                const std::vector<Matrix> h0 = input_embedding(s, kWindow, graph, 5);
                for (std::size_t n = 0; n < 4; ++n)
                    for (std::size_t d = 0; d < 4; ++d) {
                        // With no orders the representation nodes are the embedding's own nodes,
                        // not copies.
                        EXPECT_EQ(out.tape.nodes()[out.node_representations[n][d]].op, 5u); // the tanh itself
                        EXPECT_NEAR(out.tape.value(out.node_representations[n][d]), h0[2][n][d], 1e-14);
                    }
            }
        }
}

TEST(EfficientHighOrder, OrderScalesAreRecordedOncePerOrder) {
    // Four orders, so the repeated fourth scale is covered too.
    const TrainableGraphTransformerState s = small_state(2, 2, 4);
    const CsrAdjacency graph = small_graph();
    const ForwardPassOutputs out =
        run_forward_pass(s, window_inputs(PaperGraphTransformerProfile::EfficientHighOrder, kWindow, graph));
    // The multipliers of the accumulator updates: one constant node per order, shared by its updates.
    std::vector<NodeId> scale_nodes;
    // The back() comparison collapses repeats within one order; consecutive orders still add new
    // entries because each order records its own constant node, even at equal values.
    for (const TapeNode& node : out.tape.nodes())
        if (node.op == 3 && out.tape.nodes()[node.a].op == 0 && out.tape.nodes()[node.b].op == 3 &&
            (scale_nodes.empty() || scale_nodes.back() != node.a))
            scale_nodes.push_back(node.a);
    std::vector<double> scales;
    for (NodeId id : scale_nodes)
        scales.push_back(out.tape.value(id));
    EXPECT_EQ(scales, (std::vector<double>{1.0, 0.01, 0.001, 0.001}));
}

TEST(EfficientHighOrder, ZeroDenominatorIsRaisedToTheFloor) {
    Tape tape;
    // Large rows normalise exactly (the 1e-12 floor vanishes in the rounding): q^ = (-1, 0), k^ = (1, 0).
    const RowList keys = {tape.constants(std::vector<double>{1000.0, 0.0})};
    const RowList values = {tape.constants(std::vector<double>{2.0, 3.0})};
    const NormalizedDotScores record = tape.normalized_dot_scores(keys, values);
    const NodeList q = tape.constants(std::vector<double>{-1000.0, 0.0});
    const NodeList own = tape.constants(std::vector<double>{0.5, -0.25});
    const NodeList out = normalized_linear_attention(tape, q, record, own);
    // den = 1 + q^ . S = 0 exactly, raised to 1e-12: out_i = (own_i - v_i) / 1e-12.
    EXPECT_EQ(tape.value(tape.nodes()[out[0]].b), 0.0);
    // (0.5 - 2.0) / 1e-12 and (-0.25 - 3.0) / 1e-12, from the own term minus the single value row.
    EXPECT_EQ(tape.value(out[0]), -1.5 / 1e-12);
    EXPECT_EQ(tape.value(out[1]), -3.25 / 1e-12);
    // A plain case: two keys, the denominator 2 + q^ . S.
    const RowList k2 = {tape.constants(std::vector<double>{3.0, 4.0}),
                        tape.constants(std::vector<double>{0.0, 2.0})};
    const RowList v2 = {tape.constants(std::vector<double>{1.0, -1.0}),
                        tape.constants(std::vector<double>{2.0, 0.5})};
    const NodeList q2 = tape.constants(std::vector<double>{0.0, 1.0});
    // The own term here is the second value row, as in the reference call below.
    const NodeList o2 = normalized_linear_attention(tape, q2, tape.normalized_dot_scores(k2, v2), v2[1]);
    const Vector expected =
        linear_attention({0.0, 1.0}, {{3.0, 4.0}, {0.0, 2.0}}, {{1.0, -1.0}, {2.0, 0.5}}, {2.0, 0.5});
    // By hand: q^ = (0, 1), k^ = (0.6, 0.8) and (0, 1); den = 2 + 1.8; M[1] = 0.8 v0 + v1.
    EXPECT_NEAR(expected[0], (2 * 2.0 + 0.8 * 1.0 + 2.0) / 3.8, 1e-11);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_NEAR(tape.value(o2[i]), expected[i], 1e-14);
}

// ---- spatial-shift graphon mixture of experts ----

// The SplitMix64 finaliser of the edge noise, written from its definition.
double noise_reference(std::uint64_t steps, std::uint64_t e, std::uint64_t n, std::uint64_t j,
                       std::uint64_t d) {
    // The seed mixes the expert with the step counter first and then the neighbour j; n and d are
    // folded in below.
    const std::uint64_t seed_e = (e * 0x9e3779b97f4a7c15ull) ^ steps;
    const std::uint64_t seed_j = (j * 0x94d049bb133111ebull) ^ seed_e;
    std::uint64_t counter = 0;
    // Adding the constant d times equals multiplying it by d modulo 2^64.
    for (std::uint64_t i = 0; i < d; ++i)
        counter += 0xd6e8fd506a6a5a93ull;
    std::uint64_t z = seed_j ^ counter ^ (n * 0xbf58476d1ce4e5b9ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    const std::uint64_t m = (z >> 11) ^ (z >> 42);
    // m fits in 53 bits and the divisor is 2^53, so with the half offset u lies strictly between 0
    // and 1 and the log-odds below stay finite.
    const double u = (static_cast<double>(m) + 0.5) / 9007199254740992.0;
    return std::log(u / (1.0 - u));
}

Matrix graphon_reference(const TrainableGraphTransformerState& s, const Matrix& rows, const CsrAdjacency& g,
                         bool shift, std::uint64_t division) {
    const ParameterLayout L = s.layout();
    const Vector& th = s.parameters;
    const std::size_t h = s.hidden, nodes = s.nodes, experts = s.experts;
    // Temporal attention of the last step only, then one spatial pass using map 0.
    const Matrix tn = temporal_last_step(s, input_embedding(s, rows, g, 5));
    const Matrix sp = spatial_reference(s, tn, 0);
    Matrix out(nodes, Vector(s.horizons));
    for (std::size_t n = 0; n < nodes; ++n) {
        Matrix v(experts, Vector(h, 0.0));
        Vector logits;
        for (std::size_t e = 0; e < experts; ++e) {
            for (std::size_t d = 0; d < h; ++d) {
                for (std::size_t j = 0; j < nodes; ++j) {
                    // The pair's edge logit: product of the two nodes' factors for expert e (block
                    // 28, indexed e*nodes + node), plus the feature bias of block 29 and the
                    // node's own temporal feature.
                    const double x = th[L.start(28) + e * nodes + n] * th[L.start(28) + e * nodes + j] +
                                     th[L.start(29) + e * h + d] + tn[n][d];
                    // Each neighbour's spatial feature is weighted by a noisy sigmoid of twice the
                    // edge logit; every node pair takes part, whether or not the graph links it.
                    v[e][d] += sigmoid(2.0 * (x + noise_reference(s.steps, e, n, j, d))) * sp[j][d];
                }
                // Residual: the temporal feature is added once after the sum over neighbours.
                v[e][d] += tn[n][d];
            }
            // In a shift episode the expert numbered division gets a -30 logit; a division at or
            // past the expert count changes nothing.
            logits.push_back(row_map(th, L.start(12), e, v[e]) + (shift && e == division ? -30.0 : 0.0));
        }
        const Vector gates = softmax(logits);
        for (std::size_t c = 0; c < s.horizons; ++c)
            for (std::size_t e = 0; e < experts; ++e)
                out[n][c] += gates[e] * row_map(th, L.start(15), e * s.horizons + c, v[e]);
    }
    return out;
}

ForwardPassInputs graphon_inputs(const CsrAdjacency& graph, bool shift, std::uint64_t division,
                                 const Matrix& rows = kWindow) {
    ForwardPassInputs in = window_inputs(PaperGraphTransformerProfile::SpatialShiftGraphonMoe, rows, graph);
    // Both fields are set after window_inputs, so the shift and division reach the pass only
    // through this helper.
    in.shift_flag = shift;
    in.division = division;
    return in;
}

TEST(GraphonMoe, MatchesThePlainArithmetic) {
    const CsrAdjacency graph = small_graph();
    // (experts, shift, division, steps): a division outside the experts masks none.
    const std::uint64_t cases[][4] = {{2, 0, 0, 0}, {2, 1, 1, 0}, {3, 1, 0, 17}, {3, 1, 7, 5}, {1, 1, 0, 2}};
    for (const auto& [experts, shift, division, steps] : cases) {
        SCOPED_TRACE(testing::Message() << "E " << experts << " shift " << shift << " division " << division);
        TrainableGraphTransformerState s = small_state(2, experts);
        s.steps = steps;
        const ForwardPassOutputs out = run_forward_pass(s, graphon_inputs(graph, shift, division));
        expect_predictions(out, graphon_reference(s, kWindow, graph, shift, division));
        // This profile records no gate rows either; its representation is the temporal last-step
        // output.
        EXPECT_TRUE(out.gate_rows.empty());
        const Matrix tn = temporal_last_step(s, input_embedding(s, kWindow, graph, 5));
        for (std::size_t n = 0; n < 4; ++n)
            for (std::size_t d = 0; d < 4; ++d)
                EXPECT_NEAR(out.tape.value(out.node_representations[n][d]), tn[n][d], 1e-12);
        if (experts == 1)
            // acc = add(0, mul(gate, o)): the single gate is exactly 1 despite the -30 logit.
            for (const NodeList& row : out.predictions)
                for (NodeId p : row) {
                    // Following the comment above: the prediction node's second operand is the
                    // product, whose first operand is the gate.
                    const TapeNode& product = out.tape.nodes()[out.tape.nodes()[p].b];
                    EXPECT_EQ(out.tape.value(product.a), 1.0);
                }
    }
}

TEST(GraphonMoe, NoiseIsAFunctionOfTheStepCounterAndThePair) {
    std::set<double> samples;
    for (std::uint64_t steps : {0u, 1u, 2u, 1000u})
        for (std::uint64_t e = 0; e < 3; ++e)
            for (std::uint64_t n = 0; n < 4; ++n)
                for (std::uint64_t j = 0; j < 4; ++j)
                    for (std::uint64_t d = 0; d < 4; ++d) {
                        const double x = graphon_logistic_noise(steps, e, n, j, d);
                        EXPECT_EQ(x, noise_reference(steps, e, n, j, d));
                        EXPECT_EQ(x, graphon_logistic_noise(steps, e, n, j, d));
                        // Advancing the step counter by one changes every sample checked here.
                        EXPECT_NE(x, graphon_logistic_noise(steps + 1, e, n, j, d));
                        EXPECT_TRUE(std::isfinite(x));
                        samples.insert(x);
                    }
    // 4 * 3 * 4 * 4 * 4 = 768 samples are all distinct.
    EXPECT_EQ(samples.size(), 4u * 3 * 4 * 4 * 4);
    // The same state records the same pass; one optimizer step later every sample moves.
    TrainableGraphTransformerState s = small_state();
    const CsrAdjacency graph = small_graph();
    const ForwardPassOutputs a = run_forward_pass(s, graphon_inputs(graph, false, 0));
    const ForwardPassOutputs b = run_forward_pass(s, graphon_inputs(graph, false, 0));
    // The noise is seeded from s.steps, so bumping it alone stands in for one optimizer step.
    ++s.steps;
    const ForwardPassOutputs c = run_forward_pass(s, graphon_inputs(graph, false, 0));
    // Same shapes give the same recording order, so node i of one tape lines up with node i of the
    // other.
    ASSERT_EQ(a.tape.size(), c.tape.size());
    std::size_t moved = 0, noise = 0;
    for (std::size_t i = 0; i < a.tape.size(); ++i) {
        EXPECT_EQ(a.tape.nodes()[i].value, b.tape.nodes()[i].value);
        // Noise constants are the first operand of the add under each edge sample's "2 *".
        const TapeNode& node = a.tape.nodes()[i];
        // Recognised by position: a constant immediately followed by the constant 2.0.
        if (node.op == 0 && i + 1 < a.tape.size() && a.tape.nodes()[i + 1].op == 0 &&
            a.tape.nodes()[i + 1].value == 2.0) {
            ++noise;
            moved += a.tape.nodes()[i].value != c.tape.nodes()[i].value;
        }
    }
    // 2 experts times 4 nodes times 4 neighbours times width 4 gives 128 noise constants.
    EXPECT_EQ(noise, 2u * 4 * 4 * 4);
    EXPECT_EQ(moved, noise);
}

TEST(GraphonMoe, ShiftEpisodesStopTheGradientThroughTheMessages) {
    const TrainableGraphTransformerState s = small_state();
    const CsrAdjacency graph = small_graph();
    const ParameterLayout L = s.layout();
    for (bool shift : {false, true}) {
        ForwardPassOutputs out = run_forward_pass(s, graphon_inputs(graph, shift, 1));
        // Summing every prediction lets one backward pass reach every parameter that any
        // prediction depends on.
        NodeId total = out.tape.constant(0.0);
        for (const NodeList& row : out.predictions)
            for (NodeId p : row)
                total = out.tape.add(total, p);
        const std::vector<double> grad = out.tape.backward(total, s.parameters.size());
        const auto reached = [&](std::size_t block) {
            std::size_t count = 0;
            for (std::uint64_t i = L.start(block); i < L.end(block); ++i)
                count += grad[i] != 0.0;
            return count;
        };
        // Zero gradient in these blocks exactly when shift is set; without shift at least one
        // entry must be reached.
        EXPECT_EQ(reached(kGraphonNodeFactors) == 0, shift);
        EXPECT_EQ(reached(kGraphonFeatureBias) == 0, shift);
        // The spatial attention feeds only the messages.
        EXPECT_EQ(reached(kSpatialKeyProjections) == 0, shift);
        // The router and experts get a nonzero gradient in every entry, whether or not shift is
        // set.
        EXPECT_EQ(reached(kRouter), L.end(kRouter) - L.start(kRouter));
        EXPECT_EQ(reached(kExperts), L.end(kExperts) - L.start(kExperts));
    }
}

TEST(GraphonMoe, SingleNodeAggregatesItself) {
    TrainableGraphTransformerState s = small_state();
    s.nodes = 1;
    // The parameters are refilled after the node count changes, since block sizes such as the node
    // factors depend on it.
    fill_parameters(s);
    // No edges: the only pair the graphon visits is the node with itself.
    const CsrAdjacency alone = CsrAdjacency::make({0, 0}, {}, {}, 1);
    const Matrix rows = {{0.4}, {-0.3}};
    const ForwardPassOutputs out = run_forward_pass(s, graphon_inputs(alone, false, 0, rows));
    const ParameterLayout L = s.layout();
    const Vector& th = s.parameters;
    const Matrix tn = temporal_last_step(s, input_embedding(s, rows, alone, 5));
    // One node attends only to itself: S = the value map of Tn.
    const Vector sp = affine(th, L.start(10), 4, tn[0]);
    Matrix v(2, Vector(4));
    Vector logits;
    for (std::size_t e = 0; e < 2; ++e) {
        for (std::size_t d = 0; d < 4; ++d) {
            // With nodes = 1 the factor index e*nodes + n is just e, and the pair product is the
            // factor squared.
            const double f = th[L.start(28) + e];
            const double x = f * f + th[L.start(29) + e * 4 + d] + tn[0][d];
            // The expected value seeds the noise with step 0 and pair (0, 0).
            v[e][d] = sigmoid(2.0 * (x + noise_reference(0, e, 0, 0, d))) * sp[d] + tn[0][d];
        }
        logits.push_back(row_map(th, L.start(12), e, v[e]));
    }
    const Vector g = softmax(logits);
    for (std::size_t c = 0; c < 2; ++c)
        EXPECT_NEAR(out.tape.value(out.predictions[0][c]),
                    g[0] * row_map(th, L.start(15), c, v[0]) + g[1] * row_map(th, L.start(15), 2 + c, v[1]),
                    1e-12);
}

// Node counts of each profile from the sizes, after the shared part (parameters, window and edge constants,
// neighbour sums, encodings, 20 nodes per embedded (t, n, d)). Unit costs: an H -> H map records 2H^2 nodes;
// one attention head of width w over M positions records M(1 + 2w) scores (+M bias adds), 5M + 3 softmax
// nodes and w(1 + 2M) for the weighted sum.
struct Sizes {
    // The defaults give a head width of 2.
    std::uint64_t n = 4, h = 4, t = 3, edges = 5, heads = 2, horizons = 2, experts = 2, orders = 1;
    std::uint64_t width() const { return h / heads; }
    std::uint64_t affine() const { return 2 * h * h; }
    std::uint64_t head(std::uint64_t m, bool bias) const {
        // With width 2 over 3 positions and no bias: 15 scores + 18 softmax + 14 weighted sum = 47
        // nodes.
        return m * (1 + 2 * width()) + (bias ? m : 0) + 5 * m + 3 + width() * (1 + 2 * m);
    }
    std::uint64_t shared(std::uint64_t parameters) const {
        // The embedding term alone is 20 * 3 * 4 * 4 = 960 nodes at the default sizes.
        return parameters + t * n + 2 * edges + t * (n + 2 * edges) + 3 * t + 2 * n + 20 * t * n * h;
    }
    // l2-normalised rows of width w: 2 + 3w each.
    std::uint64_t normalize() const { return 2 + 3 * width(); }
    std::uint64_t key_summary(std::uint64_t rows) const {
        // With width 2 over 3 rows: 24 normalisation + 8 key sums + 28 products = 60 nodes.
        return rows * normalize() + width() * (1 + rows) + width() * width() * (1 + 2 * rows);
    }
    std::uint64_t linear_query() const {
        // With width 2 this is 8 + 1 + 5 + 1 + 12 = 27 nodes per query.
        return normalize() + 1 + (1 + 2 * width()) + 1 + width() * (2 + 2 * width());
    }
};

TEST(ProfileTapes, NodeCountsFollowTheRecordingOrder) {
    const CsrAdjacency graph = small_graph();
    for (std::uint64_t experts : {1u, 3u}) {
        // Three orders with experts 1 and 3, so both the single-gate and the multi-expert
        // recordings are counted.
        const Sizes z{4, 4, 3, 5, 2, 2, experts, 3};
        const TrainableGraphTransformerState s = small_state(z.heads, experts, z.orders, z.horizons);
        const std::uint64_t shared = z.shared(s.parameters.size());

        std::uint64_t routed = 0;
        for (int stage = 0; stage < 3; ++stage) {
            for (std::uint64_t t = 0; t < z.t; ++t)
                routed += z.n * ((1 + 2 * (t + 1)) * z.affine() + z.heads * z.head(t + 1, false));
            routed += z.t * z.n * ((1 + 2 * z.n) * z.affine() + z.heads * z.head(z.n, true));
            // The residual adds of the last stage are not counted here; only the last step's sum
            // is recorded, the n*h nodes added after the loop.
            if (stage < 2) routed += z.t * z.n * z.h;
        }
        routed += z.n * z.h;
        // Per node: two router blocks of width-h rows per expert, two softmaxes, then per horizon
        // step the expert terms of both mixtures.
        routed += z.n * (2 * experts * 2 * z.h + 2 * (5 * experts + 3) +
                         z.horizons * (2 + experts * (4 * z.h + 4) + 3));
        const ForwardPassOutputs moe = run_forward_pass(
            s, window_inputs(PaperGraphTransformerProfile::HeterogeneousMoe, kWindow, graph));
        EXPECT_EQ(moe.tape.size() - shared, routed) << "heterogeneous, E " << experts;

        std::uint64_t linear =
            z.n * ((1 + 2 * z.t) * z.affine() + z.heads * (z.key_summary(z.t) + z.linear_query()));
        for (std::uint64_t o = 0; o < z.orders; ++o)
            linear += z.n * z.h + 3 * z.n * z.affine() + z.heads * z.key_summary(z.n) +
                      z.n * z.heads * z.linear_query() + 1 + z.n * (z.affine() + 3 * z.h) + 1 +
                      2 * z.edges * z.h;
        linear += z.n * z.horizons * 2 * z.h;
        const ForwardPassOutputs high = run_forward_pass(
            s, window_inputs(PaperGraphTransformerProfile::EfficientHighOrder, kWindow, graph));
        EXPECT_EQ(high.tape.size() - shared, linear) << "high order, E " << experts;

        for (bool shift : {false, true}) {
            std::uint64_t graphon = z.n * ((1 + 2 * z.t) * z.affine() + z.heads * z.head(z.t, false));
            graphon += z.n * ((1 + 2 * z.n) * z.affine() + z.heads * z.head(z.n, true));
            // Ten nodes per (node, expert, neighbour, feature) edge sample, plus one node recorded
            // once.
            graphon += 1 + z.n * experts * z.n * z.h * 10;
            // Shift episodes double the per-expert input width.
            const std::uint64_t input = (shift ? 2 : 1) * z.h;
            graphon += z.n * (experts * input + experts * 2 * z.h + (shift ? 2 : 0) + 5 * experts + 3 +
                              z.horizons * (1 + experts * (input + 2 * z.h + 2)));
            const ForwardPassOutputs out = run_forward_pass(s, graphon_inputs(graph, shift, 0));
            EXPECT_EQ(out.tape.size() - shared, graphon) << "graphon, E " << experts << " shift " << shift;
        }
    }
}

TEST(ProfileTables, HostileSizesFailBeforeAllocating) {
    // 2^40 * 2^30 * 16 = 2^74 and 2^62 * 2^62 both overflow 64 bits, so both are rejected by
    // throwing.
    EXPECT_THROW(checked_node_table({1ull << 40, 1ull << 30, 16}), std::bad_alloc);
    EXPECT_THROW(checked_node_table({1ull << 62, 1ull << 62}), std::bad_alloc);
    EXPECT_EQ(checked_node_table({4, 3, 2}), 24u);
    // A zero factor yields 0 even next to a huge one.
    EXPECT_EQ(checked_node_table({0, 1ull << 62}), 0u);
}

} // namespace
} // namespace zandrel::st

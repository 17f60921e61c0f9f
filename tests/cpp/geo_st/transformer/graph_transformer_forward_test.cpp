/*
 * Checks the gated graph temporal forward pass against a plain-arithmetic reference and tests the
 * tape that records it. The tests cover the total node count and its order, the gated update and
 * graph messages, breadth-first distances, the spatial distance bias, and multi-head attention.
 * They also compare tape gradients with central differences. The graph-only recording, which keeps
 * structure without values, is exported as a scalar graph and evaluated and trained in float on
 * the metal backend. Shared fixtures come from forward_reference.h: small_state, small_graph and
 * the kWindow rows.
 */
#include "geo_st/transformer/forward/graph_transformer_forward.h"

#include "accelerator/kernels.h"
#include "forward_reference.h"
#include "geo_st/transformer/training/scalar_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

// Op codes read from TapeNode::op to check the recording order.
constexpr std::uint64_t C = 0, ADD = 2, MUL = 3, TANH = 5, SIG = 9;
using Matrix = std::vector<std::vector<double>>;

// Op codes of every tape node recorded from index from onward.
std::vector<std::uint64_t> ops_since(const Tape& tape, std::uint64_t from) {
    std::vector<std::uint64_t> ops;
    for (std::uint64_t i = from; i < tape.size(); ++i)
        ops.push_back(tape.nodes()[i].op);
    return ops;
}

using reference::kWindow;
using reference::sigmoid;
using reference::small_graph;
using reference::small_state;

ForwardPassInputs gated_inputs(const Matrix& rows, const CsrAdjacency& graph, bool graph_only = false) {
    ForwardPassInputs in =
        reference::window_inputs(PaperGraphTransformerProfile::GatedGraphTemporal, rows, graph);
    in.graph_only = graph_only;
    return in;
}

// The gated graph temporal forecast written out in plain arithmetic, [node][horizon step].
Matrix reference_forecast(const TrainableGraphTransformerState& s, const Matrix& rows, const CsrAdjacency& g,
                          std::uint64_t origin) {
    const std::vector<double>& th = s.parameters;
    const ParameterLayout L = s.layout();
    const std::size_t n_count = s.nodes, h = s.hidden;
    const auto affine = [&](std::size_t base, const std::vector<double>& x) {
        return reference::affine(th, base, h, x);
    };
    // Embeds the window and keeps each node's temporal representation at the last step only.
    const Matrix tn = reference::temporal_last_step(s, reference::input_embedding(s, rows, g, origin));
    Matrix out(n_count, std::vector<double>(s.horizons));
    for (std::size_t n = 0; n < n_count; ++n) {
        std::vector<double> agg(h, 0.0);
        // Sums the representations in row n of the CSR graph, weighted by the stored edge values.
        for (std::size_t e = g.indptr[n]; e < g.indptr[n + 1]; ++e)
            for (std::size_t d = 0; d < h; ++d)
                agg[d] += g.data[e] * tn[g.indices[e]][d];
        // Parameter block 10 maps the aggregate to the message.
        const auto msg = affine(L.start(10), agg);
        std::vector<double> r(h);
        for (std::size_t d = 0; d < h; ++d) {
            // Gate block 16 skips entry 0. Entries 1..h scale the message inside the reset gate,
            // and entries h+1..2h are the update biases.
            const double reset = sigmoid(tn[n][d] + th[L.start(16) + 1 + d] * msg[d]);
            const double update = sigmoid(msg[d] + th[L.start(16) + h + 1 + d]);
            // The update gate mixes the old representation with a tanh candidate built from the
            // reset-scaled message.
            r[d] = update * tn[n][d] + (1.0 - update) * std::tanh(tn[n][d] + reset * msg[d]);
        }
        for (std::size_t c = 0; c < s.horizons; ++c) {
            // Head block 30 holds, for each horizon step, h weights followed by a bias, so rows
            // are h + 1 apart.
            const std::size_t row = L.start(30) + (h + 1) * c;
            double acc = th[row + h];
            for (std::size_t d = 0; d < h; ++d)
                acc += th[row + d] * r[d];
            out[n][c] = acc;
        }
    }
    return out;
}

TEST(GraphTransformerForward, GatedProfileMatchesThePlainArithmetic) {
    // Head counts of 1, 2 and 4 each divide the hidden width of 4, so all must give the reference
    // result.
    for (std::uint64_t heads : {1u, 2u, 4u}) {
        const TrainableGraphTransformerState s = small_state(heads);
        const CsrAdjacency graph = small_graph();
        const ForwardPassOutputs out = run_forward_pass(s, gated_inputs(kWindow, graph));
        const Matrix expected = reference_forecast(s, kWindow, graph, 5);
        ASSERT_EQ(out.predictions.size(), 4u);
        // The gated profile fills no gate rows.
        EXPECT_TRUE(out.gate_rows.empty());
        ASSERT_EQ(out.node_representations.size(), 4u);
        for (std::size_t n = 0; n < 4; ++n) {
            ASSERT_EQ(out.predictions[n].size(), 2u);
            EXPECT_EQ(out.node_representations[n].size(), 4u);
            for (std::size_t c = 0; c < 2; ++c)
                EXPECT_NEAR(out.tape.value(out.predictions[n][c]), expected[n][c], 1e-12)
                    << "heads " << heads << " node " << n << " step " << c;
        }
        // The prediction matrix is [horizon step][node].
        const Matrix gathered = gather_tape_predictions(out.predictions, out.tape, 2, 4);
        ASSERT_EQ(gathered.size(), 2u);
        EXPECT_EQ(gathered[1][3], out.tape.value(out.predictions[3][1]));
    }
}

// With one row and no edges, every message reduces to its bias, and the pass must still match the
// reference.
TEST(GraphTransformerForward, SingleStepWindowAndEdgelessGraph) {
    const TrainableGraphTransformerState s = small_state();
    const CsrAdjacency empty = CsrAdjacency::make({0, 0, 0, 0, 0}, {}, {}, 4);
    const Matrix one = {kWindow[0]};
    const ForwardPassOutputs out = run_forward_pass(s, gated_inputs(one, empty));
    const Matrix expected = reference_forecast(s, one, empty, 5);
    for (std::size_t n = 0; n < 4; ++n)
        for (std::size_t c = 0; c < 2; ++c)
            EXPECT_NEAR(out.tape.value(out.predictions[n][c]), expected[n][c], 1e-12);
}

// Every node the pass records, counted from the sizes: parameters; window constants (every value of every
// row); graph and reverse-graph edge constants; neighbour sums; positions, sines and degree pairs; 20 nodes
// per embedded (t, n, d); then temporal attention, messages, gated updates and the head.
TEST(GraphTransformerForward, NodeCountFollowsTheRecordingOrder) {
    const TrainableGraphTransformerState s = small_state();
    const CsrAdjacency graph = small_graph();
    Matrix rows = kWindow;
    rows[1].push_back(2.5); // a value beyond the node count is still recorded
    const ForwardPassOutputs out = run_forward_pass(s, gated_inputs(rows, graph));
    const std::uint64_t n = 4, h = 4, t = 3, e = 5, heads = 2, horizons = 2, width = h / heads;
    const std::uint64_t reverse_edges = 5;
    // The parameters, the t*n window values plus the extra one, the e edge constants and the
    // reverse-graph edge constants.
    std::uint64_t expected = s.parameters.size() + (t * n + 1) + e + reverse_edges;
    expected += t * (n + 2 * e);            // a zero per node, mul and add per edge
    expected += t + 2 * t + 2 * n;          // tau, sines, degrees
    expected += 20 * t * n * h;             // input embedding
    const std::uint64_t affine = 2 * h * h; // one H -> H map
    const std::uint64_t head = t * (1 + 2 * width) + (5 * t + 3) + width * (1 + 2 * t);
    expected += n * (affine + 2 * t * affine + heads * head);
    expected += n * (1 + affine) + 2 * e * h; // messages
    expected += n * h * 15;                   // gated updates
    expected += n * horizons * 2 * h;         // direct head
    EXPECT_EQ(out.tape.size(), expected);
    // The window constants follow the parameters, row by row.
    EXPECT_EQ(out.tape.value(s.parameters.size() + 4 + 4), 2.5);
    EXPECT_EQ(out.tape.value(s.parameters.size() + 4 + 5), kWindow[2][0]);
}

// Changing entry 0 of gate block 16 must leave every prediction bit-identical, as in the
// reference, which starts reading that block at +1.
TEST(GraphTransformerForward, GateParameterZeroIsNeverRead) {
    TrainableGraphTransformerState s = small_state();
    const CsrAdjacency graph = small_graph();
    const ForwardPassOutputs before = run_forward_pass(s, gated_inputs(kWindow, graph));
    s.parameters[s.layout().start(16)] += 3.0;
    const ForwardPassOutputs after = run_forward_pass(s, gated_inputs(kWindow, graph));
    for (std::size_t n = 0; n < 4; ++n)
        for (std::size_t c = 0; c < 2; ++c)
            EXPECT_EQ(before.tape.value(before.predictions[n][c]), after.tape.value(after.predictions[n][c]));
}

// With every gate parameter zero, reset becomes sigmoid(Tn) and update becomes sigmoid(g), which
// gives the closed form checked below.
TEST(GraphTransformerForward, GatedUpdateWithZeroGates) {
    TrainableGraphTransformerState s = small_state();
    const ParameterLayout layout = s.layout();
    std::fill(s.parameters.begin() + layout.start(16), s.parameters.begin() + layout.end(16), 0.0);
    Tape tape;
    const NodeList p = tape.parameters(s.parameters, 0);
    const std::vector<double> tn = {0.5, -1.2, 0.0, 2.0}, g = {-0.3, 0.8, 1.5, -2.0};
    const NodeList tn_nodes = tape.constants(tn), g_nodes = tape.constants(g);
    const std::uint64_t from = tape.size();
    const NodeList r = gated_graph_update(tape, p, layout, tn_nodes, g_nodes);
    for (std::size_t d = 0; d < 4; ++d) {
        const double u = sigmoid(g[d]);
        EXPECT_NEAR(tape.value(r[d]), u * tn[d] + (1 - u) * std::tanh(tn[d] + sigmoid(tn[d]) * g[d]), 1e-15);
    }
    // One unit: reset, update, candidate, the constants 1 and -1, then u*Tn + (1 + -1*u)*c.
    const std::vector<std::uint64_t> unit = {MUL, ADD, SIG, ADD, SIG, MUL, ADD, TANH,
                                             C,   C,   MUL, MUL, ADD, MUL, ADD};
    std::vector<std::uint64_t> ops = ops_since(tape, from);
    ASSERT_EQ(ops.size(), 4 * unit.size());
    ops.resize(unit.size());
    EXPECT_EQ(ops, unit);
    // The final add of node 0 combines u*Tn on its left with the (1 - u)*candidate product on its
    // right.
    const TapeNode& last = tape.nodes()[r[0]];
    // Offset 4 is the second SIG of the unit, the update gate; offset 7 is the TANH candidate.
    EXPECT_EQ(tape.nodes()[last.a].a, from + 4);    // u
    EXPECT_EQ(tape.nodes()[last.a].b, tn_nodes[0]); // times Tn
    EXPECT_EQ(tape.nodes()[last.b].b, from + 7);    // times the candidate
}

// In the small graph node 3 has no row entries, so its message is the bias row alone.
TEST(GraphTransformerForward, MessagesOfANodeWithoutEdgesAreTheBiasRow) {
    const TrainableGraphTransformerState s = small_state();
    const ParameterLayout layout = s.layout();
    const CsrAdjacency graph = small_graph();
    Tape tape;
    const NodeList p = tape.parameters(s.parameters, 0);
    RowList tn(4);
    for (std::size_t n = 0; n < 4; ++n)
        tn[n] = tape.constants(std::vector<double>{0.1 * n, -0.2, 0.3, 0.05 * n});
    const NodeList edges = tape.constants(graph.data);
    const RowList g = gated_graph_messages(tape, p, layout, tn, graph, edges, 4, 4);
    // The 4x4 weight matrix fills the first 16 entries of block 10 (input k, output d at k*4 + d),
    // and the bias follows it.
    const std::uint64_t bias = layout.start(10) + 16;
    for (std::size_t d = 0; d < 4; ++d) {
        EXPECT_DOUBLE_EQ(tape.value(g[3][d]), s.parameters[bias + d]);
        // Node 2 averages nodes 0 and 3 with weights 0.5 each, then maps it.
        double expected = s.parameters[bias + d];
        for (std::size_t k = 0; k < 4; ++k)
            expected += s.parameters[layout.start(10) + k * 4 + d] *
                        (0.5 * tape.value(tn[0][k]) + 0.5 * tape.value(tn[3][k]));
        EXPECT_NEAR(tape.value(g[2][d]), expected, 1e-15);
    }
}

// On the chain 0 -> 1 -> 2, distances count hops along the edge direction, and every pair against
// that direction is unreachable.
TEST(GraphDistances, BreadthFirstHopsAlongEdgeDirection) {
    const DistanceTable chain =
        compute_graph_distances(CsrAdjacency::make({0, 1, 2, 2}, {1, 2}, {1.0, 1.0}, 3), 3);
    EXPECT_EQ(chain[0], (std::vector<std::uint64_t>{0, 1, 2}));
    // The unreachable sentinel equals 2^62 - 1.
    EXPECT_EQ(chain[2][0], 4611686018427387903u);
    EXPECT_EQ(chain[1][0], kUnreachableDistance);
    // Self-loops and repeated edges change nothing.
    const DistanceTable loops = compute_graph_distances(
        CsrAdjacency::make({0, 3, 5, 6}, {0, 1, 1, 2, 1, 2}, {1, 1, 1, 1, 1, 1}, 3), 3);
    EXPECT_EQ(loops, chain);
    const DistanceTable none = compute_graph_distances(CsrAdjacency::make({0, 0, 0}, {}, {}, 2), 2);
    EXPECT_EQ(none, (DistanceTable{{0, kUnreachableDistance}, {kUnreachableDistance, 0}}));
}

// With no edges, the self pair reads bias entry l11 (distance 0) and every other pair reads l11 +
// n.
TEST(GraphTransformerAttention, SpatialBiasReadsTheDistanceEntry) {
    const TrainableGraphTransformerState s = small_state();
    const ParameterLayout layout = s.layout();
    const std::uint64_t n = 4, l11 = layout.start(11);
    const CsrAdjacency empty = CsrAdjacency::make({0, 0, 0, 0, 0}, {}, {}, 4);
    Tape tape;
    const NodeList p = tape.parameters(s.parameters, 0);
    RowList tn(n);
    for (std::size_t a = 0; a < n; ++a)
        tn[a] = tape.constants(std::vector<double>{0.2 * a, -0.1, 0.4, 0.3 - 0.1 * a});
    const std::uint64_t from = tape.size();
    const RowList out =
        spatial_attention_with_distance_bias(tape, p, layout, 2, tn, compute_graph_distances(empty, n), n, 4);
    ASSERT_EQ(out.size(), n);
    // The bias adds are the only adds whose right operand is a distance-bias parameter node.
    std::vector<std::uint64_t> biases;
    for (std::uint64_t i = from; i < tape.size(); ++i) {
        const TapeNode& node = tape.nodes()[i];
        // Bias adds are recognised as ADDs whose right operand lies in l11..l11+n.
        if (node.op == ADD && node.b >= l11 && node.b <= l11 + n) biases.push_back(node.b);
    }
    std::vector<std::uint64_t> expected;
    // Expected order: for each query node, each of the 2 heads, each key node.
    for (std::uint64_t a = 0; a < n; ++a)
        for (int head = 0; head < 2; ++head)
            for (std::uint64_t b = 0; b < n; ++b)
                expected.push_back(a == b ? l11 : l11 + n);
    EXPECT_EQ(biases, expected);
}

// Dot-product scores are unscaled here. Softmax over two keys equals the sigmoid of the score
// difference, which the expected values use.
TEST(GraphTransformerAttention, HeadsAttendIndependently) {
    Tape tape;
    const NodeList q = tape.constants(std::vector<double>{1.0, 0.0, 0.5, -1.0});
    const RowList keys = {tape.constants(std::vector<double>{0.2, 0.4, 1.0, 0.0}),
                          tape.constants(std::vector<double>{-0.3, 0.1, 0.0, 2.0})};
    const RowList values = {tape.constants(std::vector<double>{1.0, 2.0, 3.0, 4.0}),
                            tape.constants(std::vector<double>{-1.0, 0.5, 0.0, 8.0})};
    const NodeList out = attend_heads(tape, 2, q, keys, values, nullptr);
    // Head 0 scores 0.2 and -0.3; head 1 scores 0.5 and -2.
    const double a0 = 1 / (1 + std::exp(-0.5)), a1 = 1 / (1 + std::exp(-2.5));
    const double expected[4] = {a0 * 1 + (1 - a0) * -1, a0 * 2 + (1 - a0) * 0.5, a1 * 3,
                                a1 * 4 + (1 - a1) * 8};
    for (int d = 0; d < 4; ++d)
        EXPECT_NEAR(tape.value(out[d]), expected[d], 1e-15);
    // One head over the full width.
    const NodeList whole = attend_heads(tape, 1, q, keys, values, nullptr);
    // At full width the scores add across heads: 0.2 + 0.5 = 0.7 and -0.3 - 2 = -2.3.
    const double w = 1 / (1 + std::exp(-(0.7 - -2.3)));
    EXPECT_NEAR(tape.value(whole[3]), w * 4 + (1 - w) * 8, 1e-15);
}

// Records sum over nodes and steps of (prediction - target)^2 after a pass; the loss is the last node.
NodeId record_squared_loss(ForwardPassOutputs& pass) {
    Tape& t = pass.tape;
    NodeId loss = t.constant(0.0);
    for (std::size_t n = 0; n < 4; ++n)
        for (std::size_t c = 0; c < 2; ++c) {
            // Adding -0.1*(n+c) forms prediction minus 0.1*(n+c), which is squared below.
            const NodeId target = t.constant(-0.1 * static_cast<double>(n + c));
            const NodeId diff = t.add(pass.predictions[n][c], target);
            loss = t.add(loss, t.mul(diff, diff));
        }
    return loss;
}

// The pass is stored in holder so its tape stays alive for the backward call.
double squared_loss(const TrainableGraphTransformerState& s, const CsrAdjacency& graph,
                    ForwardPassOutputs& holder) {
    holder = run_forward_pass(s, gated_inputs(kWindow, graph));
    return holder.tape.value(record_squared_loss(holder));
}

TEST(GraphTransformerForward, GradientsMatchCentralDifferences) {
    const TrainableGraphTransformerState s = small_state();
    const CsrAdjacency graph = small_graph();
    ForwardPassOutputs holder;
    squared_loss(s, graph, holder);
    // The reverse pass starts from the last node, the loss, and returns gradients only for the
    // parameter prefix of the tape.
    const std::vector<double> g = holder.tape.backward(holder.tape.size() - 1, s.parameters.size());
    const std::vector<double> fd =
        reference::central_differences(s, [&](const TrainableGraphTransformerState& m) {
            ForwardPassOutputs h;
            return squared_loss(m, graph, h);
        });
    std::size_t reached = 0;
    for (std::size_t i = 0; i < s.parameters.size(); ++i) {
        // The tolerance is relative with a floor of 1e-3 on |fd|, so near-zero gradients are
        // compared absolutely to 1e-8.
        EXPECT_NEAR(g[i], fd[i], 1e-5 * std::max(std::abs(fd[i]), 1e-3)) << "parameter " << i;
        reached += g[i] != 0.0;
    }
    // Exactly the parameters the profile reads: the input projection (32), time2vec (8), in-degree rows 1 and
    // 2 (8), out-degree rows 0 to 2 (12), map 0 of the query, key, value and graph maps (4 x 20), gate
    // weights and update biases (8) and the head (10).
    EXPECT_EQ(reached, 158u);
}

// A graph-only recording keeps the same node count and prediction ids but no values (the
// prediction reads 0.0). Evaluating it in float on the metal backend must agree with the double
// tape to 1e-5 relative.
TEST(GraphTransformerForward, GraphOnlyTapeEvaluatedByTheAccelerator) {
    const TrainableGraphTransformerState s = small_state();
    const CsrAdjacency graph = small_graph();
    const ForwardPassOutputs values = run_forward_pass(s, gated_inputs(kWindow, graph));
    const ForwardPassOutputs structure = run_forward_pass(s, gated_inputs(kWindow, graph, true));
    ASSERT_EQ(structure.tape.size(), values.tape.size());
    EXPECT_EQ(structure.predictions, values.predictions);
    EXPECT_EQ(structure.tape.value(structure.predictions[0][0]), 0.0);
    const ScalarGraph exported = export_scalar_graph(structure.tape);
    const accelerator::BackendSelection metal = accelerator::select_backend("metal");
    const std::vector<float> evaluated = accelerator::evaluate_scalar_graph(
        metal, exported.values, exported.opcodes, exported.lhs, exported.rhs);
    const Matrix f32 = gather_scalar_graph_predictions(structure.predictions, evaluated, 2, 4);
    const Matrix f64 = gather_tape_predictions(values.predictions, values.tape, 2, 4);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t n = 0; n < 4; ++n) {
            EXPECT_NE(f32[c][n], f64[c][n]); // it really ran in 32 bits
            EXPECT_NEAR(f32[c][n], f64[c][n], 1e-5 * std::max(1.0, std::abs(f64[c][n])));
        }
}

// The loss of the squared-loss tape recorded graph-only, trained by one accelerated step on the Metal device.
TEST(GraphTransformerForward, AcceleratedStepOnTheGraphOnlyForwardTape) {
    const TrainableGraphTransformerState s = small_state();
    const CsrAdjacency graph = small_graph();
    ForwardPassOutputs exact;
    const double loss64 = squared_loss(s, graph, exact);
    const std::vector<double> g = exact.tape.backward(exact.tape.size() - 1, s.parameters.size());

    ForwardPassOutputs structure = run_forward_pass(s, gated_inputs(kWindow, graph, true));
    const NodeId loss = record_squared_loss(structure);
    const Tape& t = structure.tape;
    std::vector<double> theta = s.parameters, m(theta.size(), 0.0), v(theta.size(), 0.0);
    const double lr = 0.01;
    // One step on the exported graph updates theta, m and v in place and returns the float loss.
    const double loss32 =
        run_scalar_graph_step(t, accelerator::select_backend("metal"), loss, theta, lr, 0.0, m, v, 1);
    EXPECT_NEAR(loss32, loss64, 1e-5 * loss64);
    // At the first step Adam moves each parameter by lr * g / (|g| + 1e-8); untouched ones come back rounded.
    for (std::size_t i = 0; i < theta.size(); ++i) {
        // Parameters round-trip through float, so untouched ones come back equal to their float
        // rounding.
        const double rounded = static_cast<float>(s.parameters[i]);
        if (g[i] == 0.0) {
            EXPECT_EQ(theta[i], rounded) << i;
        } else if (std::abs(g[i]) > 1e-4) {
            EXPECT_NEAR(theta[i], rounded - lr * (g[i] > 0 ? 1 : -1), 1e-6) << i;
            // After one step the first moment is 0.1*g, consistent with a decay of 0.9.
            EXPECT_NEAR(m[i], 0.1 * g[i], 1e-4 * std::abs(g[i])) << i;
        }
    }
}

// An empty window, rows shorter than the node count, a 3-node graph for a 4-node state, and a
// parameter vector one entry short must each raise std::logic_error.
TEST(GraphTransformerForward, BrokenPreconditionsAreInternalFaults) {
    const TrainableGraphTransformerState s = small_state();
    const CsrAdjacency graph = small_graph();
    const CsrAdjacency three = CsrAdjacency::make({0, 0, 0, 0}, {}, {}, 3);
    const Matrix short_rows = {{1.0, 2.0}};
    const std::vector<std::function<void()>> cases = {
        [&] { run_forward_pass(s, gated_inputs(Matrix{}, graph)); },
        [&] { run_forward_pass(s, gated_inputs(short_rows, graph)); },
        [&] { run_forward_pass(s, gated_inputs(kWindow, three)); },
        [&] {
            TrainableGraphTransformerState cut = s;
            cut.parameters.pop_back();
            run_forward_pass(cut, gated_inputs(kWindow, graph));
        },
    };
    for (const auto& call : cases)
        EXPECT_THROW(call(), std::logic_error);
}

} // namespace
} // namespace zandrel::st

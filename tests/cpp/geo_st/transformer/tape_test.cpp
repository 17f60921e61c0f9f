/*
 * Tests for Tape, which appends nodes (op, a, b, value) in order and hands back node ids as
 * positions in that list. The tests check primitive values and their guards, the exact node
 * sequence each composite builder appends, graph-only recording, the dropout hash, and
 * reverse-mode gradients against central differences. Most checks capture `from = t.size()` before
 * a call, and ops_since or expect_nodes then read only the nodes that call appended. Because ids
 * are positions, expected operands are written as offsets from `from`.
 */
#include "geo_st/transformer/forward/tape.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

// Numeric op codes compared against TapeNode::op; the values must match the numbering the tape
// itself stores.
constexpr std::uint64_t C = 0, P = 1, ADD = 2, MUL = 3, DIV = 4, TANH = 5, EXP = 6, SQRT = 7, SIN = 8,
                        SIG = 9, MAX = 10, SG = 11;

// One expected node; expect_nodes ignores a and b for C nodes and compares b only for the
// two-operand codes, so placeholder zeros there are never checked.
struct Rec {
    std::uint64_t op, a, b;
};

// The op codes appended since node `from`.
std::vector<std::uint64_t> ops_since(const Tape& tape, std::uint64_t from) {
    std::vector<std::uint64_t> ops;
    // A `from` at or past the end gives an empty list.
    for (std::uint64_t i = from; i < tape.size(); ++i)
        ops.push_back(tape.nodes()[i].op);
    return ops;
}

// The nodes from `from` on; with `whole` they must also be the last ones.
void expect_nodes(const Tape& tape, std::uint64_t from, const std::vector<Rec>& expected, bool whole = true) {
    // With whole the expected list must cover every node to the end; otherwise only a prefix is
    // checked, as the convolution test does while later outputs follow.
    if (whole) {
        ASSERT_EQ(tape.size() - from, expected.size());
    } else {
        ASSERT_GE(tape.size() - from, expected.size());
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const TapeNode& n = tape.nodes()[from + i];
        EXPECT_EQ(n.op, expected[i].op) << "node " << from + i;
        if (n.op != C) {
            EXPECT_EQ(n.a, expected[i].a) << "node " << from + i;
            if (n.op == ADD || n.op == MUL || n.op == DIV || n.op == MAX) {
                EXPECT_EQ(n.b, expected[i].b);
            }
        }
    }
}

// Only std::logic_error and its subclasses are caught, so any other exception still fails the
// test; callers compare against the sentinel rather than a message.
std::string fault_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "<no fault>";
}

// A non-positive or NaN divisor is replaced by 1e-12, so 3/0, 3/-3 and 3/NaN all give 3e12; sqrt
// of zero or a negative gives 1e-6; max drops a NaN operand on either side.
TEST(Tape, PrimitiveValuesAndGuards) {
    Tape t;
    const NodeId a = t.constant(3.0), z = t.constant(0.0), neg = t.constant(-3.0), nan = t.constant(NAN);
    struct Case {
        NodeId node;
        double expected;
    };
    const std::vector<Case> cases = {
        {t.add(a, neg), 0.0},
        {t.mul(a, neg), -9.0},
        {t.div(a, t.constant(2.0)), 1.5},
        {t.div(a, z), 3.0 / 1e-12},
        {t.div(a, neg), 3.0 / 1e-12},
        {t.div(a, nan), 3.0 / 1e-12},
        {t.sqrt(z), 1e-6},
        {t.sqrt(neg), 1e-6},
        {t.sqrt(t.constant(16.0)), 4.0},
        {t.tanh(a), std::tanh(3.0)},
        {t.exp(a), std::exp(3.0)},
        {t.sin(a), std::sin(3.0)},
        {t.sigmoid(a), 1.0 / (1.0 + std::exp(-3.0))},
        {t.max(a, neg), 3.0},
        {t.max(neg, a), 3.0},
        {t.max(nan, neg), -3.0},
        {t.max(neg, nan), -3.0},
        {t.stop_gradient(neg), -3.0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_DOUBLE_EQ(t.value(cases[i].node), cases[i].expected) << "case " << i;
    // Only when both operands are NaN does max yield NaN.
    EXPECT_TRUE(std::isnan(t.value(t.max(nan, nan))));
}

// parameters(values, offset) appends one P node per value; its a field is offset plus position,
// while the returned ids are plain node positions.
TEST(Tape, ParametersNumberNodesFromTheOffset) {
    Tape t;
    const std::vector<double> values = {0.5, -1.0, 2.0};
    const NodeList ids = t.parameters(values, 0);
    ASSERT_EQ(ids, (NodeList{0, 1, 2}));
    for (NodeId id : ids) {
        EXPECT_EQ(t.nodes()[id].op, P);
        EXPECT_EQ(t.nodes()[id].a, id);
        // On a fresh tape the ids start at 0, which is why an id can index values here.
        EXPECT_EQ(t.value(id), values[id]);
    }
    const NodeList shifted = t.parameters(values, 10);
    // The second call's nodes sit at ids 3..5, but their a fields run 10..12, so the offset shifts
    // only the parameter index.
    EXPECT_EQ(t.nodes()[shifted[2]].a, 12u);
}

TEST(Tape, CompositeNodeOrders) {
    Tape t;
    const NodeList x = t.parameters(std::vector<double>{1.0, 2.0, 3.0, 4.0, 5.0}, 0);

    std::uint64_t from = t.size();
    // Only three pairs are used, as many as the first list holds, though x has five. Trace: node 5
    // is the zero seed, then MUL(0,0) and ADD(5,6), and so on, giving 1+4+9.
    const NodeId d = t.dot(NodeList{x[0], x[1], x[2]}, x);
    expect_nodes(t, from,
                 {{C, 0, 0}, {MUL, 0, 0}, {ADD, 5, 6}, {MUL, 1, 1}, {ADD, 7, 8}, {MUL, 2, 2}, {ADD, 9, 10}});
    EXPECT_EQ(t.value(d), 1.0 + 4.0 + 9.0);

    from = t.size();
    // An empty first list still appends the zero seed, so the result is a valid node worth 0.
    const NodeId empty = t.dot(NodeList{}, x);
    EXPECT_EQ(ops_since(t, from), (std::vector<std::uint64_t>{C}));
    EXPECT_EQ(t.value(empty), 0.0);

    from = t.size();
    const NodeList sm = t.softmax(NodeList{x[0], x[1]});
    // max, -1, stop-gradient, shift, (add, exp) x2, 0, add x2, div x2
    const std::uint64_t m = from, minus = from + 1, held = from + 2, shift = from + 3;
    expect_nodes(t, from,
                 {{MAX, 0, 1},
                  {C, 0, 0},
                  {SG, m, 0},
                  {MUL, minus, held},
                  {ADD, 0, shift},
                  {EXP, from + 4, 0},
                  {ADD, 1, shift},
                  {EXP, from + 6, 0},
                  {C, 0, 0},
                  {ADD, from + 8, from + 5},
                  {ADD, from + 9, from + 7},
                  {DIV, from + 5, from + 10},
                  {DIV, from + 7, from + 10}});
    // Outputs are the DIV nodes, each dividing its exp node by the last ADD of the sum.
    EXPECT_EQ(sm, (NodeList{from + 11, from + 12}));

    from = t.size();
    t.l2_normalize(NodeList{x[0], x[1]});
    // Sum of squares seeded with a constant, one SQRT, then one DIV per element by that root.
    EXPECT_EQ(ops_since(t, from), (std::vector<std::uint64_t>{C, MUL, ADD, MUL, ADD, SQRT, DIV, DIV}));

    from = t.size();
    // The gains list is x itself with offset 1, so scales come from x[1], x[2] and shifts from
    // x[3], x[4].
    const NodeList ln = t.layer_norm(x, 1, NodeList{x[0], x[1]});
    const std::vector<std::uint64_t> ln_ops = {C,   C,   MUL,  ADD, MUL, ADD, // k, mean
                                               C,   C,   MUL,  ADD, MUL, MUL, ADD, C,   MUL, ADD, MUL, MUL,
                                               ADD,            // variance
                                               C,   ADD, SQRT, // sigma
                                               C,   MUL, ADD,  DIV, MUL, ADD, C,   MUL, ADD, DIV, MUL, ADD};
    EXPECT_EQ(ops_since(t, from), ln_ops);
    // Scale of feature j is gains[1 + j], shift gains[1 + 2 + j].
    EXPECT_EQ(t.nodes()[ln[0]].b, x[3]);
    EXPECT_EQ(t.nodes()[ln[1]].b, x[4]);

    from = t.size();
    const NodeList relu = t.relu(NodeList{x[0], x[1]});
    // Each element gets its own zero constant followed by MAX(element, constant).
    expect_nodes(t, from, {{C, 0, 0}, {MAX, x[0], from}, {C, 0, 0}, {MAX, x[1], from + 2}});
    EXPECT_EQ(relu, (NodeList{from + 1, from + 3}));

    from = t.size();
    // The running node starts at x[0] unscaled; each row's column-1 entry is multiplied by a
    // constant and added. The value check shows that constant to be 1/2: 1 + 2·0.5 + 4·0.5 = 4.
    const NodeId mean = t.column_mean(x[0], RowList{{x[0], x[1]}, {x[2], x[3]}}, 1, 2.0);
    expect_nodes(t, from,
                 {{C, 0, 0},
                  {MUL, x[1], from},
                  {ADD, x[0], from + 1},
                  {C, 0, 0},
                  {MUL, x[3], from + 3},
                  {ADD, from + 2, from + 4}});
    EXPECT_DOUBLE_EQ(t.value(mean), 1.0 + 2.0 / 2 + 4.0 / 2);

    from = t.size();
    // init is x[4] = 5, the mean node is x[2] = 3 and the column-0 entries are x[1] = 2 and x[3] =
    // 4.
    const NodeId var = t.column_variance(x[4], RowList{{x[1]}, {x[3]}}, 0, x[2], 2.0);
    EXPECT_EQ(ops_since(t, from),
              (std::vector<std::uint64_t>{C, MUL, ADD, MUL, C, MUL, ADD, C, MUL, ADD, MUL, C, MUL, ADD}));
    // 5 + ((2-3)^2 + (4-3)^2) / 2
    EXPECT_DOUBLE_EQ(t.value(var), 6.0);
}

// dilated_conv1d(params, offset, 2 inputs, 3 outputs, x, lo, hi) builds output i = bias_i + sum
// over k of w[k][i]·x_k for i in [lo, hi).
TEST(Tape, DilatedConvolutionIsAnInputMajorAffineMap) {
    // Two inputs, three outputs: weights w[k][i] at k*3 + i, bias at 6 + i.
    const std::vector<double> r = {1, 2, 3, 4, 5, 6, 0.5, -0.5, 0.25};
    Tape t;
    const NodeList params = t.parameters(r, 0);
    // The constants follow the nine parameters, so x holds ids 9 and 10.
    const NodeList x = t.constants(std::vector<double>{10.0, -1.0});
    const std::uint64_t from = t.size();
    const NodeList out = t.dilated_conv1d(params, 0, 2, 3, x, 0, 3);
    ASSERT_EQ(out.size(), 3u);
    // Output 0 works out as 0.5 + 1·10 + 4·(-1) = 6.5.
    const double expected[] = {0.5 + 1 * 10 - 4, -0.5 + 2 * 10 - 5, 0.25 + 3 * 10 - 6};
    for (int i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(t.value(out[i]), expected[i]);
    // Output 0 starts from its bias node and adds (w[k][0] * x_k) in k order.
    expect_nodes(t, from, {{MUL, 0, x[0]}, {ADD, 6, from}, {MUL, 3, x[1]}, {ADD, from + 1, from + 2}}, false);
    EXPECT_EQ(out[0], from + 3);
    // A sub-range of outputs and an index beyond r.
    const NodeList tail = t.dilated_conv1d(params, 0, 2, 3, x, 2, 3);
    EXPECT_DOUBLE_EQ(t.value(tail[0]), expected[2]);
    // With offset 1 the last bias index is 1 + 6 + 2 = 9, past the nine parameters, so the call
    // must throw.
    EXPECT_NE(fault_text([&] { t.dilated_conv1d(params, 1, 2, 3, x, 0, 3); }), "<no fault>");
    // With 2^63 outputs, k·outputs for k = 1 no longer fits in 64 bits; the call must throw rather
    // than index with a wrapped value.
    EXPECT_NE(fault_text([&] { t.dilated_conv1d(params, 0, 2, std::uint64_t{1} << 63, x, 0, 1); }),
              "<no fault>");
}

TEST(Tape, VectorMaps) {
    Tape t;
    const NodeList x = t.parameters(std::vector<double>{-1.0, 2.0, 3.0, 4.0, 5.0}, 0);
    std::uint64_t from = t.size();
    // Pairs run only to the shorter list, three here, with one ADD each; sum[2] = x[2] + x[2] = 6.
    const NodeList sum = t.add_elementwise(x, NodeList{x[0], x[1], x[2]});
    EXPECT_EQ(t.size() - from, 3u);
    EXPECT_EQ(sum.size(), 3u);
    EXPECT_EQ(t.value(sum[2]), 6.0);

    from = t.size();
    const NodeList r = t.relu_all(NodeList{x[0]});
    expect_nodes(t, from, {{C, 0, 0}, {MAX, x[0], from}});
    EXPECT_EQ(r, (NodeList{from + 1}));
    EXPECT_EQ(t.value(r[0]), 0.0);

    NodeList in_place = {x[1], x[0]};
    // The list entries are replaced by relu nodes in place, so the order of the list is kept:
    // max(2,0) and max(-1,0).
    t.relu_all_in_place(in_place);
    EXPECT_EQ(t.value(in_place[0]), 2.0);
    EXPECT_EQ(t.value(in_place[1]), 0.0);

    from = t.size();
    EXPECT_TRUE(t.add_elementwise(NodeList{}, x).empty());
    EXPECT_TRUE(t.relu_all(NodeList{}).empty());
    EXPECT_TRUE(t.stop_gradient_all(NodeList{}).empty());
    EXPECT_TRUE(t.constants(std::vector<double>{}).empty());
    // None of the empty-input calls appends a node.
    EXPECT_EQ(t.size(), from);

    const NodeList sg = t.stop_gradient_all(NodeList{x[3], x[4]});
    EXPECT_EQ(t.value(sg[0]), 4.0);
    EXPECT_EQ(t.nodes()[sg[1]].a, x[4]);

    // Only rows [1, 3) are added: 2 + 5 = 7 and 3 + (-1) = 2.
    const RowList rows = t.add_rows(RowList{{x[0]}, {x[1]}, {x[2]}}, RowList{{x[3]}, {x[4]}, {x[0]}}, 1, 3);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(t.value(rows[0][0]), 7.0);
    EXPECT_EQ(t.value(rows[1][0]), 2.0);
    const RowList sel =
        t.add_selected_rows({RowList{}, RowList{{x[1]}}}, {RowList{}, RowList{{x[2]}}}, 1, 0, 1);
    EXPECT_EQ(t.value(sel[0][0]), 5.0);

    const NodeList f32 = t.constants_f32(std::vector<float>{0.1f});
    // The float is widened, so the value is the float nearest 0.1, not the double 0.1.
    EXPECT_EQ(t.value(f32[0]), static_cast<double>(0.1f));
    // Index 1 selects the second row of each outer entry: {2, 3} and {5}.
    const RowList picked = t.constants_f32({{{1.0f}, {2.0f, 3.0f}}, {{4.0f}, {5.0f}}}, 1);
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].size(), 2u);
    EXPECT_EQ(t.value(picked[1][0]), 5.0);

    // The column range is half-open [lo, hi); lo == hi gives empty rows, while hi past a row's
    // length or lo > hi throws.
    const RowList sliced = slice_rows(RowList{{1, 2, 3}, {4, 5, 6}}, 1, 3);
    EXPECT_EQ(sliced, (RowList{{2, 3}, {5, 6}}));
    EXPECT_EQ(slice_rows(RowList{{1, 2}}, 1, 1), (RowList{{}}));
    EXPECT_NE(fault_text([] { slice_rows(RowList{{1, 2}}, 0, 3); }), "<no fault>");
    EXPECT_NE(fault_text([] { slice_rows(RowList{{1, 2}}, 2, 1); }), "<no fault>");
    // Entry 1 is taken from each outer list.
    EXPECT_EQ(select_row_entries({RowList{{1}, {2}}, RowList{{3}, {4}}}, 1), (RowList{{2}, {4}}));
}

TEST(Tape, GraphOnlyRecordsTheSameNodesWithZeroValues) {
    // The same builder calls run on both tapes so node lists can be compared one for one.
    Tape values, graph(true);
    for (Tape* t : {&values, &graph}) {
        const NodeList p = t->parameters(std::vector<double>{2.0, 3.0, 0.5, -1.0}, 0);
        t->softmax(p);
        t->stop_gradient_all(p);
        t->layer_norm(p, 0, NodeList{p[0], p[1]});
        t->dropout(p[0], 3, 4, true, 0.0);
    }
    ASSERT_EQ(values.size(), graph.size());
    for (std::uint64_t i = 0; i < values.size(); ++i) {
        const TapeNode &v = values.nodes()[i], &g = graph.nodes()[i];
        EXPECT_EQ(v.op, g.op);
        EXPECT_EQ(v.a, g.a);
        EXPECT_EQ(v.b, g.b);
        // Only constant and parameter nodes keep their values on a graph-only tape; every computed
        // node holds 0.
        if (g.op == C || g.op == P)
            EXPECT_EQ(g.value, v.value);
        else
            EXPECT_EQ(g.value, 0.0) << "node " << i;
    }
    EXPECT_TRUE(graph.graph_only());
    // Operands are not checked on a graph-only tape; a value tape refuses them.
    EXPECT_NO_THROW(graph.add(1000, 2000));
    // Node 1000 is beyond this tape's size.
    EXPECT_NE(fault_text([&] { values.add(1000, 0); }), "<no fault>");
}

TEST(Tape, SoftmaxEdgeCases) {
    Tape t;
    const NodeList one = t.softmax(NodeList{t.constant(-7.0)});
    // A single logit gives exactly 1 because exp(0)/exp(0).
    EXPECT_EQ(t.value(one[0]), 1.0);
    const NodeList big = t.softmax(t.parameters(std::vector<double>{1000.0, 1000.0}, 0));
    // Without the max shift, exp(1000) would overflow to infinity and the ratio would be NaN; with
    // it each term is exp(0), giving exactly 0.5.
    EXPECT_EQ(t.value(big[0]), 0.5);
    EXPECT_EQ(t.value(big[1]), 0.5);
    EXPECT_EQ(fault_text([&] { t.softmax(NodeList{}); }), "tape: softmax requires at least one logit");
}

TEST(Tape, DropoutHashAndScaling) {
    // The hash worked by hand for seed 0, counter 1: h = gamma, then the three xorshift steps.
    std::uint64_t h = 0x9e3779b97f4a7c15ull;
    h ^= h << 13;
    h ^= h >> 7;
    h ^= h << 17;
    const std::uint64_t rem = h % 10000;
    // The element is kept while rate ≤ rem/10000 and dropped one step above that, which pins the
    // comparison at the threshold.
    EXPECT_TRUE(dropout_keeps(0, 1, static_cast<double>(rem) / 10000.0));
    EXPECT_FALSE(dropout_keeps(0, 1, static_cast<double>(rem + 1) / 10000.0));
    for (std::uint64_t counter = 0; counter < 500; ++counter) {
        // Rates of zero, below zero or NaN always keep, and rates of 1 or more always drop, over
        // many seeds and counters.
        EXPECT_TRUE(dropout_keeps(counter * 31, counter, 0.0));
        EXPECT_TRUE(dropout_keeps(counter * 31, counter, -0.5));
        EXPECT_TRUE(dropout_keeps(counter * 31, counter, NAN));
        EXPECT_FALSE(dropout_keeps(counter * 31, counter, 1.0));
        EXPECT_FALSE(dropout_keeps(counter * 31, counter, 1e30));
    }
    int dropped = 0;
    for (std::uint64_t counter = 0; counter < 10000; ++counter)
        dropped += dropout_keeps(42, counter, 0.1) ? 0 : 1;
    // About 10% of 10000 elements should drop at rate 0.1; the bounds allow ±200.
    EXPECT_GT(dropped, 800);
    EXPECT_LT(dropped, 1200);

    Tape t;
    const NodeId x = t.constant(2.0);
    const std::uint64_t before = t.size();
    // Outside training, dropout returns its input node and appends nothing.
    EXPECT_EQ(t.dropout(x, 1, 2, false, 0.5), x);
    EXPECT_EQ(t.size(), before);
    const NodeId kept = t.dropout(x, 0, 1, true, 0.0);
    // A kept element is one scale constant and one MUL; a dropped one is a single zero constant.
    EXPECT_EQ(ops_since(t, before), (std::vector<std::uint64_t>{C, MUL}));
    EXPECT_EQ(t.value(kept), 2.0);
    const std::uint64_t mid = t.size();
    const NodeId gone = t.dropout(x, 0, 1, true, 1.0);
    EXPECT_EQ(ops_since(t, mid), (std::vector<std::uint64_t>{C}));
    EXPECT_EQ(t.value(gone), 0.0);
    // Find a kept element at rate 0.1 and check its 1/(1 - 0.1) scale.
    std::uint64_t counter = 0;
    while (!dropout_keeps(9, counter, 0.1))
        ++counter;
    // The scale is 1/(1 - 0.1), which as a double is 1.1111111111111112.
    EXPECT_EQ(t.value(t.dropout(x, 9, counter, true, 0.1)), 2.0 * 1.1111111111111112);
}

TEST(Tape, ReverseRulesAndGuards) {
    // f = div(a, b) with b = 0 and b = -3: both use d = 1e-12.
    for (double b : {0.0, -3.0}) {
        Tape t;
        const NodeList p = t.parameters(std::vector<double>{2.0, b}, 0);
        const NodeId y = t.div(p[0], p[1]);
        EXPECT_EQ(t.value(y), 2.0 / 1e-12);
        // backward(output, n) returns n gradients indexed by each P node's parameter index. The
        // guarded divisor d = 1e-12 is used in the derivatives too: 1/d for a, and -a/d² for b.
        const std::vector<double> g = t.backward(y, 2);
        EXPECT_EQ(g[0], 1.0 / 1e-12);
        EXPECT_EQ(g[1], -2.0 / (1e-12 * 1e-12));
    }
    {
        Tape t;
        const NodeId p = t.parameter(0, -4.0);
        const std::vector<double> g = t.backward(t.sqrt(p), 1);
        // The derivative uses the guarded root 1e-6: 1/(2·1e-6).
        EXPECT_DOUBLE_EQ(g[0], 1.0 / 2e-6);
    }
    {
        // Ties and NaN in max.
        Tape t;
        const NodeList p = t.parameters(std::vector<double>{1.0, 1.0, NAN}, 0);
        // On a tie the whole gradient goes to the left operand.
        EXPECT_EQ(t.backward(t.max(p[0], p[1]), 3), (std::vector<double>{1.0, 0.0, 0.0}));
        const NodeId nan_left = t.max(p[2], p[0]);
        EXPECT_EQ(t.value(nan_left), 1.0);
        // The NaN operand loses in either position, so the gradient goes to the finite operand.
        EXPECT_EQ(t.backward(nan_left, 3)[0], 1.0);
        const std::vector<double> right = t.backward(t.max(p[0], p[2]), 3);
        EXPECT_EQ(right[0], 0.0);
        EXPECT_EQ(right[2], 1.0);
    }
    {
        // No gradient through the stop-gradient copy or the softmax maximum; several nodes of one parameter
        // add.
        Tape t;
        const NodeId a = t.parameter(0, 0.3), a2 = t.parameter(0, 0.3), b = t.parameter(1, 0.7);
        const NodeId y = t.add(t.mul(a, a2), t.stop_gradient(b));
        const std::vector<double> g = t.backward(y, 2);
        // Both P nodes carry parameter index 0, so their gradients add: 0.3 + 0.3.
        EXPECT_DOUBLE_EQ(g[0], 0.6);
        EXPECT_EQ(g[1], 0.0);
        const NodeList sm = t.softmax(NodeList{b});
        // A one-logit softmax is constant 1, and the max path is stopped, so every gradient is
        // zero.
        EXPECT_EQ(t.backward(sm[0], 2), (std::vector<double>{0.0, 0.0}));
    }
    {
        Tape t;
        const NodeId p = t.parameter(0, 0.5);
        const NodeId c = t.constant(3.0);
        const NodeId y = t.mul(c, c);
        t.mul(p, y); // recorded after the output: contributes nothing
        EXPECT_EQ(t.backward(y, 4), (std::vector<double>(4, 0.0)));
        // An output id equal to size() is past the tape, and a zero-length gradient cannot hold
        // parameter 0; both throw.
        EXPECT_NE(fault_text([&] { t.backward(t.size(), 1); }), "<no fault>");
        EXPECT_NE(fault_text([&] { t.backward(p, 0); }), "<no fault>");
    }
    {
        Tape graph(true);
        const NodeId p = graph.parameter(0, 1.0);
        // A graph-only tape holds no computed values, so backward throws.
        EXPECT_NE(fault_text([&] { graph.backward(p, 1); }), "<no fault>");
    }
}

TEST(Tape, LayerNormAndL2EdgeCases) {
    Tape t;
    const NodeList g = t.parameters(std::vector<double>{2.0, 0.75}, 0);
    const NodeList single = t.layer_norm(g, 0, NodeList{t.constant(5.0)});
    // With one feature the centred value is 0, so the output is just the shift g[1] = 0.75.
    EXPECT_EQ(t.value(single[0]), 0.75);
    const NodeList zeros = t.l2_normalize(NodeList{t.constant(0.0), t.constant(0.0)});
    EXPECT_EQ(t.value(zeros[0]), 0.0);
    EXPECT_EQ(t.value(zeros[1]), 0.0);
    // The divisor of an all-zero row is sqrt(1e-12) = 1e-6.
    EXPECT_DOUBLE_EQ(t.value(t.nodes()[zeros[0]].b), 1e-6);
    const NodeList unit = t.l2_normalize(NodeList{t.constant(3.0), t.constant(4.0)});
    // The 3-4-5 row has norm 5, giving 0.6 and 0.8.
    EXPECT_NEAR(t.value(unit[0]), 0.6, 1e-12);
    EXPECT_NEAR(t.value(unit[1]), 0.8, 1e-12);
}

TEST(Tape, NormalizedDotScores) {
    Tape t;
    const RowList keys = {t.constants(std::vector<double>{3.0, 4.0}),
                          t.constants(std::vector<double>{0.0, 2.0})};
    const RowList values = {t.constants(std::vector<double>{1.0, 2.0}),
                            t.constants(std::vector<double>{5.0, 7.0})};
    // Keys are L2-normalised per row. sums[q] adds column q of the normalised keys over rows: 0.6
    // + 0 and 0.8 + 1. products[q][i] adds normalised key q times value i over rows.
    const NormalizedDotScores s = t.normalized_dot_scores(keys, values);
    EXPECT_EQ(s.rows, 2u);
    ASSERT_EQ(s.sums.size(), 2u);
    // Normalised keys: (0.6, 0.8) and (0, 1).
    EXPECT_NEAR(t.value(s.sums[0]), 0.6, 1e-12);
    EXPECT_NEAR(t.value(s.sums[1]), 1.8, 1e-12);
    const double m[2][2] = {{0.6 * 1, 0.6 * 2}, {0.8 * 1 + 5, 0.8 * 2 + 7}};
    for (int q = 0; q < 2; ++q)
        for (int i = 0; i < 2; ++i)
            EXPECT_NEAR(t.value(s.products[q][i]), m[q][i], 1e-12);
    // With no key rows, rows is 0 and no sums are built.
    const NormalizedDotScores none = t.normalized_dot_scores(RowList{}, values);
    EXPECT_TRUE(none.sums.empty());
    EXPECT_EQ(none.rows, 0u);
}

// loss = sum_j w_j * (layer_norm(softmax(affine(x)))_j / (1 + tanh/sigmoid/sin/exp terms)), parameters
// spread over an affine map, the layer norm gains and a divisor.
NodeId composite(Tape& t, const std::vector<double>& theta) {
    // Every perturbed run rebuilds the whole graph on a fresh tape, so node ids and values are
    // never shared between runs.
    const NodeList p = t.parameters(theta, 0);
    const NodeList x = t.constants(std::vector<double>{0.3, -0.8});
    const NodeList h = t.dilated_conv1d(p, 0, 2, 3, x, 0, 3); // parameters 0..8
    const NodeList s = t.softmax(h);
    const NodeList n = t.layer_norm(p, 9, s); // parameters 9..14
    NodeId acc = t.constant(0.0);
    // sigmoid + exp is always positive, so the division guard never fires and the function stays
    // smooth for the difference check.
    const NodeId denom = t.add(t.sigmoid(p[15]), t.exp(t.mul(p[16], p[16])));
    for (std::size_t j = 0; j < n.size(); ++j) {
        const NodeId term = t.div(t.add(t.tanh(n[j]), t.sin(t.mul(n[j], p[15]))), denom);
        acc = t.add(acc, term);
    }
    const NodeList u = t.l2_normalize(NodeList{p[16], p[0]});
    // The chosen theta keeps p[1] = 0.9 well above p[2] = -0.4, so max has no tie, and the sqrt
    // argument stays positive, so the sqrt guard never fires.
    acc = t.add(acc, t.sqrt(t.add(t.mul(u[0], u[0]), t.max(p[1], p[2]))));
    return acc;
}

TEST(Tape, GradientsMatchCentralDifferences) {
    const std::vector<double> theta = {0.2, 0.9, -0.4, 0.5, -0.3, 0.8, 0.1, -0.2, 0.05,
                                       1.1, 0.9, 1.3,  0.1, -0.2, 0.3, 0.7, -0.6};
    Tape t;
    const NodeId out = composite(t, theta);
    const std::vector<double> g = t.backward(out, theta.size());
    // The central-difference error shrinks with step², far inside the 1e-6 tolerance.
    const double step = 1e-6;
    for (std::size_t i = 0; i < theta.size(); ++i) {
        std::vector<double> up = theta, down = theta;
        up[i] += step;
        down[i] -= step;
        Tape tu, td;
        const double fu = tu.value(composite(tu, up));
        const double fd = td.value(composite(td, down));
        EXPECT_NEAR(g[i], (fu - fd) / (2 * step), 1e-6) << "parameter " << i;
    }
}

} // namespace
} // namespace zandrel::st

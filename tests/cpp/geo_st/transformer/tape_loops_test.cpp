/*
 * Tests for the Tape's loop helpers, each of which records a whole layer at once. They cover
 * dilated convolution, dense layers in row and column form, attention scores and mixing, per-head
 * normalised scores, and position, sine and degree encodings. Each case checks values and, through
 * ops_since, the exact run of opcodes or the node count recorded, so extra or reordered nodes
 * fail. Degenerate arguments must return existing node ids or an empty list without growing the
 * tape. Out-of-range arguments must throw std::logic_error.
 */
#include "geo_st/transformer/forward/tape.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

// These are the opcode numbers of constant, add and mul, the same ones the scalar-graph export
// writes.
constexpr std::uint64_t C = 0, ADD = 2, MUL = 3;

std::vector<std::uint64_t> ops_since(const Tape& tape, std::uint64_t from) {
    std::vector<std::uint64_t> ops;
    for (std::uint64_t i = from; i < tape.size(); ++i)
        ops.push_back(tape.nodes()[i].op);
    return ops;
}

std::vector<double> values_of(const Tape& tape, const NodeList& nodes) {
    std::vector<double> out;
    for (NodeId n : nodes)
        out.push_back(tape.value(n));
    return out;
}

// Only logic_error counts as a fault; any other exception escapes and fails the test.
bool faults(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::logic_error&) {
        return true;
    }
    return false;
}

TEST(TapeAffineLoops, ColumnMajorExampleAndEmptyTaps) {
    Tape t;
    const NodeList x = t.parameters(std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}, 0);
    const NodeList w = t.constants(std::vector<double>{0.5, -2.0});
    std::uint64_t from = t.size();
    // Each of the 3 outputs adds 2 taps, each recorded as one mul and one add, for 12 nodes.
    // Output 0 is 7 + 1 * 0.5 + 4 * -2 = -0.5.
    const NodeList out = t.dilated_conv1d(x, 0, 2, 3, w, 0, 3);
    EXPECT_EQ(t.size() - from, 12u);
    EXPECT_EQ(ops_since(t, from),
              (std::vector<std::uint64_t>{MUL, ADD, MUL, ADD, MUL, ADD, MUL, ADD, MUL, ADD, MUL, ADD}));
    for (std::uint64_t j = 0; j < 3; ++j) // x[6 + j] + x[j] w0 + x[3 + j] w1
        EXPECT_EQ(t.value(out[j]), (7.0 + j) + (1.0 + j) * 0.5 + (4.0 + j) * -2.0);
    from = t.size();
    // With a 0 in the third argument the result is inputs 0-2. With no taps it is inputs 6-8.
    // Neither call records a node.
    EXPECT_EQ(t.dilated_conv1d(x, 0, 0, 3, w, 0, 3), (NodeList{0, 1, 2}));
    EXPECT_EQ(t.dilated_conv1d(x, 0, 2, 3, NodeList{}, 0, 3), (NodeList{6, 7, 8}));
    EXPECT_EQ(t.size(), from);
}

TEST(TapeAffineLoops, RowFormsOfTheSquareLayer) {
    Tape t;
    // A 2 -> 2 layer at offset 1: weights w[k][j] at 1 + 2k + j, biases at 5 + j.
    const NodeList p = t.parameters(std::vector<double>{9, 1, 2, 3, 4, 0.5, -0.5}, 0);
    const RowList rows = {t.constants(std::vector<double>{1, 1}), t.constants(std::vector<double>{2, -1})};
    // Output j = bias_j + sum over k of row[k] w[k][j]. For row {1, 1}: 0.5 + 1 * 1 + 1 * 3 = 4.5.
    const RowList dense = t.dense_rows(p, 1, 2, rows);
    ASSERT_EQ(dense.size(), 2u);
    EXPECT_EQ(values_of(t, dense[0]), (std::vector<double>{0.5 + 1 + 3, -0.5 + 2 + 4}));
    EXPECT_EQ(values_of(t, dense[1]), (std::vector<double>{0.5 + 2 - 3, -0.5 + 4 - 4}));

    // Entry 1 of steps 0 and 1 (inclusive); a reversed range is empty; lo = hi is one step.
    const std::vector<RowList> steps = {{rows[0], rows[1]}, {rows[1], rows[0]}};
    // steps[0][1] is rows[1] and steps[1][1] is rows[0], so the window comes out as dense in
    // reverse.
    const RowList window = t.dense_window_rows(p, 1, 2, steps, 1, 0, 1);
    ASSERT_EQ(window.size(), 2u);
    EXPECT_EQ(values_of(t, window[0]), values_of(t, dense[1]));
    EXPECT_EQ(values_of(t, window[1]), values_of(t, dense[0]));
    const std::uint64_t from = t.size();
    EXPECT_TRUE(t.dense_window_rows(p, 1, 2, steps, 1, 1, 0).empty());
    EXPECT_EQ(t.size(), from);
    EXPECT_EQ(t.dense_window_rows(p, 1, 2, steps, 0, 1, 1).size(), 1u);

    // Row-major: output i reads its n weights at o + i (n + 1), then its bias.
    const NodeList major = t.dense_row_major(p, 1, 2, rows, 1, 0, 2);
    EXPECT_EQ(values_of(t, major), (std::vector<double>{3 + 1 * 2 + 2 * -1, -0.5 + 4 * 2 + 0.5 * -1}));
    const std::uint64_t before = t.size();
    // With n = 0, each output is just its bias node at 2 + i, already on the tape.
    EXPECT_EQ(t.dense_row_major(p, 2, 0, rows, 0, 0, 3), (NodeList{2, 3, 4}));
    EXPECT_EQ(t.size(), before);
    EXPECT_TRUE(faults([&] { t.dense_row_major(p, 1, 3, rows, 0, 0, 1); })); // input narrower than n
    EXPECT_TRUE(faults([&] { t.dense_row_major(p, 1, 2, rows, 0, 0, 3); })); // past the parameters
}

TEST(TapeAttentionLoops, ScoresMixingAndHeads) {
    Tape t;
    const NodeList p = t.parameters(std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5}, 0);
    const NodeList q = t.constants(std::vector<double>{1, 2, 3});
    const RowList keys = {t.constants(std::vector<double>{1, 0, 1}),
                          t.constants(std::vector<double>{0, 1, -1})};
    std::uint64_t from = t.size();
    // The slice is channels 1-2 of q, {2, 3}. Key 0 gives 0 * 2 + 1 * 3 = 3 and key 1 gives 2 - 3
    // = -1. Each score starts from a fresh zero constant.
    const NodeList scores = t.slice_dot_scores(q, 1, 3, keys);
    EXPECT_EQ(ops_since(t, from), (std::vector<std::uint64_t>{C, MUL, ADD, MUL, ADD, C, MUL, ADD, MUL, ADD}));
    EXPECT_EQ(values_of(t, scores), (std::vector<double>{3, -1}));
    from = t.size();
    // An empty slice still yields one zero constant per key.
    EXPECT_EQ(values_of(t, t.slice_dot_scores(q, 2, 2, keys)), (std::vector<double>{0, 0}));
    EXPECT_EQ(ops_since(t, from), (std::vector<std::uint64_t>{C, C}));

    // Channel 0 only: 1 * 1 + 0.5 = 1.5 and 0 * 1 + 0.1 = 0.1.
    const NodeList biased = t.biased_slice_dot_scores(q, 0, 1, {{keys[0], p[4]}, {keys[1], p[0]}});
    EXPECT_EQ(values_of(t, biased), (std::vector<double>{1.5, 0.1}));

    // Distances 0 and 9 with cap 4 read base + 0 and base + 4.
    const std::vector<std::vector<std::uint64_t>> dist = {{0, 9}, {1, 0}};
    from = t.size();
    // Row 0 of dist is used. Key 0 scores 1 + 3 = 4 plus p[0] = 4.1, and key 1 scores 2 - 3 = -1
    // plus p[4] = -0.5. Each key records a constant, 3 mul-add pairs and a final bias add whose b
    // operand is the parameter.
    const NodeList distance = t.distance_biased_dot_scores(q, 0, 3, keys, dist, 0, 4, p, 0, 0, 2);
    EXPECT_EQ(t.nodes()[distance[0]].b, p[0]);
    EXPECT_EQ(t.nodes()[distance[1]].b, p[4]);
    EXPECT_EQ(values_of(t, distance), (std::vector<double>{4.1, -0.5}));
    EXPECT_EQ(t.size() - from, 2 * (1 + 2 * 3 + 1));

    // Three weights over two value rows sum two terms; no weights give fresh zeros.
    const NodeList w = t.constants(std::vector<double>{0.25, 0.75, 10.0});
    from = t.size();
    // The third weight has no row and is ignored. Channel 2 is 0.25 * 1 + 0.75 * -1 = -0.5. Each
    // channel records one constant and two mul-add pairs.
    const NodeList mixed = t.weighted_sum_rows(w, keys, 0, 3);
    EXPECT_EQ(values_of(t, mixed), (std::vector<double>{0.25, 0.75, 0.25 - 0.75}));
    EXPECT_EQ(t.size() - from, 3 * (1 + 2 * 2));
    EXPECT_EQ(t.nodes()[from + 1].a, w[0]); // the weight is the left operand
    const NodeList zeros = t.weighted_sum_rows(NodeList{}, keys, 0, 2);
    EXPECT_EQ(ops_since(t, zeros[0]), (std::vector<std::uint64_t>{C, C}));

    // Two heads over width 4 cover channels 0..2 and 2..4, each with its own normalised scores.
    const RowList a = {t.constants(std::vector<double>{3, 4, 1, 0}),
                       t.constants(std::vector<double>{0, 2, 2, 1})};
    // Each row's head slice is scaled to unit length and summed across rows per channel. Head 0
    // turns {3, 4} into {0.6, 0.8} and {0, 2} into {0, 1}.
    const auto heads = t.head_normalized_scores(4, 2, a, a, 0, 2);
    ASSERT_EQ(heads.size(), 2u);
    ASSERT_EQ(heads[0].sums.size(), 2u);
    EXPECT_NEAR(t.value(heads[0].sums[0]), 0.6 + 0.0, 1e-12);
    EXPECT_NEAR(t.value(heads[0].sums[1]), 0.8 + 1.0, 1e-12);
    EXPECT_NEAR(t.value(heads[1].sums[0]), 1.0 + 2 / std::sqrt(5.0), 1e-12);
    EXPECT_EQ(heads[1].rows, 2u);
    // Zero heads and a slice past the key width of 3 both throw.
    EXPECT_TRUE(faults([&] { t.head_normalized_scores(4, 0, a, a, 0, 1); }));
    EXPECT_TRUE(faults([&] { t.slice_dot_scores(q, 1, 4, keys); }));
}

TEST(TapeEncodingLoops, PositionsSinesAndDegrees) {
    Tape t;
    // Position i reads (i + 1) / 4.
    EXPECT_EQ(values_of(t, t.position_fractions(0, 4, 4)), (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    const std::uint64_t from = t.size();
    const auto sines = t.periodic_sine_pairs(0, 4, 0, 0, 2);
    ASSERT_EQ(sines.size(), 2u);
    EXPECT_EQ(t.value(sines[0][0]), 1.0);          // sin(pi / 2)
    EXPECT_NEAR(t.value(sines[0][1]), 0.0, 1e-15); // sin(2 pi): the period 0 counts as 1
    EXPECT_NEAR(t.value(sines[1][0]), 0.0, 1e-15); // sin(pi)
    EXPECT_EQ(sines[0][1], sines[0][0] + 1);       // the pair is recorded together
    EXPECT_EQ(t.size() - from, 4u);
    // The call is compared exactly against sin(7 * 2pi / 12) computed with this constant.
    EXPECT_EQ(t.value(t.periodic_sine_pairs(5, 12, 3, 1, 2)[0][0]), std::sin(7.0 * 6.283185307179586 / 12.0));

    // Out-degrees are the differences of adjacent offsets: 2 - 0, 2 - 2, 5 - 2.
    const std::vector<double> out = out_degrees(std::vector<std::uint64_t>{0, 2, 2, 5}, 0, 3);
    EXPECT_EQ(out, (std::vector<double>{2, 0, 3}));
    // Each pair holds the in-degree and the out-degree divided by 3: node 1 gives 4/3 and 0, and
    // node 2 gives out-degree 3/3 = 1.
    const auto pairs = t.degree_feature_pairs(std::vector<double>{1, 4, 0}, out, 3, 0, 3);
    EXPECT_EQ(t.value(pairs[1][0]), 4.0 / 3);
    EXPECT_EQ(t.value(pairs[1][1]), 0.0);
    EXPECT_EQ(t.value(pairs[2][1]), 1.0);
    const std::uint64_t size = t.size();
    // Empty inputs yield no pairs and record nothing.
    EXPECT_TRUE(t.degree_feature_pairs({}, {}, 0, 0, 0).empty());
    EXPECT_EQ(t.size(), size);
}

} // namespace
} // namespace zandrel::st

// The graph transformer's scalar reverse-mode tape: one node per arithmetic result, appended in creation
// order, differentiated by one reverse sweep. Node order and accumulation order are part of the contract
// (they fix the floating-point results and the scalar graphs handed to the accelerator), so every composite
// operation appends exactly the documented sequence. Misuse (an operand that names no node, an index outside
// a list) is an internal fault: the engine's callers never commit it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zandrel::st {

// The op codes shared with the accelerator's scalar-graph kernels.
enum class TapeOp : std::uint8_t {
    Constant = 0,
    Parameter = 1,
    Add = 2,
    Mul = 3,
    Div = 4,
    Tanh = 5,
    Exp = 6,
    Sqrt = 7,
    Sin = 8,
    Sigmoid = 9,
    Max = 10,
    StopGradient = 11,
};

struct TapeNode {
    std::uint64_t op = 0;
    std::uint64_t a = 0; // first operand, or the parameter index of a parameter node
    std::uint64_t b = 0;
    double value = 0.0;
};

using NodeId = std::uint64_t;
using NodeList = std::vector<NodeId>;
using RowList = std::vector<NodeList>;

// The key summary of a linear attention: S (d nodes), M (d rows of d nodes) and the number of key rows.
struct NormalizedDotScores {
    NodeList sums;
    RowList products;
    std::uint64_t rows = 0;
};

// One key row of a spatial attention with the bias node added to its score.
struct BiasedKey {
    NodeList key;
    NodeId bias = 0;
};

// A pair of constant nodes recorded together (two features of one step or one node).
using NodePair = std::array<NodeId, 2>;

// The dropout decision: keep iff hash(seed, counter) mod 10000 >= round(rate * 10000), saturated.
bool dropout_keeps(std::uint64_t seed, std::uint64_t counter, double rate);

// A tape is used by one thread; its operations call nothing outside the tape, so no operation can re-enter it
// while it appends.
class Tape {
public:
    // With graph_only set every computed node records 0 and reads no operand; constants and parameters keep
    // their values. Such a tape is evaluated by the accelerator and never swept here.
    explicit Tape(bool graph_only = false) : graph_only_(graph_only) {}

    bool graph_only() const noexcept { return graph_only_; }
    const std::vector<TapeNode>& nodes() const noexcept { return nodes_; }
    std::uint64_t size() const noexcept { return nodes_.size(); }
    double value(NodeId node) const;

    NodeId constant(double value);
    NodeId parameter(std::uint64_t index, double value);
    NodeList parameters(std::span<const double> values, std::uint64_t offset);
    NodeList constants(std::span<const double> values);
    RowList constants(const std::vector<std::vector<double>>& rows);
    NodeList constants_f32(std::span<const float> values);
    // constants_f32 of entry j of every element, in element order.
    RowList constants_f32(const std::vector<std::vector<std::vector<float>>>& rows, std::uint64_t j);

    NodeId add(NodeId a, NodeId b);
    NodeId mul(NodeId a, NodeId b);
    NodeId div(NodeId a, NodeId b);
    NodeId max(NodeId a, NodeId b);
    NodeId tanh(NodeId a);
    NodeId exp(NodeId a);
    NodeId sqrt(NodeId a);
    NodeId sin(NodeId a);
    NodeId sigmoid(NodeId a);
    NodeId stop_gradient(NodeId a);

    NodeId dot(std::span<const NodeId> a, std::span<const NodeId> b);
    NodeList dilated_conv1d(std::span<const NodeId> r, std::uint64_t base, std::uint64_t k, std::uint64_t s,
                            std::span<const NodeId> x, std::uint64_t start, std::uint64_t end);
    NodeList l2_normalize(std::span<const NodeId> x);
    NodeList softmax(std::span<const NodeId> logits);
    NodeList layer_norm(std::span<const NodeId> gains, std::uint64_t offset, std::span<const NodeId> x);
    NodeList relu(NodeList x);
    NodeId dropout(NodeId x, std::uint64_t seed, std::uint64_t counter, bool training, double rate);
    NodeId column_mean(NodeId acc, const RowList& rows, std::uint64_t column, double count);
    NodeId column_variance(NodeId acc, const RowList& rows, std::uint64_t column, NodeId mean, double count);
    NormalizedDotScores normalized_dot_scores(const RowList& keys, const RowList& values);

    NodeList stop_gradient_all(std::span<const NodeId> x);
    NodeList relu_all(std::span<const NodeId> x);
    void relu_all_in_place(NodeList& x);
    NodeList add_elementwise(std::span<const NodeId> a, std::span<const NodeId> b);
    RowList add_rows(const RowList& a, const RowList& b, std::uint64_t lo, std::uint64_t hi);
    RowList add_selected_rows(const std::vector<RowList>& a, const std::vector<RowList>& b, std::uint64_t j,
                              std::uint64_t lo, std::uint64_t hi);

    // Affine layers read from the parameter list p (weights input-major, biases last). dense_rows applies the
    // square width-w layer at o to every row; dense_window_rows to entry j of R[lo] .. R[hi] (inclusive,
    // empty when lo > hi); dense_row_major reads output i's n weights and then its bias at o + i * (n + 1).
    RowList dense_rows(std::span<const NodeId> p, std::uint64_t o, std::uint64_t w, const RowList& rows);
    RowList dense_window_rows(std::span<const NodeId> p, std::uint64_t o, std::uint64_t w,
                              const std::vector<RowList>& r, std::uint64_t j, std::uint64_t lo,
                              std::uint64_t hi);
    NodeList dense_row_major(std::span<const NodeId> p, std::uint64_t o, std::uint64_t n, const RowList& x,
                             std::uint64_t s, std::uint64_t start, std::uint64_t end);

    // Attention scores of one head's channels [lo, hi): a dot per key row, optionally plus a bias node.
    NodeList slice_dot_scores(std::span<const NodeId> q, std::uint64_t lo, std::uint64_t hi,
                              const RowList& keys);
    NodeList biased_slice_dot_scores(std::span<const NodeId> q, std::uint64_t lo, std::uint64_t hi,
                                     const std::vector<BiasedKey>& records);
    // Keys start .. end - 1 of node u, each plus p[base + min(dist[u][j], cap)].
    NodeList distance_biased_dot_scores(std::span<const NodeId> q, std::uint64_t lo, std::uint64_t hi,
                                        const RowList& keys,
                                        const std::vector<std::vector<std::uint64_t>>& dist, std::uint64_t u,
                                        std::uint64_t cap, std::span<const NodeId> p, std::uint64_t base,
                                        std::uint64_t start, std::uint64_t end);
    // Channel i of the weighted sum: a fresh zero, then mul(w[k], rows[k][i]) and an add per row.
    NodeList weighted_sum_rows(std::span<const NodeId> w, const RowList& rows, std::uint64_t start,
                               std::uint64_t end);
    // normalized_dot_scores of every head a in [start, end) over the head's channels of d.
    std::vector<NormalizedDotScores> head_normalized_scores(std::uint64_t d, std::uint64_t heads,
                                                            const RowList& a, const RowList& b,
                                                            std::uint64_t start, std::uint64_t end);

    // Graph diffusion over a graph given by row offsets and edge targets. adaptive_adjacency_weights: one
    // softmax weight per edge of the rows lo .. hi - 1, in edge order, scored by max(0, dot) of the 10-wide
    // source embedding at e1 and target embedding at e2. graph_propagate_rows: Y[u][i] = sum over u's edges e of
    // w[e] * h[target e][i] from a fresh zero, channels 0 .. width - 1. Defined with the long-short loops.
    NodeList adaptive_adjacency_weights(std::span<const std::uint64_t> offsets,
                                        std::span<const std::uint64_t> targets, std::span<const NodeId> p,
                                        std::uint64_t e1, std::uint64_t e2, std::uint64_t lo, std::uint64_t hi);
    RowList graph_propagate_rows(std::span<const std::uint64_t> offsets, std::span<const std::uint64_t> targets,
                                 std::span<const NodeId> w, const RowList& h, std::uint64_t lo, std::uint64_t hi,
                                 std::uint64_t width);

    // Fixed encodings: (t + 1) / steps per step; sin(2 pi s / max(period, 1)) for both periods with
    // s = t + 1 + origin; the in- and out-degree of each node over max(nodes, 1).
    NodeList position_fractions(std::uint64_t start, std::uint64_t end, std::uint64_t steps);
    std::vector<NodePair> periodic_sine_pairs(std::uint64_t origin, std::uint64_t first_period,
                                              std::uint64_t second_period, std::uint64_t start,
                                              std::uint64_t end);
    std::vector<NodePair> degree_feature_pairs(std::span<const double> in_degrees,
                                               std::span<const double> out_degrees, std::uint64_t nodes,
                                               std::uint64_t start, std::uint64_t end);

    // d output / d parameter for parameter_count parameters.
    std::vector<double> backward(NodeId output, std::uint64_t parameter_count) const;

private:
    NodeId append(TapeOp op, std::uint64_t a, std::uint64_t b, double value);
    NodeId unary(TapeOp op, NodeId a);
    NodeId binary(TapeOp op, NodeId a, NodeId b);
    NodeId minus_one_times(NodeId a);
    void grow();

    std::vector<TapeNode> nodes_;
    bool graph_only_;
};

// One attention head's channels [lo, hi) of every row; no tape effect.
RowList slice_rows(const RowList& rows, std::uint64_t lo, std::uint64_t hi);
// Element j of every element; no tape effect.
RowList select_row_entries(const std::vector<RowList>& rows, std::uint64_t j);

// Head a of `heads` over width d covers [a * d / heads, (a + 1) * d / heads); heads must be positive.
std::array<std::uint64_t, 2> head_slice(std::uint64_t a, std::uint64_t d, std::uint64_t heads);
// offsets[i + 1] - offsets[i] for the nodes start .. end - 1, as 64-bit floats.
std::vector<double> out_degrees(std::span<const std::uint64_t> offsets, std::uint64_t start,
                                std::uint64_t end);

} // namespace zandrel::st

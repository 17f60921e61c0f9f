// The efficient high-order profile: normalised linear attention over time and over the graph, and one damped
// element-wise interaction per graph order, with the states propagated one hop further at each order.
#include "geo_st/transformer/forward/graph_transformer_profiles.h"
#include "geo_st/transformer/model/parameter_blocks.h"

#include <algorithm>

namespace zandrel::st {

namespace {

// Computes out[i] = bias[i] + Σ_j W[j][i] x[j] from a block of H × (H + 1) entries: weight row j
// sits at base + j·H and the bias row at base + H·H.
NodeList affine(ForwardContext& c, std::uint64_t base, const NodeList& x) {
    return c.tape.dilated_conv1d(c.p, base, c.hidden, c.hidden, x, 0, c.hidden);
}

// A view, not a copy, of entries lo .. hi - 1.
std::span<const NodeId> slice(const NodeList& row, std::uint64_t lo, std::uint64_t hi) {
    return std::span<const NodeId>(row).subspan(lo, hi - lo);
}

// Order 0 passes through, order 1 is damped by 0.01 and every later order by 0.001.
double order_scale(std::uint64_t order) {
    return order == 0 ? 1.0 : order == 1 ? 0.01 : 0.001;
}

} // namespace

// With k̂ the normalised keys, returns (rows · own + Σ_r (q̂·k̂_r) v_r) / (rows + Σ_r q̂·k̂_r),
// read off the sums and products in record. Each query therefore costs O(d²) whatever the row
// count. Example: one row whose key points along the query, with own equal to that row's value v,
// gives (v + v) / 2 = v.
NodeList normalized_linear_attention(Tape& tape, std::span<const NodeId> query,
                                     const NormalizedDotScores& record, std::span<const NodeId> own_values) {
    const NodeList q = tape.l2_normalize(query);
    const NodeId count = tape.constant(static_cast<double>(record.rows));
    // The denominator lies between 0 and 2 × rows; a value below 1e-12 is raised to that floor by
    // the tape's division.
    const NodeId den = tape.add(tape.dot(q, record.sums), count);
    NodeList out(own_values.size());
    for (std::size_t i = 0; i < own_values.size(); ++i) {
        NodeId acc = tape.mul(count, own_values[i]);
        for (std::size_t k = 0; k < q.size(); ++k)
            acc = tape.add(acc, tape.mul(q[k], record.products.at(k).at(i)));
        out[i] = tape.div(acc, den);
    }
    return out;
}

// For each node, the query comes from the last step's embedding and the keys and values from every
// step. Each head attends on its own column slice, with the last step's value as the own term. The
// head slices partition [0, H), so every output entry is written.
RowList efficient_temporal_attention(ForwardContext& c) {
    const std::uint64_t h = c.hidden, heads = c.state.attention_heads, t_count = c.steps;
    const ParameterLayout& layout = c.layout;
    RowList out(c.nodes, NodeList(h));
    for (std::uint64_t n = 0; n < c.nodes; ++n) {
        const NodeList q = affine(c, layout.start(kQueryProjections), c.embedding[t_count - 1][n]);
        RowList keys(t_count), values(t_count);
        for (std::uint64_t t = 0; t < t_count; ++t) {
            keys[t] = affine(c, layout.start(kKeyProjections), c.embedding[t][n]);
            values[t] = affine(c, layout.start(kValueProjections), c.embedding[t][n]);
        }
        for (std::uint64_t j = 0; j < heads; ++j) {
            const auto [lo, hi] = head_slice(j, h, heads);
            const NormalizedDotScores record =
                c.tape.normalized_dot_scores(slice_rows(keys, lo, hi), slice_rows(values, lo, hi));
            const NodeList head = normalized_linear_attention(c.tape, slice(q, lo, hi), record,
                                                              slice(values[t_count - 1], lo, hi));
            std::copy(head.begin(), head.end(), out[n].begin() + static_cast<std::ptrdiff_t>(lo));
        }
    }
    return out;
}

// States start from the last embedding. Each order attends across all nodes on states + temporal
// and multiplies the result entrywise by an affine map of the previous order's attention output
// (the last embedding at order 0). It damps that product by order_scale, adds it to the running
// sum, then moves the states one hop along the adjacency. With graph_order 0 the last embedding is
// returned unchanged.
RowList efficient_high_order_orders(ForwardContext& c, const RowList& temporal) {
    Tape& tape = c.tape;
    const std::uint64_t n_count = c.nodes, h = c.hidden, heads = c.state.attention_heads;
    const ParameterLayout& layout = c.layout;
    const CsrAdjacency& a = *c.inputs.adjacency;
    checked_node_table({8, n_count, h});
    const RowList& last = c.embedding[c.steps - 1];
    RowList states = last, interaction = last, acc = last;
    for (std::uint64_t o = 0; o < c.state.graph_order; ++o) {
        RowList y(n_count, NodeList(h));
        for (std::uint64_t n = 0; n < n_count; ++n)
            for (std::uint64_t d = 0; d < h; ++d)
                y[n][d] = tape.add(states[n][d], temporal[n][d]);
        RowList q(n_count), k(n_count), v(n_count);
        for (std::uint64_t n = 0; n < n_count; ++n)
            q[n] = affine(c, layout.start(kQueryProjections), y[n]);
        for (std::uint64_t n = 0; n < n_count; ++n)
            k[n] = affine(c, layout.start(kKeyProjections), y[n]);
        for (std::uint64_t n = 0; n < n_count; ++n)
            v[n] = affine(c, layout.start(kValueProjections), y[n]);
        // One score record per head, built from every node's keys and values and shared by all
        // queries of this order.
        const std::vector<NormalizedDotScores> records =
            tape.head_normalized_scores(h, heads, k, v, 0, heads);
        RowList z(n_count, NodeList(h));
        for (std::uint64_t n = 0; n < n_count; ++n)
            for (std::uint64_t j = 0; j < heads; ++j) {
                const auto [lo, hi] = head_slice(j, h, heads);
                const NodeList head =
                    normalized_linear_attention(tape, slice(q[n], lo, hi), records[j], slice(v[n], lo, hi));
                std::copy(head.begin(), head.end(), z[n].begin() + static_cast<std::ptrdiff_t>(lo));
            }
        const NodeId scale = tape.constant(order_scale(o));
        // Order o's interaction map is the o-th H × (H + 1) block, the size affine reads.
        const std::uint64_t map = layout.start(kOrderInteractions) + o * h * (h + 1);
        for (std::uint64_t n = 0; n < n_count; ++n) {
            const NodeList u = affine(c, map, interaction[n]);
            for (std::uint64_t d = 0; d < h; ++d)
                acc[n][d] = tape.add(acc[n][d], tape.mul(scale, tape.mul(z[n][d], u[d])));
        }
        interaction = std::move(z);
        // One more hop: X_{o+1} = A X_o with the row-normalised weights, every entry from one shared zero.
        const NodeId zero = tape.constant(0.0);
        RowList next(n_count, NodeList(h, zero));
        // Entries indptr[n] .. indptr[n + 1] - 1 of indices and edge_constants are n's neighbours
        // and weights. A node without edges keeps the shared zero row.
        for (std::uint64_t n = 0; n < n_count; ++n)
            for (std::uint64_t e = a.indptr[n]; e < a.indptr[n + 1]; ++e)
                for (std::uint64_t d = 0; d < h; ++d)
                    next[n][d] = tape.add(next[n][d], tape.mul(c.edge_constants[e], states[a.indices[e]][d]));
        states = std::move(next);
    }
    return acc;
}

void record_efficient_high_order(ForwardContext& c, ForwardPassOutputs& outputs) {
    const RowList temporal = efficient_temporal_attention(c);
    outputs.node_representations = efficient_high_order_orders(c, temporal);
    // The head reads the accumulated high-order rows, which also serve as the node
    // representations.
    outputs.predictions = direct_head(c, outputs.node_representations);
}

} // namespace zandrel::st

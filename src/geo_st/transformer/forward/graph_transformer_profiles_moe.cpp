// The heterogeneous mixture-of-experts profile: three causal temporal/spatial attention stages and two
// independently routed expert mixtures whose gates go back to the caller for the load-balancing penalty.
#include "base/allocation.h"
#include "geo_st/transformer/forward/graph_transformer_profiles.h"
#include "geo_st/transformer/model/parameter_blocks.h"

#include <algorithm>
#include <limits>
#include <string>

namespace zandrel::st {

// Multiplies the extents in 128 bits and checks after each one, so a partial product never passes
// 2^64 - 1 before the next multiplication. Example: {2, 3, 4} passes 24 on, and an empty list
// passes 1.
std::size_t checked_node_table(std::initializer_list<std::uint64_t> extents) {
    unsigned __int128 count = 1;
    for (std::uint64_t extent : extents) {
        count *= extent;
        if (count > std::numeric_limits<std::uint64_t>::max())
            throw AllocationError("cannot allocate a node table of more than 2^64 entries");
    }
    return checked_allocation_count<NodeId>(static_cast<unsigned long long>(count));
}

namespace {

// Each stage owns its projection blocks at offset s × H × (H + 1) inside every projection region.
constexpr std::uint64_t kStages = 3;

// affine(base; H -> H) of x.
NodeList affine(ForwardContext& c, std::uint64_t base, const NodeList& x) {
    return c.tape.dilated_conv1d(c.p, base, c.hidden, c.hidden, x, 0, c.hidden);
}

} // namespace

// Runs three stages, each a causal temporal attention per node followed by a spatial attention per
// step over all nodes with a learned distance bias. Between stages the input becomes temporal +
// spatial. Only the last step's temporal and spatial rows are returned.
SummaryPair heterogeneous_stages(ForwardContext& c) {
    const std::uint64_t n_count = c.nodes, t_count = c.steps, h = c.hidden, heads = c.state.attention_heads;
    const ParameterLayout& layout = c.layout;
    checked_node_table({2, t_count, n_count, h});
    const DistanceTable& dist = c.distances();
    const std::uint64_t l11 = layout.start(kDistanceBias);
    std::vector<RowList> input = c.embedding;
    std::vector<RowList> temporal(t_count, RowList(n_count)), spatial(t_count, RowList(n_count));
    for (std::uint64_t s = 0; s < kStages; ++s) {
        const std::uint64_t m = s * h * (h + 1);
        // Causal: step t sees steps 0 .. t, its keys and values recorded anew.
        for (std::uint64_t t = 0; t < t_count; ++t)
            for (std::uint64_t n = 0; n < n_count; ++n) {
                const NodeList q = affine(c, layout.start(kQueryProjections) + m, input[t][n]);
                // Summing t + 1 over all t, each stage records T(T + 1)/2 key projections and as
                // many value projections per node.
                RowList keys(t + 1), values(t + 1);
                for (std::uint64_t u = 0; u <= t; ++u)
                    keys[u] = affine(c, layout.start(kKeyProjections) + m, input[u][n]);
                for (std::uint64_t u = 0; u <= t; ++u)
                    values[u] = affine(c, layout.start(kValueProjections) + m, input[u][n]);
                temporal[t][n] = attend_heads(c.tape, heads, q, keys, values, nullptr);
            }
        for (std::uint64_t t = 0; t < t_count; ++t)
            for (std::uint64_t n = 0; n < n_count; ++n) {
                const NodeList q = affine(c, layout.start(kSpatialQueryProjections) + m, temporal[t][n]);
                RowList keys(n_count), values(n_count);
                NodeList biases(n_count);
                for (std::uint64_t b = 0; b < n_count; ++b)
                    keys[b] = affine(c, layout.start(kSpatialKeyProjections) + m, temporal[t][b]);
                for (std::uint64_t b = 0; b < n_count; ++b) {
                    values[b] = affine(c, layout.start(kSpatialValueProjections) + m, temporal[t][b]);
                    // Distances are capped at N, so the bias table needs N + 1 entries from
                    // kDistanceBias; at() throws if it is shorter.
                    biases[b] = c.p.at(l11 + std::min(n_count, dist[n][b]));
                }
                spatial[t][n] = attend_heads(c.tape, heads, q, keys, values, &biases);
            }
        // After the last stage the input is left alone, since only the returned rows are used.
        if (s + 1 < kStages)
            for (std::uint64_t t = 0; t < t_count; ++t)
                for (std::uint64_t n = 0; n < n_count; ++n)
                    input[t][n] = c.tape.add_elementwise(temporal[t][n], spatial[t][n]);
    }
    return {std::move(temporal[t_count - 1]), std::move(spatial[t_count - 1])};
}

// For each node, two routers over the temporal and spatial summaries give two gate vectors. Expert
// e's output for a step is its row, weights then bias, applied to the matching summary. The
// prediction averages the two gate-weighted mixtures.
RoutedForecast heterogeneous_moe_head(ForwardContext& c, const RowList& temporal, const RowList& spatial) {
    Tape& tape = c.tape;
    const NodeList& p = c.p;
    const std::uint64_t h = c.hidden, horizons = c.state.horizons, experts = c.state.experts;
    const std::uint64_t temporal_experts = c.layout.start(kExperts),
                        spatial_experts = c.layout.start(kSpatialExperts);
    // Checks a nodes × max(horizons, 2 × experts) table through checked_node_table.
    checked_node_table({temporal.size(), std::max<std::uint64_t>(horizons, 2 * experts)});
    RoutedForecast out;
    out.predictions.assign(temporal.size(), NodeList(horizons));
    for (std::size_t n = 0; n < temporal.size(); ++n) {
        const NodeList temporal_logits =
            tape.dense_row_major(p, c.layout.start(kRouter), h, temporal, n, 0, experts);
        const NodeList spatial_logits =
            tape.dense_row_major(p, c.layout.start(kSpatialRouter), h, spatial, n, 0, experts);
        NodeList gate_t = tape.softmax(temporal_logits);
        NodeList gate_s = tape.softmax(spatial_logits);
        for (std::uint64_t step = 0; step < horizons; ++step) {
            NodeId acc_t = tape.constant(0.0);
            NodeId acc_s = tape.constant(0.0);
            for (std::uint64_t e = 0; e < experts; ++e) {
                // Example: H = 4, horizons = 3, e = 1, step = 2 gives row 5 × 5 = 25, with weights
                // at 25 .. 28 and the bias at 29.
                const std::uint64_t row = (h + 1) * (e * horizons + step);
                NodeId o_t = p[temporal_experts + row + h];
                NodeId o_s = p[spatial_experts + row + h];
                for (std::uint64_t d = 0; d < h; ++d) {
                    o_t = tape.add(o_t, tape.mul(p[temporal_experts + row + d], temporal[n][d]));
                    o_s = tape.add(o_s, tape.mul(p[spatial_experts + row + d], spatial[n][d]));
                }
                acc_t = tape.add(acc_t, tape.mul(gate_t[e], o_t));
                acc_s = tape.add(acc_s, tape.mul(gate_s[e], o_s));
            }
            const NodeId half = tape.constant(0.5);
            out.predictions[n][step] = tape.mul(half, tape.add(acc_t, acc_s));
        }
        // gate_rows gets two entries per node, temporal then spatial, so node n's gates are
        // entries 2n and 2n + 1.
        out.gate_rows.push_back(std::move(gate_t));
        out.gate_rows.push_back(std::move(gate_s));
    }
    return out;
}

void record_heterogeneous_mo_e(ForwardContext& c, ForwardPassOutputs& outputs) {
    SummaryPair summaries = heterogeneous_stages(c);
    outputs.node_representations.resize(c.nodes);
    for (std::uint64_t n = 0; n < c.nodes; ++n)
        outputs.node_representations[n] = c.tape.add_elementwise(summaries.temporal[n], summaries.spatial[n]);
    RoutedForecast head = heterogeneous_moe_head(c, summaries.temporal, summaries.spatial);
    outputs.predictions = std::move(head.predictions);
    outputs.gate_rows = std::move(head.gate_rows);
}

} // namespace zandrel::st

/*
 * Derives per-node directional features from a directed edge list and node embeddings. Edge
 * weights and timestamps are summed per node into out- and in-strength and weighted time. Two
 * row-normalised CSR matrices, one grouping edges by source and one by target, average each node's
 * out- and in-neighbour embeddings through csr_diffusion on the selected backend. Each node's
 * embedding is then compared by cosine with both averages. Together with the strengths, this fills
 * a fixed table of feature values from which the requested columns are copied. The file also
 * checks a directed metapath against a typed schema and rewrites each edge through a (source,
 * target) pair node.
 */
#include "neural/graph/graph_features.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "accelerator/backend.h"
#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "base/quoted.h"
#include "neural/error.h"
#include "neural/graph/graphsage_internal.h"

namespace zandrel::neural {

namespace acc = zandrel::accelerator;

namespace {

// Must equal the length of kFeatureNames and of the per-node `all` array, which are matched by
// position.
constexpr std::size_t kFeatureCount = 23;

constexpr std::array<std::string_view, kFeatureCount> kFeatureNames = {
    "source_target_embedding",     "target_source_embedding",    "forward_reverse_similarity_delta",
    "source_outbound_strength",    "target_inbound_strength",    "flow_imbalance_ratio",
    "directed_temporal_drift",     "source_target_affinity",     "target_source_affinity",
    "forward_flow_weight",         "reverse_flow_weight",        "flow_asymmetry",
    "source_out_degree_weighted",  "target_in_degree_weighted",  "od_forward_similarity",
    "od_reverse_similarity",       "origin_outbound_strength",   "destination_inbound_strength",
    "forward_flow_volume_30d",     "reverse_flow_volume_30d",    "directional_market_drift",
    "directional_acceptance_rate", "directional_price_pressure",
};

// Below this many (edges x width) values an accelerator is not worth the transfer.
constexpr std::uint64_t kOffloadMinimum = 16384;

// offsets has node_count + 1 prefix sums, so row v's entries are columns and weights in
// [offsets[v], offsets[v + 1]).
struct Csr {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> columns;
    std::vector<float> weights;
};

// Per row (the `row` end of every edge) the `column` ends in edge order, each weighted 1 / (row length).
Csr mean_matrix(std::size_t node_count, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges,
                bool by_source) {
    constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
    // Counts are stored one slot ahead (row r counted at r + 1), so the running sum below turns
    // them directly into row start offsets.
    std::vector<std::uint64_t> counts(node_count + 1, 0);
    InterruptBudget budget; // edges and nodes are the caller's
    for (const auto& [s, t] : edges) {
        budget.spend(2);
        ++counts[(by_source ? s : t) + 1];
    }
    Csr csr;
    csr.offsets.resize(node_count + 1);
    std::uint64_t running = 0;
    for (std::size_t v = 0; v <= node_count; ++v) {
        budget.spend(2);
        running += counts[v];
        // Offsets are u32, so a cumulative edge count past the u32 range is rejected rather than
        // truncated.
        if (running > kU32Max) throw invalid_argument("graph edge count exceeds u32");
        counts[v] = running;
        csr.offsets[v] = static_cast<std::uint32_t>(running);
    }
    csr.columns.resize(edges.size());
    csr.weights.resize(edges.size());
    // next[r] starts at row r's first slot and advances as each of its edges is placed, keeping
    // edge order within a row.
    std::vector<std::uint64_t> next(counts.begin(), counts.end() - 1);
    for (const auto& [s, t] : edges) {
        budget.spend(2);
        const std::uint64_t row = by_source ? s : t;
        const std::uint64_t column = by_source ? t : s;
        if (column > kU32Max) throw invalid_argument("graph node index exceeds u32");
        csr.columns[next[row]++] = static_cast<std::uint32_t>(column);
    }
    // Example with node_count 3 and edges (0,1), (0,2), (2,0) by source: offsets are [0,2,2,3],
    // row 0 gets columns 1 and 2 with weight 0.5, and row 2 gets column 0 with weight 1. Row 1's
    // weight is written over an empty range, so it never reaches the matrix.
    for (std::size_t v = 0; v < node_count; ++v) {
        const std::uint32_t length = csr.offsets[v + 1] - csr.offsets[v];
        budget.spend(length + 2);
        const float weight = 1.0f / static_cast<float>(length);
        std::fill(csr.weights.begin() + csr.offsets[v], csr.weights.begin() + csr.offsets[v + 1], weight);
    }
    return csr;
}

// Returns 0 for zero width or when either vector has zero norm, so a node with an all-zero
// embedding or neighbour mean gets similarity 0, not a division by zero.
float cosine(const float* x, const float* y, std::size_t d) {
    if (d == 0) return 0.0f;
    float dot = -0.0f;
    float xx = -0.0f;
    float yy = -0.0f;
    for (std::size_t k = 0; k < d; ++k) {
        dot += x[k] * y[k];
        xx += x[k] * x[k];
        yy += y[k] * y[k];
    }
    if (xx == 0.0f || yy == 0.0f) return 0.0f;
    return dot / (std::sqrt(xx) * std::sqrt(yy));
}

} // namespace

DirectionalFeatures compute_directional_features(
    std::uint64_t node_count, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges,
    const FloatRows& embeddings, const std::optional<std::vector<float>>& edge_weights,
    const std::optional<std::vector<float>>& edge_timestamps, const std::string& feature_prefix,
    const std::vector<std::string>& requested_features, const std::optional<std::string>& backend) {
    if (feature_prefix.empty()) throw invalid_argument("directional feature prefix must be non-empty");
    if (embeddings.size() != node_count) throw invalid_row_count(node_count, embeddings.size());
    // Width comes from the first row; with node_count 0 it is 0, so rows_ok starts false and an
    // empty graph is rejected below.
    const std::uint64_t width = embeddings.size() == 0 ? 0 : embeddings.width(0);
    bool rows_ok = width > 0;
    for (std::size_t r = 0; rows_ok && r < embeddings.size(); ++r)
        rows_ok = embeddings.width(r) == width;
    if (rows_ok) {
        InterruptBudget budget;
        // Scans the value span from the first to the last offset as one run, stopping at the first
        // NaN or infinity.
        for (std::size_t k = embeddings.offsets.front(); k < embeddings.offsets.back(); ++k) {
            budget.spend(1);
            if (!std::isfinite(embeddings.values[k])) {
                rows_ok = false;
                break;
            }
        }
    }
    if (!rows_ok) throw invalid_argument("embedding rows must be finite with a consistent positive width");
    const std::size_t n = embeddings.size();
    const std::size_t d = static_cast<std::size_t>(width);
    if (edge_weights && edge_weights->size() != edges.size())
        throw invalid_argument("edge_weights length must match edge count");
    if (edge_timestamps && edge_timestamps->size() != edges.size())
        throw invalid_argument("edge_timestamps length must match edge count");

    // Per node: summed outgoing and incoming weight, and the weight-times-timestamp sums used for
    // the drift feature.
    std::vector<float> out_strength(n, 0.0f), in_strength(n, 0.0f), out_time(n, 0.0f), in_time(n, 0.0f);
    InterruptBudget budget;
    for (std::size_t i = 0; i < edges.size(); ++i) {
        budget.spend(4);
        const auto [s, t] = edges[i];
        // This range check must run before mean_matrix, which indexes its count and offset arrays
        // by endpoint without checking.
        if (s >= node_count || t >= node_count)
            throw invalid_argument("edge endpoint must be in [0, node_count)");
        // Without weights every edge counts 1, so strength becomes a degree; without timestamps
        // every tau is 0, so drift is 0.
        const float w = edge_weights ? (*edge_weights)[i] : 1.0f;
        const float tau = edge_timestamps ? (*edge_timestamps)[i] : 0.0f;
        out_strength[s] += w;
        in_strength[t] += w;
        out_time[s] += w * tau;
        in_time[t] += w * tau;
    }

    acc::BackendSelection selection = with_accelerator_errors([&] {
        return acc::select_backend_for_operation(backend ? std::optional<std::string_view>(*backend)
                                                         : std::nullopt,
                                                 acc::AcceleratorOperation::CsrDiffusion);
    });
    // Small jobs fall back to the CPU: e.g. 1000 edges at width 8 gives 8000 < 16384.
    // saturating_mul keeps a huge product from wrapping to a small one.
    if (selection.selected != "cpu" && saturating_mul(edges.size(), d) < kOffloadMinimum)
        selection = with_accelerator_errors(
            [] { return acc::select_backend_for_operation("cpu", acc::AcceleratorOperation::CsrDiffusion); });

    const Csr outgoing = mean_matrix(n, edges, true);
    const Csr incoming = mean_matrix(n, edges, false);
    // Because every row has width d, the n rows are read as one n * d block starting at the first
    // offset.
    const std::span<const float> flat(embeddings.values.data() + embeddings.offsets.front(),
                                      checked_size(n, d));
    const std::vector<float> out_mean = with_accelerator_errors([&] {
        return acc::csr_diffusion(selection, outgoing.offsets, outgoing.columns, outgoing.weights, d, flat);
    });
    const std::vector<float> in_mean = with_accelerator_errors([&] {
        return acc::csr_diffusion(selection, incoming.offsets, incoming.columns, incoming.weights, d, flat);
    });
    // Each diffusion must return one d-wide mean row per node; any other size would misalign the
    // per-node pointers below.
    if (out_mean.size() != n * d || in_mean.size() != n * d)
        throw invalid_argument("neighbour aggregation returned a wrong shape");

    std::vector<std::string> names;
    names.reserve(kFeatureCount);
    // Names are "<prefix>_<base>" in the fixed kFeatureNames order; requests are matched against
    // these full prefixed names.
    for (std::string_view base : kFeatureNames)
        names.push_back(feature_prefix + "_" + std::string(base));
    std::vector<std::size_t> selected;
    if (requested_features.empty()) {
        for (std::size_t k = 0; k < kFeatureCount; ++k)
            selected.push_back(k);
    } else {
        // Columns follow the request order. Unknown names are skipped, a name requested twice
        // becomes two columns, and an error is raised only if nothing matches.
        for (const std::string& request : requested_features) {
            const auto found = std::find(names.begin(), names.end(), request);
            if (found != names.end()) selected.push_back(static_cast<std::size_t>(found - names.begin()));
        }
        if (selected.empty())
            throw invalid_argument("directional_features contains no recognized feature names");
    }

    DirectionalFeatures result;
    result.rows.rows = n;
    result.rows.cols = selected.size();
    result.rows.values.resize(checked_size(n, selected.size()));
    // Blocks of 256 nodes run in parallel; each iteration writes only its own output row and reads
    // the shared arrays without modifying them.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, 256), [&](const tbb::blocked_range<std::size_t>& r) {
            InterruptBudget rows; // two cosines of d values per node
            for (std::size_t v = r.begin(); v < r.end(); ++v) {
                rows.spend(6 * d + kFeatureCount);
                const float* row = flat.data() + v * d;
                const float h = cosine(row, out_mean.data() + v * d, d);
                const float k = cosine(row, in_mean.data() + v * d, d);
                const float a = out_strength[v];
                const float b = in_strength[v];
                const float s = a + b;
                // With out-strength a = 3 and in-strength b = 1: ratio = 0.5, asymmetry = 0.5,
                // aff_out = 0.75 and aff_in = 0.25. When a + b is 0, all four are 0.
                const float ratio = s != 0.0f ? (a - b) / s : 0.0f;
                const float asymmetry = s != 0.0f ? std::fabs(a - b) / s : 0.0f;
                const float aff_out = s != 0.0f ? a / s : 0.0f;
                const float aff_in = s != 0.0f ? b / s : 0.0f;
                // Weighted mean outgoing timestamp minus weighted mean incoming timestamp; this is
                // 0 unless the node has nonzero strength in both directions.
                const float drift = (a != 0.0f && b != 0.0f) ? out_time[v] / a - in_time[v] / b : 0.0f;
                // Several names share one quantity: a fills positions 3, 9, 12, 16 and 18, and b
                // fills 4, 10, 13, 17 and 19.
                const std::array<float, kFeatureCount> all = {
                    h, k, h - k, a, b, ratio, drift, aff_out, aff_in, a,       b,     asymmetry,
                    a, b, h,     k, a, b,     a,     b,       drift,  aff_out, ratio,
                };
                float* out = result.rows.row(v);
                for (std::size_t c = 0; c < selected.size(); ++c)
                    out[c] = all[selected[c]];
            }
        });
    result.names.reserve(selected.size());
    for (std::size_t index : selected)
        result.names.push_back(names[index]);
    return result;
}

void validate_directed_metapath(const std::vector<std::string>& steps,
                                const std::vector<TextTriple>& edge_types) {
    if (steps.size() < 3) throw invalid_argument("directed metapath must contain node, relation, node");
    // Together with the size check above, this admits only odd lengths of at least 3, so the steps
    // are node, relation, node, relation, node, and so on.
    if (steps.size() % 2 == 0) throw invalid_argument("directed metapath must alternate node/relation/node");
    for (const std::string& step : steps)
        if (step.empty()) throw invalid_argument("directed metapath steps must be non-empty");
    const std::set<TextTriple> schema(edge_types.begin(), edge_types.end());
    // Checks each hop as a (type, relation, type) triple: for [A, r, B, s, C] it looks up (A, r,
    // B) and then (B, s, C), sharing B between them.
    for (std::size_t i = 1; i + 1 < steps.size(); i += 2) {
        const TextTriple triple{steps[i - 1], steps[i], steps[i + 1]};
        if (!schema.contains(triple))
            throw invalid_argument("metapath edge (" + quoted_literal(triple[0]) + ", " +
                                   quoted_literal(triple[1]) + ", " + quoted_literal(triple[2]) +
                                   ") is not in schema");
    }
}

PairNodeGraph materialize_source_target_pair_nodes(const std::vector<TextTriple>& edges,
                                                   const std::string& source_to_pair_relation,
                                                   const std::string& pair_to_target_relation,
                                                   const std::string& pair_node_prefix,
                                                   bool include_original_edges) {
    if (source_to_pair_relation.empty()) throw invalid_argument("source_to_pair_relation must be non-empty");
    if (pair_to_target_relation.empty()) throw invalid_argument("pair_to_target_relation must be non-empty");
    if (pair_node_prefix.empty()) throw invalid_argument("pair_node_prefix must be non-empty");
    PairNodeGraph graph;
    // The original edges, if kept, come first and unchanged, ahead of every rewritten edge.
    if (include_original_edges) graph.edges = edges;
    std::set<std::string> seen;
    InterruptBudget budget; // strings and a set insertion per edge
    for (const auto& [source, target, relation] : edges) {
        budget.spend(256 + 4 * (source.size() + target.size()));
        // The pair id ignores the relation, so edges with the same endpoints but different
        // relations share one pair node. pair_nodes lists each id once, in first-seen order.
        std::string pair = pair_node_prefix + ":" + source + ":" + target;
        if (seen.insert(pair).second) graph.pair_nodes.push_back(pair);
        // Each input edge, duplicates included, adds two edges: e.g. (a, b, r) with prefix "p"
        // yields (a, "p:a:b", source_to_pair_relation) and ("p:a:b", b, pair_to_target_relation).
        graph.edges.push_back({source, pair, source_to_pair_relation});
        graph.edges.push_back({pair, target, pair_to_target_relation});
    }
    return graph;
}

} // namespace zandrel::neural

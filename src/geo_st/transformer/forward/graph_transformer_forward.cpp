/*
 * Records the graph transformer's forward pass on an autodiff tape. run_forward_pass checks the
 * inputs, puts the parameters, window values and edge weights on the tape, embeds every window
 * step once, then hands a shared ForwardContext to the stage function of the chosen profile, which
 * fills the node representations and predictions of the outputs. The free functions below are the
 * building blocks those stages record: the direct head, BFS hop distances, multi-head attention,
 * last-step temporal attention, distance-biased spatial attention, and gated graph messages and
 * updates. The context computes graph distances lazily, at most once. The two gatherers read
 * predictions either from the tape or from a separately evaluated float array, turning
 * [node][horizon] into [horizon][node].
 */
#include "geo_st/transformer/forward/graph_transformer_forward.h"

#include "geo_st/lsttn/lsttn_long_branch.h"
#include "geo_st/transformer/forward/forward_context.h"
#include "geo_st/transformer/forward/graph_transformer_profiles.h"
#include "geo_st/transformer/model/parameter_blocks.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <string>

namespace zandrel::st {

namespace {

// The embedding's per-node inputs: window value, neighbour sum, learned time sine, two periodic
// sines and two normalised degrees; kInputProjection holds one weight row of width hidden per
// feature, then a bias row.
constexpr std::uint64_t kInputFeatures = 7;

// Broken shapes are caller errors rather than bad data, hence std::logic_error rather than a
// recoverable error.
[[noreturn]] void forward_fault(const std::string& what) {
    throw std::logic_error("forward pass: " + what);
}

// The callers guarantee these; a broken one would otherwise read out of range.
void check_preconditions(const TrainableGraphTransformerState& state, const ForwardPassInputs& inputs,
                         const ParameterLayout& layout) {
    const std::uint64_t n = state.nodes;
    // At least one row is required; the temporal stage reads the embedding of step steps - 1.
    if (inputs.row_count == 0 || inputs.rows.size() < inputs.row_count) forward_fault("window without rows");
    for (std::uint64_t t = 0; t < inputs.row_count; ++t)
        if (inputs.rows[t].size() < n) forward_fault("window row shorter than the node count");
    // Every layout.start offset used below indexes this vector, so a vector of another size would
    // read outside it.
    if (state.parameters.size() != layout.parameter_count())
        forward_fault("parameter vector of another layout");
    // With no heads, the loop in attend_heads writes none of its output slice.
    if (state.attention_heads == 0) forward_fault("attention without heads");
    // Each frozen patch must be node count by hidden, as the long-short profile reads it in place
    // of the embedding.
    if (inputs.frozen_cache != nullptr)
        for (const auto& patch : *inputs.frozen_cache) {
            if (patch.size() != n) forward_fault("frozen patch of another node count");
            for (const auto& unit : patch)
                if (unit.size() != state.hidden) forward_fault("frozen patch of another width");
        }
    if (inputs.adjacency == nullptr) forward_fault("no graph");
    const CsrAdjacency& a = *inputs.adjacency;
    // A fully empty graph is accepted for zero nodes; otherwise indptr must be {0}, and front() on
    // an empty vector is never reached because of the size test first.
    if (n == 0 && a.indptr.empty() && a.indices.empty() && a.data.empty()) return;
    // CSR invariants: n + 1 offsets starting at 0 and ending at the edge count, with one weight
    // per edge.
    if (a.indptr.size() != n + 1 || a.indptr.front() != 0 || a.indptr.back() != a.indices.size() ||
        a.data.size() != a.indices.size())
        forward_fault("graph of another size");
    // Non-decreasing offsets keep every row range [indptr[i], indptr[i + 1]) valid.
    for (std::uint64_t i = 0; i < n; ++i)
        if (a.indptr[i] > a.indptr[i + 1]) forward_fault("inconsistent graph");
    // Every target must be a node, since edge loops index per-node tables by it.
    for (std::uint64_t target : a.indices)
        if (target >= n) forward_fault("edge target outside the graph");
}

// A+: for each node its targets in edge order, then the node itself when it is not among them.
void build_candidate_pattern(const CsrAdjacency& adjacency, std::uint64_t nodes, ForwardContext& context) {
    // Appends to candidate_targets without clearing it. Example: node 2 with targets {0, 1} gets
    // 0, 1, 2; node 1 with targets {1, 3} gets only 1, 3; a duplicate self-edge is kept as listed
    // and no extra self is added.
    context.candidate_offsets.assign(1, 0);
    for (std::uint64_t i = 0; i < nodes; ++i) {
        bool self = false;
        for (std::uint64_t e = adjacency.indptr[i]; e < adjacency.indptr[i + 1]; ++e) {
            context.candidate_targets.push_back(adjacency.indices[e]);
            self = self || adjacency.indices[e] == i;
        }
        if (!self) context.candidate_targets.push_back(i);
        // Offsets end each node's run, so node i's candidates are [offsets[i], offsets[i + 1]).
        context.candidate_offsets.push_back(context.candidate_targets.size());
    }
}

// NS[t][n]: the one-hop sum of the window values over n's outgoing edges, from a fresh zero.
NodeList neighbour_sums(ForwardContext& c, std::uint64_t t) {
    const CsrAdjacency& a = *c.inputs.adjacency;
    // A node without outgoing edges keeps the bare zero constant as its sum.
    NodeList sums(c.nodes);
    for (std::uint64_t n = 0; n < c.nodes; ++n) {
        NodeId acc = c.tape.constant(0.0);
        for (std::uint64_t e = a.indptr[n]; e < a.indptr[n + 1]; ++e)
            acc = c.tape.add(acc, c.tape.mul(c.edge_constants[e], c.window[t][a.indices[e]]));
        sums[n] = acc;
    }
    return sums;
}

using ProfileStages = void (*)(ForwardContext&, ForwardPassOutputs&);

// Maps each profile to its record function; an enumerator outside the switch yields null, which
// run_forward_pass turns into a fault.
ProfileStages profile_stages(PaperGraphTransformerProfile profile) {
    switch (profile) {
    case PaperGraphTransformerProfile::HeterogeneousMoe:
        return record_heterogeneous_mo_e;
    case PaperGraphTransformerProfile::EfficientHighOrder:
        return record_efficient_high_order;
    case PaperGraphTransformerProfile::GatedGraphTemporal:
        return record_gated_graph_temporal;
    case PaperGraphTransformerProfile::SpatialShiftGraphonMoe:
        return record_spatial_shift_graphon_mo_e;
    case PaperGraphTransformerProfile::LongShortFusion:
        return record_long_short_fusion;
    }
    return nullptr;
}

} // namespace

const DistanceTable& ForwardContext::distances() {
    // Runs one breadth-first search per node, so the first call costs O(nodes × (nodes + edges));
    // later calls reuse the table.
    if (!distances_) distances_ = compute_graph_distances(*inputs.adjacency, nodes);
    return *distances_;
}

ForwardPassOutputs run_forward_pass(const TrainableGraphTransformerState& state,
                                    const ForwardPassInputs& inputs) {
    const ParameterLayout layout = state.layout();
    check_preconditions(state, inputs, layout);
    const ProfileStages stages = profile_stages(inputs.profile);
    if (stages == nullptr) forward_fault("profile without recorded stages");

    // The tape lives in the outputs, and the context keeps a reference to it, so recorded node ids
    // stay valid for the caller.
    ForwardPassOutputs outputs{{}, {}, Tape(inputs.graph_only), {}};
    Tape& tape = outputs.tape;
    ForwardContext c{state, inputs, tape, layout};
    c.nodes = state.nodes;
    c.hidden = state.hidden;
    c.steps = inputs.row_count;
    const std::uint64_t n_count = c.nodes, h = c.hidden, t_count = c.steps;
    const CsrAdjacency& adjacency = *inputs.adjacency;

    // 1. Every parameter, then the graph preparation (no nodes).
    c.p = tape.parameters(state.parameters, 0);
    // The transposed graph, row-normalised, forms the reverse graph; its weights go on the tape at
    // 197 for the profiles that use it.
    c.reverse = adjacency.transposed_row_normalized(n_count).row_normalized();
    build_candidate_pattern(adjacency, n_count, c);

    // 3. Window values row by row, then the edge weights of the graph and of RT.
    c.window.resize(t_count);
    // The order of recorded operations here and in the gated stages is what the plain-array pass
    // in gated_graph_temporal_pass.h repeats to match the tape's predictions exactly, so
    // reordering any step breaks that equality.
    for (std::uint64_t t = 0; t < t_count; ++t)
        c.window[t] = tape.constants(inputs.rows[t]);
    // One constant per edge, indexed by edge position, matching adjacency.indices.
    c.edge_constants = tape.constants(adjacency.data);
    c.reverse_constants = tape.constants(c.reverse.data);

    // 4. The long-short profile reads its patches from the cache and never the embedding.
    const bool from_cache =
        inputs.profile == PaperGraphTransformerProfile::LongShortFusion && inputs.frozen_cache != nullptr;
    // Either every step is embedded or, for long-short with a cache, none is; skipped steps leave
    // their neighbour sums and embedding empty.
    c.embedded.assign(t_count, !from_cache);

    // 5. Neighbour sums of the embedded steps.
    std::vector<NodeList> ns(t_count);
    for (std::uint64_t t = 0; t < t_count; ++t)
        if (c.embedded[t]) ns[t] = neighbour_sums(c, t);

    // 6. Degrees (plain numbers), then positions, periodic sines and normalised degrees on the tape.
    std::vector<double> in_count(n_count, 0.0);
    // In-degree counts each edge at its target, so duplicate edges count twice.
    for (std::uint64_t target : adjacency.indices)
        in_count[target] += 1.0;
    const std::vector<double> out_count = out_degrees(adjacency.indptr, 0, n_count);
    const NodeList tau = tape.position_fractions(0, t_count, t_count);
    // A zero short lag falls back to the main periodicity.
    const std::uint64_t short_period =
        state.periodic_short_lag != 0 ? state.periodic_short_lag : state.periodicity;
    const std::vector<NodePair> sines =
        tape.periodic_sine_pairs(inputs.origin, short_period, state.periodicity, 0, t_count);
    const std::vector<NodePair> degrees = tape.degree_feature_pairs(in_count, out_count, n_count, 0, n_count);

    // 7. H0[t][n][d] = tanh(bias + seven weighted features + both degree embeddings).
    const auto& p = c.p;
    const std::uint64_t l0 = layout.start(kInputProjection), l1 = layout.start(kTime2VecFrequency),
                        l2 = layout.start(kTime2VecPhase), l3 = layout.start(kInDegreeEmbedding),
                        l4 = layout.start(kOutDegreeEmbedding);
    c.embedding.resize(t_count);
    for (std::uint64_t t = 0; t < t_count; ++t) {
        if (!c.embedded[t]) continue;
        c.embedding[t].assign(n_count, NodeList(h));
        for (std::uint64_t n = 0; n < n_count; ++n) {
            // Degrees are clamped to the node count to stay inside the degree embedding tables;
            // with 5 nodes, an in-degree of 7 from duplicate edges uses row 5.
            const std::uint64_t in_row =
                std::min<std::uint64_t>(n_count, static_cast<std::uint64_t>(in_count[n]));
            const std::uint64_t out_row =
                std::min<std::uint64_t>(n_count, static_cast<std::uint64_t>(out_count[n]));
            for (std::uint64_t d = 0; d < h; ++d) {
                // The learned time sine of unit d at this step's position fraction, sin(frequency
                // × tau + phase).
                const NodeId s = tape.sin(tape.add(tape.mul(p[l1 + d], tau[t]), p[l2 + d]));
                const NodeId features[kInputFeatures] = {
                    c.window[t][n], ns[t][n], s, sines[t][0], sines[t][1], degrees[n][0], degrees[n][1]};
                // Bias first, then weights: with hidden 4, feature k's weight for unit d sits at
                // l0 + 4k + d and the bias at l0 + 28 + d.
                NodeId acc = p[l0 + kInputFeatures * h + d];
                for (std::uint64_t k = 0; k < kInputFeatures; ++k)
                    acc = tape.add(acc, tape.mul(p[l0 + k * h + d], features[k]));
                acc = tape.add(acc, p[l3 + in_row * h + d]);
                acc = tape.add(acc, p[l4 + out_row * h + d]);
                c.embedding[t][n][d] = tape.tanh(acc);
            }
        }
    }

    // 8 and 9. The profile's stages, its representation loop and its head.
    stages(c, outputs);
    return outputs;
}

// Each horizon step owns h weights followed by a bias, a stride of h + 1; with h = 3, step 2 uses
// weights base + 8 to base + 10 and the bias at base + 11.
RowList direct_head(ForwardContext& c, const RowList& representations) {
    const std::uint64_t base = c.layout.start(kDirectHead), h = c.hidden, horizons = c.state.horizons;
    RowList predictions(representations.size(), NodeList(horizons));
    for (std::size_t n = 0; n < representations.size(); ++n) {
        const NodeList& r = representations[n];
        for (std::uint64_t step = 0; step < horizons; ++step) {
            const std::uint64_t row = base + (h + 1) * step;
            NodeId acc = c.p[row + h];
            for (std::uint64_t d = 0; d < h; ++d)
                acc = c.tape.add(acc, c.tape.mul(c.p[row + d], r[d]));
            predictions[n][step] = acc;
        }
    }
    return predictions;
}

// Unweighted hop counts along edge direction from each source; pairs never reached keep
// kUnreachableDistance.
DistanceTable compute_graph_distances(const CsrAdjacency& adjacency, std::uint64_t nodes) {
    DistanceTable dist(nodes, std::vector<std::uint64_t>(nodes, kUnreachableDistance));
    std::deque<std::uint64_t> queue;
    for (std::uint64_t a = 0; a < nodes; ++a) {
        std::vector<std::uint64_t>& row = dist[a];
        row[a] = 0;
        queue.assign(1, a);
        while (!queue.empty()) {
            const std::uint64_t u = queue.front();
            queue.pop_front();
            // A stored graph is not trusted: rows and targets outside the table are skipped.
            if (u + 1 >= adjacency.indptr.size()) continue;
            const std::uint64_t end =
                std::min<std::uint64_t>(adjacency.indptr[u + 1], adjacency.indices.size());
            for (std::uint64_t e = adjacency.indptr[u]; e < end; ++e) {
                const std::uint64_t v = adjacency.indices[e];
                // A node is enqueued only when its distance shrinks; dequeued nodes always have
                // finite distances, so row[u] + 1 does not reach the unreachable marker's
                // overflow.
                if (v < nodes && row[u] + 1 < row[v]) {
                    row[v] = row[u] + 1;
                    queue.push_back(v);
                }
            }
        }
    }
    return dist;
}

// Each head takes the slice [lo, hi) of the query, scores it against the same slice of every key
// row, normalises the scores with softmax and mixes the value slices, writing the result into its
// slice of the output.
NodeList attend_heads(Tape& tape, std::uint64_t heads, const NodeList& query, const RowList& keys,
                      const RowList& values, const NodeList* biases) {
    NodeList out(query.size());
    for (std::uint64_t j = 0; j < heads; ++j) {
        const auto [lo, hi] = head_slice(j, query.size(), heads);
        NodeList scores;
        if (biases == nullptr) {
            scores = tape.slice_dot_scores(query, lo, hi, keys);
        } else {
            std::vector<BiasedKey> records(keys.size());
            for (std::size_t m = 0; m < keys.size(); ++m)
                records[m] = {keys[m], biases->at(m)};
            scores = tape.biased_slice_dot_scores(query, lo, hi, records);
        }
        const NodeList weights = tape.softmax(scores);
        const NodeList mixed = tape.weighted_sum_rows(weights, slice_rows(values, lo, hi), 0, hi - lo);
        std::copy(mixed.begin(), mixed.end(), out.begin() + static_cast<std::ptrdiff_t>(lo));
    }
    return out;
}

// For each node, the query comes from the last step's embedding only, while keys and values come
// from every step of the same node, giving one vector per node.
RowList temporal_attention_last_step(Tape& tape, const NodeList& p, const ParameterLayout& layout,
                                     std::uint64_t heads, const std::vector<RowList>& embedding,
                                     std::uint64_t steps, std::uint64_t nodes, std::uint64_t hidden) {
    const std::uint64_t lq = layout.start(kQueryProjections), lk = layout.start(kKeyProjections),
                        lv = layout.start(kValueProjections);
    RowList out(nodes);
    for (std::uint64_t n = 0; n < nodes; ++n) {
        const NodeList q = tape.dilated_conv1d(p, lq, hidden, hidden, embedding[steps - 1][n], 0, hidden);
        RowList keys(steps), values(steps);
        for (std::uint64_t t = 0; t < steps; ++t) {
            keys[t] = tape.dilated_conv1d(p, lk, hidden, hidden, embedding[t][n], 0, hidden);
            values[t] = tape.dilated_conv1d(p, lv, hidden, hidden, embedding[t][n], 0, hidden);
        }
        out[n] = attend_heads(tape, heads, q, keys, values, nullptr);
    }
    return out;
}

// For each node a, every node b supplies a key and a value, and the score bias is the learned
// entry for their hop distance.
RowList spatial_attention_with_distance_bias(Tape& tape, const NodeList& p, const ParameterLayout& layout,
                                             std::uint64_t heads, const RowList& temporal,
                                             const DistanceTable& distances, std::uint64_t nodes,
                                             std::uint64_t hidden) {
    const std::uint64_t lq = layout.start(kSpatialQueryProjections),
                        lk = layout.start(kSpatialKeyProjections),
                        lv = layout.start(kSpatialValueProjections), lb = layout.start(kDistanceBias);
    RowList out(nodes);
    for (std::uint64_t a = 0; a < nodes; ++a) {
        const NodeList q = tape.dilated_conv1d(p, lq, hidden, hidden, temporal[a], 0, hidden);
        RowList keys(nodes), values(nodes);
        NodeList biases(nodes);
        for (std::uint64_t b = 0; b < nodes; ++b) {
            keys[b] = tape.dilated_conv1d(p, lk, hidden, hidden, temporal[b], 0, hidden);
            values[b] = tape.dilated_conv1d(p, lv, hidden, hidden, temporal[b], 0, hidden);
            // Distances are clamped to the node count, so unreachable pairs share the last bias
            // entry; at() throws if the bias block is shorter.
            biases[b] = p.at(lb + std::min(nodes, distances[a][b]));
        }
        out[a] = attend_heads(tape, heads, q, keys, values, &biases);
    }
    return out;
}

// Sums the neighbours' temporal vectors over outgoing edges, weighted by edge weight, then
// projects the sum with the spatial value projection block.
RowList gated_graph_messages(Tape& tape, const NodeList& p, const ParameterLayout& layout,
                             const RowList& temporal, const CsrAdjacency& adjacency,
                             const NodeList& edge_constants, std::uint64_t nodes, std::uint64_t hidden) {
    const std::uint64_t base = layout.start(kSpatialValueProjections);
    RowList out(nodes);
    for (std::uint64_t n = 0; n < nodes; ++n) {
        // Nodes without edges project a zero vector.
        NodeList agg(hidden, tape.constant(0.0));
        for (std::uint64_t e = adjacency.indptr[n]; e < adjacency.indptr[n + 1]; ++e) {
            const NodeList& source = temporal[adjacency.indices[e]];
            for (std::uint64_t d = 0; d < hidden; ++d)
                agg[d] = tape.add(agg[d], tape.mul(edge_constants[e], source[d]));
        }
        out[n] = tape.dilated_conv1d(p, base, hidden, hidden, agg, 0, hidden);
    }
    return out;
}

// Per unit: reset = sigmoid(x + w·m), update = sigmoid(m + b), candidate = tanh(x + reset·m),
// output = update·x + (1 − update)·candidate, with weights at base + 1 + d and biases at base + h
// + 1 + d. Example: x = 1, m = 0, b = 0 gives update 0.5, candidate tanh 1 ≈ 0.762 and output ≈
// 0.881.
NodeList gated_graph_update(Tape& tape, const NodeList& p, const ParameterLayout& layout,
                            const NodeList& temporal, const NodeList& message) {
    const std::uint64_t base = layout.start(kGateParameters), h = temporal.size();
    NodeList out(h);
    for (std::uint64_t d = 0; d < h; ++d) {
        const NodeId reset = tape.sigmoid(tape.add(temporal[d], tape.mul(p[base + 1 + d], message[d])));
        const NodeId update = tape.sigmoid(tape.add(message[d], p[base + h + 1 + d]));
        const NodeId candidate = tape.tanh(tape.add(temporal[d], tape.mul(reset, message[d])));
        const NodeId one = tape.constant(1.0);
        const NodeId minus_one = tape.constant(-1.0);
        const NodeId kept = tape.mul(update, temporal[d]);
        // 1 − update is recorded as 1 + (−1)·update using only add and mul.
        const NodeId complement = tape.add(one, tape.mul(minus_one, update));
        out[d] = tape.add(kept, tape.mul(complement, candidate));
    }
    return out;
}

// Chains temporal attention, graph messages, a gated update per node and the direct head;
// gated_temporal_forward repeats this chain on plain arrays.
void record_gated_graph_temporal(ForwardContext& c, ForwardPassOutputs& outputs) {
    const RowList temporal = temporal_attention_last_step(c.tape, c.p, c.layout, c.state.attention_heads,
                                                          c.embedding, c.steps, c.nodes, c.hidden);
    const RowList messages = gated_graph_messages(c.tape, c.p, c.layout, temporal, *c.inputs.adjacency,
                                                  c.edge_constants, c.nodes, c.hidden);
    outputs.node_representations.resize(c.nodes);
    for (std::uint64_t n = 0; n < c.nodes; ++n)
        outputs.node_representations[n] = gated_graph_update(c.tape, c.p, c.layout, temporal[n], messages[n]);
    outputs.predictions = direct_head(c, outputs.node_representations);
}

// Turns the [node][horizon] table into [horizon][node] of tape values; at() throws when a row is
// short.
std::vector<std::vector<double>> gather_tape_predictions(const RowList& table, const Tape& tape,
                                                         std::uint64_t horizons, std::uint64_t nodes) {
    std::vector<std::vector<double>> out(horizons);
    for (std::uint64_t h = 0; h < horizons; ++h) {
        out[h].resize(nodes);
        for (std::uint64_t n = 0; n < nodes; ++n)
            out[h][n] = tape.value(table.at(n).at(h));
    }
    return out;
}

// Same transposition, but it reads values evaluated elsewhere and indexed by node id, with the
// float widened to double.
std::vector<std::vector<double>> gather_scalar_graph_predictions(const RowList& table,
                                                                 std::span<const float> values,
                                                                 std::uint64_t horizons,
                                                                 std::uint64_t nodes) {
    std::vector<std::vector<double>> out(horizons);
    for (std::uint64_t h = 0; h < horizons; ++h) {
        out[h].resize(nodes);
        for (std::uint64_t n = 0; n < nodes; ++n) {
            const NodeId id = table.at(n).at(h);
            // A node id beyond the evaluated values is a caller error, so it faults instead of
            // reading past the span.
            if (id >= values.size()) forward_fault("prediction node outside the evaluated graph");
            out[h][n] = static_cast<double>(values[id]);
        }
    }
    return out;
}

} // namespace zandrel::st

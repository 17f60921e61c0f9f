/*
 * Records on the tape the loops used by the long-short fusion profile. These cover learned
 * adaptive edge weights, sparse row propagation and the two-hop diffusions built from it, and the
 * mixing and short-branch layers that apply a dense map to a node's row joined with its six
 * diffusions. They also cover the patch, pooling and window-mean helpers of the long branch.
 * Graphs come as row offsets plus edge targets, and edge weights are indexed by absolute edge
 * position, which is how adaptive_adjacency_weights feeds graph_propagate_rows. Risky reads go
 * through item, edge_range, check_range or parameter_node, which throw std::logic_error before the
 * read happens.
 */
#include "geo_st/lsttn/lsttn_loops.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace zandrel::st {

namespace {

// Node u's adaptive embedding occupies the 10 entries starting at e1 + 10u on the source side and
// e2 + 10u on the target side.
constexpr std::uint64_t kEmbeddingWidth = 10;
// The same rate is used by the mixing layer and by the residual dropout of the short branch.
constexpr double kDiffusionDropout = 0.3;

[[noreturn]] void loop_fault(const std::string& what) {
    throw std::logic_error("long-short loop: " + what);
}

template <class List> const auto& item(const List& list, std::uint64_t i) {
    if (i >= list.size())
        loop_fault("index " + std::to_string(i) + " outside a list of " + std::to_string(list.size()));
    return list[i];
}

// The edge positions of row u.
std::array<std::uint64_t, 2> edge_range(const SparsePattern& g, std::uint64_t u) {
    // Row u spans edges offsets[u] up to offsets[u + 1]; reading u + 1 through item makes a row
    // index at or past rows() throw.
    const std::uint64_t lo = item(g.offsets, u), hi = item(g.offsets, u + 1);
    if (lo > hi || hi > g.targets.size()) loop_fault("inconsistent graph rows");
    return {lo, hi};
}

void check_range(std::uint64_t lo, std::uint64_t hi) {
    if (lo > hi) loop_fault("range start beyond its end");
}

} // namespace

NodeId parameter_node(std::span<const NodeId> p, std::uint64_t base, std::uint64_t offset) {
    // Testing offset < size and then base < size - offset rules out wraparound: with size 10, base
    // 2^64 - 1 and offset 1, the second test fails instead of the sum wrapping to 0.
    if (offset >= p.size() || base >= p.size() - offset) loop_fault("parameter index outside the node list");
    return p[base + offset];
}

NodeList Tape::adaptive_adjacency_weights(std::span<const std::uint64_t> offsets,
                                          std::span<const std::uint64_t> targets, std::span<const NodeId> p,
                                          std::uint64_t e1, std::uint64_t e2, std::uint64_t lo,
                                          std::uint64_t hi) {
    check_range(lo, hi);
    const SparsePattern g{offsets, targets};
    NodeList out;
    for (std::uint64_t u = lo; u < hi; ++u) {
        const auto [first, last] = edge_range(g, u);
        NodeList scores(last - first);
        for (std::uint64_t e = first; e < last; ++e) {
            const std::uint64_t v = targets[e];
            NodeId acc = constant(0.0);
            // Dot product of the source node's and target node's 10-wide embeddings.
            for (std::uint64_t k = 0; k < kEmbeddingWidth; ++k) {
                const NodeId product = mul(parameter_node(p, e1, kEmbeddingWidth * u + k),
                                           parameter_node(p, e2, kEmbeddingWidth * v + k));
                acc = add(acc, product);
            }
            const NodeId zero = constant(0.0);
            // Scores are clamped at zero before the softmax.
            scores[e - first] = max(acc, zero);
        }
        // A row without edges adds no weights and never calls softmax on an empty list.
        if (scores.empty()) continue;
        // The softmax runs within one row, so each non-empty row's weights sum to one; a row whose
        // dot products are all negative ends up with equal weights.
        const NodeList weights = softmax(scores);
        // Rows are appended in order, so entry j belongs to edge offsets[lo] + j; this matches the
        // absolute edge index graph_propagate_rows reads when lo is 0 and offsets start at 0.
        out.insert(out.end(), weights.begin(), weights.end());
    }
    return out;
}

RowList Tape::graph_propagate_rows(std::span<const std::uint64_t> offsets,
                                   std::span<const std::uint64_t> targets, std::span<const NodeId> w,
                                   const RowList& h, std::uint64_t lo, std::uint64_t hi,
                                   std::uint64_t width) {
    check_range(lo, hi);
    const SparsePattern g{offsets, targets};
    RowList out(hi - lo, NodeList(width));
    for (std::uint64_t u = lo; u < hi; ++u) {
        const auto [first, last] = edge_range(g, u);
        for (std::uint64_t i = 0; i < width; ++i) {
            // A row with no edges keeps this zero constant as its output.
            NodeId acc = constant(0.0);
            for (std::uint64_t e = first; e < last; ++e) {
                // Weight by absolute edge index, value from the target node's row; item checks the
                // weight list, the target row and its width.
                const NodeId product = mul(item(w, e), item(item(h, targets[e]), i));
                acc = add(acc, product);
            }
            out[u - lo][i] = acc;
        }
    }
    return out;
}

Diffusions two_hop_diffusions(Tape& tape, const DiffusionGraphs& graphs,
                              std::span<const NodeId> adaptive_weights, const RowList& x,
                              std::uint64_t width) {
    const auto propagate = [&](const SparsePattern& g, std::span<const NodeId> w, const RowList& rows) {
        // Always propagates over rows 0 .. rows.size() - 1, so the graph needs at least as many
        // rows as x, or edge_range throws.
        return tape.graph_propagate_rows(g.offsets, g.targets, w, rows, 0, rows.size(), width);
    };
    Diffusions d;
    d.f1 = propagate(graphs.forward, graphs.forward_weights, x);
    // The second hop propagates the first hop's result, not x.
    d.f2 = propagate(graphs.forward, graphs.forward_weights, d.f1);
    d.b1 = propagate(graphs.backward, graphs.backward_weights, x);
    d.b2 = propagate(graphs.backward, graphs.backward_weights, d.b1);
    // Both adaptive hops use the same learned weights.
    d.a1 = propagate(graphs.adaptive, adaptive_weights, x);
    d.a2 = propagate(graphs.adaptive, adaptive_weights, d.a1);
    return d;
}

namespace {

// [x[n], F1[n], F2[n], B1[n], B2[n], A1[n], A2[n]]: the input of a 7W -> W mixing map.
NodeList seven_rows(const NodeList& x, const Diffusions& d, std::uint64_t n) {
    // The joined row is 7W wide only when each of the seven rows is W wide, which the 7W input of
    // the mixing map expects.
    NodeList joined(x.begin(), x.end());
    for (const RowList* rows : {&d.f1, &d.f2, &d.b1, &d.b2, &d.a1, &d.a2}) {
        const NodeList& row = item(*rows, n);
        joined.insert(joined.end(), row.begin(), row.end());
    }
    return joined;
}

} // namespace

RowList diffusion_mix_dense(Tape& tape, const RowList& x, const Diffusions& d, std::uint64_t c,
                            std::span<const NodeId> p, std::uint64_t base, std::uint64_t width, bool training,
                            std::uint64_t seed) {
    // Computed in 128 bits so it cannot wrap; each block holds W (7W + 1) entries, 116 for W = 4,
    // so c = 1 starts at base + 116.
    const unsigned __int128 block = static_cast<unsigned __int128>(c) * width * (7 * width + 1) + base;
    // Only the block start is checked here; parameter reads are bounds-checked individually.
    if (block >= p.size()) loop_fault("mixing block outside the node list");
    const std::uint64_t offset = static_cast<std::uint64_t>(block);
    // XOR with the same seed is one-to-one, so distinct layer indices below 2^24 get distinct
    // dropout seeds.
    const std::uint64_t dropout_seed = (c << 40) ^ seed;
    RowList out(x.size());
    for (std::uint64_t n = 0; n < x.size(); ++n) {
        NodeList y = tape.dilated_conv1d(p, offset, 7 * width, width, seven_rows(x[n], d, n), 0, width);
        // Dropout applies only in training; the counter n W + i differs for every node and unit
        // within the layer.
        if (training)
            for (std::uint64_t i = 0; i < width; ++i)
                y[i] = tape.dropout(y[i], dropout_seed, n * width + i, true, kDiffusionDropout);
        out[n] = std::move(y);
    }
    return out;
}

std::vector<RowList> periodic_graph_conv_layers(Tape& tape, std::span<const NodeId> p,
                                                const std::vector<RowList>& inputs, std::uint64_t c0,
                                                const DiffusionGraphs& graphs,
                                                const std::array<EmbeddingPair, 2>& embeddings,
                                                const DiffusionMixing& mixing) {
    std::vector<RowList> out(inputs.size());
    for (std::uint64_t k = 0; k < inputs.size(); ++k) {
        const std::uint64_t c = c0 + k;
        // c = 0 takes the first embedding pair; every later index takes the second.
        const EmbeddingPair& pair = embeddings[c == 0 ? 0 : 1];
        const SparsePattern& a = graphs.adaptive;
        // Edge weights are recomputed per layer because the embedding pair depends on c, while the
        // adaptive pattern is shared.
        const NodeList weights =
            tape.adaptive_adjacency_weights(a.offsets, a.targets, p, pair.source, pair.target, 0, a.rows());
        const Diffusions d = two_hop_diffusions(tape, graphs, weights, inputs[k], mixing.width);
        out[k] = diffusion_mix_dense(tape, inputs[k], d, c, p, mixing.base, mixing.width, mixing.training,
                                     mixing.seed);
    }
    return out;
}

NodeList dropout_residual_add(Tape& tape, std::span<const NodeId> y, std::span<const NodeId> r,
                              std::uint64_t lo, std::uint64_t hi, std::uint64_t seed, std::uint64_t layer,
                              std::uint64_t h, std::uint64_t nodes, std::uint64_t n, std::uint64_t width,
                              bool training) {
    check_range(lo, hi);
    // The layer index moves to the top 16 bits, so layers below 2^16 get distinct seeds from the
    // same base seed.
    const std::uint64_t layer_seed = (layer << 48) ^ seed;
    NodeList out(hi - lo);
    for (std::uint64_t k = lo; k < hi; ++k) {
        // Each (step h, node n) pair gets its own block of `width` counters: with nodes = 3, h =
        // 2, n = 1 and width 4, the counters run 28 to 31.
        const std::uint64_t counter = (k - lo) + (nodes * h + n) * width;
        const NodeId kept = tape.dropout(item(y, k), layer_seed, counter, training, kDiffusionDropout);
        out[k - lo] = tape.add(kept, item(r, k));
    }
    return out;
}

RowList short_branch_layer(Tape& tape, std::span<const NodeId> p, const std::vector<RowList>& g,
                           std::uint64_t h, const Diffusions& d, const std::vector<RowList>& z,
                           const ShortLayerStep& step, std::uint64_t lo, std::uint64_t hi) {
    check_range(lo, hi);
    const std::uint64_t w = step.width;
    // The gated input is read at step h, and the residual at step h + dilation, so z needs at
    // least h + dilation + 1 entries.
    const RowList& gated = item(g, h);
    const RowList& residual = item(z, h + step.dilation);
    RowList out(hi - lo);
    for (std::uint64_t n = lo; n < hi; ++n) {
        const NodeList y =
            tape.dilated_conv1d(p, step.offset, 7 * w, w, seven_rows(item(gated, n), d, n), 0, w);
        const NodeList& r = item(residual, n);
        // The residual is added over the first min(w, r.size()) entries only, so a narrower
        // residual row shortens the output row.
        out[n - lo] = dropout_residual_add(tape, y, r, 0, std::min<std::uint64_t>(w, r.size()), step.seed,
                                           step.layer, h, step.nodes, n, w, step.training);
    }
    return out;
}

RowList output_head(Tape& tape, const std::vector<RowList>& l, std::span<const NodeId> p, std::uint64_t o1,
                    std::uint64_t o2, std::uint64_t width, std::uint64_t lo, std::uint64_t hi) {
    check_range(lo, hi);
    if (l.empty()) loop_fault("output head without states");
    // Only the last state of l is read; earlier entries are ignored.
    const RowList& last = l.back();
    RowList out(hi - lo);
    for (std::uint64_t a = lo; a < hi; ++a) {
        // relu comes before the first map, and again between the two maps.
        const NodeList x = tape.relu_all(item(last, a));
        NodeList u = tape.dilated_conv1d(p, o1, width, width, x, 0, width);
        tape.relu_all_in_place(u);
        out[a - lo] = tape.dilated_conv1d(p, o2, width, width, u, 0, width);
    }
    return out;
}

RowList patch_embedding(Tape& tape, std::span<const RowList> r, std::uint64_t length, std::uint64_t f,
                        std::span<const NodeId> p, std::uint64_t p0, std::uint64_t positions,
                        std::uint64_t width, std::uint64_t g0) {
    if (length == 0 || positions == 0) loop_fault("division by zero");
    // Steps / length rounded up; with no steps there are no chunks and the result is empty.
    const std::uint64_t chunks = r.size() / length + (r.size() % length != 0 ? 1 : 0);
    RowList out(chunks, NodeList(width));
    for (std::uint64_t c = 0; c < chunks; ++c) {
        // The final chunk may be shorter: 12 steps with length 5 give chunks 0-4, 5-9 and 10-11.
        const std::uint64_t first = c * length, last = std::min<std::uint64_t>(first + length, r.size());
        // Position rows wrap modulo `positions`, so chunk index g0 + c reuses rows once it passes
        // their count.
        const std::uint64_t row = (g0 + c) % positions;
        for (std::uint64_t i = 0; i < width; ++i) {
            NodeId acc = tape.constant(0.0);
            for (std::uint64_t k = first; k < last; ++k)
                acc = tape.add(acc, item(item(r[k], f), i));
            // Dividing by the chunk's own size gives a true mean for a short final chunk, e.g. 2
            // for steps 10-11.
            const NodeId count = tape.constant(static_cast<double>(last - first));
            const NodeId mean = tape.div(acc, count);
            // Computed in 128 bits so row times width cannot wrap before the bounds check.
            const unsigned __int128 position = static_cast<unsigned __int128>(row) * width + i;
            if (position >= p.size()) loop_fault("position row outside the node list");
            const NodeId shifted =
                tape.add(mean, parameter_node(p, p0, static_cast<std::uint64_t>(position)));
            out[c][i] = tape.tanh(shifted);
        }
    }
    return out;
}

NodeList max_pool_window(Tape& tape, const RowList& v, std::uint64_t q, std::uint64_t start,
                         std::uint64_t end) {
    check_range(start, end);
    std::vector<std::uint64_t> window;
    // 2q - 1 joins only for q > 0, so q = 0 pools rows {0, 1}; with 3 rows, q = 1 pools {1, 2}.
    if (q > 0 && 2 * q - 1 < v.size()) window.push_back(2 * q - 1);
    for (std::uint64_t s : {2 * q, 2 * q + 1})
        if (s < v.size()) window.push_back(s);
    // Any q below v.size() / 2 rounded up keeps 2q in range, so the window is never empty there.
    if (window.empty()) loop_fault("nonempty LSTTN max-pool window");
    NodeList out(end - start);
    for (std::uint64_t i = start; i < end; ++i) {
        NodeId running = item(v[window[0]], i);
        for (std::size_t k = 1; k < window.size(); ++k)
            running = tape.max(running, item(v[window[k]], i));
        out[i - start] = running;
    }
    return out;
}

bool previous_period_patch(std::uint64_t period, std::uint64_t length, std::uint64_t patches,
                           std::uint64_t& patch) {
    if (length == 0) loop_fault("division by zero");
    // Looks back period / length patches, at least one: period 288 and length 12 with 30 patches
    // give d = 24 and patch 5.
    const std::uint64_t d = std::max<std::uint64_t>(period / length, 1);
    // No patch exists when the look-back reaches the first patch or earlier.
    if (d >= patches) return false;
    patch = patches - 1 - d;
    return true;
}

std::vector<RowList> previous_period_states(Tape& tape, const std::array<std::uint64_t, 2>& periods,
                                            std::uint64_t length, std::uint64_t patches,
                                            const FrozenPatchCache* cache, std::span<const RowList> r,
                                            std::uint64_t limit, std::uint64_t nodes, std::uint64_t width) {
    std::vector<RowList> states;
    // A period that does not fit adds no entry, so the result can hold fewer states than periods,
    // and later states move up.
    for (std::uint64_t period : periods) {
        std::uint64_t c = 0;
        if (!previous_period_patch(period, length, patches, c)) continue;
        if (cache != nullptr) {
            // With a cache, patch c's rows for all nodes become tape constants.
            states.push_back(tape_constants_from_f32_rows(tape, item(*cache, c)));
            continue;
        }
        // Patch c covers steps c·length up to the next patch start, cut off at `limit`: c = 5 and
        // length 12 give steps 60-71.
        const std::uint64_t first = c * length, last = std::min<std::uint64_t>(first + length, limit);
        if (last > r.size()) loop_fault("period window beyond the steps");
        const std::span<const RowList> window =
            first < last ? r.subspan(first, last - first) : std::span<const RowList>{};
        states.push_back(window_mean_rows(tape, window, nodes, width));
    }
    return states;
}

RowList tape_window_column_means(Tape& tape, std::span<const RowList> window, std::uint64_t s0,
                                 std::uint64_t s1, std::uint64_t columns) {
    check_range(s0, s1);
    RowList out(s1 - s0, NodeList(columns));
    for (std::uint64_t s = s0; s < s1; ++s)
        for (std::uint64_t i = 0; i < columns; ++i) {
            NodeId acc = tape.constant(0.0);
            for (const RowList& row : window)
                acc = tape.add(acc, item(item(row, s), i));
            // The divisor is the number of window entries; each output row s reads row s of every
            // entry.
            const NodeId count = tape.constant(static_cast<double>(window.size()));
            out[s - s0][i] = tape.div(acc, count);
        }
    return out;
}

RowList window_mean_rows(Tape& tape, std::span<const RowList> steps, std::uint64_t nodes,
                         std::uint64_t width) {
    // Selectors are node indices, columns are the width channels.
    return tape_window_column_means(tape, steps, 0, nodes, width);
}

RowList tape_constants_from_f32_rows(Tape& tape, const std::vector<std::vector<float>>& rows) {
    RowList out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        out[i] = tape.constants_f32(rows[i]);
    return out;
}

} // namespace zandrel::st

/*
 * Builds the short-term branch on the tape. It takes the last `recent_window` rows of the window
 * and zero-pads them at the front to at least 13 positions. Each (value, time of day) pair is
 * mapped to H channels. Eight gated layers with dilations 1, 2, 1, 2, … follow, and each drops d
 * positions, combines taps t and t + d, adds to a skip stream, diffuses over the graphs and
 * normalises per channel. The surviving skip positions go through the two end maps. The
 * `ForwardContext` overload only packs the pass's context into `ShortBranchInputs`.
 */
#include "geo_st/lsttn/lsttn_short_branch.h"

#include "base/allocation.h"
#include "geo_st/transformer/forward/forward_context.h"
#include "geo_st/transformer/model/parameter_blocks.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace zandrel::st {

namespace {

// Each layer removes d positions, so a sequence of L positions leaves L − 12 after all eight. For
// example, 13 positions shrink to 12, 10, 9, 7, 6, 4, 3 and finally 1.
constexpr std::uint64_t kMinimumLength = 13; // one step beyond the total dilation
constexpr std::array<std::uint64_t, 8> kDilations = {1, 2, 1, 2, 1, 2, 1, 2};
constexpr double kNormEpsilon = 1e-5;

using Sequence = std::vector<RowList>; // [position][node][unit]

// Offsets inside one layer's block, in units of H and H^2.
struct LayerBlock {
    // `base` is the layer's first index in `p` and `h` is the hidden width. One block holds, in
    // order, 2h² filter weights, 2h² gate weights, h + h biases, 7h² + h graph-map entries, h² + h
    // skip-map entries and h + h scale and shift entries. That is 12h² + 6h in all, the stride
    // used by `short_term_branch`.
    std::uint64_t base, h;
    // Row runs over 0 .. 2h − 1: rows below h weight the early tap and rows from h weight the late
    // tap. The weights form a 2h × h row-major matrix with c as the column. For example, with h =
    // 4, `filter(1, 5)` is `base + 21`.
    std::uint64_t filter(std::uint64_t c, std::uint64_t row) const { return base + c + h * row; }
    std::uint64_t gate(std::uint64_t c, std::uint64_t row) const { return base + 2 * h * h + c + h * row; }
    std::uint64_t filter_bias(std::uint64_t c) const { return base + 4 * h * h + c; }
    std::uint64_t gate_bias(std::uint64_t c) const { return base + 4 * h * h + h + c; }
    std::uint64_t graph_map() const { return base + 4 * h * h + 2 * h; }
    std::uint64_t skip_map() const { return base + 11 * h * h + 3 * h; }
    std::uint64_t scale(std::uint64_t c) const { return base + 12 * h * h + 4 * h + c; }
    std::uint64_t shift(std::uint64_t c) const { return base + 12 * h * h + 5 * h + c; }
};

// The gated temporal state of one (position, node): tanh(filter) * sigmoid(gate) over the taps t and t + d,
// filter and gate accumulated alternately per input unit.
NodeList gated_unit_row(Tape& tape, std::span<const NodeId> p, const LayerBlock& b, const NodeList& early,
                        const NodeList& late) {
    const std::uint64_t h = b.h;
    NodeList out(h);
    for (std::uint64_t c = 0; c < h; ++c) {
        // Each channel starts from its own bias, and its filter and gate sums grow one tape node
        // per term.
        NodeId f = p[b.filter_bias(c)];
        NodeId g = p[b.gate_bias(c)];
        for (std::uint64_t i = 0; i < h; ++i) {
            f = tape.add(f, tape.mul(p[b.filter(c, i)], early[i]));
            g = tape.add(g, tape.mul(p[b.gate(c, i)], early[i]));
        }
        // The late tap's weights are rows h .. 2h − 1 of the same matrices, hence the `h + i`.
        for (std::uint64_t i = 0; i < h; ++i) {
            f = tape.add(f, tape.mul(p[b.filter(c, h + i)], late[i]));
            g = tape.add(g, tape.mul(p[b.gate(c, h + i)], late[i]));
        }
        const NodeId activated = tape.tanh(f);
        const NodeId opened = tape.sigmoid(g);
        // The product of a tanh in (−1, 1) and a sigmoid in (0, 1) keeps every gated value
        // strictly inside (−1, 1).
        out[c] = tape.mul(activated, opened);
    }
    return out;
}

// Per channel over all positions and nodes: (x - mean) / sqrt(variance + 1e-5) * scale + shift.
void normalise_channels(Tape& tape, std::span<const NodeId> p, const LayerBlock& b, Sequence& h) {
    // Flattening every position's rows lets one mean and one variance per channel cover all
    // positions and nodes together. For example, 4 positions × 10 nodes give `count` = 40.
    RowList rows;
    for (const RowList& step : h)
        rows.insert(rows.end(), step.begin(), step.end());
    const double count = static_cast<double>(rows.size());
    for (std::uint64_t c = 0; c < b.h; ++c) {
        const NodeId mean = tape.column_mean(tape.constant(0.0), rows, c, count);
        const NodeId variance = tape.column_variance(tape.constant(0.0), rows, c, mean, count);
        const NodeId epsilon = tape.constant(kNormEpsilon);
        const NodeId sigma = tape.sqrt(tape.add(variance, epsilon));
        for (RowList& step : h)
            for (NodeList& row : step) {
                // Subtraction is recorded as adding the mean times −1, with a fresh constant node
                // for each row.
                const NodeId minus_one = tape.constant(-1.0);
                const NodeId centred = tape.add(row[c], tape.mul(mean, minus_one));
                const NodeId scaled = tape.mul(tape.div(centred, sigma), p[b.scale(c)]);
                row[c] = tape.add(scaled, p[b.shift(c)]);
            }
    }
}

} // namespace

// For example, 20 window rows with `recent_window` 12 give `first_row` 8, `rows` 12, `length` 13
// and `padding` 1. With 5 rows they give `first_row` 0, `rows` 5, `length` 13 and `padding` 8. The
// rows + 1 keeps at least one padding step, even for a long window.
ShortBranchSpan short_branch_span(std::uint64_t window_rows, std::uint64_t recent_window) {
    ShortBranchSpan s;
    s.first_row = window_rows > recent_window ? window_rows - recent_window : 0;
    s.rows = window_rows - s.first_row;
    s.length = std::max<std::uint64_t>(s.rows + 1, kMinimumLength);
    s.padding = s.length - s.rows;
    return s;
}

RowList short_term_branch(Tape& tape, std::span<const NodeId> p, const ParameterLayout& layout,
                          const TrainableGraphTransformerState& state, const ShortBranchInputs& in) {
    const std::uint64_t h = state.hidden, n_count = state.nodes;
    const ShortBranchSpan span = short_branch_span(in.rows, state.recent_window);
    // The cell count is formed in 128 bits so that it cannot wrap. It is clamped to the largest
    // 64-bit value, so an oversized sequence fails the allocation check before anything is built.
    const unsigned __int128 cells = static_cast<unsigned __int128>(span.length) * n_count * h;
    checked_allocation_count<NodeId>(cells > ~0ull ? ~0ull : static_cast<unsigned long long>(cells));
    if (in.window == nullptr || in.window->size() < in.rows)
        throw std::logic_error("short branch: no window");
    if (in.time_features != nullptr && in.time_features->size() < in.rows)
        throw std::logic_error("short branch: time features shorter than the window");
    if (p.size() < layout.parameter_count())
        throw std::logic_error("short branch: parameters of another layout");
    // The input map uses the first 3h entries of this block, because the layer blocks start at
    // `l18 + 3h`.
    const std::uint64_t l18 = layout.start(kShortWavenet);

    // 1. The input map of [value, time of day] after the zero padding.
    const NodeId input_zero = tape.constant(0.0);
    // Padding positions and unfilled channels all share one zero constant node.
    Sequence x(span.length, RowList(n_count, NodeList(h, input_zero)));
    // The floor of 1 keeps the modulo below well defined when no periodicity is set.
    const std::uint64_t period = std::max<std::uint64_t>(state.periodicity, 1);
    for (std::uint64_t k = 0; k < span.rows; ++k) {
        const std::uint64_t t = span.first_row + k;
        for (std::uint64_t n = 0; n < n_count; ++n) {
            // Without time features, the value is `(origin + t) mod period / period`, which lies
            // in [0, 1). For example, origin 10, t = 5 and period 12 give 3 / 12 = 0.25.
            const double tod = in.time_features != nullptr ? (*in.time_features)[t].at(n)
                                                           : static_cast<double>((in.origin + t) % period) /
                                                                 static_cast<double>(period);
            const NodeId pair[2] = {(*in.window)[t].at(n), tape.constant(tod)};
            // Real rows fill the positions after the padding, so the newest window row is always
            // the last position.
            x[span.padding + k][n] = tape.dilated_conv1d(p, l18, 2, h, pair, 0, h);
        }
    }

    // 2 and 3. The skip stream and the branch's adaptive graph.
    const NodeId skip_zero = tape.constant(0.0);
    Sequence skip(span.length, RowList(n_count, NodeList(h, skip_zero)));
    const SparsePattern& a = in.graphs.adaptive;
    // The adaptive edge weights are recorded once from the row and column embeddings and are
    // shared by every layer and position.
    const NodeList adaptive =
        tape.adaptive_adjacency_weights(a.offsets, a.targets, p, layout.start(kShortRowEmbedding),
                                        layout.start(kShortColumnEmbedding), 0, n_count);

    // 4. Eight gated layers.
    for (std::uint64_t l = 0; l < kDilations.size(); ++l) {
        const std::uint64_t d = kDilations[l];
        const LayerBlock b{l18 + 3 * h + l * (12 * h * h + 6 * h), h};
        // Output position t reads inputs t and t + d, so the layer yields `x.size() − d`
        // positions. This stays at least 1, because `length` ≥ 13 and the dilations sum to 12.
        const std::uint64_t lo = x.size() - d;
        const NodeId gated_zero = tape.constant(0.0);
        const NodeId next_skip_zero = tape.constant(0.0);
        Sequence z(lo, RowList(n_count, NodeList(h, gated_zero)));
        Sequence next_skip(lo, RowList(n_count, NodeList(h, next_skip_zero)));
        for (std::uint64_t t = 0; t < lo; ++t)
            for (std::uint64_t n = 0; n < n_count; ++n) {
                z[t][n] = gated_unit_row(tape, p, b, x[t][n], x[t + d][n]);
                const NodeList s = tape.dilated_conv1d(p, b.skip_map(), h, h, z[t][n], 0, h);
                for (std::uint64_t c = 0; c < h; ++c)
                    next_skip[t][n][c] = tape.add(skip[t + d][n][c], s[c]);
            }
        Sequence out(lo);
        const ShortLayerStep step{d, b.graph_map(), l, state.steps, n_count, h, in.training};
        for (std::uint64_t t = 0; t < lo; ++t) {
            // The diffusions at position t are computed from the gated rows of all nodes at that
            // position.
            const Diffusions diffusions = two_hop_diffusions(tape, in.graphs, adaptive, z[t], h);
            out[t] = short_branch_layer(tape, p, z, t, diffusions, x, step, 0, n_count);
        }
        // Normalisation waits until every position of the layer is built, since its statistics
        // span all of them.
        normalise_channels(tape, p, b, out);
        // The shorter output and skip sequences replace the layer's inputs, so the next layer's
        // `lo` is computed from the new size.
        x = std::move(out);
        skip = std::move(next_skip);
    }

    // 5. The last skip position through the two end maps.
    const std::uint64_t e1 = l18 + 3 * h + kDilations.size() * (12 * h * h + 6 * h);
    // By now the skip stream holds `length − 12` positions.
    return output_head(tape, skip, p, e1, e1 + h * h + h, h, 0, n_count);
}

// Dereferences `c.inputs.adjacency`, so the context must carry an adjacency. The candidate offsets
// and targets become the adaptive pattern.
DiffusionGraphs context_diffusion_graphs(const ForwardContext& c) {
    const CsrAdjacency& a = *c.inputs.adjacency;
    return {{a.indptr, a.indices},
            c.edge_constants,
            {c.reverse.indptr, c.reverse.indices},
            c.reverse_constants,
            {c.candidate_offsets, c.candidate_targets}};
}

RowList short_term_branch(ForwardContext& c) {
    // `rows` is `c.steps`. The window is passed by pointer, and a null `time_features` makes the
    // branch derive time of day from `origin` and the period.
    ShortBranchInputs in;
    in.window = &c.window;
    in.rows = c.steps;
    in.time_features = c.inputs.time_features;
    in.origin = c.inputs.origin;
    in.graphs = context_diffusion_graphs(c);
    in.training = c.inputs.training;
    return short_term_branch(c.tape, c.p, c.layout, c.state, in);
}

} // namespace zandrel::st

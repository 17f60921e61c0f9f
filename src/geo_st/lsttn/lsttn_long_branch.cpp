/*
 * Records the long-term side of the long-short fusion profile on the tape and merges it with the
 * short branch into one representation per node. record_long_short_fusion first builds the
 * previous-period states and their graph convolutions, once for all nodes. It then turns each
 * node's patch encodings into a trend with long_trend, which runs four trend_convolution stages,
 * each followed by max pooling. The short branch is recorded once, when node 0 is reached, and
 * fuse_long_short joins trend, period rows and short row through three affine maps read from
 * consecutive parameter blocks. The direct head reads the resulting node representations last.
 */
#include "geo_st/lsttn/lsttn_long_branch.h"

#include "geo_st/lsttn/lsttn_short_branch.h"
#include "geo_st/transformer/forward/forward_context.h"
#include "geo_st/transformer/model/parameter_blocks.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace zandrel::st {

namespace {

// One dilation per stage; long_trend runs as many stages as this array has entries, and stage s
// reads the parameter block at base + s (3h^2 + h).
constexpr std::array<std::uint64_t, 4> kTrendDilations = {1, 2, 4, 8};
constexpr double kGeluSlope = 0.7978845608028654; // sqrt(2 / pi)
constexpr double kGeluCubic = 0.044715;

// Each row of `rows` must hold `width` nodes; a shorter one would be read past its end.
void require_width(const RowList& rows, std::uint64_t width, const char* what) {
    for (const NodeList& row : rows)
        if (row.size() < width) throw std::logic_error(std::string("long branch: ") + what + " too narrow");
}

// One convolution stage at the even positions, GELU per output unit as it is recorded.
RowList trend_convolution(Tape& tape, std::span<const NodeId> p, std::uint64_t b, std::uint64_t h,
                          std::uint64_t dilation, const RowList& x) {
    const std::uint64_t m = x.size();
    // One output row per even input position, so the count is m / 2 rounded up: m = 5 gives 3 rows
    // centred at 0, 2 and 4.
    RowList out((m + 1) / 2, NodeList(h));
    for (std::uint64_t j = 0; j < out.size(); ++j) {
        const std::uint64_t centre = 2 * j;
        for (std::uint64_t u = 0; u < h; ++u) {
            // The accumulator starts from the unit's bias, stored after the 3h^2 tap weights of
            // the stage's block.
            NodeId acc = parameter_node(p, b, 3 * h * h + u);
            // The weight for tap tau, input channel i and output unit u sits at offset (tau h + i)
            // h + u, so each tap owns an h by h slice ordered by input channel, then unit.
            const auto tap = [&](std::uint64_t tau, const NodeList& row) {
                for (std::uint64_t i = 0; i < h; ++i)
                    acc = tape.add(acc, tape.mul(parameter_node(p, b, u + h * (tau * h + i)), row[i]));
            };
            // Taps outside the rows are skipped rather than read, which acts as zero padding: with
            // dilation 2 and m = 5, centre 0 reads x[0] and x[2], and centre 4 reads x[2] and
            // x[4].
            if (centre >= dilation) tap(0, x[centre - dilation]);
            tap(1, x[centre]);
            if (centre + dilation < m) tap(2, x[centre + dilation]);
            out[j][u] = gelu(tape, acc);
        }
    }
    return out;
}

// Every row n of a state table, or `width` references to `zero` when the table is missing.
NodeList period_row(const std::vector<RowList>& periods, std::size_t k, std::uint64_t node,
                    std::uint64_t width, NodeId zero) {
    // An absent table yields `width` zero references, so the fusion input still has 3h entries.
    if (k >= periods.size()) return NodeList(width, zero);
    const RowList& table = periods[k];
    if (node >= table.size() || table[node].size() < width)
        throw std::logic_error("long branch: short period row");
    return NodeList(table[node].begin(), table[node].begin() + static_cast<std::ptrdiff_t>(width));
}

void relu_with(Tape& tape, NodeList& x, NodeId zero) {
    for (NodeId& v : x)
        v = tape.max(v, zero);
}

NodeList joined(std::initializer_list<std::span<const NodeId>> parts) {
    NodeList out;
    for (std::span<const NodeId> part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

} // namespace

// Builds the tanh form from elementary tape operations so the backward pass differentiates through
// each one; every call adds its own constant nodes.
NodeId gelu(Tape& tape, NodeId v) {
    const NodeId square = tape.mul(v, v);
    const NodeId cube = tape.mul(square, v);
    const NodeId slope = tape.constant(kGeluSlope);
    const NodeId cubic = tape.constant(kGeluCubic);
    const NodeId inner = tape.add(v, tape.mul(cubic, cube));
    const NodeId a = tape.mul(slope, inner);
    const NodeId half = tape.constant(0.5);
    const NodeId one = tape.constant(1.0);
    const NodeId squashed = tape.tanh(a);
    const NodeId gate = tape.add(one, squashed);
    return tape.mul(half, tape.mul(v, gate));
}

NodeList long_trend(Tape& tape, std::span<const NodeId> p, std::uint64_t base, std::uint64_t hidden,
                    RowList x) {
    // An empty list would leave nothing to pool and no last row to return.
    if (x.empty()) throw std::logic_error("long branch: trend without patches");
    require_width(x, hidden, "patch encoding");
    // Each stage's block holds 3h^2 tap weights plus h biases, in stage order.
    const std::uint64_t stage_size = 3 * hidden * hidden + hidden;
    for (std::uint64_t s = 0; s < kTrendDilations.size(); ++s) {
        const RowList convolved =
            trend_convolution(tape, p, base + s * stage_size, hidden, kTrendDilations[s], x);
        // Pooling with window 3 and stride 2 halves the rows again, rounding up, so 12 patches
        // become 6 and then 3 in stage one, 2 and then 1 in stage two, and a single row stays
        // single through the rest.
        RowList pooled((convolved.size() + 1) / 2);
        for (std::uint64_t k = 0; k < pooled.size(); ++k)
            pooled[k] = max_pool_window(tape, convolved, k, 0, hidden);
        x = std::move(pooled);
    }
    // At least one row is left, because one input row convolves to one row and pools to one row.
    return x.back();
}

NodeList fuse_long_short(Tape& tape, std::span<const NodeId> p, std::uint64_t base, std::uint64_t hidden,
                         std::span<const NodeId> trend, const std::vector<RowList>& periods,
                         std::uint64_t node, std::span<const NodeId> short_row) {
    const std::uint64_t h = hidden;
    if (trend.size() < h || short_row.size() < h) throw std::logic_error("long branch: short fusion input");
    const NodeId zero = tape.constant(0.0);
    const NodeList first = period_row(periods, 0, node, h, zero);
    const NodeList second = period_row(periods, 1, node, h, zero);
    // The three maps' blocks lie back to back, each holding in·h weights plus h biases, so with h
    // = 4 they start at base, base + 52 and base + 72.
    NodeList a1 = tape.dilated_conv1d(p, base, 3 * h, h, joined({trend.first(h), first, second}), 0, h);
    relu_with(tape, a1, zero);
    // No relu follows this map; its output goes straight into the third map beside the short row.
    const NodeList a2 = tape.dilated_conv1d(p, base + (3 * h + 1) * h, h, h, a1, 0, h);
    NodeList a3 =
        tape.dilated_conv1d(p, base + (4 * h + 2) * h, 2 * h, h, joined({short_row.first(h), a2}), 0, h);
    relu_with(tape, a3, zero);
    return a3;
}

void record_long_short_fusion(ForwardContext& c, ForwardPassOutputs& outputs) {
    Tape& tape = c.tape;
    const FrozenPatchCache* cache = c.inputs.frozen_cache;
    const std::uint64_t h = c.hidden, n_count = c.nodes, length = c.layout.patch_width;
    // Without a cache the patch count is steps / patch width rounded up: 30 steps of width 12 give
    // 3 patches.
    const std::uint64_t patches = cache != nullptr ? cache->size() : (c.steps + length - 1) / length;
    if (patches == 0) throw std::logic_error("long branch: no patches");
    // A zero short lag falls back to the periodicity, and either period is raised to at least 1.
    const std::uint64_t short_period = std::max<std::uint64_t>(
        c.state.periodic_short_lag != 0 ? c.state.periodic_short_lag : c.state.periodicity, 1);
    const std::uint64_t long_period = std::max<std::uint64_t>(c.state.periodicity, 1);

    // The period states and their graph convolutions, once for all nodes.
    const std::vector<RowList> states = previous_period_states(
        tape, {short_period, long_period}, length, patches, cache, c.embedding, c.steps, n_count, h);
    // Index 0 holds the day embeddings and index 1 the week embeddings; with c0 = 0, the first
    // period state uses the day pair and mixing block 0, and any second state uses the week pair
    // and block 1.
    const std::array<EmbeddingPair, 2> embeddings = {
        EmbeddingPair{c.layout.start(kDayRowEmbedding), c.layout.start(kDayColumnEmbedding)},
        EmbeddingPair{c.layout.start(kWeekRowEmbedding), c.layout.start(kWeekColumnEmbedding)}};
    const DiffusionMixing mixing{c.layout.start(kPeriodicFusionMaps), h, c.inputs.training, c.state.steps};
    const std::vector<RowList> periods =
        periodic_graph_conv_layers(tape, c.p, states, 0, context_diffusion_graphs(c), embeddings, mixing);

    const std::uint64_t trend_base = c.layout.start(kTrendConvolutions), fusion = c.layout.start(kFusionHead);
    RowList short_rows;
    outputs.node_representations.resize(n_count);
    for (std::uint64_t n = 0; n < n_count; ++n) {
        RowList encodings;
        if (cache != nullptr) {
            encodings.reserve(patches);
            // patch.at(n) throws std::out_of_range when a cached patch has fewer rows than nodes.
            for (const auto& patch : *cache)
                encodings.push_back(tape.constants_f32(patch.at(n)));
        } else {
            // g0 is 0, so patch c takes position row c modulo position_count.
            encodings = patch_embedding(tape, c.embedding, length, n, c.p, c.layout.start(kPatchPositions),
                                        c.layout.position_count, h, 0);
        }
        const NodeList trend = long_trend(tape, c.p, trend_base, h, std::move(encodings));
        // The short branch returns rows for all nodes, so it is recorded once, after node 0's
        // trend; short_rows.at(n) throws std::out_of_range if it returned fewer rows than there
        // are nodes.
        if (n == 0) short_rows = short_term_branch(c);
        outputs.node_representations[n] =
            fuse_long_short(tape, c.p, fusion, h, trend, periods, n, short_rows.at(n));
    }
    outputs.predictions = direct_head(c, outputs.node_representations);
}

} // namespace zandrel::st

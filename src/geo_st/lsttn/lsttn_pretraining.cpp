/*
 * Builds and steps the masked-patch reconstruction objective of one window. plan_window fixes the
 * patch mask and the loss normaliser; record_batch then records, for each node of a batch, patch
 * tokens through four encoder layers and one decoder layer, plus the reconstruction error of every
 * hidden target. The two entry points sum these batch losses and gradients. Every random choice,
 * the mask and each dropout seed, is derived from state.steps mixed with the node, the layer and a
 * per-stream constant, so the same state and rows record the same graph. The CPU path leaves the
 * state untouched until a single optimizer step; the accelerated path steps after every batch and
 * advances state.steps each time.
 */
#include "geo_st/lsttn/lsttn_pretraining.h"

#include "base/allocation.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "geo_st/frame/error.h"
#include "geo_st/lsttn/lsttn_loops.h"
#include "geo_st/transformer/training/graph_transformer_optimizer.h"
#include "geo_st/transformer/model/parameter_blocks.h"
#include "geo_st/transformer/training/scalar_graph.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace zandrel::st {

namespace {

// The stream constants are xored into seeds so the mask, attention dropout and feed-forward
// dropout draw from separate streams for the same step and node.
constexpr std::uint64_t kMaskStream = 0x9e3779b97f4a7c15;
constexpr std::uint64_t kAttentionStream = 0x6a09e667f3bcc909;
constexpr std::uint64_t kFeedForwardStream = 0xa5a5a5a5a5a5a5a5;
constexpr double kTokenDropout = 0.1;
// How far a value must sit from the normalised zero to count as a reconstruction target.
constexpr double kTargetTolerance = 1e-12;
constexpr std::uint64_t kEncoderLayers = 4;
constexpr std::uint64_t kCpuBatch = 16;
constexpr std::uint64_t kAcceleratorBatch = 32;

// x[row][n] of the window.
double window_value(std::span<const std::vector<double>> rows, std::uint64_t row, std::uint64_t n) {
    // Both the row and the node are checked, so a short window throws instead of reading past a
    // row.
    if (row >= rows.size() || n >= rows[row].size())
        throw std::logic_error("pretraining: window value out of range");
    return rows[row][n];
}

// Entries within 1e-12 of state.normalized_zero are skipped by the loss and left out of the target
// count; both use this test, so the count matches the terms.
bool is_target(double y, double zero) {
    return std::abs(y - zero) > kTargetTolerance;
}

// The position table row of patch `patch`, entry i.
NodeId position_entry(std::span<const NodeId> p, const PatchTokenBlocks& b, std::uint64_t patch,
                      std::uint64_t i) {
    // Position rows repeat when there are more patches than rows: with 4 rows, patch 6 reads row
    // 2.
    return parameter_node(p, b.position, (patch % b.positions) * b.hidden + i);
}

} // namespace

std::vector<std::uint64_t> masked_patches(std::uint64_t patches, std::uint64_t steps) {
    std::vector<std::uint64_t> order(checked_allocation_count<std::uint64_t>(patches));
    for (std::uint64_t i = 0; i < patches; ++i)
        order[i] = i;
    // Fisher-Yates shuffle from the back, driven by a 13/7/17 xorshift seeded from steps, so every
    // step hides a different but reproducible set.
    std::uint64_t s = steps ^ kMaskStream;
    for (std::uint64_t k = patches; k-- > 1;) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        std::swap(order[k], order[s % (k + 1)]);
    }
    // ceil(3G / 4) is computed in 128 bits so 3G cannot overflow; capping at G - 1 keeps at least
    // one patch visible. G = 2 gives min(1, 2) = 1 masked; G = 8 gives min(7, 6) = 6.
    const std::uint64_t quarters =
        static_cast<std::uint64_t>((static_cast<unsigned __int128>(patches) * 3 + 3) / 4);
    const std::uint64_t count = patches == 0 ? 0 : std::min(patches - 1, quarters);
    order.resize(count);
    // The kept prefix is in shuffled order; sorting makes the masked list ascending, as
    // MaskedPatchPlan records it.
    checked_sort_distinct(order);
    return order;
}

std::vector<std::uint64_t> visible_patches(std::uint64_t patches, std::span<const std::uint64_t> masked) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < patches; ++i)
        if (std::find(masked.begin(), masked.end(), i) == masked.end()) out.push_back(i);
    return out;
}

MaskedPatchPlan plan_masked_patches(const TrainableGraphTransformerState& state,
                                    std::uint64_t window_length) {
    MaskedPatchPlan plan;
    // One patch per 24th of the period, at least one step wide: periodicity 168 gives width 7, so
    // a 336-row window makes 48 patches.
    plan.width = std::max<std::uint64_t>(state.periodicity / 24, 1);
    if (window_length % plan.width != 0)
        throw SpatioTemporalError::invalid_frame(
            "LSTTN long-history window length " + std::to_string(window_length) +
            " must be divisible by patch width " + std::to_string(plan.width));
    plan.patches = window_length / plan.width;
    if (plan.patches < 2)
        throw SpatioTemporalError::invalid_frame(
            "LSTTN masked-subseries pretraining requires at least two patches");
    plan.positions = state.layout().position_count;
    // The mask depends on state.steps, so planning again after steps advances picks another mask.
    plan.masked = masked_patches(plan.patches, state.steps);
    plan.visible = visible_patches(plan.patches, plan.masked);
    return plan;
}

PatchTokenBlocks patch_token_blocks(const ParameterLayout& layout, std::uint64_t hidden) {
    PatchTokenBlocks b;
    b.convolution = layout.start(kPatchEmbedding);
    b.position = layout.start(kPatchPositions);
    // The position block is read as rows of `hidden` entries; hidden 0 yields 0 rows, which both
    // token builders reject.
    b.positions = hidden == 0 ? 0 : (layout.end(kPatchPositions) - layout.start(kPatchPositions)) / hidden;
    b.mask = layout.start(kMaskToken);
    b.projection = layout.start(kEncoderToDecoder);
    b.width = layout.patch_width;
    b.hidden = hidden;
    return b;
}

RowList patch_tokens(Tape& tape, std::span<const NodeId> p, const PatchTokenBlocks& b,
                     std::span<const std::uint64_t> visible, std::span<const std::vector<double>> rows,
                     std::uint64_t n, std::uint64_t steps) {
    if (b.positions == 0) throw std::logic_error("pretraining: no position rows");
    // k_count is the layout's patch width, so window rows patch * K .. patch * K + K - 1 feed one
    // patch.
    const std::uint64_t h = b.hidden, k_count = b.width;
    const double root = std::sqrt(static_cast<double>(h));
    RowList out(visible.size(), NodeList(h));
    for (std::size_t v = 0; v < visible.size(); ++v) {
        const std::uint64_t patch = visible[v];
        for (std::uint64_t i = 0; i < h; ++i) {
            // Starts from the bias stored after the K x H weights at offset K * H + i, then adds
            // weight k * H + i times the k-th value.
            NodeId acc = parameter_node(p, b.convolution, k_count * h + i);
            for (std::uint64_t k = 0; k < k_count; ++k) {
                const NodeId value = tape.constant(window_value(rows, patch * k_count + k, n));
                const NodeId product = tape.mul(parameter_node(p, b.convolution, k * h + i), value);
                acc = tape.add(acc, product);
            }
            const NodeId placed = tape.add(acc, position_entry(p, b, patch, i));
            const NodeId scale = tape.constant(root);
            const NodeId scaled = tape.mul(placed, scale);
            // The counter i + patch * H is distinct for each (patch, entry), so each token entry
            // gets its own dropout draw under the node's seed.
            out[v][i] = tape.dropout(scaled, n ^ steps, i + patch * h, true, kTokenDropout);
        }
    }
    return out;
}

RowList project_tokens(Tape& tape, std::span<const NodeId> p, const PatchTokenBlocks& b,
                       const RowList& tokens, NodeId r) {
    RowList out(tokens.size());
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        // A dense H -> H map of each encoded token, reading the projection block.
        NodeList y = tape.dilated_conv1d(p, b.projection, b.hidden, b.hidden, tokens[t], 0, b.hidden);
        for (NodeId& yi : y)
            yi = tape.mul(yi, r);
        out[t] = std::move(y);
    }
    return out;
}

RowList mask_tokens(Tape& tape, std::span<const NodeId> p, const PatchTokenBlocks& b,
                    std::span<const std::uint64_t> masked, std::uint64_t n, std::uint64_t steps, NodeId r) {
    if (b.positions == 0) throw std::logic_error("pretraining: no position rows");
    const std::uint64_t h = b.hidden;
    RowList out(masked.size(), NodeList(h));
    for (std::size_t m = 0; m < masked.size(); ++m) {
        const std::uint64_t patch = masked[m];
        for (std::uint64_t i = 0; i < h; ++i) {
            const NodeId sum = tape.add(parameter_node(p, b.mask, i), position_entry(p, b, patch, i));
            // The seed shifts n by 32 bits, unlike the n ^ steps of patch_tokens, so mask-token
            // dropout uses another seed than the visible tokens.
            const NodeId kept = tape.dropout(sum, (n << 32) ^ steps, i + patch * h, true, kTokenDropout);
            out[m][i] = tape.mul(kept, r);
        }
    }
    return out;
}

RowList decoder_tokens(Tape& tape, std::span<const NodeId> p, const PatchTokenBlocks& blocks,
                       const RowList& encoded, std::span<const std::uint64_t> masked, std::uint64_t n,
                       std::uint64_t steps) {
    // One constant node is shared by every scaled entry of both token groups.
    const NodeId root = tape.constant(std::sqrt(static_cast<double>(blocks.hidden)));
    RowList sequence = project_tokens(tape, p, blocks, encoded, root);
    RowList masks = mask_tokens(tape, p, blocks, masked, n, steps, root);
    // Visible tokens come first and mask tokens follow in masked order; record_batch reads masked
    // patch f at position visible.size() + f.
    sequence.insert(sequence.end(), std::make_move_iterator(masks.begin()),
                    std::make_move_iterator(masks.end()));
    return sequence;
}

TransformerLayerBlocks encoder_layer_blocks(const ParameterLayout& layout, std::uint64_t h,
                                            std::uint64_t layer) {
    // Projection blocks are strided by H * (H + 1) per layer. Feed-forward blocks are strided by H
    // * (8H + 5), the sum of an H -> 4H map (4H^2 + 4H) and a 4H -> H map (4H^2 + H). Norms take
    // 4H per layer, two norms of 2H. For H = 16, layer 2 starts 544 entries into each projection
    // block.
    const std::uint64_t square = layer * h * (h + 1);
    return {layout.start(kQueryProjections) + square,
            layout.start(kKeyProjections) + square,
            layout.start(kValueProjections) + square,
            layout.start(kEncoderOutputProjection) + square,
            layout.start(kEncoderFeedForward) + layer * h * (8 * h + 5),
            layout.start(kEncoderLayerNorms) + layer * 4 * h};
}

TransformerLayerBlocks decoder_layer_blocks(const ParameterLayout& layout) {
    // The decoder is a single layer, so its blocks begin at the block starts with no per-layer
    // offset.
    return {layout.start(kDecoderQuery),       layout.start(kDecoderKey),
            layout.start(kDecoderValue),       layout.start(kDecoderOutputProjection),
            layout.start(kDecoderFeedForward), layout.start(kDecoderLayerNorms)};
}

RowList patch_transformer_layer(Tape& tape, std::span<const NodeId> p, const RowList& tokens,
                                const TransformerLayerBlocks& b, std::uint64_t h, std::uint64_t heads,
                                std::uint64_t seed) {
    const std::uint64_t count = tokens.size();
    const auto project = [&](std::uint64_t base) {
        RowList out(count);
        for (std::uint64_t i = 0; i < count; ++i)
            out[i] = tape.dilated_conv1d(p, base, h, h, tokens[i], 0, h);
        return out;
    };
    // Keys and values are projected once for all tokens before the loop, because every query
    // attends to every token without a causal mask.
    const RowList queries = project(b.query);
    const RowList keys = project(b.key);
    const RowList values = project(b.value);
    RowList out(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        // Zero constants fill `attended` before each head copies its slice into lo .. hi - 1.
        NodeList attended(h, tape.constant(0.0));
        for (std::uint64_t head = 0; head < heads; ++head) {
            const auto [lo, hi] = head_slice(head, h, heads);
            // Scores are scaled by the inverse square root of the head's own width, hi - lo.
            const NodeId scale = tape.constant(1.0 / std::sqrt(static_cast<double>(hi - lo)));
            const std::span<const NodeId> query = std::span<const NodeId>(queries[i]).subspan(lo, hi - lo);
            NodeList scores(count);
            for (std::uint64_t k = 0; k < count; ++k) {
                const NodeId dot = tape.dot(query, std::span<const NodeId>(keys[k]).subspan(lo, hi - lo));
                scores[k] = tape.mul(scale, dot);
            }
            NodeList weights = tape.softmax(scores);
            for (std::uint64_t k = 0; k < count; ++k)
                weights[k] = tape.dropout(weights[k], seed ^ kAttentionStream, (k + i * count) * heads + head,
                                          true, kTokenDropout);
            const NodeList mixed = tape.weighted_sum_rows(weights, slice_rows(values, lo, hi), 0, hi - lo);
            std::copy(mixed.begin(), mixed.end(), attended.begin() + static_cast<std::ptrdiff_t>(lo));
        }
        const NodeList projected = tape.dilated_conv1d(p, b.output, h, h, attended, 0, h);
        NodeList first(h);
        for (std::uint64_t l = 0; l < h; ++l) {
            // Post-norm: the dropped projection is added to the input token, then normalised with
            // the first 2H norm entries.
            const NodeId dropped = tape.dropout(projected[l], seed, i * h + l, true, kTokenDropout);
            first[l] = tape.add(tokens[i][l], dropped);
        }
        const NodeList normed = tape.layer_norm(p, b.norms, first);
        NodeList wide = tape.dilated_conv1d(p, b.feed_forward, h, 4 * h, normed, 0, 4 * h);
        tape.relu_all_in_place(wide);
        const NodeList narrow =
            tape.dilated_conv1d(p, b.feed_forward + 4 * h * (h + 1), 4 * h, h, wide, 0, h);
        NodeList second(h);
        for (std::uint64_t l = 0; l < h; ++l) {
            const NodeId dropped =
                tape.dropout(narrow[l], seed ^ kFeedForwardStream, i * h + l, true, kTokenDropout);
            second[l] = tape.add(normed[l], dropped);
        }
        // The second residual adds to the normed value, not the input token, and uses the norm
        // entries from offset 2H.
        out[i] = tape.layer_norm(p, b.norms + 2 * h, second);
    }
    return out;
}

namespace {

// What every batch of one window shares.
struct WindowPlan {
    MaskedPatchPlan plan;
    PatchTokenBlocks tokens;
    std::uint64_t head = 0; // patch_output_head
    // One over the count of masked targets across all nodes of the window, so the batch losses sum
    // to a window-wide mean.
    double normaliser = 1.0;
};

WindowPlan plan_window(const TrainableGraphTransformerState& state, std::span<const std::vector<double>> rows,
                       std::uint64_t window_length) {
    // The rows are checked first: the window length sizes the patch lists.
    if (state.hidden == 0) throw std::logic_error("pretraining: hidden width 0");
    if (rows.size() < window_length) throw std::logic_error("pretraining: window shorter than its length");
    for (std::uint64_t t = 0; t < window_length; ++t)
        if (rows[t].size() < state.nodes)
            throw std::logic_error("pretraining: window row shorter than the nodes");
    WindowPlan w;
    w.plan = plan_masked_patches(state, window_length);
    const ParameterLayout layout = state.layout();
    // The parameter vector must match the layout, since every block offset below indexes into it.
    if (state.parameters.size() != layout.parameter_count())
        throw std::logic_error("pretraining: parameters of another layout");
    // The token buffers of one node hold G rows of H nodes.
    const unsigned __int128 cells = static_cast<unsigned __int128>(w.plan.patches) * state.hidden;
    // The 128-bit product is clamped to the 64-bit maximum, so an oversized G * H fails the
    // allocation check instead of wrapping.
    checked_allocation_count<NodeId>(cells > ~0ull ? ~0ull : static_cast<unsigned long long>(cells));
    w.tokens = patch_token_blocks(layout, state.hidden);
    w.head = layout.start(kPatchOutputHead);
    std::uint64_t targets = 0;
    // The count covers every node, not one batch. With 6 masked patches, width 7 and 10 nodes
    // there are at most 420 targets, and each term weighs 1/420 in whichever batch records it.
    for (std::uint64_t patch : w.plan.masked)
        for (std::uint64_t n = 0; n < state.nodes; ++n)
            for (std::uint64_t j = 0; j < w.plan.width; ++j)
                targets += is_target(rows[patch * w.plan.width + j][n], state.normalized_zero) ? 1 : 0;
    // max(…, 1) keeps a window without targets at normaliser 1 and zero loss, instead of dividing
    // by zero.
    w.normaliser = 1.0 / static_cast<double>(std::max<std::uint64_t>(targets, 1));
    return w;
}

// The reconstruction loss of nodes lo .. hi - 1 on a fresh tape; returns the loss node.
NodeId record_batch(Tape& tape, const TrainableGraphTransformerState& state, const WindowPlan& w,
                    std::span<const std::vector<double>> rows, std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t h = state.hidden, steps = state.steps, width = w.plan.width;
    const ParameterLayout layout = state.layout();
    // Parameters become tape nodes once per batch, so the terms of all its nodes accumulate
    // gradient on the same nodes.
    const NodeList p = tape.parameters(state.parameters, 0);
    NodeId loss = tape.constant(0.0);
    const NodeId normaliser = tape.constant(w.normaliser);
    for (std::uint64_t n = lo; n < hi; ++n) {
        RowList tokens = patch_tokens(tape, p, w.tokens, w.plan.visible, rows, n, steps);
        for (std::uint64_t l = 0; l < kEncoderLayers; ++l)
            tokens = patch_transformer_layer(tape, p, tokens, encoder_layer_blocks(layout, h, l), h,
                                             state.attention_heads, (n << 16) ^ steps ^ l);
        const RowList sequence = decoder_tokens(tape, p, w.tokens, tokens, w.plan.masked, n, steps);
        const RowList decoded = patch_transformer_layer(tape, p, sequence, decoder_layer_blocks(layout), h,
                                                        state.attention_heads, (n << 48) ^ steps);
        for (std::size_t f = 0; f < w.plan.masked.size(); ++f) {
            const NodeList& row = decoded[w.plan.visible.size() + f];
            const std::uint64_t patch = w.plan.masked[f];
            for (std::uint64_t j = 0; j < width; ++j) {
                const double y = window_value(rows, patch * width + j, n);
                if (!is_target(y, state.normalized_zero)) continue;
                // The output head is one linear map from a decoded token to `width` values: bias
                // at head + width * H + j, weights at head + j * H + k.
                NodeId z = p[w.head + width * h + j];
                for (std::uint64_t k = 0; k < h; ++k)
                    z = tape.add(z, tape.mul(p[w.head + j * h + k], row[k]));
                const NodeId minus_y = tape.constant(-y);
                const NodeId residual = tape.add(z, minus_y);
                const NodeId scale = tape.constant(state.target_scale);
                const NodeId d = tape.mul(residual, scale);
                const NodeId square = tape.mul(d, d);
                const NodeId floor = tape.constant(1e-12);
                // The residual is scaled back to target units, and the 1e-12 floor keeps sqrt
                // differentiable at a zero residual, so each term is about |scale * (z - y)|.
                // Example: z - y = 0.5 with scale 2 gives sqrt(1 + 1e-12) ≈ 1.
                const NodeId e = tape.sqrt(tape.add(square, floor));
                loss = tape.add(loss, tape.mul(normaliser, e));
            }
        }
    }
    return loss;
}

std::uint64_t batch_size(const TrainableGraphTransformerState& state, bool cpu) {
    // Nodes per tape: 16 on the CPU, 32 otherwise, fewer when there are fewer nodes, and never 0,
    // so lo always advances.
    return std::max<std::uint64_t>(std::min(state.nodes, cpu ? kCpuBatch : kAcceleratorBatch), 1);
}

} // namespace

PretrainingGradient masked_patch_loss_gradient(const TrainableGraphTransformerState& state,
                                               std::span<const std::vector<double>> rows,
                                               std::uint64_t window_length) {
    const WindowPlan w = plan_window(state, rows, window_length);
    PretrainingGradient out;
    out.gradient.assign(state.parameters.size(), 0.0);
    const std::uint64_t batch = batch_size(state, true);
    // Each batch gets a fresh tape. Every term already carries the window-wide normaliser, so the
    // summed batch losses and gradients equal the whole window's.
    for (std::uint64_t lo = 0; lo < state.nodes; lo += batch) {
        check_interrupt();
        Tape tape;
        const NodeId loss = record_batch(tape, state, w, rows, lo, std::min(state.nodes, lo + batch));
        out.loss += tape.value(loss);
        const std::vector<double> g = tape.backward(loss, state.parameters.size());
        for (std::size_t i = 0; i < g.size(); ++i)
            out.gradient[i] += g[i];
    }
    return out;
}

double pretrain_masked_patches(TrainableGraphTransformerState& state,
                               std::span<const std::vector<double>> rows, std::uint64_t window_length,
                               const ComputeBackendSelection& backend, double learning_rate,
                               double weight_decay) {
    // Only the exact selection "cpu" takes the summed path; any other backend steps once per
    // batch.
    if (backend.selected == "cpu") {
        const PretrainingGradient g = masked_patch_loss_gradient(state, rows, window_length);
        apply_optimizer_step(state, g.gradient, backend, learning_rate, weight_decay);
        return g.loss;
    }
    // The mask is fixed at entry; each batch's step advances the counter its dropout seeds read.
    const WindowPlan w = plan_window(state, rows, window_length);
    const std::uint64_t batch = batch_size(state, false);
    double total = 0.0;
    for (std::uint64_t lo = 0; lo < state.nodes; lo += batch) {
        check_interrupt();
        Tape tape(true);
        const NodeId loss = record_batch(tape, state, w, rows, lo, std::min(state.nodes, lo + batch));
        // The step number passed is steps + 1 along with the optimizer moments; steps then
        // advances, so the next batch sees new dropout seeds.
        total += run_scalar_graph_step(tape, backend, loss, state.parameters, learning_rate, weight_decay,
                                       state.first_moment, state.second_moment, state.steps + 1);
        state.steps += 1;
    }
    // The total sums what each batch step returned, each evaluated under the parameters left by
    // the previous step.
    return total;
}

} // namespace zandrel::st

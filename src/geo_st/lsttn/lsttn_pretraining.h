// Masked-patch pretraining of the long-short fusion profile: each node's window cut into patches, about three
// quarters of them hidden, the visible ones encoded by four transformer layers and the hidden ones
// reconstructed by one decoder layer that sees a learned mask token per hidden patch; the loss is the
// smoothed absolute reconstruction error in target units. The mask and every dropout decision follow from the
// state's step counter, so equal states give equal steps.
#pragma once

#include "geo_st/frame/backend.h"
#include "geo_st/transformer/model/graph_transformer_state.h"
#include "geo_st/transformer/forward/tape.h"

#include <cstdint>
#include <span>
#include <vector>

namespace zandrel::st {

// Patch width P, patch count G, position rows Q and the mask of one window.
struct MaskedPatchPlan {
    std::uint64_t width = 1;
    std::uint64_t patches = 0;
    std::uint64_t positions = 1;
    std::vector<std::uint64_t> masked;  // ascending
    std::vector<std::uint64_t> visible; // ascending
};

// InvalidFrame "LSTTN long-history window length {} must be divisible by patch width {}" or "LSTTN
// masked-subseries pretraining requires at least two patches" when the window cannot be cut.
MaskedPatchPlan plan_masked_patches(const TrainableGraphTransformerState& state, std::uint64_t window_length);
// The first min(G - 1, ceil(3G / 4)) entries of 0 .. G - 1 shuffled from the back by the xorshift generator
// seeded with steps ^ 0x9e3779b97f4a7c15, sorted.
std::vector<std::uint64_t> masked_patches(std::uint64_t patches, std::uint64_t steps);
// 0 .. G - 1 without the masked ones, ascending.
std::vector<std::uint64_t> visible_patches(std::uint64_t patches, std::span<const std::uint64_t> masked);

// Where the token loops read their parameters: the patch convolution (K inputs, H outputs), the position
// table of `positions` rows, the mask token and the token projection.
struct PatchTokenBlocks {
    std::uint64_t convolution = 0;
    std::uint64_t position = 0;
    std::uint64_t positions = 1;
    std::uint64_t mask = 0;
    std::uint64_t projection = 0;
    std::uint64_t width = 1; // K
    std::uint64_t hidden = 0;
};
PatchTokenBlocks patch_token_blocks(const ParameterLayout& layout, std::uint64_t hidden);

// One token per visible patch of node n: the convolution of its K values plus its position row, times
// sqrt(H), then dropout (seed n ^ steps, counter i + patch * H, rate 0.1).
RowList patch_tokens(Tape& tape, std::span<const NodeId> p, const PatchTokenBlocks& blocks,
                     std::span<const std::uint64_t> visible, std::span<const std::vector<double>> rows,
                     std::uint64_t n, std::uint64_t steps);
// Each token through the H -> H projection, every output times the shared node r.
RowList project_tokens(Tape& tape, std::span<const NodeId> p, const PatchTokenBlocks& blocks,
                       const RowList& tokens, NodeId r);
// One token per masked patch: dropout(mask token + position row) (seed (n << 32) ^ steps) times r.
RowList mask_tokens(Tape& tape, std::span<const NodeId> p, const PatchTokenBlocks& blocks,
                    std::span<const std::uint64_t> masked, std::uint64_t n, std::uint64_t steps, NodeId r);

// The decoder's input: a shared constant sqrt(H), the projected encoder outputs, then the mask tokens.
RowList decoder_tokens(Tape& tape, std::span<const NodeId> p, const PatchTokenBlocks& blocks,
                       const RowList& encoded, std::span<const std::uint64_t> masked, std::uint64_t n,
                       std::uint64_t steps);

// The blocks of one post-norm transformer layer.
struct TransformerLayerBlocks {
    std::uint64_t query = 0, key = 0, value = 0, output = 0, feed_forward = 0, norms = 0;
};
TransformerLayerBlocks encoder_layer_blocks(const ParameterLayout& layout, std::uint64_t hidden,
                                            std::uint64_t layer);
TransformerLayerBlocks decoder_layer_blocks(const ParameterLayout& layout);

// Multi-head attention over all tokens, residual and norm, feed-forward, residual and norm; dropout always
// on.
RowList patch_transformer_layer(Tape& tape, std::span<const NodeId> p, const RowList& tokens,
                                const TransformerLayerBlocks& blocks, std::uint64_t hidden,
                                std::uint64_t heads, std::uint64_t seed);

struct PretrainingGradient {
    double loss = 0.0;
    std::vector<double> gradient;
};

// The window's loss and its gradient, on the CPU, without changing the state.
PretrainingGradient masked_patch_loss_gradient(const TrainableGraphTransformerState& state,
                                               std::span<const std::vector<double>> rows,
                                               std::uint64_t window_length);

// One pretraining step on the window's first `window_length` rows ([time][node], normalised): on "cpu" one
// optimizer step from the summed batch gradients, elsewhere one accelerated step per batch of up to 32 nodes.
// Returns the window's loss. Checks Ctrl-C between batches.
double pretrain_masked_patches(TrainableGraphTransformerState& state,
                               std::span<const std::vector<double>> rows, std::uint64_t window_length,
                               const ComputeBackendSelection& backend, double learning_rate,
                               double weight_decay);

} // namespace zandrel::st

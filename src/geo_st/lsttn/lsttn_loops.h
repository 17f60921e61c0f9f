// The tape loops of the long-short fusion profile: two-hop diffusion over the forward, backward and adaptive
// graphs with its mixing layer, the short branch's layer step and output head, patch embedding, pooling and
// the previous-period states, and the window pooling helpers. Node order is part of the contract, as for
// every tape loop; an index outside its list is an internal fault (std::logic_error).
#pragma once

#include "geo_st/transformer/forward/tape.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zandrel::st {

// p[base + offset]; an index outside p (the sum wrapping included) is an internal fault.
NodeId parameter_node(std::span<const NodeId> p, std::uint64_t base, std::uint64_t offset);

// A graph as row offsets (rows + 1 entries) and edge targets.
struct SparsePattern {
    std::span<const std::uint64_t> offsets;
    std::span<const std::uint64_t> targets;

    std::uint64_t rows() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
};

// The three graph versions a diffusion layer propagates along: the model graph and its row-normalised
// transpose with constant weights, and the candidate pattern whose weights are learned per layer.
struct DiffusionGraphs {
    SparsePattern forward;
    std::span<const NodeId> forward_weights;
    SparsePattern backward;
    std::span<const NodeId> backward_weights;
    SparsePattern adaptive;
};

// The six two-hop propagations of a state, in mixing order.
struct Diffusions {
    RowList f1, f2, b1, b2, a1, a2;
};

// F1 = A x, F2 = A F1, B1 = RT x, B2 = RT B1, D1 = Ã x, D2 = Ã D1, over all rows of x and `width` channels.
Diffusions two_hop_diffusions(Tape& tape, const DiffusionGraphs& graphs,
                              std::span<const NodeId> adaptive_weights, const RowList& x,
                              std::uint64_t width);

// Per node: the affine map 7W -> W at base + c * W * (7W + 1) of [x, F1, F2, B1, B2, A1, A2], then, when
// training, dropout at rate 0.3 hashed from (c << 40) ^ seed and the counter n * W + i.
RowList diffusion_mix_dense(Tape& tape, const RowList& x, const Diffusions& d, std::uint64_t c,
                            std::span<const NodeId> p, std::uint64_t base, std::uint64_t width, bool training,
                            std::uint64_t seed);

// The source and target embedding blocks of one adaptive graph.
struct EmbeddingPair {
    std::uint64_t source = 0;
    std::uint64_t target = 0;
};

struct DiffusionMixing {
    std::uint64_t base = 0; // the first mixing block
    std::uint64_t width = 0;
    bool training = false;
    std::uint64_t seed = 0;
};

// One diffusion layer per input; input k has the running index c0 + k, which picks the embedding pair (the
// first for 0, the second otherwise) and the mixing block.
std::vector<RowList> periodic_graph_conv_layers(Tape& tape, std::span<const NodeId> p,
                                                const std::vector<RowList>& inputs, std::uint64_t c0,
                                                const DiffusionGraphs& graphs,
                                                const std::array<EmbeddingPair, 2>& embeddings,
                                                const DiffusionMixing& mixing);

// For k in lo .. hi - 1: add(dropout(y[k], (layer << 48) ^ seed, (k - lo) + (nodes * h + n) * width), r[k]).
NodeList dropout_residual_add(Tape& tape, std::span<const NodeId> y, std::span<const NodeId> r,
                              std::uint64_t lo, std::uint64_t hi, std::uint64_t seed, std::uint64_t layer,
                              std::uint64_t h, std::uint64_t nodes, std::uint64_t n, std::uint64_t width,
                              bool training);

// Where one short-branch layer reads its blocks and seeds.
struct ShortLayerStep {
    std::uint64_t dilation = 1;
    std::uint64_t offset = 0; // the layer's 7W -> W map
    std::uint64_t layer = 0;
    std::uint64_t seed = 0;
    std::uint64_t nodes = 0; // N of the dropout counter
    std::uint64_t width = 0;
    bool training = false;
};

// Rows of the nodes lo .. hi - 1 at time step h: the affine map of [g[h][n], F1[n], .. A2[n]], dropout and
// the residual z[h + dilation][n].
RowList short_branch_layer(Tape& tape, std::span<const NodeId> p, const std::vector<RowList>& g,
                           std::uint64_t h, const Diffusions& d, const std::vector<RowList>& z,
                           const ShortLayerStep& step, std::uint64_t lo, std::uint64_t hi);

// Rows of the nodes lo .. hi - 1 of the last entry of l: relu, W -> W at o1, relu, W -> W at o2.
RowList output_head(Tape& tape, const std::vector<RowList>& l, std::span<const NodeId> p, std::uint64_t o1,
                    std::uint64_t o2, std::uint64_t width, std::uint64_t lo, std::uint64_t hi);

// One width-W encoding per chunk of `length` steps of node f: tanh(mean + position row (g0 + c) mod M).
RowList patch_embedding(Tape& tape, std::span<const RowList> r, std::uint64_t length, std::uint64_t f,
                        std::span<const NodeId> p, std::uint64_t p0, std::uint64_t positions,
                        std::uint64_t width, std::uint64_t g0);

// Channels start .. end - 1 of the maximum over the steps 2q - 1, 2q, 2q + 1 of v that exist.
NodeList max_pool_window(Tape& tape, const RowList& v, std::uint64_t q, std::uint64_t start,
                         std::uint64_t end);

// Frozen encodings [patch][node][unit] in 32 bits (the same type as the forward pass's).
using FrozenPatchCache = std::vector<std::vector<std::vector<float>>>;

// The patch index one period back from the last of `patches` patches of `length` steps, if it exists.
bool previous_period_patch(std::uint64_t period, std::uint64_t length, std::uint64_t patches,
                           std::uint64_t& patch);

// The states of the patches one period back, for each period that fits, in period order: cached rows as
// constants, or the window means of steps c * length .. min(c * length + length, limit) - 1 of r for the
// nodes 0 .. nodes - 1 and `width` channels.
std::vector<RowList> previous_period_states(Tape& tape, const std::array<std::uint64_t, 2>& periods,
                                            std::uint64_t length, std::uint64_t patches,
                                            const FrozenPatchCache* cache, std::span<const RowList> r,
                                            std::uint64_t limit, std::uint64_t nodes, std::uint64_t width);

// For selectors s0 .. s1 - 1 and columns 0 .. columns - 1: the mean over the window rows of window[l][s][i],
// as zero, one add per row, the row count and a div.
RowList tape_window_column_means(Tape& tape, std::span<const RowList> window, std::uint64_t s0,
                                 std::uint64_t s1, std::uint64_t columns);
// tape_window_column_means over all the steps for the nodes 0 .. nodes - 1.
RowList window_mean_rows(Tape& tape, std::span<const RowList> steps, std::uint64_t nodes,
                         std::uint64_t width);
// Every value as a widened constant, row by row.
RowList tape_constants_from_f32_rows(Tape& tape, const std::vector<std::vector<float>>& rows);

} // namespace zandrel::st

// The long-short fusion profile's long-term side and its fusion: the patch encodings of each node (from the
// frozen cache, or embedded on the tape), a trend over them by four strided dilated convolution stages, the
// encodings one short and one long period back convolved over the graph, and the small network that merges
// them with the short-term branch into the node representation the direct head reads.
#pragma once

#include "geo_st/lsttn/lsttn_loops.h"
#include "geo_st/transformer/model/graph_transformer_state.h"
#include "geo_st/transformer/forward/tape.h"

#include <cstdint>
#include <span>
#include <vector>

namespace zandrel::st {

struct ForwardContext;
struct ForwardPassOutputs;

// 0.5 v (1 + tanh(sqrt(2 / pi) (v + 0.044715 v^3))).
NodeId gelu(Tape& tape, NodeId v);

// The trend of a node's patch encodings (at least one row of `hidden` nodes): stage s of four convolves the
// even positions with taps at -d, 0, +d (d = 1, 2, 4, 8; missing taps are zero padding) from the block at
// base + s (3H^2 + H), applies GELU and max-pools with window 3 and stride 2. Returns the last row.
NodeList long_trend(Tape& tape, std::span<const NodeId> p, std::uint64_t base, std::uint64_t hidden,
                    RowList encodings);

// r_n = relu(3: [short, relu(2: relu(1: [trend, first, second]))]) with the maps of the fusion block at
// `base`; a missing period state reads as zeros.
NodeList fuse_long_short(Tape& tape, std::span<const NodeId> p, std::uint64_t base, std::uint64_t hidden,
                         std::span<const NodeId> trend, const std::vector<RowList>& periods,
                         std::uint64_t node, std::span<const NodeId> short_row);

// The profile's stages after the shared input embedding: period states and their graph convolutions, then per
// node its encodings, trend, (for node 0) the short branch of all nodes and the fusion, then the direct head.
void record_long_short_fusion(ForwardContext& context, ForwardPassOutputs& outputs);

} // namespace zandrel::st

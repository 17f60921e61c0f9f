// The frozen patch encoder of the long-short profile: every node's window cut into patches, embedded and run
// through a four-layer multi-head transformer encoder, in 64-bit floats, the larger products on the
// accelerator. Supervised training reads the result from a cache instead of recording it on the tape.
#pragma once

#include "geo_st/frame/backend.h"
#include "geo_st/transformer/forward/graph_transformer_forward.h"
#include "geo_st/transformer/model/graph_transformer_state.h"

#include <cstdint>
#include <span>
#include <vector>

namespace zandrel::st {

inline constexpr std::uint64_t kPatchEncoderLayers = 4;

// Patches of a window of n_rows rows: n_rows / P of them, P rows each (the layout's patch width); the rows
// beyond the last whole patch are not used.
std::uint64_t patch_count(std::uint64_t n_rows, std::uint64_t width);

// The encodings of the window's first n_rows rows ([time][node], normalised) for every node, [patch][node]
// [unit] in 32 bits. Without an active backend (none, or "cpu") it cannot fail. With one, an accelerator
// failure is InvalidBackend and an attention matrix whose CSR offsets exceed 32 bits InvalidFrame. Nodes are
// encoded in parallel; rows shorter than the node count or fewer than n_rows rows are an internal fault.
FrozenPatchCache build_frozen_patch_cache(const TrainableGraphTransformerState& state,
                                          std::span<const std::vector<double>> rows, std::uint64_t n_rows,
                                          const ComputeBackendSelection* backend);

// Entry [p][n] = representations[n][p], each value rounded to the nearest 32-bit float.
FrozenPatchCache pack_frozen_patch_cache(const std::vector<std::vector<std::vector<double>>>& representations,
                                         std::uint64_t patches, std::uint64_t nodes);

// The encoder's row layer normalisation: (x - mean) / sqrt(population variance + 1e-5) * gamma + beta, gamma
// at theta[g], beta at theta[g + width]; on the accelerator when rows * width > 16383 and the backend is
// active.
std::vector<std::vector<double>> layer_norm_rows(const std::vector<std::vector<double>>& rows,
                                                 std::uint64_t width, std::span<const double> theta,
                                                 std::uint64_t g, const ComputeBackendSelection* backend);

// The attention weights of one head in place: each row of scores times `scale` through a max-shifted softmax
// (NaN ignored by the maximum, the sum floored at 1e-12); on the accelerator's row softmax when the square
// matrix has more than 16383 entries and the backend is active.
void attention_softmax_rows(std::vector<std::vector<double>>& scores, double scale,
                            const ComputeBackendSelection* backend);

} // namespace zandrel::st

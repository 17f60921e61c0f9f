// The divisions of the seasonal period that the graphon mixture of experts trains one expert each on: runs of
// consecutive positions within which the nodes keep the same ranking by mean level.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zandrel::st {

// Entry p is the division of period position p: non-decreasing, from 0 to K - 1 with K = max(min(P, E), 1).
// The first `observations` rows of `history` are read, each with the first row's length of values. Fewer
// observations than one period is InvalidFrame; a period of 0 positions has no divisions.
std::vector<std::uint64_t> compute_spatial_shift_divisions(std::span<const std::vector<double>> history,
                                                           std::uint64_t observations, std::uint64_t period,
                                                           std::uint64_t experts);

// The nodes' ranks (a permutation) at each period position, by their mean over rows p, p + P, ... below T.
std::vector<std::vector<std::uint64_t>>
compute_phase_rank_vectors(std::span<const std::vector<double>> history, std::uint64_t observations,
                           std::uint64_t period);

} // namespace zandrel::st

// Split gain arithmetic and the one comparison every split generator offers its candidates to.
#pragma once

#include "core/tree/build_records.h"

#include <optional>
#include <span>

namespace zandrel::core {

// The tolerance of every gain comparison of the tree learner.
inline constexpr double kGainTolerance = 1e-12;

// weighted_square_sum - weighted_sum^2 / weight_sum, or 0 without positive weight.
double node_sse(const NodeStats& stats);
// Exact weighted squared error of the rows around their weighted mean, in two passes; 0 without rows or
// positive weight.
double squared_node_loss(std::span<const double> targets, std::span<const double> weights,
                         std::span<const std::size_t> rows);

// Spatial: a Diagonal2D or Gaussian2D split (a Fuzzy split is not, whatever its base).
bool is_spatial(const Split& split);
// fmod(end - start, period), plus |period| when negative.
double interval_width(const split::PeriodicInterval& split);

// Does a candidate (split, gain) replace the current best? A spatial candidate against a non-spatial best
// needs a tenth more than the best's magnitude; otherwise more than the tolerance; on a tie of two periodic
// intervals the narrower one wins.
bool candidate_replaces(const Split& best, double best_gain, const Split& candidate, double candidate_gain);

// An absent candidate changes nothing; an absent best takes the candidate.
void offer_candidate(std::optional<SplitCandidate>& best, std::optional<SplitCandidate> candidate);

} // namespace zandrel::core

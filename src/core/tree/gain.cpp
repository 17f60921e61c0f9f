/*
 * Computes node losses from running sums or from the rows themselves, and decides whether an
 * offered split replaces the current best. offer_candidate hands each candidate to
 * candidate_replaces. That comparison first applies a margin against spatial candidates, then the
 * shared gain tolerance, and finally a width tie-break that applies only between two periodic
 * intervals.
 */
#include "core/tree/gain.h"

#include <algorithm>
#include <cmath>

namespace zandrel::core {

double node_sse(const NodeStats& stats) {
    // The negated test also catches a NaN weight sum, so zero, negative or NaN total weight yields
    // 0 instead of a division. For example, y = 1 and 3 with unit weights give 10 - 16/2 = 2.
    if (!(stats.weight_sum > 0.0)) return 0.0;
    return stats.weighted_square_sum - stats.weighted_sum * stats.weighted_sum / stats.weight_sum;
}

double squared_node_loss(std::span<const double> targets, std::span<const double> weights,
                         std::span<const std::size_t> rows) {
    if (rows.empty()) return 0.0;
    double w = 0.0;
    for (std::size_t r : rows)
        w += weights[r];
    if (!(w > 0.0)) return 0.0;
    double wy = 0.0;
    for (std::size_t r : rows)
        wy += targets[r] * weights[r];
    // Deviations are taken from the mean before squaring, which avoids the cancellation that
    // node_sse's one-pass formula can suffer when targets are large next to their spread.
    double mean = wy / w;
    double loss = 0.0;
    for (std::size_t r : rows) {
        double d = targets[r] - mean;
        loss += weights[r] * d * d;
    }
    return loss;
}

bool is_spatial(const Split& split) {
    return std::holds_alternative<split::Diagonal2D>(split) ||
           std::holds_alternative<split::Gaussian2D>(split);
}

double interval_width(const split::PeriodicInterval& split) {
    // fmod keeps the sign of end - start. For example, start 350, end 10, period 360 gives
    // fmod(-340, 360) = -340, and adding 360 yields 20.
    double w = std::fmod(split.end - split.start, split.period);
    return w < 0.0 ? w + std::fabs(split.period) : w;
}

bool candidate_replaces(const Split& best, double best_gain, const Split& candidate, double candidate_gain) {
    double g = candidate_gain, b = best_gain;
    // This case returns at once, so a spatial candidate never reaches the tie-break. For example,
    // a best gain of 5 requires more than 5.5, and a best gain of 0 requires more than 1e-12.
    if (is_spatial(candidate) && !is_spatial(best)) return g > b + 0.1 * std::max(std::fabs(b), 1e-12);
    if (g > b + kGainTolerance) return true;
    if (std::fabs(g - b) <= kGainTolerance) {
        const auto* pb = std::get_if<split::PeriodicInterval>(&best);
        const auto* pc = std::get_if<split::PeriodicInterval>(&candidate);
        // The new interval must be narrower by more than the tolerance; otherwise the earlier
        // offer is kept.
        if (pb != nullptr && pc != nullptr) return interval_width(*pb) - kGainTolerance > interval_width(*pc);
    }
    // Lower gains and every other tie keep the current best, so among equals the first one offered
    // stays.
    return false;
}

void offer_candidate(std::optional<SplitCandidate>& best, std::optional<SplitCandidate> candidate) {
    if (!candidate) return;
    if (!best || candidate_replaces(best->split, best->gain, candidate->split, candidate->gain))
        best = std::move(candidate);
}

} // namespace zandrel::core

/*
 * Implements pairwise ranking: the objective's gradients and NDCG metric, and the MAP, MRR and
 * NDCG metrics used after prediction. Rows are cut into contiguous groups by
 * objective_group_offsets, and descending_order ranks a group's rows with a total order and stable
 * ties. ranking_gradients adds a logistic term for every in-group pair with a strictly higher
 * target, optionally weighted by the NDCG change of swapping the two rows.
 * accelerated_ranking_gradients computes the pair probabilities on a device, in the same pair
 * order that ranking_gradients then reads them sequentially. Groups otherwise run in parallel
 * blocks, and sums over groups are taken afterwards in group order.
 */
#include "core/booster/ranking.h"

#include "accelerator/backend.h"
#include "accelerator/error.h"
#include "accelerator/kernels.h"
#include "core/error.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace zandrel::core {
namespace {

// Orders doubles as the total order does: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
std::int64_t total_order_key(double x) noexcept {
    // For a negative value, bits >> 63 is all ones; shifted as unsigned by 1 it masks the low 63
    // bits, so the XOR flips every bit but the sign. A larger negative magnitude thus gets a
    // smaller key, while non-negative values keep their bits.
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

double gain(double target) noexcept {
    // Negative targets clamp to a gain of 0. For example, target 3 gives a gain of 7.
    return std::exp2(std::max(target, 0.0)) - 1.0;
}

// DCG of rows taken in `order`, positions counted from 1.
double dcg(std::span<const double> targets, std::span<const std::size_t> order) {
    double sum = 0.0;
    // Position k is divided by log2(k + 2): the first row by 1, the second by about 1.585.
    for (std::size_t k = 0; k < order.size(); ++k)
        sum += gain(targets[order[k]]) / std::log2(static_cast<double>(k) + 2.0);
    return sum;
}

double group_ndcg(std::span<const double> targets, std::span<const double> scores, std::size_t start,
                  std::size_t end) {
    const double ideal = dcg(targets, descending_order(targets, start, end));
    // If every gain is zero there is no ideal ordering to compare against, so the group scores 0
    // instead of dividing by zero.
    if (!(ideal > 0.0)) return 0.0;
    return dcg(targets, descending_order(scores, start, end)) / ideal;
}

// Groups are independent: blocks of them run on the pool, and any sum over groups is taken afterwards in
// group order, so results do not depend on the thread count.
constexpr std::size_t kGroupGrain = 64;

// Blocks hold at most kGroupGrain groups each. There is no interrupt check here, unlike the row
// loops.
template <class F> void for_group_blocks(std::size_t groups, F&& body) {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, groups, kGroupGrain),
        [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t g = r.begin(); g != r.end(); ++g)
                body(g);
        },
        tbb::simple_partitioner());
}

double mean_ndcg(std::span<const double> targets, std::span<const double> scores,
                 std::span<const std::pair<std::size_t, std::size_t>> groups) {
    // An empty group list returns 0. Groups whose ideal DCG is zero count as 0 but still enter the
    // mean.
    if (groups.empty()) return 0.0;
    std::vector<double> per_group(groups.size());
    for_group_blocks(groups.size(), [&](std::size_t g) {
        per_group[g] = group_ndcg(targets, scores, groups[g].first, groups[g].second);
    });
    double sum = 0.0;
    for (double v : per_group)
        sum += v;
    return sum / static_cast<double>(groups.size());
}

// 1 / (1 + e^d), written so neither branch overflows.
double pair_probability(double d) noexcept {
    // For example, d = 0 gives 0.5, and d = 800 gives exp(-800), which underflows to 0, so the
    // result is 0 rather than NaN.
    if (d <= 0.0) return 1.0 / (std::exp(d) + 1.0);
    const double e = std::exp(-d);
    return e / (e + 1.0);
}

void check_ranking_inputs(std::span<const double> targets, std::span<const double> raw,
                          const OptionalWeights& weights) {
    validate_objective_targets_finite(targets);
    validate_raw_predictions(raw, targets.size(), 1);
    if (weights) validate_objective_weights(*weights, targets.size());
}

// Clamps at the largest uint64 instead of wrapping, so very large counts cannot come back small.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

} // namespace

std::string_view ranking_objective_name(RankingObjective objective) noexcept {
    // Any kind other than LambdaRank is named pairwise_logit.
    return objective == RankingObjective::LambdaRank ? "lambdarank" : "pairwise_logit";
}

// Returns absolute row indices in [start, end), with the highest key first and equal keys kept in
// row order. For example, keys {1, 3, 3} give {1, 2, 0}. A positive NaN sorts before +inf.
std::vector<std::size_t> descending_order(std::span<const double> keys, std::size_t start, std::size_t end) {
    std::vector<std::size_t> order(end - start);
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = start + i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return total_order_key(keys[a]) > total_order_key(keys[b]);
    });
    return order;
}

std::vector<std::pair<std::size_t, std::size_t>> objective_group_offsets(OptionalGroupSizes groups,
                                                                         std::size_t row_count) {
    // Without group sizes, all rows form one group, even when there are no rows.
    if (!groups) return {{0, row_count}};
    std::vector<std::pair<std::size_t, std::size_t>> out;
    out.reserve(groups->size());
    std::size_t start = 0;
    for (std::uint64_t size : *groups) {
        if (size == 0) raise_invalid_input("ranking groups must be positive sizes");
        // Comparing against row_count - start avoids overflowing start + size. For example, sizes
        // {2, 3} over 5 rows give the groups (0, 2) and (2, 5).
        if (size > row_count - start) raise_invalid_input("ranking group sizes exceed target length");
        out.emplace_back(start, start + size);
        start += size;
    }
    if (start != row_count) raise_invalid_input("ranking group sizes must sum to target length");
    return out;
}

std::vector<GradientPair> ranking_gradients(std::span<const double> targets, std::span<const double> raw,
                                            OptionalWeights weights, OptionalGroupSizes groups,
                                            bool ndcg_weighting,
                                            std::optional<std::span<const double>> pair_probabilities) {
    check_ranking_inputs(targets, raw, weights);
    const auto offsets = objective_group_offsets(groups, targets.size());

    std::vector<GradientPair> out(targets.size());
    // One group's pairs; they touch only the group's own rows.
    struct Scratch {
        std::vector<double> discount; // 1 / log2(rank by score + 2) of every row of the group
        std::vector<double> gains;
    };
    // This running index into the given probabilities is only advanced on the sequential path.
    std::size_t next_probability = 0;
    const auto group = [&](std::size_t start, std::size_t end, Scratch& scratch, bool given_probabilities) {
        // A group of fewer than 2 rows has no pairs and leaves its gradients at zero.
        if (end - start < 2) return;
        double ideal = 0.0;
        if (ndcg_weighting) {
            ideal = dcg(targets, descending_order(targets, start, end));
            const auto by_score = descending_order(raw, start, end);
            scratch.discount.assign(end - start, 0.0);
            scratch.gains.resize(end - start);
            for (std::size_t k = 0; k < by_score.size(); ++k)
                scratch.discount[by_score[k] - start] = 1.0 / std::log2(static_cast<double>(k) + 2.0);
            for (std::size_t i = start; i < end; ++i)
                scratch.gains[i - start] = gain(targets[i]);
        }
        // When the ideal DCG is zero, NDCG weighting is dropped and each pair weighs 1.
        const bool weigh_by_ndcg = ndcg_weighting && ideal > 0.0;
        for (std::size_t i = start; i < end; ++i) {
            for (std::size_t j = start; j < end; ++j) {
                // Each ordered pair is taken once, with i the row of strictly higher target; tied
                // targets form no pair.
                if (!(targets[j] < targets[i])) continue;
                double p;
                if (given_probabilities) {
                    if (next_probability >= pair_probabilities->size())
                        raise_invalid_input("accelerated pair probabilities are shorter than ranking pairs");
                    p = (*pair_probabilities)[next_probability++];
                } else {
                    // This is the chance the pair is misordered; it is large when i scores below
                    // j.
                    p = pair_probability(raw[i] - raw[j]);
                }
                const double pair_weight = weights ? ((*weights)[i] + (*weights)[j]) / 2.0 : 1.0;
                double ndcg_weight = 1.0;
                if (weigh_by_ndcg) {
                    const double discount_i = scratch.discount[i - start];
                    const double discount_j = scratch.discount[j - start];
                    // This is the NDCG change from swapping rows i and j, normalised by the ideal
                    // DCG.
                    ndcg_weight = std::fabs((discount_i - discount_j) *
                                            (scratch.gains[i - start] - scratch.gains[j - start])) /
                                  ideal;
                }
                const double lambda = pair_weight * ndcg_weight * p;
                out[i].gradient -= lambda;
                // The hessian is weight × p(1 − p). For example, equal raw scores and weight 1
                // give p = 0.5, a gradient of −0.5 on i and +0.5 on j, and a hessian of 0.25 on
                // each.
                out[i].hessian += (1.0 - p) * lambda;
                out[j].gradient += lambda;
                out[j].hessian += (1.0 - p) * lambda;
            }
        }
    };
    if (pair_probabilities) {
        // The given probabilities are read in pair order across groups, so the groups go in order.
        Scratch scratch;
        for (const auto& [start, end] : offsets)
            group(start, end, scratch, true);
        // Leftover probabilities mean the caller's pairs differ from the ones enumerated here, so
        // the call fails.
        if (next_probability != pair_probabilities->size())
            raise_invalid_input("accelerated pair probabilities do not match ranking pairs");
        return out;
    }
    // Each block keeps its own Scratch. A group writes only its own rows of out, so blocks never
    // write the same element.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, offsets.size(), kGroupGrain),
        [&](const tbb::blocked_range<std::size_t>& r) {
            Scratch scratch;
            for (std::size_t g = r.begin(); g != r.end(); ++g)
                group(offsets[g].first, offsets[g].second, scratch, false);
        },
        tbb::simple_partitioner());
    return out;
}

// Counts pairs exactly as ranking_gradients enumerates them, saturating instead of wrapping.
std::uint64_t count_ranking_pairs(std::span<const double> targets,
                                  std::span<const std::uint64_t> group_sizes) {
    std::uint64_t count = 0;
    for (const auto& [start, end] : objective_group_offsets(group_sizes, targets.size()))
        for (std::size_t i = start; i < end; ++i) {
            std::uint64_t below = 0;
            for (std::size_t j = start; j < end; ++j)
                below += targets[j] < targets[i] ? 1 : 0;
            count = saturating_add(count, below);
        }
    return count;
}

std::optional<std::vector<GradientPair>>
accelerated_ranking_gradients(bool ndcg_weighting, std::span<const double> targets,
                              std::span<const double> scores, OptionalWeights weights,
                              std::span<const std::uint64_t> group_sizes,
                              const accelerator::BackendSelection& selection) {
    // Returning nullopt tells the caller to use the CPU path. That happens for a "cpu" backend,
    // for no groups, or for fewer pairs than accelerated_pair_threshold.
    if (selection.selected == "cpu" || group_sizes.empty()) return std::nullopt;
    check_ranking_inputs(targets, scores, weights);
    const auto offsets = objective_group_offsets(group_sizes, targets.size());
    const std::uint64_t pair_count = count_ranking_pairs(targets, group_sizes);
    if (pair_count < accelerated_pair_threshold) return std::nullopt;

    // Pair m scores rows 2m = (s_j, 1) and 2m + 1 = (1, -s_i): their dot product is s_j - s_i.
    std::vector<float> rows;
    std::vector<accelerator::IndexPair> pairs;
    // Each pair takes two rows of two floats each.
    rows.reserve(pair_count * 4);
    pairs.reserve(pair_count);
    // The pairs are emitted in the same group, i, j order that ranking_gradients later reads them
    // by its running index.
    for (const auto& [start, end] : offsets)
        for (std::size_t i = start; i < end; ++i)
            for (std::size_t j = start; j < end; ++j) {
                if (!(targets[j] < targets[i])) continue;
                const std::uint64_t m = pairs.size();
                rows.insert(rows.end(),
                            {static_cast<float>(scores[j]), 1.0f, 1.0f, -static_cast<float>(scores[i])});
                pairs.push_back({2 * m, 2 * m + 1});
            }
    std::vector<double> probabilities;
    try {
        probabilities = accelerator::pair_sigmoid_scores(
            selection, accelerator::RowSet<float>::rectangular(rows, 2 * pairs.size(), 2), pairs);
    } catch (const accelerator::AcceleratorError& e) {
        throw CoreError(std::string(e.what()));
    }
    // The group sizes are passed on, so the same offsets are rebuilt and the probabilities are
    // checked against the pair count.
    return ranking_gradients(targets, scores, weights, group_sizes, ndcg_weighting,
                             std::span<const double>(probabilities));
}

void validate_ranking_targets(std::span<const double> targets) {
    if (targets.empty()) raise_invalid_input("ranking targets must not be empty");
    for (double y : targets)
        if (!std::isfinite(y)) raise_invalid_input("ranking targets must be finite");
}

void validate_group_sizes(std::span<const std::uint64_t> group_sizes, std::size_t row_count) {
    if (group_sizes.empty()) raise_invalid_input("ranking groups must not be empty");
    std::uint64_t sum = 0;
    for (std::uint64_t size : group_sizes) {
        if (size == 0) raise_invalid_input("ranking group sizes must be positive");
        // The saturating sum keeps huge sizes from wrapping around to match row_count.
        sum = saturating_add(sum, size);
    }
    if (sum != row_count)
        raise_invalid_input("ranking group sizes sum to " + std::to_string(sum) + ", but there are " +
                            std::to_string(row_count) + " rows");
}

RankingMetrics ranking_metrics(std::span<const double> targets, std::span<const double> scores,
                               std::span<const std::uint64_t> group_sizes) {
    validate_ranking_targets(targets);
    if (scores.size() != targets.size())
        raise_invalid_input("ranking scores length must match target length");
    for (double s : scores)
        if (!std::isfinite(s)) raise_invalid_input("ranking scores must be finite");
    validate_group_sizes(group_sizes, targets.size());
    const auto groups = objective_group_offsets(group_sizes, targets.size());

    RankingMetrics out;
    out.ndcg = mean_ndcg(targets, scores, groups);
    // Per group its average precision and reciprocal rank (absent without relevant rows), summed in order.
    struct GroupScores {
        bool counted = false;
        bool has_rank = false;
        double reciprocal_rank = 0.0;
        double average_precision = 0.0;
    };
    std::vector<GroupScores> per_group(groups.size());
    for_group_blocks(groups.size(), [&](std::size_t g) {
        const auto [start, end] = groups[g];
        const auto order = descending_order(scores, start, end);
        std::size_t relevant_total = 0;
        for (std::size_t i = start; i < end; ++i)
            relevant_total += targets[i] > 0.0 ? 1 : 0;
        // A group with no row of positive target keeps counted false and adds nothing, yet it
        // still counts in the denominator below.
        if (relevant_total == 0) return;
        GroupScores& out_g = per_group[g];
        out_g.counted = true;
        std::size_t seen = 0;
        double precision_sum = 0.0;
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (!(targets[order[k]] > 0.0)) continue;
            ++seen;
            if (seen == 1) {
                out_g.has_rank = true;
                out_g.reciprocal_rank = 1.0 / static_cast<double>(k + 1);
            }
            // For example, relevant rows at ranks 2 and 3 give a reciprocal rank of 1/2 and an
            // average precision of (1/2 + 2/3) / 2 ≈ 0.583.
            precision_sum += static_cast<double>(seen) / static_cast<double>(k + 1);
        }
        out_g.average_precision = precision_sum / static_cast<double>(relevant_total);
    });
    double ap_sum = 0.0, rr_sum = 0.0;
    for (const GroupScores& g : per_group) {
        if (!g.counted) continue;
        if (g.has_rank) rr_sum += g.reciprocal_rank;
        ap_sum += g.average_precision;
    }
    // The denominator counts every group, so groups with no relevant rows pull MAP and MRR down.
    const double group_count = static_cast<double>(groups.size());
    out.map = ap_sum / group_count;
    out.mrr = rr_sum / group_count;
    return out;
}

double objective_ndcg(std::span<const double> targets, std::span<const double> raw,
                      OptionalGroupSizes groups) {
    validate_objective_targets_finite(targets);
    validate_raw_predictions(raw, targets.size(), 1);
    // Without group sizes, all rows are scored as one group.
    const auto offsets = objective_group_offsets(groups, targets.size());
    return mean_ndcg(targets, raw, offsets);
}

// ---- the objective ----

std::vector<double> RankingObjectiveImpl::initial_raw_predictions(std::span<const double> targets,
                                                                  OptionalWeights weights) const {
    validate_objective_targets_finite(targets);
    if (weights) validate_objective_weights(*weights, targets.size());
    // Returns one raw starting score of 0.0 whatever the targets; the inputs are only validated.
    return {0.0};
}

std::vector<GradientPair> RankingObjectiveImpl::gradients(std::span<const double> targets,
                                                          std::span<const double> raw,
                                                          OptionalWeights weights,
                                                          OptionalGroupSizes groups) const {
    return ranking_gradients(targets, raw, weights, groups, ndcg_weighting());
}

std::vector<double> RankingObjectiveImpl::transform(std::span<const double> raw) const {
    // Ranking scores are returned untransformed, as a copy of the raw values.
    return {raw.begin(), raw.end()};
}

ObjectiveMetric RankingObjectiveImpl::evaluate(std::span<const double> targets, std::span<const double> raw,
                                               OptionalGroupSizes groups) const {
    // The metric is reported under the name "ndcg", computed over the raw scores.
    return {"ndcg", objective_ndcg(targets, raw, groups)};
}

std::unique_ptr<Objective> make_ranking_objective(RankingObjective kind) {
    return std::make_unique<RankingObjectiveImpl>(kind);
}

} // namespace zandrel::core

/*
 * Computes pairwise ranking gradients and the NDCG, MAP and MRR metrics over contiguous query
 * groups of rows. make_ranking_round_cache fixes each row's gain and each group's ideal DCG and
 * relevant count. order_by_scores then re-sorts every group's rows by score, and both
 * cached_ranking_gradients and cached_ranking_metrics read that order. list_ranking_pairs can
 * store each row's lower-target partners so later gradient calls skip the target comparisons.
 * accelerated_ranking_gradients lays pairs out for a device and feeds the returned probabilities
 * to ranking_gradients, which reads them group by group in the same pair order.
 */
#include "core/booster/ranking/ranking.h"

#include "accelerator/backend.h"
#include "accelerator/error.h"
#include "accelerator/kernels.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/data/checked_loops.h"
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
    const auto bits = std::bit_cast<std::int64_t>(x);
    // For a negative double, bits >> 63 is all ones and the unsigned shift turns it into
    // 0x7FF...F, so every bit but the sign flips; for a positive one the mask is 0. For example,
    // -0.0 maps to -1 and +0.0 to 0, so -0.0 sorts below +0.0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

double gain(double target) noexcept {
    // Targets at or below 0 give gain 0, so such rows add nothing to any DCG; target 3 gives 2^3 -
    // 1 = 7.
    return std::exp2(std::max(target, 0.0)) - 1.0;
}

// Groups are independent: blocks of them run on the pool, and any sum over groups is taken afterwards in
// group order, so results do not depend on the thread count.
constexpr std::size_t kGroupGrain = 64;

template <class F> void for_group_blocks(std::size_t groups, F&& body) {
    // The simple partitioner splits until a block holds at most kGroupGrain groups, and each block
    // polls for interruption once before its loop.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, groups, kGroupGrain),
        [&](const tbb::blocked_range<std::size_t>& r) {
            check_interrupt();
            for (std::size_t g = r.begin(); g != r.end(); ++g)
                body(g);
        },
        tbb::simple_partitioner());
}

// Sorts row indices by key descending, equal keys by ascending row. That order is strict and total, so any
// correct sort gives the stable order; short groups take an insertion sort, which is nearly free when the
// rows already stand in last round's order.
constexpr std::size_t kInsertionSortRows = 64;

void sort_descending(std::span<const double> keys, std::span<std::size_t> rows) {
    const auto before = [&](std::size_t a, std::size_t b) {
        // Keys index rows absolutely, so `rows` holds row numbers and not offsets into a group.
        const std::int64_t ka = total_order_key(keys[a]), kb = total_order_key(keys[b]);
        return ka > kb || (ka == kb && a < b);
    };
    // Rows are distinct and ties break on the row number, so no two rows compare equal.
    if (rows.size() > kInsertionSortRows) {
        checked_sort_distinct(rows, before);
        return;
    }
    for (std::size_t k = 1; k < rows.size(); ++k) {
        const std::size_t row = rows[k];
        std::size_t at = k;
        // The shift stops at the first row that does not go before `row`, so equal keys keep
        // ascending row order. For keys {r0: 1.0, r1: 2.0, r2: 1.0}, rows [0, 1, 2] become [1, 0,
        // 2].
        for (; at > 0 && before(row, rows[at - 1]); --at)
            rows[at] = rows[at - 1];
        rows[at] = row;
    }
}

// DCG of rows taken in `order`, positions counted from 1.
double dcg(std::span<const double> gains, std::span<const double> position_log2,
           std::span<const std::size_t> order) {
    double sum = 0.0;
    for (std::size_t k = 0; k < order.size(); ++k)
        sum += gains[order[k]] / position_log2[k];
    return sum;
}

// 1 / (1 + e^d), as 1 / (e^d + 1) for d <= 0 and e^-d / (e^-d + 1) above, so neither overflows. Both forms
// share one exponential and one division; choosing their operands by selection rather than by a branch
// spares the mispredictions of score differences whose sign is a coin toss.
double pair_probability(double d) noexcept {
    const double e = std::exp(-std::fabs(d)); // e^d for d <= 0 (e^-0 = e^0 = 1), e^-d above
    // d = 0 gives 1 / 2; d = 2 gives e^-2 / (e^-2 + 1), about 0.119, which equals 1 / (1 + e^2).
    return (d <= 0.0 ? 1.0 : e) / (e + 1.0);
}

// NDCG weighting of one group: discounts 1 / log2(score rank + 2) and gains, both indexed from the group's
// first row, and the group's ideal DCG, which is > 0.
struct GroupNdcg {
    // Indexed by a row's offset from the group start, not by its rank; group_ndcg fills it from
    // the score order.
    const double* discount;
    const double* gains;
    double ideal;
};

// Adds the pairs of the group [start, end) in enumeration order; `ndcg` is null when the pairs are not
// weighted by their NDCG change. `partners(i, visit)` calls visit(j) for every j of the group with a smaller
// target, ascending, and `probability(i, j)` gives each pair's p.
template <class Partners, class Probability>
void add_group_pairs(const OptionalWeights& weights, std::size_t start, std::size_t end,
                     const GroupNdcg* ndcg, Partners&& partners, Probability&& probability,
                     std::span<GradientPair> out) {
    InterruptBudget budget; // a group's pairs grow as the square of its rows
    for (std::size_t i = start; i < end; ++i) {
        // Each row is charged the group's size, because the partner scan for that row walks the
        // whole group.
        budget.spend(end - start);
        // Row i is never its own partner, so its sums stay local through the loop over j.
        double gradient_i = out[i].gradient, hessian_i = out[i].hessian;
        // out[i] may already hold terms from earlier rows that had i as a lower-target partner, so
        // it is read and not reset.
        partners(i, [&](std::size_t j) {
            const double p = probability(i, j);
            const double pair_weight = weights ? ((*weights)[i] + (*weights)[j]) / 2.0 : 1.0;
            double ndcg_weight = 1.0;
            if (ndcg) {
                // Both pointers in GroupNdcg start at the group's first row, so rows are turned
                // into offsets before indexing.
                const std::size_t a = i - start, b = j - start;
                // This is the NDCG change from swapping the two rows. With discounts 1 and
                // 1/log2(3) and gains 3 and 0, it is about 0.369 * 3 / ideal.
                ndcg_weight =
                    std::fabs((ndcg->discount[a] - ndcg->discount[b]) * (ndcg->gains[a] - ndcg->gains[b])) /
                    ndcg->ideal;
            }
            const double lambda = pair_weight * ndcg_weight * p;
            // The curvature equals pair_weight * ndcg_weight * p * (1 - p). With equal scores and
            // unit weights, p = 0.5, so lambda is 0.5 and curvature is 0.25.
            const double curvature = (1.0 - p) * lambda;
            // Row i has the larger target, so its gradient falls and j's rises by the same lambda.
            gradient_i -= lambda;
            hessian_i += curvature;
            out[j].gradient += lambda;
            out[j].hessian += curvature;
        });
        out[i] = {gradient_i, hessian_i};
    }
}

// Rows of [start, end) with a smaller target than row i: row i's pair count.
std::size_t rows_below(std::span<const double> targets, std::size_t start, std::size_t end, std::size_t i) {
    std::size_t below = 0;
    for (std::size_t j = start; j < end; ++j)
        below += targets[j] < targets[i] ? 1 : 0;
    return below;
}

// Partners found by comparing targets, for groups whose pairs are not listed.
auto compared_partners(std::span<const double> targets, std::size_t start, std::size_t end) {
    // The span is captured by value, so the lambda does not refer to the caller's arguments. The
    // strict < skips row i itself and all rows tied with it.
    return [targets, start, end](std::size_t i, auto&& visit) {
        const double target_i = targets[i];
        for (std::size_t j = start; j < end; ++j)
            if (targets[j] < target_i) visit(j);
    };
}

// The NDCG weighting of group g under the cache's score order, with `discount` as scratch; null when the
// group's ideal DCG is not positive.
const GroupNdcg* group_ndcg(const RankingRoundCache& cache, std::size_t g, std::vector<double>& discount,
                            GroupNdcg& slot) {
    const auto [start, end] = cache.groups[g];
    // A group whose targets are all at or below 0 has ideal DCG 0; null here leaves its pairs at
    // ndcg_weight 1.
    if (!(cache.ideal_dcg[g] > 0.0)) return nullptr;
    discount.resize(end - start);
    for (std::size_t k = 0; k < end - start; ++k)
        discount[cache.score_order[start + k] - start] = 1.0 / cache.position_log2[k];
    // `slot` points into `discount`, which the next call overwrites, so the result is valid only
    // for group g.
    slot = {discount.data(), cache.gains.data() + start, cache.ideal_dcg[g]};
    return &slot;
}

void check_ranking_inputs(std::span<const double> targets, std::span<const double> raw,
                          const OptionalWeights& weights) {
    // These checks run before any cache is built, so later loops can assume finite targets and
    // matching lengths.
    validate_objective_targets_finite(targets);
    validate_raw_predictions(raw, targets.size(), 1);
    if (weights) validate_objective_weights(*weights, targets.size());
}

void check_finite_scores(std::span<const double> scores) {
    // The first non-finite score raises, and no metric is computed.
    for_checked_slices(0, scores.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (!std::isfinite(scores[i])) raise_invalid_input("ranking scores must be finite");
    });
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    // Clamps at the maximum instead of wrapping: max - 1 plus 5 gives max.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

} // namespace

std::string_view ranking_objective_name(RankingObjective objective) noexcept {
    // Every value other than LambdaRank, including an out-of-range one, is named "pairwise_logit".
    return objective == RankingObjective::LambdaRank ? "lambdarank" : "pairwise_logit";
}

std::vector<std::size_t> descending_order(std::span<const double> keys, std::size_t start, std::size_t end) {
    // Entries are absolute row numbers start..end-1, matching how sort_descending reads keys.
    std::vector<std::size_t> order(end - start);
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = start + i;
    sort_descending(keys, order);
    return order;
}

RankingRoundCache make_ranking_round_cache(std::span<const double> targets,
                                           std::vector<std::pair<std::size_t, std::size_t>> groups) {
    RankingRoundCache cache;
    cache.groups = std::move(groups);
    std::size_t largest = 0;
    for (const auto& [start, end] : cache.groups)
        largest = std::max(largest, end - start);
    // The table is sized for the largest group, so every rank of every group has its divisor; with
    // no groups it stays empty.
    cache.position_log2.resize(largest);
    for (std::size_t k = 0; k < largest; ++k)
        cache.position_log2[k] = std::log2(static_cast<double>(k) + 2.0);
    cache.gains.resize(targets.size());
    cache.score_order.resize(targets.size());
    cache.ideal_dcg.resize(cache.groups.size());
    cache.relevant_rows.resize(cache.groups.size());
    // Each group writes only its own rows and its own per-group slots, so parallel blocks never
    // write the same entry.
    for_group_blocks(cache.groups.size(), [&](std::size_t g) {
        const auto [start, end] = cache.groups[g];
        std::size_t relevant = 0;
        for (std::size_t i = start; i < end; ++i) {
            cache.gains[i] = gain(targets[i]);
            // The identity order is where the first order_by_scores starts, and equal scores leave
            // rows in it.
            cache.score_order[i] = i;
            relevant += targets[i] > 0.0 ? 1 : 0;
        }
        cache.relevant_rows[g] = relevant;
        // gain never falls as the target rises, so sorting by target descending gives the highest
        // DCG the group can reach.
        cache.ideal_dcg[g] = dcg(cache.gains, cache.position_log2, descending_order(targets, start, end));
    });
    return cache;
}

void order_by_scores(RankingRoundCache& cache, std::span<const double> scores) {
    for_group_blocks(cache.groups.size(), [&](std::size_t g) {
        const auto [start, end] = cache.groups[g];
        // Each sort starts from the order left by the previous call, which the insertion sort
        // handles cheaply when few rows move.
        sort_descending(scores, std::span<std::size_t>(cache.score_order).subspan(start, end - start));
    });
}

void list_ranking_pairs(RankingRoundCache& cache, std::span<const double> targets, std::uint64_t max_pairs) {
    for (const auto& [start, end] : cache.groups)
        if (end - start > std::numeric_limits<std::uint32_t>::max()) return;
    // Row i's count is stored at i + 1, so the prefix sum below turns the counts into start
    // offsets. Counts 2, 0, 1 become [0, 2, 2, 3].
    std::vector<std::size_t> start_of(targets.size() + 1, 0);
    for_group_blocks(cache.groups.size(), [&](std::size_t g) {
        const auto [start, end] = cache.groups[g];
        InterruptBudget budget;
        for (std::size_t i = start; i < end; ++i) {
            budget.spend(end - start);
            start_of[i + 1] = rows_below(targets, start, end, i);
        }
    });
    std::uint64_t total = 0;
    for (std::size_t i = 1; i < start_of.size(); ++i) {
        total = saturating_add(total, start_of[i]);
        // Leaving before the members are assigned keeps partner_start empty, so gradient calls
        // fall back to comparing targets.
        if (total > max_pairs) return;
        start_of[i] = static_cast<std::size_t>(total);
    }
    std::vector<std::uint32_t> partners = filled_vector(static_cast<std::size_t>(total), std::uint32_t{0});
    for_group_blocks(cache.groups.size(), [&](std::size_t g) {
        const auto [start, end] = cache.groups[g];
        InterruptBudget budget;
        for (std::size_t i = start; i < end; ++i) {
            budget.spend(end - start);
            // Each row fills only its own slice [start_of[i], start_of[i + 1]), so blocks write
            // disjoint ranges.
            std::size_t at = start_of[i];
            compared_partners(targets, start, end)(
                i, [&](std::size_t j) { partners[at++] = static_cast<std::uint32_t>(j - start); });
        }
    });
    cache.partners = std::move(partners);
    // A non-empty partner_start is what cached_ranking_gradients checks to use the listed pairs.
    cache.partner_start = std::move(start_of);
}

std::vector<GradientPair> cached_ranking_gradients(const RankingRoundCache& cache,
                                                   std::span<const double> targets,
                                                   std::span<const double> scores, OptionalWeights weights,
                                                   bool ndcg_weighting) {
    validate_raw_predictions(scores, targets.size(), 1);
    std::vector<GradientPair> out(targets.size());
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, cache.groups.size(), kGroupGrain),
        [&](const tbb::blocked_range<std::size_t>& r) {
            check_interrupt();
            // Scratch for group_ndcg is kept per block and reused across that block's groups.
            std::vector<double> discount;
            GroupNdcg slot{};
            for (std::size_t g = r.begin(); g != r.end(); ++g) {
                const auto [start, end] = cache.groups[g];
                // Groups with fewer than two rows have no pairs.
                if (end - start < 2) continue;
                const GroupNdcg* ndcg = ndcg_weighting ? group_ndcg(cache, g, discount, slot) : nullptr;
                const auto computed = [&](std::size_t i, std::size_t j) {
                    return pair_probability(scores[i] - scores[j]);
                };
                // Without listed pairs, partners are found by comparing targets.
                if (cache.partner_start.empty()) {
                    const auto compared = compared_partners(targets, start, end);
                    add_group_pairs(weights, start, end, ndcg, compared, computed, out);
                    continue;
                }
                // The listed offsets were written in ascending order, so pairs are visited in the
                // same order as by comparison and the sums match either way.
                const auto listed = [&](std::size_t i, auto&& visit) {
                    for (std::size_t k = cache.partner_start[i]; k < cache.partner_start[i + 1]; ++k)
                        visit(start + cache.partners[k]);
                };
                add_group_pairs(weights, start, end, ndcg, listed, computed, out);
            }
        },
        tbb::simple_partitioner());
    return out;
}

RankingMetrics cached_ranking_metrics(const RankingRoundCache& cache, std::span<const double> targets,
                                      std::span<const double> scores) {
    if (scores.size() != targets.size())
        raise_invalid_input("ranking scores length must match target length");
    check_finite_scores(scores);
    // Per group its NDCG, average precision and reciprocal rank (0.0 without relevant rows), summed in order.
    struct GroupScores {
        double ndcg = 0.0;
        double average_precision = 0.0;
        double reciprocal_rank = 0.0;
    };
    const std::size_t group_count = cache.groups.size();
    std::vector<GroupScores> per_group(group_count);
    for_group_blocks(group_count, [&](std::size_t g) {
        const auto [start, end] = cache.groups[g];
        const std::span<const std::size_t> order(cache.score_order.data() + start, end - start);
        GroupScores& out = per_group[g];
        // A group with ideal DCG 0 keeps NDCG 0 instead of dividing by zero.
        if (cache.ideal_dcg[g] > 0.0)
            out.ndcg = dcg(cache.gains, cache.position_log2, order) / cache.ideal_dcg[g];
        // Without relevant rows, average precision and reciprocal rank stay 0.
        if (cache.relevant_rows[g] == 0) return;
        std::size_t seen = 0;
        double precision_sum = 0.0;
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (!(targets[order[k]] > 0.0)) continue;
            ++seen;
            if (seen == 1) out.reciprocal_rank = 1.0 / static_cast<double>(k + 1);
            // This adds the precision at each relevant rank. Relevance [0, 1, 1] gives RR 1/2 and
            // AP (1/2 + 2/3) / 2, about 0.583.
            precision_sum += static_cast<double>(seen) / static_cast<double>(k + 1);
        }
        out.average_precision = precision_sum / static_cast<double>(cache.relevant_rows[g]);
    });
    RankingMetrics out;
    // With no groups every metric stays 0, avoiding a division by zero.
    if (group_count == 0) return out;
    double ndcg_sum = 0.0, ap_sum = 0.0, rr_sum = 0.0;
    // Per-group results are added in group order, so the means do not depend on how blocks were
    // scheduled.
    for (const GroupScores& g : per_group) {
        ndcg_sum += g.ndcg;
        ap_sum += g.average_precision;
        rr_sum += g.reciprocal_rank;
    }
    const double groups = static_cast<double>(group_count);
    out.ndcg = ndcg_sum / groups;
    out.map = ap_sum / groups;
    out.mrr = rr_sum / groups;
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> objective_group_offsets(OptionalGroupSizes groups,
                                                                         std::size_t row_count) {
    // Absent sizes yield one group of all rows, even when row_count is 0.
    if (!groups) return {{0, row_count}};
    std::vector<std::pair<std::size_t, std::size_t>> out;
    out.reserve(groups->size());
    std::size_t start = 0;
    for (std::uint64_t size : *groups) {
        if (size == 0) raise_invalid_input("ranking groups must be positive sizes");
        // start never exceeds row_count, so this subtraction cannot wrap the way start + size
        // might. With 5 rows, sizes 3 and 3 fail on the second size, since 3 > 2.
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
    RankingRoundCache cache =
        make_ranking_round_cache(targets, objective_group_offsets(groups, targets.size()));
    // Only the NDCG weighting reads the score order, so plain pairwise loss skips the sort.
    if (ndcg_weighting) order_by_scores(cache, raw);
    if (!pair_probabilities) return cached_ranking_gradients(cache, targets, raw, weights, ndcg_weighting);
    // The given probabilities are read in pair order across groups, so the groups go in order.
    std::vector<GradientPair> out(targets.size());
    std::size_t next = 0;
    // `next` is shared across all groups, so this path runs groups one at a time instead of in
    // parallel.
    const auto given = [&](std::size_t, std::size_t) {
        if (next >= pair_probabilities->size())
            raise_invalid_input("accelerated pair probabilities are shorter than ranking pairs");
        return (*pair_probabilities)[next++];
    };
    std::vector<double> discount;
    GroupNdcg slot{};
    for (std::size_t g = 0; g < cache.groups.size(); ++g) {
        check_interrupt();
        const auto [start, end] = cache.groups[g];
        // Single-row groups have no pairs, so skipping them consumes no probabilities.
        if (end - start < 2) continue;
        const GroupNdcg* ndcg = ndcg_weighting ? group_ndcg(cache, g, discount, slot) : nullptr;
        add_group_pairs(weights, start, end, ndcg, compared_partners(targets, start, end), given, out);
    }
    // Leftover values mean the list was built for other pairs, so that also fails.
    if (next != pair_probabilities->size())
        raise_invalid_input("accelerated pair probabilities do not match ranking pairs");
    return out;
}

std::uint64_t count_ranking_pairs(std::span<const double> targets,
                                  std::span<const std::uint64_t> group_sizes) {
    std::uint64_t count = 0;
    InterruptBudget budget;
    for (const auto& [start, end] : objective_group_offsets(group_sizes, targets.size()))
        for (std::size_t i = start; i < end; ++i) {
            budget.spend(end - start);
            // Pairs grow as the square of group size, so the count saturates instead of wrapping.
            count = saturating_add(count, rows_below(targets, start, end, i));
        }
    return count;
}

std::optional<std::vector<GradientPair>>
accelerated_ranking_gradients(bool ndcg_weighting, std::span<const double> targets,
                              std::span<const double> scores, OptionalWeights weights,
                              std::span<const std::uint64_t> group_sizes,
                              const accelerator::BackendSelection& selection) {
    // An empty size list returns nullopt here before any checks run.
    if (selection.selected == "cpu" || group_sizes.empty()) return std::nullopt;
    check_ranking_inputs(targets, scores, weights);
    const auto offsets = objective_group_offsets(group_sizes, targets.size());
    const std::uint64_t pair_count = count_ranking_pairs(targets, group_sizes);
    // Below the threshold nothing is sent, and the caller computes probabilities itself.
    if (pair_count < accelerated_pair_threshold) return std::nullopt;

    // Pair m scores rows 2m = (s_j, 1) and 2m + 1 = (1, -s_i): their dot product is s_j - s_i.
    std::vector<float> rows;
    std::vector<accelerator::IndexPair> pairs;
    rows.reserve(pair_count * 4);
    pairs.reserve(pair_count);
    InterruptBudget budget;
    for (const auto& [start, end] : offsets)
        for (std::size_t i = start; i < end; ++i) {
            budget.spend(end - start);
            for (std::size_t j = start; j < end; ++j) {
                // This uses the same i, then ascending j, order as compared_partners, so the
                // returned probabilities line up with the order in which ranking_gradients reads
                // them.
                if (!(targets[j] < targets[i])) continue;
                const std::uint64_t m = pairs.size();
                rows.insert(rows.end(),
                            {static_cast<float>(scores[j]), 1.0f, 1.0f, -static_cast<float>(scores[i])});
                pairs.push_back({2 * m, 2 * m + 1});
            }
        }
    std::vector<double> probabilities;
    try {
        // Each pair of rows has two columns, and pair m indexes rows 2m and 2m + 1. If the kernel
        // returns the sigmoid of their dot product, sigmoid(s_j - s_i) equals pair_probability(s_i
        // - s_j).
        probabilities = accelerator::pair_sigmoid_scores(
            selection, accelerator::RowSet<float>::rectangular(rows, 2 * pairs.size(), 2), pairs);
    } catch (const accelerator::AcceleratorError& e) {
        // The accelerator's message is kept, and the error becomes the core error type callers
        // already catch.
        throw CoreError(std::string(e.what()));
    }
    // ranking_gradients runs the input checks and group split again and takes the probabilities in
    // pair order.
    return ranking_gradients(targets, scores, weights, group_sizes, ndcg_weighting,
                             std::span<const double>(probabilities));
}

void validate_ranking_targets(std::span<const double> targets) {
    // Empty targets fail here, before the per-slice finiteness scan.
    if (targets.empty()) raise_invalid_input("ranking targets must not be empty");
    for_checked_slices(0, targets.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (!std::isfinite(targets[i])) raise_invalid_input("ranking targets must be finite");
    });
}

void validate_group_sizes(std::span<const std::uint64_t> group_sizes, std::size_t row_count) {
    if (group_sizes.empty()) raise_invalid_input("ranking groups must not be empty");
    std::uint64_t sum = 0;
    for (std::uint64_t size : group_sizes) {
        if (size == 0) raise_invalid_input("ranking group sizes must be positive");
        // Saturating keeps huge sizes from wrapping around to equal row_count: sizes max and 2 sum
        // to max, not 1.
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
    check_finite_scores(scores);
    // The group sizes are checked here so the error can report their sum before
    // objective_group_offsets splits the rows.
    validate_group_sizes(group_sizes, targets.size());
    RankingRoundCache cache =
        make_ranking_round_cache(targets, objective_group_offsets(group_sizes, targets.size()));
    // A fresh cache starts from row order, so ties in scores rank by row.
    order_by_scores(cache, scores);
    return cached_ranking_metrics(cache, targets, scores);
}

double objective_ndcg(std::span<const double> targets, std::span<const double> raw,
                      OptionalGroupSizes groups) {
    validate_objective_targets_finite(targets);
    // This uses the objective's checks; cached_ranking_metrics still rejects non-finite scores.
    validate_raw_predictions(raw, targets.size(), 1);
    RankingRoundCache cache =
        make_ranking_round_cache(targets, objective_group_offsets(groups, targets.size()));
    order_by_scores(cache, raw);
    return cached_ranking_metrics(cache, targets, raw).ndcg;
}

// ---- the objective ----

std::vector<double> RankingObjectiveImpl::initial_raw_predictions(std::span<const double> targets,
                                                                  OptionalWeights weights) const {
    validate_objective_targets_finite(targets);
    if (weights) validate_objective_weights(*weights, targets.size());
    // A single 0.0 is returned, one value for the output dimension of 1.
    return {0.0};
}

std::vector<GradientPair> RankingObjectiveImpl::gradients(std::span<const double> targets,
                                                          std::span<const double> raw,
                                                          OptionalWeights weights,
                                                          OptionalGroupSizes groups) const {
    // ndcg_weighting() is true only for LambdaRank, so PairwiseLogit gets unweighted pairs.
    return ranking_gradients(targets, raw, weights, groups, ndcg_weighting());
}

std::vector<double> RankingObjectiveImpl::transform(std::span<const double> raw) const {
    // The raw scores are copied unchanged, matching the Identity output transform.
    return {raw.begin(), raw.end()};
}

ObjectiveMetric RankingObjectiveImpl::evaluate(std::span<const double> targets, std::span<const double> raw,
                                               OptionalGroupSizes groups) const {
    return {"ndcg", objective_ndcg(targets, raw, groups)};
}

std::unique_ptr<Objective> make_ranking_objective(RankingObjective kind) {
    return std::make_unique<RankingObjectiveImpl>(kind);
}

} // namespace zandrel::core

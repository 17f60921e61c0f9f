// The ranking objectives (pairwise logistic loss, and the same pairs weighted by their NDCG change) and the
// ranking metrics NDCG, MAP and MRR. Query groups are contiguous runs of rows given by their sizes. A pair is
// two rows of one group with different targets; pairs are visited group by group, i ascending, then j
// ascending over the whole group. Orders by score or target are descending, stable, in the total order of
// doubles. Failures throw CoreError (invalid input) before any pair is visited.
#pragma once

#include "core/booster/objective/objective.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::accelerator {
struct BackendSelection;
}

namespace zandrel::core {

enum class RankingObjective : std::uint8_t { PairwiseLogit = 0, LambdaRank = 1 };

std::string_view ranking_objective_name(RankingObjective objective) noexcept;

class RankingObjectiveImpl final : public Objective {
public:
    explicit RankingObjectiveImpl(RankingObjective kind) noexcept : kind_(kind) {}

    RankingObjective kind() const noexcept { return kind_; }
    bool ndcg_weighting() const noexcept { return kind_ == RankingObjective::LambdaRank; }

    std::string_view name() const noexcept override { return ranking_objective_name(kind_); }
    ObjectiveTask task() const noexcept override { return ObjectiveTask::Ranking; }
    std::uint64_t output_dimension() const noexcept override { return 1; }
    OutputTransform output_transform() const noexcept override { return OutputTransform::Identity; }
    // Always [0.0], once targets and weights pass their checks.
    std::vector<double> initial_raw_predictions(std::span<const double> targets,
                                                OptionalWeights weights) const override;
    std::vector<GradientPair> gradients(std::span<const double> targets, std::span<const double> raw,
                                        OptionalWeights weights, OptionalGroupSizes groups) const override;
    std::vector<double> transform(std::span<const double> raw) const override;
    // {"ndcg", objective_ndcg}.
    ObjectiveMetric evaluate(std::span<const double> targets, std::span<const double> raw,
                             OptionalGroupSizes groups) const override;

private:
    RankingObjective kind_;
};

std::unique_ptr<Objective> make_ranking_objective(RankingObjective kind);

// Row ranges [start, end); absent sizes give the single group (0, n).
std::vector<std::pair<std::size_t, std::size_t>> objective_group_offsets(OptionalGroupSizes groups,
                                                                         std::size_t row_count);

// One pair per row. With `pair_probabilities` each pair takes the next value instead of its own
// 1 / (1 + e^(s_i - s_j)), and the list must be used up exactly.
std::vector<GradientPair> ranking_gradients(std::span<const double> targets, std::span<const double> raw,
                                            OptionalWeights weights, OptionalGroupSizes groups,
                                            bool ndcg_weighting,
                                            std::optional<std::span<const double>> pair_probabilities = {});

// Pairs of all groups, saturating instead of wrapping; groups are checked as the objective checks them.
std::uint64_t count_ranking_pairs(std::span<const double> targets,
                                  std::span<const std::uint64_t> group_sizes);

// Pair probabilities on the selection's device when it is not the CPU and more than 16383 pairs exist;
// nothing when the CPU path should be taken.
std::optional<std::vector<GradientPair>>
accelerated_ranking_gradients(bool ndcg_weighting, std::span<const double> targets,
                              std::span<const double> scores, OptionalWeights weights,
                              std::span<const std::uint64_t> group_sizes,
                              const accelerator::BackendSelection& selection);

inline constexpr std::uint64_t accelerated_pair_threshold = 16384;

struct RankingMetrics {
    double ndcg = 0.0;
    double map = 0.0;
    double mrr = 0.0;
};

void validate_ranking_targets(std::span<const double> targets);
void validate_group_sizes(std::span<const std::uint64_t> group_sizes, std::size_t row_count);

// Means over groups, with no cut-off: every row of a group counts.
RankingMetrics ranking_metrics(std::span<const double> targets, std::span<const double> scores,
                               std::span<const std::uint64_t> group_sizes);
double objective_ndcg(std::span<const double> targets, std::span<const double> raw,
                      OptionalGroupSizes groups);

// What stays fixed over the rounds of a ranker fit (each row's gain, each group's ideal DCG and count of
// relevant rows), and every group's rows by the latest scores. The metrics of one round and the gradients of
// the next read the same order, and each re-sort starts from the previous one, which one round barely
// changes. The functions below take targets (and weights) that have passed their checks.
struct RankingRoundCache {
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    std::vector<double> gains;               // per row
    std::vector<double> ideal_dcg;           // per group
    std::vector<std::size_t> relevant_rows;  // per group, rows with target > 0
    std::vector<double> position_log2;       // log2(k + 2) for every rank position k from 0
    std::vector<std::size_t> score_order;    // group g's rows by score in [start, end) of group g
    // Listed pairs, when list_ranking_pairs has stored them: row i's partners (the rows of its group with a
    // smaller target, ascending, as offsets from the group's first row) are
    // partners[partner_start[i]] .. partners[partner_start[i + 1] - 1]. Empty otherwise.
    std::vector<std::uint32_t> partners;
    std::vector<std::size_t> partner_start;
};

// Rows start in their own order, as equal scores leave them.
RankingRoundCache make_ranking_round_cache(std::span<const double> targets,
                                           std::vector<std::pair<std::size_t, std::size_t>> groups);
void order_by_scores(RankingRoundCache& cache, std::span<const double> scores);
// Lists every pair once, so later rounds skip the target comparisons; does nothing when there are more than
// `max_pairs` pairs or a group too large for 32-bit offsets.
void list_ranking_pairs(RankingRoundCache& cache, std::span<const double> targets, std::uint64_t max_pairs);
// ranking_gradients without given probabilities; the cache must be ordered by `scores` when the pairs are
// weighted by NDCG.
std::vector<GradientPair> cached_ranking_gradients(const RankingRoundCache& cache,
                                                   std::span<const double> targets,
                                                   std::span<const double> scores, OptionalWeights weights,
                                                   bool ndcg_weighting);
// ranking_metrics of scores the cache is ordered by.
RankingMetrics cached_ranking_metrics(const RankingRoundCache& cache, std::span<const double> targets,
                                      std::span<const double> scores);

// Row indices [start, end) ordered by key descending in the total order of doubles; ties keep row order.
std::vector<std::size_t> descending_order(std::span<const double> keys, std::size_t start, std::size_t end);

} // namespace zandrel::core

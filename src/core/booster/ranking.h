// The ranking objectives (pairwise logistic loss, and the same pairs weighted by their NDCG change) and the
// ranking metrics NDCG, MAP and MRR. Query groups are contiguous runs of rows given by their sizes. A pair is
// two rows of one group with different targets; pairs are visited group by group, i ascending, then j
// ascending over the whole group. Orders by score or target are descending, stable, in the total order of
// doubles. Failures throw CoreError (invalid input) before any pair is visited.
#pragma once

#include "core/booster/objective.h"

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

// Row indices [start, end) ordered by key descending in the total order of doubles; ties keep row order.
std::vector<std::size_t> descending_order(std::span<const double> keys, std::size_t start, std::size_t end);

} // namespace zandrel::core

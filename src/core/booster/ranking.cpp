#include "core/booster/ranking.h"

#include "accelerator/backend.h"
#include "accelerator/error.h"
#include "accelerator/kernels.h"
#include "core/error.h"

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
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

double gain(double target) noexcept {
    return std::exp2(std::max(target, 0.0)) - 1.0;
}

// DCG of rows taken in `order`, positions counted from 1.
double dcg(std::span<const double> targets, std::span<const std::size_t> order) {
    double sum = 0.0;
    for (std::size_t k = 0; k < order.size(); ++k)
        sum += gain(targets[order[k]]) / std::log2(static_cast<double>(k) + 2.0);
    return sum;
}

double group_ndcg(std::span<const double> targets, std::span<const double> scores, std::size_t start,
                  std::size_t end) {
    const double ideal = dcg(targets, descending_order(targets, start, end));
    if (!(ideal > 0.0)) return 0.0;
    return dcg(targets, descending_order(scores, start, end)) / ideal;
}

double mean_ndcg(std::span<const double> targets, std::span<const double> scores,
                 std::span<const std::pair<std::size_t, std::size_t>> groups) {
    if (groups.empty()) return 0.0;
    double sum = 0.0;
    for (const auto& [start, end] : groups)
        sum += group_ndcg(targets, scores, start, end);
    return sum / static_cast<double>(groups.size());
}

// 1 / (1 + e^d), written so neither branch overflows.
double pair_probability(double d) noexcept {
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

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

} // namespace

std::string_view ranking_objective_name(RankingObjective objective) noexcept {
    return objective == RankingObjective::LambdaRank ? "lambdarank" : "pairwise_logit";
}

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
    if (!groups) return {{0, row_count}};
    std::vector<std::pair<std::size_t, std::size_t>> out;
    out.reserve(groups->size());
    std::size_t start = 0;
    for (std::uint64_t size : *groups) {
        if (size == 0) raise_invalid_input("ranking groups must be positive sizes");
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
    std::vector<std::size_t> rank; // rank position from 0 of every row of the current group
    std::size_t next_probability = 0;
    for (const auto& [start, end] : offsets) {
        if (end - start < 2) continue;
        double ideal = 0.0;
        if (ndcg_weighting) {
            ideal = dcg(targets, descending_order(targets, start, end));
            const auto by_score = descending_order(raw, start, end);
            rank.assign(end - start, 0);
            for (std::size_t k = 0; k < by_score.size(); ++k)
                rank[by_score[k] - start] = k;
        }
        const bool weigh_by_ndcg = ndcg_weighting && ideal > 0.0;
        for (std::size_t i = start; i < end; ++i) {
            for (std::size_t j = start; j < end; ++j) {
                if (!(targets[j] < targets[i])) continue;
                double p;
                if (pair_probabilities) {
                    if (next_probability >= pair_probabilities->size())
                        raise_invalid_input("accelerated pair probabilities are shorter than ranking pairs");
                    p = (*pair_probabilities)[next_probability++];
                } else {
                    p = pair_probability(raw[i] - raw[j]);
                }
                const double pair_weight = weights ? ((*weights)[i] + (*weights)[j]) / 2.0 : 1.0;
                double ndcg_weight = 1.0;
                if (weigh_by_ndcg) {
                    const double discount_i = 1.0 / std::log2(static_cast<double>(rank[i - start]) + 2.0);
                    const double discount_j = 1.0 / std::log2(static_cast<double>(rank[j - start]) + 2.0);
                    ndcg_weight =
                        std::fabs((discount_i - discount_j) * (gain(targets[i]) - gain(targets[j]))) / ideal;
                }
                const double lambda = pair_weight * ndcg_weight * p;
                out[i].gradient -= lambda;
                out[i].hessian += (1.0 - p) * lambda;
                out[j].gradient += lambda;
                out[j].hessian += (1.0 - p) * lambda;
            }
        }
    }
    if (pair_probabilities && next_probability != pair_probabilities->size())
        raise_invalid_input("accelerated pair probabilities do not match ranking pairs");
    return out;
}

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
    if (selection.selected == "cpu" || group_sizes.empty()) return std::nullopt;
    check_ranking_inputs(targets, scores, weights);
    const auto offsets = objective_group_offsets(group_sizes, targets.size());
    const std::uint64_t pair_count = count_ranking_pairs(targets, group_sizes);
    if (pair_count < accelerated_pair_threshold) return std::nullopt;

    // Pair m scores rows 2m = (s_j, 1) and 2m + 1 = (1, -s_i): their dot product is s_j - s_i.
    std::vector<float> rows;
    std::vector<accelerator::IndexPair> pairs;
    rows.reserve(pair_count * 4);
    pairs.reserve(pair_count);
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
    double ap_sum = 0.0, rr_sum = 0.0;
    for (const auto& [start, end] : groups) {
        const auto order = descending_order(scores, start, end);
        std::size_t relevant_total = 0;
        for (std::size_t i = start; i < end; ++i)
            relevant_total += targets[i] > 0.0 ? 1 : 0;
        if (relevant_total == 0) continue;
        std::size_t seen = 0;
        double precision_sum = 0.0;
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (!(targets[order[k]] > 0.0)) continue;
            ++seen;
            if (seen == 1) rr_sum += 1.0 / static_cast<double>(k + 1);
            precision_sum += static_cast<double>(seen) / static_cast<double>(k + 1);
        }
        ap_sum += precision_sum / static_cast<double>(relevant_total);
    }
    const double group_count = static_cast<double>(groups.size());
    out.map = ap_sum / group_count;
    out.mrr = rr_sum / group_count;
    return out;
}

double objective_ndcg(std::span<const double> targets, std::span<const double> raw,
                      OptionalGroupSizes groups) {
    validate_objective_targets_finite(targets);
    validate_raw_predictions(raw, targets.size(), 1);
    const auto offsets = objective_group_offsets(groups, targets.size());
    return mean_ndcg(targets, raw, offsets);
}

// ---- the objective ----

std::vector<double> RankingObjectiveImpl::initial_raw_predictions(std::span<const double> targets,
                                                                  OptionalWeights weights) const {
    validate_objective_targets_finite(targets);
    if (weights) validate_objective_weights(*weights, targets.size());
    return {0.0};
}

std::vector<GradientPair> RankingObjectiveImpl::gradients(std::span<const double> targets,
                                                          std::span<const double> raw,
                                                          OptionalWeights weights,
                                                          OptionalGroupSizes groups) const {
    return ranking_gradients(targets, raw, weights, groups, ndcg_weighting());
}

std::vector<double> RankingObjectiveImpl::transform(std::span<const double> raw) const {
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

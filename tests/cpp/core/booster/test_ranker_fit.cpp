/*
 * Exercises ranker fitting from its first step. select_ranker_fit_backend turns a RankerConfig
 * into RankerTrainingConfigMetadata with a resolved backend. start_ranker_fit checks the inputs in
 * a fixed order and returns the starting score, weights and objective. ranker_round_gradients
 * takes one round's gradients from a score-ordered RankingRoundCache on the CPU or a device, and
 * run_ranker_rounds grows one tree per round and records ranking metrics. settings and
 * stump_ranker build small resolved configs, and rows_of gives a one-feature matrix holding
 * 0..n-1.
 */
#include "core/booster/fit/ranker_fit.h"

#include "../data_test_support.h"
#include "core/booster/ranking/ranking.h"
#include "core/data/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using G = std::vector<std::uint64_t>;
using testing::core_error_text;
const double nan = std::numeric_limits<double>::quiet_NaN();

// Two shallow rounds with single-row leaves allowed; the objective defaults to pairwise logit.
RankerTrainingConfigMetadata settings(RankingObjective objective = RankingObjective::PairwiseLogit) {
    RankerConfig c;
    c.n_estimators = 2;
    c.learning_rate = 0.1;
    c.max_depth = 2;
    c.min_samples_leaf = 1;
    c.objective = objective;
    return select_ranker_fit_backend(c, "cpu");
}

// Row i holds feature value i, so row order and feature order agree.
FeatureMatrix rows_of(std::size_t n) {
    V xs(n);
    for (std::size_t i = 0; i < n; ++i)
        xs[i] = static_cast<double>(i);
    return FeatureMatrix::from_flat(n, 1, xs);
}

TEST(RankerFitStart, ChecksRunInOrderWithTheirMessages) {
    using C = RankerTrainingConfigMetadata;
    struct Case {
        const char* label;
        std::function<void(C&)> change;
        std::size_t rows;
        V y;
        G groups;
        std::string message;
    };
    const V five = {2, 1, 0, 1, 0};
    // Each case changes one setting or input of an otherwise valid call and expects exactly its
    // own message.
    const std::vector<Case> cases = {
        {"rate zero",
         [](C& c) { c.learning_rate = 0.0; },
         5,
         five,
         {5},
         "learning_rate must be positive and finite"},
        {"rounds", [](C& c) { c.n_estimators = 0; }, 5, five, {5}, "n_estimators must be positive"},
        {"graph compared with the matrix",
         [](C& c) {
             // The graph is sized to the 10-row matrix, so it passes, and the 9 targets trip the
             // row-count rule instead.
             c.graph_leaf_smoothing = GraphLeafSmoothing{CsrGraph{10, G(11, 0), {}, {}}, 1.0, 1};
         },
         10,
         V(9, 1.0),
         {9},
         "X row count must match y length"},
        {"target", [](C&) {}, 2, {1, nan}, {2}, "ranking targets must be finite"},
        {"zero group before the sum", [](C&) {}, 5, five, {2, 0, 3}, "ranking group sizes must be positive"},
        {"group sum", [](C&) {}, 5, five, {2, 2}, "ranking group sizes sum to 4, but there are 5 rows"},
        {"no groups", [](C&) {}, 5, five, {}, "ranking groups must not be empty"},
    };
    // A fresh config for each case keeps earlier changes from leaking into later cases.
    for (const auto& c : cases) {
        C config = settings();
        c.change(config);
        const FeatureMatrix x = rows_of(c.rows);
        EXPECT_EQ(core_error_text([&] { start_ranker_fit(config, x, c.y, c.groups, std::nullopt); }),
                  "invalid input: " + c.message)
            << c.label;
    }
    // One negative weight among five rows.
    const V weights = {1, -1, 1, 1, 1};
    EXPECT_EQ(core_error_text([&] {
                  start_ranker_fit(settings(), rows_of(5), five, G{5}, std::span<const double>(weights));
              }),
              "invalid input: sample weights must be finite and non-negative");
}

TEST(RankerFitStart, StartsFromZeroWithResolvedWeights) {
    const auto start =
        start_ranker_fit(settings(RankingObjective::LambdaRank), rows_of(3), V{2, 1, 0}, G{3}, std::nullopt);
    // The start is 0.0 whatever the targets, and missing weights resolve to one per row.
    EXPECT_EQ(start.init_score, 0.0);
    EXPECT_EQ(start.weights, (V{1, 1, 1}));
    EXPECT_EQ(start.objective->name(), "lambdarank");
    const auto resolved = settings(RankingObjective::LambdaRank);
    ASSERT_TRUE(resolved.backend.has_value());
    EXPECT_EQ(resolved.backend->selected, "cpu");
    using Op = accelerator::AcceleratorOperation;
    RankerConfig smoothed;
    smoothed.graph_leaf_smoothing = GraphLeafSmoothing{};
    // Turning on graph smoothing appends CsrDiffusion after the dense and pair-scoring operations.
    EXPECT_EQ(ranker_fit_operations(smoothed),
              (std::vector<Op>{Op::Dense, Op::PairScoring, Op::CsrDiffusion}));
}

TEST(RankerFitStart, RoundGradientsUseTheDeviceOnlyForManyPairs) {
    using Op = accelerator::AcceleratorOperation;
    const std::vector<Op> ops = {Op::Dense, Op::PairScoring};
    const auto metal = accelerator::select_backend_for_operations("metal", ops);
    const auto cpu = accelerator::select_backend_for_operations("cpu", ops);
    const RankingObjectiveImpl objective(RankingObjective::PairwiseLogit);
    // 128 relevant over 128 irrelevant rows: 16384 pairs.
    V targets(256), scores(256), weights(256, 1.0);
    for (std::size_t i = 0; i < 256; ++i) {
        // Every relevant row pairs with every irrelevant row, so the single group reaches exactly
        // the 16384 pairs where the device path begins.
        targets[i] = i < 128 ? 1.0 : 0.0;
        // Scores cycle through eleven values, so many rows tie.
        scores[i] = 0.003 * static_cast<double>(i % 11);
    }
    const G groups = {256};
    // The cache holds the targets and group offsets; order_by_scores must run before gradients are
    // taken from it.
    const auto cache_of = [&](const G& sizes) {
        RankingRoundCache cache = make_ranking_round_cache(targets, objective_group_offsets(sizes, 256));
        order_by_scores(cache, scores);
        return cache;
    };
    const RankingRoundCache whole = cache_of(groups);
    // false matches the pairwise objective it is compared with, and on the CPU the result equals
    // that objective's own gradients exactly.
    const auto on_cpu = ranker_round_gradients(whole, false, cpu, targets, scores, weights, groups);
    EXPECT_EQ(on_cpu, objective.gradients(targets, scores, weights, groups));
    const auto on_device = ranker_round_gradients(whole, false, metal, targets, scores, weights, groups);
    // The device result differs but stays within 1e-4 of the CPU result on every row.
    EXPECT_NE(on_device, on_cpu);
    for (std::size_t i = 0; i < on_cpu.size(); ++i)
        ASSERT_NEAR(on_device[i].gradient, on_cpu[i].gradient, 1e-4) << i;
    // Two groups of 128 hold fewer pairs: the CPU path, bit for bit.
    const G halves = {128, 128};
    // With halves, the first group holds only target 1 and the second only target 0, so neither
    // group has a pair.
    EXPECT_EQ(ranker_round_gradients(cache_of(halves), false, metal, targets, scores, weights, halves),
              objective.gradients(targets, scores, weights, halves));
}

} // namespace
} // namespace zandrel::core

namespace zandrel::core {
namespace {

// One depth-1 round at learning rate 0.5 with only the axis splitter, small enough to trace by
// hand.
RankerTrainingConfigMetadata stump_ranker(RankingObjective objective) {
    RankerConfig c;
    c.n_estimators = 1;
    c.learning_rate = 0.5;
    c.max_depth = 1;
    c.min_samples_leaf = 1;
    c.linear_lambda_l2 = 1.0;
    c.splitters = {SplitterKind::of(SplitterKind::Tag::Axis)};
    c.objective = objective;
    return select_ranker_fit_backend(c, "cpu");
}

TEST(RankerRoundsTest, OneRoundWorkedByHand) {
    // One group, targets 0..3 at x = 0..3, scores 0: g = 0.5 (3 - 2i), h = 0.75, Newton targets
    // [-2, -2/3, 2/3, 2]; the stump splits in the middle with leaves -+4/3, so the scores become -+2/3.
    const auto config = stump_ranker(RankingObjective::PairwiseLogit);
    const FeatureMatrix x = rows_of(4);
    const V y = {0, 1, 2, 3};
    const G groups = {4};
    const auto start = start_ranker_fit(config, x, y, groups, std::nullopt);
    // nullptr means no callback after each round.
    const auto rounds = run_ranker_rounds(config, x, y, groups, start, nullptr);
    ASSERT_EQ(rounds.trees.size(), 1u);
    // predict_dataset gives raw leaf values, before the learning rate scales them.
    const V leaves = predict_dataset(rounds.trees[0], x);
    EXPECT_NEAR(leaves[0], -4.0 / 3.0, 1e-15);
    EXPECT_NEAR(leaves[1], -4.0 / 3.0, 1e-15);
    EXPECT_NEAR(leaves[3], 4.0 / 3.0, 1e-15);
    // Tied scores keep row order: rows 2, 3, 0, 1.
    EXPECT_NEAR(rounds.metrics[0].ndcg, 0.8354477690556398, 1e-15);
    // Rows with targets 1, 2 and 3 are relevant; in the order 2, 3, 0, 1 they sit at ranks 1, 2
    // and 4, so MAP = (1 + 1 + 3/4) / 3.
    EXPECT_NEAR(rounds.metrics[0].map, 0.9166666666666666, 1e-15);
    // Row 2 ranks first and is relevant, so its reciprocal rank is 1.
    EXPECT_EQ(rounds.metrics[0].mrr, 1.0);
}

TEST(RankerRoundsTest, SingleRowGroupsHaveNoPairsAndScoresStayAtZero) {
    auto config = stump_ranker(RankingObjective::LambdaRank);
    config.n_estimators = 2;
    const FeatureMatrix x = rows_of(4);
    const V y = {0, 1, 2, 3};
    // Four one-row groups hold no pairs, so every gradient is zero.
    const G groups = {1, 1, 1, 1};
    const auto start = start_ranker_fit(config, x, y, groups, std::nullopt);
    std::size_t finished = 0;
    // The callback runs once for each finished tree.
    const auto rounds = run_ranker_rounds(config, x, y, groups, start, [&](Tree&) { ++finished; });
    EXPECT_EQ(finished, 2u);
    ASSERT_EQ(rounds.trees.size(), 2u);
    for (const Tree& tree : rounds.trees)
        EXPECT_EQ(predict_dataset(tree, x), V(4, 0.0));
    EXPECT_EQ(rounds.metrics[1].mrr, 0.75); // three groups with a relevant row, each ranked first
}

} // namespace
} // namespace zandrel::core

/*
 * Tests the pairwise-logit and lambdarank objectives and the ranking metrics. It covers their
 * constant operations, gradients traced by hand and matched against independently computed values,
 * the wording of every validation failure, and device-accelerated gradients from a pair-count
 * threshold. It also checks exact results across thread counts and the reuse of a
 * RankingRoundCache over rounds of new scores. Shared objective instances, the tolerance check
 * expect_pairs, the exact check expect_same_pairs, the data builders pair_group and many_groups,
 * and ordered_cache tie the tests together.
 */
#include "core/booster/ranking/ranking.h"

#include "../data_test_support.h"
#include "accelerator/backend.h"

#include <gtest/gtest.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using G = std::vector<std::uint64_t>;
using testing::core_error_text;
const double nan = std::numeric_limits<double>::quiet_NaN();

// One shared instance of each objective, used only through const calls.
const RankingObjectiveImpl pairwise(RankingObjective::PairwiseLogit);
const RankingObjectiveImpl lambdarank(RankingObjective::LambdaRank);

// Compares gradient and hessian on each row within tol; a tol of 0.0 demands exact values.
void expect_pairs(const std::vector<GradientPair>& got, const V& g, const V& h, double tol,
                  const char* label) {
    ASSERT_EQ(got.size(), g.size()) << label;
    for (std::size_t i = 0; i < g.size(); ++i) {
        EXPECT_NEAR(got[i].gradient, g[i], tol) << label << " row " << i;
        EXPECT_NEAR(got[i].hessian, h[i], tol) << label << " row " << i;
    }
}

TEST(RankingObjectives, AnswerTheirConstantOperations) {
    EXPECT_EQ(pairwise.name(), "pairwise_logit");
    EXPECT_EQ(lambdarank.name(), "lambdarank");
    EXPECT_EQ(make_ranking_objective(RankingObjective::LambdaRank)->name(), "lambdarank");
    // Both objectives are checked through the base Objective interface.
    for (const Objective* o :
         {static_cast<const Objective*>(&pairwise), static_cast<const Objective*>(&lambdarank)}) {
        EXPECT_EQ(static_cast<int>(o->task()), 3);
        EXPECT_EQ(o->output_dimension(), 1u);
        EXPECT_EQ(o->output_transform(), OutputTransform::Identity);
        // The initial raw prediction is a single 0.0, whatever the targets and weights.
        EXPECT_EQ(o->initial_raw_predictions(V{3, 0, 1}, V{1, 0, 2}), V{0.0});
        EXPECT_EQ(o->transform(V{1.5, -2}), (V{1.5, -2}));
        EXPECT_DOUBLE_EQ(o->leaf_value(4, 1, 1), -2.0);
        EXPECT_EQ(o->evaluate(V{1, 0}, V{1, 0}, {}).name, "ndcg");
        // Scores ordered like the targets give NDCG 1.0.
        EXPECT_DOUBLE_EQ(o->evaluate(V{1, 0}, V{1, 0}, {}).value, 1.0);
    }
}

TEST(RankingGradients, ThreeLevelGroupWithZeroScores) {
    // Pairs (0,1), (0,2), (1,2), each with p = 0.5.
    const auto pw = pairwise.gradients(V{2, 1, 0}, V{0, 0, 0}, {}, {});
    // Each pair gives the better row -0.5 and the worse row +0.5, plus 0.25 of hessian to both.
    // Row 0 is better twice (-1), row 1 once each way (0) and row 2 worse twice (+1), and each row
    // sits in two pairs (0.5).
    expect_pairs(pw, {-1, 0, 1}, {0.5, 0.5, 0.5}, 0.0, "pairwise");
    // negative_gradients returns the gradients with their sign flipped.
    EXPECT_EQ(pairwise.negative_gradients(V{2, 1, 0}, V{0, 0, 0}, {}, {}), (V{1, 0, -1}));
    // Targets all <= 0: the ideal DCG is 0, so lambdarank falls back to unit pair weights.
    const auto lr = lambdarank.gradients(V{0, -1, -2}, V{0, 0, 0}, {}, {});
    expect_pairs(lr, {-1, 0, 1}, {0.5, 0.5, 0.5}, 0.0, "lambdarank without gain");
    // Negative targets order pairs although their gain is 0.
    expect_pairs(pairwise.gradients(V{-1, 0}, V{0, 0}, {}, {}), {0.5, -0.5}, {0.25, 0.25}, 0.0,
                 "negative target");
}

TEST(RankingGradients, AgreeWithAnIndependentWeightedComputation) {
    // Values worked out with NumPy for one group with sample weights.
    const V t = {3, 0, 1, 2, 1};
    const V s = {0.2, 1.5, -0.3, 0.0, 0.7};
    const V w = {1, 2, 0.5, 1, 3};
    expect_pairs(
        pairwise.gradients(t, s, w, {}),
        {-3.1569926412536784, 5.202736560547725, -0.4703625548845255, -2.4317393683305313,
         0.8563580039210104},
        {1.1462243249698352, 1.1631031384686823, 0.5117581932781119, 1.0980057311716367, 1.448207412290143},
        1e-13, "pairwise");
    expect_pairs(lambdarank.gradients(t, s, w, G{5}),
                 {-0.5518085827129129, 0.7649601840008162, -0.044537308200203754, -0.2578481434527459,
                  0.08923385036504632},
                 {0.14669812228689227, 0.15843081945645726, 0.023313785072740296, 0.06559862395355931,
                  0.0757565463871624},
                 1e-13, "lambdarank");
}

TEST(RankingGradients, GroupsWithoutPairsGiveZeros) {
    // The first group's targets are all 1, so no pair differs, and the second group has one row.
    const auto same = lambdarank.gradients(V{1, 1, 1, 2}, V{0.3, -1, 2, 0}, {}, G{3, 1});
    expect_pairs(same, {0, 0, 0, 0}, {0, 0, 0, 0}, 0.0, "equal targets and a single row");
    // Groups keep pairs apart: [1, 0] and [0, 1] each hold one pair.
    expect_pairs(pairwise.gradients(V{1, 0, 0, 1}, V{0, 0, 0, 0}, {}, G{2, 2}), {-0.5, 0.5, 0.5, -0.5},
                 {0.25, 0.25, 0.25, 0.25}, 0.0, "two groups");
}

TEST(RankingGradients, TakePrecomputedPairProbabilitiesInPairOrder) {
    // Pairs in order: (0,1), (0,2), (1,2).
    const V probabilities = {0.5, 0.25, 1.0};
    // The supplied values replace score-based ones, since equal scores alone would give 0.5 for
    // every pair. Each pair's value q moves the better row by -q and the worse by +q and adds q(1
    // - q) of hessian to both: row 0 gets -0.5 - 0.25 and 0.25 + 0.1875.
    const auto got = ranking_gradients(V{2, 1, 0}, V{9, 9, 9}, {}, {}, false, probabilities);
    expect_pairs(got, {-0.75, 0.5 - 1.0, 0.25 + 1.0}, {0.25 + 0.1875, 0.25, 0.1875}, 1e-15, "precomputed");
    EXPECT_EQ(core_error_text([] {
                  // Two values for three pairs is refused as too short.
                  ranking_gradients(V{2, 1, 0}, V{0, 0, 0}, {}, {}, false, V{0.5, 0.5});
              }),
              "invalid input: accelerated pair probabilities are shorter than ranking pairs");
    EXPECT_EQ(core_error_text([] {
                  // With the NDCG flag set, four values for three pairs is refused as a mismatch.
                  ranking_gradients(V{2, 1, 0}, V{0, 0, 0}, {}, {}, true, V{0.5, 0.5, 0.5, 0.5});
              }),
              "invalid input: accelerated pair probabilities do not match ranking pairs");
}

TEST(RankingChecks, ReportTheFirstFailureWithItsMessage) {
    struct Case {
        const char* label;
        std::function<void()> call;
        std::string message;
    };
    // Each case makes one call that breaks one rule; the objective's group check and
    // validate_group_sizes word the zero-size message differently.
    const std::vector<Case> cases = {
        {"objective zero group",
         [] {
             pairwise.gradients(V{1, 0, 1, 0, 1}, V(5, 0.0), {}, G{2, 0, 3});
         },
         "ranking groups must be positive sizes"},
        {"objective groups exceed",
         [] {
             // Sizes {2, 2} sum to 4 over only 3 targets.
             pairwise.gradients(V{1, 0, 1}, V(3, 0.0), {}, G{2, 2});
         },
         "ranking group sizes exceed target length"},
        {"objective groups short",
         [] {
             // One group of 2 leaves the third target outside every group.
             lambdarank.evaluate(V{1, 0, 1}, V(3, 0.0), G{2});
         },
         "ranking group sizes must sum to target length"},
        {"objective empty groups", [] { lambdarank.evaluate(V{1}, V{0}, G{}); },
         "ranking group sizes must sum to target length"},
        {"target NaN",
         [] {
             pairwise.gradients(V{1, nan}, V{0, 0}, {}, {});
         },
         "objective targets must be finite"},
        {"raw length",
         [] {
             pairwise.gradients(V{1, 0}, V{0}, {}, {});
         },
         "raw prediction length 1 does not match 2 targets with output dimension 1"},
        {"raw finite",
         [] {
             pairwise.evaluate(V{1, 0}, V{0, nan}, {});
         },
         "objective raw predictions must be finite"},
        {"weight length",
         [] {
             pairwise.initial_raw_predictions(V{1, 0}, V{1});
         },
         "objective weight length 1 does not match 2 targets"},
        {"weight sign",
         [] {
             lambdarank.gradients(V{1, 0}, V{0, 0}, V{1, -1}, {});
         },
         "objective weights must be finite and non-negative"},
        {"sizes zero before sum",
         [] {
             validate_group_sizes(G{2, 0, 3}, 4);
         },
         "ranking group sizes must be positive"},
        {"sizes sum",
         [] {
             validate_group_sizes(G{2, 2}, 5);
         },
         "ranking group sizes sum to 4, but there are 5 rows"},
        {"sizes wrap",
         [] {
             // Adding 6 to the maximum would wrap to 5, the row count, but the reported sum is the
             // uint64 maximum, so the overflow cannot pass as a match.
             validate_group_sizes(G{std::numeric_limits<std::uint64_t>::max(), 6}, 5);
         },
         "ranking group sizes sum to 18446744073709551615, but there are 5 rows"},
        {"sizes empty", [] { validate_group_sizes(G{}, 0); }, "ranking groups must not be empty"},
        {"metrics empty", [] { ranking_metrics(V{}, V{}, G{}); }, "ranking targets must not be empty"},
        {"metrics target", [] { ranking_metrics(V{nan}, V{0}, G{1}); }, "ranking targets must be finite"},
        {"metrics score length",
         [] {
             ranking_metrics(V{1}, V{0, 1}, G{1});
         },
         "ranking scores length must match target length"},
        {"metrics score", [] { ranking_metrics(V{1}, V{nan}, G{1}); }, "ranking scores must be finite"},
        {"metrics groups",
         [] {
             ranking_metrics(V{1, 0, 1, 0, 1}, V(5, 0.0), G{2, 0, 3});
         },
         "ranking group sizes must be positive"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core_error_text(c.call), "invalid input: " + c.message) << c.label;
    // A weight of -0.0 counts as non-negative.
    EXPECT_NO_THROW(pairwise.gradients(V{1, 0}, V{0, 0}, V{-0.0, 1}, {}));
}

TEST(RankingMetrics, SmallGroupsWorkedByHand) {
    // Tied scores keep row order: the relevant row is second.
    const auto tie = ranking_metrics(V{0, 1}, V{0, 0}, G{2});
    EXPECT_DOUBLE_EQ(tie.mrr, 0.5);
    EXPECT_DOUBLE_EQ(tie.map, 0.5);
    EXPECT_DOUBLE_EQ(tie.ndcg, 1.0 / std::log2(3.0));
    // Scores in target order give NDCG 1; a group with nothing relevant gives zeros.
    const auto perfect = ranking_metrics(V{3, 2, 0}, V{3, 2, 1}, G{3});
    EXPECT_DOUBLE_EQ(perfect.ndcg, 1.0);
    EXPECT_DOUBLE_EQ(perfect.map, 1.0);
    EXPECT_DOUBLE_EQ(perfect.mrr, 1.0);
    // With no positive target, all three metrics are 0.
    const auto none = ranking_metrics(V{0, -1}, V{1, 2}, G{2});
    EXPECT_EQ(none.ndcg, 0.0);
    EXPECT_EQ(none.map, 0.0);
    EXPECT_EQ(none.mrr, 0.0);
    // Means run over groups, an empty-relevance group counting 0.
    const auto mixed = ranking_metrics(V{3, 2, 0, 0, -1}, V{3, 2, 1, 1, 2}, G{3, 2});
    EXPECT_DOUBLE_EQ(mixed.ndcg, 0.5);
    EXPECT_DOUBLE_EQ(mixed.map, 0.5);
    EXPECT_DOUBLE_EQ(mixed.mrr, 0.5);
    // -0.0 ranks below +0.0.
    EXPECT_DOUBLE_EQ(ranking_metrics(V{1, 0}, V{-0.0, 0.0}, G{2}).mrr, 0.5);
}

TEST(RankingMetrics, AgreeWithAnIndependentNumpyComputationOnRandomGroups) {
    // Targets in -1..3 and scores rounded to one decimal (so some tie), computed with NumPy's stable argsort.
    const V targets = {-1.0, -1.0, 2.0, 1.0, 1.0, 2.0, 2.0, 0.0,  0.0, 0.0, 1.0, 3.0, 1.0, -1.0, 1.0,
                       -1.0, 2.0,  3.0, 3.0, 2.0, 3.0, 0.0, -1.0, 1.0, 1.0, 2.0, 3.0, 0.0, 3.0};
    const V scores = {0.5, 0.8,  -0.2, -0.2, 0.7, -0.9, -1.5, 0.4, -0.7, -1.9, -0.8, -0.5, -1.2, -1.5, 0.0,
                      0.9, -0.2, -0.7, 0.4,  0.7, -0.3, 0.5,  1.0, -0.2, -0.8, 0.3,  0.2,  1.1,  -1.3};
    // Six groups covering all 29 rows.
    const G sizes = {3, 7, 1, 5, 9, 4};
    const auto m = ranking_metrics(targets, scores, sizes);
    EXPECT_NEAR(m.ndcg, 0.6627017202581861, 1e-14);
    EXPECT_NEAR(m.map, 0.6647581254724112, 1e-14);
    EXPECT_NEAR(m.mrr, 0.6388888888888888, 1e-14);
    // objective_ndcg and lambdarank's evaluate give the same NDCG as ranking_metrics.
    EXPECT_NEAR(objective_ndcg(targets, scores, sizes), 0.6627017202581861, 1e-14);
    EXPECT_NEAR(lambdarank.evaluate(targets, scores, sizes).value, 0.6627017202581861, 1e-14);
}

// One group of `better` rows with target 1 over `worse` rows with target 0: better x worse pairs.
struct PairGroup {
    V targets, scores;
    G sizes;
};
// Scores step by 0.01 through 17 values, so ties occur, and every target-1 row outranks every
// target-0 row, giving better x worse pairs.
PairGroup pair_group(std::size_t better, std::size_t worse) {
    PairGroup g;
    for (std::size_t i = 0; i < better + worse; ++i) {
        g.targets.push_back(i < better ? 1.0 : 0.0);
        g.scores.push_back(0.01 * static_cast<double>(i % 17) - 0.05);
    }
    g.sizes = {better + worse};
    return g;
}

TEST(RankingAcceleratedGradients, TakeOverFrom16384PairsOnADevice) {
    const std::array ops = {accelerator::AcceleratorOperation::Dense,
                            accelerator::AcceleratorOperation::PairScoring};
    const auto metal = accelerator::select_backend_for_operations("metal", ops);
    const auto cpu = accelerator::select_backend_for_operations("cpu", ops);
    ASSERT_EQ(metal.selected, "metal");

    // 129 x 127 = 16383 pairs, one short of the threshold.
    const PairGroup below = pair_group(129, 127); // 16383 pairs
    const PairGroup at = pair_group(128, 128);    // 16384 pairs
    EXPECT_EQ(count_ranking_pairs(below.targets, below.sizes), 16383u);
    EXPECT_EQ(count_ranking_pairs(at.targets, at.sizes), 16384u);
    // Below the threshold, or with the cpu backend, the accelerated call returns no value.
    EXPECT_FALSE(accelerated_ranking_gradients(true, below.targets, below.scores, {}, below.sizes, metal));
    EXPECT_FALSE(accelerated_ranking_gradients(true, at.targets, at.scores, {}, at.sizes, cpu));

    // Both the plain pairwise form and the NDCG-weighted form are checked at the threshold.
    for (bool ndcg : {false, true}) {
        const auto on_device =
            accelerated_ranking_gradients(ndcg, at.targets, at.scores, {}, at.sizes, metal);
        ASSERT_TRUE(on_device.has_value());
        const auto on_cpu = ranking_gradients(at.targets, at.scores, {}, at.sizes, ndcg);
        ASSERT_EQ(on_device->size(), on_cpu.size());
        for (std::size_t i = 0; i < on_cpu.size(); ++i) {
            // 32-bit probabilities summed over 128 pairs per row.
            EXPECT_NEAR((*on_device)[i].gradient, on_cpu[i].gradient,
                        1e-4 * (1 + std::fabs(on_cpu[i].gradient)));
            EXPECT_NEAR((*on_device)[i].hessian, on_cpu[i].hessian,
                        1e-4 * (1 + std::fabs(on_cpu[i].hessian)));
        }
    }
}

} // namespace
} // namespace zandrel::core

namespace zandrel::core {
namespace {

// At least two threads, so a parallel arena is exercised even where the default concurrency is
// one.
int many_threads() {
    return std::max(2, tbb::info::default_concurrency());
}

// Hundreds of groups of mixed sizes, with tied targets and tied scores.
struct ManyGroups {
    V targets, scores, weights;
    G sizes;
};
// A fixed seed makes the data the same on every run: 700 groups of 1 to 12 rows, targets 0 to 3,
// scores -1.0 to 1.0 in steps of 0.1 and weights 0.5 to 1.5 in steps of 0.25, so ties are common.
ManyGroups many_groups() {
    ManyGroups m;
    std::uint64_t state = 12345;
    const auto next = [&](std::uint64_t bound) {
        // A linear congruential step; the shift keeps the upper bits of the state before the
        // modulo.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    };
    for (int g = 0; g < 700; ++g) {
        const std::uint64_t size = 1 + next(12);
        m.sizes.push_back(size);
        for (std::uint64_t i = 0; i < size; ++i) {
            m.targets.push_back(static_cast<double>(next(4)));
            m.scores.push_back(0.1 * static_cast<double>(next(21)) - 1.0);
            m.weights.push_back(0.5 + 0.25 * static_cast<double>(next(5)));
        }
    }
    return m;
}

TEST(RankingGradients, ManyGroupsGiveEachGroupsOwnGradientsOnAnyThreadCount) {
    const ManyGroups m = many_groups();
    for (const RankingObjectiveImpl* objective : {&pairwise, &lambdarank}) {
        // Reference: every group alone, in order.
        std::vector<GradientPair> alone;
        std::size_t start = 0;
        // Each group is passed alone as a single group, with its spans cut from the shared lists.
        for (std::uint64_t size : m.sizes) {
            const std::span<const double> t(m.targets.data() + start, size), s(m.scores.data() + start, size),
                w(m.weights.data() + start, size);
            const auto part = objective->gradients(t, s, w, G{size});
            alone.insert(alone.end(), part.begin(), part.end());
            start += size;
        }
        // Exact equality under one thread and under many means no group's result may depend on
        // other groups or on how the work is split.
        for (int threads : {1, many_threads()}) {
            std::vector<GradientPair> together;
            tbb::task_arena(threads).execute(
                [&] { together = objective->gradients(m.targets, m.scores, m.weights, m.sizes); });
            ASSERT_EQ(together.size(), alone.size());
            for (std::size_t i = 0; i < alone.size(); ++i) {
                ASSERT_EQ(together[i].gradient, alone[i].gradient) << threads << " row " << i;
                ASSERT_EQ(together[i].hessian, alone[i].hessian) << threads << " row " << i;
            }
        }
    }
}

TEST(RankingMetrics, ManyGroupsAverageEachGroupsOwnMetricsInGroupOrder) {
    const ManyGroups m = many_groups();
    double ndcg = 0.0, map = 0.0, mrr = 0.0;
    std::size_t start = 0;
    // The expected means add the per-group metrics in group order and then divide by the group
    // count.
    for (std::uint64_t size : m.sizes) {
        const RankingMetrics one =
            ranking_metrics(std::span<const double>(m.targets.data() + start, size),
                            std::span<const double>(m.scores.data() + start, size), G{size});
        ndcg += one.ndcg;
        map += one.map;
        mrr += one.mrr;
        start += size;
    }
    const double groups = static_cast<double>(m.sizes.size());
    for (int threads : {1, many_threads()}) {
        RankingMetrics all;
        tbb::task_arena(threads).execute([&] { all = ranking_metrics(m.targets, m.scores, m.sizes); });
        // Exact equality holds the combined call to that same order of sums.
        EXPECT_EQ(all.ndcg, ndcg / groups) << threads;
        EXPECT_EQ(all.map, map / groups) << threads;
        EXPECT_EQ(all.mrr, mrr / groups) << threads;
    }
}

// Builds the cache from the targets and group offsets, then orders each group by the scores, the
// state the cached calls need.
RankingRoundCache ordered_cache(const V& targets, const V& scores, const G& sizes) {
    RankingRoundCache cache =
        make_ranking_round_cache(targets, objective_group_offsets(sizes, targets.size()));
    order_by_scores(cache, scores);
    return cache;
}

// Like expect_pairs but exact, and it stops at the first mismatch.
void expect_same_pairs(const std::vector<GradientPair>& got, const std::vector<GradientPair>& want,
                       const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].gradient, want[i].gradient) << label << " row " << i;
        ASSERT_EQ(got[i].hessian, want[i].hessian) << label << " row " << i;
    }
}

TEST(RankingRoundCache, GradientsMatchAnIndependentComputationBitForBit) {
    // Worked out in plain Python (math.exp, math.log2, a stable sort) in pair order: single-row groups, tied
    // targets, tied scores and a negative target.
    const V t = {2, 1, 3, 1, 0, 2, 0, 2, -1, 2};
    const V s = {0.4, 0.3, -0.2, 0.3, 0.3, 1.5, 0.0, 0.25, 0.25, -0.5};
    const V w = {1, 0.5, 2, 1.5, 1, 3, 0.25, 1, 2, 0.75};
    // Rows 0 and 6 form one-row groups, which is why their expected values are zero.
    const G sizes = {1, 5, 1, 3};
    const auto expected = [](const V& g, const V& h) {
        std::vector<GradientPair> out;
        for (std::size_t i = 0; i < g.size(); ++i)
            out.push_back({g[i], h[i]});
        return out;
    };
    const auto by_ndcg = expected(
        {0.0, 0.13878726977470032, -0.7481846755966832, 0.12388724414606696, 0.12170368392809733,
         0.36380647774781866, 0.0, -0.16972078914818758, 0.24469119289428404, -0.07497040374609645},
        {0.0, 0.07100694480751435, 0.16474122637898092, 0.07137207869443722, 0.07889524215880266,
         0.2075173120498186, 0.0, 0.08486039457409379, 0.10891249702726244, 0.024052102453168654});
    const auto plain = expected(
        {0.0, 0.8081557928790374, -4.91490382769951, 0.9851230667304559, 2.396639429804747, 0.724985538285269,
         0.0, -0.75, 1.6838707113661653, -0.9338707113661653},
        {0.0, 0.7925699113839031, 1.3840310723226956, 1.1240189878081033, 1.208294449596003,
         1.3938810112963544, 0.0, 0.375, 0.6746056164224943, 0.2996056164224943});
    for (bool ndcg : {true, false}) {
        const auto& want = ndcg ? by_ndcg : plain;
        const std::string label = ndcg ? "lambdarank" : "pairwise";
        // The plain call with group sizes must match the independent values before either cached
        // path is checked.
        expect_same_pairs(ranking_gradients(t, s, w, sizes, ndcg), want, label + " objective");
        for (int threads : {1, many_threads()}) {
            // Pairs compared each time, then listed; the order of the scores reached from an older one.
            RankingRoundCache cache = ordered_cache(t, V{3, 2, 1, 0, -1, -2, -3, 5, 6, 7}, sizes);
            // Re-ordering from an unrelated earlier order must reach the order a fresh sort gives.
            order_by_scores(cache, s);
            tbb::task_arena(threads).execute([&] {
                expect_same_pairs(cached_ranking_gradients(cache, t, s, w, ndcg), want, label + " compared");
                // A limit of 100 exceeds the 11 pairs here, so the partner lists get built, and
                // the gradients must not change once they exist.
                list_ranking_pairs(cache, t, 100);
                ASSERT_EQ(cache.partner_start.size(), t.size() + 1);
                expect_same_pairs(cached_ranking_gradients(cache, t, s, w, ndcg), want, label + " listed");
            });
        }
    }
}

TEST(RankingRoundCache, ListsPairsOnlyWithinTheirLimit) {
    // Group [2, 1, 0, 1]: row 0 has partners 1, 2, 3; rows 1 and 3 have 2; the single-row group none.
    const V t = {2, 1, 0, 1, 5};
    RankingRoundCache cache = ordered_cache(t, V(5, 0.0), G{4, 1});
    // The group holds 5 pairs, so a limit of 4 lists nothing and a limit of 5 lists them all.
    list_ranking_pairs(cache, t, 4);
    EXPECT_TRUE(cache.partner_start.empty());
    EXPECT_TRUE(cache.partners.empty());
    list_ranking_pairs(cache, t, 5);
    // partner_start holds one offset per row plus an end. Row 0's partners are 1, 2 and 3, row 1's
    // and row 3's are 2, and rows 2 and 4 have none, so each pair is listed once, under its
    // higher-target row.
    EXPECT_EQ(cache.partner_start, (std::vector<std::size_t>{0, 3, 4, 4, 5, 5}));
    EXPECT_EQ(cache.partners, (std::vector<std::uint32_t>{1, 2, 3, 2, 2}));
}

TEST(RankingRoundCache, RoundsOfNewScoresGiveWhatAFreshCallGives) {
    // Many small groups and one of 150 rows (past the insertion sort), re-sorted round after round from the
    // previous scores' order, with pairs listed once.
    ManyGroups m = many_groups();
    for (std::size_t i = 0; i < 150; ++i) {
        m.targets.push_back(static_cast<double>(i % 5));
        m.scores.push_back(0.05 * static_cast<double>((i * 7) % 23));
        m.weights.push_back(1.0);
    }
    m.sizes.push_back(150);
    RankingRoundCache cache = ordered_cache(m.targets, m.scores, m.sizes);
    // The maximum limit ensures every pair is listed before the rounds begin.
    list_ranking_pairs(cache, m.targets, std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(cache.partner_start.empty());
    V scores = m.scores;
    for (int round = 0; round < 4; ++round) {
        // Each round shifts the scores by a small sine, so some rows change places within their
        // groups.
        for (std::size_t i = 0; i < scores.size(); ++i)
            scores[i] += 0.1 * std::sin(static_cast<double>(i * (round + 3)));
        order_by_scores(cache, scores);
        for (bool ndcg : {true, false})
            expect_same_pairs(cached_ranking_gradients(cache, m.targets, scores, m.weights, ndcg),
                              ranking_gradients(m.targets, scores, m.weights, m.sizes, ndcg),
                              "round " + std::to_string(round));
        // The cached metrics must match the fresh ones exactly, just as the gradients do.
        const RankingMetrics got = cached_ranking_metrics(cache, m.targets, scores);
        const RankingMetrics want = ranking_metrics(m.targets, scores, m.sizes);
        EXPECT_EQ(got.ndcg, want.ndcg) << round;
        EXPECT_EQ(got.map, want.map) << round;
        EXPECT_EQ(got.mrr, want.mrr) << round;
    }
}

} // namespace
} // namespace zandrel::core

// Gating weights, validation scores and the hierarchy internals behind reconciliation.
#include "core/forecasting/hierarchy/candidates.h"
#include "core/forecasting/hierarchy/reconciliation.h"
#include "forecast_test_support.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zandrel::core {
namespace {

using testing::fails_with;

// Builds a config for the metric "rmse" with default options unless the test overrides them.
// Scores for other metrics in the table are ignored.
GatingConfig config(std::vector<ValidationScore> scores, GatingOptions options = {}) {
    return GatingConfig::make("rmse", std::move(scores), std::move(options));
}

// With no series and no horizon, the overall scores are used. Weights are inverse losses
// normalised to sum to 1: 1/1 : 1/2 gives 2/3 and 1/3.
TEST(GatingWeights, BlendsInverseLosses) {
    const auto w = compute_gating_weights(
        config({ValidationScore::overall("a", "rmse", 1.0), ValidationScore::overall("b", "rmse", 2.0)}),
        std::nullopt, std::nullopt);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_NEAR(w.at("a"), 2.0 / 3.0, 1e-15);
    EXPECT_NEAR(w.at("b"), 1.0 / 3.0, 1e-15);
}

// With a 5 % hard-winner gain, losses 1.0 against 2.0 give the best expert all the weight. Against
// 1.04 the gap is under 5 %, so both stay blended and a gets 1/1 over (1 + 1/1.04), which is
// 1.04/2.04. top_k keeps the k lowest losses whatever their input order. Here that drops c and
// blends 1 : 1/2, leaving b with 1/3.
TEST(GatingWeights, HardWinnerAndTopK) {
    GatingOptions hard;
    hard.hard_winner_relative_gain = 0.05;
    auto w = compute_gating_weights(
        config({ValidationScore::overall("a", "rmse", 1.0), ValidationScore::overall("b", "rmse", 2.0)},
               hard),
        std::nullopt, std::nullopt);
    EXPECT_EQ(w, (GatingWeights{{"a", 1.0}}));
    w = compute_gating_weights(
        config({ValidationScore::overall("a", "rmse", 1.0), ValidationScore::overall("b", "rmse", 1.04)},
               hard),
        std::nullopt, std::nullopt);
    EXPECT_EQ(w.size(), 2u);
    EXPECT_NEAR(w.at("a"), 1.04 / 2.04, 1e-15);

    GatingOptions top;
    top.top_k = 2;
    w = compute_gating_weights(
        config({ValidationScore::overall("a", "rmse", 1.0), ValidationScore::overall("c", "rmse", 3.0),
                ValidationScore::overall("b", "rmse", 2.0)},
               top),
        std::nullopt, std::nullopt);
    EXPECT_EQ(w.count("c"), 0u);
    EXPECT_NEAR(w.at("b"), 1.0 / 3.0, 1e-15);
}

TEST(GatingWeights, BoundsProjectOntoTheSimplex) {
    GatingOptions bounded;
    // Bounds of 0.15 and 0.85 on each weight.
    bounded.weight_bounds = std::pair{0.15, 0.85};
    // 1/0.05 : 1/0.95 normalises to 0.95 / 0.05
    const auto w = compute_gating_weights(
        config({ValidationScore::overall("a", "rmse", 0.05), ValidationScore::overall("b", "rmse", 0.95)},
               bounded),
        std::nullopt, std::nullopt);
    // The raw 0.95 and 0.05 fall outside [0.15, 0.85], so they are projected to 0.85 and 0.15 and
    // still sum to 1.
    EXPECT_NEAR(w.at("a"), 0.85, 1e-12);
    EXPECT_NEAR(w.at("b"), 0.15, 1e-12);
    // A lone expert must take weight 1, which exceeds the 0.85 maximum, so no bounded weighting
    // exists.
    EXPECT_TRUE(fails_with(
        [&] {
            compute_gating_weights(config({ValidationScore::overall("a", "rmse", 1.0)}, bounded), {}, {});
        },
        "gating weight bounds cannot satisfy the number of selected experts"));
}

// A zero loss is raised to the default error floor, whose inverse here is 1e9. The perfect expert
// therefore dominates without dividing by zero.
TEST(GatingWeights, ZeroLossUsesTheFloor) {
    const auto w = compute_gating_weights(
        config({ValidationScore::overall("a", "rmse", 0.0), ValidationScore::overall("b", "rmse", 1.0)}), {},
        {});
    EXPECT_NEAR(w.at("a"), 1e9 / (1e9 + 1.0), 1e-15);
}

// An expert displaces the baseline only if it beats it by the displacement gain. 9.8 against 10 is
// 2 %, under 3 %, so the baseline keeps all the weight. 9.6 is 4 %, so both blend and x gets
// (1/9.6) over (1/10 + 1/9.6), which is 10/19.6. A named baseline without a score is an error.
TEST(GatingWeights, BaselineDisplacement) {
    GatingOptions opt;
    opt.baseline = "zandrel_lag";
    opt.baseline_displacement_gain = 0.03;
    auto w = compute_gating_weights(config({ValidationScore::overall("zandrel_lag", "rmse", 10.0),
                                            ValidationScore::overall("x", "rmse", 9.8)},
                                           opt),
                                    {}, {});
    EXPECT_EQ(w, (GatingWeights{{"zandrel_lag", 1.0}}));
    w = compute_gating_weights(config({ValidationScore::overall("zandrel_lag", "rmse", 10.0),
                                       ValidationScore::overall("x", "rmse", 9.6)},
                                      opt),
                               {}, {});
    EXPECT_NEAR(w.at("x"), 10.0 / 19.6, 1e-15);
    EXPECT_TRUE(fails_with(
        [&] { compute_gating_weights(config({ValidationScore::overall("x", "rmse", 1.0)}, opt), {}, {}); },
        "gating baseline 'zandrel_lag' has no validation score for metric 'rmse'"));
}

// Each score level holds a single expert, so the one weighted expert shows which level was picked.
// An exact series and horizon match wins. Otherwise the cases fall back to a horizon-only match,
// then a series-only match, then the overall score. A table with only another metric's score has
// nothing to use.
TEST(GatingWeights, SelectionFallsBackInOrder) {
    const std::vector<ValidationScore> scores{
        ValidationScore::overall("all", "rmse", 1.0),
        ValidationScore::for_series("series", "s", "rmse", 1.0),
        ValidationScore::for_horizon("horizon", 2, "rmse", 1.0),
        {"both", std::string("s"), 2, "rmse", 1.0},
        ValidationScore::overall("other_metric", "wape", 1.0),
    };
    const auto cfg = config(scores);
    // Asserts that exactly one expert got weight and returns its name; the expert names are chosen
    // to name the score level.
    const auto only = [&](std::optional<std::string> s, std::optional<std::uint64_t> h) {
        const auto w = compute_gating_weights(cfg, s, h);
        EXPECT_EQ(w.size(), 1u);
        return w.begin()->first;
    };
    EXPECT_EQ(only("s", 2), "both");
    EXPECT_EQ(only("t", 2), "horizon");
    EXPECT_EQ(only("s", 3), "series");
    EXPECT_EQ(only("t", 3), "all");
    EXPECT_EQ(only("s", std::nullopt), "series");
    EXPECT_EQ(only(std::nullopt, 2), "horizon");
    EXPECT_EQ(only(std::nullopt, std::nullopt), "all");
    EXPECT_TRUE(fails_with([&] { compute_gating_weights(config({scores[4]}), {}, {}); },
                           "no validation scores found for gating metric 'rmse'"));
}

// Each case resets the options so that exactly one setting is bad. A blank metric of one space
// counts as empty, and a NaN gain fails the range check. A valid gain of 0.1 still fails when no
// baseline is set.
TEST(GatingConfig, ChecksInOrder) {
    const auto make = [](std::string metric, GatingOptions o) {
        return [=] { GatingConfig::make(metric, {}, o); };
    };
    GatingOptions o;
    EXPECT_TRUE(fails_with(make(" ", o), "gating metric must be non-empty"));
    o.error_floor = 0.0;
    EXPECT_TRUE(fails_with(make("m", o), "gating error_floor must be finite and positive"));
    o = {};
    o.top_k = 0;
    EXPECT_TRUE(fails_with(make("m", o), "gating top_k must be positive when provided"));
    o = {};
    o.hard_winner_relative_gain = 1.5;
    EXPECT_TRUE(
        fails_with(make("m", o), "gating hard_winner_relative_gain must be finite and between 0 and 1"));
    o = {};
    o.weight_bounds = std::pair{0.0, 0.0};
    EXPECT_TRUE(fails_with(make("m", o), "gating weight bounds must satisfy 0 <= min <= max <= 1"));
    o = {};
    o.baseline = "\t";
    EXPECT_TRUE(fails_with(make("m", o), "gating baseline must be non-empty"));
    o = {};
    o.baseline_displacement_gain = std::nan("");
    EXPECT_TRUE(
        fails_with(make("m", o), "gating baseline_displacement_gain must be finite and between 0 and 1"));
    o.baseline_displacement_gain = 0.1;
    EXPECT_TRUE(fails_with(make("m", o), "baseline_displacement_gain requires a baseline"));
}

// validate_validation_scores refuses an empty table, a blank expert or metric, a negative value
// and a horizon of 0. Two entries with the same expert, metric and horizon are duplicates even
// when their values differ and they are not adjacent. to_json_value writes an infinite value and a
// missing series as null.
TEST(ValidationScores, ValidateAndWrite) {
    EXPECT_TRUE(fails_with([] { validate_validation_scores({}); },
                           "validation score table requires at least one score"));
    const auto one = [](ValidationScore s) { return [s] { validate_validation_scores({s}); }; };
    EXPECT_TRUE(fails_with(one(ValidationScore::overall(" ", "m", 1.0)),
                           "validation score experts must be non-empty"));
    EXPECT_TRUE(fails_with(one(ValidationScore::overall("a", "", 1.0)),
                           "validation score metrics must be non-empty"));
    EXPECT_TRUE(fails_with(one(ValidationScore::overall("a", "m", -1.0)),
                           "validation scores must be finite and non-negative"));
    EXPECT_TRUE(fails_with(one(ValidationScore::for_horizon("a", 0, "m", 1.0)),
                           "validation score horizons must be positive"));
    EXPECT_TRUE(fails_with(
        [] {
            validate_validation_scores({ValidationScore::for_horizon("a", 1, "m", 1.0),
                                        ValidationScore::for_horizon("a", 2, "m", 1.0),
                                        ValidationScore::for_horizon("a", 1, "m", 2.0)});
        },
        "duplicate validation score entry"));
    const auto text = json::to_text(
        ValidationScore::for_horizon("a", 3, "rmse", std::numeric_limits<double>::infinity()).to_json_value(),
        json::Layout::Compact);
    EXPECT_EQ(text, R"({"expert":"a","horizon":3,"metric":"rmse","series_id":null,"value":null})");
}

// An empty map, all-zero weights and an empty expert name are refused. Two weights of 1e308 would
// overflow a plain sum to infinity, yet each comes out exactly 0.5. 3 and 1 normalise to 0.75 and
// 0.25.
TEST(NormalizeGatingWeights, Failures) {
    EXPECT_TRUE(
        fails_with([] { normalize_gating_weights({}); }, "gating produced no positive expert weights"));
    EXPECT_TRUE(fails_with(
        [] {
            normalize_gating_weights({{"a", 0.0}});
        },
        "gating produced no positive expert weights"));
    EXPECT_TRUE(fails_with(
        [] {
            normalize_gating_weights({{"", 1.0}});
        },
        "gating weights must have non-empty expert names and finite non-negative values"));
    const auto huge = normalize_gating_weights({{"a", 1e308}, {"b", 1e308}});
    EXPECT_EQ(huge.at("a"), 0.5);
    EXPECT_EQ(huge.at("b"), 0.5);
    const auto w = normalize_gating_weights({{"a", 3.0}, {"b", 1.0}});
    EXPECT_DOUBLE_EQ(w.at("a"), 0.75);
    EXPECT_DOUBLE_EQ(w.at("b"), 0.25);
}

// The source, the tolerance and the minimum gain are checked in that order, and an em space alone
// counts as blank. -0.0 passes the tolerance range, and the source is stored untrimmed.
TEST(CandidateChoiceOptions, ChecksInOrder) {
    EXPECT_TRUE(fails_with([] { CandidateChoiceOptions::make("\u2003", std::nullopt, 2.0, 2.0); },
                           "candidate selection source must be non-empty"));
    EXPECT_TRUE(fails_with([] { CandidateChoiceOptions::make("s", std::nullopt, -0.1, 2.0); },
                           "gating robust_relative_tolerance must be finite and between 0 and 1"));
    EXPECT_TRUE(fails_with([] { CandidateChoiceOptions::make("s", std::nullopt, 1.0, std::nan("")); },
                           "gating min_relative_gain must be finite and between 0 and 1"));
    EXPECT_EQ(CandidateChoiceOptions::make(" s ", 2, -0.0, 1.0).source, " s ");
}

// The lag model is 20 % worse than shared_drift, so a 25 % tolerance band includes it and picks
// it, while a 10 % band does not. For the hierarchical source, shared_drift's gain is 0.2/1.2 =
// 1/6. That passes a 0.15 minimum and fails 0.2, which falls back to the lag model. total_less
// orders -NaN below -inf, -0 below +0, and inf below NaN.
TEST(CandidateChoice, OptionsWidenTheBands) {
    const CandidateScores scores{{"shared_drift", 1.0}, {"zandrel_lag", 1.2}};
    // a 25 % band takes in the lag model, a 10 % band does not
    EXPECT_EQ(choose_robust_candidate(scores, 0.25), "zandrel_lag");
    EXPECT_EQ(choose_robust_candidate(scores, 0.1), "shared_drift");
    // the hierarchical gate: a gain of 1/6 passes 0.15 and fails 0.2
    EXPECT_EQ(
        choose_candidate(CandidateChoiceOptions::make("hierarchical_reconciliation", {}, 0.05, 0.15), scores),
        "shared_drift");
    EXPECT_EQ(
        choose_candidate(CandidateChoiceOptions::make("hierarchical_reconciliation", {}, 0.05, 0.2), scores),
        "zandrel_lag");
    EXPECT_TRUE(total_less(-std::nan(""), -std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(total_less(-0.0, 0.0));
    EXPECT_TRUE(total_less(std::numeric_limits<double>::infinity(), std::nan("")));
}

// ---- hierarchy internals

TEST(Hierarchy, RowsLeavesAndDepths) {
    // Nodes are (id, parent) pairs in index order, and leaves are the nodes with no children: x, y
    // and s. Root r's summing row has one entry per child leaf, and the columns 0 and 1 are leaf
    // positions, not node indices. aggregate_bottom takes one value per leaf in leaf order. Each
    // leaf keeps its own value, so -0.0 keeps its sign, and r becomes -0.0 + 2.0.
    const auto h = Hierarchy::from_nodes({{"x", "r"}, {"r", std::nullopt}, {"y", "r"}, {"s", std::nullopt}});
    EXPECT_EQ(h.leaves(), (std::vector<std::size_t>{0, 2, 3}));
    ASSERT_EQ(h.summing_rows()[1].size(), 2u);
    EXPECT_EQ(h.summing_rows()[1][0].column, 0u);
    EXPECT_EQ(h.summing_rows()[1][1].column, 1u);
    EXPECT_EQ(h.roots(), (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(h.nodes_at_depth(1), (std::vector<std::size_t>{0, 2}));
    const std::vector<double> leaves{-0.0, 2.0, -0.0};
    const auto sums = h.aggregate_bottom(leaves);
    EXPECT_TRUE(std::signbit(sums[0]) && std::signbit(sums[3]));
    EXPECT_EQ(sums[1], 2.0);
    // There are three leaves, so four values are refused.
    EXPECT_TRUE(fails_with([&] { h.aggregate_bottom(std::vector<double>(4, 1.0)); },
                           "expected 3 bottom values, got 4"));
    EXPECT_TRUE(fails_with(
        [&] {
            h.aggregate_bottom(std::vector<double>{1.0, NAN, 1.0});
        },
        "bottom values must be finite"));
}

// The duplicate 'r' is reported even though node 'a' names the unknown parent 'zz' earlier. This
// shows that every id is checked for duplicates before any parent is resolved.
TEST(Hierarchy, DuplicateBeforeMissingParent) {
    EXPECT_TRUE(fails_with(
        [] {
            Hierarchy::from_nodes({{"a", "zz"}, {"r", std::nullopt}, {"r", std::nullopt}});
        },
        "duplicate hierarchy node id 'r'"));
}

// Solving all right-hand sides at once gives bit for bit what separate solves give.
TEST(NormalEquations, BlockSolveEqualsColumnSolves) {
    // a is a symmetric 4 by 4 matrix stored row-major. block holds r right-hand sides as a k by r
    // row-major matrix, one system per column, and it is solved in place.
    const std::size_t k = 4, r = 3;
    const std::vector<double> a{4, 1, 0, 2, 1, 5, 1, 0, 0, 1, 3, 1, 2, 0, 1, 6};
    std::vector<double> block{1, 2, 3, -1, 0, 4, 2, 2, 2, 0.5, -3, 7};
    solve_normal_equations(a, k, block, r);
    for (std::size_t col = 0; col < r; ++col) {
        std::vector<double> y(k);
        // A fresh copy is needed because block has already been overwritten with the solutions.
        const std::vector<double> original{1, 2, 3, -1, 0, 4, 2, 2, 2, 0.5, -3, 7};
        for (std::size_t i = 0; i < k; ++i)
            y[i] = original[i * r + col];
        solve_normal_equations(a, k, y, 1);
        // Exact equality, not a tolerance: the block solve must match the single-column solve bit
        // for bit.
        for (std::size_t i = 0; i < k; ++i)
            EXPECT_EQ(block[i * r + col], y[i]);
        // and the solution satisfies the system
        for (std::size_t i = 0; i < k; ++i) {
            double lhs = 0.0;
            for (std::size_t j = 0; j < k; ++j)
                lhs += a[i * k + j] * y[j];
            // Multiplies a by the solution and compares it with the original right-hand side, so
            // the solve is checked and not only its consistency.
            EXPECT_NEAR(lhs, original[i * r + col], 1e-12);
        }
    }
    std::vector<double> y{1.0, 1.0};
    EXPECT_TRUE(fails_with(
        [&] {
            // The rows 1 2 and 2 4 are proportional, so the matrix has rank 1 and cannot be
            // solved.
            solve_normal_equations({1, 2, 2, 4}, 2, y, 1);
        },
        "reconciliation normal equations are singular"));
}

// Each share is its value over the total. 1, -0.0 and 3 sum to 4, giving 0.25, 0 and 0.75. The
// -0.0 share compares equal to 0.0 here.
TEST(AllocationShares, Checks) {
    EXPECT_TRUE(
        fails_with([] { allocation_shares({}); }, "reconciliation proportions require at least one value"));
    const std::vector<double> shares = allocation_shares(std::vector<double>{1.0, -0.0, 3.0});
    EXPECT_EQ(shares, (std::vector<double>{0.25, 0.0, 0.75}));
}

} // namespace
} // namespace zandrel::core

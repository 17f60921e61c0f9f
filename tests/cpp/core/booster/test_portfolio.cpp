/*
 * Checks the rank-portfolio helpers from bucketing to a full book summary. rank_buckets maps
 * ascending rank r of n values to floor(r * B / n); hit rates compare observed with predicted
 * buckets; extreme decisions go long the highest and short the lowest predicted returns;
 * calibration mixes a Dirichlet-smoothed confusion row with the uniform distribution.
 * rank_scored_assets and rank_portfolio_summary chain these with the ranked probability score, and
 * the decision loss weighs the mean score against the book's net return.
 */
#include "core/booster/ranking/portfolio.h"

#include "../data_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using U = std::vector<std::uint64_t>;
using Rows = std::vector<RankAssetRow>;
using Matrix = std::vector<std::vector<double>>;
using testing::core_error_text;
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

TEST(RankBuckets, CutAscendingRanksIntoEqualShares) {
    struct Case {
        V values;
        std::uint64_t buckets;
        U expected;
    };
    // Equal values rank by position ({5,5,5,5} gives 0,0,1,1), -0.0 ranks below 0.0, two values
    // over five buckets land in 0 and floor(5/2) = 2, and the uint64 maximum still yields max/2
    // for rank 1 of 2, so r * B does not wrap.
    const std::vector<Case> cases = {
        {{3, 1, 2}, 3, {2, 0, 1}},
        {{5, 5, 5, 5}, 2, {0, 0, 1, 1}},
        {{0.0, -0.0}, 2, {1, 0}},
        {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 5, {4, 4, 3, 3, 2, 2, 1, 1, 0, 0}},
        {{1, 2}, 5, {0, 2}},
        {{}, 3, {}},
        {{4, 1},
         std::numeric_limits<std::uint64_t>::max(),
         {std::numeric_limits<std::uint64_t>::max() / 2, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rank_buckets(c.values, c.buckets), c.expected);
    // The bucket count is checked first, so the NaN value never reaches the finiteness check.
    EXPECT_EQ(core_error_text([] { rank_buckets(V{nan}, 0); }),
              "invalid input: bucket_count must be positive");
    EXPECT_EQ(core_error_text([] {
                  rank_buckets(V{1, inf}, 2);
              }),
              "invalid input: rank bucket values must be finite");
}

TEST(RankHitRatesTest, CountExactNearAndExtremeHits) {
    // Pairs are {observed, predicted}; two of three match exactly and all lie within one. Extremes
    // count predictions in bucket 0 or B - 1, and both are hits.
    const std::vector<BucketPair> pairs = {{0, 0}, {4, 4}, {2, 3}};
    const RankHitRates r = rank_hit_rates(pairs, 5);
    EXPECT_EQ(r.asset_count, 3u);
    EXPECT_DOUBLE_EQ(r.exact_bucket_rate, 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(r.within_one_bucket_rate, 1.0);
    EXPECT_EQ(r.directional_extreme_count, 2u);
    EXPECT_DOUBLE_EQ(r.directional_extreme_rate, 1.0);

    const std::vector<BucketPair> miss = {{0, 2}, {1, 0}};
    const RankHitRates m = rank_hit_rates(miss, 3);
    EXPECT_DOUBLE_EQ(m.within_one_bucket_rate, 0.5);
    // Predicted 2 = B - 1 and predicted 0 both miss, so the count is 2 and the rate 0; only {1, 0}
    // is within one.
    EXPECT_EQ(m.directional_extreme_count, 2u); // predicted 0 and predicted B - 1, both missed
    EXPECT_EQ(m.directional_extreme_rate, 0.0);
    // With one bucket, bucket 0 is both extremes yet counts once.
    EXPECT_EQ(rank_hit_rates(std::vector<BucketPair>{{0, 0}}, 1).directional_extreme_count, 1u);
    // No pairs give zero rates rather than NaN.
    const RankHitRates empty = rank_hit_rates({}, 4);
    EXPECT_EQ(empty.asset_count, 0u);
    EXPECT_EQ(empty.exact_bucket_rate, 0.0);
    EXPECT_EQ(core_error_text([] { rank_hit_rates({}, 0); }), "invalid input: bucket_count must be positive");
    EXPECT_EQ(core_error_text([] {
                  rank_hit_rates(std::vector<BucketPair>{{0, 0}, {1, 5}}, 5);
              }),
              "invalid input: observed and predicted buckets must be inside bucket_count");
}

TEST(PortfolioSummaryTest, AddsExposuresAndSideReturns) {
    // Side returns are weight times the first return: 0.5 * 0.1 and -0.5 * -0.2; gross exposure
    // sums |weight|, net sums weight.
    const std::vector<PortfolioDecision> decisions = {
        {"a", PortfolioSide::Long, 0.5, 0.1, 0.3},
        {"b", PortfolioSide::Short, -0.5, -0.2, -0.4},
    };
    const PortfolioSummary s = portfolio_summary(decisions);
    EXPECT_EQ(s.long_count, 1u);
    EXPECT_EQ(s.short_count, 1u);
    EXPECT_DOUBLE_EQ(s.gross_exposure, 1.0);
    EXPECT_DOUBLE_EQ(s.net_exposure, 0.0);
    EXPECT_DOUBLE_EQ(s.long_return, 0.05);
    EXPECT_DOUBLE_EQ(s.short_return, 0.1);
    EXPECT_DOUBLE_EQ(s.net_return, 0.15);
    EXPECT_EQ(portfolio_summary({}).gross_exposure, 0.0);
    const std::vector<PortfolioDecision> bad = {{"a", PortfolioSide::Long, 0.5, 0.1, nan}};
    EXPECT_EQ(core_error_text([&] { portfolio_summary(bad); }),
              "invalid input: rank portfolio decision weights and returns must be finite");
}

// Rows are {id, actual return, predicted return}; ids run s9 down to s0 as predicted rises from 0
// to 9.
Rows ten_rows() {
    Rows rows;
    for (int i = 0; i < 10; ++i)
        rows.push_back({"s" + std::to_string(9 - i), 0.01 * i, static_cast<double>(i)});
    return rows;
}

TEST(ExtremePortfolioDecisions, ShortTheBottomFifthAndBuyTheTop) {
    // One fifth of ten rows gives two per side at ±0.5 / 2: longs s0 and s1 (predicted 9 and 8),
    // shorts s8 and s9 (predicted 1 and 0).
    const auto d = extreme_portfolio_decisions(ten_rows());
    ASSERT_EQ(d.size(), 4u);
    // Longs first, then shorts, each by id.
    EXPECT_EQ(d[0].series_id, "s0");
    EXPECT_EQ(d[1].series_id, "s1");
    EXPECT_EQ(d[2].series_id, "s8");
    EXPECT_EQ(d[3].series_id, "s9");
    EXPECT_EQ(d[0].side, PortfolioSide::Long);
    EXPECT_EQ(d[3].side, PortfolioSide::Short);
    EXPECT_DOUBLE_EQ(d[0].weight, 0.25);
    EXPECT_DOUBLE_EQ(d[3].weight, -0.25);
    EXPECT_DOUBLE_EQ(d[0].predicted_return, 9.0);
    EXPECT_DOUBLE_EQ(d[0].actual_return, 0.09);

    // Three rows: one short of -0.5 and one long of +0.5; predicted ties go by id.
    const auto three = extreme_portfolio_decisions(Rows{{"c", 0, 1}, {"b", 0, 1}, {"a", 0, 1}});
    ASSERT_EQ(three.size(), 2u);
    EXPECT_EQ(three[0].series_id, "c");
    EXPECT_DOUBLE_EQ(three[0].weight, 0.5);
    EXPECT_EQ(three[1].series_id, "a");
    EXPECT_DOUBLE_EQ(three[1].weight, -0.5);
    // One row is both sides.
    const auto one = extreme_portfolio_decisions(Rows{{"x", 0.1, 0.2}});
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0].side, PortfolioSide::Long);
    EXPECT_EQ(one[1].side, PortfolioSide::Short);
    EXPECT_TRUE(extreme_portfolio_decisions({}).empty());
    EXPECT_EQ(core_error_text([] {
                  // A whitespace-only id counts as empty.
                  extreme_portfolio_decisions(Rows{{"a", 0, 0}, {" \t", 0, 0}});
              }),
              "invalid input: rank portfolio portfolio asset ids must be non-empty");
    EXPECT_EQ(core_error_text([] {
                  extreme_portfolio_decisions(Rows{{"a", inf, 0}});
              }),
              "invalid input: rank portfolio portfolio asset returns must be finite");
    EXPECT_EQ(portfolio_side_name(PortfolioSide::Short), "short");
}

TEST(RankProbabilities, CalibrateAndScore) {
    const Matrix c = {{1, 0}, {0.3, 0.7}};
    // Row = lambda * calibration row + (1 - lambda) * uniform: 0.5 * {1, 0} + 0.5 * {0.5, 0.5} =
    // {0.75, 0.25}; lambda 1 keeps the row, 0 gives uniform.
    EXPECT_EQ(calibrated_rank_bucket_probabilities(0, 2, c, 0.5), (V{0.75, 0.25}));
    EXPECT_EQ(calibrated_rank_bucket_probabilities(1, 2, c, 1.0), (V{0.3, 0.7}));
    EXPECT_EQ(calibrated_rank_bucket_probabilities(1, 2, c, 0.0), (V{0.5, 0.5}));
    struct Case {
        std::uint64_t r, b;
        Matrix c;
        double lambda;
        std::string message;
    };
    // Bucket checks run before shrinkage, so NaN shrinkage never decides the first two cases; then
    // the row count, then the predicted bucket's row for columns, values and sum.
    const std::vector<Case> cases = {
        {0, 0, {}, nan, "bucket_count must be positive"},
        {2, 2, {}, nan, "predicted_bucket must be inside bucket_count"},
        {0, 2, {}, 1.5, "shrinkage must be finite and between 0 and 1"},
        {0, 2, {}, nan, "shrinkage must be finite and between 0 and 1"},
        {0, 2, {{1, 0}}, 0.5, "calibration probability rows must match bucket_count"},
        {1, 2, {{1, 0}, {1}}, 0.5, "calibration probability columns must match bucket_count"},
        {0, 2, {{1.5, -0.5}, {1}}, 0.5, "calibration probabilities must be finite and non-negative"},
        {0, 2, {{0.5, 0.4}, {1}}, 0.5, "calibration probability rows must sum to 1"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(core_error_text([&] { calibrated_rank_bucket_probabilities(k.r, k.b, k.c, k.lambda); }),
                  "invalid input: " + k.message)
            << k.message;
    // Only the predicted bucket's row is checked, so the empty row 1 is accepted, and -0.0 passes
    // as non-negative.
    EXPECT_NO_THROW(calibrated_rank_bucket_probabilities(0, 2, Matrix{{1, -0.0}, {}}, 0.5));
}

TEST(RankProbabilityCalibrationTest, CountsConfusionsOverAUnitPrior) {
    const auto empty = rank_probability_calibration({}, {}, 2, 0);
    EXPECT_EQ(empty.probabilities, (Matrix{{0.5, 0.5}, {0.5, 0.5}}));
    EXPECT_EQ(empty.shrinkage, 0.0);
    EXPECT_EQ(empty.metadata.fallback, "uniform_when_no_validation_support");
    EXPECT_EQ(empty.metadata.method, "dirichlet_confusion_with_uniform_shrinkage");
    EXPECT_EQ(empty.metadata.dirichlet_prior, 1.0);

    // Predicted 0 / actual 1 twice, predicted 1 / actual 1 once: rows (1, 3)/4 and (1, 2)/3.
    const auto c = rank_probability_calibration(U{1, 1, 1}, U{0, 0, 1}, 2, 60);
    EXPECT_EQ(c.probabilities, (Matrix{{0.25, 0.75}, {1.0 / 3.0, 2.0 / 3.0}}));
    EXPECT_DOUBLE_EQ(c.shrinkage, 0.6);
    EXPECT_DOUBLE_EQ(c.metadata.shrinkage_to_confusion, 0.6);
    EXPECT_EQ(c.metadata.fallback, "none");
    EXPECT_EQ(c.metadata.bucket_count, 2u);
    EXPECT_EQ(c.metadata.validation_support, 60u);
    EXPECT_EQ(core_error_text([] { rank_probability_calibration(U{}, U{}, 0, 1); }),
              "invalid input: bucket_count must be positive");
    EXPECT_EQ(core_error_text([] { rank_probability_calibration(U{0}, U{}, 2, 1); }),
              "invalid input: actual and predicted bucket lists must have the same length");
    EXPECT_EQ(core_error_text([] {
                  rank_probability_calibration(U{0, 2}, U{0, 1}, 2, 1);
              }),
              "invalid input: actual and predicted buckets must be inside bucket_count");
}

TEST(RankPortfolio, ScoresAssetsAndSummarisesTheBook) {
    // Four assets, B = 2: actual buckets [0, 0, 1, 1], predicted buckets [0, 1, 0, 1].
    const Rows rows = {{"a", -0.1, -1}, {"b", -0.2, 2}, {"c", 0.3, 0}, {"d", 0.4, 3}};
    // Identity calibration at shrinkage 0.5 puts 0.75 on the predicted bucket and 0.25 on the
    // other.
    const Matrix c = {{1, 0}, {0, 1}};
    const auto assets = rank_scored_assets(rows, 2, c, 0.5);
    ASSERT_EQ(assets.size(), 4u);
    EXPECT_EQ(assets[1].observed_rank_bucket, 0u);
    EXPECT_EQ(assets[1].predicted_rank_bucket, 1u);
    EXPECT_EQ(assets[1].rank_probabilities, (V{0.25, 0.75}));
    // RPS with K = 2: (F_0 - [0 >= o])^2.
    const V rps = {0.0625, 0.5625, 0.5625, 0.0625};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ(assets[i].rps, rps[i]) << i;

    const auto summary = rank_portfolio_summary(rows, 2, c, 0.5);
    EXPECT_EQ(summary.asset_count, 4u);
    EXPECT_DOUBLE_EQ(summary.mean_rps, 0.3125);
    // k = 1: short "a" (lowest predicted), long "d".
    ASSERT_EQ(summary.decisions.size(), 2u);
    EXPECT_EQ(summary.decisions[0].series_id, "d");
    EXPECT_EQ(summary.decisions[1].series_id, "a");
    // Long d at 0.5 * 0.4 plus short a at -0.5 * -0.1, 0.25 in total.
    EXPECT_DOUBLE_EQ(summary.portfolio.net_return, 0.5 * 0.4 + (-0.5) * (-0.1));
    EXPECT_DOUBLE_EQ(summary.rank_hit_rates.exact_bucket_rate, 0.5);
    // Weight times mean RPS minus net return: 2 * 0.3125 - 0.25 = 0.375.
    EXPECT_DOUBLE_EQ(rank_portfolio_decision_loss(rows, 2, c, 0.5, 2.0), 2.0 * 0.3125 - 0.25);

    // An empty row list returns empty before bucket count or shrinkage are validated.
    EXPECT_TRUE(rank_scored_assets({}, 0, {}, nan).empty());
    // No assets give a NaN mean score, yet the bucket count is still checked.
    EXPECT_TRUE(std::isnan(rank_portfolio_summary({}, 5, {}, 0.5).mean_rps));
    EXPECT_EQ(core_error_text([] { rank_portfolio_summary({}, 0, {}, 0.5); }),
              "invalid input: bucket_count must be positive");
    EXPECT_EQ(core_error_text([] { rank_portfolio_decision_loss({}, 5, {}, 0.5, 1.0); }),
              "invalid input: rank portfolio rank probability score must be finite");
    // A negative tie-break weight is reported before the NaN mean score.
    EXPECT_EQ(core_error_text([] { rank_portfolio_decision_loss({}, 5, {}, 0.5, -1.0); }),
              "invalid input: rank portfolio RPS tie-break weight must be finite and non-negative");
    EXPECT_EQ(core_error_text([&] {
                  rank_scored_assets(Rows{{"", 0, 0}}, 2, c, 0.5);
              }),
              "invalid input: rank portfolio rank-scored asset ids must be non-empty");
    EXPECT_EQ(core_error_text([&] {
                  rank_scored_assets(Rows{{"a", nan, 0}}, 2, c, 0.5);
              }),
              "invalid input: rank portfolio rank-scored asset returns must be finite");
    EXPECT_EQ(core_error_text([&] {
                  rank_scored_assets(rows, 2, Matrix{{1, 0}}, 0.5);
              }),
              "invalid input: calibration probability rows must match bucket_count");
}

} // namespace
} // namespace zandrel::core

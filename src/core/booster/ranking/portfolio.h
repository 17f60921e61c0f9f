// Scores a ranking of assets by predicted return against realised returns: rank buckets, a calibration of
// predicted buckets to probabilities over actual buckets, ranked probability scores, and a long/short
// portfolio of the top and bottom fifths. Every routine is pure and throws CoreError (invalid input) with the
// first failing check.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::core {

struct RankAssetRow {
    std::string series_id;
    double actual_return = 0.0;
    double predicted_return = 0.0;
};

enum class PortfolioSide : std::uint8_t { Long, Short };
std::string_view portfolio_side_name(PortfolioSide side) noexcept; // "long" / "short"

// Long weights are positive, short weights negative.
struct PortfolioDecision {
    std::string series_id;
    PortfolioSide side = PortfolioSide::Long;
    double weight = 0.0;
    double actual_return = 0.0;
    double predicted_return = 0.0;
};

struct PortfolioSummary {
    std::uint64_t long_count = 0;
    std::uint64_t short_count = 0;
    double gross_exposure = 0.0;
    double net_exposure = 0.0;
    double long_return = 0.0;
    double short_return = 0.0;
    double net_return = 0.0;
};

struct RankHitRates {
    std::uint64_t asset_count = 0;
    double exact_bucket_rate = 0.0;
    double within_one_bucket_rate = 0.0;
    std::uint64_t directional_extreme_count = 0;
    double directional_extreme_rate = 0.0;
};

struct RankScoredAsset {
    std::string series_id;
    std::vector<double> rank_probabilities;
    double actual_return = 0.0;
    double predicted_return = 0.0;
    std::uint64_t observed_rank_bucket = 0;
    std::uint64_t predicted_rank_bucket = 0;
    double rps = 0.0;
};

struct RankPortfolioSummary {
    std::vector<RankScoredAsset> assets;
    std::vector<PortfolioDecision> decisions;
    double mean_rps = 0.0; // NaN without assets
    std::uint64_t asset_count = 0;
    PortfolioSummary portfolio;
    RankHitRates rank_hit_rates;
};

struct RankProbabilityCalibrationMetadata {
    std::string method;
    std::string fallback;
    std::uint64_t bucket_count = 0;
    std::uint64_t validation_support = 0;
    double dirichlet_prior = 1.0;
    double shrinkage_to_confusion = 0.0;
};

// Rows are predicted buckets, columns actual buckets; every row sums to 1.
struct RankProbabilityCalibration {
    std::vector<std::vector<double>> probabilities;
    RankProbabilityCalibrationMetadata metadata;
    double shrinkage = 0.0;
};

// (observed bucket, predicted bucket)
using BucketPair = std::pair<std::uint64_t, std::uint64_t>;

// Bucket of the value at ascending rank k: min(B - 1, floor(k B / n)); ties keep position order.
std::vector<std::uint64_t> rank_buckets(std::span<const double> values, std::uint64_t bucket_count);
RankHitRates rank_hit_rates(std::span<const BucketPair> pairs, std::uint64_t bucket_count);
PortfolioSummary portfolio_summary(std::span<const PortfolioDecision> decisions);
// Shorts the lowest fifth and buys the highest fifth (at least one each), half the book on each side.
std::vector<PortfolioDecision> extreme_portfolio_decisions(std::span<const RankAssetRow> rows);
// lambda * C[r] + (1 - lambda) * uniform; only row r of C is checked.
std::vector<double> calibrated_rank_bucket_probabilities(std::uint64_t predicted_bucket,
                                                         std::uint64_t bucket_count,
                                                         std::span<const std::vector<double>> calibration,
                                                         double shrinkage);
std::vector<RankScoredAsset> rank_scored_assets(std::span<const RankAssetRow> rows,
                                                std::uint64_t bucket_count,
                                                std::span<const std::vector<double>> calibration,
                                                double shrinkage);
RankPortfolioSummary rank_portfolio_summary(std::span<const RankAssetRow> rows, std::uint64_t bucket_count,
                                            std::span<const std::vector<double>> calibration,
                                            double shrinkage);
// rps_tiebreak_weight * mean_rps - net_return: lower is better.
double rank_portfolio_decision_loss(std::span<const RankAssetRow> rows, std::uint64_t bucket_count,
                                    std::span<const std::vector<double>> calibration, double shrinkage,
                                    double rps_tiebreak_weight);
RankProbabilityCalibration rank_probability_calibration(std::span<const std::uint64_t> actual_buckets,
                                                        std::span<const std::uint64_t> predicted_buckets,
                                                        std::uint64_t bucket_count,
                                                        std::uint64_t validation_support);

} // namespace zandrel::core

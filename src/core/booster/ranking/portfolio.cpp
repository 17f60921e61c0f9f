/*
 * Turns predicted and realised asset returns into rank buckets, calibrated bucket probabilities,
 * hit rates and a long/short portfolio. Values are ordered through total_order_key, and ties are
 * broken by row position or by series_id, so the results do not depend on how the sort treats
 * equal keys. rank_portfolio_summary runs the whole path: rank_scored_assets buckets both return
 * columns and calibrates each predicted bucket, extreme_portfolio_decisions builds the book,
 * portfolio_summary totals it, and rank_hit_rates compares the buckets.
 * rank_probability_calibration builds the table that the other routines read, from bucket pairs
 * seen earlier.
 */
#include "core/booster/ranking/portfolio.h"

#include "base/allocation.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/booster/objective/numeric_kernels.h"
#include "core/data/checked_loops.h"
#include "core/error.h"
#include "core/utilities/text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

namespace zandrel::core {
namespace {

// Maps a double to a signed integer whose order is the IEEE total order. For a negative x, bits >>
// 63 is all ones, and shifting its unsigned form right by one gives every bit but the sign, so the
// XOR reverses the order among negatives. Positive keys are unchanged. So -2.0 sorts before -1.0,
// and -0.0 before +0.0.
std::int64_t total_order_key(double x) noexcept {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// A zero count would make every bucket index out of range and the uniform share 1/0.
void check_bucket_count(std::uint64_t bucket_count) {
    if (bucket_count == 0) raise_invalid_input("bucket_count must be positive");
}

void check_rows(std::span<const RankAssetRow> rows, std::string_view id_message,
                std::string_view return_message) {
    for_each_checked(rows, [&](const RankAssetRow& row) {
        if (trim_unicode_whitespace(row.series_id).empty()) raise_invalid_input(id_message);
        if (!std::isfinite(row.actual_return) || !std::isfinite(row.predicted_return))
            raise_invalid_input(return_message);
    });
}

} // namespace

std::string_view portfolio_side_name(PortfolioSide side) noexcept {
    return side == PortfolioSide::Long ? "long" : "short";
}

// Non-finite values are rejected before sorting, so the key order only ever sees finite doubles.
std::vector<std::uint64_t> rank_buckets(std::span<const double> values, std::uint64_t bucket_count) {
    check_bucket_count(bucket_count);
    for_each_checked(values, [](double v) {
        if (!std::isfinite(v)) raise_invalid_input("rank bucket values must be finite");
    });
    // With n = 0 the slice loop never runs, so the division by n is never reached and an empty
    // vector is returned.
    const std::size_t n = values.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    checked_stable_sort(order, [&](std::size_t a, std::size_t b) {
        return total_order_key(values[a]) < total_order_key(values[b]);
    });
    std::vector<std::uint64_t> out(n);
    for_checked_slices(0, n, [&](std::size_t begin, std::size_t end) {
        // Example with n = 5 and B = 3: ascending ranks 0..4 give 0, 3/5, 6/5, 9/5 and 12/5, which
        // floor to buckets 0, 0, 1, 1, 2. The bucket is written back at the value's original
        // position.
        for (std::size_t k = begin; k < end; ++k) {
            // Wide product: k * B must not wrap for large bucket counts.
            const auto bucket =
                static_cast<std::uint64_t>(static_cast<unsigned __int128>(k) * bucket_count / n);
            out[order[k]] = std::min(bucket_count - 1, bucket);
        }
    });
    return out;
}

RankHitRates rank_hit_rates(std::span<const BucketPair> pairs, std::uint64_t bucket_count) {
    check_bucket_count(bucket_count);
    RankHitRates out;
    // With no pairs every rate stays 0.0, so pairs are never divided by zero.
    if (pairs.empty()) return out;
    std::uint64_t exact = 0, within = 0, extreme = 0, extreme_hits = 0;
    for_each_checked(pairs, [&](const BucketPair& pair) {
        const auto [observed, predicted] = pair;
        if (observed >= bucket_count || predicted >= bucket_count)
            raise_invalid_input("observed and predicted buckets must be inside bucket_count");
        // The absolute difference is taken without signed arithmetic, because both buckets are
        // unsigned.
        const std::uint64_t distance = observed > predicted ? observed - predicted : predicted - observed;
        exact += distance == 0 ? 1 : 0;
        within += distance <= 1 ? 1 : 0;
        // A pair is extreme when the predicted bucket is the lowest or the highest. With B = 5,
        // the pair (observed 3, predicted 4) counts as within one bucket and as extreme, but not
        // as an extreme hit.
        if (predicted == 0 || predicted == bucket_count - 1) {
            ++extreme;
            extreme_hits += distance == 0 ? 1 : 0;
        }
    });
    const double n = static_cast<double>(pairs.size());
    out.asset_count = pairs.size();
    out.exact_bucket_rate = static_cast<double>(exact) / n;
    out.within_one_bucket_rate = static_cast<double>(within) / n;
    out.directional_extreme_count = extreme;
    out.directional_extreme_rate =
        extreme == 0 ? 0.0 : static_cast<double>(extreme_hits) / static_cast<double>(extreme);
    return out;
}

PortfolioSummary portfolio_summary(std::span<const PortfolioDecision> decisions) {
    // Every decision is checked before anything is added, so an invalid entry throws before any
    // sum is built.
    for_each_checked(decisions, [](const PortfolioDecision& d) {
        if (!std::isfinite(d.weight) || !std::isfinite(d.actual_return) || !std::isfinite(d.predicted_return))
            raise_invalid_input("rank portfolio decision weights and returns must be finite");
    });
    PortfolioSummary out;
    for_each_checked(decisions, [&](const PortfolioDecision& d) {
        out.gross_exposure += std::fabs(d.weight);
        out.net_exposure += d.weight;
        if (d.side == PortfolioSide::Long) {
            ++out.long_count;
            // Short weights are negative, so a short of -0.1 on a return of -0.05 adds +0.005 to
            // short_return. A falling asset thus makes a short profitable.
            out.long_return += d.weight * d.actual_return;
        } else {
            ++out.short_count;
            out.short_return += d.weight * d.actual_return;
        }
    });
    out.net_return = out.long_return + out.short_return;
    return out;
}

std::vector<PortfolioDecision> extreme_portfolio_decisions(std::span<const RankAssetRow> rows) {
    if (rows.empty()) return {};
    check_rows(rows, "rank portfolio portfolio asset ids must be non-empty",
               "rank portfolio portfolio asset returns must be finite");
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Ascending by predicted return, with ties broken by series_id, so the chosen assets do not
    // depend on the input row order.
    checked_stable_sort(order, [&](std::size_t a, std::size_t b) {
        const std::int64_t ka = total_order_key(rows[a].predicted_return);
        const std::int64_t kb = total_order_key(rows[b].predicted_return);
        if (ka != kb) return ka < kb;
        return rows[a].series_id < rows[b].series_id;
    });
    // k is a fifth of the rows, at least one. For 12 rows, k = 2 and each leg holds 0.25, so gross
    // exposure is 1 and net exposure is 0. With a single row, k = 1 and that row is both the short
    // and the long.
    const std::size_t k = std::max<std::size_t>(rows.size() / 5, 1);
    const double weight = 0.5 / static_cast<double>(k);
    std::vector<PortfolioDecision> out;
    out.reserve(2 * k);
    auto decide = [&](std::size_t row, PortfolioSide side, double w) {
        const RankAssetRow& r = rows[row];
        out.push_back({r.series_id, side, w, r.actual_return, r.predicted_return});
    };
    for_checked_slices(0, k, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            decide(order[i], PortfolioSide::Short, -weight);
    });
    for_checked_slices(0, k, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            decide(order[order.size() - 1 - i], PortfolioSide::Long, weight);
    });
    // The output lists longs first, then shorts, each sorted by series_id. It no longer follows
    // the rank order.
    checked_stable_sort(out, [](const PortfolioDecision& a, const PortfolioDecision& b) {
        if (a.side != b.side) return a.side == PortfolioSide::Long;
        return a.series_id < b.series_id;
    });
    return out;
}

std::vector<double> calibrated_rank_bucket_probabilities(std::uint64_t predicted_bucket,
                                                         std::uint64_t bucket_count,
                                                         std::span<const std::vector<double>> calibration,
                                                         double shrinkage) {
    check_bucket_count(bucket_count);
    if (predicted_bucket >= bucket_count) raise_invalid_input("predicted_bucket must be inside bucket_count");
    if (!std::isfinite(shrinkage) || shrinkage < 0.0 || shrinkage > 1.0)
        raise_invalid_input("shrinkage must be finite and between 0 and 1");
    if (calibration.size() != bucket_count)
        raise_invalid_input("calibration probability rows must match bucket_count");
    const std::vector<double>& row = calibration[predicted_bucket];
    if (row.size() != bucket_count)
        raise_invalid_input("calibration probability columns must match bucket_count");
    double sum = 0.0;
    for_each_checked(row, [&](double c) {
        if (!std::isfinite(c) || c < 0.0)
            raise_invalid_input("calibration probabilities must be finite and non-negative");
        sum += c;
    });
    // The row must sum to 1 within 1e-9, so a row rescaled by a small rounding error still passes.
    if (std::fabs(sum - 1.0) > 1e-9) raise_invalid_input("calibration probability rows must sum to 1");
    const double uniform = 1.0 / static_cast<double>(bucket_count);
    std::vector<double> out(row.size());
    for_checked_slices(0, row.size(), [&](std::size_t begin, std::size_t end) {
        // Example with B = 4, row [0.7, 0.1, 0.1, 0.1] and shrinkage 0.5: the entries become
        // 0.475, 0.175, 0.175 and 0.175, and their sum stays 1. Shrinkage 0 gives the uniform 0.25
        // for every entry.
        for (std::size_t k = begin; k < end; ++k)
            out[k] = shrinkage * row[k] + (1.0 - shrinkage) * uniform;
    });
    return out;
}

std::vector<RankScoredAsset> rank_scored_assets(std::span<const RankAssetRow> rows,
                                                std::uint64_t bucket_count,
                                                std::span<const std::vector<double>> calibration,
                                                double shrinkage) {
    // Empty rows return before bucket_count or calibration are checked.
    if (rows.empty()) return {};
    check_rows(rows, "rank portfolio rank-scored asset ids must be non-empty",
               "rank portfolio rank-scored asset returns must be finite");
    std::vector<double> actual(rows.size()), predicted(rows.size());
    for_checked_slices(0, rows.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            actual[i] = rows[i].actual_return;
            predicted[i] = rows[i].predicted_return;
        }
    });
    // Observed and predicted buckets are ranked separately over the whole asset set. A bucket
    // therefore reflects a position among these rows, not an absolute return level.
    const std::vector<std::uint64_t> observed_buckets = rank_buckets(actual, bucket_count);
    const std::vector<std::uint64_t> predicted_buckets = rank_buckets(predicted, bucket_count);
    std::vector<RankScoredAsset> out;
    out.reserve(rows.size());
    InterruptBudget budget; // each asset checks and spreads a calibration row of bucket_count entries
    for (std::size_t i = 0; i < rows.size(); ++i) {
        budget.spend(32 + 4 * bucket_count);
        RankScoredAsset asset;
        asset.series_id = rows[i].series_id;
        asset.rank_probabilities =
            calibrated_rank_bucket_probabilities(predicted_buckets[i], bucket_count, calibration, shrinkage);
        asset.actual_return = rows[i].actual_return;
        asset.predicted_return = rows[i].predicted_return;
        asset.observed_rank_bucket = observed_buckets[i];
        asset.predicted_rank_bucket = predicted_buckets[i];
        // The score compares the calibrated distribution with the bucket the realised return fell
        // into.
        asset.rps = ranked_probability_score(asset.rank_probabilities, observed_buckets[i]);
        out.push_back(std::move(asset));
    }
    return out;
}

RankPortfolioSummary rank_portfolio_summary(std::span<const RankAssetRow> rows, std::uint64_t bucket_count,
                                            std::span<const std::vector<double>> calibration,
                                            double shrinkage) {
    RankPortfolioSummary out;
    out.assets = rank_scored_assets(rows, bucket_count, calibration, shrinkage);
    double rps_sum = 0.0;
    for_each_checked(out.assets, [&](const RankScoredAsset& asset) { rps_sum += asset.rps; });
    // With no assets the mean is NaN, not 0, so an empty input cannot look like a perfect score.
    out.mean_rps = out.assets.empty() ? std::numeric_limits<double>::quiet_NaN()
                                      : rps_sum / static_cast<double>(out.assets.size());
    out.asset_count = out.assets.size();
    // The decisions come from the raw rows again, so they follow predicted returns, not the
    // calibrated buckets.
    out.decisions = extreme_portfolio_decisions(rows);
    out.portfolio = portfolio_summary(out.decisions);
    std::vector<BucketPair> pairs;
    pairs.reserve(out.assets.size());
    for_each_checked(out.assets, [&](const RankScoredAsset& asset) {
        pairs.emplace_back(asset.observed_rank_bucket, asset.predicted_rank_bucket);
    });
    // bucket_count is checked here even when the rows are empty, so zero still throws.
    out.rank_hit_rates = rank_hit_rates(pairs, bucket_count);
    return out;
}

double rank_portfolio_decision_loss(std::span<const RankAssetRow> rows, std::uint64_t bucket_count,
                                    std::span<const std::vector<double>> calibration, double shrinkage,
                                    double rps_tiebreak_weight) {
    if (!std::isfinite(rps_tiebreak_weight) || rps_tiebreak_weight < 0.0)
        raise_invalid_input("rank portfolio RPS tie-break weight must be finite and non-negative");
    const RankPortfolioSummary summary = rank_portfolio_summary(rows, bucket_count, calibration, shrinkage);
    if (!std::isfinite(summary.portfolio.net_return))
        raise_invalid_input("rank portfolio investment decision return must be finite");
    // This also rejects empty rows, whose mean_rps is NaN.
    if (!std::isfinite(summary.mean_rps))
        raise_invalid_input("rank portfolio rank probability score must be finite");
    // Example: weight 0.1, mean_rps 0.2 and net_return 0.03 give a loss of 0.02 - 0.03 = -0.01. A
    // higher portfolio return lowers the loss, and the RPS term only shifts it by a small amount.
    return rps_tiebreak_weight * summary.mean_rps - summary.portfolio.net_return;
}

RankProbabilityCalibration rank_probability_calibration(std::span<const std::uint64_t> actual_buckets,
                                                        std::span<const std::uint64_t> predicted_buckets,
                                                        std::uint64_t bucket_count,
                                                        std::uint64_t validation_support) {
    check_bucket_count(bucket_count);
    if (actual_buckets.size() != predicted_buckets.size())
        raise_invalid_input("actual and predicted bucket lists must have the same length");
    InterruptBudget budget;
    // All pairs are validated before the table is allocated, so a bad bucket throws before any
    // large allocation.
    for (std::size_t i = 0; i < actual_buckets.size(); ++i) {
        budget.spend(1);
        if (actual_buckets[i] >= bucket_count || predicted_buckets[i] >= bucket_count)
            raise_invalid_input("actual and predicted buckets must be inside bucket_count");
    }
    // The table is bucket_count squared: refused at once when it cannot be held, never grown row by row
    // until memory runs out. A row fits (b doubles), so b * sizeof(double) cannot wrap.
    const std::size_t b = checked_allocation_count<double>(bucket_count);
    checked_allocation_bytes(b, b * sizeof(double));
    std::vector<std::vector<double>> counts;
    counts.reserve(b);
    for (std::size_t r = 0; r < b; ++r) {
        budget.spend(b);
        // Each cell starts at 1.0, a Dirichlet prior of one pseudo-count. Every row total is
        // therefore at least b, and the normalisation below never divides by zero.
        counts.emplace_back(b, 1.0);
    }
    for (std::size_t i = 0; i < actual_buckets.size(); ++i) {
        budget.spend(1);
        // Rows are indexed by predicted bucket and columns by actual bucket.
        counts[predicted_buckets[i]][actual_buckets[i]] += 1.0;
    }
    for (std::vector<double>& row : counts) {
        budget.spend(2 * b);
        double sum = 0.0;
        for (double c : row)
            sum += c;
        // Example with B = 2: two pairs (actual 0, predicted 0) and one pair (actual 1, predicted
        // 0) turn row 0 into [3, 2] / 5 = [0.6, 0.4]. Row 1, never predicted, stays [0.5, 0.5].
        for (double& c : row)
            c /= sum;
    }
    const double s = static_cast<double>(validation_support);
    // Shrinkage grows with support: B = 5 and support 100 give 100 / (100 + 100) = 0.5. Zero
    // support gives 0, and then calibrated_rank_bucket_probabilities returns the uniform
    // distribution.
    const double shrinkage =
        validation_support > 0 ? s / (20.0 * static_cast<double>(bucket_count) + s) : 0.0;
    RankProbabilityCalibration out;
    out.probabilities = std::move(counts);
    out.shrinkage = shrinkage;
    out.metadata.method = "dirichlet_confusion_with_uniform_shrinkage";
    out.metadata.fallback = validation_support > 0 ? "none" : "uniform_when_no_validation_support";
    out.metadata.bucket_count = bucket_count;
    out.metadata.validation_support = validation_support;
    out.metadata.dirichlet_prior = 1.0;
    out.metadata.shrinkage_to_confusion = shrinkage;
    return out;
}

} // namespace zandrel::core

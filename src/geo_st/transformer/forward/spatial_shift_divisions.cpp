/*
 * Splits the P positions of a seasonal period into K contiguous runs whose node orderings agree.
 * For each position, node_means_over_rows averages every node over the rows at that phase, and
 * rank_positions turns those means into a rank permutation. rank_concordance scores each pair of
 * positions by Kendall's tau, and a dynamic programme picks the K runs that maximise the sum of
 * each run's mean pairwise tau.
 */
#include "geo_st/transformer/forward/spatial_shift_divisions.h"

#include "base/allocation.h"
#include "base/checked_sort.h"
#include "geo_st/frame/error.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace zandrel::st {

namespace {

// IEEE total order as a signed key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double x) {
    // For negative values every bit below the sign is flipped, so among negatives a larger
    // magnitude gets a smaller key; positive values keep their bits. Example: -1.0 keys below -0.5
    // and above -2.0.
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::vector<double> node_means_over_rows(std::span<const std::vector<double>> history,
                                         std::uint64_t observations, std::uint64_t period,
                                         std::uint64_t position, std::uint64_t nodes) {
    std::vector<double> sums(nodes, 0.0);
    std::uint64_t rows = 0;
    // Reads rows position, position + P, ... below observations. If position ≥ observations no row
    // is read and each mean is 0 / 0, a NaN.
    for (std::uint64_t t = position; t < observations;) {
        if (history[t].size() < nodes)
            throw std::logic_error("spatial-shift division: history row too short");
        // Only the first `nodes` values of a longer row are read.
        for (std::uint64_t n = 0; n < nodes; ++n)
            sums[n] += history[t][n];
        ++rows;
        if (observations - t <= period) break; // t + period would pass the end (or wrap)
        t += period;
    }
    for (double& s : sums)
        s /= static_cast<double>(rows);
    return sums;
}

// Ties in the mean are broken by node index, so the order is strict. Example: means {3, 1, 3} sort
// to nodes {1, 0, 2} and give ranks {1, 0, 2}.
std::vector<std::uint64_t> rank_positions(const std::vector<double>& means) {
    std::vector<std::uint64_t> order(means.size());
    std::iota(order.begin(), order.end(), 0);
    checked_sort_distinct(order, [&](std::uint64_t a, std::uint64_t b) {
        const std::int64_t ka = total_order_key(means[a]), kb = total_order_key(means[b]);
        return ka != kb ? ka < kb : a < b;
    });
    std::vector<std::uint64_t> ranks(means.size());
    for (std::uint64_t r = 0; r < order.size(); ++r)
        ranks[order[r]] = r;
    return ranks;
}

// Kendall's tau of two rank vectors (ranks are distinct, so every pair is concordant or discordant).
double rank_concordance(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    const std::uint64_t n = a.size();
    if (n < 2) return 0.0;
    std::int64_t balance = 0;
    for (std::uint64_t m = 0; m < n; ++m)
        for (std::uint64_t q = m + 1; q < n; ++q)
            balance += (a[m] < a[q]) == (b[m] < b[q]) ? 1 : -1;
    // Example: a = {0, 1, 2} and b = {0, 2, 1} have two concordant pairs and one discordant,
    // giving 1/3.
    return static_cast<double>(balance) / (static_cast<double>(n) * static_cast<double>(n - 1) / 2.0);
}

} // namespace

std::vector<std::vector<std::uint64_t>>
compute_phase_rank_vectors(std::span<const std::vector<double>> history, std::uint64_t observations,
                           std::uint64_t period) {
    if (observations > history.size())
        throw std::logic_error("spatial-shift division: fewer rows than observations");
    // The node count is the first row's width, and zero observations means zero nodes. The size
    // check caps period × nodes instead of letting it wrap.
    const std::uint64_t nodes = observations == 0 ? 0 : history[0].size();
    checked_allocation_count<std::uint64_t>(static_cast<unsigned long long>(std::min<unsigned __int128>(
        static_cast<unsigned __int128>(period) * nodes, std::numeric_limits<unsigned long long>::max())));
    std::vector<std::vector<std::uint64_t>> ranks(period);
    for (std::uint64_t p = 0; p < period; ++p)
        ranks[p] = rank_positions(node_means_over_rows(history, observations, period, p, nodes));
    return ranks;
}

std::vector<std::uint64_t> compute_spatial_shift_divisions(std::span<const std::vector<double>> history,
                                                           std::uint64_t observations, std::uint64_t period,
                                                           std::uint64_t experts) {
    if (observations < period)
        throw SpatioTemporalError::invalid_frame(
            "spatial-shift graph division requires at least one complete period (" + std::to_string(period) +
            " observations)");
    // A period of 0 passes the check above and yields no divisions.
    if (period == 0) return {};
    const std::uint64_t positions = period;
    checked_allocation_count<double>(static_cast<unsigned long long>(
        std::min<unsigned __int128>(static_cast<unsigned __int128>(positions) * (positions + 1) * 3,
                                    std::numeric_limits<unsigned long long>::max())));
    const auto ranks = compute_phase_rank_vectors(history, observations, period);
    // E = 0 still yields one division, and E ≥ P gives each position its own.
    const std::uint64_t k_count = std::max<std::uint64_t>(std::min(positions, experts), 1);

    // Only the pairs a < b are filled, and score reads no other entries.
    std::vector<std::vector<double>> tau(positions, std::vector<double>(positions, 0.0));
    for (std::uint64_t a = 0; a < positions; ++a)
        for (std::uint64_t b = a + 1; b < positions; ++b)
            tau[a][b] = rank_concordance(ranks[a], ranks[b]);
    // score[i][j]: mean tau over the pairs of positions i .. j - 1, summed a ascending, then b ascending.
    std::vector<std::vector<double>> score(positions, std::vector<double>(positions + 1, 0.0));
    for (std::uint64_t i = 0; i < positions; ++i)
        for (std::uint64_t j = i + 2; j <= positions; ++j) {
            double sum = 0.0;
            for (std::uint64_t a = i; a < j; ++a)
                for (std::uint64_t b = a + 1; b < j; ++b)
                    sum += tau[a][b];
            // A run of one position has no pairs and keeps score 0.
            const double pairs = static_cast<double>(j - i) * static_cast<double>(j - i - 1) / 2.0;
            score[i][j] = sum / pairs;
        }

    // Best split into exactly K contiguous non-empty runs; ties keep the smallest start.
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    // best[k][j] is the top total for splitting the first j positions into k runs, -inf where that
    // is unreachable. back[k][j] is where the last of those runs starts.
    std::vector<std::vector<double>> best(k_count + 1, std::vector<double>(positions + 1, kNone));
    std::vector<std::vector<std::uint64_t>> back(k_count + 1, std::vector<std::uint64_t>(positions + 1, 0));
    best[0][0] = 0.0;
    for (std::uint64_t k = 1; k <= k_count; ++k)
        for (std::uint64_t j = k; j <= positions; ++j) {
            // The last run starts at i ≥ k - 1, so each of the k - 1 earlier runs can hold at
            // least one position. Example: P = 3, K = 2, tau[0][1] = 1, tau[0][2] = tau[1][2] =
            // -1: a start at 1 totals 0 - 1 = -1 and a start at 2 totals 1 + 0 = 1, giving
            // divisions {0, 0, 1}.
            double top = best[k - 1][k - 1] + score[k - 1][j];
            std::uint64_t arg = k - 1;
            for (std::uint64_t i = k; i < j; ++i) {
                const double candidate = best[k - 1][i] + score[i][j];
                if (candidate > top) {
                    top = candidate;
                    arg = i;
                }
            }
            best[k][j] = top;
            back[k][j] = arg;
        }
    std::vector<std::uint64_t> bounds(k_count + 1);
    bounds[k_count] = positions;
    // Walks back from the end so that bounds[k] is where run k starts. bounds[0] comes out 0
    // because a single run can only start at 0.
    for (std::uint64_t k = k_count; k >= 1; --k)
        bounds[k - 1] = back[k][bounds[k]];
    std::vector<std::uint64_t> divisions(positions);
    for (std::uint64_t k = 0; k < k_count; ++k)
        std::fill(divisions.begin() + static_cast<std::ptrdiff_t>(bounds[k]),
                  divisions.begin() + static_cast<std::ptrdiff_t>(bounds[k + 1]), k);
    return divisions;
}

} // namespace zandrel::st

/*
 * Builds empirical semivariograms and fits a variogram model to them by grid search. For every
 * unordered pair of observations, the pair builder takes the anisotropic distance and half the
 * squared value difference, either in double precision on the CPU or in single precision on the
 * backend over centred data. Rows of pairs are built in parallel and joined in row order. Binning
 * groups the pairs into equal-width lag bins up to max_distance or the largest distance and keeps
 * the non-empty bins. The fit bins without a distance cap, scores every model, range, nugget and
 * sill combination by pair-weighted squared residuals, and keeps the lowest.
 */
#include "core/utilities/variogram.h"

#include "base/allocation.h"
#include "base/interrupt.h"
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/error.h"
#include "core/utilities/kriging_support.h"
#include "core/utilities/kriging_system.h"

namespace zandrel::core {

namespace {

// Observation rows per parallel block when building pairs.
constexpr std::size_t kPairRowGrain = 32;
// Grid candidates per parallel block during the fit; each block owns one best-so-far slot.
constexpr std::size_t kCandidateGrain = 16;

void check_variogram_inputs(std::span<const KrigingObservation> observations, std::uint64_t bin_count) {
    validate_kriging_observations(observations);
    if (observations.size() < 2)
        throw_invalid_input("empirical variogram requires at least two observations");
    if (bin_count == 0) throw_invalid_input("variogram bin_count must be positive");
}

// Every other setting stays at its default; only the anisotropy given here shapes the pair
// distances.
KrigingConfig variogram_config(double angle, double scaling) {
    KrigingConfig config;
    return KrigingConfig::with_anisotropy(KrigingConfig::validate(config), angle, scaling);
}

std::vector<EmpiricalVariogramBin> bin_pairs(const std::vector<VariogramPair>& pairs, std::uint64_t bin_count,
                                             std::optional<double> max_distance) {
    // Empty when every pair lies beyond max_distance.
    if (pairs.empty()) throw_invalid_input("empirical variogram has no coordinate pairs within max_distance");
    double max_lag = 0.0;
    if (max_distance) {
        max_lag = *max_distance;
    } else {
        for (const auto& p : pairs)
            if (p.distance > max_lag) max_lag = p.distance;
    }
    // Without max_distance, max_lag is zero when all points coincide, which this rejects.
    if (!is_positive_finite(max_lag)) throw_invalid_input("empirical variogram max lag must be positive");
    // Checks the size of two doubles and one counter per bin before the three lists are allocated.
    checked_allocation_bytes(bin_count, 2 * sizeof(double) + sizeof(std::uint64_t));
    const double width = max_lag / static_cast<double>(bin_count);
    // The bin count is the caller's: its lists are filled, and read, looking for Ctrl-C as they go.
    std::vector<std::uint64_t> count = filled_vector<std::uint64_t>(bin_count, 0);
    std::vector<double> sum_h = filled_vector(bin_count, 0.0), sum_gamma = filled_vector(bin_count, 0.0);
    // Pairs number half the square of the observations: hundreds of millions for a large set.
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        if (k % kInterruptWork == 0) check_interrupt();
        const VariogramPair& p = pairs[k];
        const double position = std::floor(p.distance / width);
        std::uint64_t b = 0;
        // Converting a double at or above 2^64 to uint64 is undefined, so huge positions (tiny
        // widths) are clamped first; negative and NaN positions fall to bin 0.
        if (position >= 18446744073709551616.0)
            b = std::numeric_limits<std::uint64_t>::max();
        else if (position > 0.0)
            b = static_cast<std::uint64_t>(position);
        b = std::min(b, bin_count - 1);
        count[b] += 1;
        sum_h[b] += p.distance;
        sum_gamma[b] += p.semivariance;
    }
    std::vector<EmpiricalVariogramBin> bins;
    for (std::uint64_t b = 0; b < bin_count; ++b) {
        if (b % kInterruptWork == 0) check_interrupt();
        // Empty bins are dropped, so fewer than bin_count entries can come back; lag_min, not list
        // position, identifies each bin.
        if (count[b] == 0) continue;
        EmpiricalVariogramBin bin;
        // Bounds come from the bin index, while mean_distance is the actual average distance of
        // the bin's pairs.
        bin.lag_min = width * static_cast<double>(b);
        bin.lag_max = width * static_cast<double>(b + 1);
        bin.lag_center = (bin.lag_min + bin.lag_max) / 2.0;
        bin.mean_distance = sum_h[b] / static_cast<double>(count[b]);
        bin.semivariance = sum_gamma[b] / static_cast<double>(count[b]);
        bin.pair_count = count[b];
        bins.push_back(bin);
    }
    return bins;
}

} // namespace

// Returns one pair per i < j within max_distance, in row-major order of i then j, whichever path
// computes them.
std::vector<VariogramPair> empirical_variogram_pairs(std::span<const KrigingObservation> observations,
                                                     const KrigingConfig& config,
                                                     std::optional<double> max_distance,
                                                     const KrigingBackend& backend) {
    if (max_distance && !is_positive_finite(*max_distance))
        throw_invalid_input(positive_and_finite_message("max_distance"));
    const std::size_t n = observations.size();
    // Below 128 observations the CPU path is always used, which also keeps n * n small.
    const bool on_cpu = backend.is_cpu() || n < 128; // n * n < 16384, without overflow
    std::vector<float> distances, differences;
    if (!on_cpu) {
        const std::vector<float> points =
            narrowed_coordinates(observations, config, rotated_centre(observations, config));
        // Values are centred like the coordinates: their differences survive narrowing to single precision.
        double mean = 0.0;
        for (const auto& o : observations)
            mean += o.value;
        // n is non-zero here only if the caller passed observations; the public entry points check
        // for at least two.
        mean /= static_cast<double>(n);
        std::vector<float> values(n);
        for (std::size_t i = 0; i < n; ++i)
            values[i] = static_cast<float>(observations[i].value - mean);
        distances = backend.pairwise_squared_distances(points, points, 2);
        // Treating each value as a one-component point makes the squared distance the squared
        // difference, so half of it is the semivariance.
        differences = backend.pairwise_squared_distances(values, values, 1);
        // Both results are full n by n matrices read at i * n + j; only the upper triangle is
        // used.
        if (distances.size() != n * n || differences.size() != n * n)
            throw std::logic_error("pairwise distance kernel returned a result of the wrong size");
    }
    // Each row i keeps its own pairs (j > i); rows are joined in order so the list is the same on any pool.
    std::vector<std::vector<VariogramPair>> rows(n);
    for_each_block(n, kPairRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            auto& row = rows[i];
            // n - i - 1 is the most pairs row i can hold, reached when max_distance excludes none.
            row.reserve(n - i - 1);
            for (std::size_t j = i + 1; j < n; ++j) {
                double h, gamma;
                if (on_cpu) {
                    const auto& a = observations[i];
                    const auto& b = observations[j];
                    h = anisotropic_distance(config, a.x, a.y, b.x, b.y);
                    if (max_distance && h > *max_distance) continue;
                    const double d = a.value - b.value;
                    gamma = 0.5 * d * d;
                } else {
                    // Negative squared distances from single-precision rounding are clamped to
                    // zero before the square root.
                    h = std::sqrt(std::max(static_cast<double>(distances[i * n + j]), 0.0));
                    if (max_distance && h > *max_distance) continue;
                    gamma = 0.5 * static_cast<double>(differences[i * n + j]);
                }
                row.push_back({h, gamma});
            }
        }
    });
    // Summing the row sizes first lets the joined list be reserved once.
    std::size_t total = 0;
    for (const auto& row : rows)
        total += row.size();
    std::vector<VariogramPair> pairs;
    pairs.reserve(total);
    InterruptBudget budget;
    for (auto& row : rows) {
        // Each row costs at least one unit, so long runs of empty rows still reach an interrupt
        // check.
        budget.spend(row.size() + 1);
        pairs.insert(pairs.end(), row.begin(), row.end());
        // Swapping frees each row as soon as it is copied, keeping the peak near one full copy of
        // the pairs.
        std::vector<VariogramPair>().swap(row);
    }
    return pairs;
}

// Checks inputs, builds the anisotropic configuration, pairs the observations on the given backend
// and bins them.
std::vector<EmpiricalVariogramBin>
empirical_variogram(std::span<const KrigingObservation> observations, std::uint64_t bin_count,
                    std::optional<double> max_distance, double anisotropy_angle_degrees,
                    double anisotropy_scaling, const KrigingBackend& backend) {
    check_variogram_inputs(observations, bin_count);
    const KrigingConfig config = variogram_config(anisotropy_angle_degrees, anisotropy_scaling);
    return bin_pairs(empirical_variogram_pairs(observations, config, max_distance, backend), bin_count,
                     max_distance);
}

// Same as the overload above, with the backend resolved from its name after the input checks.
std::vector<EmpiricalVariogramBin>
empirical_variogram(std::span<const KrigingObservation> observations, std::uint64_t bin_count,
                    std::optional<double> max_distance, double anisotropy_angle_degrees,
                    double anisotropy_scaling, const std::optional<std::string>& backend_name) {
    check_variogram_inputs(observations, bin_count);
    const KrigingConfig config = variogram_config(anisotropy_angle_degrees, anisotropy_scaling);
    const KrigingBackend backend = select_kriging_backend(backend_name);
    return bin_pairs(empirical_variogram_pairs(observations, config, max_distance, backend), bin_count,
                     max_distance);
}

// Bins are built with no distance cap, so the last bin ends at the largest pair distance.
VariogramFit fit_ordinary_kriging_variogram(std::span<const KrigingObservation> observations,
                                            std::span<const VariogramModel> variogram_models,
                                            std::span<const double> range_candidates,
                                            std::span<const double> nugget_candidates,
                                            std::span<const double> sill_candidates, std::uint64_t bin_count,
                                            double anisotropy_angle_degrees, double anisotropy_scaling,
                                            const std::optional<std::string>& backend_name) {
    std::vector<EmpiricalVariogramBin> bins = empirical_variogram(
        observations, bin_count, std::nullopt, anisotropy_angle_degrees, anisotropy_scaling, backend_name);

    std::vector<VariogramModel> models(variogram_models.begin(), variogram_models.end());
    if (models.empty())
        models = {VariogramModel::Exponential, VariogramModel::Gaussian, VariogramModel::Spherical,
                  VariogramModel::Linear};

    // Default ranges are multiples of the largest mean bin distance, floored at machine epsilon so
    // all stay positive; a largest distance of 8 gives 2, 4, 8, 12 and 16.
    std::vector<double> ranges(range_candidates.begin(), range_candidates.end());
    if (ranges.empty()) {
        double largest = 0.0;
        for (const auto& b : bins)
            if (b.mean_distance > largest) largest = b.mean_distance;
        largest = std::max(largest, kMachineEpsilon);
        ranges = {0.25 * largest, 0.5 * largest, largest, 1.5 * largest, 2.0 * largest};
    } else {
        for (double r : ranges)
            if (!is_positive_finite(r)) throw_invalid_input(positive_and_finite_message("range_candidates"));
    }

    std::vector<double> nuggets(nugget_candidates.begin(), nugget_candidates.end());
    if (nuggets.empty()) {
        // bin_pairs throws on no pairs and keeps only non-empty bins, so front() exists; it is the
        // first non-empty bin, not necessarily the one starting at lag zero.
        const double s0 = std::max(bins.front().semivariance, 0.0);
        nuggets = {0.0, 0.25 * s0, 0.5 * s0};
    } else {
        for (double v : nuggets)
            if (!is_finite_non_negative(v))
                throw_invalid_input("nugget_candidates must contain finite non-negative values");
    }

    std::vector<double> sills(sill_candidates.begin(), sill_candidates.end());
    if (sills.empty()) {
        double largest = 0.0;
        for (const auto& b : bins)
            if (b.semivariance > largest) largest = b.semivariance;
        largest = std::max(largest, kMachineEpsilon);
        // A largest semivariance of 4 gives default sills 2, 4, 6 and 8.
        sills = {0.5 * largest, largest, 1.5 * largest, 2.0 * largest};
    } else {
        for (double v : sills)
            if (!is_positive_finite(v)) throw_invalid_input(positive_and_finite_message("sill_candidates"));
    }

    // Grid position g = ((model * ranges + range) * nuggets + nugget) * sills + sill: sill varies fastest.
    const std::size_t grid = models.size() * ranges.size() * nuggets.size() * sills.size();
    // Best candidate of one block: its grid position, weighted error, built configuration and
    // whether any candidate survived.
    struct Best {
        std::size_t position = 0;
        double sse = 0.0;
        KrigingConfig config;
        bool found = false;
    };
    // One slot per grain-sized block, indexed by begin / kCandidateGrain, so each block writes its
    // own slot without locking.
    const std::size_t blocks = (grid + kCandidateGrain - 1) / kCandidateGrain;
    std::vector<Best> block_best(blocks);
    for_each_block(grid, kCandidateGrain, [&](std::size_t begin, std::size_t end) {
        Best& best = block_best[begin / kCandidateGrain];
        for (std::size_t g = begin; g < end; ++g) {
            // With 4 models, 5 ranges, 3 nuggets and 4 sills, g = 37 gives sill index 1, then rest
            // 9 gives nugget 0, then rest 3 gives range 3 and model 0.
            std::size_t rest = g;
            const double sill = sills[rest % sills.size()];
            rest /= sills.size();
            const double nugget = nuggets[rest % nuggets.size()];
            rest /= nuggets.size();
            const double range = ranges[rest % ranges.size()];
            rest /= ranges.size();
            const VariogramModel model = models[rest];
            KrigingConfig config;
            // Combinations that the configuration builders reject with a CoreError are skipped,
            // not reported.
            try {
                config = variogram_config_with_defaults(range, nugget);
                config = KrigingConfig::with_sill(config, sill);
                config = KrigingConfig::with_anisotropy(config, anisotropy_angle_degrees, anisotropy_scaling);
            } catch (const CoreError&) {
                continue;
            }
            config.variogram_model = model;
            double sse = 0.0;
            for (const auto& b : bins) {
                // The residual is measured against nugget + sill * shape(h / range) at each bin's
                // mean distance, and it is weighted by pair count so well-populated bins dominate.
                const double r =
                    b.semivariance - (nugget + sill * variogram_shape(model, b.mean_distance / range));
                sse += static_cast<double>(b.pair_count) * r * r;
            }
            // A non-finite score is skipped so it can never win.
            if (!std::isfinite(sse)) continue;
            // Strict less-than keeps the earliest grid position among equal scores within a block.
            if (!best.found || sse < best.sse) best = {g, sse, config, true};
        }
    });
    // Blocks are scanned in order with strict less-than, so among equal scores the lowest grid
    // position wins whatever the thread scheduling.
    const Best* winner = nullptr;
    for (const auto& best : block_best)
        if (best.found && (!winner || best.sse < winner->sse)) winner = &best;
    // Reached when every candidate was rejected or scored non-finite.
    if (!winner) throw_invalid_input("variogram fit found no valid candidate");
    return VariogramFit{winner->config, winner->sse, std::move(bins)};
}

} // namespace zandrel::core

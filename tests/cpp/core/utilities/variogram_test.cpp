/*
 * Tests the empirical variogram, which bins half squared value differences of point pairs by
 * distance, and the grid-search variogram fit built on it. Hand-worked layouts fix bin edges,
 * counts and semivariances, a plain double loop checks random data, and each argument check is
 * tripped alone. The fit is compared with a brute-force search over the same default grid, and its
 * tie rule, candidate checks and anisotropy pass-through are checked. Last come the
 * single-precision accelerator path far from the origin and thread-count independence.
 */
#include <atomic>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "core/utilities/variogram.h"
#include "kriging_test_support.h"

namespace zandrel::core {
namespace {

using testing::core_error_text;
using testing::invalid;

// All three lie on the x axis with values 0, 1 and 3: pair distances 1, 1 and 2, half squared
// differences 0.5, 2 and 4.5.
const std::vector<KrigingObservation> kThree{{0, 0, 0}, {1, 0, 1}, {2, 0, 3}};

TEST(EmpiricalVariogram, MaxDistanceDropsFarPairsAndSetsTheLag) {
    // Pairs (1, 0.5) and (1, 2) remain; L = 1.5, width 0.75, both land in bin 1.
    const auto bins = empirical_variogram(kThree, 2, 1.5, 0.0, 1.0, "cpu");
    // Only non-empty bins are returned, so bin 0, [0, 0.75), is absent and the list has one entry.
    ASSERT_EQ(bins.size(), 1u);
    EXPECT_EQ(bins[0].lag_min, 0.75);
    EXPECT_EQ(bins[0].lag_max, 1.5);
    // lag_center is the midpoint of the bin edges 0.75 and 1.5.
    EXPECT_EQ(bins[0].lag_center, 1.125);
    EXPECT_EQ(bins[0].mean_distance, 1.0);
    // Mean of the two half squared differences, 0.5 and 2.
    EXPECT_EQ(bins[0].semivariance, 1.25);
    EXPECT_EQ(bins[0].pair_count, 2u);
}

TEST(EmpiricalVariogram, BinsMatchAPlainCountOverRandomPairs) {
    const auto obs = testing::random_observations(40, 5);
    const auto bins = empirical_variogram(obs, 6, std::nullopt, 0.0, 1.0, "cpu");
    // Without max_distance the lag is the largest pair distance, found here by brute force.
    double largest = 0.0;
    for (std::size_t i = 0; i < obs.size(); ++i)
        for (std::size_t j = i + 1; j < obs.size(); ++j)
            largest = std::max(largest, std::hypot(obs[i].x - obs[j].x, obs[i].y - obs[j].y));
    std::vector<double> count(6), sum_h(6), sum_g(6);
    for (std::size_t i = 0; i < obs.size(); ++i)
        for (std::size_t j = i + 1; j < obs.size(); ++j) {
            const double h = std::hypot(obs[i].x - obs[j].x, obs[i].y - obs[j].y);
            // Bin width is largest / 6; the pair at exactly the largest distance would give index
            // 6 and is clamped into the last bin, 5.
            const int b = std::min(5, int(h / (largest / 6)));
            count[b] += 1;
            sum_h[b] += h;
            sum_g[b] += 0.5 * (obs[i].value - obs[j].value) * (obs[i].value - obs[j].value);
        }
    // The library omits empty bins, so listed advances only for reference bins with pairs.
    std::size_t listed = 0;
    for (int b = 0; b < 6; ++b) {
        if (count[b] == 0) continue;
        ASSERT_LT(listed, bins.size());
        EXPECT_EQ(bins[listed].pair_count, count[b]);
        EXPECT_NEAR(bins[listed].lag_min, largest / 6 * b, 1e-12);
        EXPECT_NEAR(bins[listed].mean_distance, sum_h[b] / count[b], 1e-12);
        EXPECT_NEAR(bins[listed].semivariance, sum_g[b] / count[b], 1e-12);
        ++listed;
    }
    // Every returned bin must match a non-empty reference bin, with none left over.
    EXPECT_EQ(listed, bins.size());
}

TEST(EmpiricalVariogram, UnitSquareFillsTwoOfTenBins) {
    // Lag sqrt(2), width sqrt(2)/10: the sides fall in bin 7, the diagonals at the full lag in the last bin.
    const std::vector<KrigingObservation> square{{0, 0, 0}, {1, 0, 1}, {1, 1, 0}, {0, 1, 1}};
    const auto bins = empirical_variogram(square, 10, std::nullopt, 0.0, 1.0, "cpu");
    // The four sides are distance 1, and 1 / (sqrt 2 / 10) is about 7.07, giving bin 7; the
    // diagonals at sqrt 2 would index 10 and land in bin 9.
    ASSERT_EQ(bins.size(), 2u);
    const double width = std::sqrt(2.0) / 10.0;
    EXPECT_NEAR(bins[0].lag_min, 7 * width, 1e-15);
    EXPECT_EQ(bins[0].pair_count, 4u);
    EXPECT_EQ(bins[0].mean_distance, 1.0);
    // Each side joins values 0 and 1, half squared difference 0.5; each diagonal joins equal
    // values, so 0.
    EXPECT_EQ(bins[0].semivariance, 0.5);
    EXPECT_NEAR(bins[1].lag_min, 9 * width, 1e-15);
    EXPECT_NEAR(bins[1].lag_max, std::sqrt(2.0), 1e-15);
    EXPECT_EQ(bins[1].pair_count, 2u);
    EXPECT_EQ(bins[1].semivariance, 0.0);
}

TEST(EmpiricalVariogram, FailuresInOrder) {
    struct Case {
        const char* name;
        std::vector<KrigingObservation> obs;
        std::uint64_t bins;
        std::optional<double> max_distance;
        double angle;
        double scaling;
        std::string expected;
    };
    // Every case keeps the arguments before the one it breaks valid, so each isolates one check;
    // kThree's closest pair is 1 apart, so max_distance 0.5 keeps none, and two points at one
    // place give a zero largest lag.
    const Case cases[] = {
        {"no observations", {}, 2, std::nullopt, 0, 1, invalid("kriging observations must not be empty")},
        {"one observation",
         {{0, 0, 1}},
         2,
         std::nullopt,
         0,
         1,
         invalid("empirical variogram requires at least two observations")},
        {"zero bins",
         {{0, 0, 1}, {1, 0, 2}},
         0,
         std::nullopt,
         0,
         1,
         invalid("variogram bin_count must be positive")},
        {"bad angle", kThree, 2, std::nullopt, NAN, 1, invalid("anisotropy_angle_degrees must be finite")},
        {"bad scaling", kThree, 2, std::nullopt, 0, -1,
         invalid("anisotropy_scaling must be positive and finite")},
        {"bad max distance", kThree, 2, 0.0, 0, 1, invalid("max_distance must be positive and finite")},
        {"no pair within reach", kThree, 2, 0.5, 0, 1,
         invalid("empirical variogram has no coordinate pairs within max_distance")},
        {"all at one place",
         {{1, 1, 1}, {1, 1, 2}},
         2,
         std::nullopt,
         0,
         1,
         invalid("empirical variogram max lag must be positive")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core_error_text(
                      [&] { empirical_variogram(c.obs, c.bins, c.max_distance, c.angle, c.scaling, "cpu"); }),
                  c.expected)
            << c.name;
}

TEST(EmpiricalVariogram, AnisotropyShortensDistancesAcrossTheMajorAxis) {
    // Major axis along y with scaling 2: the x offset of 2 counts as 1.
    const std::vector<KrigingObservation> obs{{0, 0, 0}, {2, 0, 2}};
    const auto bins = empirical_variogram(obs, 1, std::nullopt, 90.0, 2.0, "cpu");
    ASSERT_EQ(bins.size(), 1u);
    EXPECT_NEAR(bins[0].mean_distance, 1.0, 1e-15);
    // Half the squared difference of values 0 and 2; anisotropy changes only the distance.
    EXPECT_EQ(bins[0].semivariance, 2.0);
}

// The same weighted least squares, written out over the default grid.
TEST(VariogramFit, DefaultGridFindsThePlainMinimum) {
    // Empty candidate lists select the default grid, which the loops below rebuild from the bins:
    // ranges scale the largest mean distance L, nuggets the first bin's semivariance, and sills
    // the largest semivariance S.
    const auto obs = testing::random_observations(35, 17);
    const auto fit = fit_ordinary_kriging_variogram(obs, {}, {}, {}, {}, 8, 0.0, 1.0, "cpu");
    const auto& bins = fit.bins;
    ASSERT_FALSE(bins.empty());
    double L = 0.0, S = 0.0;
    for (const auto& b : bins) {
        L = std::max(L, b.mean_distance);
        S = std::max(S, b.semivariance);
    }
    const double s0 = bins.front().semivariance;
    const VariogramModel models[] = {VariogramModel::Exponential, VariogramModel::Gaussian,
                                     VariogramModel::Spherical, VariogramModel::Linear};
    // Unit-sill shapes of the four models at r = distance / range; the linear shape grows without
    // bound.
    auto shape = [](VariogramModel m, double r) {
        switch (m) {
        case VariogramModel::Exponential:
            return 1 - std::exp(-r);
        case VariogramModel::Gaussian:
            return 1 - std::exp(-r * r);
        case VariogramModel::Spherical:
            return r < 1 ? 1.5 * r - 0.5 * r * r * r : 1.0;
        default:
            return r;
        }
    };
    int evaluated = 0;
    double best = INFINITY, best_range = 0, best_nugget = 0, best_sill = 0;
    VariogramModel best_model{};
    // 4 models, 5 ranges, 3 nuggets and 4 sills give the 240 candidates counted below.
    for (auto m : models)
        for (double range : {0.25 * L, 0.5 * L, L, 1.5 * L, 2 * L})
            for (double nugget : {0.0, 0.25 * s0, 0.5 * s0})
                for (double sill : {0.5 * S, S, 1.5 * S, 2 * S}) {
                    ++evaluated;
                    double sse = 0;
                    for (const auto& b : bins) {
                        const double r = b.semivariance - (nugget + sill * shape(m, b.mean_distance / range));
                        // Squared residuals are weighted by each bin's pair count.
                        sse += double(b.pair_count) * r * r;
                    }
                    // Strict < keeps the earliest of equal sums, the same rule the next test pins
                    // down in the library.
                    if (sse < best) {
                        best = sse;
                        best_model = m;
                        best_range = range;
                        best_nugget = nugget;
                        best_sill = sill;
                    }
                }
    EXPECT_EQ(evaluated, 240);
    EXPECT_EQ(fit.config.variogram_model, best_model);
    EXPECT_EQ(fit.config.range, best_range);
    EXPECT_EQ(fit.config.nugget, best_nugget);
    EXPECT_EQ(fit.config.sill, best_sill);
    // The sum is compared within a relative tolerance, while the chosen parameters must match
    // exactly.
    EXPECT_NEAR(fit.weighted_sse, best, 1e-12 * (1 + best));
    EXPECT_EQ(fit.config.drift, KrigingDrift::Ordinary);
    // The fit yields an ordinary-drift config with no neighbour limit.
    EXPECT_TRUE(fit.config.all_neighbor());
}

TEST(VariogramFit, EqualSumsGoToTheEarlierCandidate) {
    // One pair at distance 1 with semivariance 2: a linear model of range 1 and no nugget misses it by
    // 2 - sill, so sills 1 and 3 tie exactly.
    const std::vector<KrigingObservation> obs{{0, 0, 0}, {1, 0, 2}};
    // Residuals are 2 - 1 = 1 and 2 - 3 = -1, both squaring to 1 with one pair, so only candidate
    // order decides.
    const VariogramModel linear[] = {VariogramModel::Linear};
    const double one[] = {1.0}, zero[] = {0.0};
    const double low_first[] = {1.0, 3.0}, high_first[] = {3.0, 1.0};
    const auto a = fit_ordinary_kriging_variogram(obs, linear, one, zero, low_first, 1, 0.0, 1.0, "cpu");
    const auto b = fit_ordinary_kriging_variogram(obs, linear, one, zero, high_first, 1, 0.0, 1.0, "cpu");
    EXPECT_EQ(a.config.sill, 1.0);
    EXPECT_EQ(b.config.sill, 3.0);
    EXPECT_EQ(a.weighted_sse, 1.0);
    EXPECT_EQ(a.config.variogram_model, VariogramModel::Linear);
    // The fitted config carries the requested anisotropy.
    const auto c = fit_ordinary_kriging_variogram(obs, linear, one, zero, low_first, 1, 30.0, 2.0, "cpu");
    EXPECT_EQ(c.config.anisotropy_angle_degrees, 30.0);
    EXPECT_EQ(c.config.anisotropy_scaling, 2.0);
}

TEST(VariogramFit, CandidateListsAreChecked) {
    const VariogramModel none[1] = {};
    const std::span<const VariogramModel> models(none, 0);
    // Each call fills at most one candidate list and leaves the rest empty, so only that list's
    // check can fail.
    auto fit = [&](std::vector<double> ranges, std::vector<double> nuggets, std::vector<double> sills) {
        return core_error_text([&] {
            fit_ordinary_kriging_variogram(kThree, models, ranges, nuggets, sills, 2, 0.0, 1.0, "cpu");
        });
    };
    EXPECT_EQ(fit({0.0}, {}, {}), invalid("range_candidates must be positive and finite"));
    EXPECT_EQ(fit({}, {-1.0}, {}), invalid("nugget_candidates must contain finite non-negative values"));
    // Negative zero counts as a non-negative nugget, and the call succeeds.
    EXPECT_EQ(fit({}, {-0.0}, {}), "<no error>");
    EXPECT_EQ(fit({}, {}, {0.0}), invalid("sill_candidates must be positive and finite"));
    // Every candidate overflows: none is left.
    const VariogramModel linear[] = {VariogramModel::Linear};
    // Bin distances of 1 or more over range 1e-300 exceed 1e300, and times sill 1e300 they
    // overflow to infinity in the linear model, so every candidate's sum is unusable.
    const double tiny_range[] = {1e-300}, zero[] = {0.0}, huge_sill[] = {1e300};
    EXPECT_EQ(core_error_text([&] {
                  fit_ordinary_kriging_variogram(kThree, linear, tiny_range, zero, huge_sill, 2, 0.0, 1.0,
                                                 "cpu");
              }),
              invalid("variogram fit found no valid candidate"));
}

TEST(EmpiricalVariogram, AcceleratorPairsKeepPrecisionFarFromTheOrigin) {
    // 150 points (22350 pairs) with projected coordinates near 1e6 m and values near 1e6: both are centred
    // before narrowing, so single-precision pairs stay close to the double-precision ones.
    std::vector<KrigingObservation> obs;
    // A 15-wide grid of points with x jittered by 0.3 per index and values varying by about 5
    // around 1e6.
    for (int i = 0; i < 150; ++i)
        obs.push_back(
            {1.0e6 + 7.0 * (i % 15) + 0.3 * i, 3.0e6 + 9.0 * (i / 15), 1.0e6 + 5.0 * std::sin(0.7 * i)});
    std::atomic<int> calls{0};
    KrigingConfig c;
    const auto fast = empirical_variogram_pairs(obs, c, 60.0, testing::test_accelerator(&calls));
    KrigingBackend cpu;
    cpu.selected = "cpu";
    const auto exact = empirical_variogram_pairs(obs, c, 60.0, cpu);
    // Only the accelerated call uses the counter, so it made exactly two distance calls; the CPU
    // backend never touches it.
    EXPECT_EQ(calls.load(), 2);
    // Pairs near the cut-off may fall on either side of it in single precision; compare the ones both kept.
    ASSERT_GT(exact.size(), 1000u);
    std::size_t compared = 0;
    std::size_t e = 0;
    for (const auto& p : fast) {
        // Walks both lists in step, assuming the same pair order: pairs kept by only one side near
        // the cut-off are skipped until the distances agree within 1e-2.
        while (e < exact.size() && std::fabs(exact[e].distance - p.distance) > 1e-2)
            ++e;
        if (e == exact.size()) break;
        EXPECT_NEAR(p.semivariance, exact[e].semivariance, 1e-3 * (1 + exact[e].semivariance));
        ++compared;
        ++e;
    }
    // At least 90 percent of the exact pairs must find a match.
    EXPECT_GT(compared, exact.size() * 9 / 10);
    const auto fast_bins = empirical_variogram(obs, 5, 60.0, 0.0, 1.0, testing::test_accelerator(nullptr));
    const auto exact_bins = empirical_variogram(obs, 5, 60.0, 0.0, 1.0, "cpu");
    ASSERT_EQ(fast_bins.size(), exact_bins.size());
    for (std::size_t b = 0; b < fast_bins.size(); ++b) {
        // Pairs near the 60 cut-off or a bin edge can shift, so counts may differ by up to 5 per
        // bin.
        EXPECT_NEAR(double(fast_bins[b].pair_count), double(exact_bins[b].pair_count), 5.0);
        EXPECT_NEAR(fast_bins[b].semivariance, exact_bins[b].semivariance, 1e-2 * exact_bins[b].semivariance);
        EXPECT_NEAR(fast_bins[b].mean_distance, exact_bins[b].mean_distance, 1e-2);
    }
}

TEST(VariogramFit, ResultDoesNotDependOnTheThreadCount) {
    const auto obs = testing::random_observations(200, 31);
    VariogramFit one, many;
    // 200 points and 12 bins; the fitted sum, the range and every bin must be bit-equal across
    // arena sizes.
    tbb::task_arena(1).execute(
        [&] { one = fit_ordinary_kriging_variogram(obs, {}, {}, {}, {}, 12, 0, 1, "cpu"); });
    tbb::task_arena(testing::many_threads()).execute([&] {
        many = fit_ordinary_kriging_variogram(obs, {}, {}, {}, {}, 12, 0, 1, "cpu");
    });
    EXPECT_EQ(one.weighted_sse, many.weighted_sse);
    EXPECT_EQ(one.config.range, many.config.range);
    ASSERT_EQ(one.bins.size(), many.bins.size());
    for (std::size_t b = 0; b < one.bins.size(); ++b)
        EXPECT_EQ(one.bins[b].semivariance, many.bins[b].semivariance);
}

} // namespace
} // namespace zandrel::core

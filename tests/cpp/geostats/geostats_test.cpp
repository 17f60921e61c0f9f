/*
 * Tests for the geostats operations. They cover error texts, kernel name parsing and correlation
 * formulas, anisotropic distance, config validation order, nearest-index tie rules, the empirical
 * semivariogram against a plain sequential reference, JSON output, variogram fitting, neighbour
 * search and lane distances. Error expectations go through geostats_error, which turns a thrown
 * GeostatsError into its message text so the exact wording can be compared.
 */
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geostats/error.h"
#include "geostats/operations.h"

namespace zandrel::geostats {
namespace {

// Only GeostatsError is caught; any other exception escapes and fails the test.
template <class F> std::string geostats_error(F&& f) {
    try {
        f();
    } catch (const GeostatsError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(GeostatsError, DisplayTexts) {
    EXPECT_STREQ(GeostatsError::invalid_input("x").what(), "invalid input: x");
    EXPECT_STREQ(GeostatsError::not_fitted().what(), "model is not fitted");
    EXPECT_STREQ(GeostatsError::linear_solve("y").what(), "linear solve failed: y");
    EXPECT_EQ(GeostatsError::not_fitted().kind(), GeostatsErrorKind::NotFitted);
}

// Parsing is case-insensitive and accepts several spellings per kernel; each canonical name must
// parse back to its own kernel.
TEST(CovarianceKernelNames, ParseTable) {
    const std::pair<const char*, CovarianceKernel> cases[] = {
        {"exp", CovarianceKernel::Exponential},     {"EXPONENTIAL", CovarianceKernel::Exponential},
        {"rbf", CovarianceKernel::Gaussian},        {"squared_exponential", CovarianceKernel::Gaussian},
        {"Gaussian", CovarianceKernel::Gaussian},   {"matern_3_2", CovarianceKernel::Matern32},
        {"Matern-3/2", CovarianceKernel::Matern32}, {"matern1.5", CovarianceKernel::Matern32},
        {"Matern-5/2", CovarianceKernel::Matern52}, {"MATERN_2.5", CovarianceKernel::Matern52},
        {"matern52", CovarianceKernel::Matern52},
    };
    for (const auto& [name, kernel] : cases)
        EXPECT_EQ(parse_covariance_kernel(name), kernel) << name;
    for (auto k : {CovarianceKernel::Exponential, CovarianceKernel::Gaussian, CovarianceKernel::Matern32,
                   CovarianceKernel::Matern52})
        EXPECT_EQ(parse_covariance_kernel(canonical_kernel_name(k)), k);
    // The message shows the name lowercased with the hyphen dropped, while the leading space is
    // kept, so no trimming happens.
    const std::pair<const char*, const char*> failures[] = {
        {" exponential", "invalid input: unknown covariance kernel  exponential"},
        {"Squared-Exp", "invalid input: unknown covariance kernel squaredexp"},
        {"", "invalid input: unknown covariance kernel "},
    };
    for (const auto& [name, message] : failures)
        EXPECT_EQ(geostats_error([&] { parse_covariance_kernel(name); }), message);
}

TEST(CovarianceKernels, CorrelationFormulas) {
    for (auto k : {CovarianceKernel::Exponential, CovarianceKernel::Gaussian, CovarianceKernel::Matern32,
                   CovarianceKernel::Matern52})
        EXPECT_EQ(kernel_correlation(k, 0.0), 1.0);
    const double h = 0.7, s3 = h * std::sqrt(3.0), s5 = h * std::sqrt(5.0);
    EXPECT_DOUBLE_EQ(kernel_correlation(CovarianceKernel::Exponential, h), std::exp(-0.7));
    EXPECT_DOUBLE_EQ(kernel_correlation(CovarianceKernel::Gaussian, h), std::exp(-0.49));
    EXPECT_DOUBLE_EQ(kernel_correlation(CovarianceKernel::Matern32, h), (1 + s3) * std::exp(-s3));
    EXPECT_DOUBLE_EQ(kernel_correlation(CovarianceKernel::Matern52, h),
                     (1 + s5 + s5 * s5 / 3) * std::exp(-s5));
}

TEST(Anisotropy, RotatesThenScales) {
    // At 90 degrees with scaling 2, the offset along y keeps its length 4 and the offset along x
    // halves to 2; at 0 degrees with scaling 1 the result is the plain 3-4-5 distance.
    EXPECT_NEAR(anisotropic_distance({0, 0}, {0, 4}, 90.0, 2.0), 4.0, 1e-15);
    EXPECT_NEAR(anisotropic_distance({0, 0}, {4, 0}, 90.0, 2.0), 2.0, 1e-15);
    EXPECT_EQ(anisotropic_distance({1, 2}, {4, 6}, 0.0, 1.0), 5.0);
}

TEST(NearestNeighborGPConfig, FirstFailureInTableOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        NearestNeighborGPConfig config;
        const char* message;
    };
    auto with = [](auto change) {
        NearestNeighborGPConfig c;
        change(c);
        return c;
    };
    // The first case breaks both range and sill but reports range, so validate stops at the first
    // failed check in table order. The last case shows that -0.0 passes as nonnegative and the
    // smallest subnormal passes as positive.
    const Case cases[] = {
        {with([&](auto& c) { c.range = nan, c.sill = 0; }),
         "invalid input: range must be finite and positive"},
        {with([](auto& c) { c.sill = 0; }), "invalid input: sill must be finite and positive"},
        {with([](auto& c) { c.nugget = -1e-300; }), "invalid input: nugget must be finite and nonnegative"},
        {with([&](auto& c) { c.anisotropy_angle_degrees = nan; }),
         "invalid input: anisotropy angle must be finite"},
        {with([](auto& c) { c.anisotropy_scaling = INFINITY; }),
         "invalid input: anisotropy scaling must be finite and positive"},
        {with([](auto& c) { c.n_neighbors = 0; }), "invalid input: n_neighbors must be positive"},
        {with([](auto& c) { c.duplicate_tolerance = -1; }),
         "invalid input: duplicate_tolerance must be finite and nonnegative"},
        {with([](auto& c) { c.nugget = -0.0, c.range = 5e-324; }), "(no error)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(geostats_error([&] { c.config.validate(); }), c.message);
}

TEST(NearestIndices, TiesByIndexAndAllWhenKIsLarge) {
    const std::vector<Point> points = {{2, 0}, {0, 0}, {-2, 0}, {0, 1}};
    // Distances from (0,0) are 2, 0, 2, 1, so the two nearest are points 1 and 3. From (0,-1),
    // points 0 and 2 tie at √5 and come back in index order; a k above the point count returns
    // every point.
    EXPECT_EQ(nearest_indices(points, {0, 0}, 2), (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(nearest_indices(points, {0, -1}, 10), (std::vector<std::size_t>{1, 3, 0, 2}));
    EXPECT_TRUE(nearest_indices({}, {0, 0}, 3).empty());
    // total_order_key orders -0.0 before +0.0 and infinity above every finite value, for both
    // float and double.
    EXPECT_LT(total_order_key(-0.0), total_order_key(0.0));
    EXPECT_LT(total_order_key(-1.0f), total_order_key(-0.0f));
    EXPECT_LT(total_order_key(1.0), total_order_key(std::numeric_limits<double>::infinity()));
}

// The bins by the definition, pairs visited in (i, j > i) order, one running sum per bin.
std::vector<SemivariogramBin> sequential_bins(const std::vector<Point>& p, const std::vector<double>& v,
                                              std::size_t bin_count) {
    // The bin width is the largest pair distance over bin_count; the pair at that distance would
    // land in bin bin_count, so the min below clamps it into the last bin.
    double top = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i)
        for (std::size_t j = i + 1; j < p.size(); ++j)
            top = std::max(top, std::hypot(p[i][0] - p[j][0], p[i][1] - p[j][1]));
    const double w = top / static_cast<double>(bin_count);
    std::vector<double> sum(bin_count, 0.0);
    std::vector<std::uint64_t> count(bin_count, 0);
    for (std::size_t i = 0; i < p.size(); ++i)
        for (std::size_t j = i + 1; j < p.size(); ++j) {
            const double du = p[i][0] - p[j][0], dv = p[i][1] - p[j][1];
            const double h = std::sqrt(du * du + dv * dv);
            const std::size_t b =
                std::min<std::size_t>(static_cast<std::size_t>(std::floor(h / w)), bin_count - 1);
            const double d = v[i] - v[j];
            // Each pair adds half its squared difference, and empty bins are left out; the test
            // compares these results exactly.
            sum[b] += d * 0.5 * d;
            count[b] += 1;
        }
    std::vector<SemivariogramBin> out;
    for (std::size_t b = 0; b < bin_count; ++b)
        if (count[b] > 0) {
            const double start = static_cast<double>(b) * w;
            out.push_back({start, w + start, (start + w + start) * 0.5,
                           sum[b] / static_cast<double>(count[b]), count[b]});
        }
    return out;
}

TEST(EmpiricalSemivariogram, ParallelBlocksGiveTheSequentialSumsBitForBit) {
    // Over four million pairs: several blocks, each folded in pair order.
    const std::size_t n = 3000;
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> u(-100.0, 100.0);
    std::vector<Point> p(n);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = {u(rng), u(rng)};
        v[i] = u(rng);
    }
    const auto got = empirical_semivariogram(p, v, 15, std::nullopt, 0.0, 1.0, std::nullopt);
    const auto want = sequential_bins(p, v, 15);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t b = 0; b < got.size(); ++b) {
        EXPECT_EQ(got[b].pair_count, want[b].pair_count);
        // EXPECT_EQ rather than a tolerance: any change in summation order would change the low
        // bits.
        EXPECT_EQ(got[b].semivariance, want[b].semivariance);
        EXPECT_EQ(got[b].lag_start, want[b].lag_start);
        EXPECT_EQ(got[b].lag_end, want[b].lag_end);
    }
}

TEST(EmpiricalSemivariogram, JsonKeysInFieldOrderAndNull) {
    const SemivariogramBin bins[] = {{0.0, 1.0, 0.5, std::numeric_limits<double>::infinity(), 3}};
    EXPECT_EQ(semivariogram_json({}), "[]");
    // Keys follow field order, whole numbers print with ".0", and the infinite semivariance prints
    // as null.
    EXPECT_EQ(semivariogram_json(bins),
              R"([{"lag_start":0.0,"lag_end":1.0,"lag_center":0.5,"semivariance":null,"pair_count":3}])");
}

TEST(VariogramFit, CoreAbsentBackendIsAutomaticAndJsonIsSorted) {
    const SemivariogramBin bins[] = {{0.0, 1.0, 0.0, 0.5, 3}};
    const double ranges[] = {1.0}, sills[] = {1.0}, nuggets[] = {0.0, 0.5, 0.5};
    // The candidate nugget 0.5 matches the bin's 0.5 with zero weighted SSE, and the repeated 0.5
    // still yields one result; with the second argument empty, the fit reports the exponential
    // kernel.
    const VariogramFit fit = fit_variogram_wls(bins, {}, ranges, sills, nuggets, std::nullopt);
    EXPECT_EQ(fit.nugget, 0.5);
    EXPECT_EQ(fit.weighted_sse, 0.0);
    // Keys come out in alphabetical order, not field order.
    EXPECT_EQ(variogram_fit_json(fit),
              R"({"kernel":"exponential","nugget":0.5,"range":1.0,"sill":1.0,"weighted_sse":0.0})");
}

TEST(DeterministicNeighbors, BruteForceAgreesWithNearestIndices) {
    std::mt19937_64 rng(8);
    // Integer coordinates on a 5×5 grid make many distance ties, so tie breaking is exercised.
    std::uniform_int_distribution<int> u(0, 4);
    std::vector<Point> coords(300), targets(40);
    for (auto& p : coords)
        p = {double(u(rng)), double(u(rng))};
    for (auto& p : targets)
        p = {double(u(rng)), double(u(rng))};
    const auto got = deterministic_neighbors(coords, targets, 9, std::nullopt);
    for (std::size_t t = 0; t < targets.size(); ++t) {
        std::vector<std::size_t> order(coords.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        auto d = [&](std::size_t i) {
            const double dx = coords[i][0] - targets[t][0], dy = coords[i][1] - targets[t][1];
            return dx * dx + dy * dy;
        };
        // stable_sort keeps index order among equal squared distances, so the reference breaks
        // ties by lower index.
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return d(a) < d(b); });
        order.resize(9);
        EXPECT_EQ(got[t], order);
    }
}

TEST(LaneDistances, ModesAndChecks) {
    const Lane a{0, 0, 0, 1}, b{0, 1, 0, 0};
    EXPECT_EQ(directional_lane_distance(a, b, LaneDistanceMode::Forward, 1, 1), 2.0);
    EXPECT_EQ(directional_lane_distance(a, b, LaneDistanceMode::Crossed, 1, 1), 0.0);
    EXPECT_EQ(directional_lane_distance(a, a, LaneDistanceMode::Crossed, 1, 2), 3.0);
    // Minimum matches the smaller of the Forward (2) and Crossed (0) results for the same pair.
    EXPECT_EQ(directional_lane_distance(a, b, LaneDistanceMode::Minimum, 1, 1), 0.0);
    // hypot does not overflow where the squares would
    const Lane far{0, 0, 0, 0}, far2{1e200, 1e200, 0, 0};
    EXPECT_DOUBLE_EQ(directional_lane_distance(far, far2, LaneDistanceMode::Forward, 1, 1),
                     std::sqrt(2.0) * 1e200);
    // Mode names are matched case-insensitively, and "MIN" is accepted, while "cross" is rejected.
    EXPECT_EQ(parse_lane_distance_mode("MIN"), LaneDistanceMode::Minimum);
    EXPECT_EQ(geostats_error([] { parse_lane_distance_mode("cross"); }),
              "invalid input: directional lane distance mode must be forward, crossed, or minimum");
    // An empty lane list yields an empty matrix even with negative numeric arguments.
    EXPECT_TRUE(directional_lane_distance_matrix({}, LaneDistanceMode::Forward, -1, -1).empty());
}

} // namespace
} // namespace zandrel::geostats

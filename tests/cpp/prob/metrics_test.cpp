/*
 * Tests the weighted probabilistic scores and the helpers under them. block_sum must give the same
 * bits whatever the TBB worker count, and saturating_workload must clamp its three-way product.
 * Each weighted metric is checked against hand-worked values and against the order in which it
 * reports bad input. The pinball loss resolves the backend before it looks at the weights, while
 * the coverage, width and Brier scores check the weights first. A "metal" request is compared with
 * "cpu": small inputs must match to the last bit, large ones within single-precision tolerance.
 * The last test covers the Values container's storage.
 */
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "core/booster/objective/interval_metrics.h"
#include "prob/dispatch.h"
#include "prob/metrics.h"
#include "prob/values.h"
#include "prob_test_support.h"

namespace zandrel::prob {
namespace {

using testing::error_text;
using testing::invalid;
using V = std::vector<double>;

// The whole text of the error for an unknown backend name, compared exactly rather than built with
// invalid().
constexpr const char* kUnknownGpu = "invalid input: unknown compute backend gpu; expected auto, cpu, cuda, "
                                    "directml, rocm (or hip), metal, or webgpu";

// Seeded mt19937_64, so every test sees the same uniform values in [low, high) on every run.
V random_values(std::size_t n, unsigned seed, double low = -3.0, double high = 3.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(low, high);
    V out(n);
    for (auto& v : out)
        v = u(rng);
    return out;
}

TEST(BlockSums, DoNotDependOnTheWorkerCount) {
    const V values = random_values(200000, 1, -1e6, 1e6);
    // block_sum takes a count and an index accessor; the lambda only reads the shared vector, so
    // it can be called from any worker.
    auto sum = [&] { return block_sum(values.size(), [&](std::size_t i) { return values[i]; }); };
    double one = 0.0, many = 0.0;
    // One arena with a single worker and one with eight; EXPECT_EQ is exact, so the partition and
    // the order of additions must not follow the scheduling.
    tbb::task_arena(1).execute([&] { one = sum(); });
    tbb::task_arena(8).execute([&] { many = sum(); });
    EXPECT_EQ(one, many);
    // The block order: per-block sequential partials added in order.
    double expected = 0.0;
    // 200000 is not a multiple of every block size; std::min cuts the last block short instead of
    // reading past the end.
    for (std::size_t b = 0; b < values.size(); b += kSumBlock) {
        double partial = 0.0;
        for (std::size_t i = b; i < std::min(values.size(), b + kSumBlock); ++i)
            partial += values[i];
        expected += partial;
    }
    // Exact equality with this loop pins block_sum to fixed-size blocks, each summed left to
    // right, with the partials added in block order.
    EXPECT_EQ(one, expected);
    // A count of zero returns 0.0.
    EXPECT_EQ(block_sum(0, [](std::size_t) { return 1.0; }), 0.0);
}

TEST(SaturatingWorkload, SaturatesWhenTheProductLeavesTheSignedRange) {
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    // 2·3·4 = 24. Then 2·2^62 = 2^63 still fits in 64 unsigned bits and comes back exact, while
    // 2·2^63 and 2·2^40·2^40 = 2^81 overflow and saturate to all ones.
    EXPECT_EQ(saturating_workload(2, 3, 4), 24u);
    EXPECT_EQ(saturating_workload(2, std::uint64_t{1} << 62, 1), std::uint64_t{1} << 63);
    EXPECT_EQ(saturating_workload(2, std::uint64_t{1} << 63, 1), kMax);
    EXPECT_EQ(saturating_workload(2, std::uint64_t{1} << 40, std::uint64_t{1} << 40), kMax);
    // A zero factor gives 0 even next to kMax, so a zero product takes precedence over the
    // overflow check.
    EXPECT_EQ(saturating_workload(2, 0, kMax), 0u);
}

TEST(WeightedPinballLoss, UnweightedCpuPathIsTheEngineRoutine) {
    const V actual = random_values(5000, 2), prediction = random_values(5000, 3);
    // With no backend and no weights the result must equal the core engine's mean pinball loss bit
    // for bit.
    EXPECT_EQ(weighted_pinball_loss(actual, prediction, 0.3, std::nullopt, std::nullopt),
              core::mean_pinball_loss(actual, prediction, 0.3));
}

TEST(WeightedPinballLoss, WorkedValuesAndWeights) {
    const V actual{1.0, 2.0}, prediction{1.5, 1.0};
    // Row 1 over-predicts by 0.5 and costs (1 − q)·0.5; row 2 under-predicts by 1 and costs q·1.
    // At q = 0.5 that is (0.25 + 0.5)/2 = 0.375, and at q = 0.9 it is (0.05 + 0.9)/2 = 0.475.
    EXPECT_DOUBLE_EQ(weighted_pinball_loss(actual, prediction, 0.5, "cpu", std::nullopt), 0.375);
    EXPECT_DOUBLE_EQ(weighted_pinball_loss(actual, prediction, 0.9, "cpu", std::nullopt), 0.475);
    // Weights (2, 0): the first row alone, 0.5 * 0.5 at q = 0.5 and 0.1 * 0.5 at q = 0.9.
    const V w{2.0, 0.0};
    EXPECT_DOUBLE_EQ(weighted_pinball_loss(actual, prediction, 0.5, "cpu", w), 0.25);
    EXPECT_DOUBLE_EQ(weighted_pinball_loss(actual, prediction, 0.9, "cpu", w), 0.05);
    const V negative_zero{-0.0, 1.0};
    // −0.0 counts as a nonnegative weight; only row 2 carries weight, so the loss is 0.5·1 = 0.5.
    EXPECT_DOUBLE_EQ(weighted_pinball_loss(actual, prediction, 0.5, "cpu", negative_zero), 0.5);
    // A positive subnormal level passes.
    EXPECT_NO_THROW(weighted_pinball_loss(actual, prediction, 5e-324, "cpu", std::nullopt));
}

// Each case is expected to report only the first failing check. Case two has both a NaN and a
// length mismatch, yet the finiteness message is expected, so values are checked before lengths.
// Zero, −0.0, one, NaN and infinity are all rejected as levels.
TEST(WeightedPinballLoss, ChecksInOrder) {
    const V a{1.0, 2.0}, p{1.0, 2.0};
    const V nan_short{NAN};
    const V bad_weights{-1.0, 1.0};
    struct Case {
        V actual, prediction;
        double q;
        std::optional<std::string> backend;
        std::optional<V> weights;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, {}, 0.5, {}, {}, invalid("actual and prediction must contain at least one value")},
        {{1.0, 2.0, 3.0}, nan_short, 0.5, {}, {}, invalid("prediction must contain only finite values")},
        {{1.0, 2.0, 3.0}, p, 0.5, {}, {}, invalid("actual and prediction must have the same length")},
        {a, p, 0.0, {}, {}, invalid("quantile must be finite and strictly between zero and one")},
        {a, p, -0.0, {}, {}, invalid("quantile must be finite and strictly between zero and one")},
        {a, p, 1.0, {}, {}, invalid("quantile must be finite and strictly between zero and one")},
        {a, p, NAN, {}, {}, invalid("quantile must be finite and strictly between zero and one")},
        {a, p, INFINITY, {}, {}, invalid("quantile must be finite and strictly between zero and one")},
        // The backend is resolved before the weights are looked at.
        {a, p, 0.5, "gpu", bad_weights, kUnknownGpu},
        {a, p, 0.5, "cpu", bad_weights, invalid("sample_weight must be nonnegative")},
        {a, p, 0.5, "cpu", V{0.0, 0.0}, invalid("sample_weight must contain at least one positive value")},
        {a, p, 0.5, "cpu", V{1.0}, invalid("actual and sample_weight must have the same length")},
        {a, p, 0.5, "cpu", V{1.0, NAN}, invalid("sample_weight must contain only finite values")},
    };
    for (const Case& c : cases) {
        // The string_view borrows from c.backend, which lives in cases for the whole loop, so the
        // view is valid through the call.
        const std::optional<std::string_view> backend =
            c.backend ? std::optional<std::string_view>(*c.backend) : std::nullopt;
        const Weights w = c.weights ? Weights(*c.weights) : std::nullopt;
        EXPECT_EQ(error_text([&] { weighted_pinball_loss(c.actual, c.prediction, c.q, backend, w); }),
                  c.message)
            << c.message;
    }
}

TEST(WeightedMetrics, OtherScoresCheckWeightsBeforeTheBackend) {
    const V a{1.0, 2.0}, lower{0.0, 1.0}, upper{2.0, 3.0}, bad{-1.0, 1.0};
    const std::string negative = invalid("sample_weight must be nonnegative");
    // With a bad backend and negative weights, these three scores report the weights. This is the
    // reverse of the pinball order checked above.
    EXPECT_EQ(error_text([&] { weighted_interval_coverage(a, lower, upper, "gpu", bad); }), negative);
    EXPECT_EQ(error_text([&] { weighted_mean_interval_width(lower, upper, "gpu", bad); }), negative);
    EXPECT_EQ(error_text([&] { weighted_brier_score(V{0.0, 1.0}, V{0.5, 0.5}, "gpu", bad); }), negative);
    // With no weights, the same call reaches backend resolution and fails there.
    EXPECT_EQ(error_text([&] { weighted_interval_coverage(a, lower, upper, "gpu", std::nullopt); }),
              kUnknownGpu);
    // A weight-length mismatch names the first input of each score: lower for the width, targets
    // for Brier.
    EXPECT_EQ(error_text([&] { weighted_mean_interval_width(lower, upper, "gpu", V{1.0}); }),
              invalid("lower and sample_weight must have the same length"));
    EXPECT_EQ(error_text([&] {
                  weighted_brier_score(V{0.0, 1.0}, V{0.5, 0.5}, "cpu", V{1.0});
              }),
              invalid("targets and sample_weight must have the same length"));
}

TEST(WeightedMetrics, IntervalAndBrierChecks) {
    const std::string order = invalid("lower bounds must be less than or equal to upper bounds");
    // The bounds are out of order (2 > 1), and both interval scores share the same ordering
    // message.
    EXPECT_EQ(error_text([&] { weighted_interval_coverage(V{1.0}, V{2.0}, V{1.0}, "cpu", std::nullopt); }),
              order);
    EXPECT_EQ(error_text([&] { weighted_mean_interval_width(V{2.0}, V{1.0}, "cpu", std::nullopt); }), order);
    EXPECT_EQ(error_text([&] {
                  weighted_interval_coverage(V{1.0}, V{0.0, 1.0}, V{1.0}, "cpu", std::nullopt);
              }),
              invalid("actual and lower must have the same length"));
    EXPECT_EQ(error_text([&] { weighted_interval_coverage(V{1.0}, V{0.0}, V{}, "cpu", std::nullopt); }),
              invalid("actual and upper must have the same length"));
    EXPECT_EQ(error_text([&] { weighted_brier_score(V{0.5}, V{2.0}, "cpu", std::nullopt); }),
              invalid("targets must contain only zero and one"));
    EXPECT_EQ(error_text([&] { weighted_brier_score(V{1.0}, V{1.5}, "cpu", std::nullopt); }),
              invalid("probabilities must be between zero and one"));
    // A target of −0.0 is accepted as zero; perfect probabilities score 0.
    EXPECT_DOUBLE_EQ(weighted_brier_score(V{-0.0, 1.0}, V{0.0, 1.0}, "cpu", std::nullopt), 0.0);
    // Bounds are inclusive; a zero-width interval holds an equal observation.
    EXPECT_DOUBLE_EQ(
        weighted_interval_coverage(V{1.0, 2.0, 5.0}, V{1.0, 0.0, 5.0}, V{3.0, 2.0, 5.0}, "cpu", std::nullopt),
        1.0);
    // Row 1: 1 lies in [0, 2], width 2, weight 1. Row 2: 9 lies outside [1, 5], width 4, weight 3.
    // Coverage is 1/4, and the width is (2 + 12)/4.
    const auto [coverage, width] =
        weighted_interval_metrics(V{1.0, 9.0}, V{0.0, 1.0}, V{2.0, 5.0}, "cpu", V{1.0, 3.0});
    EXPECT_DOUBLE_EQ(coverage, 0.25);
    EXPECT_DOUBLE_EQ(width, (2.0 + 3.0 * 4.0) / 4.0);
}

// The accelerated path runs only from 16384 units of work on a non-CPU backend: pinball and Brier count two
// per row, the interval metrics four.
TEST(WeightedMetrics, AcceleratedPathAgreesInSinglePrecision) {
    // Interval scores count four units per row, so 4096 rows reach 16384 while 4095 do not.
    // Pinball and Brier count two per row, so among these sizes only 20000 takes the accelerated
    // path for them.
    for (std::size_t n : {std::size_t{100}, std::size_t{4095}, std::size_t{4096}, std::size_t{20000}}) {
        const V a = random_values(n, 4), p = random_values(n, 5), w = random_values(n, 6, 0.0, 2.0);
        V lower(n), upper(n), targets(n), probabilities(n);
        for (std::size_t i = 0; i < n; ++i) {
            lower[i] = std::min(a[i], p[i]) - 0.1;
            // Every third interval shrinks by 0.2, so some observations fall outside; the clamp
            // below keeps lower ≤ upper so the ordering check never fires.
            upper[i] = std::max(a[i], p[i]) + (i % 3 == 0 ? -0.2 : 0.2);
            if (upper[i] < lower[i]) upper[i] = lower[i];
            targets[i] = i % 2 == 0 ? 1.0 : 0.0;
            // Maps the [−3, 3) predictions onto [0, 1) as valid probabilities.
            probabilities[i] = (p[i] + 3.0) / 6.0;
        }
        auto close = [&](double on_metal, double on_cpu) {
            // Relative tolerance of 1e-5, floored at an absolute 1e-5 for results near zero.
            EXPECT_NEAR(on_metal, on_cpu, 1e-5 * std::max(1.0, std::abs(on_cpu))) << n;
        };
        close(weighted_pinball_loss(a, p, 0.7, "metal", w), weighted_pinball_loss(a, p, 0.7, "cpu", w));
        close(weighted_pinball_loss(a, p, 0.7, "metal", std::nullopt),
              weighted_pinball_loss(a, p, 0.7, "cpu", std::nullopt));
        close(weighted_interval_coverage(a, lower, upper, "metal", w),
              weighted_interval_coverage(a, lower, upper, "cpu", w));
        close(weighted_mean_interval_width(lower, upper, "metal", std::nullopt),
              weighted_mean_interval_width(lower, upper, "cpu", std::nullopt));
        close(weighted_brier_score(targets, probabilities, "metal", w),
              weighted_brier_score(targets, probabilities, "cpu", w));
    }
}

TEST(WeightedMetrics, SmallWorkStaysOnTheCpuWhateverTheBackend) {
    // Below the threshold the metal request gives the CPU's double-precision result to the last bit.
    const V a = random_values(4095, 7), p = random_values(4095, 8);
    // 4095 rows are 8190 pinball units, below the threshold, so the metal request must return the
    // CPU bits exactly.
    EXPECT_EQ(weighted_pinball_loss(a, p, 0.4, "metal", std::nullopt),
              weighted_pinball_loss(a, p, 0.4, "cpu", std::nullopt));
    V lower(a), upper(a);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Widths differ from one another only by steps of 1e-9, a difference that single precision
        // rounds differently from double.
        lower[i] = a[i] - 1e-9 * i;
        upper[i] = a[i] + 1e-3;
    }
    // 4·4095 = 16380 units, still below 16384, so the results are identical.
    EXPECT_EQ(weighted_mean_interval_width(lower, upper, "metal", std::nullopt),
              weighted_mean_interval_width(lower, upper, "cpu", std::nullopt));
    // One row more reaches the threshold, and the single-precision differences show.
    lower.push_back(0.5 - 1e-9);
    upper.push_back(0.5);
    // The extra row makes 4·4096 = 16384 units; EXPECT_NE relies on the single-precision sum of
    // these tiny width differences differing from the double one.
    EXPECT_NE(weighted_mean_interval_width(lower, upper, "metal", std::nullopt),
              weighted_mean_interval_width(lower, upper, "cpu", std::nullopt));
}

} // namespace
} // namespace zandrel::prob

namespace zandrel::prob {
namespace {

// Checks that a large Values buffer lands on a 2 MiB boundary and that copying and appending keep
// the contents.
TEST(Values, LargeListsKeepTheirContentsOnAlignedStorage) {
    Values small{1.0, 2.0};
    Values large;
    large.resize(std::size_t{1} << 20); // 8 MiB: placed on huge pages
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<double>(i);
    // 1 << 21 is 2 MiB; the data pointer must be a multiple of it.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.data()) % (std::size_t{1} << 21), 0u);
    Values copy = large;
    // Appending the two small values after the copied million must keep both the old contents and
    // the new tail.
    copy.insert(copy.end(), small.begin(), small.end());
    ASSERT_EQ(copy.size(), large.size() + 2);
    EXPECT_EQ(copy[12345], 12345.0);
    EXPECT_EQ(copy.back(), 2.0);
    // Asking for more than max_size throws std::length_error, as std::vector does.
    EXPECT_THROW(large.reserve(large.max_size() + 1), std::length_error);
}

} // namespace
} // namespace zandrel::prob

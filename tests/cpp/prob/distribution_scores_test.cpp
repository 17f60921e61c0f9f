/*
 * Tests forecast scores over quantile and interval predictions: crps_approximation averages twice
 * the pinball loss over every row and level, weighted_interval_score combines the median error
 * with interval scores, and pit_histogram bins each observation by the level of the quantiles at
 * or below it. Each score runs on the CPU in double precision or on the metal backend, whose
 * results must agree within single-precision tolerance. crps_approximation and pit_histogram share
 * their input checks and report the same first failure.
 */
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/booster/objective/interval_metrics.h"
#include "prob/distribution_scores.h"
#include "prob/pit.h"
#include "prob_test_support.h"

namespace zandrel::prob {
namespace {

using testing::error_text;
using testing::invalid;
using testing::rows_of;
using V = std::vector<double>;

// Observations, their quantile levels and one sorted row of predicted quantiles per observation.
struct Forecast {
    V actual, levels;
    PredictionRows rows;
};

Forecast random_forecast(std::size_t n, std::size_t m, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    Forecast f;
    for (std::size_t j = 0; j < m; ++j)
        f.levels.push_back((j + 1.0) / (m + 1.0));
    for (std::size_t i = 0; i < n; ++i) {
        f.actual.push_back(noise(rng));
        V row;
        for (std::size_t j = 0; j < m; ++j)
            row.push_back(f.actual.back() + noise(rng));
        std::sort(row.begin(), row.end());
        f.rows.push_row(row);
    }
    return f;
}

TEST(CrpsApproximation, WorkedRowAndEmptyLevels) {
    // Pinball losses 0.1 at level 0.1 (1 below 2), 0 at the median and 0.1 at level 0.9 (3 above
    // 2) sum to 0.2; doubled and averaged over the three levels, 0.4 / 3.
    EXPECT_DOUBLE_EQ(crps_approximation(V{2.0}, V{0.1, 0.5, 0.9}, rows_of({{1.0, 2.0, 3.0}}), "cpu"),
                     2.0 * 0.2 / 3.0);
    // No levels: 0 / 0, returned as a success.
    EXPECT_TRUE(std::isnan(crps_approximation(V{1.0, 2.0}, V{}, rows_of({{}, {}}), "cpu")));
    EXPECT_TRUE(std::isnan(crps_approximation(V{1.0, 2.0}, V{}, rows_of({{}, {}}), "metal")));
}

TEST(CrpsApproximation, CpuPathIsTheRunningTotalOfEnginePinballLosses) {
    const Forecast f = random_forecast(700, 5, 11);
    double total = 0.0;
    for (std::size_t i = 0; i < f.actual.size(); ++i)
        for (std::size_t j = 0; j < f.levels.size(); ++j)
            total += 2.0 * core::mean_pinball_loss(V{f.actual[i]}, V{f.rows.row(i)[j]}, f.levels[j]);
    // 700 rows times 5 levels give 3500 terms; exact equality holds only if the CPU path sums the
    // same terms in the same order, and an absent backend takes that path.
    EXPECT_EQ(crps_approximation(f.actual, f.levels, f.rows, std::nullopt), total / 3500.0);
}

TEST(CrpsApproximation, AcceleratedPathAgreesInSinglePrecision) {
    const Forecast f = random_forecast(3000, 9, 12); // 2 * 27000 units of work
    const double cpu = crps_approximation(f.actual, f.levels, f.rows, "cpu");
    const double metal = crps_approximation(f.actual, f.levels, f.rows, "metal");
    // The two results must not be identical but must agree to a relative 1e-5.
    EXPECT_NE(cpu, metal);
    EXPECT_NEAR(metal, cpu, 1e-5 * cpu);
}

TEST(QuantileForecast, ChecksInOrder) {
    struct Case {
        V actual, levels;
        std::vector<V> rows;
        std::string message;
    };
    // Every case passes the unknown backend gpu, which is never reached: the forecast checks come
    // first, in the order empty actual, row count, level range, row length, finite predictions,
    // finite actual.
    const std::vector<Case> cases = {
        {{}, {0.5}, {}, invalid("actual must contain at least one value")},
        {{1.0, 2.0, 3.0},
         {0.5},
         {{1.0}, {1.0}},
         invalid("actual and predictions must have the same row count")},
        {{1.0}, {0.5, 1.0}, {{1.0}}, invalid("alpha must be finite and in (0, 1)")},
        {{1.0}, {0.0}, {{1.0}}, invalid("alpha must be finite and in (0, 1)")},
        // A short row is reported before a NaN in a later row or in actual.
        {{NAN, 1.0}, {0.5}, {{}, {NAN}}, invalid("each prediction row must match quantiles length")},
        {{NAN, 1.0}, {0.5}, {{1.0}, {NAN}}, invalid("prediction row must contain only finite values")},
        {{NAN, 1.0}, {0.5}, {{1.0}, {2.0}}, invalid("actual must contain only finite values")},
    };
    for (const Case& c : cases) {
        const PredictionRows rows = rows_of(c.rows);
        EXPECT_EQ(error_text([&] { crps_approximation(c.actual, c.levels, rows, "gpu"); }), c.message);
        EXPECT_EQ(error_text([&] { pit_histogram(c.actual, c.levels, rows, 0, "gpu"); }), c.message);
    }
    // Bins are looked at after the forecast, the backend after the bins.
    EXPECT_EQ(error_text([&] { pit_histogram(V{1.0}, V{0.5}, rows_of({{1.0}}), 0, "gpu"); }),
              invalid("bins must be positive"));
    // With one valid bin the unknown backend is finally reported; only the message prefix is
    // fixed.
    EXPECT_EQ(error_text([&] {
                  pit_histogram(V{1.0}, V{0.5}, rows_of({{1.0}}), 1, "gpu");
              }).rfind("invalid input: unknown compute backend gpu", 0),
              0u);
}

TEST(WeightedIntervalScore, WorkedValues) {
    // One alpha 0.2 interval of width 2 holding every observation at its median: (0.1 * 2) / 0.6.
    const V y{1.0, 2.0, 3.0};
    // The fields are the alpha, then the lower and upper bounds per observation.
    const CentralInterval inside{0.2, {0.0, 1.0, 2.0}, {2.0, 3.0, 4.0}};
    EXPECT_NEAR(weighted_interval_score(y, y, std::span(&inside, 1), "cpu"), 1.0 / 3.0, 1e-15);
    // An observation 1 below the lower bound adds 2 / 0.2 = 10 to its interval score.
    const CentralInterval below{0.2, {2.0}, {4.0}};
    EXPECT_DOUBLE_EQ(weighted_interval_score(V{1.0}, V{1.0}, std::span(&below, 1), "cpu"), 0.1 * 12.0 / 0.6);
    // Alpha 0.5, all inside: (½ Σ|y − m| + ¼ Σ(u − l)) / (0.75 n).
    const V m{1.5, 2.0, 2.0};
    const CentralInterval half{0.5, {0.0, 0.0, 0.0}, {3.0, 4.0, 5.0}};
    EXPECT_DOUBLE_EQ(weighted_interval_score(y, m, std::span(&half, 1), "cpu"),
                     (0.5 * 1.5 + 0.25 * 12.0) / (0.75 * 3.0));
    // Two intervals: the normaliser is ½ + Σ α/2, not K + ½.
    const std::vector<CentralInterval> two{{0.2, {0.0}, {1.0}}, {0.6, {2.0}, {3.0}}};
    // 1.5 lies 0.5 above the first interval and 0.5 below the second; each interval score is its
    // width 1 plus 2 / alpha times the miss.
    const double is_a = 1.0 + 10.0 * 0.5, is_b = 1.0 + (2.0 / 0.6) * 0.5;
    EXPECT_DOUBLE_EQ(weighted_interval_score(V{1.5}, V{1.0}, two, "cpu"),
                     (0.5 * 0.5 + 0.1 * is_a + 0.3 * is_b) / (0.5 + 0.1 + 0.3));
}

TEST(WeightedIntervalScore, ChecksEveryIntervalBeforeTheBackend) {
    const V y{1.0, 2.0};
    const std::vector<CentralInterval> bad_second{{0.2, {0.0, 0.0}, {3.0, 3.0}},
                                                  {0.2, {0.0, 5.0}, {3.0, 3.0}}};
    // The second interval crosses its bounds in row 1 and is still caught, so every interval is
    // checked.
    EXPECT_EQ(error_text([&] { weighted_interval_score(y, y, bad_second, "gpu"); }),
              invalid("lower bounds must be less than or equal to upper bounds"));
    const std::vector<CentralInterval> zero_alpha{{0.0, {0.0, 0.0}, {3.0, 3.0}}};
    EXPECT_EQ(error_text([&] { weighted_interval_score(y, y, zero_alpha, "gpu"); }),
              invalid("alpha must be finite and in (0, 1)"));
    const std::vector<CentralInterval> short_upper{{0.5, {0.0, 0.0}, {3.0}}};
    EXPECT_EQ(error_text([&] { weighted_interval_score(y, y, short_upper, "gpu"); }),
              invalid("actual and upper must have the same length"));
    // With no intervals the median length is reported first, so it is checked before the interval
    // count.
    EXPECT_EQ(error_text([&] { weighted_interval_score(y, V{1.0}, {}, "gpu"); }),
              invalid("actual and median must have the same length"));
    EXPECT_EQ(error_text([&] { weighted_interval_score(y, y, {}, "gpu"); }),
              invalid("intervals must contain at least one central interval"));
}

TEST(WeightedIntervalScore, AcceleratedPathAgreesInSinglePrecision) {
    std::mt19937_64 rng(13);
    std::normal_distribution<double> noise(0.0, 1.0);
    const std::size_t n = 3000; // 2 * n * 5 units of work
    V y(n), m(n);
    // Bounds are filled below: a symmetric alpha 0.2 interval of half-width 1.3 and an asymmetric
    // alpha 0.5 interval from 0.7 below to 0.6 above the median.
    std::vector<CentralInterval> intervals{{0.2, Values(n), Values(n)}, {0.5, Values(n), Values(n)}};
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = noise(rng);
        m[i] = y[i] + 0.3 * noise(rng);
        intervals[0].lower[i] = m[i] - 1.3;
        intervals[0].upper[i] = m[i] + 1.3;
        intervals[1].lower[i] = m[i] - 0.7;
        intervals[1].upper[i] = m[i] + 0.6;
    }
    const double cpu = weighted_interval_score(y, m, intervals, "cpu");
    EXPECT_NEAR(weighted_interval_score(y, m, intervals, "metal"), cpu, 1e-5 * cpu);
}

TEST(PitHistogram, WorkedCases) {
    const auto rows3 = rows_of({{1.0, 2.0, 3.0}, {1.0, 2.0, 3.0}, {1.0, 2.0, 3.0}});
    for (const char* backend : {"cpu", "metal"}) {
        // Quantiles 1, 2, 3 at levels 0.25, 0.5, 0.75: 0.5 lies below all (PIT 0), 1.5 has only
        // the first at or below it (PIT 0.25) and 3.0 reaches the third (PIT 0.75), so two bins of
        // width 0.5 count 2 and 1.
        const PitHistogram h = pit_histogram(V{0.5, 1.5, 3.0}, V{0.25, 0.5, 0.75}, rows3, 2, backend);
        EXPECT_EQ(h.edges, (V{0.0, 0.5, 1.0}));
        EXPECT_EQ(h.counts, (std::vector<std::uint64_t>{2, 1}));
        EXPECT_EQ(serialize(h), R"({"edges":[0.0,0.5,1.0],"counts":[2,1]})");
    }
    // Between the second and third quantiles: PIT 0.5, bin 2 of 4.
    EXPECT_EQ(pit_histogram(V{2.5}, V{0.25, 0.5, 0.75}, rows_of({{1.0, 2.0, 3.0}}), 4, "cpu").counts,
              (std::vector<std::uint64_t>{0, 0, 1, 0}));
    // At or above every quantile with levels ending at 0.9: bin 9 of 10.
    EXPECT_EQ(pit_histogram(V{7.0}, V{0.1, 0.9}, rows_of({{1.0, 7.0}}), 10, "cpu").counts[9], 1u);
    // Not increasing: the scan stops at the first quantile above the observation.
    EXPECT_EQ(pit_histogram(V{2.0}, V{0.2, 0.5, 0.8}, rows_of({{1.0, 3.0, 1.5}}), 10, "cpu").counts[2], 1u);
    // The largest level below one stays inside the last bin.
    EXPECT_EQ(pit_histogram(V{2.0}, V{0.9999999999999999}, rows_of({{1.0}}), 3, "cpu").counts,
              (std::vector<std::uint64_t>{0, 0, 1}));
    // No levels: every row in bin 0.
    EXPECT_EQ(pit_histogram(V{1.0, 2.0}, V{}, rows_of({{}, {}}), 3, "metal").counts,
              (std::vector<std::uint64_t>{2, 0, 0}));
    // With one bin, edges 0 and 1 hold every row, here PIT 0 and PIT 0.5.
    const PitHistogram one = pit_histogram(V{1.0, 5.0}, V{0.5}, rows_of({{2.0}, {2.0}}), 1, "cpu");
    EXPECT_EQ(one.edges, (V{0.0, 1.0}));
    EXPECT_EQ(one.counts, (std::vector<std::uint64_t>{2}));
}

TEST(PitHistogram, AcceleratedPathMatchesAwayFromTies) {
    const Forecast f = random_forecast(4000, 9, 14);
    const PitHistogram cpu = pit_histogram(f.actual, f.levels, f.rows, 10, "cpu");
    const PitHistogram metal = pit_histogram(f.actual, f.levels, f.rows, 10, "metal");
    std::uint64_t total = 0, moved = 0;
    for (std::size_t b = 0; b < 10; ++b) {
        total += metal.counts[b];
        // moved sums only the bins that lost rows from CPU to metal, so each displaced row counts
        // once.
        moved += cpu.counts[b] > metal.counts[b] ? cpu.counts[b] - metal.counts[b] : 0;
    }
    // The accelerated path must still place all 4000 rows.
    EXPECT_EQ(total, 4000u);
    EXPECT_LE(moved, 2u); // only observations within single-precision rounding of a quantile may move
}

} // namespace
} // namespace zandrel::prob

#include "core/booster/fit/fit_context.h"
#include "core/booster/fit/key_order.h"
#include "core/data/matrix.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using Keys = std::vector<std::int64_t>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// IEEE total order on values: -0 before +0.
bool total_less(double a, double b) {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
}

// The edge rules over the fully sorted finite values, written out plainly.
V reference_edges(const V& values, std::uint64_t bins) {
    V s;
    for (double v : values)
        if (std::isfinite(v)) s.push_back(v);
    std::sort(s.begin(), s.end(), total_less);
    const std::size_t n = s.size();
    V edges;
    if (bins < 2 || n < 2) return edges;
    V firsts; // the first member of every run of equal values
    for (std::size_t i = 0; i < n; ++i)
        if (i == 0 || !(s[i - 1] == s[i])) firsts.push_back(s[i]);
    const std::size_t d = firsts.size();
    bool integral = true;
    for (double v : s)
        integral = integral && std::fabs(v - std::trunc(v)) < 1e-12;
    if (d <= bins) {
        for (std::size_t i = 1; i < d; ++i) {
            const double mid = (firsts[i - 1] + firsts[i]) * 0.5;
            if (std::isfinite(mid)) edges.push_back(mid);
        }
    } else if (10 * d <= n || integral) {
        const double lo = s.front(), hi = s.back();
        const double scale = static_cast<double>(bins) / (hi - lo);
        for (std::uint64_t k = 1; k < bins; ++k) {
            const double e = static_cast<double>(k) / scale + lo;
            if (e < hi) edges.push_back(e);
        }
    } else {
        for (std::uint64_t k = 1; k < bins; ++k) {
            std::size_t p = std::clamp<std::size_t>(static_cast<std::size_t>(k * n / bins), 1, n - 1);
            while (p < n && s[p - 1] == s[p])
                ++p;
            if (p >= n) break;
            const double e = (s[p - 1] + s[p]) * 0.5;
            if (edges.empty() || e > edges.back()) edges.push_back(e);
        }
    }
    return edges;
}

// Edges compared bit for bit, so a zero's sign or a last-place difference shows.
void expect_same_edges(const V& got, const V& want, const std::string& where) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
            << where << ", edge " << i << ": " << got[i] << " vs " << want[i];
}

struct Fixture {
    std::string name;
    V values;
};

// Columns of every shape the rules and the partial sort meet, most of them larger than the comparison-sort
// threshold (4096 values) so that the bucketed order is what answers.
std::vector<Fixture> fixtures() {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Fixture> out;
    const auto add = [&](std::string name, std::size_t n, auto value) {
        V v(n);
        for (std::size_t i = 0; i < n; ++i)
            v[i] = value(i);
        out.push_back({std::move(name), std::move(v)});
    };
    for (std::size_t n : {std::size_t{5}, std::size_t{600}, std::size_t{4095}, std::size_t{4096},
                          std::size_t{4097}, std::size_t{8191}, std::size_t{8192}, std::size_t{40000}}) {
        const std::string at = " n=" + std::to_string(n);
        add("uniform" + at, n, [&](std::size_t) { return unit(rng); });
        add("both signs with zeros" + at, n, [&](std::size_t i) {
            return i % 7 == 0 ? (i % 2 ? -0.0 : 0.0) : (unit(rng) - 0.5) * std::exp(30.0 * unit(rng) - 15.0);
        });
        // Each value four times: ties at nearly every quantile position, runs ending at bucket ends.
        add("runs of four" + at, n, [&](std::size_t i) { return static_cast<double>(i / 4) * 0.37 + 0.01; });
        // Runs of 3 to 12 equal values: more than a tenth distinct, every position in or next to a run.
        add("uneven runs" + at, n,
            [&](std::size_t i) { return std::floor(static_cast<double>(i) / (3 + i % 10)) + 0.5; });
    }
    const std::size_t n = 30000;
    add("one value", n, [](std::size_t) { return 2.5; });
    add("zeros of both signs only", n, [](std::size_t i) { return i % 3 ? 0.0 : -0.0; });
    // Half the values zeros of both signs: the run of zeros spans the keys -1 and 0 and many positions.
    add("half zeros", n, [&](std::size_t i) { return i % 2 ? (i % 4 == 1 ? -0.0 : 0.0) : unit(rng) - 0.3; });
    add("subnormals", n,
        [&](std::size_t i) { return kTiny * static_cast<double>(i % 9000) * (i % 2 ? 1 : -1); });
    add("subnormals and normals", n,
        [&](std::size_t i) { return i % 2 ? kTiny * static_cast<double>(i) : unit(rng); });
    add("non-finite mixed in", n, [&](std::size_t i) {
        return i % 5 == 0 ? kInf : i % 5 == 1 ? -kInf : i % 5 == 2 ? std::nan("") : unit(rng) * 100.0;
    });
    // Midpoints and widths that overflow.
    add("extremes", n, [&](std::size_t i) {
        return i % 3 == 0 ? std::numeric_limits<double>::max() * (1.0 - unit(rng) * 1e-3)
                          : -std::numeric_limits<double>::max() * (1.0 - unit(rng) * 1e-3);
    });
    // A tight cluster and one far value: nearly every key in one bucket, sorted by radix passes.
    add("cluster and outlier", n, [&](std::size_t i) { return i == 17 ? 1e300 : 1000.0 + unit(rng) * 1e-9; });
    // The same with runs of about six equal values: ties at positions deep inside the cluster's sub-ranges.
    add("tied cluster and outlier", n,
        [&](std::size_t i) { return i == 17 ? -1e300 : 1000.0 + std::floor(unit(rng) * 5000.0) * 1e-12; });
    std::normal_distribution<double> normal;
    add("normal", n, [&](std::size_t) { return normal(rng); });
    add("integral", n, [&](std::size_t) { return std::floor(unit(rng) * 1e6); });
    add("integral few", n, [&](std::size_t i) { return static_cast<double>(i % 300); });
    // Distinct counts at the bounds the rules compare with: the bins (512 below) and a tenth of the values.
    add("512 distinct", n, [](std::size_t i) { return static_cast<double>(i % 512) * 0.75 + 0.1; });
    add("513 distinct", n, [](std::size_t i) { return static_cast<double>(i % 513) * 0.75 + 0.1; });
    add("a tenth distinct", n, [](std::size_t i) { return static_cast<double>(i % 3000) * 0.75 + 0.1; });
    add("a tenth distinct and one", n,
        [](std::size_t i) { return static_cast<double>(i % 3001) * 0.75 + 0.1; });
    return out;
}

TEST(BinEdges, EqualTheRulesOverTheFullySortedValues) {
    for (const Fixture& f : fixtures())
        for (std::uint64_t bins : {2u, 3u, 64u, 255u, 512u, 1024u}) {
            const std::string where = f.name + ", " + std::to_string(bins) + " bins";
            expect_same_edges(histogram_bin_edges(f.values, bins), reference_edges(f.values, bins), where);
        }
}

// The matrix path reads columns in groups whose width follows the worker count: every column, whatever
// its group, gets the edges of its own finite values and the codes bin_code gives them.
TEST(BinEdges, MatrixColumnsGetTheirEdgesAndCodesAtEveryWorkerCount) {
    std::vector<Fixture> columns;
    for (Fixture& f : fixtures())
        if (f.values.size() == 8192) columns.push_back(std::move(f));
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    while (columns.size() < 19) {
        V v(8192);
        for (double& x : v)
            x = unit(rng) * static_cast<double>(columns.size());
        columns.push_back({"uniform " + std::to_string(columns.size()), std::move(v)});
    }
    const std::size_t n = 8192, cols = columns.size();
    std::vector<double> flat(n * cols);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t j = 0; j < cols; ++j)
            flat[r * cols + j] = columns[j].values[r];
    const FeatureMatrix m = FeatureMatrix::from_flat(n, cols, std::move(flat));
    for (std::uint64_t bins : {64u, 512u})
        for (int workers : {1, 2, 8}) {
            tbb::task_arena arena(workers);
            const std::vector<SplitterKind> splitters = {SplitterKind::axis_histogram(bins)};
            const FitContext ctx = arena.execute([&] { return FitContext::build(m, splitters); });
            for (std::size_t j = 0; j < cols; ++j) {
                const std::string where = columns[j].name + ", " + std::to_string(bins) + " bins, " +
                                          std::to_string(workers) + " workers";
                const V want = reference_edges(columns[j].values, bins);
                ASSERT_EQ(ctx.column_bins[j].has_value(), !want.empty()) << where;
                if (want.empty()) continue;
                expect_same_edges(ctx.column_bins[j]->edges, want, where);
                expect_same_edges(column_bin_edges(m, j, bins), want, where + ", one column");
                const ColumnCodes codes = ctx.column_codes(j);
                for (std::size_t r = 0; r < n; ++r)
                    ASSERT_EQ(codes[r], bin_code(columns[j].values[r], want)) << where << ", row " << r;
            }
        }
}

TEST(KeyOrder, CountsDistinctValuesUpToTheLimit) {
    MappedVector<std::int64_t> table;
    const auto keys = [](const V& v) {
        Keys k;
        for (double x : v)
            k.push_back(total_order_key(x));
        return k;
    };
    // -0 and +0 are one value; repeats count once.
    const Keys mixed = keys({3.0, -0.0, 0.0, 3.0, -1.5, 0.0, 7.0, -1.5});
    EXPECT_EQ(count_distinct(mixed, 10, table), 4u);
    EXPECT_EQ(distinct_values(table), (V{-1.5, 0.0, 3.0, 7.0}));
    EXPECT_FALSE(std::signbit(distinct_values(table)[1]));
    EXPECT_EQ(count_distinct(mixed, 4, table), 4u);
    EXPECT_EQ(count_distinct(mixed, 3, table), 4u); // more than 3
    EXPECT_EQ(count_distinct(mixed, 0, table), 1u);
    EXPECT_EQ(count_distinct(Keys{}, 5, table), 0u);
    // Many values differing only in their high bits, as integral doubles do.
    V ints;
    for (int i = 0; i < 5000; ++i)
        ints.push_back(static_cast<double>(i % 2500) * 1024.0);
    EXPECT_EQ(count_distinct(keys(ints), 5000, table), 2500u);
    EXPECT_EQ(count_distinct(keys(ints), 2499, table), 2500u);
}

// Whatever positions were readied, every position reads as the fully sorted keys have it: readied ones
// from their sorted buckets, any other by sorting everything once.
TEST(KeyOrder, ReadsEveryPositionAsTheSortedKeys) {
    std::mt19937_64 rng(3);
    struct Case {
        std::string name;
        Keys keys;
    };
    std::vector<Case> cases;
    for (std::size_t n : {std::size_t{100}, std::size_t{4096}, std::size_t{50000}}) {
        Keys spread(n), narrow(n), signs(n);
        for (std::size_t i = 0; i < n; ++i) {
            spread[i] = static_cast<std::int64_t>(rng());
            narrow[i] = 1000 + static_cast<std::int64_t>(rng() % 64);
            signs[i] = static_cast<std::int64_t>(rng() % 2001) - 1000;
        }
        cases.push_back({"spread " + std::to_string(n), spread});
        cases.push_back({"narrow " + std::to_string(n), narrow});
        cases.push_back({"signs " + std::to_string(n), signs});
    }
    // Nearly every key in one narrow cluster far from a few others: buckets of thousands, settled only
    // around the positions asked for, the rest left in any order.
    Keys cluster(60000);
    for (std::size_t i = 0; i < cluster.size(); ++i)
        cluster[i] = i % 1000 == 0 ? static_cast<std::int64_t>(rng() >> 2) * (i % 2000 ? 1 : -1)
                                   : (std::int64_t{1} << 40) + static_cast<std::int64_t>(rng() % (1u << 30));
    cases.push_back({"cluster", cluster});
    Keys extremes = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    for (std::size_t i = 0; i < 6000; ++i)
        extremes.push_back(static_cast<std::int64_t>(rng()) >> (i % 60));
    cases.push_back({"full range", extremes});
    for (const Case& c : cases) {
        Keys sorted = c.keys;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        for (int layout = 0; layout < 4; ++layout) {
            // Readied: a dense spread of positions; none; the two ends; a few, leaving most sub-ranges of
            // a large bucket unsorted.
            std::vector<std::size_t> positions;
            const std::size_t step = layout == 0 ? 97 : n / 37 + 1;
            if (layout == 0 || layout == 3)
                for (std::size_t i = 0; i < n; i += step)
                    positions.push_back(i);
            if (layout == 2) positions = {0, n - 1};
            MappedVector<std::int64_t> keys(c.keys.begin(), c.keys.end());
            KeyOrderScratch w;
            KeyOrder order(keys, {sorted.front(), sorted.back()}, w);
            order.prepare(positions);
            for (std::size_t i : positions)
                ASSERT_EQ(order[i], sorted[i]) << c.name << ", layout " << layout << ", position " << i;
            // The neighbours of readied positions away from the ends, which share their buckets, before
            // anything reads a bucket nobody asked for.
            for (std::size_t i : positions)
                for (std::size_t j = i + 1; i >= 100 && j < std::min(i + 20, n - 100); ++j)
                    ASSERT_EQ(order[j], sorted[j]) << c.name << ", layout " << layout << ", position " << j;
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(order[i], sorted[i]) << c.name << ", layout " << layout << ", position " << i;
        }
    }
}

TEST(KeyOrder, SortKeysMatchesStdSortAtEverySize) {
    std::mt19937_64 rng(9);
    MappedVector<std::int64_t> spare;
    for (std::size_t n : {0u, 1u, 2u, 16u, 17u, 4095u, 4096u, 70000u}) {
        Keys keys(n);
        for (auto& k : keys)
            k = static_cast<std::int64_t>(rng()) >> (rng() % 64);
        Keys want = keys;
        std::sort(want.begin(), want.end());
        sort_keys(keys.data(), n, spare);
        EXPECT_EQ(keys, want) << n;
    }
}

} // namespace
} // namespace zandrel::core

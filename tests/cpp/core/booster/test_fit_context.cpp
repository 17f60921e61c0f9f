#include "core/booster/fit/fit_context.h"

#include "core/data/matrix.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using Rows = std::vector<std::size_t>;
using Codes = std::vector<std::uint16_t>;
using Tag = SplitterKind::Tag;

TEST(HistogramBinEdges, PicksTheRuleByRepetitionAndIntegrality) {
    // Fewer distinct values than bins: one bin per value, midpoints as edges.
    EXPECT_EQ(histogram_bin_edges({1, 2, 2, 4}, 512), (V{1.5, 3}));
    EXPECT_EQ(histogram_bin_edges({5, 1, 3, 2, 4}, 256), (V{1.5, 2.5, 3.5, 4.5}));
    EXPECT_TRUE(histogram_bin_edges({1}, 8).empty());
    EXPECT_TRUE(histogram_bin_edges({1, 2}, 1).empty());

    // 1..1000 with 10 bins: integral values, so equal widths 1 + i * 99.9, not quantiles.
    V ints;
    for (int i = 1; i <= 1000; ++i)
        ints.push_back(i);
    const V e = histogram_bin_edges(ints, 10);
    ASSERT_EQ(e.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_NEAR(e[i], 1 + (i + 1) * 99.9, 1e-9) << i;

    // 0..1999 with 512 bins: 511 edges k / (512 / 1999).
    V big;
    for (int i = 0; i < 2000; ++i)
        big.push_back(i);
    const V u = histogram_bin_edges(big, 512);
    ASSERT_EQ(u.size(), 511u);
    EXPECT_NEAR(u[0], 1999.0 / 512.0, 1e-9);
    EXPECT_NEAR(u[510], 511 * 1999.0 / 512.0, 1e-9);

    // 20 distinct non-integral values repeated 10 times, 4 bins: heavy repetition gives equal widths.
    V repeated;
    for (int r = 0; r < 10; ++r)
        for (int i = 0; i < 20; ++i)
            repeated.push_back(i + 0.5);
    const V w = histogram_bin_edges(repeated, 4);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_NEAR(w[0], 0.5 + 19.0 / 4, 1e-12);
    EXPECT_NEAR(w[2], 0.5 + 3 * 19.0 / 4, 1e-12);

    // 2048 distinct non-integral values, 512 bins: quantiles, edge k between s[4k-1] and s[4k].
    V q;
    for (int i = 2047; i >= 0; --i)
        q.push_back(i + 0.25);
    const V qe = histogram_bin_edges(q, 512);
    ASSERT_EQ(qe.size(), 511u);
    for (std::size_t k = 1; k <= 511; ++k)
        ASSERT_DOUBLE_EQ(qe[k - 1], ((4 * k - 1) + 0.25 + (4 * k) + 0.25) / 2) << k;

    // Quantile rule: a long run yields one edge at its upper end; runs filling the tail stop the list.
    // Positions 3 and 6 fall in the run of 0.5 (both move to its end, one edge); positions in the final run
    // of 3.5 end the list.
    EXPECT_EQ(histogram_bin_edges({0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 1.5, 2.5, 3.5, 3.5}, 3), (V{1.0}));
    EXPECT_EQ(histogram_bin_edges({0.5, 1.5, 2.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5}, 3), (V{3.0}));
}

TEST(BinCode, CountsEdgesStrictlyBelow) {
    const V edges = {1.5, 3};
    const V values = {1, 2, 2, 4, 1.5, 3, std::nan(""), INFINITY, -INFINITY};
    Codes got;
    for (double v : values)
        got.push_back(bin_code(v, edges));
    EXPECT_EQ(got, (Codes{0, 1, 1, 2, 0, 1, kNoBinCode, kNoBinCode, kNoBinCode}));
}

TEST(BinCode, EveryEdgeCountAndPosition) {
    // Edge lists of 1 .. 9 entries at 10, 20, ...: probes below, on and between every edge and above the last.
    for (std::size_t m = 1; m <= 9; ++m) {
        V edges;
        for (std::size_t i = 1; i <= m; ++i)
            edges.push_back(10.0 * static_cast<double>(i));
        for (int probe = 0; probe <= 20 * static_cast<int>(m) + 20; ++probe) {
            const double x = probe * 0.5;
            std::uint16_t want = 0;
            for (double e : edges)
                want += e < x;
            ASSERT_EQ(bin_code(x, edges), want) << m << " " << x;
        }
    }
}

// The sliced search gives bin_code's answer for lists of every shape: evenly spread, crowded at one end, few,
// spanning most of the doubles, and for probes on, just beside and between every edge and far outside.
TEST(BinCode, EdgeIndexAgreesWithTheSearch) {
    std::vector<V> lists;
    V even, crowded, few = {-1.0, 0.5, 2.0}, wide;
    for (int k = 0; k < 511; ++k) {
        even.push_back(0.25 + k / 512.0);
        crowded.push_back(std::exp(k / 12.0) - 1.0);
    }
    for (int k = -300; k <= 300; k += 3)
        wide.push_back(k < 0 ? -std::pow(10.0, -k) : std::pow(10.0, k));
    std::sort(wide.begin(), wide.end());
    for (const V* edges : {&even, &crowded, &few, &wide}) {
        const EdgeIndex index(*edges);
        V probes = {0.0, -0.0, 1e308, -1e308, INFINITY, -INFINITY, std::nan(""), 1e-300, -1e-300};
        for (std::size_t i = 0; i < edges->size(); ++i) {
            const double e = (*edges)[i];
            probes.insert(probes.end(), {e, std::nextafter(e, INFINITY), std::nextafter(e, -INFINITY)});
            if (i + 1 < edges->size()) probes.push_back((e + (*edges)[i + 1]) * 0.5);
        }
        for (double x : probes)
            ASSERT_EQ(index.code(x), bin_code(x, *edges)) << edges->size() << " edges, x " << x;
    }
}

// A run coded through the index, from strided values into strided codes of either width, matches bin_code
// value by value: for evenly spread edges (every slice holding few, the comparisons without branches),
// crowded ones (some slice holding many, a search within it) and too few to index; non-finite values take
// the no-bin code of the width.
TEST(BinCode, CodeRunAgreesWithTheSearchAtBothWidths) {
    // Even spacing puts one edge in a slice; close pairs and triples two and three (the comparisons scale
    // with the fullest slice); squares about ten in the lowest slice, more than the probes cover.
    V even, pairs, triples, squares, crowded, few = {-1.0, 0.5, 2.0};
    for (int k = 0; k < 200; ++k) {
        even.push_back(0.25 + k / 256.0);
        pairs.push_back(k / 2 + (k % 2) * 1e-3);
        triples.push_back(k / 3 + (k % 3) * 1e-3);
        squares.push_back(k * k / 1000.0);
        crowded.push_back(std::exp(k / 12.0) - 1.0);
    }
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> unit(-0.2, 1.2);
    for (const V* edges : {&even, &pairs, &triples, &squares, &crowded, &few}) {
        const EdgeIndex index(*edges);
        const std::size_t rows = 3000, stride = 3, out_stride = 5;
        V x(rows * stride, 7.0);
        for (std::size_t r = 0; r < rows; ++r) {
            const double scale = edges->back() - edges->front();
            double v = edges->front() + unit(rng) * scale;
            if (r % 10 == 0) v = (*edges)[r / 10 % edges->size()]; // on an edge
            if (r % 97 == 1) v = std::nan("");
            if (r % 89 == 2) v = r % 2 ? INFINITY : -INFINITY;
            if (r == 3) v = -0.0;
            x[r * stride] = v;
        }
        std::vector<std::uint16_t> wide(rows * out_stride, 1);
        std::vector<std::uint8_t> narrow(rows * out_stride, 1);
        index.code_run(x.data(), stride, rows, wide.data(), out_stride);
        index.code_run(x.data(), stride, rows, narrow.data(), out_stride);
        for (std::size_t r = 0; r < rows; ++r) {
            const std::uint16_t want = bin_code(x[r * stride], *edges);
            ASSERT_EQ(wide[r * out_stride], want) << edges->size() << " edges, x " << x[r * stride];
            ASSERT_EQ(narrow[r * out_stride], want == kNoBinCode ? kNoBinCode8 : want)
                << edges->size() << " edges, x " << x[r * stride];
            if (r % out_stride) {
                ASSERT_EQ(wide[r], 1u) << "only every out_stride-th code is written";
            }
        }
    }
}

TEST(HistogramBinEdges, QuantileEdgesOfManySignedValues) {
    // 20000 non-integral values of both signs, three of them zeros (-0 and +0): the quantile rule over the sorted
    // values, edge k halfway between sorted positions p - 1 and p, p = k*n/bins moved past ties.
    V values;
    for (int i = 0; i < 19998; ++i)
        values.push_back(std::sin(i * 1.7) * 1000.0 + i * 1e-6);
    values.push_back(-0.0);
    values.push_back(0.0);
    V sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size(), bins = 32;
    V want;
    for (std::size_t k = 1; k < bins; ++k) {
        std::size_t p = k * n / bins;
        while (sorted[p - 1] == sorted[p])
            ++p;
        want.push_back((sorted[p - 1] + sorted[p]) * 0.5);
    }
    std::reverse(values.begin(), values.end());
    EXPECT_EQ(histogram_bin_edges(values, bins), want);
}

// With as many bins as distinct values the edges are the midpoints of every pair of sorted neighbours, so they
// check the whole sorted order: uniform values (buckets of the top varying byte of very different sizes), a
// narrow range (one large bucket), both signs with zeros, and repeats.
TEST(HistogramBinEdges, DistinctMidpointsFollowTheSortedOrderAtEveryScale) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::size_t n = 60000;
    for (int kind = 0; kind < 4; ++kind) {
        V values(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double u = unit(rng);
            values[i] = kind == 0   ? u
                        : kind == 1 ? 1000.0 + u * 1e-9
                        : kind == 2 ? (i % 97 == 0 ? (i % 2 ? -0.0 : 0.0) : (u - 0.5) * std::exp(40.0 * u - 20.0))
                                    : std::floor(u * 5000.0) + 0.25;
        }
        V sorted = values;
        std::sort(sorted.begin(), sorted.end());
        V want;
        for (std::size_t i = 1; i < n; ++i)
            if (!(sorted[i - 1] == sorted[i])) want.push_back((sorted[i - 1] + sorted[i]) * 0.5);
        EXPECT_EQ(histogram_bin_edges(values, n), want) << "kind " << kind;
    }
}

TEST(FitContext, BuildsSortedRowsAndColumnCodes) {
    // Column 0: 1, 2, 2, 4; column 1 constant; column 2 holds -0 and +0 only.
    const FeatureMatrix m = FeatureMatrix::from_rows({{4, 7, 0.0}, {2, 7, -0.0}, {1, 7, 0.0}, {2, 7, -0.0}});
    const std::vector<SplitterKind> splitters = {SplitterKind::of(Tag::Axis),
                                                 SplitterKind::axis_histogram(512)};
    const FitContext ctx = FitContext::build(m, splitters);
    EXPECT_EQ(ctx.histogram_bins, 512u);
    ASSERT_EQ(ctx.sorted_rows.size(), 3u);
    EXPECT_EQ(*ctx.sorted_rows[0], (Rows{2, 1, 3, 0}));
    EXPECT_EQ(*ctx.sorted_rows[1], (Rows{0, 1, 2, 3}));
    EXPECT_EQ(*ctx.sorted_rows[2], (Rows{1, 3, 0, 2}));
    ASSERT_TRUE(ctx.column_bins[0]);
    EXPECT_EQ(ctx.column_bins[0]->edges, (V{1.5, 3}));
    Codes codes;
    for (std::size_t r = 0; r < 4; ++r)
        codes.push_back(ctx.column_codes(0)[r]);
    EXPECT_EQ(codes, (Codes{2, 1, 0, 1}));
    EXPECT_EQ(ctx.column_bins[0]->bin_count, 3u);
    EXPECT_FALSE(ctx.column_bins[1]);
    EXPECT_FALSE(ctx.column_bins[2]);
    EXPECT_EQ(ctx.binned_columns, (Rows{0}));
    EXPECT_FALSE(ctx.all_columns_binned);
}

TEST(FitContext, TableHoldsEachBinnedColumnsCodesAsBinColumnGivesThem) {
    // Over several row blocks; column 1 is constant (no bins), so column 2 sits at position 1 of a row's run.
    // Column 0 has 20 distinct values; column 2 is spread over many values. Codes take one byte up to 255
    // bins, nine bits up to 512, else two bytes.
    const std::size_t n = 40000;
    enum class Form { Narrow, NineBits, Wide };
    struct Case {
        std::uint64_t bins;
        Form form;
    };
    const Case cases[] = {
        {64, Form::Narrow}, {256, Form::NineBits}, {512, Form::NineBits}, {600, Form::Wide}};
    std::vector<std::vector<double>> rows(n);
    for (std::size_t r = 0; r < n; ++r)
        rows[r] = {static_cast<double>(r % 20), 3.0, std::sin(static_cast<double>(r) * 0.37) * 50.0};
    const FeatureMatrix m = FeatureMatrix::from_rows(rows);
    for (const Case& c : cases) {
        const std::uint64_t bins = c.bins;
        const std::vector<SplitterKind> splitters = {SplitterKind::axis_histogram(bins)};
        const FitContext ctx = FitContext::build(m, splitters);
        ASSERT_EQ(ctx.binned_columns, (Rows{0, 2})) << bins;
        ASSERT_EQ(ctx.column_bins[2]->bin_count, bins) << bins;
        EXPECT_EQ(ctx.row_codes8.empty(), c.form == Form::Wide) << bins;
        EXPECT_EQ(ctx.row_codes.empty(), c.form != Form::Wide) << bins;
        EXPECT_EQ(ctx.nine_bit_codes, c.form == Form::NineBits) << bins;
        for (std::size_t j : ctx.binned_columns) {
            const auto want = bin_column(m, j, bins);
            ASSERT_TRUE(want);
            EXPECT_EQ(ctx.column_bins[j]->edges, want->edges);
            EXPECT_EQ(ctx.column_bins[j]->bin_count, want->bin_count);
            const ColumnCodes codes = ctx.column_codes(j);
            Codes got(n);
            for (std::size_t r = 0; r < n; ++r)
                got[r] = codes[r];
            EXPECT_EQ(got, want->codes) << "bins " << bins << " column " << j;
        }
    }
}

TEST(CodeTiles, WidthSpreadsFeaturesOverWorkersWithinTheCache) {
    // A pass keeps its features' bins within 2^18 bytes at 32 bytes an entry, at most 64 features.
    EXPECT_EQ(features_per_pass(512), 16u);
    EXPECT_EQ(features_per_pass(1024), 8u);
    EXPECT_EQ(features_per_pass(64), 64u);
    EXPECT_EQ(features_per_pass(2), 64u);
    EXPECT_EQ(features_per_pass(16384), 1u);
    struct Case {
        std::size_t features, bins, workers, width;
    };
    const Case cases[] = {
        {50, 512, 8, 7},   // ceil(50 / 8) = 7 fits in one pass
        {50, 512, 2, 13},  // 25 a worker, two passes of at most 16: 13 and 12
        {50, 64, 2, 25},   // one pass of 25
        {1, 512, 8, 1},    //
        {0, 512, 8, 1},    // never zero
        {200, 1024, 1, 8}, // 200 in 25 passes of 8
        {17, 512, 1, 9},   // two passes: 9 and 8
        {10, 512, 3, 4},   // ceil(10 / 3)
        {10, 512, 0, 10},  // no workers reads as one
    };
    for (const Case& c : cases)
        EXPECT_EQ(code_tile_width(c.features, c.bins, c.workers), c.width)
            << c.features << " features, " << c.bins << " bins, " << c.workers << " workers";
}

// Tiles of every width the worker count can give, over binned columns that are not a multiple of it, with
// unbinned (constant) columns in between, in both code widths: each column
// reads back as bin_column codes it, and the tiles cover the table exactly, one after another.
TEST(CodeTiles, EveryColumnReadsBackWhateverTheTileWidth) {
    const std::size_t n = 20000, cols = 13;
    std::vector<std::vector<double>> rows(n, std::vector<double>(cols));
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t j = 0; j < cols; ++j) {
            double v = std::sin(static_cast<double>(r * (j + 3)) * 0.0137) * 40.0 + static_cast<double>(j);
            if (j == 4 || j == 9) v = 2.5 * static_cast<double>(j); // constant: no edges
            rows[r][j] = v;
        }
    const FeatureMatrix m = FeatureMatrix::from_rows(rows);
    for (std::uint64_t bins : {64u, 512u, 600u}) {
        for (int workers : {1, 2, 3, 5, 8}) {
            const std::string where = std::to_string(bins) + " bins, " + std::to_string(workers) + " workers";
            const std::vector<SplitterKind> splitters = {SplitterKind::axis_histogram(bins)};
            tbb::task_arena arena(workers);
            const FitContext ctx = arena.execute([&] { return FitContext::build(m, splitters); });
            const Rows binned = {0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12};
            ASSERT_EQ(ctx.binned_columns, binned) << where;
            const std::size_t nf = binned.size();
            EXPECT_EQ(ctx.tile_width, code_tile_width(nf, bins, static_cast<std::size_t>(workers))) << where;
            // Nine-bit rows: the width's low bytes, then a byte of high bits for every eight features.
            const bool nine = bins == 512;
            EXPECT_EQ(ctx.row_codes8.empty(), bins > 512) << where;
            EXPECT_EQ(ctx.nine_bit_codes, nine) << where;
            std::size_t next = 0, offset = 0;
            for (std::size_t i = 0; i < nf; ++i) {
                const CodeTile t = ctx.code_tile(i);
                EXPECT_LE(t.first, i) << where;
                EXPECT_LT(i, t.first + t.width) << where;
                if (i == t.first) {
                    EXPECT_EQ(t.first, next) << where;
                    EXPECT_EQ(t.offset, offset) << where;
                    EXPECT_EQ(t.width, std::min(ctx.tile_width, nf - next)) << where;
                    EXPECT_EQ(t.stride, nine ? t.width + (t.width + 7) / 8 : t.width) << where;
                    next += t.width;
                    offset += t.stride * n;
                }
            }
            EXPECT_EQ(next, nf) << where;
            // Nine-bit tables end in spare bytes for the sixteen-byte reads of a row's codes.
            EXPECT_EQ(ctx.row_codes8.size() + ctx.row_codes.size(), offset + (nine ? 16 : 0)) << where;
            for (std::size_t j : binned) {
                const auto want = bin_column(m, j, bins);
                ASSERT_TRUE(want) << where;
                const ColumnCodes codes = ctx.column_codes(j);
                Codes got(n);
                for (std::size_t r = 0; r < n; ++r)
                    got[r] = codes[r];
                EXPECT_EQ(got, want->codes) << where << ", column " << j;
            }
        }
    }
}

TEST(CodeTiles, LargeTablesStartOnAHugePageAndHoldWhatIsWritten) {
    // Small tables come from the heap; from 8 MiB on a table has a 2 MiB-aligned mapping of its own. Both
    // hold every entry written, up to the last byte, and grow keeping their contents.
    for (std::size_t size : {std::size_t{1000}, (std::size_t{9} << 20) + 3}) {
        CodeTable<std::uint16_t> table;
        table.resize(size);
        if (size * sizeof(std::uint16_t) >= (std::size_t{8} << 20)) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(table.data()) % (std::size_t{2} << 20), 0u) << size;
        }
        for (std::size_t i = 0; i < size; ++i)
            table[i] = static_cast<std::uint16_t>(i * 7919);
        table.resize(size + 5, 11);
        bool same = true;
        for (std::size_t i = 0; i < size; ++i)
            same = same && table[i] == static_cast<std::uint16_t>(i * 7919);
        EXPECT_TRUE(same) << size;
        EXPECT_EQ(table.back(), 11u) << size;
    }
}

TEST(FitContext, OneByteCodesReadBackAsSixteenBit) {
    const std::vector<std::uint8_t> table = {0, 7, kNoBinCode8, 3, 254, kNoBinCode8};
    const ColumnCodes second(nullptr, table.data() + 1, 2);
    EXPECT_EQ(second[0], 7u);
    EXPECT_EQ(second[1], 3u);
    EXPECT_EQ(second[2], kNoBinCode);
    const ColumnCodes first(nullptr, table.data(), 2);
    EXPECT_EQ(first[1], kNoBinCode);
    EXPECT_EQ(first[2], 254u);
}

TEST(FitContext, SplitterListDecidesWhatIsBuilt) {
    const FeatureMatrix m = FeatureMatrix::from_rows({{1, 2}, {3, 5}, {2, 9}});
    struct Case {
        const char* label;
        std::vector<SplitterKind> splitters;
        std::optional<std::uint64_t> bins;
        bool sorted;
    };
    const std::vector<Case> cases = {
        {"payload 0", {SplitterKind::axis_histogram(0)}, 2, false},
        {"payload 1", {SplitterKind::axis_histogram(1)}, 2, false},
        {"payload 2", {SplitterKind::axis_histogram(2)}, 2, false},
        {"payload 5000", {SplitterKind::axis_histogram(5000)}, 1024, false},
        {"first payload wins",
         {SplitterKind::axis_histogram(64), SplitterKind::axis_histogram(256)},
         64,
         false},
        {"auto sorts", {SplitterKind::of(Tag::Auto)}, std::nullopt, true},
        {"empty list", {}, std::nullopt, false},
        {"others only",
         {SplitterKind::of(Tag::Diagonal2D), SplitterKind::periodic(24), SplitterKind::of(Tag::SparseSet)},
         std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        const FitContext ctx = FitContext::build(m, c.splitters);
        EXPECT_EQ(ctx.histogram_bins, c.bins) << c.label;
        EXPECT_EQ(!ctx.sorted_rows.empty(), c.sorted) << c.label;
        EXPECT_EQ(ctx.column_count, 2u) << c.label;
        EXPECT_EQ(ctx.column_bins.empty(), !c.bins) << c.label;
        if (c.bins) {
            EXPECT_TRUE(ctx.all_columns_binned) << c.label;
        }
    }
}

} // namespace
} // namespace zandrel::core

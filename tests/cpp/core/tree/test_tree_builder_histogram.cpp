#include "core/data/matrix.h"
#include "core/tree/builder/histogram.h"
#include "core/tree/builder/stats.h"

#include "../interrupt_looks.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using Rows = std::vector<std::size_t>;

Rows all_rows(std::size_t n) {
    Rows r(n);
    for (std::size_t i = 0; i < n; ++i)
        r[i] = i;
    return r;
}

// The partition's two sides as lists.
std::pair<Rows, Rows> partition_lists(const ColumnCodes& codes, std::size_t last_left_bin, const Rows& rows) {
    Rows all(rows.size());
    const std::size_t nl = partition_rows_by_code_into(codes, last_left_bin, rows, all);
    return {Rows(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(nl)),
            Rows(all.begin() + static_cast<std::ptrdiff_t>(nl), all.end())};
}

FitContext context_for(const FeatureMatrix& m, std::uint64_t bins) {
    const std::vector<SplitterKind> s = {SplitterKind::axis_histogram(bins)};
    return FitContext::build(m, s);
}

// Lays nine-bit codes out again in two bytes each, which can hold the missing code.
void widen_codes(FitContext& ctx) {
    if (!ctx.nine_bit_codes) return;
    const std::size_t n = ctx.row_count, nf = ctx.binned_columns.size();
    std::vector<std::vector<std::uint16_t>> columns(nf, std::vector<std::uint16_t>(n));
    for (std::size_t i = 0; i < nf; ++i)
        for (std::size_t r = 0; r < n; ++r)
            columns[i][r] = ctx.column_codes(ctx.binned_columns[i])[r];
    ctx.nine_bit_codes = false;
    ctx.row_codes8.clear();
    ctx.row_codes.resize(n * nf);
    for (std::size_t i = 0; i < nf; ++i) {
        const CodeTile tile = ctx.code_tile(i);
        for (std::size_t r = 0; r < n; ++r)
            ctx.row_codes[tile.offset + (i - tile.first) + r * tile.stride] = columns[i][r];
    }
}

// Rows of `features` columns with values drawn from a few hundred levels, dyadic targets and weights 1 or 2,
// so every sum is exact whatever the order.
struct Data {
    FeatureMatrix matrix;
    V targets, weights;
};
Data random_data(std::size_t n, std::size_t features, unsigned seed, bool dyadic) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> level(0, 400);
    std::uniform_real_distribution<double> real(-3, 3);
    V values(n * features), t(n), w(n);
    for (auto& v : values)
        v = level(rng) * 0.37;
    for (std::size_t i = 0; i < n; ++i) {
        t[i] = dyadic ? level(rng) / 8.0 - 25 : real(rng);
        w[i] = dyadic ? 1.0 + (i % 2) : 0.5 + real(rng) * real(rng) / 9;
    }
    return {FeatureMatrix::from_flat(n, features, values), t, w};
}

TEST(GradientHistogram, AccumulatesRowsIntoTheirBins) {
    // Codes of 1, 2, 2, 4 with 512 bins: 0, 1, 1, 2.
    const FeatureMatrix m = FeatureMatrix::from_flat(4, 1, {1, 2, 2, 4});
    const FitContext ctx = context_for(m, 512);
    const V t = {1, 2, 3, 4};
    const V w = {1, 1, 2, 1};
    Histogram h(512);
    build_node_histogram(ctx, all_rows(4), 512, t, w, h);
    EXPECT_EQ(h[0], (NodeStats{1, 1, 1, 1}));
    EXPECT_EQ(h[1], (NodeStats{2, 3, 8, 22})); // w*y: 2 + 6; (w*y)*y: 4 + 18
    EXPECT_EQ(h[2], (NodeStats{1, 1, 4, 16}));
    EXPECT_EQ(h[3], NodeStats{});

    // Parent squared error 39 - 13^2/5 = 5.2; the cut after bin 0 leaves 0 and 38 - 12^2/4 = 2.
    const auto cut = scan_feature_histogram(0, std::span<const NodeStats>(h).first(512),
                                            ctx.column_bins[0]->edges, std::nullopt, 0.0, 1);
    ASSERT_TRUE(cut);
    EXPECT_DOUBLE_EQ(cut->threshold, 1.5);
    EXPECT_NEAR(cut->gain, 3.2, 1e-12);
    EXPECT_EQ(cut->last_left_bin, 0u);
    EXPECT_EQ(cut->right, (NodeStats{3, 4, 12, 38}));
    // min_samples_leaf 2 leaves no admissible cut; 3 rows with min_samples_leaf 2 give none either.
    EXPECT_FALSE(scan_feature_histogram(0, std::span<const NodeStats>(h).first(512),
                                        ctx.column_bins[0]->edges, std::nullopt, 0.0, 2));
    Histogram three(512);
    build_node_histogram(ctx, Rows{0, 1, 3}, 512, t, w, three);
    EXPECT_FALSE(scan_feature_histogram(0, three, ctx.column_bins[0]->edges, std::nullopt, 0.0, 2));
}

TEST(GradientHistogram, EqualGainsGoToTheLowerFeatureAndMustBeatTheBest) {
    const FeatureMatrix m = FeatureMatrix::from_rows({{1, 1}, {2, 2}, {3, 3}, {4, 4}});
    const FitContext ctx = context_for(m, 16);
    const V t = {0, 0, 1, 1};
    const V w(4, 1.0);
    Histogram h(16 * 2);
    build_node_histogram(ctx, all_rows(4), 16, t, w, h);
    HistogramSearch search;
    search.bins = 16;
    const auto cut = score_histogram_features(ctx, h, search);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->feature, 0u);
    EXPECT_DOUBLE_EQ(cut->threshold, 2.5);
    EXPECT_DOUBLE_EQ(cut->gain, 1.0);
    search.best_gain = 1.0 - 5e-13;
    EXPECT_FALSE(score_histogram_features(ctx, h, search));
    search.best_gain.reset();
    const InteractionGroups groups = {{1}};
    search.interaction_groups = groups;
    EXPECT_EQ(score_histogram_features(ctx, h, search)->feature, 1u);
}

TEST(GradientHistogram, SubtractedSiblingEqualsTheDirectlyBuiltOne) {
    for (bool dyadic : {true, false}) {
        const Data d = random_data(70000, 4, 7, dyadic);
        const FitContext ctx = context_for(d.matrix, 64);
        ASSERT_TRUE(ctx.all_columns_binned);
        const std::size_t bins = 64;
        Histogram parent(bins * 4);
        build_node_histogram(ctx, all_rows(70000), bins, d.targets, d.weights, parent);
        const auto cut =
            score_histogram_features(ctx, parent, HistogramSearch{bins, 10, 0.0, {}, {}, std::nullopt});
        ASSERT_TRUE(cut);
        const auto [left, right] =
            partition_lists(ctx.column_codes(cut->feature), cut->last_left_bin, all_rows(70000));
        EXPECT_EQ(left.size(), cut->left.count);
        const SmallerChild smaller = choose_smaller_child(cut->left, cut->right, 10);
        ASSERT_NE(smaller, SmallerChild::None);
        const Rows& small_rows = smaller == SmallerChild::Left ? left : right;
        const Rows& large_rows = smaller == SmallerChild::Left ? right : left;
        const auto [hl, hr] =
            build_child_histograms(ctx, smaller, small_rows, bins, d.targets, d.weights, parent);
        Histogram direct(bins * 4);
        build_node_histogram(ctx, large_rows, bins, d.targets, d.weights, direct);
        const Histogram& subtracted = smaller == SmallerChild::Left ? hr : hl;
        ASSERT_EQ(subtracted.size(), direct.size());
        for (std::size_t i = 0; i < direct.size(); ++i) {
            EXPECT_EQ(subtracted[i].count, direct[i].count) << i;
            if (dyadic) {
                EXPECT_EQ(subtracted[i], direct[i]) << i;
            } else {
                EXPECT_NEAR(subtracted[i].weight_sum, direct[i].weight_sum, 1e-9) << i;
                EXPECT_NEAR(subtracted[i].weighted_sum, direct[i].weighted_sum, 1e-9) << i;
                EXPECT_NEAR(subtracted[i].weighted_square_sum, direct[i].weighted_square_sum, 1e-8) << i;
            }
        }
    }
}

TEST(GradientHistogram, ChildHistogramsIgnoreWhatPooledBuffersHeld) {
    const Data d = random_data(90000, 4, 5, false);
    const FitContext ctx = context_for(d.matrix, 64);
    ASSERT_TRUE(ctx.all_columns_binned);
    const std::size_t bins = 64, size = bins * 4;
    Histogram parent(size);
    build_node_histogram(ctx, all_rows(90000), bins, d.targets, d.weights, parent);
    // Small children take one row block, large ones several.
    for (std::size_t stride : {7u, 2u}) {
        Rows small_rows;
        for (std::size_t i = 0; i < 90000; i += stride)
            small_rows.push_back(i);
        for (int k = 0; k < 4; ++k) {
            std::optional<Histogram> dirty(Histogram(size, NodeStats{9, NAN, NAN, NAN}));
            give_histogram(ctx, dirty);
        }
        const auto [built, sibling] =
            build_child_histograms(ctx, SmallerChild::Left, small_rows, bins, d.targets, d.weights, parent);
        Histogram direct(size);
        build_node_histogram(ctx, small_rows, bins, d.targets, d.weights, direct);
        ASSERT_EQ(built.size(), size);
        ASSERT_EQ(sibling.size(), size);
        for (std::size_t i = 0; i < size; ++i) {
            ASSERT_EQ(built[i], direct[i]) << stride << " " << i;
            const NodeStats want{parent[i].count - direct[i].count, parent[i].weight_sum - direct[i].weight_sum,
                                 parent[i].weighted_sum - direct[i].weighted_sum,
                                 parent[i].weighted_square_sum - direct[i].weighted_square_sum};
            ASSERT_EQ(sibling[i], want) << stride << " " << i;
        }
    }
}

TEST(GradientHistogram, SameBitsWithOneOrEightThreads) {
    const Data d = random_data(100000, 5, 11, false);
    const FitContext ctx = context_for(d.matrix, 128);
    Rows rows;
    for (std::size_t i = 0; i < 100000; i += 1 + (i % 3))
        rows.push_back(i);
    auto run = [&](int threads) {
        Histogram h(128 * 5);
        tbb::task_arena arena(threads);
        arena.execute([&] { build_node_histogram(ctx, rows, 128, d.targets, d.weights, h); });
        return h;
    };
    const Histogram one = run(1);
    const Histogram eight = run(8);
    ASSERT_EQ(one.size(), eight.size());
    for (std::size_t i = 0; i < one.size(); ++i)
        ASSERT_EQ(one[i], eight[i]) << i; // bit-identical doubles
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < 128; ++k)
        total += one[k].count;
    EXPECT_EQ(total, rows.size());
}

// The fit's tile width follows the worker count it was built with; a node's histogram must not. Contexts
// are built with 1 .. 8 workers over binned columns that are not a multiple of the width, with unbinned
// (constant) columns among them, in one- and two-byte codes, and one with a single column; nodes of every
// size are accumulated with 1 and 8 workers, at the fit's bins and at bins that leave room for fewer
// features a pass than a tile holds. Every binned block must hold the plain sums of its rows by bin_column's
// codes (dyadic terms, so exact in any order); unbinned blocks stay zero.
TEST(GradientHistogram, TilesOfAnyWidthGiveThePlainSums) {
    const std::size_t n = 40000;
    std::mt19937_64 rng(23);
    std::uniform_int_distribution<int> level(0, 700);
    V targets(n), weights(n);
    for (std::size_t r = 0; r < n; ++r) {
        targets[r] = level(rng) / 8.0 - 40;
        weights[r] = 1.0 + static_cast<double>(r % 3 == 0);
    }
    const auto matrix_of = [&](std::size_t cols, const std::vector<bool>& constant) {
        V values(n * cols);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t j = 0; j < cols; ++j)
                values[r * cols + j] = constant[j] ? 1.5 : level(rng) * 0.31;
        return FeatureMatrix::from_flat(n, cols, values);
    };
    const FeatureMatrix wide = matrix_of(12, {true, false, false, false, true, false, false, false, false,
                                              true, false, false});
    const FeatureMatrix single = matrix_of(1, {false});
    for (const FeatureMatrix* m : {&wide, &single}) {
        for (std::uint64_t fit_bins : {64u, 300u}) {
            std::vector<std::vector<std::uint16_t>> want_codes(m->cols());
            for (std::size_t j = 0; j < m->cols(); ++j)
                if (auto b = bin_column(*m, j, fit_bins)) want_codes[j] = b->codes;
            for (int workers : {1, 2, 3, 8}) {
                tbb::task_arena build_arena(workers);
                const FitContext ctx = build_arena.execute([&] { return context_for(*m, fit_bins); });
                ASSERT_EQ(ctx.binned_columns.size(), m == &wide ? 9u : 1u);
                for (std::size_t bins : {static_cast<std::size_t>(fit_bins), std::size_t{4096}}) {
                    for (std::size_t size : {30u, 3000u, 20000u, 39000u}) {
                        Rows node;
                        for (std::size_t r = 0; node.size() < size; ++r)
                            if (size == n - 1000 || r % 13 != 4) node.push_back(r);
                        Histogram want(bins * m->cols());
                        for (std::size_t j = 0; j < m->cols(); ++j)
                            if (!want_codes[j].empty())
                                for (std::size_t r : node)
                                    add_row(want[j * bins + want_codes[j][r]], weights[r], targets[r]);
                        for (int run_workers : {1, 8}) {
                            Histogram h(bins * m->cols());
                            tbb::task_arena arena(run_workers);
                            arena.execute(
                                [&] { build_node_histogram(ctx, node, bins, targets, weights, h); });
                            for (std::size_t i = 0; i < h.size(); ++i)
                                ASSERT_EQ(h[i], want[i])
                                    << m->cols() << " columns, " << fit_bins << " fit bins, " << workers
                                    << " build workers, " << bins << " bins, " << size << " rows, "
                                    << run_workers << " workers, entry " << i;
                        }
                    }
                }
            }
        }
    }
}

// One column's histogram as the learner must sum it: each 16384-row block of the node (a node below 32768
// rows is one block) summed row by row in node order, then the block sums folded in block order. Rows
// without a bin are left out.
Histogram block_fold(const ColumnCodes& codes, const Data& d, const Rows& node, std::size_t bins) {
    const std::size_t step = node.size() < 32768 ? node.size() : 16384;
    Histogram want(bins);
    for (std::size_t start = 0; start < node.size(); start += step) {
        Histogram block(bins);
        for (std::size_t i = start; i < std::min(node.size(), start + step); ++i) {
            const std::size_t r = node[i];
            if (codes[r] == kNoBinCode) continue;
            const double w = d.weights[r], wy = w * d.targets[r];
            NodeStats& b = block[codes[r]];
            b.count += 1;
            b.weight_sum += w;
            b.weighted_sum += wy;
            b.weighted_square_sum += wy * d.targets[r];
        }
        for (std::size_t k = 0; k < bins; ++k) {
            want[k].count += block[k].count;
            want[k].weight_sum += block[k].weight_sum;
            want[k].weighted_sum += block[k].weighted_sum;
            want[k].weighted_square_sum += block[k].weighted_square_sum;
        }
    }
    return want;
}

// Every column's block_fold, feature-major.
Histogram node_fold(const FitContext& ctx, const Data& d, const Rows& node, std::size_t bins) {
    Histogram want;
    for (std::size_t j = 0; j < ctx.column_count; ++j) {
        const Histogram column = block_fold(ctx.column_codes(j), d, node, bins);
        want.insert(want.end(), column.begin(), column.end());
    }
    return want;
}

TEST(GradientHistogram, LargeNodesSumEachRowBlockThenTheBlocksInOrder) {
    // 3 full blocks of 16384 node rows and a partial one; every bin is the left fold of its block sums. Up to
    // 255 bins the fit holds its codes in one byte each, up to 512 in nine bits, and the same codes widened
    // to two bytes go through the wide path.
    const std::size_t n = 3 * 16384 + 5000;
    const Data d = random_data(n + n / 90, 3, 5, false);
    for (const auto [bins, widen] : {std::pair{64u, false}, {255u, false}, {300u, false}, {300u, true}}) {
        FitContext ctx = context_for(d.matrix, bins);
        ASSERT_TRUE(ctx.all_columns_binned);
        EXPECT_EQ(ctx.nine_bit_codes, bins == 300) << bins;
        if (widen) widen_codes(ctx);
        EXPECT_EQ(ctx.row_codes8.empty(), widen) << bins;
        Rows rows;
        for (std::size_t i = 0; rows.size() < n; ++i)
            if (i % 97 != 3) rows.push_back(i);
        for (const Rows& node : {rows, Rows(rows.begin(), rows.begin() + 20000)}) {
            Histogram h(bins * 3);
            build_node_histogram(ctx, node, bins, d.targets, d.weights, h);
            for (std::size_t j = 0; j < 3; ++j) {
                const Histogram want = block_fold(ctx.column_codes(j), d, node, bins);
                for (std::size_t k = 0; k < bins; ++k)
                    ASSERT_EQ(h[j * bins + k], want[k]) << bins << " " << node.size() << " " << j << " " << k;
            }
        }
    }
}

// The threshold scan by its cut-by-cut definition: left = bins 0..k folded in order, right = total - left,
// both sides with at least min_samples_leaf rows, gain = parent - sse(left) - sse(right), and a later cut
// replaces the best only by more than 1e-12.
std::optional<HistogramCut> scan_by_definition(const Histogram& h, const V& edges, const NodeStats& total,
                                               double parent_loss, std::uint64_t msl) {
    if (total.count < 2 * msl) return std::nullopt;
    const double parent = parent_loss != 0.0 ? parent_loss : node_sse(total);
    std::optional<HistogramCut> want;
    NodeStats left;
    for (std::size_t k = 0; k + 1 < std::min(h.size(), edges.size() + 1); ++k) {
        add_stats(left, h[k]);
        const NodeStats right = total - left;
        if (left.count < msl || right.count < msl) continue;
        const double gain = parent - node_sse(left) - node_sse(right);
        if (!want || gain > want->gain + 1e-12) want = HistogramCut{0, edges[k], gain, k, left, right};
    }
    return want;
}

// The best cut over a node's features by definition: each feature's own, a later feature replacing the best
// only by more than 1e-12.
std::optional<HistogramCut> best_cut_by_definition(const Histogram& h, const FitContext& ctx, std::size_t bins,
                                                   std::size_t features, std::uint64_t msl) {
    const NodeStats total = sum_stats(std::span<const NodeStats>(h).first(bins));
    std::optional<HistogramCut> want;
    for (std::size_t j = 0; j < features; ++j) {
        const Histogram block(h.begin() + static_cast<std::ptrdiff_t>(j * bins),
                              h.begin() + static_cast<std::ptrdiff_t>((j + 1) * bins));
        auto cut = scan_by_definition(block, ctx.column_bins[j]->edges, total, 0.0, msl);
        if (cut && (!want || cut->gain > want->gain + 1e-12)) {
            cut->feature = j;
            want = cut;
        }
    }
    return want;
}

// Field by field, bit by bit (a NaN sum equals itself).
bool same_bits(const NodeStats& a, const NodeStats& b) {
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    return a.count == b.count && bits(a.weight_sum) == bits(b.weight_sum) &&
           bits(a.weighted_sum) == bits(b.weighted_sum) &&
           bits(a.weighted_square_sum) == bits(b.weighted_square_sum);
}

// Writes the missing code into the fit's tables for column j's rows j, j + every, j + 2 every, ...
void mark_missing(FitContext& ctx, std::size_t j, std::size_t every) {
    widen_codes(ctx);
    const CodeTile tile = ctx.code_tile(j);
    for (std::size_t r = j; r < ctx.row_count; r += every) {
        const std::size_t at = tile.offset + (j - tile.first) + r * tile.width;
        if (ctx.row_codes8.empty())
            ctx.row_codes[at] = kNoBinCode;
        else
            ctx.row_codes8[at] = kNoBinCode8;
    }
}

// Every node size the accumulation treats apart (fewer rows than the row-at-once step, few rows per bin, one
// row block, several blocks), every code width, missing values, and unit weights (known to the context as
// such or not) or mixed ones: every bin is the fold of its rows in node order within each block, blocks added
// in order, whether the row terms go to the caller's slots or a buffer of the node's own, and a child built
// into a dirty pooled buffer gives that histogram and parent - it as its sibling, bit for bit.
TEST(GradientHistogram, EveryNodeSizeSumsItsRowsInNodeOrder) {
    const std::size_t total = 70000, features = 5;
    std::mt19937_64 rng(17);
    std::uniform_int_distribution<int> level(0, 900);
    std::uniform_real_distribution<double> real(-3, 3);
    V values(total * features), targets(total), mixed(total);
    for (double& v : values)
        v = level(rng) * 0.29;
    for (std::size_t r = 0; r < total; ++r) {
        targets[r] = real(rng) * 7;
        mixed[r] = r % 11 == 0 ? 0.0 : 0.25 + std::abs(real(rng));
    }
    const FeatureMatrix matrix = FeatureMatrix::from_flat(total, features, values);
    const V unit(total, 1.0);
    std::vector<RowTermSlot> slots(total);
    for (std::size_t bins : {64u, 255u, 300u, 600u}) {
        FitContext ctx = context_for(matrix, bins);
        ASSERT_TRUE(ctx.all_columns_binned);
        EXPECT_EQ(ctx.row_codes8.empty(), bins > 512) << bins;
        // Finite values always get a bin; the missing code is written into the tables instead, except into
        // nine-bit codes, which have none.
        EXPECT_EQ(ctx.nine_bit_codes, bins == 300) << bins;
        for (std::size_t j = 0; j < features && !ctx.nine_bit_codes; ++j) {
            mark_missing(ctx, j, 13);
            ASSERT_EQ(ctx.column_codes(j)[j], kNoBinCode);
        }
        for (std::size_t size : {5u, 37u, 1000u, 20000u, 3u * 16384u + 7000u}) {
            Rows node;
            for (std::size_t r = 0; node.size() < size; ++r)
                if (r % 7 != 2) node.push_back(r);
            for (const int kind : {0, 1, 2}) {
                const V* weights = kind == 2 ? &mixed : &unit;
                ctx.unit_weights = kind == 1 ? std::span<const double>(unit) : std::span<const double>();
                Histogram want(bins * features);
                const std::size_t step = size < 32768 ? size : 16384;
                for (std::size_t j = 0; j < features; ++j) {
                    const ColumnCodes codes = ctx.column_codes(j);
                    for (std::size_t start = 0; start < size; start += step) {
                        Histogram block(bins);
                        for (std::size_t i = start; i < std::min(size, start + step); ++i) {
                            const std::size_t r = node[i];
                            if (codes[r] == kNoBinCode) continue;
                            const double w = (*weights)[r], wy = w * targets[r];
                            NodeStats& b = block[codes[r]];
                            b.count += 1;
                            b.weight_sum += w;
                            b.weighted_sum += wy;
                            b.weighted_square_sum += wy * targets[r];
                        }
                        for (std::size_t k = 0; k < bins; ++k) {
                            NodeStats& into = want[j * bins + k];
                            into.count += block[k].count;
                            into.weight_sum += block[k].weight_sum;
                            into.weighted_sum += block[k].weighted_sum;
                            into.weighted_square_sum += block[k].weighted_square_sum;
                        }
                    }
                }
                const std::string where = std::to_string(bins) + " bins, " + std::to_string(size) + " rows, " +
                                          (kind == 0 ? "unit" : kind == 1 ? "known unit" : "mixed") + " weights";
                for (const bool own : {true, false}) {
                    Histogram direct(bins * features);
                    build_node_histogram(ctx, node, bins, targets, *weights, direct,
                                         own ? std::span<RowTermSlot>() : std::span<RowTermSlot>(slots));
                    for (std::size_t i = 0; i < want.size(); ++i)
                        ASSERT_TRUE(same_bits(direct[i], want[i])) << where << ", own " << own << ", entry " << i;
                }

                Histogram parent(bins * features);
                build_node_histogram(ctx, all_rows(total), bins, targets, *weights, parent);
                for (int k = 0; k < 4; ++k) {
                    std::optional<Histogram> dirty(
                        Histogram(bins * features, NodeStats{9, NAN, -0.0, 1e300}));
                    give_histogram(ctx, dirty);
                }
                // The node is the right child: it is built, the left one is parent - it.
                const auto [left, right] =
                    build_child_histograms(ctx, SmallerChild::Right, node, bins, targets, *weights, parent);
                ASSERT_EQ(right.size(), want.size());
                ASSERT_EQ(left.size(), want.size());
                for (std::size_t i = 0; i < want.size(); ++i) {
                    ASSERT_TRUE(same_bits(right[i], want[i])) << where << ", entry " << i;
                    const NodeStats rest{parent[i].count - want[i].count,
                                         parent[i].weight_sum - want[i].weight_sum,
                                         parent[i].weighted_sum - want[i].weighted_sum,
                                         parent[i].weighted_square_sum - want[i].weighted_square_sum};
                    ASSERT_TRUE(same_bits(left[i], rest)) << where << ", entry " << i;
                }
            }
        }
    }
}

// Nodes of many row blocks spread over (block, feature group) work items, whose partials are added in block
// order whichever worker sums them first. Real-valued targets and weights, so any other order of the block
// sums would show in the bits: every bin must be the left fold of its per-block sums, for the node and for a
// child built against a parent (the sibling parent - child), whatever the tile width the fit chose and the
// workers that run it; the many-worker runs repeat, so partials finishing out of turn get parked.
TEST(GradientHistogram, BlockItemsAddEachGroupsBlocksInOrderOnAnyNumberOfWorkers) {
    const std::size_t total = 9 * 16384 + 4000, features = 23;
    const Data d = random_data(total, features, 41, false);
    Rows node;
    for (std::size_t r = 0; r < total; ++r)
        if (r % 9 != 4) node.push_back(r);
    ASSERT_GT(node.size(), 7u * 16384);
    for (const auto [bins, widen] : {std::pair{200u, false}, {300u, false}, {300u, true}}) {
        for (int build_workers : {1, 3, 8}) {
            tbb::task_arena build_arena(build_workers);
            FitContext ctx = build_arena.execute([&] { return context_for(d.matrix, bins); });
            ASSERT_TRUE(ctx.all_columns_binned);
            ASSERT_EQ(ctx.nine_bit_codes, bins == 300);
            if (widen) widen_codes(ctx);
            const Histogram want = node_fold(ctx, d, node, bins);
            const Histogram parent = node_fold(ctx, d, all_rows(total), bins);
            for (int run_workers : {1, 2, 8, 8, 8}) {
                const std::string where = std::to_string(bins) + (widen ? " bins widened" : " bins") +
                                          ", tiles of " +
                                          std::to_string(ctx.tile_width) + ", " + std::to_string(run_workers) +
                                          " workers";
                tbb::task_arena arena(run_workers);
                Histogram direct(bins * features);
                std::pair<Histogram, Histogram> children;
                arena.execute([&] {
                    build_node_histogram(ctx, node, bins, d.targets, d.weights, direct);
                    children = build_child_histograms(ctx, SmallerChild::Left, node, bins, d.targets, d.weights,
                                                      parent);
                });
                ASSERT_EQ(children.first.size(), want.size()) << where;
                ASSERT_EQ(children.second.size(), want.size()) << where;
                for (std::size_t i = 0; i < want.size(); ++i) {
                    ASSERT_TRUE(same_bits(direct[i], want[i])) << where << ", entry " << i;
                    ASSERT_TRUE(same_bits(children.first[i], want[i])) << where << ", entry " << i;
                    ASSERT_TRUE(same_bits(children.second[i], parent[i] - want[i])) << where << ", entry " << i;
                }
            }
        }
    }
}

// Workers keep their partial sums between nodes, all zero between uses: an accumulation stopped at any look
// for Ctrl-C, on one worker (blocks in turn) or on several (parked partials waiting for the worker ahead),
// leaves them so, and the next node gets its plain sums.
TEST(GradientHistogram, AnAccumulationStoppedAtAnyLookLeavesTheWorkersPartialsClear) {
    const std::size_t total = 5 * 16384 + 1000, features = 23, bins = 200;
    const Data d = random_data(total, features, 43, false);
    const FitContext ctx = context_for(d.matrix, bins);
    const Rows node = all_rows(total);
    const Histogram want = node_fold(ctx, d, node, bins);
    for (const int workers : {1, 4}) {
        tbb::task_arena arena(workers);
        const auto build = [&] {
            Histogram h(bins * features);
            arena.execute([&] { build_node_histogram(ctx, node, bins, d.targets, d.weights, h); });
            return h;
        };
        std::size_t looks_taken = 0;
        {
            const testing::Looks looks;
            build();
            looks_taken = looks.count();
        }
        ASSERT_GE(looks_taken, 4u) << workers;
        for (std::size_t allowed = 0; allowed < looks_taken; ++allowed) {
            {
                const testing::Looks looks(allowed);
                EXPECT_THROW(build(), testing::Stop) << workers << " workers, " << allowed;
            }
            const Histogram again = build();
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_TRUE(same_bits(again[i], want[i])) << workers << " workers, " << allowed << ", entry " << i;
        }
    }
}

// A parent histogram handed over as spare storage becomes the larger child's: the same bits as a sibling in
// storage of its own, for nodes of one row block and of several, on one worker and on many. Spare storage
// that is not the parent's is refused.
TEST(GradientHistogram, SpareParentStorageBecomesTheSiblingWithTheSameBits) {
    const std::size_t total = 3 * 16384 + 9000, features = 7, bins = 300;
    const Data d = random_data(total, features, 29, false);
    const FitContext ctx = context_for(d.matrix, bins);
    Histogram parent(bins * features);
    build_node_histogram(ctx, all_rows(total), bins, d.targets, d.weights, parent);
    for (std::size_t size : {700u, 20000u, 2u * 16384u + 100u}) {
        Rows smaller;
        for (std::size_t r = 0; smaller.size() < size; ++r)
            if (r % 3 != 0) smaller.push_back(r);
        for (int workers : {1, 8}) {
            const std::string where = std::to_string(size) + " rows, " + std::to_string(workers) + " workers";
            tbb::task_arena arena(workers);
            std::pair<Histogram, Histogram> apart, spared;
            Histogram storage = parent;
            const NodeStats* const storage_data = storage.data();
            arena.execute([&] {
                apart = build_child_histograms(ctx, SmallerChild::Right, smaller, bins, d.targets, d.weights,
                                               parent);
                spared = build_child_histograms(ctx, SmallerChild::Right, smaller, bins, d.targets, d.weights,
                                                storage, {}, &storage);
            });
            EXPECT_EQ(spared.first.data(), storage_data) << where;
            ASSERT_EQ(spared.first.size(), parent.size()) << where;
            ASSERT_EQ(spared.second.size(), parent.size()) << where;
            for (std::size_t i = 0; i < parent.size(); ++i) {
                ASSERT_TRUE(same_bits(spared.first[i], apart.first[i])) << where << ", entry " << i;
                ASSERT_TRUE(same_bits(spared.second[i], apart.second[i])) << where << ", entry " << i;
                ASSERT_TRUE(same_bits(spared.first[i], parent[i] - apart.second[i])) << where << ", entry " << i;
            }
        }
    }
    Histogram other = parent;
    EXPECT_THROW(build_child_histograms(ctx, SmallerChild::Left, all_rows(10), bins, d.targets, d.weights,
                                        parent, {}, &other),
                 std::logic_error);
}

// A node histogram taken from the pool is the one built into cleared storage, whatever the pooled buffers
// held: written over when the binned columns cover it, cleared first when a column is left unbinned.
TEST(GradientHistogram, TakenNodeHistogramsIgnoreWhatPooledBuffersHeld) {
    const std::size_t total = 3 * 16384 + 500, bins = 128;
    const Data d = random_data(total, 4, 31, false);
    V values(total * 4);
    for (std::size_t r = 0; r < total; ++r)
        for (std::size_t j = 0; j < 4; ++j)
            values[r * 4 + j] = j == 2 ? 7.0 : d.matrix.at(r, j);
    const FeatureMatrix with_constant = FeatureMatrix::from_flat(total, 4, values);
    for (const FeatureMatrix* m : {static_cast<const FeatureMatrix*>(&d.matrix), &with_constant}) {
        const FitContext ctx = context_for(*m, bins);
        ASSERT_EQ(ctx.all_columns_binned, m == &d.matrix);
        for (std::size_t size : {std::size_t{3}, std::size_t{900}, std::size_t{30000}, total}) {
            Rows node;
            for (std::size_t r = 0; node.size() < size; r = (r + 5) % total)
                node.push_back(r);
            std::sort(node.begin(), node.end());
            Histogram want(bins * 4);
            build_node_histogram(ctx, node, bins, d.targets, d.weights, want);
            for (int k = 0; k < 3; ++k) {
                std::optional<Histogram> dirty(Histogram(bins * 4 + k, NodeStats{5, NAN, -0.0, -1e300}));
                give_histogram(ctx, dirty);
            }
            // Weighted rows keep NodeStats bins.
            const Histogram got =
                std::get<Histogram>(take_node_histogram(ctx, node, bins, d.targets, d.weights));
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_TRUE(same_bits(got[i], want[i])) << size << " rows, entry " << i;
        }
    }
}

// Same cut, same bits.
void expect_same_cut(const std::optional<HistogramCut>& got, const std::optional<HistogramCut>& want,
                     const std::string& where) {
    ASSERT_EQ(got.has_value(), want.has_value()) << where;
    if (!got) return;
    EXPECT_EQ(got->last_left_bin, want->last_left_bin) << where;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got->threshold), std::bit_cast<std::uint64_t>(want->threshold))
        << where;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got->gain), std::bit_cast<std::uint64_t>(want->gain)) << where;
    EXPECT_TRUE(same_bits(got->left, want->left)) << where;
    EXPECT_TRUE(same_bits(got->right, want->right)) << where;
}

TEST(GradientHistogram, ScanAgreesWithScoringEveryCut) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> real(-2, 2);
    const std::size_t bins = 40;
    V edges(bins - 1);
    for (std::size_t k = 0; k < edges.size(); ++k)
        edges[k] = 0.5 + static_cast<double>(k);
    for (int trial = 0; trial < 400; ++trial) {
        // Runs of empty bins, zero-weight rows, ties (trial % 4 == 3 repeats one bin pattern) and tiny nodes.
        Histogram h(bins);
        const std::size_t rows = 1 + rng() % (trial % 2 ? 12 : 300);
        const std::size_t used = 1 + rng() % bins;
        for (std::size_t i = 0; i < rows; ++i) {
            const std::size_t k = trial % 4 == 3 ? (i % 2) * (bins - 1) : rng() % used;
            const double w = rng() % 7 == 0 ? 0.0 : 0.25 + (rng() % 8) * 0.5;
            const double y = trial % 4 == 3 ? static_cast<double>(i % 2) : real(rng);
            add_row(h[k], w, y);
        }
        const std::uint64_t msl = 1 + rng() % 4;
        const NodeStats total = sum_stats(h);
        const double parent_loss = trial % 3 == 0 ? 0.0 : node_sse(total) + 0.125;
        const auto got = scan_feature_histogram(0, h, edges, trial % 2 ? std::optional(total) : std::nullopt,
                                                parent_loss, msl);
        expect_same_cut(got, scan_by_definition(h, edges, total, parent_loss, msl), std::to_string(trial));
    }
}

// The scan scores cuts in chunks, folds leading cuts without scoring them, stops where the right sides
// get too small and may skip the cuts before the first one near the top gain; gains that sit within a few
// ulps of the 1e-12 margin decide which cut stays, and min_samples_leaf 0 admits a first cut with nothing
// on the left. Targets near 1e-6 make whole gains about 1e-12, so every comparison is a near tie; huge
// targets put the margin below one ulp of the gain; plateaus of equal gains come from mirrored and
// repeated bins. Bin counts span one, two and four chunks, odd and even.
TEST(GradientHistogram, ScanAgreesWithScoringEveryCutOnNearTies) {
    enum class Shape { Random, Rising, Mirrored, Plateau };
    struct Case {
        std::size_t bins;
        double scale;
        Shape shape;
    };
    const std::vector<Case> cases = {
        {40, 1e-6, Shape::Random},     {257, 1e-6, Shape::Random},   {300, 3e-7, Shape::Rising},
        {513, 1e-6, Shape::Mirrored},  {1024, 1e-6, Shape::Plateau}, {511, 1.0, Shape::Rising},
        {600, 1e6, Shape::Random},     {1023, 1e9, Shape::Rising},   {256, 1e-6, Shape::Rising},
        {255, 1.0, Shape::Mirrored},   {777, 2e-6, Shape::Plateau},  {1024, 1.0, Shape::Random},
    };
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    int checked = 0;
    for (const Case& c : cases) {
        V edges(c.bins - 1);
        for (std::size_t k = 0; k < edges.size(); ++k)
            edges[k] = static_cast<double>(k) * 0.25;
        for (int trial = 0; trial < 60; ++trial) {
            Histogram h(c.bins);
            const std::size_t rows = 50 + rng() % (4 * c.bins);
            for (std::size_t i = 0; i < rows; ++i) {
                const std::size_t k = rng() % c.bins;
                const double w = rng() % 11 == 0 ? 0.0 : 1.0 + static_cast<double>(rng() % 3);
                const double pos = static_cast<double>(k) / static_cast<double>(c.bins);
                double y = normal(rng);
                switch (c.shape) {
                case Shape::Random:
                    break;
                case Shape::Rising: // one step in the mean: gains climb to it and fall after
                    y += pos < 0.7 ? 0.0 : 3.0;
                    break;
                case Shape::Mirrored: // bin k and bin B-1-k hold the same rows
                    add_row(h[c.bins - 1 - k], w, y * c.scale);
                    break;
                case Shape::Plateau: // a few distinct bins: long runs of equal gains
                    add_row(h[(k / 97) * 97], w, std::round(y) * c.scale);
                    continue;
                }
                add_row(h[k], w, y * c.scale);
            }
            const std::uint64_t msl = rng() % 30;
            const NodeStats total = sum_stats(h);
            const double parent_loss = trial % 2 == 0 ? 0.0 : node_sse(total) * (1.0 + 1e-3);
            const std::string where = std::to_string(c.bins) + " bins, scale " + std::to_string(c.scale) +
                                      ", trial " + std::to_string(trial);
            expect_same_cut(scan_feature_histogram(0, h, edges, total, parent_loss, msl),
                            scan_by_definition(h, edges, total, parent_loss, msl), where);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 12 * 60);
}

// Values the scan must carry through as the definition does: non-finite sums, negative weights, a given total
// whose count is below the block's own (the right count wraps), left counts that overflow, thresholds shorter
// than the block, and a first admissible cut whose gain is NaN (nothing replaces it).
TEST(GradientHistogram, ScanAgreesWithScoringEveryCutOnOddInputs) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> real(-2, 2);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t bins = 2 + rng() % 700;
        Histogram h(bins);
        const std::size_t rows = trial % 3 == 2 ? 1 + bins / 3 : 3 * bins; // a third: mostly empty bins
        for (std::size_t i = 0; i < rows; ++i)
            add_row(h[rng() % bins], trial % 5 == 1 && rng() % 9 == 0 ? -0.5 : 1.0, real(rng));
        NodeStats& odd = h[rng() % bins];
        switch (trial % 5) {
        case 0:
            odd.weighted_sum = rng() % 2 ? inf : nan;
            break;
        case 2:
            odd.weight_sum = inf;
            break;
        case 3:
            h[0].weighted_square_sum = nan; // the first cut's gain is NaN
            h[0].count += 40;
            break;
        default:
            break;
        }
        NodeStats total = sum_stats(h);
        if (trial % 7 == 4) total.count -= 1 + rng() % 5;
        if (trial % 11 == 6) total.count /= 2; // left counts pass the total halfway
        if (trial % 13 == 8) { // left counts overflow
            h[rng() % bins].count += std::uint64_t{1} << 63;
            h[rng() % bins].count += std::uint64_t{3} << 62;
        }
        V edges(rng() % 3 == 0 ? bins / 2 : bins - 1);
        for (std::size_t k = 0; k < edges.size(); ++k)
            edges[k] = static_cast<double>(k);
        const std::uint64_t msl = 1 + rng() % 6;
        expect_same_cut(scan_feature_histogram(0, h, edges, total, 0.0, msl),
                        scan_by_definition(h, edges, total, 0.0, msl), std::to_string(trial));
    }
    // Ten bins of five rows, the outlier in bin 7, a given total of 38 rows against 50 in the block: with
    // min_samples_leaf 8 the best cut (after bin 6: squared errors 4.375 + 33002.08) leaves 3 rows on the
    // right and is not admissible, the cuts after bins 7 and 8 wrap to a huge right count and stay
    // admissible but keep the outlier on the left (43319.2 and 44006.4), so the cut after bin 5 wins
    // (3.75 + 37127.81).
    Histogram h(10);
    for (std::size_t k = 0; k < 10; ++k)
        for (int r = 0; r < 5; ++r)
            add_row(h[k], 1.0, k == 7 ? 100.0 : 0.25 * r);
    NodeStats total = sum_stats(h);
    total.count = 38;
    const V edges = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5};
    const auto want = scan_by_definition(h, edges, total, 0.0, 8);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(want->last_left_bin, 5u);
    expect_same_cut(scan_feature_histogram(0, h, edges, total, 0.0, 8), want, "wrapped right count");

    // Crafted blocks. Each bin holds `rows` rows of target y, then its count gains `extra`; the block's own
    // total is used and the winner is worked out by hand.
    struct Bin {
        int rows;
        double y;
        std::uint64_t extra;
    };
    struct Crafted {
        const char* what;
        std::vector<Bin> bins;
        std::size_t winner;
        std::uint64_t msl;
    };
    const std::uint64_t half = std::uint64_t{1} << 63;
    const std::vector<Crafted> crafted = {
        // Left counts 20, 48, 2^63 + 48, 49 of 50: cut 1 (squared errors 9.9 + 0) has 2 rows on the right,
        // cut 2 (9748.8 + 0) a wrapped right count; cut 0 gives 26833.2.
        {"admissible cuts on both sides of one that is not",
         {{20, 0.0, 0}, {28, 0.5, 0}, {1, 100.0, half - 1}, {1, 100.0, half}, {1, 100.0, 0}},
         2,
         5},
        // Left counts 5, 6, ..., 19, 47, 17, 19 of 50: past cut 15 (3 rows on the right) the left count
        // overflows back below the total, and cut 16 splits the 100s from the 0s exactly.
        {"a left count that overflows back below the total",
         {{5, 100.0, 0}, {1, 100.0, 0}, {1, 100.0, 0}, {1, 100.0, 0}, {1, 100.0, 0}, {1, 100.0, 0},
          {1, 100.0, 0}, {1, 100.0, 0}, {1, 100.0, 0}, {1, 100.0, 0}, {1, 100.0, 0}, {1, 100.0, 0},
          {1, 100.0, 0}, {1, 100.0, 0}, {1, 100.0, 0}, {28, 100.0, 0}, {1, 100.0, 0 - std::uint64_t{31}},
          {2, 0.0, 0}, {31, 0.0, 0}},
         16,
         5},
        // Equal targets: every gain is exactly 0, and with min_samples_leaf 0 the first cut, with nothing on
        // the left, stays.
        {"an empty first bin admitted by min_samples_leaf 0",
         {{0, 1.0, 0}, {0, 1.0, 0}, {0, 1.0, 0}, {1, 1.0, 0}, {0, 1.0, 0}, {0, 1.0, 0}, {1, 1.0, 0},
          {0, 1.0, 0}},
         0,
         0},
    };
    for (const Crafted& c : crafted) {
        Histogram hc(c.bins.size());
        for (std::size_t k = 0; k < c.bins.size(); ++k) {
            for (int r = 0; r < c.bins[k].rows; ++r)
                add_row(hc[k], 1.0, c.bins[k].y == 0.5 ? static_cast<double>(r % 2) : c.bins[k].y);
            hc[k].count += c.bins[k].extra;
        }
        const V ec(c.bins.size() - 1, 0.0);
        const auto w = scan_by_definition(hc, ec, sum_stats(hc), 0.0, c.msl);
        ASSERT_TRUE(w.has_value()) << c.what;
        EXPECT_EQ(w->last_left_bin, c.winner) << c.what;
        expect_same_cut(scan_feature_histogram(0, hc, ec, std::nullopt, 0.0, c.msl), w, c.what);
    }
}

// Sums far from 1 in either direction, and bins as a sibling's subtraction leaves them, over three chunks of
// cuts: weights near 2^-600 and 2^300, targets offset by 1e6 (every gain a small difference of large sums),
// targets near 1e140 (sums near overflow), weights and targets whose products underflow, and parent - child
// bins whose rows were summed in different orders (empty bins left with weights and sums of either sign just
// off zero). Half the trials put a step in the mean, so that gains climb across the chunks.
TEST(GradientHistogram, ScanAgreesWithScoringEveryCutAtExtremeMagnitudes) {
    struct Case {
        const char* what;
        double weight, scale, offset;
        bool sibling;
    };
    const std::vector<Case> cases = {
        {"weights near 2^-600", 0x1p-600, 1.0, 0.0, false},
        {"weights near 2^300", 0x1p300, 1.0, 0.0, false},
        {"targets offset by 1e6", 1.0, 1.0, 1e6, false},
        {"targets near 1e140", 1.0, 1e140, 0.0, false},
        {"products that underflow", 1e-200, 1e-100, 0.0, false},
        {"sibling bins", 1.0, 1.0, 3.0, true},
    };
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal;
    const std::size_t bins = 600;
    V edges(bins - 1);
    for (std::size_t k = 0; k < edges.size(); ++k)
        edges[k] = static_cast<double>(k);
    for (const Case& c : cases) {
        for (int trial = 0; trial < 40; ++trial) {
            Histogram h(bins), child(bins);
            std::vector<std::pair<std::size_t, std::pair<double, double>>> rows(3 * bins);
            for (auto& [k, wy] : rows) {
                k = rng() % (trial % 3 == 0 ? bins / 2 : bins); // a third leave the upper half empty
                const double step = trial % 2 && k > bins / 3 ? 2.0 : 0.0;
                wy = {c.weight * (0.5 + unit(rng)), c.offset + c.scale * (normal(rng) + step)};
            }
            for (const auto& [k, wy] : rows)
                add_row(h[k], wy.first, wy.second);
            if (c.sibling) {
                // The child takes every other row, summed backwards; the node is parent - child.
                for (std::size_t i = rows.size(); i-- > 0;)
                    if (i % 2 == 0) add_row(child[rows[i].first], rows[i].second.first, rows[i].second.second);
                for (std::size_t k = 0; k < bins; ++k)
                    h[k] = h[k] - child[k];
            }
            const std::uint64_t msl = rng() % 5;
            const NodeStats total = sum_stats(h);
            const double parent_loss = trial % 4 < 2 ? 0.0 : node_sse(total) * (1.0 + 1e-3);
            const std::string where = std::string(c.what) + ", trial " + std::to_string(trial);
            expect_same_cut(scan_feature_histogram(0, h, edges, trial % 5 == 0 ? std::nullopt : std::optional(total),
                                                   parent_loss, msl),
                            scan_by_definition(h, edges, total, parent_loss, msl), where);
        }
    }
}

// Scoring all features against the definition: each feature's cut by scan_by_definition (node totals from
// the first feature's bins, as every column is binned), then in feature order a cut replaces the best only
// by more than 1e-12. The winner carries its threshold and both sides with the bits the scan scored.
// Columns of 3000 levels and one of 30, zero weights, at 512 bins (two chunks of cuts) and 40, over the
// whole data and over sparse row subsets.
TEST(GradientHistogram, ScoringAllFeaturesAgreesWithTheDefinition) {
    const std::size_t n = 6000, features = 5;
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> unit(0, 1);
    V values(n * features), t(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < features; ++j)
            values[i * features + j] = std::floor(unit(rng) * (j == 3 ? 30.0 : 3000.0));
        t[i] = 4.0 * values[i * features + 1] / 3000.0 + unit(rng);
        w[i] = i % 9 == 0 ? 0.0 : 0.5 + unit(rng);
    }
    const FeatureMatrix m = FeatureMatrix::from_flat(n, features, values);
    for (std::size_t bins : {512u, 40u}) {
        const FitContext ctx = context_for(m, bins);
        ASSERT_TRUE(ctx.all_columns_binned);
        for (std::size_t keep : {1u, 3u, 40u}) {
            Rows rows;
            for (std::size_t i = 0; i < n; ++i)
                if (rng() % keep == 0) rows.push_back(i);
            Histogram h(bins * features);
            build_node_histogram(ctx, rows, bins, t, w, h);
            const std::optional<HistogramCut> want = best_cut_by_definition(h, ctx, bins, features, 20);
            const std::string where = std::to_string(bins) + " bins, every " + std::to_string(keep);
            const auto got =
                score_histogram_features(ctx, h, HistogramSearch{bins, 20, 0.0, {}, {}, std::nullopt});
            ASSERT_TRUE(want.has_value()) << where;
            ASSERT_TRUE(got.has_value()) << where;
            EXPECT_EQ(got->feature, want->feature) << where;
            expect_same_cut(got, want, where);
        }
    }
}

// A node's loops spread over about its share of the workers (rows / fit rows x workers), so the same node is
// accumulated in fewer or more feature groups and scanned inline or in parallel depending on its size and the
// arena. Whichever way, with dyadic sums (exact in any order) its histogram, its children's and its best cut
// are those of the rows folded by hand; twelve features, so the scan has enough to fan out.
TEST(GradientHistogram, NodesOfEverySizeAgreeWithTheDefinitionOnAnyNumberOfWorkers) {
    const std::size_t n = 40000, features = 12, bins = 64;
    const Data d = random_data(n, features, 23, true);
    const FitContext ctx = context_for(d.matrix, bins);
    ASSERT_TRUE(ctx.all_columns_binned);
    const auto by_hand = [&](const Rows& rows) {
        Histogram h(bins * features);
        for (std::size_t r : rows)
            for (std::size_t j = 0; j < features; ++j) {
                const double w = d.weights[r], wy = w * d.targets[r];
                NodeStats& b = h[j * bins + ctx.column_codes(j)[r]];
                b.count += 1;
                b.weight_sum += w;
                b.weighted_sum += wy;
                b.weighted_square_sum += wy * d.targets[r];
            }
        return h;
    };
    for (std::size_t every : {1u, 3u, 20u, 200u}) {
        Rows node, smaller, larger;
        for (std::size_t i = 0; i < n; i += every)
            node.push_back(i);
        for (std::size_t k = 0; k < node.size(); ++k)
            (k % 3 == 1 ? smaller : larger).push_back(node[k]);
        const Histogram want = by_hand(node);
        const Histogram want_smaller = by_hand(smaller), want_larger = by_hand(larger);
        const std::optional<HistogramCut> want_cut = best_cut_by_definition(want, ctx, bins, features, 5);
        ASSERT_TRUE(want_cut.has_value());
        for (int threads : {1, 2, 8}) {
            const std::string where = "every " + std::to_string(every) + ", " + std::to_string(threads);
            tbb::task_arena arena(threads);
            Histogram h(bins * features);
            std::optional<HistogramCut> cut;
            std::pair<Histogram, Histogram> children;
            arena.execute([&] {
                build_node_histogram(ctx, node, bins, d.targets, d.weights, h);
                cut = score_histogram_features(ctx, h, HistogramSearch{bins, 5, 0.0, {}, {}, std::nullopt});
                children =
                    build_child_histograms(ctx, SmallerChild::Right, smaller, bins, d.targets, d.weights, h);
            });
            ASSERT_EQ(h, want) << where;
            EXPECT_EQ(cut->feature, want_cut->feature) << where;
            expect_same_cut(cut, want_cut, where);
            EXPECT_EQ(children.first, want_larger) << where;
            EXPECT_EQ(children.second, want_smaller) << where;
        }
    }
}

// The same bins with the count held once; rows of weight 1 only, so every weight sum is its count.
UnitHistogram as_unit_bins(const Histogram& h) {
    UnitHistogram u(h.size());
    for (std::size_t k = 0; k < h.size(); ++k) {
        EXPECT_EQ(h[k].weight_sum, static_cast<double>(h[k].count)) << k;
        u[k] = UnitStats{static_cast<double>(h[k].count), h[k].weighted_sum, h[k].weighted_square_sum};
    }
    return u;
}

// Over the fit's unit weights, bins hold the count once (UnitStats). For nodes of every size the accumulation
// treats apart (few rows per bin, one row block, several), both code widths and missing codes, on one worker
// and many, every bin read as NodeStats has the bits of its rows folded by hand with weight 1; so do the
// histogram taken over dirty pooled buffers and the children built against a parent in the same bins, the
// sibling being parent - child as NodeStats subtract (real targets, so bins the child takes whole keep a
// rounding residue), in storage of its own or in the parent's.
TEST(GradientHistogram, UnitBinsHoldTheSumsOfNodeStatsBins) {
    const std::size_t total = 3 * 16384 + 5000, features = 6;
    Data d = random_data(total, features, 37, false);
    d.weights.assign(total, 1.0);
    for (std::size_t bins : {64u, 300u}) {
        FitContext ctx = context_for(d.matrix, bins);
        ASSERT_TRUE(ctx.all_columns_binned);
        EXPECT_EQ(ctx.nine_bit_codes, bins > 255) << bins;
        ctx.unit_weights = d.weights;
        for (std::size_t j = 0; j < features; ++j)
            mark_missing(ctx, j, 11 + j);
        const Histogram whole = node_fold(ctx, d, all_rows(total), bins);
        for (std::size_t size : {20u, 3000u, 20000u, 2u * 16384u + 900u}) {
            Rows node;
            for (std::size_t r = 0; node.size() < size; ++r)
                if (r % 3 != 1) node.push_back(r);
            const Histogram want = node_fold(ctx, d, node, bins);
            for (int workers : {1, 8}) {
                const std::string where = std::to_string(bins) + " bins, " + std::to_string(size) +
                                          " rows, " + std::to_string(workers) + " workers";
                tbb::task_arena arena(workers);
                UnitHistogram direct(bins * features), parent(bins * features), storage;
                NodeHistogram taken;
                std::pair<UnitHistogram, UnitHistogram> apart, spared;
                arena.execute([&] {
                    build_node_histogram(ctx, node, bins, d.targets, d.weights, direct);
                    build_node_histogram(ctx, all_rows(total), bins, d.targets, d.weights, parent);
                    for (int k = 0; k < 4; ++k) {
                        std::optional<UnitHistogram> dirty(
                            UnitHistogram(bins * features, UnitStats{NAN, -0.0, 1e300}));
                        give_histogram(ctx, dirty);
                    }
                    taken = take_node_histogram(ctx, node, bins, d.targets, d.weights);
                    apart = build_child_histograms(ctx, SmallerChild::Right, node, bins, d.targets, d.weights,
                                                   parent);
                    storage = parent;
                    spared = build_child_histograms(ctx, SmallerChild::Right, node, bins, d.targets,
                                                    d.weights, storage, {}, &storage);
                });
                const UnitHistogram* got = std::get_if<UnitHistogram>(&taken);
                ASSERT_NE(got, nullptr) << where;
                for (const UnitHistogram* h : std::initializer_list<const UnitHistogram*>{
                         &direct, &parent, got, &apart.first, &apart.second, &spared.first, &spared.second})
                    ASSERT_EQ(h->size(), want.size()) << where;
                for (std::size_t i = 0; i < want.size(); ++i) {
                    const NodeStats rest = whole[i] - want[i];
                    ASSERT_TRUE(same_bits(stats_of(parent[i]), whole[i])) << where << ", entry " << i;
                    ASSERT_TRUE(same_bits(stats_of(direct[i]), want[i])) << where << ", entry " << i;
                    ASSERT_TRUE(same_bits(stats_of((*got)[i]), want[i])) << where << ", entry " << i;
                    ASSERT_TRUE(same_bits(stats_of(apart.second[i]), want[i])) << where << ", entry " << i;
                    ASSERT_TRUE(same_bits(stats_of(apart.first[i]), rest)) << where << ", entry " << i;
                    ASSERT_TRUE(same_bits(stats_of(spared.second[i]), want[i])) << where << ", entry " << i;
                    ASSERT_TRUE(same_bits(stats_of(spared.first[i]), rest)) << where << ", entry " << i;
                }
            }
        }
    }
}

// Bins hold the count once only over the fit's own list of unit weights: a copy of it, other weights, or a
// context without the list keep NodeStats bins. UnitStats bins over other weights are refused. A node's
// totals are its first binned column's bins summed, in either kind of bins (dyadic targets, so the rows
// summed in any order give them).
TEST(GradientHistogram, OnlyTheFitsUnitWeightsGiveUnitBins) {
    const std::size_t n = 2000, bins = 32;
    const Data d = random_data(n, 3, 5, true);
    const V unit(n, 1.0), copy(n, 1.0);
    FitContext ctx = context_for(d.matrix, bins);
    ASSERT_TRUE(ctx.all_columns_binned);
    ctx.unit_weights = unit;
    const Rows rows = all_rows(n);
    const NodeHistogram over_unit = take_node_histogram(ctx, rows, bins, d.targets, unit);
    const NodeHistogram over_copy = take_node_histogram(ctx, rows, bins, d.targets, copy);
    const NodeHistogram weighted = take_node_histogram(ctx, rows, bins, d.targets, d.weights);
    const FitContext plain = context_for(d.matrix, bins);
    const NodeHistogram unlisted = take_node_histogram(plain, rows, bins, d.targets, unit);
    ASSERT_TRUE(std::holds_alternative<UnitHistogram>(over_unit));
    ASSERT_TRUE(std::holds_alternative<Histogram>(over_copy));
    ASSERT_TRUE(std::holds_alternative<Histogram>(weighted));
    ASSERT_TRUE(std::holds_alternative<Histogram>(unlisted));
    const UnitHistogram& u = std::get<UnitHistogram>(over_unit);
    const Histogram& c = std::get<Histogram>(over_copy);
    ASSERT_EQ(u.size(), c.size());
    for (std::size_t i = 0; i < u.size(); ++i)
        ASSERT_TRUE(same_bits(stats_of(u[i]), c[i])) << i;
    EXPECT_EQ(c, std::get<Histogram>(unlisted));

    NodeStats unit_total, weighted_total;
    for (std::size_t r = 0; r < n; ++r) {
        add_row(unit_total, 1.0, d.targets[r]);
        add_row(weighted_total, d.weights[r], d.targets[r]);
    }
    ASSERT_NE(unit_total.count, 0u);
    EXPECT_EQ(histogram_totals(ctx, over_unit), unit_total);
    EXPECT_EQ(histogram_totals(ctx, over_copy), unit_total);
    EXPECT_EQ(histogram_totals(ctx, weighted), weighted_total);
    EXPECT_FALSE(histogram_totals(ctx, NodeHistogram(UnitHistogram(bins - 1))));
    EXPECT_FALSE(histogram_totals(FitContext{}, over_unit));

    UnitHistogram refused(bins * 3);
    EXPECT_THROW(build_node_histogram(ctx, rows, bins, d.targets, copy, refused), std::logic_error);
    EXPECT_THROW(
        build_child_histograms(ctx, SmallerChild::Left, Rows{0, 1, 2}, bins, d.targets, d.weights, u),
        std::logic_error);
}

// The threshold scan reads UnitStats bins as the NodeStats bins of the same rows: the same cut, gain and
// sides, bit for bit, as the cut-by-cut definition and the scan of the NodeStats bins. Rows of weight 1 with
// real targets over one, two and three chunks of cuts; sibling bins (parent - child summed in another order,
// so empty bins keep a residue of either sign); node totals given or not, and below the block's own (rows
// missing from the column the totals come from); min_samples_leaf 0, 1, half the rows, just above, all.
TEST(GradientHistogram, UnitBinsScanToTheCutsOfNodeStatsBins) {
    std::mt19937_64 rng(29);
    std::normal_distribution<double> normal;
    int checked = 0;
    for (std::size_t bins : {40u, 300u, 600u}) {
        V edges(bins - 1);
        for (std::size_t k = 0; k < edges.size(); ++k)
            edges[k] = static_cast<double>(k) + 0.5;
        for (int trial = 0; trial < 24; ++trial) {
            const bool sibling = trial % 3 == 2, short_total = trial % 3 == 1;
            std::vector<std::pair<std::size_t, double>> rows(20 + rng() % (6 * bins));
            for (auto& [k, y] : rows) {
                k = rng() % (trial % 4 == 0 ? bins / 3 : bins);
                y = 3.0 + normal(rng) + (k > bins / 2 ? 1.5 : 0.0);
            }
            Histogram h(bins), child(bins);
            for (const auto& [k, y] : rows)
                add_row(h[k], 1.0, y);
            if (sibling) {
                for (std::size_t i = rows.size(); i-- > 0;)
                    if (i % 2 == 0) add_row(child[rows[i].first], 1.0, rows[i].second);
                for (std::size_t k = 0; k < bins; ++k)
                    h[k] = h[k] - child[k];
            }
            NodeStats total = sum_stats(h);
            if (short_total) {
                total = NodeStats{};
                for (std::size_t i = 0; i < rows.size(); ++i)
                    if (i % 5 != 0) add_row(total, 1.0, rows[i].second);
            }
            const UnitHistogram u = as_unit_bins(h);
            const std::uint64_t half = total.count / 2;
            for (std::uint64_t msl : {std::uint64_t{0}, std::uint64_t{1}, half, half + 1, total.count}) {
                const double parent_loss = trial % 2 ? 0.0 : node_sse(total) * 1.001;
                const std::optional<NodeStats> given =
                    short_total || trial % 4 < 2 ? std::optional(total) : std::nullopt;
                const std::string where = std::to_string(bins) + " bins, trial " + std::to_string(trial) +
                                          ", min_samples_leaf " + std::to_string(msl);
                const auto want = scan_by_definition(h, edges, total, parent_loss, msl);
                checked += want.has_value();
                expect_same_cut(scan_feature_histogram(0, u, edges, given, parent_loss, msl), want, where);
                expect_same_cut(scan_feature_histogram(0, h, edges, given, parent_loss, msl), want, where);
            }
        }
    }
    EXPECT_GT(checked, 150);
}

// Scoring every feature over UnitStats bins finds the cut the definition finds over the NodeStats bins of the
// same rows, with the node totals taken from a first column that misses rows the others hold.
TEST(GradientHistogram, ScoringUnitBinsAgreesWithTheDefinition) {
    const std::size_t n = 6000, features = 5;
    Data d = random_data(n, features, 43, false);
    d.weights.assign(n, 1.0);
    for (std::size_t bins : {512u, 40u}) {
        FitContext ctx = context_for(d.matrix, bins);
        ASSERT_TRUE(ctx.all_columns_binned);
        ctx.unit_weights = d.weights;
        mark_missing(ctx, 0, 7);
        for (std::size_t keep : {1u, 3u}) {
            Rows rows;
            for (std::size_t i = 0; i < n; i += keep)
                rows.push_back(i);
            UnitHistogram u(bins * features);
            build_node_histogram(ctx, rows, bins, d.targets, d.weights, u);
            const Histogram h = node_fold(ctx, d, rows, bins);
            const std::uint64_t with_first = sum_stats(std::span<const NodeStats>(h).first(bins)).count;
            ASSERT_LT(with_first, rows.size());
            for (std::uint64_t msl : {std::uint64_t{1}, std::uint64_t{20}, with_first / 2 - 5}) {
                const std::string where = std::to_string(bins) + " bins, every " + std::to_string(keep) +
                                          ", min_samples_leaf " + std::to_string(msl);
                const HistogramSearch search{bins, msl, 0.0, {}, {}, std::nullopt};
                const std::optional<HistogramCut> want = best_cut_by_definition(h, ctx, bins, features, msl);
                ASSERT_TRUE(want.has_value()) << where;
                const auto got = score_histogram_features(ctx, u, search);
                ASSERT_TRUE(got.has_value()) << where;
                EXPECT_EQ(got->feature, want->feature) << where;
                expect_same_cut(got, want, where);
                expect_same_cut(score_histogram_features(ctx, h, search), want, where);
            }
        }
    }
}

TEST(GradientHistogram, PooledHistogramsComeBackZeroedWhenAsked) {
    const FeatureMatrix m = FeatureMatrix::from_flat(4, 1, {1, 2, 2, 4});
    const FitContext ctx = context_for(m, 16);
    ASSERT_TRUE(ctx.histogram_pool);
    std::optional<Histogram> used = take_histogram(ctx, 8, true);
    (*used)[3] = NodeStats{2, 1.5, 2.5, 3.5};
    const NodeStats* storage = used->data();
    give_histogram(ctx, used);
    EXPECT_FALSE(used.has_value());
    const Histogram again = take_histogram(ctx, 6, true);
    EXPECT_EQ(again.data(), storage); // the same buffer, reused
    EXPECT_EQ(again, Histogram(6));
    FitContext bare; // no pool: a fresh zeroed histogram every time
    std::optional<Histogram> fresh = take_histogram(bare, 5, false);
    EXPECT_EQ(*fresh, Histogram(5));
    give_histogram(bare, fresh);
    EXPECT_FALSE(fresh.has_value());
}

TEST(GradientHistogram, PooledHistogramsGoBackToTheThreadThatGaveThemAndTheSparesStayBounded) {
    const FeatureMatrix m = FeatureMatrix::from_flat(4, 1, {1, 2, 2, 4});
    const FitContext ctx = context_for(m, 16);
    ASSERT_TRUE(ctx.histogram_pool);
    // Spares given here come back here last in, first out; one given on another thread stays with it.
    std::optional<Histogram> a = take_histogram(ctx, 8, false), b = take_histogram(ctx, 8, false);
    const NodeStats* const a_at = a->data();
    const NodeStats* const b_at = b->data();
    give_histogram(ctx, a);
    give_histogram(ctx, b);
    const NodeStats* other_at = nullptr;
    std::thread([&] {
        std::optional<Histogram> c = take_histogram(ctx, 8, false);
        other_at = c->data();
        give_histogram(ctx, c);
    }).join();
    Histogram first = take_histogram(ctx, 8, false), second = take_histogram(ctx, 8, true);
    EXPECT_EQ(first.data(), b_at);
    EXPECT_EQ(second.data(), a_at);
    EXPECT_EQ(second, Histogram(8));
    EXPECT_NE(take_histogram(ctx, 8, false).data(), other_at);

    // At most 64 spares are kept, whichever list holds them: of 70 given back, 64 come back with their room.
    const FitContext fresh = context_for(m, 16);
    for (int i = 0; i < 70; ++i) {
        std::optional<Histogram> h = Histogram(100);
        give_histogram(fresh, h);
    }
    int reused = 0;
    for (int i = 0; i < 70; ++i)
        reused += take_histogram(fresh, 10, false).capacity() >= 100;
    EXPECT_EQ(reused, 64);
}

TEST(GradientHistogram, PartitionKeepsOrderAndSendsMissingCodesRight) {
    const std::vector<std::uint16_t> codes = {3, 0, kNoBinCode, 1, 2, 1};
    const auto [left, right] = partition_lists(ColumnCodes(codes), 1, Rows{5, 4, 3, 2, 1, 0});
    EXPECT_EQ(left, (Rows{5, 3, 1}));
    EXPECT_EQ(right, (Rows{4, 2, 0}));

    std::vector<std::uint16_t> many(80000);
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i] = static_cast<std::uint16_t>((i * 7919) % 13);
    Rows rows = all_rows(80000);
    std::reverse(rows.begin(), rows.end());
    const auto [l, r] = partition_lists(ColumnCodes(many), 5, rows);
    Rows want_l, want_r;
    for (std::size_t row : rows)
        (many[row] <= 5 ? want_l : want_r).push_back(row);
    EXPECT_EQ(l, want_l);
    EXPECT_EQ(r, want_r);
}

TEST(GradientHistogram, PartitionIntoOneArrayPutsLeftRowsFirstInOrder) {
    // Small nodes take the branch-free loop, large ones the blocked scatter; all-left and all-right edges too.
    for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{70001}}) {
        for (const std::size_t last_left : {std::size_t{0}, std::size_t{5}, std::size_t{20}}) {
            std::vector<std::uint16_t> codes(n);
            for (std::size_t i = 0; i < n; ++i)
                codes[i] = i % 11 == 3 ? kNoBinCode : static_cast<std::uint16_t>((i * 7919) % 13);
            Rows rows;
            for (std::size_t i = 0; i < n; i += 2)
                rows.push_back(i);
            for (std::size_t i = 1; i < n; i += 2)
                rows.push_back(i);
            Rows want;
            for (std::size_t row : rows)
                if (codes[row] != kNoBinCode && codes[row] <= last_left) want.push_back(row);
            const std::size_t want_left = want.size();
            for (std::size_t row : rows)
                if (!(codes[row] != kNoBinCode && codes[row] <= last_left)) want.push_back(row);
            Rows out(n, 99);
            EXPECT_EQ(partition_rows_by_code_into(ColumnCodes(codes), last_left, rows, out), want_left);
            EXPECT_EQ(out, want) << n << " rows, last left bin " << last_left;
        }
    }
}

// Nine-bit codes at a stride (three low bytes and a byte of high bits a row), read through the fit's reader,
// route and partition by their full value: the ninth bit is not dropped, nor taken from a neighbour's.
TEST(GradientHistogram, NineBitCodesRouteAndPartitionByTheirFullValue) {
    const std::size_t stride = 4, column = 1, n = 50000;
    std::vector<std::uint8_t> table(n * stride, 0);
    std::vector<std::uint16_t> value(n);
    for (std::size_t r = 0; r < n; ++r) {
        value[r] = static_cast<std::uint16_t>((r * 31) % 512);
        const auto other = static_cast<std::uint16_t>(511 - value[r]); // columns 0 and 2 disagree on the bit
        for (std::size_t k = 0; k < 3; ++k) {
            const std::uint16_t c = k == column ? value[r] : other;
            table[r * stride + k] = static_cast<std::uint8_t>(c & 0xFF);
            table[r * stride + 3] = static_cast<std::uint8_t>(table[r * stride + 3] | (c >> 8) << k);
        }
    }
    const ColumnCodes codes(table.data() + column, table.data() + 3, column, stride);
    Rows rows;
    for (std::size_t r = 0; r < n; ++r)
        if (r % 5 != 0) rows.push_back(r);
    for (const std::size_t last_left : {std::size_t{6}, std::size_t{255}, std::size_t{300}}) {
        Rows want;
        for (std::size_t r : rows)
            if (value[r] <= last_left) want.push_back(r);
        const std::size_t want_left = want.size();
        for (std::size_t r : rows)
            if (value[r] > last_left) want.push_back(r);
        Rows out(rows.size());
        EXPECT_EQ(partition_rows_by_code_into(codes, last_left, rows, out), want_left) << last_left;
        EXPECT_EQ(out, want) << last_left;
        V values(n, -1.0);
        tbb::task_arena(4).execute([&] { route_row_values(codes, last_left, rows, 2.5, 7.0, values); });
        for (std::size_t r = 0; r < n; ++r)
            ASSERT_EQ(values[r], r % 5 == 0 ? -1.0 : value[r] <= last_left ? 2.5 : 7.0)
                << last_left << " " << r;
    }
}

// Both code widths read at a stride, missing codes, and rows outside the node, which keep their values; a
// node of several row blocks on one worker or several.
TEST(GradientHistogram, RowValuesFollowThePartition) {
    const std::size_t stride = 3, column = 1, last_left = 6;
    for (const std::size_t n : {std::size_t{3000}, std::size_t{20000}, std::size_t{50000}}) {
        std::vector<std::uint16_t> wide(n * stride, 0);
        std::vector<std::uint8_t> narrow(n * stride, 0);
        for (std::size_t r = 0; r < n; ++r) {
            const bool missing = r % 17 == 5;
            wide[r * stride + column] = missing ? kNoBinCode : static_cast<std::uint16_t>((r * 31) % 300);
            narrow[r * stride + column] = missing ? kNoBinCode8 : static_cast<std::uint8_t>((r * 31) % 13);
        }
        Rows rows;
        for (std::size_t r = 0; r < n; ++r)
            if (r % 5 != 0) rows.push_back(r);
        for (const bool is_narrow : {false, true}) {
            const ColumnCodes codes = is_narrow ? ColumnCodes(nullptr, narrow.data() + column, stride)
                                                : ColumnCodes(wide.data() + column, nullptr, stride);
            for (const int workers : {1, 4}) {
                V values(n, -1.0);
                tbb::task_arena(workers).execute(
                    [&] { route_row_values(codes, last_left, rows, 2.5, 7.0, values); });
                for (std::size_t r = 0; r < n; ++r) {
                    const std::size_t at = r * stride + column;
                    const std::uint16_t c = is_narrow ? narrow[at] : wide[at];
                    const bool missing = is_narrow ? c == kNoBinCode8 : c == kNoBinCode;
                    const double want = r % 5 == 0 ? -1.0 : !missing && c <= last_left ? 2.5 : 7.0;
                    ASSERT_EQ(values[r], want) << (is_narrow ? "narrow" : "wide") << " codes, " << n
                                               << " rows, " << workers << " workers, row " << r;
                }
            }
        }
    }
}

TEST(GradientHistogram, SmallerChildChoice) {
    struct Case {
        std::uint64_t left, right;
        SmallerChild expected;
    };
    const std::vector<Case> cases = {{40, 60, SmallerChild::Left},
                                     {50, 50, SmallerChild::Left},
                                     {60, 40, SmallerChild::Right},
                                     {15, 85, SmallerChild::None},
                                     {85, 19, SmallerChild::None}};
    for (const auto& c : cases)
        EXPECT_EQ(choose_smaller_child(NodeStats{c.left}, NodeStats{c.right}, 10), c.expected) << c.left;
}

TEST(GradientHistogram, MismatchedBinCountTakesTheNodeLocalPath) {
    // x = 0..9 with a step between 4 and 5.
    V x, t;
    for (int i = 0; i < 10; ++i) {
        x.push_back(i);
        t.push_back(i < 5 ? 0.0 : 1.0);
    }
    const FeatureMatrix m = FeatureMatrix::from_flat(10, 1, x);
    const V w(10, 1.0);
    const FitContext ctx64 = context_for(m, 64);
    // Codes cut for 64 bins can index past a 4-bin feature block: not usable for 4 bins.
    EXPECT_FALSE(histogram_codes_usable(ctx64, 4));
    EXPECT_TRUE(histogram_codes_usable(ctx64, 64));
    EXPECT_TRUE(histogram_codes_usable(ctx64, 256));

    HistogramSearch search;
    search.bins = 4;
    // Node range [0, 9] in 4 bins of width 2.25: the step falls after bin 1, at 2 / (4 / 9) = 4.5.
    const auto local = node_local_histogram_search(ctx64, m, all_rows(10), t, w, search);
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->from_codes);
    EXPECT_DOUBLE_EQ(local->cut.threshold, 4.5);
    EXPECT_DOUBLE_EQ(local->cut.gain, 2.5); // parent 10 * 0.25, children pure

    // With fit codes of the same bin count, the node reads them.
    const FitContext ctx4 = context_for(m, 4);
    const auto coded = node_local_histogram_search(ctx4, m, all_rows(10), t, w, search);
    ASSERT_TRUE(coded);
    EXPECT_TRUE(coded->from_codes);
    EXPECT_DOUBLE_EQ(coded->cut.gain, 2.5);
    const double edge = coded->cut.threshold;
    EXPECT_GT(edge, 4.0);
    EXPECT_LT(edge, 5.0);

    // All values equal: nothing to cut.
    const FeatureMatrix flat = FeatureMatrix::from_flat(4, 1, {2, 2, 2, 2});
    EXPECT_FALSE(
        node_local_histogram_search(FitContext{}, flat, all_rows(4), V{0, 1, 0, 1}, V(4, 1.0), search));
}

} // namespace
} // namespace zandrel::core

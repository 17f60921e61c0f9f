#include "core/booster/fit_context.h"

#include "core/data/matrix.h"
#include "core/utilities/mapped_allocator.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace zandrel::core {
namespace {

// Rows per task when the codes are laid out row-major.
constexpr std::size_t kRowCodeBlock = 16384;
// Edge lists an EdgeIndex slices.
constexpr std::size_t kIndexedEdgesMin = 16;

// Below this many keys a comparison sort is as quick.
constexpr std::size_t kRadixSortMin = 4096;

// A key whose signed order is the IEEE total order of doubles.
std::int64_t total_order_key(double x) noexcept {
    std::int64_t k = std::bit_cast<std::int64_t>(x);
    return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
}

bool is_sparse_set_column(const FeatureMatrix& matrix, std::size_t column) {
    const auto& schema = matrix.feature_schema();
    return schema && column < schema->kinds.size() &&
           schema->kinds[column].tag == FeatureKind::Tag::SparseSet;
}

// Ascending order of the keys by LSD radix passes over bytes (a pass whose byte is shared by all keys is
// skipped); integer keys have one sorted order, so this is std::sort's result at a fraction of the cost.
// One scratch array of the keys' size is all it adds.
void sort_keys(MappedVector<std::int64_t>& keys, MappedVector<std::int64_t>& scratch) {
    const std::size_t n = keys.size();
    if (n < kRadixSortMin) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    // Bytes are taken with the sign bit flipped, so the unsigned byte order is the signed key order.
    constexpr std::uint64_t flip = std::uint64_t{1} << 63;
    const auto byte = [](std::int64_t k, std::size_t p) {
        return ((static_cast<std::uint64_t>(k) ^ flip) >> (8 * p)) & 0xFF;
    };
    std::array<std::array<std::size_t, 256>, 8> counts{};
    for (const std::int64_t k : keys)
        for (std::size_t p = 0; p < 8; ++p)
            ++counts[p][byte(k, p)];
    scratch.resize(n);
    std::int64_t* from = keys.data();
    std::int64_t* to = scratch.data();
    for (std::size_t p = 0; p < 8; ++p) {
        auto& c = counts[p];
        if (std::any_of(c.begin(), c.end(), [n](std::size_t k) { return k == n; })) continue;
        std::size_t sum = 0;
        for (auto& k : c) {
            const std::size_t here = k;
            k = sum;
            sum += here;
        }
        for (std::size_t i = 0; i < n; ++i)
            to[c[byte(from[i], p)]++] = from[i];
        std::swap(from, to);
    }
    if (from != keys.data()) std::copy(from, from + n, keys.data());
}

} // namespace

std::uint64_t clamp_histogram_bins(std::uint64_t bins) noexcept {
    return std::clamp<std::uint64_t>(bins, 2, kMaxHistogramBins);
}

std::optional<std::vector<std::size_t>> sorted_finite_rows(const FeatureMatrix& matrix, std::size_t column) {
    std::vector<std::pair<std::int64_t, std::size_t>> keyed;
    keyed.reserve(matrix.rows());
    for (std::size_t r = 0; r < matrix.rows(); ++r) {
        const double v = matrix.at(r, column);
        if (std::isfinite(v)) keyed.emplace_back(total_order_key(v), r);
    }
    if (keyed.empty()) return std::nullopt;
    std::sort(keyed.begin(), keyed.end()); // (key, row) pairs are distinct, so the order is fully determined
    std::vector<std::size_t> rows(keyed.size());
    for (std::size_t i = 0; i < keyed.size(); ++i)
        rows[i] = keyed[i].second;
    return rows;
}

namespace {

// A worker's copies of one column while a fit bins its columns, kept from column to column: mapped, so that
// they leave nothing behind in the workers' heap arenas, and reused, so that each worker faults its pages in
// once rather than for every column.
struct EdgeScratch {
    MappedVector<std::int64_t> keys, spare;
};

// The edges of the finite values whose keys fill w.keys, in any order. Sorting the integer keys is the total
// order and much cheaper than a comparator.
std::vector<double> edges_of_keys(EdgeScratch& w, std::uint64_t bins) {
    std::vector<double> edges;
    MappedVector<std::int64_t>& keys = w.keys;
    const std::size_t n = keys.size();
    if (bins < 2 || n < 2) return edges;
    sort_keys(keys, w.spare);
    // The key map is its own inverse: each sorted key turns back into its value's bits in place.
    for (std::int64_t& k : keys)
        k = total_order_key(std::bit_cast<double>(k));
    const auto s = [&](std::size_t i) { return std::bit_cast<double>(keys[i]); };
    // Distinct values are the first members of runs of equal neighbours (equality of finite values is
    // transitive, so each run compares equal to its first member); they are walked, never stored.
    const auto starts_run = [&](std::size_t i) { return i == 0 || !(s(i - 1) == s(i)); };
    std::size_t d = 0;
    for (std::size_t i = 0; i < n; ++i)
        d += starts_run(i);

    const auto uniform = [&] {
        const double lo = s(0), hi = s(n - 1);
        if (!std::isfinite(lo) || !(hi > lo)) return;
        const double scale = static_cast<double>(bins) / (hi - lo);
        for (std::uint64_t k = 1; k < bins; ++k) {
            const double e = static_cast<double>(k) / scale + lo;
            if (e < hi) edges.push_back(e);
        }
    };
    const auto integral = [&] {
        for (std::size_t i = 0; i < n; ++i)
            if (!(std::fabs(s(i) - std::trunc(s(i))) < 1e-12)) return false;
        return true;
    };
    if (d <= bins) {
        double previous = s(0);
        for (std::size_t i = 1; i < n; ++i) {
            if (!starts_run(i)) continue;
            const double mid = (previous + s(i)) * 0.5;
            if (std::isfinite(mid)) edges.push_back(mid);
            previous = s(i);
        }
    } else if (10 * d <= n) {
        uniform();
    } else if (integral()) {
        // Equal values share integrality, so every value passing is every distinct value passing.
        uniform();
    } else {
        for (std::uint64_t k = 1; k < bins; ++k) {
            std::size_t p = static_cast<std::size_t>((static_cast<unsigned __int128>(k) * n) / bins);
            p = std::clamp<std::size_t>(p, 1, n - 1);
            while (p < n && s(p - 1) == s(p))
                ++p;
            if (p >= n) break;
            const double e = (s(p - 1) + s(p)) * 0.5;
            if (edges.empty() || e > edges.back()) edges.push_back(e);
        }
    }
    return edges;
}

std::vector<double> column_edges(const FeatureMatrix& matrix, std::size_t column, std::uint64_t bins,
                                 EdgeScratch& w) {
    if (is_sparse_set_column(matrix, column)) return {};
    w.keys.clear();
    w.keys.reserve(matrix.rows());
    for (std::size_t r = 0; r < matrix.rows(); ++r) {
        const double v = matrix.at(r, column);
        if (std::isfinite(v)) w.keys.push_back(total_order_key(v));
    }
    return edges_of_keys(w, bins);
}

} // namespace

std::vector<double> histogram_bin_edges(std::vector<double> s, std::uint64_t bins) {
    EdgeScratch w;
    w.keys.resize(s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        w.keys[i] = total_order_key(s[i]);
    std::vector<double>().swap(s); // let go while the keys sort: two copies of the values at most
    return edges_of_keys(w, bins);
}

std::uint16_t bin_code(double x, std::span<const double> edges) noexcept {
    if (!std::isfinite(x)) return kNoBinCode;
    // Branch-free lower bound: the answer stays in [base, base + len] while len halves.
    const double* base = edges.data();
    std::size_t len = edges.size();
    if (len == 0) return 0;
    while (len > 1) {
        const std::size_t half = len / 2;
        base = base[half] < x ? base + half : base;
        len -= half;
    }
    return static_cast<std::uint16_t>(base - edges.data() + (*base < x));
}

EdgeIndex::EdgeIndex(std::span<const double> edges) : edges_(edges) {
    // Small lists are searched as fast directly; a range that overflows cannot be sliced.
    if (edges.size() < kIndexedEdgesMin || edges.size() >= kNoBinCode) return;
    lo_ = edges.front();
    const double range = edges.back() - lo_;
    const std::size_t slices = 2 * edges.size();
    scale_ = static_cast<double>(slices) / range;
    if (!(range > 0.0) || !std::isfinite(range) || !std::isfinite(scale_)) return;
    // first_[b] = the edges whose slice is below b, each edge's slice taken as a value's is.
    first_.assign(slices + 1, 0);
    for (const double e : edges) {
        const double t = (e - lo_) * scale_;
        const std::size_t b = t < static_cast<double>(slices) ? static_cast<std::size_t>(t) : slices - 1;
        ++first_[b + 1];
    }
    for (std::size_t b = 0; b < slices; ++b)
        first_[b + 1] = static_cast<std::uint16_t>(first_[b + 1] + first_[b]);
}

std::vector<double> column_bin_edges(const FeatureMatrix& matrix, std::size_t column, std::uint64_t bins) {
    EdgeScratch w;
    return column_edges(matrix, column, bins, w);
}

std::optional<ColumnBins> bin_column(const FeatureMatrix& matrix, std::size_t column, std::uint64_t bins) {
    ColumnBins out;
    out.edges = column_bin_edges(matrix, column, bins);
    if (out.edges.empty()) return std::nullopt;
    out.codes.resize(matrix.rows());
    for (std::size_t r = 0; r < matrix.rows(); ++r)
        out.codes[r] = bin_code(matrix.at(r, column), out.edges);
    out.bin_count = out.edges.size() + 1;
    return out;
}

std::size_t features_per_pass(std::size_t bins) noexcept {
    return std::clamp<std::size_t>(kGroupBytes / (std::max<std::size_t>(bins, 1) * kHistogramEntryBytes), 1,
                                   kFeatureGroup);
}

std::size_t code_tile_width(std::size_t features, std::size_t bins, std::size_t workers) noexcept {
    const std::size_t cap = features_per_pass(bins);
    workers = std::max<std::size_t>(workers, 1);
    const std::size_t per_worker = std::max<std::size_t>((features + workers - 1) / workers, 1);
    const std::size_t passes = (per_worker + cap - 1) / cap;
    return std::clamp<std::size_t>((per_worker + passes - 1) / passes, 1, cap);
}

CodeTile FitContext::code_tile(std::size_t index) const noexcept {
    const std::size_t first = index - index % tile_width;
    return {first, std::min(tile_width, binned_columns.size() - first), first * row_count};
}

ColumnCodes FitContext::column_codes(std::size_t column) const noexcept {
    const std::size_t at = static_cast<std::size_t>(
        std::lower_bound(binned_columns.begin(), binned_columns.end(), column) - binned_columns.begin());
    const CodeTile tile = code_tile(at);
    const std::size_t offset = tile.offset + (at - tile.first);
    if (!row_codes8.empty()) return ColumnCodes(nullptr, row_codes8.data() + offset, tile.width);
    return ColumnCodes(row_codes.data() + offset, nullptr, tile.width);
}

FitContext FitContext::build(const FeatureMatrix& matrix, std::span<const SplitterKind> splitters) {
    using Tag = SplitterKind::Tag;
    FitContext ctx;
    ctx.row_count = matrix.rows();
    ctx.column_count = matrix.cols();
    bool exact = false;
    for (const auto& s : splitters) {
        if (s.tag == Tag::Auto || s.tag == Tag::Axis) exact = true;
        if (s.tag == Tag::AxisHistogram && !ctx.histogram_bins)
            ctx.histogram_bins = clamp_histogram_bins(s.bins);
    }
    const std::size_t cols = matrix.cols();
    if (exact) {
        ctx.sorted_rows.resize(cols);
        tbb::parallel_for(std::size_t{0}, cols,
                          [&](std::size_t j) { ctx.sorted_rows[j] = sorted_finite_rows(matrix, j); });
    }
    if (ctx.histogram_bins) {
        ctx.column_bins.resize(cols);
        const std::uint64_t bins = *ctx.histogram_bins;
        {
            // Let go before the codes are laid out.
            tbb::enumerable_thread_specific<EdgeScratch> scratch;
            tbb::parallel_for(std::size_t{0}, cols, [&](std::size_t j) {
                std::vector<double> edges = column_edges(matrix, j, bins, scratch.local());
                if (edges.empty()) return;
                const std::uint64_t count = edges.size() + 1;
                ctx.column_bins[j] = ColumnBins{std::move(edges), {}, count};
            });
        }
        for (std::size_t j = 0; j < cols; ++j)
            if (ctx.column_bins[j]) ctx.binned_columns.push_back(j);
        ctx.all_columns_binned = !ctx.binned_columns.empty() && ctx.binned_columns.size() == cols;
        ctx.histogram_pool = make_histogram_pool();
        const std::size_t nf = ctx.binned_columns.size(), n = matrix.rows();
        bool narrow = true;
        std::vector<EdgeIndex> edges;
        for (std::size_t j : ctx.binned_columns) {
            narrow = narrow && ctx.column_bins[j]->bin_count <= kNoBinCode8;
            edges.emplace_back(ctx.column_bins[j]->edges);
        }
        const auto workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
        ctx.tile_width = code_tile_width(nf, bins, workers);
        // Straight from the row-major values into the tiles: each row block reads one contiguous run and
        // writes one contiguous run in every tile.
        const auto fill = [&](auto& out, auto missing) {
            out.resize(n * nf);
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRowCodeBlock),
                              [&](const tbb::blocked_range<std::size_t>& r) {
                                  for (std::size_t row = r.begin(); row != r.end(); ++row) {
                                      const double* x = matrix.row(row).data();
                                      for (std::size_t first = 0; first < nf; first += ctx.tile_width) {
                                          const CodeTile tile = ctx.code_tile(first);
                                          auto* codes = out.data() + tile.offset + row * tile.width;
                                          for (std::size_t k = 0; k < tile.width; ++k) {
                                              const std::size_t i = first + k;
                                              const std::uint16_t c =
                                                  edges[i].code(x[ctx.binned_columns[i]]);
                                              codes[k] = static_cast<decltype(missing)>(
                                                  c == kNoBinCode ? missing : c);
                                          }
                                      }
                                  }
                              });
        };
        if (narrow)
            fill(ctx.row_codes8, kNoBinCode8);
        else
            fill(ctx.row_codes, kNoBinCode);
    }
    return ctx;
}

} // namespace zandrel::core

#include "core/booster/fit_context.h"

#include "core/data/matrix.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace zandrel::core {
namespace {

// Rows per task when the codes are laid out row-major.
constexpr std::size_t kRowCodeBlock = 16384;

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
void sort_keys(std::vector<std::int64_t>& keys) {
    const std::size_t n = keys.size();
    if (n < kRadixSortMin) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    constexpr std::uint64_t flip = std::uint64_t{1} << 63;
    std::vector<std::uint64_t> a(n), b(n);
    std::vector<std::array<std::size_t, 256>> counts(8);
    for (auto& c : counts)
        c.fill(0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t u = static_cast<std::uint64_t>(keys[i]) ^ flip;
        a[i] = u;
        for (std::size_t p = 0; p < 8; ++p)
            ++counts[p][(u >> (8 * p)) & 0xFF];
    }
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
            b[c[(a[i] >> (8 * p)) & 0xFF]++] = a[i];
        a.swap(b);
    }
    for (std::size_t i = 0; i < n; ++i)
        keys[i] = static_cast<std::int64_t>(a[i] ^ flip);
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

std::vector<double> histogram_bin_edges(std::vector<double> s, std::uint64_t bins) {
    std::vector<double> edges;
    const std::size_t n = s.size();
    if (bins < 2 || n < 2) return edges;
    // Sorting the integer keys is the total order and much cheaper than a comparator; the key map is its own
    // inverse.
    std::vector<std::int64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i)
        keys[i] = total_order_key(s[i]);
    sort_keys(keys);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = std::bit_cast<double>(total_order_key(std::bit_cast<double>(keys[i])));
    std::vector<double> distinct;
    for (double v : s)
        if (distinct.empty() || !(distinct.back() == v)) distinct.push_back(v);
    const std::size_t d = distinct.size();

    const auto uniform = [&] {
        const double lo = s.front(), hi = s.back();
        if (!std::isfinite(lo) || !(hi > lo)) return;
        const double scale = static_cast<double>(bins) / (hi - lo);
        for (std::uint64_t k = 1; k < bins; ++k) {
            const double e = static_cast<double>(k) / scale + lo;
            if (e < hi) edges.push_back(e);
        }
    };
    if (d <= bins) {
        for (std::size_t i = 0; i + 1 < d; ++i) {
            const double mid = (distinct[i] + distinct[i + 1]) * 0.5;
            if (std::isfinite(mid)) edges.push_back(mid);
        }
    } else if (10 * d <= n) {
        uniform();
    } else if (std::all_of(distinct.begin(), distinct.end(),
                           [](double u) { return std::fabs(u - std::trunc(u)) < 1e-12; })) {
        uniform();
    } else {
        for (std::uint64_t k = 1; k < bins; ++k) {
            std::size_t p = static_cast<std::size_t>((static_cast<unsigned __int128>(k) * n) / bins);
            p = std::clamp<std::size_t>(p, 1, n - 1);
            while (p < n && s[p - 1] == s[p])
                ++p;
            if (p >= n) break;
            const double e = (s[p - 1] + s[p]) * 0.5;
            if (edges.empty() || e > edges.back()) edges.push_back(e);
        }
    }
    return edges;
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

std::optional<ColumnBins> bin_column(const FeatureMatrix& matrix, std::size_t column, std::uint64_t bins) {
    if (is_sparse_set_column(matrix, column)) return std::nullopt;
    // One strided read of the column; both passes below use the copy.
    std::vector<double> values(matrix.rows());
    for (std::size_t r = 0; r < matrix.rows(); ++r)
        values[r] = matrix.at(r, column);
    std::vector<double> finite;
    finite.reserve(values.size());
    for (double v : values)
        if (std::isfinite(v)) finite.push_back(v);
    ColumnBins out;
    out.edges = histogram_bin_edges(std::move(finite), bins);
    if (out.edges.empty()) return std::nullopt;
    out.codes.resize(values.size());
    for (std::size_t r = 0; r < values.size(); ++r)
        out.codes[r] = bin_code(values[r], out.edges);
    out.bin_count = out.edges.size() + 1;
    return out;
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
        tbb::parallel_for(std::size_t{0}, cols,
                          [&](std::size_t j) { ctx.column_bins[j] = bin_column(matrix, j, bins); });
        for (std::size_t j = 0; j < cols; ++j)
            if (ctx.column_bins[j]) ctx.binned_columns.push_back(j);
        ctx.all_columns_binned = !ctx.binned_columns.empty() && ctx.binned_columns.size() == cols;
        ctx.histogram_pool = make_histogram_pool();
        const std::size_t nf = ctx.binned_columns.size(), n = matrix.rows();
        bool narrow = true;
        for (std::size_t j : ctx.binned_columns)
            narrow = narrow && ctx.column_bins[j]->bin_count <= kNoBinCode8;
        const auto transpose = [&](auto& out, auto missing) {
            out.resize(n * nf);
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRowCodeBlock),
                              [&](const tbb::blocked_range<std::size_t>& r) {
                                  for (std::size_t i = 0; i < nf; ++i) {
                                      const std::uint16_t* codes =
                                          ctx.column_bins[ctx.binned_columns[i]]->codes.data();
                                      for (std::size_t row = r.begin(); row != r.end(); ++row) {
                                          const std::uint16_t c = codes[row];
                                          out[row * nf + i] =
                                              static_cast<decltype(missing)>(c == kNoBinCode ? missing : c);
                                      }
                                  }
                              });
        };
        if (narrow)
            transpose(ctx.row_codes8, kNoBinCode8);
        else
            transpose(ctx.row_codes, kNoBinCode);
    }
    return ctx;
}

} // namespace zandrel::core

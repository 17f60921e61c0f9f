#include "core/booster/fit/fit_context.h"

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/booster/fit/key_order.h"
#include "core/data/checked_loops.h"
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
#include <limits>

namespace zandrel::core {
namespace {

// Rows per task when the codes are laid out row-major, and rows coded column by column at a time: a run's
// values (a few hundred bytes a row) and codes stay well within the core's own cache.
constexpr std::size_t kRowCodeBlock = 4096;
constexpr std::size_t kCodeRun = 256;
// Bin counts nine-bit codes can hold.
constexpr std::uint64_t kNineBitCodes = 512;
// Edge lists an EdgeIndex slices.
constexpr std::size_t kIndexedEdgesMin = 16;

bool is_sparse_set_column(const FeatureMatrix& matrix, std::size_t column) {
    const auto& schema = matrix.feature_schema();
    return schema && column < schema->kinds.size() &&
           schema->kinds[column].tag == FeatureKind::Tag::SparseSet;
}

} // namespace

std::uint64_t clamp_histogram_bins(std::uint64_t bins) noexcept {
    return std::clamp<std::uint64_t>(bins, 2, kMaxHistogramBins);
}

std::optional<std::vector<std::size_t>> sorted_finite_rows(const FeatureMatrix& matrix, std::size_t column) {
    std::vector<std::pair<std::int64_t, std::size_t>> keyed;
    keyed.reserve(matrix.rows());
    for_checked_slices(0, matrix.rows(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const double v = matrix.at(r, column);
            if (std::isfinite(v)) keyed.emplace_back(total_order_key(v), r);
        }
    });
    if (keyed.empty()) return std::nullopt;
    checked_sort_distinct(keyed); // (key, row) pairs are distinct, so the order is fully determined
    std::vector<std::size_t> rows(keyed.size());
    for_checked_slices(0, keyed.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            rows[i] = keyed[i].second;
    });
    return rows;
}

namespace {

// What a worker keeps from column to column while it bins them, so that each worker faults its pages in
// once rather than for every column.
struct EdgeScratch {
    MappedVector<std::int64_t> distinct;
    KeyOrderScratch order;
};


// The keys of a run of neighbouring columns, one column after another, `rows` positions each: column c's
// first finite[c] positions hold the keys of its finite values, in any order.
struct ColumnKeys {
    MappedVector<std::int64_t, kUnclearedScratchMapping> keys; // written in full by the gather
    std::vector<KeyRange> ranges; // of each column's finite keys
    std::vector<std::size_t> finite;
    std::size_t rows = 0;

    std::span<std::int64_t> column(std::size_t c) { return {keys.data() + c * rows, finite[c]}; }
};

// Rows per gather task; columns gathered at a time, so that their keys stay within kGatherBytes.
constexpr std::size_t kGatherRows = 4096;
constexpr std::size_t kGatherBytes = std::size_t{128} << 20;

std::size_t gather_width(std::size_t columns, std::size_t rows) noexcept {
    const std::size_t by_bytes = kGatherBytes / (std::max<std::size_t>(rows, 1) * sizeof(std::int64_t));
    return std::clamp<std::size_t>(by_bytes, 1, std::max<std::size_t>(columns, 1));
}

// Columns [first, last) as keys. The matrix is row-major, so every block of rows is read once for all the
// columns, from the same cache lines, where a pass per column would fetch every line again. A column with
// non-finite values is left with their keys mixed in; compact_keys takes them out.
void gather_keys(const FeatureMatrix& matrix, std::size_t first, std::size_t last, ColumnKeys& out) {
    const std::size_t width = last - first, n = matrix.rows();
    const std::size_t blocks = (n + kGatherRows - 1) / kGatherRows;
    out.rows = n;
    out.keys.resize(width * n);
    // Each block's own extremes and finite counts, combined below.
    std::vector<KeyRange> ranges(blocks * width);
    std::vector<std::size_t> finite(blocks * width);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
        check_interrupt();
        const std::size_t begin = block * kGatherRows, end = std::min(n, begin + kGatherRows);
        KeyRange* range = ranges.data() + block * width;
        std::size_t* count = finite.data() + block * width;
        std::fill(
            range, range + width,
            KeyRange{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()});
        std::int64_t* keys = out.keys.data();
        for (std::size_t r = begin; r < end; ++r) {
            const double* x = matrix.row(r).data() + first;
            for (std::size_t c = 0; c < width; ++c) {
                const std::int64_t k = total_order_key(x[c]);
                const bool is_finite = std::isfinite(x[c]);
                keys[c * n + r] = k;
                count[c] += is_finite;
                range[c].lo = is_finite && k < range[c].lo ? k : range[c].lo;
                range[c].hi = is_finite && k > range[c].hi ? k : range[c].hi;
            }
        }
    });
    out.ranges.assign(width,
                      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()});
    out.finite.assign(width, 0);
    for (std::size_t block = 0; block < blocks; ++block)
        for (std::size_t c = 0; c < width; ++c) {
            const KeyRange& r = ranges[block * width + c];
            out.ranges[c] = {std::min(out.ranges[c].lo, r.lo), std::max(out.ranges[c].hi, r.hi)};
            out.finite[c] += finite[block * width + c];
        }
}

// Column c's finite keys, the keys of non-finite values taken out when there are any.
std::span<std::int64_t> compact_keys(ColumnKeys& keys, std::size_t c) {
    std::int64_t* begin = keys.keys.data() + c * keys.rows;
    if (keys.finite[c] < keys.rows) {
        // std::remove_if's result, slice by slice: every key moves down, never past one still to be read.
        std::int64_t* kept = begin;
        for_checked_slices(0, keys.rows, [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i)
                if (std::isfinite(key_value(begin[i]))) *kept++ = begin[i];
        });
    }
    return keys.column(c);
}

// The edges of the finite values whose keys fill `keys`, in any order, by the rules over their sorted order
// s. Only the quantile rule reads s beyond its ends, at a few hundred positions; the others need the number
// of distinct values, up to a bound, and the extremes.
std::vector<double> edges_of_keys(std::span<std::int64_t> keys, KeyRange range, EdgeScratch& w,
                                  std::uint64_t bins) {
    std::vector<double> edges;
    const std::size_t n = keys.size();
    if (bins < 2 || n < 2) return edges;
    // Distinct values are the runs of equal neighbours in s (equality of finite values is transitive);
    // with at most `bins` of them each pair of neighbouring runs gets its midpoint. A run's first member
    // and its value from the table differ at most in a zero's sign, which no midpoint shows.
    if (count_distinct(keys, bins, w.distinct) <= bins) {
        const std::vector<double> values = distinct_values(w.distinct);
        for (std::size_t i = 1; i < values.size(); ++i) {
            const double mid = (values[i - 1] + values[i]) * 0.5;
            if (std::isfinite(mid)) edges.push_back(mid);
        }
        return edges;
    }
    const double lo = key_value(range.lo), hi = key_value(range.hi);
    const auto uniform = [&] {
        if (!std::isfinite(lo) || !(hi > lo)) return;
        const double scale = static_cast<double>(bins) / (hi - lo);
        for (std::uint64_t k = 1; k < bins; ++k) {
            const double e = static_cast<double>(k) / scale + lo;
            if (e < hi) edges.push_back(e);
        }
    };
    // Heavy repetition (distinct values at most a tenth of the values) or integral values take equal
    // widths; integrality is checked first, as it is cheap to refute.
    bool integral = true;
    for_checked_slices(0, n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end && integral; ++i) {
            const double v = key_value(keys[i]);
            integral = std::fabs(v - std::trunc(v)) < 1e-12;
        }
    });
    if (integral || count_distinct(keys, n / 10, w.distinct) <= n / 10) {
        uniform();
        return edges;
    }
    std::vector<std::size_t> positions;
    const auto position = [&](std::uint64_t k) {
        const auto p = static_cast<std::size_t>((static_cast<unsigned __int128>(k) * n) / bins);
        return std::clamp<std::size_t>(p, 1, n - 1);
    };
    for (std::uint64_t k = 1; k < bins; ++k)
        positions.insert(positions.end(), {position(k) - 1, position(k)});
    KeyOrder order(keys, range, w.order);
    order.prepare(positions);
    const auto s = [&](std::size_t i) { return key_value(order[i]); };
    for (std::uint64_t k = 1; k < bins; ++k) {
        std::size_t p = position(k);
        while (p < n && s(p - 1) == s(p))
            ++p;
        if (p >= n) break;
        const double e = (s(p - 1) + s(p)) * 0.5;
        if (edges.empty() || e > edges.back()) edges.push_back(e);
    }
    return edges;
}

} // namespace

std::vector<double> histogram_bin_edges(std::vector<double> s, std::uint64_t bins) {
    EdgeScratch w;
    MappedVector<std::int64_t> keys;
    keys.reserve(s.size());
    KeyRange range{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
    for_checked_slices(0, s.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (const double v = s[i]; std::isfinite(v)) {
                keys.push_back(total_order_key(v));
                range = {std::min(range.lo, keys.back()), std::max(range.hi, keys.back())};
            }
    });
    std::vector<double>().swap(s); // let go while the keys sort: two copies of the values at most
    return edges_of_keys(keys, range, w, bins);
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
    std::size_t widest = 0;
    for (std::size_t b = 0; b < slices; ++b) {
        widest = std::max<std::size_t>(widest, first_[b + 1]);
        first_[b + 1] = static_cast<std::uint16_t>(first_[b + 1] + first_[b]);
    }
    widest_ = widest;
    probed_ = widest <= kSliceProbes;
    if (probed_) {
        padded_.assign(edges.begin(), edges.end());
        padded_.resize(edges.size() + kSliceProbes, std::numeric_limits<double>::infinity());
    }
}

template <typename T>
void EdgeIndex::code_run_as(const double* x, std::size_t stride, std::size_t rows, T* out,
                            std::size_t out_stride) const noexcept {
    constexpr T missing = static_cast<T>(sizeof(T) == 1 ? kNoBinCode8 : kNoBinCode);
    if (!probed_) {
        for (std::size_t r = 0; r < rows; ++r) {
            const std::uint16_t c = code(x[r * stride]);
            out[r * out_stride] = c == kNoBinCode ? missing : static_cast<T>(c);
        }
        return;
    }
    // code() on the probed path, with the index's fields held in registers across the run, and only as
    // many comparisons as the fullest slice needs.
    const double lo = lo_, scale = scale_;
    const std::size_t last = first_.size() - 2;
    const double slices = static_cast<double>(last + 1);
    const std::uint16_t* first = first_.data();
    const double* e = padded_.data();
    const auto run = [&]<std::size_t probes>() {
        for (std::size_t r = 0; r < rows; ++r) {
            const double v = x[r * stride];
            T c = 0;
            if (!std::isfinite(v)) {
                c = missing;
            } else if (v > lo) {
                const double t = (v - lo) * scale;
                std::size_t f = first[t < slices ? static_cast<std::size_t>(t) : last];
                const double* at = e + f;
                for (std::size_t j = 0; j < probes; ++j)
                    f += at[j] < v;
                c = static_cast<T>(f);
            }
            out[r * out_stride] = c;
        }
    };
    static_assert(kSliceProbes == 4);
    if (widest_ <= 1)
        run.template operator()<1>();
    else if (widest_ <= 2)
        run.template operator()<2>();
    else
        run.template operator()<4>();
}

void EdgeIndex::code_run(const double* x, std::size_t stride, std::size_t rows, std::uint16_t* out,
                         std::size_t out_stride) const noexcept {
    code_run_as(x, stride, rows, out, out_stride);
}

void EdgeIndex::code_run(const double* x, std::size_t stride, std::size_t rows, std::uint8_t* out,
                         std::size_t out_stride) const noexcept {
    code_run_as(x, stride, rows, out, out_stride);
}

std::vector<double> column_bin_edges(const FeatureMatrix& matrix, std::size_t column, std::uint64_t bins) {
    if (is_sparse_set_column(matrix, column)) return {};
    ColumnKeys keys;
    gather_keys(matrix, column, column + 1, keys);
    EdgeScratch w;
    return edges_of_keys(compact_keys(keys, 0), keys.ranges[0], w, bins);
}

std::optional<ColumnBins> bin_column(const FeatureMatrix& matrix, std::size_t column, std::uint64_t bins) {
    ColumnBins out;
    out.edges = column_bin_edges(matrix, column, bins);
    if (out.edges.empty()) return std::nullopt;
    out.codes.resize(matrix.rows());
    for_checked_slices(0, matrix.rows(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r)
            out.codes[r] = bin_code(matrix.at(r, column), out.edges);
    });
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
    const std::size_t width = std::min(tile_width, binned_columns.size() - first);
    if (!nine_bit_codes) return {first, width, first * row_count, width};
    // Every earlier tile is a full one.
    return {first, width, first / tile_width * nine_bit_stride(tile_width) * row_count,
            nine_bit_stride(width)};
}

ColumnCodes FitContext::column_codes(std::size_t column) const noexcept {
    const std::size_t at = static_cast<std::size_t>(
        std::lower_bound(binned_columns.begin(), binned_columns.end(), column) - binned_columns.begin());
    const CodeTile tile = code_tile(at);
    const std::size_t k = at - tile.first;
    const std::size_t offset = tile.offset + k;
    if (nine_bit_codes)
        return ColumnCodes(row_codes8.data() + offset, row_codes8.data() + tile.offset + tile.width + k / 8,
                           static_cast<unsigned>(k % 8), tile.stride);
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
    const auto workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    if (exact) {
        ctx.sorted_rows.resize(cols);
        tbb::parallel_for(std::size_t{0}, cols,
                          [&](std::size_t j) { ctx.sorted_rows[j] = sorted_finite_rows(matrix, j); });
    }
    if (ctx.histogram_bins) {
        ctx.column_bins.resize(cols);
        const std::uint64_t bins = *ctx.histogram_bins;
        // Whether every value of the column is finite, so that none needs the missing code.
        std::vector<std::uint8_t> all_finite(cols, 0);
        {
            // Let go before the codes are laid out.
            tbb::enumerable_thread_specific<EdgeScratch> scratch;
            ColumnKeys keys;
            const std::size_t group = gather_width(cols, matrix.rows());
            for (std::size_t first = 0; first < cols; first += group) {
                const std::size_t last = std::min(cols, first + group);
                gather_keys(matrix, first, last, keys);
                tbb::parallel_for(first, last, [&](std::size_t j) {
                    if (is_sparse_set_column(matrix, j)) return;
                    all_finite[j] = keys.finite[j - first] == matrix.rows();
                    std::vector<double> edges = edges_of_keys(compact_keys(keys, j - first),
                                                              keys.ranges[j - first], scratch.local(), bins);
                    if (edges.empty()) return;
                    const std::uint64_t count = edges.size() + 1;
                    ctx.column_bins[j] = ColumnBins{std::move(edges), {}, count};
                });
            }
        }
        for (std::size_t j = 0; j < cols; ++j)
            if (ctx.column_bins[j]) ctx.binned_columns.push_back(j);
        ctx.all_columns_binned = !ctx.binned_columns.empty() && ctx.binned_columns.size() == cols;
        ctx.histogram_pool = make_histogram_pool();
        const std::size_t nf = ctx.binned_columns.size(), n = matrix.rows();
        bool narrow = true, nine_bits = true;
        std::vector<EdgeIndex> edges;
        for (std::size_t j : ctx.binned_columns) {
            narrow = narrow && ctx.column_bins[j]->bin_count <= kNoBinCode8;
            nine_bits = nine_bits && ctx.column_bins[j]->bin_count <= kNineBitCodes && all_finite[j];
            edges.emplace_back(ctx.column_bins[j]->edges);
        }
        ctx.nine_bit_codes = !narrow && nine_bits;
        ctx.tile_width = code_tile_width(nf, bins, workers);
        // Straight from the row-major values into the tiles, a short run of rows at a time: the run's values
        // stay in the core's cache while each binned column in turn codes them with its own index, which
        // stays in the nearest cache for the whole run. Calls code(i, tile, run, rows) for every binned
        // column i of every run.
        const std::size_t stride = matrix.cols();
        const auto each_run = [&](const auto& code) {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRowCodeBlock),
                              [&](const tbb::blocked_range<std::size_t>& r) {
                                  check_interrupt();
                                  for (std::size_t run = r.begin(); run < r.end(); run += kCodeRun)
                                      for (std::size_t i = 0; i < nf; ++i)
                                          code(i, ctx.code_tile(i), run, std::min(kCodeRun, r.end() - run));
                              });
        };
        const auto values = [&](std::size_t i, std::size_t run) {
            return matrix.row(run).data() + ctx.binned_columns[i];
        };
        const auto fill = [&](auto& out) {
            out.resize(n * nf);
            each_run([&](std::size_t i, const CodeTile& tile, std::size_t run, std::size_t rows) {
                edges[i].code_run(values(i, run), stride, rows,
                                  out.data() + tile.offset + run * tile.stride + (i - tile.first), tile.stride);
            });
        };
        // Nine-bit codes: a run's codes in full first, then split into the low bytes and the high bits. The
        // features of a row's high byte are coded in turn by the one task, the first of them clearing it.
        const auto fill_nine_bits = [&](auto& out) {
            std::size_t size = 0;
            for (std::size_t first = 0; first < nf; first += ctx.tile_width)
                size += nine_bit_stride(std::min(ctx.tile_width, nf - first)) * n;
            out.resize(size + kNineBitPadding);
            std::fill(out.end() - kNineBitPadding, out.end(), std::uint8_t{0});
            each_run([&](std::size_t i, const CodeTile& tile, std::size_t run, std::size_t rows) {
                std::uint16_t codes[kCodeRun];
                edges[i].code_run(values(i, run), stride, rows, codes, 1);
                const std::size_t k = i - tile.first;
                std::uint8_t* const low = out.data() + tile.offset + run * tile.stride + k;
                std::uint8_t* const high = low + (tile.width - k) + k / 8;
                const unsigned bit = k % 8;
                for (std::size_t r = 0; r < rows; ++r) {
                    std::uint8_t& h = high[r * tile.stride];
                    low[r * tile.stride] = static_cast<std::uint8_t>(codes[r]);
                    const auto b = static_cast<std::uint8_t>((codes[r] >> 8) << bit);
                    h = bit == 0 ? b : static_cast<std::uint8_t>(h | b);
                }
            });
        };
        if (narrow)
            fill(ctx.row_codes8);
        else if (ctx.nine_bit_codes)
            fill_nine_bits(ctx.row_codes8);
        else
            fill(ctx.row_codes);
    }
    return ctx;
}

} // namespace zandrel::core

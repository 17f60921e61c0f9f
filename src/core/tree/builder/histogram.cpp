#include "core/tree/builder/histogram.h"

#include "base/interrupt.h"
#include "core/data/checked_loops.h"
#include "core/data/matrix.h"
#include "core/tree/builder/stats.h"
#include "core/utilities/parallel_items.h"

#include <tbb/blocked_range2d.h>
#include <tbb/task_arena.h>

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zandrel::core {
namespace {

typedef double v2d __attribute__((vector_size(16)));
typedef std::int64_t v2i __attribute__((vector_size(16)));

// A row's contributions (1, w, w*y, (w*y)*y), and a bin's running sums of them while rows are being added:
// the count is kept as a double, exact below 2^53, so a row goes into its bin with two vector adds.
struct alignas(32) RowSums {
    v2d count_weight; // (count, sum of w)
    v2d sums;         // (sum of w*y, sum of (w*y)*y)
};

static_assert(sizeof(RowSums) == sizeof(RowTermSlot) && alignof(RowSums) == alignof(RowTermSlot));

// A node's row terms in node-row order, interleaved so the column loops read one stream. When every weight
// is 1 a row's terms are (1, 1, y, y*y), the same values as (1, w, w*y, (w*y)*y), so only y is kept (a
// quarter of the bytes to gather and to stream in every pass) and the rest is formed as the rows are added.
struct RowTerms {
    const RowSums* sums = nullptr; // all four terms, unless unit_y is set
    const double* unit_y = nullptr;
};

struct SumTerms {
    const RowSums* g;
    RowSums operator[](std::size_t i) const { return g[i]; }
};

struct UnitTerms {
    const double* y;
    RowSums operator[](std::size_t i) const {
        const double v = y[i];
        return RowSums{v2d{1.0, 1.0}, v2d{v, v * v}};
    }
};

// Gathers the node's row terms: into `slots` when they hold every row, else into `own`. Left uninitialised:
// every entry is written before it is read.
RowTerms gather_rows(std::span<const std::size_t> rows, std::span<const double> targets,
                     std::span<const double> weights, bool unit_weights, std::span<RowTermSlot> slots,
                     std::unique_ptr<RowSums[]>& own) {
    const std::size_t n = rows.size();
    RowSums* g = nullptr;
    double* y = nullptr;
    if (slots.size() >= n) {
        if (unit_weights)
            y = std::launder(reinterpret_cast<double*>(slots.data()));
        else
            g = std::launder(reinterpret_cast<RowSums*>(slots.data()));
    } else {
        // A unit-weight node packs its y values four to a slot.
        own.reset(new RowSums[unit_weights ? (n + 3) / 4 : n]);
        if (unit_weights)
            y = std::launder(reinterpret_cast<double*>(own.get()));
        else
            g = own.get();
    }
    auto fill = [&](std::size_t begin, std::size_t end) {
        if (unit_weights) {
            for (std::size_t i = begin; i < end; ++i)
                y[i] = targets[rows[i]];
            return;
        }
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t r = rows[i];
            const double w = weights[r];
            const double wy = w * targets[r];
            g[i] = RowSums{v2d{1.0, w}, v2d{wy, wy * targets[r]}};
        }
    };
    if (n < kParallelRowThreshold) {
        fill(0, n);
    } else {
        for_each_item((n + kRowBlock - 1) / kRowBlock,
                      [&](std::size_t b) { fill(b * kRowBlock, std::min(n, (b + 1) * kRowBlock)); });
    }
    return {g, y};
}

inline void add_terms(NodeStats& b, const RowSums& t) {
    b.count += 1;
    b.weight_sum += t.count_weight[1];
    b.weighted_sum += t.sums[0];
    b.weighted_square_sum += t.sums[1];
}

inline void add_terms(UnitStats& b, const RowSums& t) {
    b.count += t.count_weight[0];
    b.weighted_sum += t.sums[0];
    b.weighted_square_sum += t.sums[1];
}

inline void add_terms(RowSums& b, const RowSums& t) {
    b.count_weight += t.count_weight;
    b.sums += t.sums;
}

// A partial's bin as a histogram bin. Counts are exact below 2^53, so the signed conversion (one instruction,
// no range test) gives the value. Unit-weight rows add 1 to the count and to the weight sum alike, so either
// lane is the UnitStats count.
template <typename Bin>
inline Bin as_bin(const RowSums& b) {
    if constexpr (std::is_same_v<Bin, UnitStats>)
        return {b.count_weight[0], b.sums[0], b.sums[1]};
    else
        return {static_cast<std::uint64_t>(static_cast<std::int64_t>(b.count_weight[0])), b.count_weight[1],
                b.sums[0], b.sums[1]};
}

inline void add_bin(NodeStats& into, const NodeStats& b) { add_stats(into, b); }
inline void add_bin(UnitStats& into, const UnitStats& b) {
    into.count += b.count;
    into.weighted_sum += b.weighted_sum;
    into.weighted_square_sum += b.weighted_square_sum;
}

constexpr std::size_t kPrefetchRows = 128;
// Rows whose bin updates the hot loop interleaves.
constexpr std::size_t kRowsAtOnce = 8;
// Nodes below this many rows per bin add straight into the histogram.
constexpr std::size_t kSparseRowsPerBin = 8;

// The nine-bit codes of `group` features of a row, from their low bytes and high bits (the first feature's at
// bit 0), as two-byte codes into `out`, sixteen at a time. Reads up to fifteen bytes past the last low byte,
// which the table's padding covers.
inline void widen_nine_bits(const std::uint8_t* low, std::uint64_t high, std::size_t group,
                            std::uint16_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i first8 = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
    const __m128i next8 = _mm_slli_epi16(first8, 8);
    const __m128i ninth = _mm_set1_epi16(0x100);
    for (std::size_t c = 0; c < group; c += 16, high >>= 16) {
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low + c));
        const __m128i h = _mm_set1_epi16(static_cast<short>(high & 0xFFFF));
        const __m128i h0 = _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(h, first8), first8), ninth);
        const __m128i h1 = _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(h, next8), next8), ninth);
        __m128i* const into = reinterpret_cast<__m128i*>(out + c);
        _mm_store_si128(into, _mm_or_si128(_mm_unpacklo_epi8(l, zero), h0));
        _mm_store_si128(into + 1, _mm_or_si128(_mm_unpackhi_epi8(l, zero), h1));
    }
}

// Where a pass finds its rows' codes: the run of its first feature's code in each row's run of the tile, and
// for nine-bit codes the row's high bits, `high` bytes on from there, the first feature's at bit `bit`.
struct PassCodes {
    std::size_t stride = 0;
    std::size_t high = 0;
    unsigned bit = 0;
};

// The hot loop: the gathered rows [begin, end) into the blocks of a group of features, whose codes sit side
// by side in each row's run of their tile. Rows go R at a time, so each feature's bin updates of R
// rows are in flight together; every bin still takes its rows in node order. Nine-bit codes have no missing
// code.
template <std::size_t R, typename Code, Code kMissing, bool kNineBits, typename Terms, typename Bin>
void accumulate_rows(const Code* row_codes, PassCodes pass, const std::size_t* rows, std::size_t begin,
                     std::size_t end, Terms g, Bin* const* blocks, std::size_t group) {
    const std::size_t stride = pass.stride;
    // A row's high bits for the pass, its first feature's at bit 0.
    const auto high_bits = [&](const Code* codes) -> std::uint64_t {
        std::uint64_t h;
        __builtin_memcpy(&h, codes + pass.high, sizeof h);
        return h >> pass.bit;
    };
    // The end of the row's run the pass reads.
    const std::size_t last = kNineBits ? pass.high + sizeof(std::uint64_t) - 1 : group - 1;
    // Node rows are ascending but sparse, which the hardware prefetcher does not follow; when they are
    // nearly contiguous it does, and fetching ahead only costs.
    const bool dense = end > begin && rows[end - 1] - rows[begin] < 2 * (end - begin);
    const std::size_t ahead = end > kPrefetchRows && !dense ? end - kPrefetchRows : 0;
    std::size_t i = begin;
    for (; i + R <= end; i += R) {
        const Code* codes[R];
        RowSums t[R];
#pragma GCC unroll 16
        for (std::size_t q = 0; q < R; ++q) {
            if (i + q < ahead) {
                // Both ends of the row's run of codes, which may straddle two lines.
                const Code* next = row_codes + rows[i + q + kPrefetchRows] * stride;
                __builtin_prefetch(next);
                __builtin_prefetch(next + last);
            }
            codes[q] = row_codes + rows[i + q] * stride;
            t[q] = g[i + q];
        }
        if constexpr (kNineBits) {
            alignas(16) std::uint16_t wide[R][kFeatureGroup];
            for (std::size_t q = 0; q < R; ++q)
                widen_nine_bits(codes[q], high_bits(codes[q]), group, wide[q]);
            for (std::size_t k = 0; k < group; ++k) {
                Bin* block = blocks[k];
#pragma GCC unroll 16
                for (std::size_t q = 0; q < R; ++q)
                    add_terms(block[wide[q][k]], t[q]);
            }
        } else {
            for (std::size_t k = 0; k < group; ++k) {
                Bin* block = blocks[k];
#pragma GCC unroll 16
                for (std::size_t q = 0; q < R; ++q) {
                    const Code c = codes[q][k];
                    if (c != kMissing) add_terms(block[c], t[q]);
                }
            }
        }
    }
    for (; i < end; ++i) {
        const Code* codes = row_codes + rows[i] * stride;
        const RowSums t = g[i];
        if constexpr (kNineBits) {
            alignas(16) std::uint16_t wide[kFeatureGroup];
            widen_nine_bits(codes, high_bits(codes), group, wide);
            for (std::size_t k = 0; k < group; ++k)
                add_terms(blocks[k][wide[k]], t);
        } else {
            for (std::size_t k = 0; k < group; ++k) {
                const Code c = codes[k];
                if (c != kMissing) add_terms(blocks[k][c], t);
            }
        }
    }
}

static_assert(sizeof(RowSums) == kHistogramEntryBytes && sizeof(NodeStats) == kHistogramEntryBytes);

// The fit's tiled codes, in whichever width it holds them.
struct RowCodes {
    const FitContext& context;

    // Binned features [first, first + group), all in one tile, over the rows [begin, end).
    template <typename Bin>
    void accumulate(std::size_t first, std::size_t group, const std::size_t* rows, std::size_t begin,
                    std::size_t end, RowTerms g, Bin* const* blocks) const {
        if (g.unit_y)
            accumulate_with(first, group, rows, begin, end, UnitTerms{g.unit_y}, blocks);
        else
            accumulate_with(first, group, rows, begin, end, SumTerms{g.sums}, blocks);
    }

    template <typename Terms, typename Bin>
    void accumulate_with(std::size_t first, std::size_t group, const std::size_t* rows, std::size_t begin,
                         std::size_t end, Terms g, Bin* const* blocks) const {
        const CodeTile tile = context.code_tile(first);
        const std::size_t k = first - tile.first;
        const std::size_t at = tile.offset + k;
        if (context.nine_bit_codes) {
            const PassCodes pass{tile.stride, tile.width - k + k / 8, static_cast<unsigned>(k % 8)};
            accumulate_rows<kRowsAtOnce, std::uint8_t, kNoBinCode8, true>(context.row_codes8.data() + at, pass,
                                                                          rows, begin, end, g, blocks, group);
        } else if (!context.row_codes8.empty()) {
            accumulate_rows<kRowsAtOnce, std::uint8_t, kNoBinCode8, false>(
                context.row_codes8.data() + at, PassCodes{tile.stride}, rows, begin, end, g, blocks, group);
        } else {
            accumulate_rows<kRowsAtOnce, std::uint16_t, kNoBinCode, false>(
                context.row_codes.data() + at, PassCodes{tile.stride}, rows, begin, end, g, blocks, group);
        }
    }
};

// The workers a node's own loops spread over. Below the root, subtrees grow side by side, so a node of n of
// the fit's N rows can count on about P n / N of the P workers. Spreading it wider gains nothing the other
// subtrees would not take anyway.
std::size_t node_workers(const FitContext& context, std::size_t node_rows) {
    const auto workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    if (context.row_count == 0) return workers;
    const std::size_t share = (workers * node_rows + context.row_count / 2) / context.row_count;
    return std::clamp<std::size_t>(share, 1, workers);
}

// The feature groups of a node's accumulation passes: a tile at a time, or a part of one when the node's bins
// leave room in the cache for fewer features than the tile holds. Calls `group(first, count)` for each in
// feature order.
template <typename Group>
void each_group(const FitContext& context, std::size_t bins, const Group& group) {
    const std::size_t features = context.binned_columns.size();
    const std::size_t width = context.tile_width;
    const std::size_t parts = (width + features_per_pass(bins) - 1) / features_per_pass(bins);
    const std::size_t part = (width + parts - 1) / parts;
    for (std::size_t tile = 0; tile < features; tile += width)
        for (std::size_t first = tile; first < std::min(features, tile + width); first += part)
            group(first, std::min({features, tile + width, first + part}) - first);
}

// Runs `group(first, count)` over the feature groups, in parallel unless the node is tiny.
template <typename Group>
void for_groups(const FitContext& context, std::size_t bins, std::size_t rows, const Group& group) {
    if (rows * context.binned_columns.size() < kRowBlock) {
        each_group(context, bins, group);
        return;
    }
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    each_group(context, bins, [&](std::size_t first, std::size_t size) { groups.emplace_back(first, size); });
    for_each_item(groups.size(), [&](std::size_t t) { group(groups[t].first, groups[t].second); });
}

// Features one scoring task scans.
constexpr std::size_t kScoreGrain = 4;

// Bins a threshold scan fetches ahead.
constexpr std::size_t kScanPrefetch = 32;

// Enough for every node alive at once in a deep tree grown on all cores.
constexpr std::size_t kMaxSpareHistograms = 64;
// Spares a thread keeps for itself.
constexpr std::size_t kOwnSpareHistograms = 4;

bool beats(double gain, const std::optional<double>& best) {
    return !best || gain > *best + kGainTolerance;
}

bool is_sparse_set_kind(const FeatureMatrix& matrix, std::size_t j) {
    const auto& schema = matrix.feature_schema();
    return schema && j < schema->kinds.size() && schema->kinds[j].tag == FeatureKind::Tag::SparseSet;
}

} // namespace

std::shared_ptr<HistogramPool> make_histogram_pool() {
    return std::make_shared<HistogramPool>();
}

template <typename Bin>
HistogramPool::Spares<Bin>& HistogramPool::spares() {
    if constexpr (std::is_same_v<Bin, UnitStats>)
        return spare_unit_;
    else
        return spare_;
}

template <typename Bin>
std::vector<Bin> HistogramPool::take(std::size_t size, bool zeroed) {
    std::vector<Bin> h;
    Spares<Bin>& spare = spares<Bin>();
    std::vector<std::vector<Bin>>& own = spare.own.local();
    if (!own.empty()) {
        h = std::move(own.back());
        own.pop_back();
        held_.fetch_sub(1, std::memory_order_relaxed);
    } else {
        const std::lock_guard lock(mutex_);
        if (!spare.shared.empty()) {
            h = std::move(spare.shared.back());
            spare.shared.pop_back();
            held_.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    if (zeroed) {
        h.assign(size, Bin{});
    } else {
        h.resize(size);
    }
    return h;
}

template <typename Bin>
void HistogramPool::give(std::vector<Bin>&& histogram) {
    if (histogram.capacity() == 0) return;
    if (held_.fetch_add(1, std::memory_order_relaxed) >= kMaxSpareHistograms) {
        held_.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    Spares<Bin>& spare = spares<Bin>();
    std::vector<std::vector<Bin>>& own = spare.own.local();
    if (own.size() < kOwnSpareHistograms) {
        own.push_back(std::move(histogram));
        return;
    }
    const std::lock_guard lock(mutex_);
    spare.shared.push_back(std::move(histogram));
}

NodeRowStore HistogramPool::take_rows(std::size_t rows) {
    {
        const std::lock_guard lock(mutex_);
        if (spare_rows_.terms.size() == rows) return std::move(spare_rows_);
    }
    NodeRowStore store;
    checked_resize(store.rows[0], rows);
    checked_resize(store.rows[1], rows);
    checked_resize(store.terms, rows);
    return store;
}

void HistogramPool::give_rows(NodeRowStore&& store) {
    const std::lock_guard lock(mutex_);
    spare_rows_ = std::move(store);
}

template <typename Bin>
std::vector<Bin> take_histogram(const FitContext& context, std::size_t size, bool zeroed) {
    if (context.histogram_pool) return context.histogram_pool->take<Bin>(size, zeroed);
    return std::vector<Bin>(size);
}

template <typename Bin>
void give_histogram(const FitContext& context, std::optional<std::vector<Bin>>& histogram) {
    if (histogram && context.histogram_pool) context.histogram_pool->give(std::move(*histogram));
    histogram.reset();
}

template Histogram take_histogram<NodeStats>(const FitContext&, std::size_t, bool);
template UnitHistogram take_histogram<UnitStats>(const FitContext&, std::size_t, bool);
template void give_histogram<NodeStats>(const FitContext&, std::optional<Histogram>&);
template void give_histogram<UnitStats>(const FitContext&, std::optional<UnitHistogram>&);

void give_histogram(const FitContext& context, std::optional<NodeHistogram>& histogram) {
    if (histogram && context.histogram_pool)
        std::visit([&](auto& h) { context.histogram_pool->give(std::move(h)); }, *histogram);
    histogram.reset();
}

NodeStats row_stats(std::span<const double> targets, std::span<const double> weights,
                    std::span<const std::size_t> rows) {
    NodeStats s;
    for (std::size_t r : rows)
        add_row(s, weights[r], targets[r]);
    return s;
}

bool histogram_codes_usable(const FitContext& context, std::size_t bins) noexcept {
    return context.has_codes() && *context.histogram_bins <= bins;
}

namespace {

// Where a group task leaves its features: with `zero` the histogram arrives with unspecified contents, which
// the first block's partial replaces, and `parent`/`sibling`, when set, take sibling = parent - histogram
// over them as the last block's partial is added.
template <typename Bin>
struct GroupFinish {
    bool zero = false;
    const Bin* parent = nullptr;
    Bin* sibling = nullptr;
};

// A block's partial sums into the histogram, cleared for the next block. `Write` replaces the entries
// instead, when they are known to be zero: a sum that starts at +0 is never -0, so 0 + x would give x.
// `sibling`, when set, takes parent - the finished entry. One loop per case keeps the tests out of it.
// Entries a flush fetches ahead.
constexpr std::size_t kFlushPrefetch = 16;

template <bool Write, bool Sibling, typename Bin>
void flush_partial_as(RowSums* from, Bin* into, std::size_t n, const Bin* parent, Bin* sibling) {
    for (std::size_t k = 0; k < n; ++k) {
        if (k % 2 == 0 && k + kFlushPrefetch < n) {
            // The histograms' lines, a line each two entries or less: a feature's block spans pages, where
            // the hardware's streams stop.
            __builtin_prefetch(into + k + kFlushPrefetch, 1);
            if constexpr (Sibling) {
                __builtin_prefetch(parent + k + kFlushPrefetch);
                __builtin_prefetch(sibling + k + kFlushPrefetch, 1);
            }
        }
        Bin v = as_bin<Bin>(from[k]);
        if constexpr (!Write) {
            Bin h = into[k];
            add_bin(h, v);
            v = h;
        }
        into[k] = v;
        from[k] = RowSums{};
        if constexpr (Sibling) sibling[k] = parent[k] - v;
    }
}

template <typename Bin>
void flush_partial(RowSums* from, Bin* into, std::size_t n, bool write, const Bin* parent, Bin* sibling) {
    if (write) {
        if (sibling)
            flush_partial_as<true, true>(from, into, n, parent, sibling);
        else
            flush_partial_as<true, false>(from, into, n, parent, sibling);
    } else if (sibling) {
        flush_partial_as<false, true>(from, into, n, parent, sibling);
    } else {
        flush_partial_as<false, false>(from, into, n, parent, sibling);
    }
}

// A worker's partial sums, kept across nodes and all zero between uses.
RowSums* zeroed_scratch(std::size_t size) {
    thread_local std::vector<RowSums> scratch;
    if (scratch.size() < size) scratch.resize(size);
    return scratch.data();
}

// A node with few rows per bin: its rows go straight into the zeroed histogram's bins, one block.
template <typename Bin>
void accumulate_sparse(const FitContext& context, std::span<const std::size_t> rows, std::size_t bins,
                       RowTerms g, std::span<Bin> histogram) {
    const std::vector<std::size_t>& features = context.binned_columns;
    const RowCodes row_codes{context};
    for_groups(context, bins, rows.size(), [&](std::size_t first, std::size_t size) {
        Bin* blocks[kFeatureGroup];
        for (std::size_t k = 0; k < size; ++k)
            blocks[k] = histogram.data() + features[first + k] * bins;
        row_codes.accumulate(first, size, rows.data(), 0, rows.size(), g, blocks);
    });
}

// Partials a worker of accumulate_block_items keeps: one being summed while another waits for its turn.
constexpr std::size_t kLivePartials = 2;

// A block's partial of one feature group added into the histogram (see GroupFinish).
template <typename Bin>
void add_block_partial(const FitContext& context, std::size_t bins, std::size_t first, std::size_t size,
                       RowSums* partial, bool first_block, bool last_block, std::span<Bin> histogram,
                       const GroupFinish<Bin>& finish) {
    const std::vector<std::size_t>& features = context.binned_columns;
    const bool subtract = last_block && finish.parent;
    for (std::size_t k = 0; k < size; ++k) {
        const std::size_t at = features[first + k] * bins;
        flush_partial(partial + k * bins, histogram.data() + at, bins, first_block && finish.zero,
                      subtract ? finish.parent + at : nullptr, subtract ? finish.sibling + at : nullptr);
    }
}

// Each task owns a few features and walks the row blocks in order: a block is summed into the worker's
// partial, which is then added into the histogram, the same sums in the same order as one partial per
// block. Nodes below kParallelRowThreshold rows are one block.
template <typename Bin>
void accumulate_group_blocks(const FitContext& context, std::span<const std::size_t> rows, std::size_t bins,
                             RowTerms g, std::span<Bin> histogram, const GroupFinish<Bin>& finish) {
    const RowCodes row_codes{context};
    const std::size_t n = rows.size();
    const std::size_t step = n < kParallelRowThreshold ? n : kRowBlock;
    const std::size_t blocks = (n + step - 1) / step;
    for_groups(context, bins, n, [&](std::size_t first, std::size_t size) {
        RowSums* local = zeroed_scratch(size * bins);
        RowSums* local_blocks[kFeatureGroup];
        for (std::size_t k = 0; k < size; ++k)
            local_blocks[k] = local + k * bins;
        for (std::size_t b = 0; b < blocks; ++b) {
            // Between blocks the partial is all zero again, as the next use expects.
            if (b > 0) check_interrupt();
            row_codes.accumulate(first, size, rows.data(), b * step, std::min(n, (b + 1) * step), g,
                                 local_blocks);
            add_block_partial(context, bins, first, size, local, b == 0, b + 1 == blocks, histogram, finish);
        }
    });
}

// A node of several row blocks on several workers: a task per feature group alone leaves workers idle
// whenever the groups are fewer than the workers or uneven. Here the work items are (block, group) pairs in
// block-major order, which the workers take in turn from a shared counter. Each item sums its block into a
// partial of its worker's own, and the partials of a group are added into the histogram in block order by
// whichever worker holds the next one in line, parking it when its turn has not come; so every bin gets the
// sums accumulate_group_blocks gives, whatever the number of workers. A worker takes a free partial before
// it takes an item, so an item once taken never waits, and the blocks every parked partial waits for are
// being summed.
template <typename Bin>
void accumulate_block_items(const FitContext& context, std::span<const std::size_t> rows, std::size_t bins,
                            RowTerms g, std::span<Bin> histogram, const GroupFinish<Bin>& finish,
                            std::size_t workers) {
    const RowCodes row_codes{context};
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    std::size_t widest = 0;
    each_group(context, bins, [&](std::size_t first, std::size_t size) {
        groups.emplace_back(first, size);
        widest = std::max(widest, size);
    });
    const std::size_t n = rows.size();
    const std::size_t blocks = (n + kRowBlock - 1) / kRowBlock;
    const std::size_t group_count = groups.size();
    const std::size_t items = blocks * group_count;
    const std::size_t slots = std::min(workers, items);
    struct Parked {
        RowSums* partial = nullptr;
        std::atomic<bool>* busy = nullptr;
    };
    struct Lane {
        std::mutex mutex;
        std::size_t next = 0; // the next block to add
    };
    std::unique_ptr<Lane[]> lanes(new Lane[group_count]);
    std::vector<Parked> parked(items);
    std::unique_ptr<std::atomic<bool>[]> busy(new std::atomic<bool>[slots * kLivePartials]);
    for (std::size_t i = 0; i < slots * kLivePartials; ++i)
        busy[i].store(false, std::memory_order_relaxed);
    std::atomic<std::size_t> next_item{0};
    const auto add = [&](std::size_t item, RowSums* partial) {
        const std::size_t b = item / group_count;
        const auto [first, size] = groups[item % group_count];
        add_block_partial(context, bins, first, size, partial, b == 0, b + 1 == blocks, histogram, finish);
    };
    for_each_item(slots, [&](std::size_t slot) {
        RowSums* const own = zeroed_scratch(kLivePartials * widest * bins);
        std::atomic<bool>* const flags = busy.get() + slot * kLivePartials;
        const auto wait_free = [&](std::size_t p) {
            while (flags[p].load(std::memory_order_acquire))
                std::this_thread::yield();
        };
        // A worker stops only between items, holding none: every item taken is summed and added (or parked
        // for the worker ahead to add), so no worker waits for one that left, and the partials it parked are
        // added, which leaves them zero, before it leaves its scratch to other work.
        std::exception_ptr stopped;
        for (std::size_t p = 0;; p = (p + 1) % kLivePartials) {
            wait_free(p);
            try {
                check_interrupt();
            } catch (...) {
                stopped = std::current_exception();
                break;
            }
            const std::size_t item = next_item.fetch_add(1, std::memory_order_relaxed);
            if (item >= items) break;
            const std::size_t b = item / group_count;
            const auto [first, size] = groups[item % group_count];
            RowSums* const partial = own + p * widest * bins;
            RowSums* partial_blocks[kFeatureGroup];
            for (std::size_t k = 0; k < size; ++k)
                partial_blocks[k] = partial + k * bins;
            row_codes.accumulate(first, size, rows.data(), b * kRowBlock, std::min(n, (b + 1) * kRowBlock), g,
                                 partial_blocks);
            Lane& lane = lanes[item % group_count];
            {
                const std::lock_guard lock(lane.mutex);
                if (lane.next != b) {
                    flags[p].store(true, std::memory_order_relaxed);
                    parked[item] = {partial, &flags[p]};
                    continue;
                }
            }
            // This block's turn: add it, then every parked block after it.
            add(item, partial);
            for (std::size_t later = item + group_count;; later += group_count) {
                Parked q;
                {
                    const std::lock_guard lock(lane.mutex);
                    ++lane.next;
                    if (later >= items || !parked[later].partial) break;
                    q = std::exchange(parked[later], Parked{});
                }
                add(later, q.partial);
                q.busy->store(false, std::memory_order_release);
            }
        }
        // Partials still parked belong to this worker's scratch until the workers ahead of them add them.
        for (std::size_t p = 0; p < kLivePartials; ++p)
            wait_free(p);
        if (stopped) std::rethrow_exception(stopped);
    });
}

template <typename Bin>
void accumulate_blocks(const FitContext& context, std::span<const std::size_t> rows, std::size_t bins,
                       RowTerms g, std::span<Bin> histogram, const GroupFinish<Bin>& finish) {
    const auto workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    if (rows.size() >= kParallelRowThreshold && workers > 1)
        accumulate_block_items(context, rows, bins, g, histogram, finish, workers);
    else
        accumulate_group_blocks(context, rows, bins, g, histogram, finish);
}

// The binned features' blocks cover a histogram of `size` entries.
bool tiles_histogram(const FitContext& context, std::size_t bins, std::size_t size) {
    return context.binned_columns.size() == context.column_count && context.column_count * bins == size;
}

template <typename Bin>
void accumulate_node(const FitContext& context, std::span<const std::size_t> rows, std::size_t bins,
                     std::span<const double> targets, std::span<const double> weights,
                     std::span<Bin> histogram, const GroupFinish<Bin>& finish, std::span<RowTermSlot> slots) {
    std::unique_ptr<RowSums[]> own;
    const bool unit = context.is_unit_weights(weights);
    if (std::is_same_v<Bin, UnitStats> && !unit)
        throw std::logic_error("unit-weight histogram over rows of other weights");
    const RowTerms terms = gather_rows(rows, targets, weights, unit, slots, own);
    // With few rows per bin, clearing and converting a partial costs more than the updates it speeds, unless
    // the histogram would have to be cleared anyway: the partial's pass then does that too.
    if (rows.size() < kSparseRowsPerBin * bins && !finish.zero && !finish.parent)
        accumulate_sparse(context, rows, bins, terms, histogram);
    else
        accumulate_blocks(context, rows, bins, terms, histogram, finish);
}

template <typename Bin>
void build_histogram(const FitContext& context, std::span<const std::size_t> rows, std::size_t bins,
                     std::span<const double> targets, std::span<const double> weights,
                     std::span<Bin> histogram, std::span<RowTermSlot> terms) {
    if (!histogram_codes_usable(context, bins) || rows.empty()) return;
    accumulate_node(context, rows, bins, targets, weights, histogram, GroupFinish<Bin>{}, terms);
}

template <typename Bin>
std::vector<Bin> take_histogram_of(const FitContext& context, std::span<const std::size_t> rows,
                                   std::size_t bins, std::span<const double> targets,
                                   std::span<const double> weights, std::span<RowTermSlot> terms) {
    const std::size_t size = bins * context.column_count;
    if (!histogram_codes_usable(context, bins) || rows.empty() || !tiles_histogram(context, bins, size)) {
        std::vector<Bin> h = take_histogram<Bin>(context, size, true);
        build_histogram<Bin>(context, rows, bins, targets, weights, h, terms);
        return h;
    }
    // Every entry is written by the first block's partial, so the storage need not be cleared first.
    std::vector<Bin> h = take_histogram<Bin>(context, size, false);
    accumulate_node<Bin>(context, rows, bins, targets, weights, h, GroupFinish<Bin>{true, nullptr, nullptr},
                         terms);
    return h;
}

template <typename Bin>
NodeStats sum_bins(std::span<const Bin> block) {
    NodeStats s;
    for (const Bin& b : block) {
        s.count += count_of(b);
        s.weight_sum += weight_of(b);
        s.weighted_sum += b.weighted_sum;
        s.weighted_square_sum += b.weighted_square_sum;
    }
    return s;
}

} // namespace

void build_node_histogram(const FitContext& context, std::span<const std::size_t> rows, std::size_t bins,
                          std::span<const double> targets, std::span<const double> weights,
                          std::span<NodeStats> histogram, std::span<RowTermSlot> terms) {
    build_histogram(context, rows, bins, targets, weights, histogram, terms);
}

void build_node_histogram(const FitContext& context, std::span<const std::size_t> rows, std::size_t bins,
                          std::span<const double> targets, std::span<const double> weights,
                          std::span<UnitStats> histogram, std::span<RowTermSlot> terms) {
    build_histogram(context, rows, bins, targets, weights, histogram, terms);
}

NodeHistogram take_node_histogram(const FitContext& context, std::span<const std::size_t> rows,
                                  std::size_t bins, std::span<const double> targets,
                                  std::span<const double> weights, std::span<RowTermSlot> terms) {
    if (context.is_unit_weights(weights))
        return take_histogram_of<UnitStats>(context, rows, bins, targets, weights, terms);
    return take_histogram_of<NodeStats>(context, rows, bins, targets, weights, terms);
}

Histogram subtract_histogram(std::span<const NodeStats> parent, std::span<const NodeStats> child) {
    const std::size_t n = std::min(parent.size(), child.size());
    Histogram out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = parent[i] - child[i];
    return out;
}

NodeStats sum_stats(std::span<const NodeStats> block) {
    return sum_bins(block);
}

NodeStats sum_stats(std::span<const UnitStats> block) {
    return sum_bins(block);
}

std::optional<NodeStats> histogram_totals(const FitContext& context, const NodeHistogram& histogram) {
    return std::visit(
        [&](const auto& h) -> std::optional<NodeStats> {
            if (!context.histogram_bins || context.binned_columns.empty()) return std::nullopt;
            const std::size_t b = *context.histogram_bins;
            const std::size_t first = context.binned_columns[0] * b;
            if (h.size() < first + b) return std::nullopt;
            return sum_bins(std::span(h).subspan(first, b));
        },
        histogram);
}

namespace {

// Cuts one scan pass holds: their left sides and gains stay in L1.
constexpr std::size_t kScanChunk = 256;
// How often a scan checks whether the right sides have become too small.
constexpr std::size_t kRightCheck = 16;

// The left side (its count alone unless the sides are kept) and the gain of every cut of one chunk, in cut
// order. Two spare slots take the second lane of an odd chunk's last pair, two more let the four-wide search
// read past the end.
struct alignas(64) ScanChunk {
    double gain[kScanChunk + 4];
    std::uint64_t count[kScanChunk + 2];
    double w[kScanChunk + 2], wy[kScanChunk + 2], wyy[kScanChunk + 2];
};

// The first cut in [i, end) whose gain exceeds `bar`, or `end`; four gains per compare.
std::size_t next_above(const double* gain, std::size_t i, std::size_t end, double bar) {
    const __m128d b = _mm_set1_pd(bar);
    for (; i + 4 <= end; i += 4) {
        const int lo = _mm_movemask_pd(_mm_cmpgt_pd(_mm_loadu_pd(gain + i), b));
        const int hi = _mm_movemask_pd(_mm_cmpgt_pd(_mm_loadu_pd(gain + i + 2), b));
        if ((lo | hi) != 0) return i + static_cast<std::size_t>(__builtin_ctz(lo | hi << 2));
    }
    for (; i < end; ++i)
        if (gain[i] > bar) return i;
    return end;
}

// The largest gain in [i, end), NaN ignored; -inf when there is none.
double top_gain(const double* gain, std::size_t i, std::size_t end) {
    // Two running maxima, so that the loads need not wait on one chain. A NaN gain leaves the running maximum
    // as it was: _mm_max_pd returns its second operand when either is NaN.
    __m128d top = _mm_set1_pd(-std::numeric_limits<double>::infinity()), top2 = top;
    for (; i + 4 <= end; i += 4) {
        top = _mm_max_pd(_mm_loadu_pd(gain + i), top);
        top2 = _mm_max_pd(_mm_loadu_pd(gain + i + 2), top2);
    }
    if (i + 2 <= end) {
        top = _mm_max_pd(_mm_loadu_pd(gain + i), top);
        i += 2;
    }
    top = _mm_max_pd(top2, top);
    double t = std::max(top[0], top[1]);
    if (i < end && gain[i] > t) t = gain[i];
    return t;
}

// The scan without its threshold, and without the sides unless KeepSides: scoring many features looks up and
// folds again only the winner's, which saves a cache miss and the stores of every cut's left side on every
// other feature.
template <bool KeepSides, typename Bin>
std::optional<HistogramCut> scan_cuts(std::size_t feature, std::span<const Bin> block,
                                      std::size_t threshold_count, std::optional<NodeStats> totals,
                                      double parent_loss, std::uint64_t min_samples_leaf) {
    const NodeStats total = totals ? *totals : sum_bins(block);
    if (total.count < 2 * min_samples_leaf) return std::nullopt;
    const double parent = parent_loss != 0.0 ? parent_loss : node_sse(total);
    // Cuts past the last threshold would have nothing on the right; never read beyond the thresholds.
    const std::size_t k_end = std::min(block.size(), threshold_count + 1);
    const std::size_t cuts = k_end > 0 ? k_end - 1 : 0;
    // Per chunk of cuts, two passes.
    // 1. Without a branch on the data: the left sides, folded bin by bin in add_stats' order, and the gains
    //    of two cuts at a time, each lane node_sse's expression on the left side and on total - left, so
    //    every gain has the bits the per-side form gives.
    // 2. The running best: the first admissible cut, then a later cut only when its gain exceeds the best
    //    by more than kGainTolerance, searched four gains at a time.
    // Cuts with too few rows on the left before the first chunk, or on the right after the last, are folded
    // or left out without a gain.
    const v2d zero = {0.0, 0.0};
    const v2d total_w = {total.weight_sum, total.weight_sum};
    const v2d total_wy = {total.weighted_sum, total.weighted_sum};
    const v2d total_wyy = {total.weighted_square_sum, total.weighted_square_sum};
    const v2d parent2 = {parent, parent};
    ScanChunk c;
    const auto score = [&](std::size_t i, v2d w, v2d wy, v2d wyy) {
        const v2d rw = total_w - w, rwy = total_wy - wy, rwyy = total_wyy - wyy;
        // 0 where a side has no positive weight, as node_sse gives.
        const v2d left = reinterpret_cast<v2d>(reinterpret_cast<v2i>(wyy - wy * wy / w) & (w > zero));
        const v2d right = reinterpret_cast<v2d>(reinterpret_cast<v2i>(rwyy - rwy * rwy / rw) & (rw > zero));
        const v2d gain = parent2 - left - right;
        __builtin_memcpy(&c.gain[i], &gain, sizeof gain);
    };
    const auto admissible = [&](std::size_t i) {
        return c.count[i] >= min_samples_leaf && total.count - c.count[i] >= min_samples_leaf;
    };
    std::uint64_t left_count = 0;
    v2d left_w = zero; // (weight sum, weighted sum)
    double left_wyy = 0.0;
    const auto fold = [&](const Bin& b) {
        left_w += v2d{weight_of(b), b.weighted_sum};
        left_wyy += b.weighted_square_sum;
        left_count += count_of(b);
    };
    // Leading cuts with fewer than min_samples_leaf rows on the left.
    std::size_t from = 0;
    while (from < cuts && left_count + count_of(block[from]) < min_samples_leaf)
        fold(block[from++]);
    // Once the left side holds more than this many rows, so does every later one and the right sides are
    // too small, unless later bins push the left count past the total (a given total below the block's own)
    // and the right count wraps.
    const std::uint64_t right_limit = total.count - min_samples_leaf;
    bool watch_right = true;
    bool found = false;
    double best_gain = 0.0;
    std::size_t best_k = 0;
    NodeStats best_left;
    for (std::size_t start = from; start < cuts; start += kScanChunk) {
        std::size_t n = std::min(cuts - start, kScanChunk);
        const Bin* b = block.data() + start;
        const std::uint64_t count_before = left_count;
        std::uint64_t count_bits = 0; // every bin count of the chunk or-ed: bounds them all
        std::size_t i = 0;
        for (; i + 2 <= n; i += 2) {
            // Checked every kRightCheck cuts, which may score a few cuts needlessly.
            if (i % kRightCheck == 0 && watch_right && left_count > right_limit) [[unlikely]] {
                // Cut start + i - 1 and all later ones have too few rows on the right if no later left count
                // exceeds the total: stop here. Otherwise score them all, as the wrapped counts demand.
                std::uint64_t end_count = left_count;
                bool wraps = left_count > total.count;
                for (std::size_t k = start + i; k < cuts && !wraps; ++k)
                    wraps = __builtin_add_overflow(end_count, count_of(block[k]), &end_count) ||
                            end_count > total.count;
                if (!wraps) {
                    n = i;
                    break;
                }
                watch_right = false;
            }
            // The block usually comes cold from another core. Prefetching past the block is harmless; the
            // address is formed as an integer.
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(b + i) +
                                                             kScanPrefetch * sizeof(Bin)));
            const v2d w0 = left_w + v2d{weight_of(b[i]), b[i].weighted_sum};
            left_w = w0 + v2d{weight_of(b[i + 1]), b[i + 1].weighted_sum};
            const double wyy0 = left_wyy + b[i].weighted_square_sum;
            left_wyy = wyy0 + b[i + 1].weighted_square_sum;
            const v2d w = __builtin_shufflevector(w0, left_w, 0, 2);
            const v2d wy = __builtin_shufflevector(w0, left_w, 1, 3);
            const v2d wyy = {wyy0, left_wyy};
            const std::uint64_t count0 = left_count + count_of(b[i]);
            left_count = count0 + count_of(b[i + 1]);
            count_bits |= count_of(b[i]) | count_of(b[i + 1]);
            c.count[i] = count0;
            c.count[i + 1] = left_count;
            if constexpr (KeepSides) {
                __builtin_memcpy(&c.w[i], &w, sizeof w);
                __builtin_memcpy(&c.wy[i], &wy, sizeof wy);
                __builtin_memcpy(&c.wyy[i], &wyy, sizeof wyy);
            }
            score(i, w, wy, wyy);
        }
        if (i < n) {
            fold(b[i]);
            count_bits |= count_of(b[i]);
            c.count[i] = left_count;
            c.w[i] = left_w[0];
            c.wy[i] = left_w[1];
            c.wyy[i] = left_wyy;
            score(i, v2d{left_w[0], left_w[0]}, v2d{left_w[1], left_w[1]}, v2d{left_wyy, left_wyy});
        }
        // Left counts only grow here, so the admissible cuts are one run, unless the counts can overflow or
        // the left count passes a given total and the right count wraps: then the cuts inside the run that
        // are not admissible get a NaN gain, which replaces nothing. Below 2^63 + 256 x 2^55 nothing
        // overflows.
        std::size_t first = 0;
        while (first < n && !admissible(first))
            ++first;
        std::size_t last = n;
        while (last > first && !admissible(last - 1))
            --last;
        if (first == last) {
            if (n < std::min(cuts - start, kScanChunk)) break; // stopped early
            continue;
        }
        const bool monotone = count_before >> 63 == 0 && count_bits >> 55 == 0;
        if (!monotone || total.count < left_count)
            for (i = first; i < last; ++i)
                if (!admissible(i)) c.gain[i] = std::numeric_limits<double>::quiet_NaN();
        i = first;
        std::size_t best_i = n;
        if (!found) {
            found = true;
            best_gain = c.gain[i];
            best_i = i++;
        }
        // Rising gains would make almost every cut a new best. Skipping to the first cut s whose gain is
        // above some level T is exact when gain(s) > T + kGainTolerance (rounded, as every bar is). A
        // skipped cut (gain g <= T) that would have become the best is replaced at s, since gain(s) >
        // T + tolerance >= g + tolerance; and s then replaces the incoming best exactly when it would have
        // without that cut (which itself beat the incoming best + tolerance, and gain(s) > g). From s on, a
        // skipped g could not replace the best b either: g <= T < gain(s), and gain(s) is b or at most
        // b + tolerance. T just below the chunk's top gain skips nearly every cut; when the check fails,
        // nothing is skipped.
        if (i < last) {
            const double top = top_gain(c.gain, i, last);
            const double level = top - (4.0 * kGainTolerance + std::fabs(top) * 0x1p-40);
            const std::size_t skip_to = next_above(c.gain, i, last, level);
            if (skip_to < last && c.gain[skip_to] > level + kGainTolerance) i = skip_to;
        }
        double bar = best_gain + kGainTolerance;
        while ((i = next_above(c.gain, i, last, bar)) < last) {
            best_gain = c.gain[i];
            best_i = i++;
            bar = best_gain + kGainTolerance;
        }
        if (best_i < n) {
            best_k = start + best_i;
            if constexpr (KeepSides) best_left = {c.count[best_i], c.w[best_i], c.wy[best_i], c.wyy[best_i]};
        }
        if (n < std::min(cuts - start, kScanChunk)) break; // stopped early
    }
    if (!found) return std::nullopt;
    // The right side as the gains took it: total - left, field by field.
    if constexpr (KeepSides)
        return HistogramCut{feature, 0.0, best_gain, best_k, best_left, total - best_left};
    return HistogramCut{feature, 0.0, best_gain, best_k, {}, {}};
}

template <typename Bin>
std::optional<HistogramCut> scan_feature(std::size_t feature, std::span<const Bin> block,
                                         std::span<const double> thresholds, std::optional<NodeStats> totals,
                                         double parent_loss, std::uint64_t min_samples_leaf) {
    std::optional<HistogramCut> cut =
        scan_cuts<true>(feature, block, thresholds.size(), totals, parent_loss, min_samples_leaf);
    if (cut) cut->threshold = thresholds[cut->last_left_bin];
    return cut;
}

template <typename Bin>
std::optional<HistogramCut> score_features(const FitContext& context, std::span<const Bin> histogram,
                                           const HistogramSearch& search) {
    const std::vector<std::size_t>& features = context.binned_columns;
    const std::size_t bins = search.bins;
    std::optional<NodeStats> totals;
    if (context.all_columns_binned && !features.empty())
        totals = sum_bins(histogram.subspan(features[0] * bins, bins));
    std::vector<std::optional<HistogramCut>> cuts(features.size());
    const auto scan = [&](std::size_t fi) {
        const std::size_t j = features[fi];
        const std::size_t one[1] = {j};
        if (!interaction_allowed(search.interaction_groups, search.used_features, one)) return;
        const std::size_t edges = context.column_bins[j]->edges.size();
        cuts[fi] = scan_cuts<false>(j, histogram.subspan(j * bins, bins), edges, totals, search.parent_loss,
                                    search.min_samples_leaf);
    };
    // A node with a worker's share or less scans inline: its histogram mostly sits in this core's cache.
    const std::size_t workers = node_workers(context, totals ? totals->count : context.row_count);
    if (workers > 1 && features.size() >= kParallelFeatureThreshold)
        for_each_item((features.size() + kScoreGrain - 1) / kScoreGrain, [&](std::size_t chunk) {
            const std::size_t end = std::min(features.size(), (chunk + 1) * kScoreGrain);
            for (std::size_t fi = chunk * kScoreGrain; fi < end; ++fi)
                scan(fi);
        });
    else
        for (std::size_t fi = 0; fi < features.size(); ++fi)
            scan(fi);
    std::optional<HistogramCut> winner;
    for (auto& cut : cuts) {
        if (!cut || !beats(cut->gain, search.best_gain)) continue;
        if (!winner || cut->gain > winner->gain + kGainTolerance) winner = std::move(cut);
    }
    if (winner) {
        // The left side folded again in the scan's order, so with the bits it scored; the right side
        // total - left, as the gains took it.
        const std::span<const Bin> block = histogram.subspan(winner->feature * bins, bins);
        winner->threshold = context.column_bins[winner->feature]->edges[winner->last_left_bin];
        winner->left = sum_bins(block.first(winner->last_left_bin + 1));
        winner->right = (totals ? *totals : sum_bins(block)) - winner->left;
    }
    return winner;
}

} // namespace

std::optional<HistogramCut> scan_feature_histogram(std::size_t feature, std::span<const NodeStats> block,
                                                   std::span<const double> thresholds,
                                                   std::optional<NodeStats> totals, double parent_loss,
                                                   std::uint64_t min_samples_leaf) {
    return scan_feature(feature, block, thresholds, totals, parent_loss, min_samples_leaf);
}

std::optional<HistogramCut> scan_feature_histogram(std::size_t feature, std::span<const UnitStats> block,
                                                   std::span<const double> thresholds,
                                                   std::optional<NodeStats> totals, double parent_loss,
                                                   std::uint64_t min_samples_leaf) {
    return scan_feature(feature, block, thresholds, totals, parent_loss, min_samples_leaf);
}

std::optional<HistogramCut> score_histogram_features(const FitContext& context,
                                                     std::span<const NodeStats> histogram,
                                                     const HistogramSearch& search) {
    return score_features(context, histogram, search);
}

std::optional<HistogramCut> score_histogram_features(const FitContext& context,
                                                     std::span<const UnitStats> histogram,
                                                     const HistogramSearch& search) {
    return score_features(context, histogram, search);
}

namespace {


// Rows a partition fetches codes ahead: node rows are ascending but sparse, and each row's code sits on a
// cache line of its own in the row-major table, which the hardware prefetcher does not follow.
constexpr std::size_t kPartitionPrefetch = 64;

// Whether node row i goes left, over one code width: `code(r)` is row r's code of the split column, widened,
// and `at(r)` its address, fetched ahead for the rows to come.
template <typename Code, typename At>
auto left_side(Code code, At at, std::size_t last_left_bin, std::span<const std::size_t> rows) {
    return [=](std::size_t i) {
        if (i + kPartitionPrefetch < rows.size()) __builtin_prefetch(at(rows[i + kPartitionPrefetch]));
        const std::uint16_t c = code(rows[i]);
        return c != kNoBinCode && c <= last_left_bin;
    };
}

// The partition over one code width into `out` (see left_side). Returns the left count.
template <typename Code, typename At>
std::size_t partition_rows(Code code, At at, std::size_t last_left_bin, std::span<const std::size_t> rows,
                           std::size_t* out) {
    const std::size_t n = rows.size();
    const auto goes_left = left_side(code, at, last_left_bin, rows);
    if (n < kParallelRowThreshold) {
        // Branch-free: every row is written at the left cursor and at the right one, which fills from the
        // end, and only the matching side's cursor advances (neither write reaches a placed row). The right
        // rows come out reversed and are turned around.
        std::size_t nl = 0, nr = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t r = rows[i];
            const bool left = goes_left(i);
            out[nl] = r;
            out[n - 1 - nr] = r;
            nl += left;
            nr += !left;
        }
        std::reverse(out + nl, out + n);
        return nl;
    }
    // Sides and counts per block, prefix sums, then every block scatters into its own ranges of the two
    // sides; the codes are read once.
    const std::size_t blocks = (n + kRowBlock - 1) / kRowBlock;
    std::vector<std::size_t> left_before(blocks + 1, 0);
    std::unique_ptr<std::uint8_t[]> left_side(new std::uint8_t[n]);
    for_each_item(blocks, [&](std::size_t b) {
        std::size_t nl = 0;
        for (std::size_t i = b * kRowBlock, end = std::min(n, (b + 1) * kRowBlock); i < end; ++i) {
            const bool left = goes_left(i);
            left_side[i] = left;
            nl += left;
        }
        left_before[b + 1] = nl;
    });
    for (std::size_t b = 0; b < blocks; ++b)
        left_before[b + 1] += left_before[b];
    const std::size_t total_left = left_before[blocks];
    for_each_item(blocks, [&](std::size_t b) {
        std::size_t* left = out + left_before[b];
        std::size_t* right = out + total_left + (b * kRowBlock - left_before[b]);
        for (std::size_t i = b * kRowBlock, end = std::min(n, (b + 1) * kRowBlock); i < end; ++i) {
            const std::size_t r = rows[i];
            if (left_side[i])
                *left++ = r;
            else
                *right++ = r;
        }
    });
    return total_left;
}

// Calls f(code, at) with the column's reader for its code width: code(r) is row r's code, widened, and at(r)
// its address.
template <typename F>
decltype(auto) with_code_reader(const ColumnCodes& codes, F&& f) {
    const std::size_t stride = codes.stride;
    if (codes.high) {
        const std::uint8_t *low = codes.narrow, *high = codes.high;
        const unsigned bit = codes.bit;
        return f(
            [=](std::size_t r) { return ColumnCodes::nine_bit_code(low[r * stride], high[r * stride], bit); },
            [=](std::size_t r) { return low + r * stride; });
    }
    if (codes.narrow) {
        const std::uint8_t* narrow = codes.narrow;
        return f(
            [=](std::size_t r) -> std::uint16_t {
                const std::uint8_t c = narrow[r * stride];
                return c == kNoBinCode8 ? kNoBinCode : c;
            },
            [=](std::size_t r) { return narrow + r * stride; });
    }
    const std::uint16_t* wide = codes.wide;
    return f([=](std::size_t r) { return wide[r * stride]; }, [=](std::size_t r) { return wide + r * stride; });
}

// Rows a task of the children's values takes.
constexpr std::size_t kRouteBlock = 4096;

// The children's values over one code width (see left_side).
template <typename Code, typename At>
void route_rows(Code code, At at, std::size_t last_left_bin, std::span<const std::size_t> rows, double left,
                double right, double* row_values) {
    const auto goes_left = left_side(code, at, last_left_bin, rows);
    const auto route = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            row_values[rows[i]] = goes_left(i) ? left : right;
    };
    // A large node this deep is usually among the tree's last work, when the other workers are free to help.
    const std::size_t n = rows.size();
    if (n < 2 * kRouteBlock)
        route(0, n);
    else
        for_each_item((n + kRouteBlock - 1) / kRouteBlock,
                      [&](std::size_t b) { route(b * kRouteBlock, std::min(n, (b + 1) * kRouteBlock)); });
}

} // namespace

std::size_t partition_rows_by_code_into(const ColumnCodes& codes, std::size_t last_left_bin,
                                        std::span<const std::size_t> rows, std::span<std::size_t> out) {
    if (out.size() != rows.size()) throw std::logic_error("partition output of the wrong size");
    return with_code_reader(codes, [&](auto code, auto at) {
        return partition_rows(code, at, last_left_bin, rows, out.data());
    });
}

void route_row_values(const ColumnCodes& codes, std::size_t last_left_bin, std::span<const std::size_t> rows,
                      double left, double right, std::span<double> row_values) {
    with_code_reader(codes, [&](auto code, auto at) {
        route_rows(code, at, last_left_bin, rows, left, right, row_values.data());
    });
}

SmallerChild choose_smaller_child(const NodeStats& left, const NodeStats& right,
                                  std::uint64_t min_samples_leaf) {
    if (left.count < 2 * min_samples_leaf || right.count < 2 * min_samples_leaf) return SmallerChild::None;
    return right.count >= left.count ? SmallerChild::Left : SmallerChild::Right;
}

template <typename Bin>
std::pair<std::vector<Bin>, std::vector<Bin>>
build_child_histograms(const FitContext& context, SmallerChild smaller,
                       std::span<const std::size_t> smaller_rows, std::size_t bins,
                       std::span<const double> targets, std::span<const double> weights,
                       const std::vector<Bin>& parent_storage, std::span<RowTermSlot> terms,
                       std::vector<Bin>* spare) {
    if (smaller == SmallerChild::None) return {};
    if (spare && spare != &parent_storage) throw std::logic_error("spare histogram is not the parent's");
    // Viewed before the spare storage moves: the view stays valid, as the entries do not move.
    const std::span<const Bin> parent = parent_storage;
    // When the binned blocks tile the whole histogram and the smaller child has rows, its tasks clear and
    // subtract their own blocks; otherwise clear, sum and subtract in three passes.
    const bool tiled = histogram_codes_usable(context, bins) && !smaller_rows.empty() &&
                       tiles_histogram(context, bins, parent.size());
    std::vector<Bin> built = take_histogram<Bin>(context, parent.size(), !tiled);
    std::vector<Bin> sibling = spare ? std::move(*spare) : take_histogram<Bin>(context, parent.size(), false);
    if (tiled) {
        accumulate_node<Bin>(context, smaller_rows, bins, targets, weights, built,
                             GroupFinish<Bin>{true, parent.data(), sibling.data()}, terms);
    } else {
        build_histogram<Bin>(context, smaller_rows, bins, targets, weights, built, terms);
        for (std::size_t i = 0; i < parent.size(); ++i)
            sibling[i] = parent[i] - built[i];
    }
    if (smaller == SmallerChild::Left) return {std::move(built), std::move(sibling)};
    return {std::move(sibling), std::move(built)};
}

template std::pair<Histogram, Histogram>
build_child_histograms<NodeStats>(const FitContext&, SmallerChild, std::span<const std::size_t>, std::size_t,
                                  std::span<const double>, std::span<const double>, const Histogram&,
                                  std::span<RowTermSlot>, Histogram*);
template std::pair<UnitHistogram, UnitHistogram>
build_child_histograms<UnitStats>(const FitContext&, SmallerChild, std::span<const std::size_t>, std::size_t,
                                  std::span<const double>, std::span<const double>, const UnitHistogram&,
                                  std::span<RowTermSlot>, UnitHistogram*);

std::pair<NodeHistogram, NodeHistogram>
build_child_histograms(const FitContext& context, SmallerChild smaller,
                       std::span<const std::size_t> smaller_rows, std::size_t bins,
                       std::span<const double> targets, std::span<const double> weights,
                       const NodeHistogram& parent, std::span<RowTermSlot> terms, NodeHistogram* spare) {
    if (spare && spare != &parent) throw std::logic_error("spare histogram is not the parent's");
    return std::visit(
        [&](const auto& p) -> std::pair<NodeHistogram, NodeHistogram> {
            using Storage = std::decay_t<decltype(p)>;
            auto [left, right] =
                build_child_histograms(context, smaller, smaller_rows, bins, targets, weights, p, terms,
                                       spare ? std::get_if<Storage>(spare) : nullptr);
            return {std::move(left), std::move(right)};
        },
        parent);
}

std::optional<LocalHistogramCut>
node_local_histogram_search(const FitContext& context, const FeatureMatrix& matrix,
                            std::span<const std::size_t> rows, std::span<const double> targets,
                            std::span<const double> weights, const HistogramSearch& search) {
    const std::size_t B = search.bins;
    const std::uint64_t msl = search.min_samples_leaf;
    std::optional<double> best_gain = search.best_gain;
    std::optional<HistogramCut> coded;  // best cut read from the fit's codes
    std::optional<HistogramCut> valued; // latest cut that became the node's best at once
    Histogram local(B);
    for (std::size_t j = 0; j < matrix.cols(); ++j) {
        check_interrupt(); // each feature passes over the node's rows
        const std::size_t one[1] = {j};
        if (!interaction_allowed(search.interaction_groups, search.used_features, one) ||
            is_sparse_set_kind(matrix, j))
            continue;
        std::fill(local.begin(), local.end(), NodeStats{});
        const bool codes_match = context.histogram_bins && *context.histogram_bins == B &&
                                 j < context.column_bins.size() && context.column_bins[j];
        if (codes_match) {
            const ColumnBins& cb = *context.column_bins[j];
            const ColumnCodes codes = context.column_codes(j);
            for (std::size_t r : rows)
                if (const std::uint16_t c = codes[r]; c != kNoBinCode) add_row(local[c], weights[r], targets[r]);
            auto cut = scan_feature_histogram(
                j, std::span<const NodeStats>(local).first(std::min<std::size_t>(B, cb.bin_count)), cb.edges,
                std::nullopt, search.parent_loss, msl);
            if (cut && beats(cut->gain, best_gain) && (!coded || cut->gain > coded->gain + kGainTolerance))
                coded = std::move(cut);
            continue;
        }
        double lo = INFINITY, hi = -INFINITY;
        for (std::size_t r : rows) {
            const double x = matrix.at(r, j);
            if (!std::isfinite(x)) continue;
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        if (!(lo < hi)) continue;
        const double scale = static_cast<double>(B) / (hi - lo);
        for (std::size_t r : rows) {
            const double x = matrix.at(r, j);
            if (!std::isfinite(x)) continue;
            const double pos = (x - lo) * scale;
            const std::size_t k = pos > 0.0 ? std::min(static_cast<std::size_t>(pos), B - 1) : 0;
            add_row(local[k], weights[r], targets[r]);
        }
        const NodeStats totals = sum_stats(local);
        if (totals.count < 2 * msl) continue;
        const double parent = search.parent_loss != 0.0 ? search.parent_loss : node_sse(totals);
        NodeStats left;
        for (std::size_t k = 0; k + 1 < B; ++k) {
            add_stats(left, local[k]);
            const NodeStats right = totals - left;
            if (left.count < msl || right.count < msl) continue;
            const double threshold = static_cast<double>(k + 1) / scale + lo;
            if (!(threshold < hi)) continue;
            const double gain = parent - node_sse(left) - node_sse(right);
            if (beats(gain, best_gain)) {
                valued = HistogramCut{j, threshold, gain, k, left, right};
                best_gain = gain;
            }
        }
    }
    if (coded && beats(coded->gain, best_gain)) return LocalHistogramCut{*coded, true};
    if (valued) return LocalHistogramCut{*valued, false};
    return std::nullopt;
}

} // namespace zandrel::core

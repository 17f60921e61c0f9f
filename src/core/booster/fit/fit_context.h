// What every tree of one booster fit reads and none recomputes: the rows of each dense column in value
// order (exact axis splits) and each column's bin edges and 16-bit bin codes (histogram splits).
// The codes are held once, in tiles of consecutive binned columns, each tile row-major: a histogram
// accumulation pass takes one tile's features and so reads only that tile's bytes of each node row, and a
// column's codes are read out of its tile with the tile's narrow stride (ColumnCodes). Built once before the
// first tree, read-only afterwards.
#pragma once

#include "core/booster/config/splitter_kind.h"
#include "core/utilities/mapped_allocator.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zandrel::core {

class FeatureMatrix;
class HistogramPool;

inline constexpr std::uint16_t kNoBinCode = 0xFFFF;
inline constexpr std::uint8_t kNoBinCode8 = 0xFF;
inline constexpr std::uint64_t kMaxHistogramBins = 1024;

// The binning of one dense column. Bin k holds edges[k-1] < v <= edges[k].
struct ColumnBins {
    std::vector<double> edges; // ascending, 1 .. bin count - 1 of them
    // One per matrix row, kNoBinCode for a non-finite value. Left empty in a FitContext, whose codes live in
    // its row-major table only.
    std::vector<std::uint16_t> codes;
    std::uint64_t bin_count = 0; // edges + 1
};

// One column's codes, read with a stride out of a table of one- or two-byte codes (a one-byte kNoBinCode8
// reads as kNoBinCode), or of nine-bit codes: a low byte, and the ninth bit as bit `bit` of
// high[row * stride] (no row is missing then). Holds no bounds: callers index rows of the table it was made
// from.
struct ColumnCodes {
    const std::uint16_t* wide = nullptr;
    const std::uint8_t* narrow = nullptr;
    std::size_t stride = 1;
    const std::uint8_t* high = nullptr;
    unsigned bit = 0;

    ColumnCodes() = default;
    // A plain run of codes, one per row.
    ColumnCodes(std::span<const std::uint16_t> codes) noexcept : wide(codes.data()) {}
    ColumnCodes(const std::uint16_t* w, const std::uint8_t* n, std::size_t s) noexcept
        : wide(w), narrow(n), stride(s) {}
    ColumnCodes(const std::uint8_t* low, const std::uint8_t* h, unsigned b, std::size_t s) noexcept
        : narrow(low), stride(s), high(h), bit(b) {}

    std::uint16_t operator[](std::size_t row) const noexcept {
        if (high) return nine_bit_code(narrow[row * stride], high[row * stride], bit);
        if (narrow) {
            const std::uint8_t c = narrow[row * stride];
            return c == kNoBinCode8 ? kNoBinCode : c;
        }
        return wide[row * stride];
    }

    static std::uint16_t nine_bit_code(std::uint8_t low, std::uint64_t high, unsigned bit) noexcept {
        return static_cast<std::uint16_t>(low | ((high >> bit) & 1u) << 8);
    }
};

// Histogram accumulation keeps a pass's feature blocks in the core's own cache: at most kFeatureGroup
// features a pass, and no more than keep their bins (kHistogramEntryBytes each) within kGroupBytes, half that
// cache, the rest left to the codes and row terms streaming through.
inline constexpr std::size_t kFeatureGroup = 64;
inline constexpr std::size_t kGroupBytes = std::size_t{1} << 18;
inline constexpr std::size_t kHistogramEntryBytes = 32;

// Features one accumulation pass can take with `bins` bins each: 1 .. kFeatureGroup.
std::size_t features_per_pass(std::size_t bins) noexcept;
// Binned features a code tile holds. Every pass over a node's rows fetches its tile's codes again, so a tile
// takes as many features as spreads them evenly over the workers, in as many passes as the cache asks for.
std::size_t code_tile_width(std::size_t features, std::size_t bins, std::size_t workers) noexcept;

// One tile of the codes: binned features [first, first + width), row r's codes at offset + r * stride. With
// nine-bit codes a row's run is its width low bytes, then its high bits, eight features a byte (bit k % 8 of
// byte k / 8 for the tile's feature k); otherwise stride = width.
struct CodeTile {
    std::size_t first = 0;
    std::size_t width = 0;
    std::size_t offset = 0;
    std::size_t stride = 0;
};

// A nine-bit tile row's bytes.
constexpr std::size_t nine_bit_stride(std::size_t width) noexcept {
    return width + (width + 7) / 8;
}
// Bytes past a nine-bit table's last row run: a row's codes are read sixteen bytes at a time.
inline constexpr std::size_t kNineBitPadding = 16;

// A code table from 8 MiB on gets a mapping of its own on 2 MiB boundaries marked for transparent huge pages,
// since node rows reach the table sparsely all over and with small pages nearly every row read would also
// miss the TLB. Entries are left uninitialised by resize: the fill writes every one, in parallel, which also
// spreads the first touch of the pages.
inline constexpr MappingPolicy kCodeTableMapping{std::size_t{8} << 20, std::size_t{2} << 20, false};
template <typename T>
using CodeTable = MappedVector<T, kCodeTableMapping>;

struct FitContext {
    std::optional<std::uint64_t> histogram_bins; // present with an AxisHistogram splitter
    std::vector<std::optional<std::vector<std::size_t>>> sorted_rows; // per column, with Auto / Axis
    std::vector<std::optional<ColumnBins>> column_bins;               // per column, with histogram binning
    std::vector<std::size_t> binned_columns;                          // ascending
    // The codes of binned_columns in tiles of tile_width consecutive binned columns (the last tile may hold
    // fewer), one after another, each row-major (see code_tile).
    // One byte a code (kNoBinCode8 for kNoBinCode) when no binned column has more than 255 bins, half the
    // traffic; row_codes is then empty. Up to 512 bins, when no binned value is missing, row_codes8 holds
    // nine-bit codes instead (see CodeTile): the passes over node rows are bound by fetching their codes.
    CodeTable<std::uint16_t> row_codes;
    CodeTable<std::uint8_t> row_codes8;
    bool nine_bit_codes = false;
    std::size_t tile_width = 0; // chosen from the fit's worker count and bins; at most kFeatureGroup
    std::size_t row_count = 0;
    std::size_t column_count = 0;
    bool all_columns_binned = false;
    // The fit's sample weights when every one is 1, else empty: histograms over exactly this list form a
    // row's terms from its target alone.
    std::span<const double> unit_weights;
    // Node histograms handed back by finished nodes for later nodes and trees; absent, every node allocates.
    std::shared_ptr<HistogramPool> histogram_pool;

    static FitContext build(const FeatureMatrix& matrix, std::span<const SplitterKind> splitters);
    bool has_codes() const noexcept { return histogram_bins.has_value() && !binned_columns.empty(); }
    // Whether `weights` is the unit list above itself (every weight 1).
    bool is_unit_weights(std::span<const double> weights) const noexcept {
        return !unit_weights.empty() && weights.data() == unit_weights.data() &&
               weights.size() == unit_weights.size();
    }
    // The codes of a binned column (one with a column_bins entry), row by row.
    ColumnCodes column_codes(std::size_t column) const noexcept;
    // The tile holding binned column `index` (a position in binned_columns).
    CodeTile code_tile(std::size_t index) const noexcept;
};

std::shared_ptr<HistogramPool> make_histogram_pool();

// The bin count an AxisHistogram payload asks for: 2 below 3, at most 1024.
std::uint64_t clamp_histogram_bins(std::uint64_t bins) noexcept;

// Rows with a finite value in column j, by value in the IEEE total order (-0 before +0), ties by row.
std::optional<std::vector<std::size_t>> sorted_finite_rows(const FeatureMatrix& matrix, std::size_t column);
// Absent for a SparseSet column or one without edges.
std::optional<ColumnBins> bin_column(const FeatureMatrix& matrix, std::size_t column, std::uint64_t bins);
// bin_column's edges alone: empty for a SparseSet column or one without edges.
std::vector<double> column_bin_edges(const FeatureMatrix& matrix, std::size_t column, std::uint64_t bins);
// Ascending edges of finite values (any order, repeats allowed): one bin per distinct value when they fit,
// else equal widths (heavy repetition or integral values), else quantiles. At most bins - 1 edges.
std::vector<double> histogram_bin_edges(std::vector<double> values, std::uint64_t bins);
// The number of edges strictly below x; kNoBinCode when x is not finite.
std::uint16_t bin_code(double x, std::span<const double> edges) noexcept;

// bin_code over one ascending edge list, through a table of where each of equal-width slices of the edges'
// range starts in the list, so a value is compared with the few edges of its slice only. The slice of a
// value is monotone in the value, so every edge of an earlier slice is below it and every edge of a later
// one is not: the answer is bin_code's. When no slice holds more than kSliceProbes edges, a value is compared
// with that many edges from its slice's first on, whoever's they are (a later slice's edge, or the +inf
// padding past the last, is never below it), with no branch on the data.
class EdgeIndex {
public:
    explicit EdgeIndex(std::span<const double> edges);
    std::uint16_t code(double x) const noexcept {
        if (first_.empty() || !std::isfinite(x)) return bin_code(x, edges_);
        if (!(x > lo_)) return 0;
        const double t = (x - lo_) * scale_;
        const std::size_t slices = first_.size() - 1;
        const std::size_t b = t < static_cast<double>(slices) ? static_cast<std::size_t>(t) : slices - 1;
        const std::size_t begin = first_[b];
        if (!probed_)
            return static_cast<std::uint16_t>(begin +
                                              bin_code(x, edges_.subspan(begin, first_[b + 1] - begin)));
        const double* e = padded_.data() + begin;
        std::size_t below = 0;
        for (std::size_t j = 0; j < kSliceProbes; ++j)
            below += e[j] < x;
        return static_cast<std::uint16_t>(begin + below);
    }

    // code() of x[0], x[stride], ... (rows of them) into out[0], out[out_stride], ...; one-byte codes take
    // kNoBinCode8 for kNoBinCode.
    void code_run(const double* x, std::size_t stride, std::size_t rows, std::uint16_t* out,
                  std::size_t out_stride) const noexcept;
    void code_run(const double* x, std::size_t stride, std::size_t rows, std::uint8_t* out,
                  std::size_t out_stride) const noexcept;

private:
    template <typename T>
    void code_run_as(const double* x, std::size_t stride, std::size_t rows, T* out,
                     std::size_t out_stride) const noexcept;

    static constexpr std::size_t kSliceProbes = 4;
    std::span<const double> edges_;
    std::vector<double> padded_; // the edges and kSliceProbes times +inf, when probed_
    double lo_ = 0.0, scale_ = 0.0;
    std::vector<std::uint16_t> first_; // slices + 1 entries; empty when the edges are too few to index
    std::size_t widest_ = 0;           // the most edges a slice holds
    bool probed_ = false;
};

} // namespace zandrel::core

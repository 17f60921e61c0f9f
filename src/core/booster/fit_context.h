// What every tree of one booster fit reads and none recomputes: the rows of each dense column in value
// order (exact axis splits) and each column's bin edges and 16-bit bin codes (histogram splits).
// Codes are held column-major (a column's codes are one contiguous u16 run, what a row partition reads) and
// once more row-major (what histogram accumulation over a node's rows reads). Built once before the first
// tree, read-only afterwards.
#pragma once

#include "core/booster/splitter_kind.h"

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
    std::vector<double> edges;        // ascending, 1 .. bin count - 1 of them
    std::vector<std::uint16_t> codes; // one per matrix row; kNoBinCode for a non-finite value
    std::uint64_t bin_count = 0;      // edges + 1
};

struct FitContext {
    std::optional<std::uint64_t> histogram_bins; // present with an AxisHistogram splitter
    std::vector<std::optional<std::vector<std::size_t>>> sorted_rows; // per column, with Auto / Axis
    std::vector<std::optional<ColumnBins>> column_bins;               // per column, with histogram binning
    std::vector<std::size_t> binned_columns;                          // ascending
    // The same codes row-major over binned_columns (row r, binned column i at r * binned_columns.size() + i),
    // so a node's sparse rows bring all their codes in a few cache lines. One byte a code (kNoBinCode8 for
    // kNoBinCode) when no binned column has more than 255 bins, half the traffic; row_codes is then empty.
    std::vector<std::uint16_t> row_codes;
    std::vector<std::uint8_t> row_codes8;
    std::size_t row_count = 0;
    std::size_t column_count = 0;
    bool all_columns_binned = false;
    // Node histograms handed back by finished nodes for later nodes and trees; absent, every node allocates.
    std::shared_ptr<HistogramPool> histogram_pool;

    static FitContext build(const FeatureMatrix& matrix, std::span<const SplitterKind> splitters);
    bool has_codes() const noexcept { return histogram_bins.has_value() && !binned_columns.empty(); }
};

std::shared_ptr<HistogramPool> make_histogram_pool();

// The bin count an AxisHistogram payload asks for: 2 below 3, at most 1024.
std::uint64_t clamp_histogram_bins(std::uint64_t bins) noexcept;

// Rows with a finite value in column j, by value in the IEEE total order (-0 before +0), ties by row.
std::optional<std::vector<std::size_t>> sorted_finite_rows(const FeatureMatrix& matrix, std::size_t column);
// Absent for a SparseSet column or one without edges.
std::optional<ColumnBins> bin_column(const FeatureMatrix& matrix, std::size_t column, std::uint64_t bins);
// Ascending edges of finite values (any order, repeats allowed): one bin per distinct value when they fit,
// else equal widths (heavy repetition or integral values), else quantiles. At most bins - 1 edges.
std::vector<double> histogram_bin_edges(std::vector<double> values, std::uint64_t bins);
// The number of edges strictly below x; kNoBinCode when x is not finite.
std::uint16_t bin_code(double x, std::span<const double> edges) noexcept;

} // namespace zandrel::core

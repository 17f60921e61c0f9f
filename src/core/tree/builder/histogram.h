// Gradient histograms of one node over the fit's binned columns, the per-feature threshold scan, the row
// partition by bin code and the subtraction trick for the larger child.
//
// Accumulation walks the node's rows against their gathered (1, w, w*y, (w*y)*y) terms, several rows at a
// time; a task takes the features of one tile of the fit's codes and reads only that tile's run of each row.
// Rows are cut into fixed 16384-row blocks (a node below 32768 rows is one); each block is summed into its
// own partial, the count kept as an exact double, and partials are added in block order (a task owns a few
// features and all their blocks; a node of several blocks on several workers is cut into (block, feature
// group) items instead, and whichever worker holds a group's next block adds it), so a histogram is
// bit-identical whatever the number of threads. Nodes with few rows per bin add straight into the histogram,
// which gives the same sums.
//
// A histogram holds NodeStats bins, or UnitStats bins (a quarter smaller) when its rows' weights are the
// fit's unit weights; every function reading bins takes either, and sees the same values.
#pragma once

#include "core/booster/fit/fit_context.h"
#include "core/tree/builder/constraints.h"
#include "core/tree/builder/node_stats.h"
#include "core/utilities/mapped_allocator.h"

#include <tbb/enumerable_thread_specific.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zandrel::core {

class FeatureMatrix;

// Nodes below this many rows accumulate and partition in one row block.
inline constexpr std::size_t kParallelRowThreshold = 32768;
inline constexpr std::size_t kRowBlock = 16384;
// Per-feature scans fan out from this many features.
inline constexpr std::size_t kParallelFeatureThreshold = 8;

// Room for one row's gathered histogram terms.
struct alignas(32) RowTermSlot {
    unsigned char bytes[32];
};

// One tree's node rows, laid out so that growing the tree allocates none: a node at depth d holds its rows
// in rows[d % 2] at its range [at, at + count), and a split writes the children's rows into the other array
// at sub-ranges of the same range (nodes side by side have disjoint ranges, so they never meet). A node's
// gathered row terms sit in `terms` at its range as well.
struct NodeRowStore {
    MappedVector<std::size_t> rows[2];
    MappedVector<RowTermSlot> terms;
};

// Spare node histograms and row stores, shared by all the fit's threads: a node's histogram is large (bins x
// columns) and short-lived, so finished nodes hand theirs back and later nodes take them instead of
// allocating and faulting in fresh pages; the same goes for a tree's row store. Keeping them here rather than
// freeing them also keeps them out of the allocator's per-thread arenas, which hold on to what each thread
// freed and grow with the thread count.
class HistogramPool {
public:
    // A histogram of `size` bins (NodeStats or UnitStats), all zero when `zeroed`, else of unspecified
    // contents.
    template <typename Bin>
    std::vector<Bin> take(std::size_t size, bool zeroed);
    template <typename Bin>
    void give(std::vector<Bin>&& histogram);

    // A store for `rows` rows, of unspecified contents.
    NodeRowStore take_rows(std::size_t rows);
    void give_rows(NodeRowStore&& store);

private:
    // Spare histograms of one kind of bins: shared ones, under the mutex, and each thread's own, taken back
    // first: their lines are most likely still in its core's caches, where a histogram another core wrote
    // last must be fetched from there before it can be written.
    template <typename Bin>
    struct Spares {
        std::vector<std::vector<Bin>> shared;
        tbb::enumerable_thread_specific<std::vector<std::vector<Bin>>> own;
    };
    template <typename Bin>
    Spares<Bin>& spares();

    std::mutex mutex_;
    Spares<NodeStats> spare_;
    Spares<UnitStats> spare_unit_;
    NodeRowStore spare_rows_;
    std::atomic<std::size_t> held_{0}; // spares of both kinds, shared and own together
};

// Through the context's pool when it has one.
template <typename Bin = NodeStats>
std::vector<Bin> take_histogram(const FitContext& context, std::size_t size, bool zeroed);
template <typename Bin>
void give_histogram(const FitContext& context, std::optional<std::vector<Bin>>& histogram);
void give_histogram(const FitContext& context, std::optional<NodeHistogram>& histogram);

// The fit's codes serve a histogram of `bins` bins per feature only when no code can reach the next block.
bool histogram_codes_usable(const FitContext& context, std::size_t bins) noexcept;

// Fills the zeroed `histogram` (bins x column_count entries, feature-major) with the node rows, over the
// binned columns. The rows' terms are gathered into `terms` when it holds them all, else into a buffer of
// its own.
// Requires histogram_codes_usable(context, bins), and context.is_unit_weights(weights) for UnitStats bins.
void build_node_histogram(const FitContext& context, std::span<const std::size_t> rows, std::size_t bins,
                          std::span<const double> targets, std::span<const double> weights,
                          std::span<NodeStats> histogram, std::span<RowTermSlot> terms = {});
void build_node_histogram(const FitContext& context, std::span<const std::size_t> rows, std::size_t bins,
                          std::span<const double> targets, std::span<const double> weights,
                          std::span<UnitStats> histogram, std::span<RowTermSlot> terms = {});

// A node's histogram (bins x column_count entries) as build_node_histogram fills it, in storage from the
// context's pool; cleared first only when some of it is not the binned columns'. UnitStats bins when
// context.is_unit_weights(weights).
NodeHistogram take_node_histogram(const FitContext& context, std::span<const std::size_t> rows,
                                  std::size_t bins, std::span<const double> targets,
                                  std::span<const double> weights, std::span<RowTermSlot> terms = {});

// parent - child, entry by entry over the shorter of the two.
Histogram subtract_histogram(std::span<const NodeStats> parent, std::span<const NodeStats> child);

NodeStats sum_stats(std::span<const NodeStats> block);
NodeStats sum_stats(std::span<const UnitStats> block);

// A node's totals from its histogram: the sums of the first binned column's bins, when the histogram is in
// the fit's layout; absent otherwise.
std::optional<NodeStats> histogram_totals(const FitContext& context, const NodeHistogram& histogram);

// One feature's best threshold: an Axis split (feature, threshold, missing goes left) with its last left bin.
struct HistogramCut {
    std::size_t feature = 0;
    double threshold = 0.0;
    double gain = 0.0;
    std::size_t last_left_bin = 0;
    NodeStats left;
    NodeStats right;
};

// Scans cuts after bins 0 .. K-2 (K = the block's length, at most thresholds + 1). A parent loss of exactly 0
// means "not computed" and is replaced by the totals' squared error. Among equal gains the first cut stays.
std::optional<HistogramCut> scan_feature_histogram(std::size_t feature, std::span<const NodeStats> block,
                                                   std::span<const double> thresholds,
                                                   std::optional<NodeStats> totals, double parent_loss,
                                                   std::uint64_t min_samples_leaf);
std::optional<HistogramCut> scan_feature_histogram(std::size_t feature, std::span<const UnitStats> block,
                                                   std::span<const double> thresholds,
                                                   std::optional<NodeStats> totals, double parent_loss,
                                                   std::uint64_t min_samples_leaf);

struct HistogramSearch {
    std::size_t bins = 2;
    std::uint64_t min_samples_leaf = 1;
    double parent_loss = 0.0;
    std::span<const std::vector<std::size_t>> interaction_groups;
    std::span<const std::size_t> used_features;
    std::optional<double> best_gain; // the node's current best, if any
};

// The best cut over the binned features, in feature order; it must beat the node's best and every earlier
// feature by more than 1e-12, so among equal gains the lowest feature wins.
std::optional<HistogramCut> score_histogram_features(const FitContext& context,
                                                     std::span<const NodeStats> histogram,
                                                     const HistogramSearch& search);
std::optional<HistogramCut> score_histogram_features(const FitContext& context,
                                                     std::span<const UnitStats> histogram,
                                                     const HistogramSearch& search);

// Rows whose code is <= last_left_bin go left; larger codes and kNoBinCode go right; order kept. Into `out`
// (rows.size() entries, apart from `rows`): the left rows, then the right ones. Returns the left count.
std::size_t partition_rows_by_code_into(const ColumnCodes& codes, std::size_t last_left_bin,
                                        std::span<const std::size_t> rows, std::span<std::size_t> out);

// row_values[r] = left for the rows that partition_rows_by_code_into sends left, right for the others.
void route_row_values(const ColumnCodes& codes, std::size_t last_left_bin, std::span<const std::size_t> rows,
                      double left, double right, std::span<double> row_values);

// Which child of a histogram split gets an accumulated histogram: none unless both children can split
// (count >= 2 x min_samples_leaf each); else the smaller one, the left one on a tie.
enum class SmallerChild { None, Left, Right };
SmallerChild choose_smaller_child(const NodeStats& left, const NodeStats& right,
                                  std::uint64_t min_samples_leaf);

// The smaller child's histogram accumulated from its rows and the sibling's as parent - smaller, returned as
// (left, right), in the parent's kind of bins. `terms` as for build_node_histogram. With `spare`, the
// parent itself, the sibling takes over its storage, each entry replaced as it is read: no third histogram
// is fetched into the cache.
template <typename Bin>
std::pair<std::vector<Bin>, std::vector<Bin>>
build_child_histograms(const FitContext& context, SmallerChild smaller,
                       std::span<const std::size_t> smaller_rows, std::size_t bins,
                       std::span<const double> targets, std::span<const double> weights,
                       const std::vector<Bin>& parent, std::span<RowTermSlot> terms = {},
                       std::vector<Bin>* spare = nullptr);
std::pair<NodeHistogram, NodeHistogram>
build_child_histograms(const FitContext& context, SmallerChild smaller,
                       std::span<const std::size_t> smaller_rows, std::size_t bins,
                       std::span<const double> targets, std::span<const double> weights,
                       const NodeHistogram& parent, std::span<RowTermSlot> terms = {},
                       NodeHistogram* spare = nullptr);

// The node-local search used when the fit holds no codes this bin count can use: each allowed dense feature
// is binned over the node's own value range (or read from its fit codes when their bin count matches) and
// scanned. `from_codes` tells how the winner's rows are partitioned: by code, or by value <= threshold.
struct LocalHistogramCut {
    HistogramCut cut;
    bool from_codes = false;
};
std::optional<LocalHistogramCut>
node_local_histogram_search(const FitContext& context, const FeatureMatrix& matrix,
                            std::span<const std::size_t> rows, std::span<const double> targets,
                            std::span<const double> weights, const HistogramSearch& search);

} // namespace zandrel::core

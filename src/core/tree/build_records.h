// What the tree builder's steps hand each other while one tree grows: row-set statistics, a proposed split
// with everything its children need, and the binned data prepared once per boosting fit.
#pragma once

#include "core/tree/tree.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace zandrel::core {

enum class LeafPredictorKind : std::uint8_t { Constant, Linear };
const json::EnumDesc& json_enum(const LeafPredictorKind*);

// Statistics of a row set, shared by node totals and histogram bins (y = target, w = weight). Aligned to its
// size, so no histogram bin straddles two cache lines.
struct alignas(32) NodeStats {
    std::uint64_t count = 0;
    double weight_sum = 0.0;          // sum of w
    double weighted_sum = 0.0;        // sum of w*y
    double weighted_square_sum = 0.0; // sum of w*y^2
    friend bool operator==(const NodeStats&, const NodeStats&) = default;
};

// Field by field; how the right side of a scan is formed from the node totals and the left side.
inline NodeStats operator-(const NodeStats& a, const NodeStats& b) {
    return {a.count - b.count, a.weight_sum - b.weight_sum, a.weighted_sum - b.weighted_sum,
            a.weighted_square_sum - b.weighted_square_sum};
}

// A histogram bin of rows whose weights are all 1: the weight sum is then the count, kept once as a double
// (exact below 2^53), so a bin takes 24 bytes instead of 32 and every pass over a histogram moves a quarter
// less. The count and weight sum NodeStats would hold are that one double, with the same bits.
struct UnitStats {
    double count = 0.0;               // also the sum of w
    double weighted_sum = 0.0;        // sum of y
    double weighted_square_sum = 0.0; // sum of y^2
    friend bool operator==(const UnitStats&, const UnitStats&) = default;
};

inline UnitStats operator-(const UnitStats& a, const UnitStats& b) {
    return {a.count - b.count, a.weighted_sum - b.weighted_sum,
            a.weighted_square_sum - b.weighted_square_sum};
}

// A bin's count and weight sum, for code that reads either kind of bin (the other two sums share their
// names). Field by field rather than through a NodeStats copy, which hot loops would take through memory.
inline std::uint64_t count_of(const NodeStats& b) { return b.count; }
inline std::uint64_t count_of(const UnitStats& b) {
    // The signed conversion is one instruction; counts are far below 2^63.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(b.count));
}
inline double weight_of(const NodeStats& b) { return b.weight_sum; }
inline double weight_of(const UnitStats& b) { return b.count; }

// A bin as NodeStats.
inline const NodeStats& stats_of(const NodeStats& b) { return b; }
inline NodeStats stats_of(const UnitStats& b) {
    return {count_of(b), weight_of(b), b.weighted_sum, b.weighted_square_sum};
}

// A flat list of bins, feature-major: bin k of dense feature j is entry j * bins + k.
using Histogram = std::vector<NodeStats>;
using UnitHistogram = std::vector<UnitStats>;
// A node's histogram as the tree builder hands it on: UnitStats bins when it was summed over the fit's unit
// weights, NodeStats bins otherwise.
using NodeHistogram = std::variant<Histogram, UnitHistogram>;

// One proposed split. Replacement weight lists are full length (indexed by row): a fuzzy split may send a
// row to both children with partial weights.
struct SplitCandidate {
    std::optional<NodeStats> left_stats;
    std::optional<NodeStats> right_stats;
    std::vector<std::size_t> left_rows;
    std::vector<std::size_t> right_rows;
    // Set when the search partitioned the rows straight into the node's partition output (left rows first,
    // this many); left_rows and right_rows are then empty.
    std::optional<std::size_t> partitioned_left;
    std::optional<std::vector<double>> left_weights;
    std::optional<std::vector<double>> right_weights;
    std::optional<NodeHistogram> left_histogram;
    std::optional<NodeHistogram> right_histogram;
    Split split;
    std::optional<Node> left_leaf;
    std::optional<Node> right_leaf;
    double gain = 0.0;
};

// One dense feature binned once per fit. Bin k holds t[k-1] < v <= t[k]; bin 0 holds v <= t[0], the last bin
// v > the last threshold. kNoBin marks a value without a bin (not finite).
struct BinnedFeature {
    static constexpr std::uint16_t kNoBin = 0xFFFF;
    std::vector<double> thresholds;   // ascending
    std::vector<std::uint16_t> codes; // one per training row
    std::size_t bin_count = 0;        // thresholds + 1
};

// Prepared once per boosting fit and read-only while trees grow. Invariants: histogram_feature_indices names
// only binned features and is non-empty when histogram_all_features holds; every code other than kNoBin is
// below `bins`.
struct HistogramContext {
    bool has_histogram = false;
    std::uint64_t bins = 2;
    // Per dense feature, the rows with a finite value in the total order of their values, ties by row;
    // empty unless an exact axis splitter is configured.
    std::vector<std::optional<std::vector<std::size_t>>> sorted_rows;
    std::vector<std::optional<BinnedFeature>> binned_features;
    std::vector<std::size_t> histogram_feature_indices;
    std::vector<std::uint16_t> codes; // rows x code_stride, row-major
    std::uint64_t code_stride = 0;
    bool histogram_all_features = false;
};

} // namespace zandrel::core

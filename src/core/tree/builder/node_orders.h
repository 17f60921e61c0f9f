// One tree's per-column row orders for the exact axis search. Each dense column holds its finite rows in the
// fit's value order as 32-bit row ids with their values; a node owns one segment of every column, holding its
// own rows in that order. A split that partitions the node's rows splits every segment stably in place, so
// each child's segment is again the fit's order restricted to its rows, with no sorting or filtering per node.
#pragma once

#include "core/booster/fit/fit_context.h"
#include "core/utilities/mapped_allocator.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zandrel::core {

class FeatureMatrix;

// A node's [begin, end) in each column's array.
using NodeSegments = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

class NodeOrders {
public:
    // Above this many bytes of ids and values a tree falls back to ordering each node's rows on its own.
    static constexpr std::size_t kMaxBytes = std::size_t{1} << 30;

    // Absent without sorted rows, for more rows than 32-bit ids hold, or above kMaxBytes.
    static std::optional<NodeOrders> make(const FitContext& context, const FeatureMatrix& matrix);

    NodeSegments root() const;
    bool has_column(std::size_t feature) const noexcept {
        return feature < columns_.size() && columns_[feature].has_value();
    }
    // The node's rows with a finite value of the feature, in the fit's order (column present), and their
    // values in the same order.
    std::span<const std::uint32_t> view(std::size_t feature, const NodeSegments& node) const;
    std::span<const double> values(std::size_t feature, const NodeSegments& node) const;

    // Splits the node's segments stably: its rows in `left` first, those in `right` after. The two lists
    // must partition the node's rows. Nodes with disjoint rows may split at the same time.
    std::pair<NodeSegments, NodeSegments> split(const NodeSegments& node, std::span<const std::size_t> left,
                                                std::span<const std::size_t> right);

private:
    // A column's entries in ids_ and values_: [at, at + size).
    struct Column {
        std::size_t at = 0;
        std::size_t size = 0;
    };
    std::vector<std::optional<Column>> columns_;
    // Every column's ids and values, column after column. The values travel with the ids so a scan reads them
    // in sequence instead of across the row-major matrix. Mapped, as each tree makes them afresh on the
    // workers: from the heap, each worker's arena would keep the largest share of them it ever filled.
    // Filled in parallel, column by column, which also spreads the first touch of the pages: never cleared.
    MappedVector<std::uint32_t, kUnclearedScratchMapping> ids_;
    MappedVector<double, kUnclearedScratchMapping> values_;
    std::vector<std::uint8_t> goes_left_; // per matrix row, written only for the splitting node's rows
};

} // namespace zandrel::core

/*
 * Keeps each column's row ids in sorted order, together with their values, as segments of one flat
 * buffer per kind, and stably re-partitions those segments when a node splits. make copies the
 * context's sorted rows into 32-bit ids and fetches their values. It does so only when the fit has
 * sorted rows for this matrix, the row count fits in 32 bits, and the copy's size is nonzero and
 * within kMaxBytes. root gives each present column its whole range, and view and values read one
 * node's segment. split marks rows in goes_left_ and then, column by column in parallel, keeps the
 * left entries first and the right ones after them, so both children stay sorted within the
 * parent's segment.
 */
#include "core/tree/builder/node_orders.h"

#include "core/data/checked_loops.h"
#include "core/data/matrix.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>

namespace zandrel::core {
namespace {

// Scratch up to this many entries stays with the thread between nodes; larger segments allocate their own, so
// no thread keeps a large buffer after the fit.
constexpr std::size_t kKeptScratch = std::size_t{1} << 16;

} // namespace

std::optional<NodeOrders> NodeOrders::make(const FitContext& context, const FeatureMatrix& matrix) {
    const std::size_t rows = matrix.rows();
    // Orders are built only for the matrix the fit sorted, and only when every row id fits in 32
    // bits.
    if (context.sorted_rows.empty() || context.row_count != rows ||
        rows >= std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    // Columns beyond either the matrix or the sorted lists get no orders.
    const std::size_t cols = std::min(matrix.cols(), context.sorted_rows.size());
    std::size_t bytes = 0;
    for (std::size_t j = 0; j < cols; ++j)
        if (context.sorted_rows[j])
            bytes += context.sorted_rows[j]->size() * (sizeof(std::uint32_t) + sizeof(double));
    if (bytes == 0 || bytes > kMaxBytes) return std::nullopt;
    NodeOrders orders;
    orders.columns_.resize(cols);
    std::size_t total = 0;
    for (std::size_t j = 0; j < cols; ++j)
        if (const auto& sorted = context.sorted_rows[j]) {
            // Columns are laid back to back: sizes 5 and 3 give offsets 0 and 5 and a total of 8.
            orders.columns_[j] = Column{total, sorted->size()};
            total += sorted->size();
        }
    orders.ids_.resize(total);
    orders.values_.resize(total);
    orders.goes_left_.assign(rows, 0);
    // Each column writes only its own range of ids_ and values_.
    tbb::parallel_for(std::size_t{0}, cols, [&](std::size_t j) {
        const auto& sorted = context.sorted_rows[j];
        if (!sorted) return;
        std::uint32_t* ids = orders.ids_.data() + orders.columns_[j]->at;
        double* values = orders.values_.data() + orders.columns_[j]->at;
        for (const auto [begin, end] : checked_slices(0, sorted->size()))
            for (std::size_t i = begin; i < end; ++i) {
                ids[i] = static_cast<std::uint32_t>((*sorted)[i]);
                values[i] = matrix.at((*sorted)[i], j);
            }
    });
    return orders;
}

NodeSegments NodeOrders::root() const {
    NodeSegments s(columns_.size(), {0, 0});
    for (std::size_t j = 0; j < columns_.size(); ++j)
        if (columns_[j]) s[j].second = static_cast<std::uint32_t>(columns_[j]->size);
    return s;
}

std::span<const std::uint32_t> NodeOrders::view(std::size_t feature, const NodeSegments& node) const {
    const auto [b, e] = node[feature];
    // Segment bounds are relative to the column's start; the column must have orders.
    return {ids_.data() + columns_[feature]->at + b, e - b};
}

std::span<const double> NodeOrders::values(std::size_t feature, const NodeSegments& node) const {
    const auto [b, e] = node[feature];
    return {values_.data() + columns_[feature]->at + b, e - b};
}

std::pair<NodeSegments, NodeSegments> NodeOrders::split(const NodeSegments& node,
                                                        std::span<const std::size_t> left,
                                                        std::span<const std::size_t> right) {
    // Flags are set serially before the parallel pass that reads them; rows outside both lists
    // keep their earlier flag.
    std::uint8_t* const sides = goes_left_.data();
    for (const auto [begin, end] : checked_slices(0, left.size()))
        for (const std::size_t r : left.subspan(begin, end - begin))
            sides[r] = 1;
    for (const auto [begin, end] : checked_slices(0, right.size()))
        for (const std::size_t r : right.subspan(begin, end - begin))
            sides[r] = 0;
    NodeSegments l(node.size()), rr(node.size());
    tbb::parallel_for(std::size_t{0}, columns_.size(), [&](std::size_t j) {
        const auto [b, e] = node[j];
        if (!columns_[j]) {
            // A column without orders passes the parent's range to both children.
            l[j] = rr[j] = {b, e};
            return;
        }
        std::uint32_t* const ids = ids_.data() + columns_[j]->at;
        double* const values = values_.data() + columns_[j]->at;
        // Every entry is written both down in place (never past where it is read) and to the scratch; the
        // side flag advances one of the two, so the loop has no branch on it.
        thread_local std::vector<std::uint32_t> kept_ids;
        thread_local std::vector<double> kept_values;
        std::vector<std::uint32_t> own_ids;
        std::vector<double> own_values;
        // Segments up to 65536 entries reuse the thread's scratch, which only grows; larger ones
        // use a local buffer freed on return.
        const bool keep = e - b <= kKeptScratch;
        auto& later = keep ? kept_ids : own_ids;
        auto& later_values = keep ? kept_values : own_values;
        if (later.size() < e - b) {
            later.resize(e - b);
            later_values.resize(e - b);
        }
        std::uint32_t w = b;
        std::size_t k = 0;
        for (const auto [begin, end] : checked_slices(b, e)) {
            // The cursors in locals through the slice, where no store can reach them.
            std::uint32_t at = w;
            std::size_t later_at = k;
            std::uint32_t* const later_ids = later.data();
            double* const later_vals = later_values.data();
            for (auto i = static_cast<std::uint32_t>(begin); i < end; ++i) {
                const std::uint32_t r = ids[i];
                const double v = values[i];
                const std::uint32_t left = sides[r];
                // at never passes i, so no entry is overwritten before it is read. For example,
                // with sides 1, 0, 1, the first and third rows land at b and b+1, and the second
                // goes to scratch slot 0.
                ids[at] = r;
                values[at] = v;
                later_ids[later_at] = r;
                later_vals[later_at] = v;
                at += left;
                later_at += 1 - left;
            }
            w = at;
            k = later_at;
        }
        // The right entries follow the left ones in their original order.
        std::copy(later.begin(), later.begin() + static_cast<std::ptrdiff_t>(k), ids + w);
        std::copy(later_values.begin(), later_values.begin() + static_cast<std::ptrdiff_t>(k), values + w);
        // The left child gets [b, w) and the right child gets [w, e), both inside the parent's
        // range.
        l[j] = {b, w};
        rr[j] = {w, e};
    });
    return {std::move(l), std::move(rr)};
}

} // namespace zandrel::core

#include "core/tree/builder/axis_search.h"

#include "base/checked_sort.h"
#include "core/data/checked_loops.h"
#include "core/data/matrix.h"
#include "core/tree/builder/stats.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace zandrel::core {
namespace {

std::int64_t total_key(double x) noexcept {
    const auto k = std::bit_cast<std::int64_t>(x);
    return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
}

// Sorting a node's own rows beats filtering the whole sorted list when the node is this much smaller.
constexpr std::size_t kLocalSortRatio = 16;

constexpr std::size_t kKeptScratch = std::size_t{1} << 16;

// node_sse, kept inline for the scan's inner loop (the same expression, so the same bits).
inline double scan_sse(const NodeStats& stats) {
    if (!(stats.weight_sum > 0.0)) return 0.0;
    return stats.weighted_square_sum - stats.weighted_sum * stats.weighted_sum / stats.weight_sum;
}

// The two loops of a scan over one slice of its rows. Kept out of line: the look for Ctrl-C between slices
// would otherwise push their running sums out of registers for the whole loop.

// Rows [begin, end) of the order: their weights and targets into w and y, added to `sums`.
template <class Row>
[[gnu::noinline]] NodeStats gather_rows(std::span<const Row> order, std::span<const double> weights,
                                        std::span<const double> targets, std::size_t begin, std::size_t end,
                                        double* w, double* y, NodeStats sums) {
    for (std::size_t i = begin; i < end; ++i) {
        const std::size_t r = order[i];
        w[i] = weights[r];
        y[i] = targets[r];
        add_row(sums, w[i], y[i]);
    }
    return sums;
}

// The cuts before rows [begin, end), `left` holding the rows before `begin`: offered to `best` in order.
// Returns the left side through row end - 1.
[[gnu::noinline]] NodeStats scan_cuts(std::size_t feature, const double* x, const double* w, const double* y,
                                      NodeStats totals, double parent_loss, std::uint64_t min_samples_leaf,
                                      std::size_t begin, std::size_t end, NodeStats left,
                                      std::optional<AxisCut>& best) {
    for (std::size_t i = begin; i < end; ++i) {
        add_row(left, w[i - 1], y[i - 1]);
        const double a = x[i - 1], b = x[i];
        const std::uint64_t c = left.count;
        if (!(a == b) && c >= min_samples_leaf && totals.count - c >= min_samples_leaf) {
            const double gain = parent_loss - scan_sse(left) - scan_sse(totals - left);
            if (!best || gain > best->gain + kGainTolerance) best = AxisCut{feature, (a + b) / 2, gain, c};
        }
    }
    return left;
}

// `values` holds the order's values when the caller has them in sequence; else they are gathered here.
template <class Row>
std::optional<AxisCut> scan_feature(const FeatureMatrix& matrix, std::size_t feature, std::span<const Row> order,
                                    std::span<const double> values, std::span<const double> targets,
                                    std::span<const double> weights, double parent_loss,
                                    std::uint64_t min_samples_leaf) {
    // Gathered once so both passes stream contiguous arrays.
    const std::size_t m = order.size();
    // Scratch up to kKeptScratch rows stays with the thread between scans (a scan runs no other task on its
    // thread); larger scans allocate their own, so no thread keeps a large buffer after the fit.
    thread_local std::vector<double> kept_x, kept_w, kept_y;
    std::vector<double> own_x, own_w, own_y;
    const bool keep = m <= kKeptScratch;
    auto& gathered = keep ? kept_x : own_x;
    auto& w_scratch = keep ? kept_w : own_w;
    auto& y_scratch = keep ? kept_y : own_y;
    if (w_scratch.size() < m) {
        w_scratch.resize(m);
        y_scratch.resize(m);
    }
    double* const w = w_scratch.data();
    double* const y = y_scratch.data();
    if (values.size() != m) {
        if (gathered.size() < m) gathered.resize(m);
        for (const auto [begin, end] : checked_slices(0, m))
            for (std::size_t i = begin; i < end; ++i)
                gathered[i] = matrix.at(order[i], feature);
        values = std::span<const double>(gathered.data(), m);
    }
    const double* x = values.data();
    NodeStats totals;
    for (const auto [begin, end] : checked_slices(0, m))
        totals = gather_rows(order, weights, targets, begin, end, w, y, totals);
    if (totals.count < 2 * min_samples_leaf) return std::nullopt;
    std::optional<AxisCut> best;
    NodeStats left;
    for (const auto [begin, end] : checked_slices(1, m))
        left = scan_cuts(feature, x, w, y, totals, parent_loss, min_samples_leaf, begin, end, left, best);
    return best;
}

} // namespace

std::vector<std::uint8_t> node_mask(std::size_t matrix_rows, std::span<const std::size_t> rows) {
    std::vector<std::uint8_t> mask(matrix_rows, 0);
    for_checked_slices(0, rows.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            mask[rows[i]] = 1;
    });
    return mask;
}

std::vector<std::size_t> node_feature_order(const FeatureMatrix& matrix, std::size_t feature,
                                            std::span<const std::size_t> sorted_rows,
                                            std::span<const std::uint8_t> mask,
                                            std::span<const std::size_t> rows) {
    std::vector<std::size_t> order;
    order.reserve(rows.size());
    if (rows.size() * kLocalSortRatio < sorted_rows.size()) {
        std::vector<std::pair<std::int64_t, std::size_t>> keyed;
        keyed.reserve(rows.size());
        for (std::size_t r : rows) {
            const double v = matrix.at(r, feature);
            if (std::isfinite(v)) keyed.emplace_back(total_key(v), r);
        }
        checked_sort_distinct(keyed); // (value, row): the fit's sorted order restricted to the node
        for (const auto& [k, r] : keyed)
            order.push_back(r);
        return order;
    }
    for_checked_slices(0, sorted_rows.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (mask[sorted_rows[i]]) order.push_back(sorted_rows[i]);
    });
    return order;
}

std::optional<AxisCut> axis_feature_scan(const FeatureMatrix& matrix, std::size_t feature,
                                         std::span<const std::size_t> order, std::span<const double> targets,
                                         std::span<const double> weights, double parent_loss,
                                         std::uint64_t min_samples_leaf) {
    return scan_feature(matrix, feature, order, {}, targets, weights, parent_loss, min_samples_leaf);
}

std::optional<AxisCut> exact_axis_scan(const FitContext& context, const FeatureMatrix& matrix,
                                       std::span<const std::size_t> rows, std::span<const double> targets,
                                       std::span<const double> weights, double parent_loss,
                                       std::uint64_t min_samples_leaf, std::optional<double> best_gain,
                                       const NodeOrders* orders, const NodeSegments* segments) {
    if (rows.size() < 2 * min_samples_leaf) return std::nullopt;
    if (!segments) orders = nullptr;
    const std::vector<std::uint8_t> mask = orders ? std::vector<std::uint8_t>{} : node_mask(matrix.rows(), rows);
    const std::size_t cols = std::min(matrix.cols(), context.sorted_rows.size());
    const auto& schema = matrix.feature_schema();
    std::vector<std::optional<AxisCut>> cuts(cols);
    tbb::parallel_for(std::size_t{0}, cols, [&](std::size_t j) {
        if (schema && j < schema->kinds.size() && schema->kinds[j].tag == FeatureKind::Tag::SparseSet) return;
        if (!context.sorted_rows[j]) return;
        if (orders && orders->has_column(j)) {
            cuts[j] = scan_feature(matrix, j, orders->view(j, *segments), orders->values(j, *segments), targets,
                                   weights, parent_loss, min_samples_leaf);
            return;
        }
        const auto order = node_feature_order(matrix, j, *context.sorted_rows[j], mask, rows);
        cuts[j] = axis_feature_scan(matrix, j, order, targets, weights, parent_loss, min_samples_leaf);
    });
    std::optional<AxisCut> winner;
    for (auto& cut : cuts) {
        if (!cut) continue;
        if (best_gain && !(cut->gain > *best_gain + kGainTolerance)) continue;
        if (!winner || cut->gain > winner->gain + kGainTolerance) winner = cut;
    }
    return winner;
}

std::pair<std::vector<std::size_t>, std::vector<std::size_t>>
materialize_axis_cut(std::span<const std::size_t> order, std::size_t left_count) {
    const std::size_t c = std::min(left_count, order.size());
    return {std::vector<std::size_t>(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(c)),
            std::vector<std::size_t>(order.begin() + static_cast<std::ptrdiff_t>(c), order.end())};
}

} // namespace zandrel::core

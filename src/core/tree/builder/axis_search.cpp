#include "core/tree/builder/axis_search.h"

#include "core/data/matrix.h"
#include "core/tree/builder/stats.h"

#include <tbb/parallel_for.h>

namespace zandrel::core {

std::vector<std::uint8_t> node_mask(std::size_t matrix_rows, std::span<const std::size_t> rows) {
    std::vector<std::uint8_t> mask(matrix_rows, 0);
    for (std::size_t r : rows)
        mask[r] = 1;
    return mask;
}

std::optional<AxisCut> axis_feature_scan(const FeatureMatrix& matrix, std::size_t feature,
                                         std::span<const std::size_t> sorted_rows,
                                         std::span<const std::uint8_t> mask, std::span<const double> targets,
                                         std::span<const double> weights, double parent_loss,
                                         std::uint64_t min_samples_leaf) {
    NodeStats totals;
    for (std::size_t r : sorted_rows)
        if (mask[r]) add_row(totals, weights[r], targets[r]);
    if (totals.count < 2 * min_samples_leaf) return std::nullopt;
    std::optional<AxisCut> best;
    NodeStats left;
    bool have_previous = false;
    std::size_t previous = 0;
    for (std::size_t r : sorted_rows) {
        if (!mask[r]) continue;
        if (have_previous) {
            add_row(left, weights[previous], targets[previous]);
            const double a = matrix.at(previous, feature);
            const double b = matrix.at(r, feature);
            const std::uint64_t c = left.count;
            if (!(a == b) && c >= min_samples_leaf && totals.count - c >= min_samples_leaf) {
                const double gain = parent_loss - node_sse(left) - node_sse(totals - left);
                if (!best || gain > best->gain + kGainTolerance)
                    best = AxisCut{feature, (a + b) / 2, gain, c};
            }
        }
        previous = r;
        have_previous = true;
    }
    return best;
}

std::optional<AxisCut> exact_axis_scan(const FitContext& context, const FeatureMatrix& matrix,
                                       std::span<const std::size_t> rows, std::span<const double> targets,
                                       std::span<const double> weights, double parent_loss,
                                       std::uint64_t min_samples_leaf, std::optional<double> best_gain) {
    const std::vector<std::uint8_t> mask = node_mask(matrix.rows(), rows);
    const std::size_t cols = std::min(matrix.cols(), context.sorted_rows.size());
    const auto& schema = matrix.feature_schema();
    std::vector<std::optional<AxisCut>> cuts(cols);
    tbb::parallel_for(std::size_t{0}, cols, [&](std::size_t j) {
        if (schema && j < schema->kinds.size() && schema->kinds[j].tag == FeatureKind::Tag::SparseSet) return;
        if (!context.sorted_rows[j]) return;
        cuts[j] = axis_feature_scan(matrix, j, *context.sorted_rows[j], mask, targets, weights, parent_loss,
                                    min_samples_leaf);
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
materialize_axis_cut(std::span<const std::size_t> sorted_rows, std::span<const std::uint8_t> mask,
                     std::size_t left_count) {
    std::pair<std::vector<std::size_t>, std::vector<std::size_t>> out;
    out.first.reserve(left_count);
    for (std::size_t r : sorted_rows) {
        if (!mask[r]) continue;
        (out.first.size() < left_count ? out.first : out.second).push_back(r);
    }
    return out;
}

} // namespace zandrel::core

/*
 * Finds, for each target point, the indices of the k nearest coordinates under the shared (squared
 * distance key, index) ordering. With a CPU selection or too little work, nearest_indices runs
 * once per target in parallel. Otherwise targets go to the accelerator in blocks of
 * kTargetsPerBlock to get single-precision squared distances to every coordinate, and each
 * target's row is then ranked with float keys through first_k_by_key. Both sides are shifted by
 * the same reference point before the float conversion.
 */
#include "base/interrupt.h"
#include "geostats/error.h"
#include "geostats/support.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

namespace zandrel::geostats {
namespace {

using accelerator::AcceleratorOperation;

// Targets per accelerator call: bounds the distance block whatever the target count.
constexpr std::size_t kTargetsPerBlock = 4096;

bool all_finite(std::span<const Point> points) {
    return std::all_of(points.begin(), points.end(),
                       [](const Point& p) { return std::isfinite(p[0]) && std::isfinite(p[1]); });
}

// `work`: about how much one index costs (a target's candidates), so a block of targets among many
// points still looks for Ctrl-C often.
template <class F> void for_each_index(std::size_t begin, std::size_t end, std::uint64_t work, F&& f) {
    // Tasks take at least 16 indices, and each index is charged its work before f runs, so
    // interrupt checks scale with the real cost.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, 16),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          InterruptBudget budget;
                          for (std::size_t i = r.begin(); i != r.end(); ++i) {
                              budget.spend(work);
                              f(i);
                          }
                      });
}

} // namespace

std::vector<std::vector<std::size_t>> deterministic_neighbors(std::span<const Point> coords,
                                                              std::span<const Point> targets, std::size_t k,
                                                              Backend backend) {
    // Validation runs before the empty-input returns, so a non-finite coordinate is reported even
    // when there are no targets.
    if (!all_finite(coords) || !all_finite(targets))
        raise_invalid_input("neighbor coordinates and targets must be finite");
    if (targets.empty()) return {};
    std::vector<std::vector<std::size_t>> out(targets.size());
    // With targets present but no coordinates, or k = 0, each target gets an empty list.
    if (coords.empty() || k == 0) return out;
    // No backend given means the CPU path.
    const accelerator::BackendSelection selection =
        detail::select_for(backend.value_or("cpu"), AcceleratorOperation::PairwiseDistance);
    const std::size_t m = coords.size();
    if (selection.selected != "cpu" && detail::product_reaches(m, targets.size(), kMinimumAcceleratedWork)) {
        // Targets and coordinates are shifted by the same centre, so their differences are
        // unchanged by the shift.
        const Point centre = accelerator::reference_point(coords);
        const std::vector<float> right = accelerator::translated_f32(coords, centre);
        for (std::size_t begin = 0; begin < targets.size(); begin += kTargetsPerBlock) {
            const std::size_t end = std::min(targets.size(), begin + kTargetsPerBlock);
            const std::vector<float> left =
                accelerator::translated_f32(targets.subspan(begin, end - begin), centre);
            const std::vector<float> squared =
                detail::pairwise_squared(selection, left, end - begin, right, m, 2);
            for_each_index(begin, end, 4 * m, [&](std::size_t t) {
                std::vector<std::pair<std::uint32_t, std::size_t>> candidates(m);
                const float* row = squared.data() + (t - begin) * m;
                for (std::size_t j = 0; j < m; ++j)
                    candidates[j] = {total_order_key(row[j] > 0.0f ? row[j] : 0.0f), j};
                out[t] = first_k_by_key(candidates, k);
            });
            // Checked once per block, after its parallel pass finishes.
            check_interrupt();
        }
        return out;
    }
    for_each_index(0, targets.size(), 4 * m,
                   [&](std::size_t t) { out[t] = nearest_indices(coords, targets[t], k); });
    return out;
}

} // namespace zandrel::geostats

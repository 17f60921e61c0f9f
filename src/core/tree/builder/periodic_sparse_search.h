// Scan paths of the periodic and sparse-set splitters. Periodic: node rows grouped by phase on the circle,
// every arc between boundary values (the phases and the circular midpoints between them) scored from group
// sums. Sparse sets: rows grouped by id, each id scored as "rows carrying it" against the rest.
#pragma once

#include "core/tree/builder/best_so_far.h"
#include "core/tree/builder/constraints.h"
#include "core/tree/builder/node_stats.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zandrel::core {

class FeatureMatrix;

// fmod(x, period), plus |period| when negative.
double phase_key(double x, double period) noexcept;
// Both ends inside; an arc with start > end wraps through 0.
bool phase_in_arc(double phase, double start, double end, double period) noexcept;
// Sorted phases of finite values, neighbours closer than 1e-12 to the last kept phase merged into it.
std::vector<double> distinct_phases(std::span<const double> values, double period);
// The m distinct phases followed by the m circular midpoints (the last one in the gap through 0).
std::vector<double> periodic_boundaries(std::span<const double> phases, double period);

// The period a dense feature's arcs use at this node, or none when the feature is not periodic: with a
// schema its Periodic kind's period; without, the splitter's period when the node's finite values look
// periodic (all in [0, P], at least two, min <= P/4, max >= 3P/4).
std::optional<double> periodic_feature_period(const FeatureMatrix& matrix, std::size_t feature,
                                              std::span<const std::size_t> rows, double splitter_period);

struct PeriodicCut {
    std::size_t feature = 0;
    double period = 0.0;
    double start = 0.0;
    double end = 0.0;
    double gain = 0.0;
    NodeStats inside;
    NodeStats outside;
};

std::optional<PeriodicCut> periodic_feature_scan(const FeatureMatrix& matrix, std::size_t feature,
                                                 double period, std::span<const std::size_t> rows,
                                                 std::span<const double> targets,
                                                 std::span<const double> weights, double parent_loss,
                                                 std::uint64_t min_samples_leaf);

struct SplitSearchLimits {
    std::uint64_t min_samples_leaf = 1;
    std::span<const std::vector<std::size_t>> interaction_groups;
    std::span<const std::size_t> used_features;
};

// Every eligible dense feature in parallel, results offered in feature order under the candidate rule against
// the node's best. Nothing for a period that is not finite and positive. The result is the last replacement.
std::optional<PeriodicCut> periodic_scan(const FeatureMatrix& matrix, double splitter_period,
                                         std::span<const std::size_t> rows, std::span<const double> targets,
                                         std::span<const double> weights, double parent_loss,
                                         const SplitSearchLimits& limits,
                                         const std::optional<BestSoFar>& best);

// Node rows (in order) whose phase lies inside the arc, and the others.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>>
partition_by_arc(const FeatureMatrix& matrix, const PeriodicCut& cut, std::span<const std::size_t> rows);

// A value is an id when finite, not negative and integral (-0 gives 0).
std::optional<std::uint64_t> value_as_id(double x) noexcept;

struct IdCut {
    bool sparse_list = false; // a sparse-set column (else a dense id feature)
    std::size_t feature = 0;  // the sparse-set column index, or the dense feature
    std::uint64_t id = 0;
    double gain = 0.0;
    NodeStats left;
    NodeStats right;
};

// Rows grouped by id, ascending; a sparse-set row adds to each id of its list, a dense row to its one id.
std::map<std::uint64_t, NodeStats> sparse_column_id_groups(const FeatureMatrix& matrix, std::size_t column,
                                                           std::span<const std::size_t> rows,
                                                           std::span<const double> targets,
                                                           std::span<const double> weights);
std::map<std::uint64_t, NodeStats> dense_id_groups(const FeatureMatrix& matrix, std::size_t feature,
                                                   std::span<const std::size_t> rows,
                                                   std::span<const double> targets,
                                                   std::span<const double> weights);
// Ids in ascending order, each as the left side against the node totals; the first of equal gains stays.
std::optional<IdCut> scan_id_groups(const std::map<std::uint64_t, NodeStats>& groups, const NodeStats& totals,
                                    std::uint64_t min_samples_leaf);

bool sparse_column_eligible(const FeatureMatrix& matrix, std::size_t column);
bool dense_id_feature_eligible(const FeatureMatrix& matrix, std::size_t feature);

// Sparse-set columns first, then dense features; each phase in parallel, offered in index order against the
// node's best.
std::optional<IdCut> sparse_set_scan(const FeatureMatrix& matrix, std::span<const std::size_t> rows,
                                     std::span<const double> targets, std::span<const double> weights,
                                     const SplitSearchLimits& limits, const std::optional<BestSoFar>& best);

// Rows carrying the id go left (a row beyond a sparse-set column goes right); order kept.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>>
partition_by_id(const FeatureMatrix& matrix, const IdCut& cut, std::span<const std::size_t> rows);

} // namespace zandrel::core

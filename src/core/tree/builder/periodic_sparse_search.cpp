/*
 * Finds two kinds of node splits: arcs on a circle for periodic features, and "rows carrying one
 * id against the rest" for sparse-set columns and integral dense features. For periodic splits,
 * periodic_scan picks each allowed feature's period, periodic_feature_scan groups the node's rows
 * by phase and scores every arc between boundary values from group sums, and partition_by_arc then
 * sends the rows in the chosen arc to the first list. The id path works the same way: the rows are
 * grouped by id into ordered maps, each id is scored against the node totals, and partition_by_id
 * splits the rows. Per-feature work runs in parallel into separate slots, and the results are then
 * offered in index order, so the winner does not depend on scheduling.
 */
#include "core/tree/builder/periodic_sparse_search.h"

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/data/checked_loops.h"
#include "core/data/matrix.h"
#include "core/tree/builder/stats.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace zandrel::core {
namespace {

// Orders doubles by a signed integer key: for negatives the XOR flips every bit but the sign, so
// larger magnitudes get smaller keys. This gives a strict total order in which -0 comes before +0
// and NaNs have fixed places, as the sorts below need.
bool total_less(double a, double b) noexcept {
    auto key = [](double x) {
        const auto k = std::bit_cast<std::int64_t>(x);
        return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
    };
    return key(a) < key(b);
}

// The forward length from start to end around the circle, e.g. start 22, end 2, period 24 gives 4.
double arc_width(double start, double end, double period) noexcept {
    return phase_key(end - start, period);
}

// Asks whether this one feature, on its own, may join the features already used on this path under
// the interaction groups.
bool allowed(const SplitSearchLimits& limits, std::size_t feature) {
    const std::size_t one[1] = {feature};
    return interaction_allowed(limits.interaction_groups, limits.used_features, one);
}

} // namespace

// std::fmod keeps the sign of x, so a negative remainder is shifted up one period, e.g. x = -1
// with period 24 gives 23.
double phase_key(double x, double period) noexcept {
    const double r = std::fmod(x, period);
    return r < 0.0 ? r + std::fabs(period) : r;
}

// With period 24, start 22 and end 2 give s = 22 > e = 2, so the arc wraps: phase 23 and phase 1
// are inside, and phase 12 is outside.
bool phase_in_arc(double g, double start, double end, double period) noexcept {
    const double s = phase_key(start, period);
    const double e = phase_key(end, period);
    return s <= e ? (s <= g && g <= e) : (g >= s || g <= e);
}

std::vector<double> distinct_phases(std::span<const double> values, double period) {
    std::vector<double> phases;
    for (double x : values)
        if (std::isfinite(x)) phases.push_back(phase_key(x, period));
    // The sort needs a total order with no equal keys, which total_less gives.
    checked_sort_distinct(phases, total_less); // equivalent phases are the same value
    std::vector<double> kept;
    for (double p : phases)
        if (kept.empty() || !(std::fabs(p - kept.back()) < kGainTolerance)) kept.push_back(p);
    return kept;
}

// Worked example with phases 1, 5, 20 and period 24: the midpoints are 3 and 12.5, and for the
// last one the next phase is 1, so the gap is phase_key(-19) = 5, giving 22.5. With one phase the
// gap is 0, so the midpoint is the phase itself; with no phases the result is empty.
std::vector<double> periodic_boundaries(std::span<const double> phases, double period) {
    std::vector<double> out(phases.begin(), phases.end());
    const std::size_t m = phases.size();
    for (std::size_t i = 0; i < m; ++i) {
        const double p = phases[i];
        const double next = phases[(i + 1) % m];
        out.push_back(phase_key(p + phase_key(next - p, period) / 2, period));
    }
    return out;
}

std::optional<double> periodic_feature_period(const FeatureMatrix& matrix, std::size_t feature,
                                              std::span<const std::size_t> rows, double splitter_period) {
    // When a schema is present, it alone decides: only a Periodic kind gives a period, and a
    // feature beyond the schema's kinds gives none.
    if (const auto& schema = matrix.feature_schema()) {
        if (feature < schema->kinds.size() && schema->kinds[feature].tag == FeatureKind::Tag::Periodic)
            return static_cast<double>(schema->kinds[feature].period);
        return std::nullopt;
    }
    const double P = splitter_period;
    std::size_t count = 0;
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t r : rows) {
        const double x = matrix.at(r, feature);
        if (!std::isfinite(x)) continue;
        // A single finite value outside [0, P] rules the feature out at once.
        if (x < 0.0 || x > P) return std::nullopt;
        ++count;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    // With P = 24, finite values spanning 3 to 20 qualify (3 <= 6 and 20 >= 18), while values
    // spanning 3 to 12 do not. The negated comparisons also reject the case where no finite value
    // updated lo or hi.
    if (count < 2 || !(lo <= 0.25 * P) || !(hi >= 0.75 * P)) return std::nullopt;
    return P;
}

std::optional<PeriodicCut> periodic_feature_scan(const FeatureMatrix& matrix, std::size_t feature,
                                                 double period, std::span<const std::size_t> rows,
                                                 std::span<const double> targets,
                                                 std::span<const double> weights, double parent_loss,
                                                 std::uint64_t min_samples_leaf) {
    std::vector<std::pair<double, std::size_t>> pairs;
    pairs.reserve(rows.size());
    for (std::size_t r : rows) {
        const double x = matrix.at(r, feature);
        if (std::isfinite(x)) pairs.emplace_back(phase_key(x, period), r);
    }
    // The stable sort keeps equal phases in row order, so the group sums are built in a fixed
    // order.
    checked_stable_sort(pairs, [](const auto& a, const auto& b) { return total_less(a.first, b.first); });
    // Only rows with finite values count toward the minimum, since the other rows never enter the
    // pairs.
    if (pairs.size() < 2 * min_samples_leaf) return std::nullopt;
    std::vector<double> group_phase;
    std::vector<NodeStats> group_stats;
    for (const auto& [phase, r] : pairs) {
        // Like distinct_phases, a phase joins the current group when it is within kGainTolerance
        // of that group's first phase.
        if (group_phase.empty() || !(std::fabs(phase - group_phase.back()) < kGainTolerance)) {
            group_phase.push_back(phase);
            group_stats.emplace_back();
        }
        add_row(group_stats.back(), weights[r], targets[r]);
    }
    const std::size_t m = group_phase.size();
    if (m < 2) return std::nullopt;
    NodeStats totals;
    for (const NodeStats& s : group_stats)
        add_stats(totals, s);
    // A parent_loss of exactly 0 means none was given, so it is computed from the finite rows'
    // totals.
    const double parent = parent_loss != 0.0 ? parent_loss : node_sse(totals);
    const std::vector<double> bounds = periodic_boundaries(group_phase, period);

    std::optional<PeriodicCut> best;
    double best_width = 0.0;
    // Each start boundary costs bounds.size() * m work, and with 2m boundaries the whole search is
    // on the order of m cubed.
    InterruptBudget budget; // every arc sums all m phase groups
    for (double start : bounds) {
        budget.spend(bounds.size() * m);
        for (double end : bounds) {
            // Equal boundaries would describe an empty arc or the whole circle.
            if (std::fabs(start - end) < kGainTolerance) continue;
            NodeStats inside;
            for (std::size_t g = 0; g < m; ++g)
                if (phase_in_arc(group_phase[g], start, end, period)) add_stats(inside, group_stats[g]);
            const NodeStats outside = totals - inside;
            if (inside.count < min_samples_leaf || outside.count < min_samples_leaf) continue;
            const double gain = parent - node_sse(inside) - node_sse(outside);
            const double width = arc_width(start, end, period);
            // A clearly larger gain wins. Within tolerance, the narrower arc wins. Otherwise the
            // earlier start and end boundary stays.
            const bool take =
                !best || gain > best->gain + kGainTolerance ||
                (std::fabs(gain - best->gain) <= kGainTolerance && width < best_width - kGainTolerance);
            if (take) {
                best = PeriodicCut{feature, period, start, end, gain, inside, outside};
                best_width = width;
            }
        }
    }
    return best;
}

std::optional<PeriodicCut> periodic_scan(const FeatureMatrix& matrix, double splitter_period,
                                         std::span<const std::size_t> rows, std::span<const double> targets,
                                         std::span<const double> weights, double parent_loss,
                                         const SplitSearchLimits& limits,
                                         const std::optional<BestSoFar>& best) {
    // The check also rejects NaN, because !(NaN > 0) is true.
    if (!std::isfinite(splitter_period) || !(splitter_period > 0.0)) return std::nullopt;
    std::vector<std::optional<PeriodicCut>> cuts(matrix.cols());
    // Each task writes only its own slot in cuts, so the tasks share no mutable state.
    tbb::parallel_for(std::size_t{0}, matrix.cols(), [&](std::size_t j) {
        if (!allowed(limits, j)) return;
        const auto period = periodic_feature_period(matrix, j, rows, splitter_period);
        if (!period) return;
        cuts[j] = periodic_feature_scan(matrix, j, *period, rows, targets, weights, parent_loss,
                                        limits.min_samples_leaf);
    });
    // The running best starts from the node's current best, so a cut is returned only if it
    // replaces that best under replaces_best, with the arc width passed for ties.
    std::optional<BestSoFar> running = best;
    std::optional<PeriodicCut> winner;
    for (auto& cut : cuts) {
        if (!cut) continue;
        const double width = arc_width(cut->start, cut->end, cut->period);
        if (!replaces_best(running, cut->gain, false, width)) continue;
        running = BestSoFar{cut->gain, false, width};
        winner = std::move(cut);
    }
    return winner;
}

std::pair<std::vector<std::size_t>, std::vector<std::size_t>>
partition_by_arc(const FeatureMatrix& matrix, const PeriodicCut& cut, std::span<const std::size_t> rows) {
    std::pair<std::vector<std::size_t>, std::vector<std::size_t>> out;
    out.first.reserve(cut.inside.count);
    out.second.reserve(cut.outside.count);
    for (std::size_t r : rows) {
        const double x = matrix.at(r, cut.feature);
        const bool inside =
            std::isfinite(x) && phase_in_arc(phase_key(x, cut.period), cut.start, cut.end, cut.period);
        (inside ? out.first : out.second).push_back(r);
    }
    return out;
}

std::optional<std::uint64_t> value_as_id(double x) noexcept {
    // The upper bound is 2^64, which keeps the cast below within the range of std::uint64_t. The
    // round trip then rejects fractions, e.g. 3.5 casts to 3 and 3.0 != 3.5.
    if (!std::isfinite(x) || x < 0.0 || x >= 18446744073709551616.0) return std::nullopt;
    const auto id = static_cast<std::uint64_t>(x);
    if (static_cast<double>(id) != x) return std::nullopt;
    return id;
}

std::map<std::uint64_t, NodeStats> sparse_column_id_groups(const FeatureMatrix& matrix, std::size_t column,
                                                           std::span<const std::size_t> rows,
                                                           std::span<const double> targets,
                                                           std::span<const double> weights) {
    std::map<std::uint64_t, NodeStats> groups;
    const SparseSetColumn& col = matrix.sparse_sets()[column];
    InterruptBudget budget;
    for (std::size_t r : rows) {
        // A row past the end of the column has no id list and joins no group.
        if (r >= col.rows()) continue;
        const auto ids = col.row(r);
        budget.spend(1 + ids.size());
        // A row adds to the group of every id in its list, so the group counts can sum to more
        // than the node's row count.
        for (std::uint64_t id : ids)
            add_row(groups[id], weights[r], targets[r]);
    }
    return groups;
}

std::map<std::uint64_t, NodeStats> dense_id_groups(const FeatureMatrix& matrix, std::size_t feature,
                                                   std::span<const std::size_t> rows,
                                                   std::span<const double> targets,
                                                   std::span<const double> weights) {
    std::map<std::uint64_t, NodeStats> groups;
    for_checked_slices(0, rows.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t r = rows[i];
            // A row whose value is not an id joins no group, so in scan_id_groups it lands on the
            // right side through totals - left.
            if (const auto id = value_as_id(matrix.at(r, feature)))
                add_row(groups[*id], weights[r], targets[r]);
        }
    });
    return groups;
}

std::optional<IdCut> scan_id_groups(const std::map<std::uint64_t, NodeStats>& groups, const NodeStats& totals,
                                    std::uint64_t min_samples_leaf) {
    const double parent = node_sse(totals);
    std::optional<IdCut> best;
    for (const auto& [id, left] : groups) {
        // The totals come from all node rows, so the right side is every row not in this id's
        // group.
        const NodeStats right = totals - left;
        if (left.count < min_samples_leaf || right.count < min_samples_leaf) continue;
        const double gain = parent - node_sse(left) - node_sse(right);
        // The sparse_list and feature fields are left at defaults here and filled in by
        // sparse_set_scan.
        if (!best || gain > best->gain + kGainTolerance) best = IdCut{false, 0, id, gain, left, right};
    }
    return best;
}

bool sparse_column_eligible(const FeatureMatrix& matrix, std::size_t column) {
    const auto& schema = matrix.feature_schema();
    if (!schema) return true;
    // A sparse-set column's kind sits after all dense kinds in the schema, at index cols + column.
    const std::size_t f = matrix.cols() + column;
    return f < schema->kinds.size() && schema->kinds[f].tag == FeatureKind::Tag::SparseSet;
}

bool dense_id_feature_eligible(const FeatureMatrix& matrix, std::size_t feature) {
    const auto& schema = matrix.feature_schema();
    if (!schema) return true;
    const bool has_sparse = !matrix.sparse_sets().empty();
    // When sparse columns exist, dense id features must be tagged SparseSet; otherwise they must
    // be Numeric. A feature beyond the kinds qualifies only when the matrix has no sparse columns.
    if (feature >= schema->kinds.size()) return !has_sparse;
    const FeatureKind::Tag want = has_sparse ? FeatureKind::Tag::SparseSet : FeatureKind::Tag::Numeric;
    return schema->kinds[feature].tag == want;
}

std::optional<IdCut> sparse_set_scan(const FeatureMatrix& matrix, std::span<const std::size_t> rows,
                                     std::span<const double> targets, std::span<const double> weights,
                                     const SplitSearchLimits& limits, const std::optional<BestSoFar>& best) {
    const NodeStats totals = row_stats(targets, weights, rows);
    const std::size_t cols = matrix.cols();
    const std::size_t sparse = matrix.sparse_sets().size();
    // Sparse columns use slots [0, sparse) and dense features use slots [sparse, sparse + cols),
    // so both parallel phases write disjoint slots.
    std::vector<std::optional<IdCut>> cuts(sparse + cols);
    tbb::parallel_for(std::size_t{0}, sparse, [&](std::size_t c) {
        // For interaction checks, sparse column c is counted as feature cols + c.
        if (!allowed(limits, cols + c) || !sparse_column_eligible(matrix, c)) return;
        auto cut = scan_id_groups(sparse_column_id_groups(matrix, c, rows, targets, weights), totals,
                                  limits.min_samples_leaf);
        if (cut) {
            cut->sparse_list = true;
            cut->feature = c;
        }
        cuts[c] = std::move(cut);
    });
    tbb::parallel_for(std::size_t{0}, cols, [&](std::size_t j) {
        if (!allowed(limits, j) || !dense_id_feature_eligible(matrix, j)) return;
        auto cut = scan_id_groups(dense_id_groups(matrix, j, rows, targets, weights), totals,
                                  limits.min_samples_leaf);
        if (cut) cut->feature = j;
        cuts[sparse + j] = std::move(cut);
    });
    std::optional<BestSoFar> running = best;
    std::optional<IdCut> winner;
    for (auto& cut : cuts) {
        // Offering in slot order makes a sparse-set column win a tie only under whatever
        // replaces_best allows, with no width tie-break for id cuts.
        if (!cut || !replaces_best(running, cut->gain)) continue;
        running = BestSoFar{cut->gain, false, std::nullopt};
        winner = std::move(cut);
    }
    return winner;
}

std::pair<std::vector<std::size_t>, std::vector<std::size_t>>
partition_by_id(const FeatureMatrix& matrix, const IdCut& cut, std::span<const std::size_t> rows) {
    std::pair<std::vector<std::size_t>, std::vector<std::size_t>> out;
    // The one-element list lets the single id be used with sparse_set_contains_any.
    const std::uint64_t query[1] = {cut.id};
    for (std::size_t r : rows) {
        bool left;
        if (cut.sparse_list) {
            const SparseSetColumn& col = matrix.sparse_sets()[cut.feature];
            left = r < col.rows() && FeatureMatrix::sparse_set_contains_any(col, r, query);
        } else {
            const auto id = value_as_id(matrix.at(r, cut.feature));
            left = id && *id == cut.id;
        }
        (left ? out.first : out.second).push_back(r);
    }
    return out;
}

} // namespace zandrel::core

/*
 * Finds the best split of one tree node by running each configured splitter in turn, all of them
 * offering into one shared `best` that a candidate replaces only under the candidate rules. Axis
 * and histogram searches take a fast scan when the parameters allow it. Otherwise each feature is
 * searched in parallel and offered in feature order. Where every candidate is a hard or routed
 * partition, the node's gathered losses score thresholds without building rows, and only the
 * feature that ends up holding `best` is evaluated in full. Periodic and sparse-set searches
 * likewise scan under squared loss and otherwise evaluate every cut exactly.
 */
#include "core/tree/builder/split_search.h"

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/booster/fit/fit_profile.h"
#include "core/data/checked_loops.h"
#include "core/data/matrix.h"
#include "core/tree/builder/axis_search.h"
#include "core/tree/builder/best_so_far.h"
#include "core/tree/builder/hard_split_losses.h"
#include "core/tree/builder/histogram.h"
#include "core/tree/builder/leaf.h"
#include "core/tree/builder/leaf_values.h"
#include "core/tree/builder/periodic_sparse_search.h"
#include "core/tree/builder/spatial_search.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace zandrel::core {
namespace {

using Tag = SplitterKind::Tag;

// Packs what the periodic and sparse-set scans compare against: the held gain, whether the held
// split is spatial, and the arc width when it is a periodic interval. It is empty when nothing is
// held yet, so those scans accept any valid cut.
std::optional<BestSoFar> best_so_far(const std::optional<SplitCandidate>& best) {
    if (!best) return std::nullopt;
    BestSoFar b{best->gain, is_spatial(best->split), std::nullopt};
    if (const auto* p = std::get_if<split::PeriodicInterval>(&best->split))
        b.periodic_width = interval_width(*p);
    return b;
}

// Only the gain of the held candidate, handed to the axis and histogram scans as the level to
// beat; empty when no splitter has offered anything yet.
std::optional<double> best_gain(const std::optional<SplitCandidate>& best) {
    return best ? std::optional<double>(best->gain) : std::nullopt;
}

// Features past the end of the schema's kinds, and every feature when there is no schema, count as
// not SparseSet. Those SparseSet features are left out of the axis and histogram threshold
// searches.
bool sparse_set_kind(const FeatureMatrix& matrix, std::size_t j) {
    const auto& schema = matrix.feature_schema();
    return schema && j < schema->kinds.size() && schema->kinds[j].tag == FeatureKind::Tag::SparseSet;
}

bool feature_allowed(const TreeBuildParams& params, const NodeSearch& node, std::size_t j) {
    // A one-element set holding j, so the interaction check covers this feature alone against the
    // node's used features.
    const std::size_t one[1] = {j};
    return interaction_allowed(params.interaction_constraints, node.used_features, one);
}

// Per-feature evaluated candidates, found in parallel and offered in feature order. Returns the feature whose
// candidate holds the best at the end, if any.
template <class PerFeature>
std::optional<std::size_t> offer_per_feature(std::size_t count, std::optional<SplitCandidate>& best,
                                             PerFeature&& per_feature) {
    // One slot per feature, so each parallel worker writes only its own entry. The offers then run
    // sequentially in feature order, which makes the outcome independent of how the work was
    // scheduled.
    std::vector<std::optional<SplitCandidate>> found(count);
    tbb::parallel_for(std::size_t{0}, count, [&](std::size_t j) { found[j] = per_feature(j); });
    std::optional<std::size_t> holder;
    // holder ends as the last feature that replaced `best`. It stays empty when `best` came from
    // an earlier splitter and no feature here displaced it.
    for (std::size_t j = 0; j < count; ++j)
        if (found[j] &&
            (!best || candidate_replaces(best->split, best->gain, found[j]->split, found[j]->gain))) {
            best = std::move(found[j]);
            holder = j;
        }
    return holder;
}

// Without fuzzy routing or a graph penalty every candidate is a hard partition of the node rows, which the
// node's gathered losses score in place; only each feature's winner is then evaluated in full.
bool hard_partitions(const TreeBuildParams& params, std::size_t node_rows) {
    const auto& graph = params.graph_split_regularization;
    // The row bound keeps every node position inside the uint32_t positions that the scorers index
    // by. A graph penalty only disqualifies the path when its lambda is nonzero.
    return !fuzzy_active(params) && !(graph && graph->lambda != 0.0) && node_rows < UINT32_MAX;
}

// A scored Axis threshold without its rows and weights: those follow from the full evaluation, which
// reproduces the gain, only if it wins the node.
SplitCandidate unrouted_candidate(std::size_t feature, double threshold, double gain) {
    SplitCandidate c;
    // Left unset are the rows, weights and stats; the caller fills them by evaluating the split
    // again in full if this candidate wins.
    c.split = split::Axis{feature, threshold, true};
    c.gain = gain;
    return c;
}

// One feature's thresholds over the node as hard partitions: the rows in value order with their node
// positions, the thresholds between distinct values, and bounds on every threshold's gain.
struct ScoredFeature {
    std::vector<double> values;
    // positions[k] is the index within node.rows of the row that holds values[k]; it is taken from
    // the position table built by the caller.
    std::vector<std::uint32_t> positions;
    std::vector<double> thresholds;
    HardSplitLosses::ThresholdBounds bounds;
    bool outclassed = false; // cannot change the node's winner: not offered
};

// Copies the given row order's values and node positions, then puts a midpoint threshold between
// each adjacent pair of distinct values. For example, values 1, 1, 3, 4 give thresholds 2 and 3.5.
// The gain bounds are computed once here, under min_samples_leaf and the feature's monotone
// constraint.
ScoredFeature scored_feature(const TreeBuildParams& params, const FeatureMatrix& matrix,
                             const HardSplitLosses& losses, std::span<const std::uint32_t> position,
                             std::size_t j, std::span<const std::size_t> order, double parent_loss) {
    ScoredFeature f;
    f.values.resize(order.size());
    f.positions.resize(order.size());
    for_checked_slices(0, order.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            f.values[k] = matrix.at(order[k], j);
            f.positions[k] = position[order[k]];
        }
    });
    for_checked_slices(1, f.values.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (!(f.values[i - 1] == f.values[i]))
                f.thresholds.push_back((f.values[i - 1] + f.values[i]) / 2);
    });
    // The bounds are computed over every threshold before any winner is sought, so
    // drop_outclassed_features can compare features before any of them is fully scored.
    f.bounds =
        losses.bound_thresholds(f.values, f.positions, f.thresholds, parent_loss, params.min_samples_leaf,
                                monotone_constraint(params.monotonic_constraints, j));
    return f;
}

// best_threshold returns an index into f.thresholds together with that threshold's gain. Because
// f.bounds is moved into the call, each ScoredFeature can yield its winner only once.
std::optional<SplitCandidate> scored_feature_winner(const TreeBuildParams& params,
                                                    const HardSplitLosses& losses, ScoredFeature& f,
                                                    std::size_t j, double parent_loss) {
    const auto winner =
        losses.best_threshold(f.values, f.positions, f.thresholds, parent_loss, params.min_samples_leaf,
                              monotone_constraint(params.monotonic_constraints, j), std::move(f.bounds));
    if (!winner) return std::nullopt;
    return unrouted_candidate(j, f.thresholds[winner->index], winner->gain);
}

// Features offer their winners in order, a later one replacing only by more than the tolerance: the same rule
// as among one feature's thresholds. From the best assured winner gain T down, features whose every gain
// bound reaches within the gap of T contend, and T drops to the lowest assured gain among them until no
// other feature joins. The others' winners sit below T - gap; the first contender in order replaces any of
// them and none of them replaces a contender, so they are dropped unscored. Features on the plain path
// have no bounds and always contend.
template <class Eligible>
void drop_outclassed_features(std::vector<std::optional<ScoredFeature>>& scored, const Eligible& eligible) {
    constexpr double kUnknown = -std::numeric_limits<double>::infinity();
    // A feature on the plain path has no bounds, so its assured gain counts as minus infinity and
    // never raises the level.
    const auto assured = [&](std::size_t j) { return scored[j] ? scored[j]->bounds.assured : kUnknown; };
    // An unscored feature always contends. A scored feature contends unless its highest possible
    // gain is clearly below the level.
    const auto contends = [&](std::size_t j, double level) {
        return !scored[j] || !clearly_below(scored[j]->bounds.highest, level);
    };
    double level = kUnknown;
    for (std::size_t j = 0; j < scored.size(); ++j)
        if (eligible(j)) level = std::fmax(level, assured(j));
    for (;;) {
        // Each pass lowers the level only to some feature's assured gain, and does so only when
        // that value is strictly lower. With finitely many features the loop therefore ends. For
        // example, take assured gains A = 5 and B = 3 with highest gains 6 and 5.5, and a third
        // feature C with highest 2.9. If 2.9 counts as clearly below 3, the level falls from 5 to
        // 3 and then stops, and C is dropped.
        if (!(level > kUnknown)) return; // nothing assured: every feature contends
        double lowest = level;
        for (std::size_t j = 0; j < scored.size(); ++j)
            if (eligible(j) && contends(j, level)) lowest = std::fmin(lowest, assured(j));
        if (!(lowest < level)) break;
        level = lowest;
    }
    for (std::size_t j = 0; j < scored.size(); ++j)
        if (scored[j] && !contends(j, level)) scored[j]->outclassed = true;
}

// Fuzzy routing without a graph penalty: each threshold's routing weights are taken row by row as the full
// evaluation takes them, and the node's gathered losses score the weighted sides without sorting.
bool routed_partitions(const TreeBuildParams& params, std::size_t node_rows) {
    const auto& graph = params.graph_split_regularization;
    // The same row and graph conditions as the hard path, but taken only when fuzzy routing is
    // active.
    return fuzzy_active(params) && !(graph && graph->lambda != 0.0) && node_rows < UINT32_MAX;
}

// A row farther than the bandwidth from the threshold routes hard, by the sign of its margin x - t; the
// rest of the finite rows form one band of the value order that moves up with the threshold. Only the band's
// rows and the rows without a finite value go through the routing weights.
std::optional<SplitCandidate> routed_axis_feature(const TreeBuildParams& params, const FeatureMatrix& matrix,
                                                  const NodeSearch& node, const HardSplitLosses& losses,
                                                  std::span<const std::uint32_t> position, std::size_t j,
                                                  std::span<const std::size_t> order, double parent_loss) {
    const std::size_t n = node.rows.size();
    // At first every row sits fully on the right at its own weight, as it would for a threshold
    // below every value. The loop then moves rows as the threshold rises.
    std::vector<std::uint8_t> on_left(n, 0), on_right(n, 1);
    std::vector<double> left_weight(n, 0.0), right_weight(n);
    // Node positions that appear in order hold a finite value. Every other position is irregular
    // and is re-routed at each threshold.
    std::vector<std::uint8_t> finite(n, 0);
    for (const std::size_t r : order)
        finite[position[r]] = 1;
    std::vector<std::size_t> irregular; // node positions of rows without a finite value
    for (std::size_t k = 0; k < n; ++k) {
        right_weight[k] = node.weights[node.rows[k]];
        if (!finite[k]) irregular.push_back(k);
    }
    const HardSplitLosses::Routed routed{on_left, on_right, left_weight, right_weight};
    // Writes one row's side membership and weighted share. A side whose routing weight is not
    // positive does not hold the row at all.
    const auto route = [&](std::size_t k, std::pair<double, double> ab) {
        const auto [a, b] = ab;
        const double w = node.weights[node.rows[k]];
        on_left[k] = a > 0.0;
        on_right[k] = b > 0.0;
        left_weight[k] = a > 0.0 ? a * w : 0.0;
        right_weight[k] = b > 0.0 ? b * w : 0.0;
    };
    const double h = params.fuzzy_bandwidth;
    std::size_t hard_left = 0, band_end = 0; // order[0, hard_left) left; [hard_left, band_end) in the band
    std::optional<SplitCandidate> feature_best;
    InterruptBudget budget; // a threshold scores all n node rows
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        const double x0 = matrix.at(order[i], j), x1 = matrix.at(order[i + 1], j);
        if (x0 == x1) continue;
        // Each threshold costs n, since scoring reads every node row.
        budget.spend(n);
        const double threshold = (x0 + x1) / 2;
        const Split split = split::Fuzzy{Box<Split>(split::Axis{j, threshold, true}), params.fuzzy_bandwidth,
                                         params.fuzzy_kernel};
        const auto margin = [&](std::size_t k) { return matrix.at(order[k], j) - threshold; };
        // hard_left only advances, so a row whose margin has fallen to -h or below stays fully
        // left for every later, higher threshold. This relies on order ascending in value.
        while (hard_left < order.size() && margin(hard_left) <= -h)
            route(position[order[hard_left++]], {1.0, 0.0});
        // The band starts no lower than hard_left and extends while the margin is under h. Rows
        // past band_end keep their initial full-right routing. For example, with h = 1, values 0,
        // 0.5, 2, 5 and threshold 1.25, the margins are -1.25, -0.75, 0.75 and 3.75: row 0 goes
        // hard left, rows 1 and 2 form the band, and row 3 stays right.
        band_end = std::max(band_end, hard_left);
        while (band_end < order.size() && margin(band_end) < h)
            ++band_end;
        // Band rows are re-routed at every threshold because their weights depend on the distance
        // to the current threshold.
        for (std::size_t k = hard_left; k < band_end; ++k)
            route(position[order[k]], fuzzy_routing_weights(split, matrix, order[k]));
        for (const std::size_t k : irregular)
            route(k, fuzzy_routing_weights(split, matrix, node.rows[k]));
        // These are counts of rows with any positive share on a side, so a band row can count
        // toward both sides.
        std::size_t left_rows = 0, right_rows = 0;
        for (std::size_t k = 0; k < n; ++k) {
            left_rows += on_left[k];
            right_rows += on_right[k];
        }
        if (left_rows < params.min_samples_leaf || right_rows < params.min_samples_leaf) continue;
        const auto sides = losses.evaluate(routed);
        const double gain = parent_loss - sides.left_loss - sides.right_loss;
        // A later threshold must beat the held gain by more than kGainTolerance, so the earliest
        // of several near-equal thresholds is kept.
        if (!feature_best || gain > feature_best->gain + kGainTolerance)
            feature_best = unrouted_candidate(j, threshold, gain);
    }
    return feature_best;
}

// The node's rows with a finite value of feature j in the fit's order: read from the tree's node orders when
// it keeps them, else filtered with the node's row mask (made here when not given).
std::vector<std::size_t> node_order(const FeatureMatrix& matrix, const FitContext& context,
                                    const NodeSearch& node, std::size_t j, std::span<const std::uint8_t> mask) {
    // The tree's orders are used only when both orders and segments are present and the orders
    // keep column j.
    if (node.orders && node.segments && node.orders->has_column(j)) {
        const auto view = node.orders->view(j, *node.segments);
        return std::vector<std::size_t>(view.begin(), view.end());
    }
    // An empty mask means none was prepared, so one is built for this call alone.
    if (mask.empty()) return node_feature_order(matrix, j, *context.sorted_rows[j],
                                                node_mask(matrix.rows(), node.rows), node.rows);
    return node_feature_order(matrix, j, *context.sorted_rows[j], mask, node.rows);
}

bool axis_only(const TreeBuildParams& params) {
    // On an empty splitter list this is true, as std::all_of holds vacuously.
    return std::all_of(params.splitters.begin(), params.splitters.end(),
                       [](const SplitterKind& s) { return s.tag == Tag::Axis || s.tag == Tag::Auto; });
}

void evaluated_axis_search(const TreeBuildParams& params, const FeatureMatrix& matrix,
                           std::span<const double> targets, const FitContext& context, const NodeSearch& node,
                           double parent_loss, std::optional<SplitCandidate>& best) {
    // Without the tree's node orders, one mask serves every feature's filter.
    const auto mask = node.orders && node.segments ? std::vector<std::uint8_t>{} : node_mask(matrix.rows(), node.rows);
    // Features without a sorted_rows entry in the context are never searched here.
    const std::size_t cols = std::min(matrix.cols(), context.sorted_rows.size());
    const auto eligible = [&](std::size_t j) {
        return feature_allowed(params, node, j) && !sparse_set_kind(matrix, j) && context.sorted_rows[j];
    };
    std::vector<std::optional<ScoredFeature>> scored(cols);
    // losses and position are built only when a partition-scoring path (hard or routed) applies.
    // On the plain path they stay empty.
    std::optional<HardSplitLosses> losses;
    const bool routed = routed_partitions(params, node.rows.size());
    std::vector<std::uint32_t> position;
    if (routed || hard_partitions(params, node.rows.size())) {
        losses.emplace(params.loss, params.constant_lambda_l2, targets, node.weights, node.rows);
        // position is indexed by matrix row id. Only the node's rows receive meaningful entries.
        position.resize(matrix.rows());
        for (std::size_t i = 0; i < node.rows.size(); ++i)
            position[node.rows[i]] = static_cast<std::uint32_t>(i);
    }
    if (!routed && losses) {
        tbb::parallel_for(std::size_t{0}, cols, [&](std::size_t j) {
            if (!eligible(j)) return;
            // A feature is scored only if every node row has a finite value, that is, only if the
            // order covers the whole node.
            const auto order = node_order(matrix, context, node, j, mask);
            // A node row without a finite value routes by its own rules: such features take the plain path.
            if (order.size() == node.rows.size())
                scored[j] = scored_feature(params, matrix, *losses, position, j, order, parent_loss);
        });
        // With nothing but axis searches at the node, gains that all stay clearly below min_gain make the
        // node a leaf whatever they are, and nothing offered here can displace a best at or above it.
        bool hopeless = axis_only(params);
        // hopeless stays true only if every eligible feature was scored and its highest bound is
        // clearly below min_gain. Any eligible plain-path feature keeps the search going.
        for (std::size_t j = 0; j < cols && hopeless; ++j)
            hopeless =
                !eligible(j) || (scored[j] && clearly_below(scored[j]->bounds.highest, params.min_gain));
        // Nothing is offered, so `best` keeps whatever an earlier splitter left there.
        if (hopeless) return;
        drop_outclassed_features(scored, eligible);
    }
    std::vector<std::uint8_t> is_shell(cols, 0); // offered without rows and weights
    // Scored features yield shells from their scored winners and routed features yield shells from
    // routing. Plain-path features evaluate every midpoint exactly and so return complete
    // candidates.
    const auto holder = offer_per_feature(cols, best, [&](std::size_t j) -> std::optional<SplitCandidate> {
        if (scored[j]) {
            is_shell[j] = 1;
            // An outclassed feature returns nothing, so it can never become the holder.
            return scored[j]->outclassed ? std::nullopt
                                         : scored_feature_winner(params, *losses, *scored[j], j, parent_loss);
        }
        if (!eligible(j)) return std::nullopt;
        if (routed) {
            is_shell[j] = 1;
            const auto order = node_order(matrix, context, node, j, mask);
            return routed_axis_feature(params, matrix, node, *losses, position, j, order, parent_loss);
        }
        std::vector<double> values;
        for (std::size_t r : node_order(matrix, context, node, j, mask))
            values.push_back(matrix.at(r, j));
        std::optional<SplitCandidate> feature_best;
        for (std::size_t i = 0; i + 1 < values.size(); ++i)
            if (!(values[i] == values[i + 1]))
                offer_candidate(feature_best,
                                evaluate_split_exact(params,
                                                     split::Axis{j, (values[i] + values[i + 1]) / 2, true},
                                                     matrix, targets, parent_loss, node.weights, node.rows));
        return feature_best;
    });
    // Only a shell that ends up holding `best` needs its rows and weights. Re-evaluating that one
    // split exactly replaces the shell with the full candidate.
    if (holder && is_shell[*holder])
        best =
            evaluate_split_exact(params, best->split, matrix, targets, parent_loss, node.weights, node.rows);
}

// AxisHistogram when the parameters are not fast-path eligible: each bin threshold evaluated exactly.
void evaluated_histogram_search(const TreeBuildParams& params, const FeatureMatrix& matrix,
                                std::span<const double> targets, const FitContext& context,
                                const NodeSearch& node, std::uint64_t bins, double parent_loss,
                                std::optional<SplitCandidate>& best) {
    // The requested bin count is clamped before it is compared with the fit's own bin count.
    const std::uint64_t b = clamp_histogram_bins(bins);
    std::optional<HardSplitLosses> losses;
    if (hard_partitions(params, node.rows.size()))
        losses.emplace(params.loss, params.constant_lambda_l2, targets, node.weights, node.rows);
    // Marks the features whose candidate was a shell scored from losses rather than an exact
    // evaluation.
    std::vector<std::uint8_t> scored(matrix.cols(), 0);
    const auto holder =
        offer_per_feature(matrix.cols(), best, [&](std::size_t j) -> std::optional<SplitCandidate> {
            if (!feature_allowed(params, node, j) || sparse_set_kind(matrix, j)) return std::nullopt;
            std::vector<double> thresholds;
            // The fit's precomputed edges are reused only when the fit binned with this same count
            // and the column has bins. Otherwise edges are built from the node's finite values.
            if (context.histogram_bins == b && j < context.column_bins.size() && context.column_bins[j]) {
                thresholds = context.column_bins[j]->edges;
            } else {
                std::vector<double> values;
                for (std::size_t r : node.rows)
                    if (std::isfinite(matrix.at(r, j))) values.push_back(matrix.at(r, j));
                thresholds = histogram_bin_edges(std::move(values), b);
            }
            // The scorer takes thresholds in ascending order, so unsorted edges fall back to exact
            // evaluation.
            if (losses && std::is_sorted(thresholds.begin(), thresholds.end())) {
                std::vector<std::pair<double, std::uint32_t>> by_value;
                by_value.reserve(node.rows.size());
                for (std::size_t i = 0; i < node.rows.size(); ++i)
                    by_value.emplace_back(matrix.at(node.rows[i], j), static_cast<std::uint32_t>(i));
                // A node row without a finite value routes by its own rules: such features take the plain
                // path.
                if (std::all_of(by_value.begin(), by_value.end(),
                                [](const auto& v) { return std::isfinite(v.first); })) {
                    checked_sort_distinct(by_value); // positions are distinct
                    std::vector<double> values(by_value.size());
                    std::vector<std::uint32_t> positions(by_value.size());
                    for (std::size_t k = 0; k < by_value.size(); ++k)
                        std::tie(values[k], positions[k]) = by_value[k];
                    // The mark is set even when no threshold qualifies; in that case the feature
                    // returns nothing and cannot become the holder.
                    scored[j] = 1;
                    const auto winner = losses->best_threshold(
                        values, positions, thresholds, parent_loss, params.min_samples_leaf,
                        monotone_constraint(params.monotonic_constraints, j));
                    return winner
                               ? std::optional(unrouted_candidate(j, thresholds[winner->index], winner->gain))
                               : std::nullopt;
                }
            }
            // Plain path: every edge is evaluated exactly, including on nodes with non-finite
            // values.
            std::optional<SplitCandidate> feature_best;
            for (double t : thresholds)
                offer_candidate(feature_best,
                                evaluate_split_exact(params, split::Axis{j, t, true}, matrix, targets,
                                                     parent_loss, node.weights, node.rows));
            return feature_best;
        });
    // As in the axis search, a shell that holds the final `best` is replaced by its full
    // evaluation.
    if (holder && scored[*holder])
        best =
            evaluate_split_exact(params, best->split, matrix, targets, parent_loss, node.weights, node.rows);
}

// Turns a histogram cut into a candidate that carries the cut's side stats. It either writes leaf
// values per row, or partitions the node rows by bin code and can also build child histograms for
// the smaller child.
SplitCandidate materialize_histogram_split(const TreeBuildParams& params, const FitContext& context,
                                           const HistogramCut& cut, std::size_t bins,
                                           std::span<const double> targets, const NodeSearch& node,
                                           const NodeHistogram* parent, NodeHistogram* spare,
                                           bool children_can_split, std::span<double> row_values) {
    SplitCandidate c;
    c.split = split::Axis{cut.feature, cut.threshold, true};
    c.gain = cut.gain;
    c.left_stats = cut.left;
    c.right_stats = cut.right;
    const ColumnCodes codes = context.column_codes(cut.feature);
    // When row values are requested and every column is binned, the children are written out
    // directly as leaves and no row lists are built.
    if (!row_values.empty() && context.all_columns_binned) {
        const double lambda = std::max(params.constant_lambda_l2, 0.0);
        const auto value = [&](const NodeStats& s) {
            // A side's leaf value is its weighted sum over its weight sum plus lambda, with lambda
            // floored at 0. For example, a weighted sum of 6, a weight sum of 2 and lambda 1 give
            // 2. A side with no positive weight gets 0.
            return s.weight_sum > 0.0 ? s.weighted_sum / (s.weight_sum + lambda) : 0.0;
        };
        const double lv = value(cut.left), rv = value(cut.right);
        c.left_leaf = node::Leaf{lv, cut.left.weight_sum, node_sse(cut.left)};
        c.right_leaf = node::Leaf{rv, cut.right.weight_sum, node_sse(cut.right)};
        record_fit_phase(FitPhase::MaterializePartition, [&] {
            // Each node row receives lv or rv according to its code in the cut feature compared
            // with last_left_bin.
            route_row_values(codes, cut.last_left_bin, node.rows, lv, rv, row_values);
        });
        return c;
    }
    // Children inherit histograms only in the fit's own layout, so every later reader agrees on it.
    const bool hand_down =
        parent && children_can_split && context.all_columns_binned && context.histogram_bins == bins;
    // When no child histograms are handed down, SmallerChild::None skips building them.
    const SmallerChild smaller =
        hand_down ? choose_smaller_child(cut.left, cut.right, params.min_samples_leaf) : SmallerChild::None;
    // Into the node's partition output when the tree keeps a row store, else into the candidate's own lists.
    const bool stored = !node.partition_out.empty() && node.partition_out.size() == node.rows.size();
    std::vector<std::size_t> own;
    // out writes into the tree's row store when the node provides one aligned with its rows.
    // Otherwise it writes into a local buffer.
    std::span<std::size_t> out = node.partition_out;
    if (!stored) {
        own.resize(node.rows.size());
        out = own;
    }
    // nl counts the left rows, which occupy out[0, nl); the right rows follow them.
    const std::size_t nl = record_fit_phase(FitPhase::MaterializePartition, [&] {
        return partition_rows_by_code_into(codes, cut.last_left_bin, node.rows, out);
    });
    if (smaller != SmallerChild::None) {
        const bool left_smaller = smaller == SmallerChild::Left;
        const std::span<const std::size_t> rows = left_smaller ? out.first(nl) : out.subspan(nl);
        std::span<RowTermSlot> terms;
        // Terms are sliced to the same child only when they are aligned with the node's rows.
        // Otherwise an empty span is passed.
        if (node.terms.size() == node.rows.size())
            terms = left_smaller ? node.terms.first(nl) : node.terms.subspan(nl);
        auto [hl, hr] = record_fit_phase(FitPhase::MaterializeChildHist, [&] {
            return build_child_histograms(context, smaller, rows, bins, targets, node.weights, *parent,
                                          terms, spare);
        });
        c.left_histogram = std::move(hl);
        c.right_histogram = std::move(hr);
    }
    // With a row store, only the split point is recorded. Without one, the local buffer is copied
    // into the candidate's own lists.
    if (stored) {
        c.partitioned_left = nl;
    } else {
        c.left_rows.assign(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(nl));
        c.right_rows.assign(own.begin() + static_cast<std::ptrdiff_t>(nl), own.end());
    }
    return c;
}

} // namespace

void exact_axis_search(const TreeBuildParams& params, const FeatureMatrix& matrix,
                       std::span<const double> targets, const FitContext& context, const NodeSearch& node,
                       double parent_loss, std::optional<SplitCandidate>& best) {
    // Interaction constraints, parameters outside the fast path, and fuzzy routing all send the
    // search to the per-feature evaluated path.
    if (!params.interaction_constraints.empty() || !fast_path_eligible(params) || fuzzy_active(params)) {
        evaluated_axis_search(params, matrix, targets, context, node, parent_loss, best);
        return;
    }
    // The held gain goes to the scan as the level to beat. When the scan returns no cut, `best` is
    // left untouched.
    const auto cut = exact_axis_scan(context, matrix, node.rows, targets, node.weights, parent_loss,
                                     params.min_samples_leaf, best_gain(best), node.orders, node.segments);
    if (!cut) return;
    record_fit_phase(FitPhase::Materialize, [&] {
        // The feature's node order is split at left_count: its first left_count rows go left. The
        // empty mask makes node_order build one when the tree keeps no orders.
        auto [left, right] = materialize_axis_cut(node_order(matrix, context, node, cut->feature, {}),
                                                  cut->left_count);
        SplitCandidate c;
        c.split = split::Axis{cut->feature, cut->threshold, true};
        c.gain = cut->gain;
        c.left_rows = std::move(left);
        c.right_rows = std::move(right);
        // `best` is replaced outright. The comparison with the held gain is left to the scan,
        // which received it.
        best = std::move(c);
    });
}

void histogram_axis_search(const TreeBuildParams& params, const FeatureMatrix& matrix,
                           std::span<const double> targets, const FitContext& context, const NodeSearch& node,
                           std::uint64_t bins, double parent_loss, std::optional<SplitCandidate>& best) {
    // Parameters outside the fast path evaluate each bin threshold exactly, feature by feature.
    if (!fast_path_eligible(params)) {
        evaluated_histogram_search(params, matrix, targets, context, node, bins, parent_loss, best);
        return;
    }
    const std::size_t B = clamp_histogram_bins(bins);
    HistogramSearch search{B,
                           params.min_samples_leaf,
                           parent_loss,
                           params.interaction_constraints,
                           node.used_features,
                           best_gain(best)};
    record_fit_phase(FitPhase::Histogram, [&] {
        if (!histogram_codes_usable(context, B)) {
            // No fit codes this bin count can index: bin each feature over the node instead.
            const auto local =
                node_local_histogram_search(context, matrix, node.rows, targets, node.weights, search);
            if (!local) return;
            // Cuts made from codes are materialized by code. Any other cut is partitioned below by
            // raw value.
            if (local->from_codes) {
                best = record_fit_phase(FitPhase::Materialize, [&] {
                    return materialize_histogram_split(params, context, local->cut, B, targets, node, nullptr,
                                                       nullptr, false, node.row_values);
                });
                return;
            }
            record_fit_phase(FitPhase::Materialize, [&] {
                SplitCandidate c;
                c.split = split::Axis{local->cut.feature, local->cut.threshold, true};
                c.gain = local->cut.gain;
                // A row goes left when its value is at or below the threshold. A NaN fails that
                // comparison and so goes right.
                for (std::size_t r : node.rows)
                    (matrix.at(r, local->cut.feature) <= local->cut.threshold ? c.left_rows : c.right_rows)
                        .push_back(r);
                best = std::move(c);
            });
            return;
        }
        // A reusable parent histogram must hold B bins for each column in the context.
        const std::size_t size = B * context.column_count;
        std::optional<NodeHistogram> built;
        const NodeHistogram* hist = node.parent_histogram;
        NodeHistogram* spare = node.spare_histogram;
        // A missing or mismatched parent histogram is replaced by one accumulated over the node,
        // which then also serves as the spare.
        if (!hist || std::visit([](const auto& h) { return h.size(); }, *hist) != size) {
            built = record_fit_phase(FitPhase::HistAccumulate, [&] {
                return take_node_histogram(context, node.rows, B, targets, node.weights, node.terms);
            });
            hist = &*built;
            spare = &*built;
        }
        const auto cut = record_fit_phase(FitPhase::HistScore, [&] {
            return std::visit([&](const auto& h) { return score_histogram_features(context, h, search); },
                              *hist);
        });
        if (cut)
            best = record_fit_phase(FitPhase::Materialize, [&] {
                return materialize_histogram_split(params, context, *cut, B, targets, node, hist, spare,
                                                   node.children_can_split, node.row_values);
            });
        // built is empty whenever the parent histogram was reused. It is passed on only after
        // materializing, which may have read it as parent or spare.
        give_histogram(context, built);
    });
}

void periodic_candidates(const TreeBuildParams& params, const FeatureMatrix& matrix,
                         std::span<const double> targets, const NodeSearch& node, double period,
                         double parent_loss, std::optional<SplitCandidate>& best) {
    // A non-finite, zero or negative period offers nothing.
    if (!std::isfinite(period) || !(period > 0.0)) return;
    // Any graph regularization forces exact evaluation here, even with lambda 0. The axis paths'
    // partition scoring, by contrast, ignores a graph setting whose lambda is 0.
    const bool evaluated =
        !is_squared_loss(params.loss) || fuzzy_active(params) || params.graph_split_regularization;
    if (!evaluated) {
        const SplitSearchLimits limits{params.min_samples_leaf, params.interaction_constraints,
                                       node.used_features};
        const auto cut = periodic_scan(matrix, period, node.rows, targets, node.weights, parent_loss, limits,
                                       best_so_far(best));
        if (!cut) return;
        // Rows inside the arc form the left side and rows outside it form the right.
        auto [inside, outside] = partition_by_arc(matrix, *cut, node.rows);
        SplitCandidate c;
        c.split = split::PeriodicInterval{cut->feature, cut->period, cut->start, cut->end, true};
        c.gain = cut->gain;
        c.left_stats = cut->inside;
        c.right_stats = cut->outside;
        c.left_rows = std::move(inside);
        c.right_rows = std::move(outside);
        best = std::move(c);
        return;
    }
    offer_per_feature(matrix.cols(), best, [&](std::size_t j) -> std::optional<SplitCandidate> {
        if (!feature_allowed(params, node, j)) return std::nullopt;
        // A feature for which periodic_feature_period yields nothing is skipped.
        const auto p = periodic_feature_period(matrix, j, node.rows, period);
        if (!p) return std::nullopt;
        std::vector<double> values;
        for (std::size_t r : node.rows)
            values.push_back(matrix.at(r, j));
        const auto phases = distinct_phases(values, *p);
        if (phases.size() < 2) return std::nullopt;
        const auto bounds = periodic_boundaries(phases, *p);
        std::optional<SplitCandidate> feature_best;
        // Every ordered pair of distinct boundaries is tried as an arc from s to e, so k
        // boundaries give k(k-1) candidates. For example, 4 boundaries give 12 exact evaluations.
        for (std::size_t s = 0; s < bounds.size(); ++s)
            for (std::size_t e = 0; e < bounds.size(); ++e)
                if (s != e)
                    offer_candidate(feature_best,
                                    evaluate_split_exact(
                                        params, split::PeriodicInterval{j, *p, bounds[s], bounds[e], true},
                                        matrix, targets, parent_loss, node.weights, node.rows));
        return feature_best;
    });
}

void sparse_set_candidates(const TreeBuildParams& params, const FeatureMatrix& matrix,
                           std::span<const double> targets, const NodeSearch& node, double parent_loss,
                           std::optional<SplitCandidate>& best) {
    // The same condition as in periodic_candidates decides between the scan and exact evaluation.
    const bool evaluated =
        !is_squared_loss(params.loss) || fuzzy_active(params) || params.graph_split_regularization;
    if (!evaluated) {
        const SplitSearchLimits limits{params.min_samples_leaf, params.interaction_constraints,
                                       node.used_features};
        const auto cut = sparse_set_scan(matrix, node.rows, targets, node.weights, limits, best_so_far(best));
        if (!cut) return;
        auto [left, right] = partition_by_id(matrix, *cut, node.rows);
        SplitCandidate c;
        // The scan reports whether its column is a sparse list, and the split type follows that
        // flag.
        if (cut->sparse_list)
            c.split = split::SparseListContainsAny{cut->feature, {cut->id}, false};
        else
            c.split = split::SparseSetContainsAny{cut->feature, {cut->id}, false};
        c.gain = cut->gain;
        c.left_stats = cut->left;
        c.right_stats = cut->right;
        c.left_rows = std::move(left);
        c.right_rows = std::move(right);
        best = std::move(c);
        return;
    }
    // A sparse column c is checked against the interaction constraints as feature cols + c, after
    // the dense features.
    const std::size_t cols = matrix.cols();
    const std::size_t sparse = matrix.sparse_sets().size();
    // Taken from std::map keys, the ids come in ascending order, so candidates are offered in
    // increasing id order.
    const auto ids_of = [&](const std::map<std::uint64_t, NodeStats>& groups) {
        std::vector<std::uint64_t> ids;
        for (const auto& [id, s] : groups)
            ids.push_back(id);
        return ids;
    };
    // Sparse list columns are offered first, then dense id features, both into the same `best`.
    offer_per_feature(sparse, best, [&](std::size_t c) -> std::optional<SplitCandidate> {
        if (!feature_allowed(params, node, cols + c) || !sparse_column_eligible(matrix, c))
            return std::nullopt;
        std::optional<SplitCandidate> column_best;
        for (std::uint64_t id : ids_of(sparse_column_id_groups(matrix, c, node.rows, targets, node.weights)))
            offer_candidate(column_best,
                            evaluate_split_exact(params, split::SparseListContainsAny{c, {id}, false}, matrix,
                                                 targets, parent_loss, node.weights, node.rows));
        return column_best;
    });
    offer_per_feature(cols, best, [&](std::size_t j) -> std::optional<SplitCandidate> {
        if (!feature_allowed(params, node, j) || !dense_id_feature_eligible(matrix, j)) return std::nullopt;
        std::optional<SplitCandidate> feature_best;
        for (std::uint64_t id : ids_of(dense_id_groups(matrix, j, node.rows, targets, node.weights)))
            offer_candidate(feature_best,
                            evaluate_split_exact(params, split::SparseSetContainsAny{j, {id}, false}, matrix,
                                                 targets, parent_loss, node.weights, node.rows));
        return feature_best;
    });
}

std::optional<SplitCandidate> find_best_split(const TreeBuildParams& params, const FeatureMatrix& matrix,
                                              std::span<const double> targets, const FitContext& context,
                                              const NodeSearch& node) {
    const auto& splitters = params.splitters;
    // This is false for an empty splitter list.
    const bool all_histogram =
        !splitters.empty() && std::all_of(splitters.begin(), splitters.end(),
                                          [](const auto& s) { return s.tag == Tag::AxisHistogram; });
    double parent_loss = 0.0;
    // parent_loss stays 0.0 only when every splitter is a histogram and the loss is squared. Every
    // other case computes the node's loss.
    if (!(all_histogram && is_squared_loss(params.loss)))
        parent_loss = record_fit_phase(FitPhase::ParentSse, [&] {
            return node_loss(params.loss, params.constant_lambda_l2, targets, node.weights, node.rows);
        });
    NodeSearch search = node;
    // Row values survive only when the children will be leaves of an all-histogram, fast-path,
    // non-linear-leaf search. Otherwise they are cleared, so the histogram cut partitions rows
    // instead.
    const bool ready_leaves = all_histogram && !node.children_can_split &&
                              params.leaf_predictor != LeafPredictorKind::Linear &&
                              fast_path_eligible(params);
    if (!ready_leaves) search.row_values = {};

    std::optional<SplitCandidate> best;
    // With no splitters configured, the exact axis search runs alone.
    if (splitters.empty()) {
        record_fit_phase(FitPhase::Axis, [&] {
            exact_axis_search(params, matrix, targets, context, search, parent_loss, best);
        });
        return best;
    }
    for (const SplitterKind& s : splitters) {
        check_interrupt(); // each splitter searches the whole node
        switch (s.tag) {
        // Auto runs the same exact axis search as Axis.
        case Tag::Auto:
        case Tag::Axis:
            record_fit_phase(FitPhase::Axis, [&] {
                exact_axis_search(params, matrix, targets, context, search, parent_loss, best);
            });
            break;
        case Tag::AxisHistogram:
            histogram_axis_search(params, matrix, targets, context, search, s.bins, parent_loss, best);
            break;
        case Tag::Diagonal2D:
            record_fit_phase(FitPhase::Diagonal, [&] {
                diagonal_2d_search(params, matrix, targets, search.weights, search.rows, parent_loss,
                                   search.used_features, best);
            });
            break;
        case Tag::Gaussian2D:
            record_fit_phase(FitPhase::Gaussian, [&] {
                gaussian_2d_search(params, matrix, targets, search.weights, search.rows, parent_loss,
                                   search.used_features, best);
            });
            break;
        case Tag::Periodic:
            record_fit_phase(FitPhase::Periodic, [&] {
                periodic_candidates(params, matrix, targets, search, s.period, parent_loss, best);
            });
            break;
        case Tag::SparseSet:
            record_fit_phase(FitPhase::SparseSet, [&] {
                sparse_set_candidates(params, matrix, targets, search, parent_loss, best);
            });
            break;
        }
        // Once the held gain reaches the parent loss floored at zero, less the tolerance, the
        // remaining splitters are skipped. For example, with a parent loss of 10, a gain of 10
        // stops the search.
        if (best && best->gain >= std::max(parent_loss, 0.0) - kGainTolerance) break;
    }
    return best;
}

} // namespace zandrel::core

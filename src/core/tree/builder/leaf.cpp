/*
 * Builds a node's leaf and scores one candidate split exactly over a node's rows. make_leaf takes
 * the node's statistics from the caller, else from the histogram's totals, else from a pass over
 * the rows. It turns them into a clamped constant leaf and writes that value to each row, and for
 * a linear predictor it also fits a linear model over the rows, keeping the constant leaf when
 * that fit gives no model. evaluate_split_exact routes every row through the split, which may be
 * made fuzzy, and builds one weight vector per side. It then applies the minimum-rows, monotone
 * and graph-penalty checks before returning the candidate. split_features lists the columns a
 * split reads.
 */
#include "core/tree/builder/leaf.h"

#include "base/interrupt.h"
#include "core/booster/fit/fit_profile.h"
#include "core/data/matrix.h"
#include "core/error.h"
#include "core/tree/builder/histogram.h"
#include "core/tree/builder/leaf_values.h"
#include "core/tree/builder/stats.h"
#include "core/tree/linear_leaf.h"

#include <cmath>

namespace zandrel::core {

Node make_leaf(const TreeBuildParams& params, const FeatureMatrix& matrix, std::span<const double> targets,
               std::span<const double> weights, std::span<const std::size_t> rows, ValueBounds bounds,
               const std::optional<NodeStats>& given, const NodeHistogram* histogram,
               const FitContext& context, std::span<double> row_values) {
    // The whole leaf, including any linear fit, is timed under the Leaf phase.
    return record_fit_phase(FitPhase::Leaf, [&]() -> Node {
        std::optional<NodeStats> stats = given;
        // histogram_totals gives nothing when the histogram is not in the fit's layout, so the row
        // pass below remains the last fallback.
        if (!stats && histogram) stats = histogram_totals(context, *histogram);
        if (!stats) stats = row_stats(targets, weights, rows);
        const ConstantLeaf leaf =
            constant_leaf(params.loss, params.constant_lambda_l2, targets, weights, rows, bounds, *stats);
        // row_values always gets the constant value, even when a linear leaf is returned below.
        if (!row_values.empty())
            for (std::size_t r : rows)
                row_values[r] = leaf.value;
        if (params.leaf_predictor == LeafPredictorKind::Linear) {
            std::vector<std::size_t> features = params.linear_leaf_features;
            // An empty feature list means every dense column of the matrix.
            if (features.empty())
                for (std::size_t j = 0; j < matrix.cols(); ++j)
                    features.push_back(j);
            std::vector<std::span<const double>> xs;
            std::vector<double> ys, ws;
            for (std::size_t r : rows) {
                xs.push_back(matrix.row(r));
                ys.push_back(targets[r]);
                ws.push_back(weights[r]);
            }
            auto fit = fit_linear_leaf(xs, ys, ws, params.linear_lambda_l2, features);
            // The linear leaf carries the constant leaf's weight sum and training loss; any other
            // result of the fit falls through to the constant leaf.
            if (auto* model = std::get_if<LinearLeafModel>(&fit))
                return node::LinearLeaf{std::move(*model), leaf.sample_weight_sum, leaf.training_loss};
        }
        return node::Leaf{leaf.value, leaf.sample_weight_sum, leaf.training_loss};
    });
}

std::optional<SplitCandidate> evaluate_split_exact(const TreeBuildParams& params, Split split,
                                                   const FeatureMatrix& matrix,
                                                   std::span<const double> targets, double parent_loss,
                                                   std::span<const double> weights,
                                                   std::span<const std::size_t> rows) {
    // Searches call this once per candidate, thousands of times over a node: the thread's budget is spent
    // by the rows each call takes, so however the callers loop, a long search looks for Ctrl-C.
    thread_local InterruptBudget budget;
    const auto& graph = params.graph_split_regularization;
    const bool penalised = graph && graph->lambda != 0.0;
    // The budget grows with the rows and weights scanned, plus the graph's edges when the penalty
    // applies, so expensive calls reach the interrupt check sooner.
    budget.spend(weights.size() + rows.size() + (penalised ? graph->graph.edge_count() : 0));
    // Wrapping the split makes fuzzy_routing_weights below give soft per-side shares instead of 0
    // or 1.
    if (fuzzy_active(params))
        split = split::Fuzzy{Box<Split>(std::move(split)), params.fuzzy_bandwidth, params.fuzzy_kernel};
    SplitCandidate c;
    // lw and rw are indexed by row id over the whole weight vector and are zero for rows not on
    // that side; a row with both shares positive is listed on both sides, its weight divided
    // between them.
    std::vector<double> lw(weights.size(), 0.0), rw(weights.size(), 0.0);
    for (std::size_t r : rows) {
        const auto [a, b] = fuzzy_routing_weights(split, matrix, r);
        if (a > 0.0) {
            c.left_rows.push_back(r);
            lw[r] = a * weights[r];
        }
        if (b > 0.0) {
            c.right_rows.push_back(r);
            rw[r] = b * weights[r];
        }
    }
    // The minimum counts rows, not weights, and a row on both sides counts for each.
    if (c.left_rows.size() < params.min_samples_leaf || c.right_rows.size() < params.min_samples_leaf)
        return std::nullopt;
    const double lambda = params.constant_lambda_l2;
    std::optional<std::pair<double, double>> values;
    // Side values are computed at most once and shared by the monotone check and the graph
    // penalty.
    const auto side_values = [&] {
        if (!values)
            values.emplace(leaf_value(params.loss, lambda, targets, lw, c.left_rows),
                           leaf_value(params.loss, lambda, targets, rw, c.right_rows));
        return *values;
    };
    // When fuzzy routing is on, split now holds a Fuzzy, so this check does not run.
    if (const auto* axis = std::get_if<split::Axis>(&split)) {
        const std::int8_t mc = monotone_constraint(params.monotonic_constraints, axis->feature);
        if (mc != 0) {
            const auto [vl, vr] = side_values();
            if (!monotone_allows(mc, vl, vr)) return std::nullopt;
        }
    }
    // For example, a parent loss of 10 with side losses 3 and 4 gives a gain of 3.
    double gain = parent_loss - node_loss(params.loss, lambda, targets, lw, c.left_rows) -
                  node_loss(params.loss, lambda, targets, rw, c.right_rows);
    if (params.graph_split_regularization && params.graph_split_regularization->lambda != 0.0) {
        const auto [vl, vr] = side_values();
        if (!std::isfinite(gain)) return std::nullopt;
        // p holds each routed row's side value and 0 for other rows; a row on both sides ends with
        // vr, since the right rows are written last.
        std::vector<double> p(targets.size(), 0.0);
        for (std::size_t r : c.left_rows)
            p[r] = vl;
        for (std::size_t r : c.right_rows)
            p[r] = vr;
        try {
            gain -= params.graph_split_regularization->penalty(p);
        } catch (const zandrel::Error&) {
            return std::nullopt;
        }
    }
    c.split = std::move(split);
    c.left_weights = std::move(lw);
    c.right_weights = std::move(rw);
    c.gain = gain;
    return c;
}

std::vector<std::size_t> split_features(const Split& split, std::size_t cols) {
    const Split* s = &split;
    // Unwraps nested Fuzzy splits down to their innermost base.
    while (const auto* f = std::get_if<split::Fuzzy>(s))
        s = &*f->base;
    return std::visit(
        [&](const auto& v) -> std::vector<std::size_t> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, split::Diagonal2D> || std::is_same_v<T, split::Gaussian2D>)
                return {v.x_feature, v.y_feature};
            else if constexpr (std::is_same_v<T, split::SparseListContainsAny>)
                return {cols + v.sparse_feature};
            else if constexpr (std::is_same_v<T, split::Fuzzy>)
                return {};
            else
                return {v.feature};
        },
        *s);
}

} // namespace zandrel::core

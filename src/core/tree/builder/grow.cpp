#include "core/tree/builder/grow.h"

#include "core/data/matrix.h"
#include "core/tree/builder/histogram.h"
#include "core/tree/builder/leaf.h"
#include "core/tree/builder/leaf_values.h"
#include "core/tree/builder/node_orders.h"
#include "core/tree/builder/split_search.h"

#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace zandrel::core {
namespace {

struct Grower {
    const TreeBuildParams& params;
    const FeatureMatrix& matrix;
    std::span<const double> targets;
    const FitContext& context;
    // Empty unless requested. Children write the values of their own rows, so they grow side by side, except
    // under fuzzy splits, where a row can reach both children and the later one's value must stand.
    std::span<double> row_values;
    // The tree's per-column row orders, absent when the tree does not keep them (see grow).
    NodeOrders* orders = nullptr;

    struct NodeInput {
        std::vector<std::size_t> rows;
        std::size_t depth = 0;
        ValueBounds bounds{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
        std::optional<NodeStats> stats;
        std::optional<Histogram> histogram;
        std::vector<std::size_t> used_features;
        std::span<const double> weights;
        std::optional<std::vector<double>> own_weights; // a replacement list from a fuzzy parent
        // Keeps the list `weights` points into alive for as long as a descendant reads it.
        std::shared_ptr<const std::vector<double>> held_weights;
        std::optional<NodeSegments> segments; // the node's share of the tree's orders, when kept
    };

    Node leaf(const NodeInput& in) const {
        return make_leaf(params, matrix, targets, in.weights, in.rows, in.bounds, in.stats,
                         in.histogram ? &*in.histogram : nullptr, context, row_values);
    }

    // A leaf; the node's histogram goes back to the pool.
    Node finish_leaf(NodeInput& in) const {
        Node n = leaf(in);
        give_histogram(context, in.histogram);
        return n;
    }

    // One node: a leaf, or a branch with its split and, unless the search grew them already, empty children
    // whose inputs come back beside it.
    struct Expanded {
        Node node;
        std::optional<NodeInput> left, right;
    };

    Expanded leaf_only(NodeInput& in) const { return {finish_leaf(in), std::nullopt, std::nullopt}; }

    Expanded expand(NodeInput in) const {
        if (in.own_weights) {
            in.held_weights = std::make_shared<const std::vector<double>>(std::move(*in.own_weights));
            in.own_weights.reset();
            in.weights = *in.held_weights;
        }
        if (in.depth >= params.max_depth || in.rows.size() < 2 * params.min_samples_leaf)
            return leaf_only(in);
        NodeSearch search;
        search.rows = in.rows;
        search.weights = in.weights;
        search.parent_histogram = in.histogram ? &*in.histogram : nullptr;
        search.children_can_split = in.depth + 1 < params.max_depth;
        search.row_values = row_values;
        search.used_features = in.used_features;
        if (orders && in.segments) {
            search.orders = orders;
            search.segments = &*in.segments;
        }
        std::optional<SplitCandidate> best = find_best_split(params, matrix, targets, context, search);
        if (!best || best->gain < params.min_gain) return leaf_only(in);

        double weight_sum = 0.0;
        if (in.stats) {
            weight_sum = in.stats->weight_sum;
        } else if (in.histogram && context.histogram_bins && !context.binned_columns.empty() &&
                   in.histogram->size() >= (context.binned_columns[0] + 1) * *context.histogram_bins) {
            const std::size_t b = *context.histogram_bins;
            for (std::size_t k = 0; k < b; ++k)
                weight_sum += (*in.histogram)[context.binned_columns[0] * b + k].weight_sum;
        } else {
            for (std::size_t r : in.rows)
                weight_sum += in.weights[r];
        }
        give_histogram(context, in.histogram); // the children hold their own

        ValueBounds left_bounds = in.bounds, right_bounds = in.bounds;
        if (const auto* axis = std::get_if<split::Axis>(&best->split)) {
            const std::int8_t c = monotone_constraint(params.monotonic_constraints, axis->feature);
            if (c != 0) {
                const std::span<const double> lw =
                    best->left_weights ? std::span<const double>(*best->left_weights) : in.weights;
                const std::span<const double> rw =
                    best->right_weights ? std::span<const double>(*best->right_weights) : in.weights;
                const double vl = leaf_value(params.loss, params.constant_lambda_l2, targets, lw,
                                             best->left_rows, best->left_stats);
                const double vr = leaf_value(params.loss, params.constant_lambda_l2, targets, rw,
                                             best->right_rows, best->right_stats);
                std::tie(left_bounds, right_bounds) = monotone_child_bounds(c, vl, vr, in.bounds);
            }
        }

        std::vector<std::size_t> child_features;
        if (!params.interaction_constraints.empty()) {
            child_features = in.used_features;
            for (std::size_t f : split_features(best->split, matrix.cols()))
                child_features.push_back(f);
            std::sort(child_features.begin(), child_features.end());
            child_features.erase(std::unique(child_features.begin(), child_features.end()),
                                 child_features.end());
        }

        node::Branch branch;
        branch.gain = best->gain;
        branch.sample_weight_sum = weight_sum;
        branch.split = std::move(best->split);
        if (best->left_leaf && best->right_leaf) {
            branch.left = Box<Node>(std::move(*best->left_leaf));
            branch.right = Box<Node>(std::move(*best->right_leaf));
            return {std::move(branch), std::nullopt, std::nullopt};
        }
        std::optional<NodeSegments> left_segments, right_segments;
        if (orders && in.segments && !fuzzy_active(params) &&
            best->left_rows.size() + best->right_rows.size() == in.rows.size() && in.depth + 1 < params.max_depth)
            std::tie(left_segments, right_segments) = orders->split(*in.segments, best->left_rows, best->right_rows);
        NodeInput left{
            std::move(best->left_rows),      in.depth + 1,   left_bounds, best->left_stats,
            std::move(best->left_histogram), child_features, in.weights,  std::move(best->left_weights)};
        NodeInput right{std::move(best->right_rows),
                        in.depth + 1,
                        right_bounds,
                        best->right_stats,
                        std::move(best->right_histogram),
                        std::move(child_features),
                        in.weights,
                        std::move(best->right_weights)};
        left.segments = std::move(left_segments);
        right.segments = std::move(right_segments);
        left.held_weights = in.held_weights;
        right.held_weights = std::move(in.held_weights);
        return {std::move(branch), std::move(left), std::move(right)};
    }

    // Near the root the two children grow side by side; below kParallelDepth one loop grows the rest of the
    // subtree, so no input can make the growth recurse deeper than that. Under fuzzy splits with row values
    // the left child grows first either way.
    static constexpr std::size_t kParallelDepth = 24;

    Node build(NodeInput in) const {
        if (in.depth >= kParallelDepth) return build_in_loop(std::move(in));
        Expanded e = expand(std::move(in));
        if (!e.left) return std::move(e.node);
        Node l, r;
        if (!row_values.empty() && fuzzy_active(params)) {
            l = build(std::move(*e.left));
            r = build(std::move(*e.right));
        } else {
            tbb::parallel_invoke([&] { l = build(std::move(*e.left)); },
                                 [&] { r = build(std::move(*e.right)); });
        }
        auto& branch = std::get<node::Branch>(e.node);
        branch.left = Box<Node>(std::move(l));
        branch.right = Box<Node>(std::move(r));
        return std::move(e.node);
    }

    // Depth first, left before right, each node placed into its parent's child as it is made.
    Node build_in_loop(NodeInput in) const {
        Node root;
        std::vector<std::pair<NodeInput, Node*>> todo;
        todo.emplace_back(std::move(in), &root);
        while (!todo.empty()) {
            auto [input, slot] = std::move(todo.back());
            todo.pop_back();
            Expanded e = expand(std::move(input));
            *slot = std::move(e.node);
            if (!e.left) continue;
            auto& branch = std::get<node::Branch>(*slot);
            todo.emplace_back(std::move(*e.right), &*branch.right);
            todo.emplace_back(std::move(*e.left), &*branch.left);
        }
        return root;
    }
};

Tree grow(const TreeBuildParams& params, const FeatureMatrix& matrix, std::span<const double> targets,
          std::span<const double> weights, const FitContext& context, std::span<double> row_values) {
    // Under fuzzy splits a row can reach both children, so the node row sets do not partition and each node
    // orders its own rows.
    std::optional<NodeOrders> orders;
    if (!fuzzy_active(params)) orders = NodeOrders::make(context, matrix);
    const Grower grower{params, matrix, targets, context, row_values, orders ? &*orders : nullptr};
    Grower::NodeInput root;
    if (orders) root.segments = orders->root();
    root.rows.resize(matrix.rows());
    for (std::size_t r = 0; r < matrix.rows(); ++r)
        root.rows[r] = r;
    root.weights = weights;
    return Tree{grower.build(std::move(root))};
}

} // namespace

Tree fit_tree(const TreeBuildParams& params, const FeatureMatrix& matrix, std::span<const double> targets,
              std::span<const double> weights, const FitContext& context) {
    return grow(params, matrix, targets, weights, context, {});
}

std::pair<Tree, std::vector<double>> fit_tree_with_row_values(const TreeBuildParams& params,
                                                              const FeatureMatrix& matrix,
                                                              std::span<const double> targets,
                                                              std::span<const double> weights,
                                                              const FitContext& context) {
    std::vector<double> values(matrix.rows(), 0.0);
    Tree tree = grow(params, matrix, targets, weights, context, values);
    return {std::move(tree), std::move(values)};
}

} // namespace zandrel::core

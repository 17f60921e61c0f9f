#include "core/tree/builder/grow.h"

#include "base/interrupt.h"
#include "core/data/checked_loops.h"
#include "core/data/matrix.h"
#include "core/tree/builder/histogram.h"
#include "core/tree/builder/leaf.h"
#include "core/tree/builder/leaf_values.h"
#include "core/tree/builder/node_orders.h"
#include "core/tree/builder/split_search.h"
#include "core/utilities/parallel_items.h"

#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

namespace zandrel::core {
namespace {

// Counts up to 2^53 are exact doubles.
constexpr std::size_t kExactOnes = std::size_t{1} << 53;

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
    // The tree's row store, absent when the tree does not keep one (see grow).
    NodeRowStore* store = nullptr;

    struct NodeInput {
        // In the row store at [at, at + count) of the depth's array when `stored`, else in owned_rows.
        bool stored = false;
        std::size_t at = 0;
        std::size_t count = 0;
        std::vector<std::size_t> owned_rows;
        std::size_t depth = 0;
        ValueBounds bounds{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
        std::optional<NodeStats> stats;
        std::optional<NodeHistogram> histogram;
        std::vector<std::size_t> used_features;
        std::span<const double> weights;
        std::optional<std::vector<double>> own_weights; // a replacement list from a fuzzy parent
        // Keeps the list `weights` points into alive for as long as a descendant reads it.
        std::shared_ptr<const std::vector<double>> held_weights;
        std::optional<NodeSegments> segments; // the node's share of the tree's orders, when kept
    };

    std::span<const std::size_t> rows_of(const NodeInput& in) const {
        if (!in.stored) return in.owned_rows;
        return {store->rows[in.depth % 2].data() + in.at, in.count};
    }

    Node leaf(const NodeInput& in) const {
        return make_leaf(params, matrix, targets, in.weights, rows_of(in), in.bounds, in.stats,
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
        // A node is the step of the growth: the subtrees growing side by side each look here.
        check_interrupt();
        if (in.own_weights) {
            in.held_weights = std::make_shared<const std::vector<double>>(std::move(*in.own_weights));
            in.own_weights.reset();
            in.weights = *in.held_weights;
        }
        const std::span<const std::size_t> rows = rows_of(in);
        if (in.depth >= params.max_depth || rows.size() < 2 * params.min_samples_leaf) return leaf_only(in);
        // A split writes the children's rows into the other array at the node's range.
        const std::span<std::size_t> out =
            in.stored ? std::span<std::size_t>(store->rows[(in.depth + 1) % 2].data() + in.at, in.count)
                      : std::span<std::size_t>();
        NodeSearch search;
        search.rows = rows;
        search.partition_out = out;
        if (in.stored) search.terms = {store->terms.data() + in.at, in.count};
        search.weights = in.weights;
        search.parent_histogram = in.histogram ? &*in.histogram : nullptr;
        // The weight sum below reads the histogram only when the node has no stats.
        if (in.histogram && in.stats) search.spare_histogram = &*in.histogram;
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
        std::optional<NodeStats> totals = in.stats;
        if (!totals && in.histogram) totals = histogram_totals(context, *in.histogram);
        if (totals) {
            weight_sum = totals->weight_sum;
        } else if (context.is_unit_weights(in.weights) && rows.size() <= kExactOnes) {
            // Ones added one by one stay exact this far: the sum is the count.
            weight_sum = static_cast<double>(rows.size());
        } else {
            for (std::size_t r : rows)
                weight_sum += in.weights[r];
        }
        give_histogram(context, in.histogram); // the children hold their own

        // The children's rows: in the node's partition output, or in the candidate's lists, which move to the
        // partition output when they partition the node's rows.
        std::span<const std::size_t> left_rows = best->left_rows, right_rows = best->right_rows;
        bool children_stored = false;
        if (best->partitioned_left) {
            left_rows = out.first(*best->partitioned_left);
            right_rows = out.subspan(*best->partitioned_left);
            children_stored = true;
        } else if (in.stored && left_rows.size() + right_rows.size() == rows.size()) {
            std::copy(left_rows.begin(), left_rows.end(), out.begin());
            const std::size_t nl = left_rows.size();
            std::copy(right_rows.begin(), right_rows.end(), out.begin() + static_cast<std::ptrdiff_t>(nl));
            left_rows = out.first(nl);
            right_rows = out.subspan(nl);
            best->left_rows = {};
            best->right_rows = {};
            children_stored = true;
        }

        ValueBounds left_bounds = in.bounds, right_bounds = in.bounds;
        if (const auto* axis = std::get_if<split::Axis>(&best->split)) {
            const std::int8_t c = monotone_constraint(params.monotonic_constraints, axis->feature);
            if (c != 0) {
                const std::span<const double> lw =
                    best->left_weights ? std::span<const double>(*best->left_weights) : in.weights;
                const std::span<const double> rw =
                    best->right_weights ? std::span<const double>(*best->right_weights) : in.weights;
                const double vl = leaf_value(params.loss, params.constant_lambda_l2, targets, lw, left_rows,
                                             best->left_stats);
                const double vr = leaf_value(params.loss, params.constant_lambda_l2, targets, rw, right_rows,
                                             best->right_stats);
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
            left_rows.size() + right_rows.size() == rows.size() && in.depth + 1 < params.max_depth)
            std::tie(left_segments, right_segments) = orders->split(*in.segments, left_rows, right_rows);
        NodeInput left, right;
        if (children_stored) {
            left.stored = right.stored = true;
            left.at = in.at;
            left.count = left_rows.size();
            right.at = in.at + left_rows.size();
            right.count = right_rows.size();
        } else {
            left.owned_rows = std::move(best->left_rows);
            right.owned_rows = std::move(best->right_rows);
        }
        left.depth = right.depth = in.depth + 1;
        left.bounds = left_bounds;
        right.bounds = right_bounds;
        left.stats = best->left_stats;
        right.stats = best->right_stats;
        left.histogram = std::move(best->left_histogram);
        right.histogram = std::move(best->right_histogram);
        left.used_features = child_features;
        right.used_features = std::move(child_features);
        left.weights = right.weights = in.weights;
        left.own_weights = std::move(best->left_weights);
        right.own_weights = std::move(best->right_weights);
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
    // Histogram fits keep their node rows in a row store taken from the fit's pool, and give it back
    // however the tree ends.
    const std::size_t n = matrix.rows();
    HistogramPool* const pool = fuzzy_active(params) ? nullptr : context.histogram_pool.get();
    NodeRowStore store;
    if (pool) store = pool->take_rows(n);
    const auto give_back = [&](NodeRowStore* s) {
        if (pool) pool->give_rows(std::move(*s));
    };
    const std::unique_ptr<NodeRowStore, decltype(give_back)> held(pool ? &store : nullptr, give_back);
    const Grower grower{params, matrix, targets, context, row_values, orders ? &*orders : nullptr,
                        pool ? &store : nullptr};
    Grower::NodeInput root;
    if (orders) root.segments = orders->root();
    if (pool) {
        root.stored = true;
        root.count = n;
    } else {
        checked_resize(root.owned_rows, n);
    }
    std::size_t* const rows = pool ? store.rows[0].data() : root.owned_rows.data();
    for_each_item((n + kRowBlock - 1) / kRowBlock, [&](std::size_t b) {
        for (std::size_t r = b * kRowBlock; r < std::min(n, (b + 1) * kRowBlock); ++r)
            rows[r] = r;
    });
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
    std::vector<double> values = filled_vector(matrix.rows(), 0.0);
    Tree tree = grow(params, matrix, targets, weights, context, values);
    return {std::move(tree), std::move(values)};
}

Tree fit_tree_into_row_values(const TreeBuildParams& params, const FeatureMatrix& matrix,
                              std::span<const double> targets, std::span<const double> weights,
                              const FitContext& context, std::span<double> row_values) {
    if (row_values.size() != matrix.rows()) throw std::logic_error("row values of the wrong size");
    return grow(params, matrix, targets, weights, context, row_values);
}

} // namespace zandrel::core

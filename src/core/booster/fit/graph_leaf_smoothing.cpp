/*
 * Builds a graph between a tree's leaves from the row graph and smooths the leaf values across it.
 * Leaves are numbered by a left-to-right depth-first walk. row_leaf_number routes a row by hard
 * splits and turns its path into that number by counting the leaves of each left subtree it
 * passes. Row-graph weights between rows in different leaves are summed per ordered leaf pair. The
 * laplacian of that leaf graph goes to smooth_graph_values, and the results are written back in
 * the same leaf order.
 */
#include "core/booster/fit/graph_leaf_smoothing.h"

#include "base/interrupt.h"
#include "core/data/matrix.h"
#include "core/error.h"

#include <cmath>
#include <map>
#include <tuple>

namespace zandrel::core {
namespace {

// What adding an edge into the map of leaf pairs costs, in the budget's units.
constexpr std::uint64_t kPairWork = 16;

// Visits the leaves left to right with a stack of its own.
template <class N, class F> void for_each_leaf(N& root, F&& visit) {
    // Pushing right before left makes the left child pop first, which gives the left-to-right
    // order that leaf numbers and value lists rely on. The explicit stack keeps deep trees off the
    // call stack.
    std::vector<N*> todo{&root};
    while (!todo.empty()) {
        N* node = todo.back();
        todo.pop_back();
        if (auto* b = std::get_if<node::Branch>(node)) {
            todo.push_back(&*b->right);
            todo.push_back(&*b->left);
        } else {
            visit(*node);
        }
    }
}

void collect_values(const Node& node, std::vector<double>& out) {
    for_each_leaf(node, [&](const Node& leaf) {
        // Only node::Leaf values are gathered, while leaf_count counts every non-branch node.
        if (const auto* l = std::get_if<node::Leaf>(&leaf)) out.push_back(l->value);
    });
}

void write_values(Node& node, std::span<const double> values, std::size_t& next) {
    for_each_leaf(node, [&](Node& leaf) {
        if (auto* l = std::get_if<node::Leaf>(&leaf)) {
            if (next < values.size()) l->value = values[next];
            // next advances on every constant leaf, including those past the end of values, which
            // are left untouched.
            ++next;
        }
    });
}

} // namespace

std::size_t leaf_count(const Node& node) {
    std::size_t count = 0;
    for_each_leaf(node, [&](const Node&) { ++count; });
    return count;
}

std::vector<double> constant_leaf_values(const Node& node) {
    std::vector<double> out;
    collect_values(node, out);
    return out;
}

void set_constant_leaf_values(Node& node, std::span<const double> values) {
    std::size_t next = 0;
    write_values(node, values, next);
}

std::size_t row_leaf_number(const Node& node, const FeatureMatrix& matrix, std::size_t row) {
    std::size_t number = 0;
    const Node* at = &node;
    while (const auto* b = std::get_if<node::Branch>(at)) {
        if (goes_left(b->split, matrix, row)) {
            at = &*b->left;
        } else {
            // Turning right skips every leaf of the left subtree. E.g. a row that goes right at
            // the root and then left, where the root's left subtree has 3 leaves, gets number 3.
            // That subtree is walked again on each right turn.
            number += leaf_count(*b->left);
            at = &*b->right;
        }
    }
    return number;
}

void smooth_tree_leaves(Tree& tree, const FeatureMatrix& matrix, const GraphLeafSmoothing& smoothing,
                        const accelerator::BackendSelection& selection) {
    const CsrGraph& g = smoothing.graph;
    smoothing.validate(matrix.rows());
    // Returns before the CSR structure is checked, so the graph is only compared with the row
    // count when smoothing is off.
    if (smoothing.lambda == 0.0 || smoothing.iterations == 0) return;
    std::vector<double> values = constant_leaf_values(tree.root);
    if (values.size() < 2) return;
    check_csr_graph(g);
    std::vector<std::size_t> leaf_of(matrix.rows());
    // A row's number counts the leaves left of its path: up to the whole tree's.
    InterruptBudget budget;
    for (std::size_t r = 0; r < matrix.rows(); ++r) {
        // Charged at twice the leaf count because routing may walk whole left subtrees to count
        // their leaves.
        budget.spend(2 * values.size());
        leaf_of[r] = row_leaf_number(tree.root, matrix, r);
    }
    if (leaf_of.size() != g.node_count)
        raise_invalid_input("row graph node_count must match row leaf assignment count");

    std::map<std::pair<std::size_t, std::size_t>, double> pairs;
    for (std::size_t h = 0; h < g.node_count; ++h) {
        budget.spend(1 + kPairWork * (g.indptr[h + 1] - g.indptr[h]));
        for (std::uint64_t k = g.indptr[h]; k < g.indptr[h + 1]; ++k) {
            const std::size_t a = leaf_of[h], b = leaf_of[g.indices[k]];
            // Edges inside one leaf are dropped, since equal values add no difference. Keys are
            // ordered pairs, so (a, b) and (b, a) stay separate directed entries, as an undirected
            // row graph stores both directions. The map's sorted order also hands from_edges each
            // row already ordered by target.
            if (a != b) pairs[{a, b}] += g.weights[k];
        }
    }
    std::vector<std::tuple<std::uint64_t, std::uint64_t, double>> edges;
    edges.reserve(pairs.size());
    for (const auto& [key, w] : pairs)
        edges.emplace_back(key.first, key.second, w);
    // The leaf graph spans every non-branch node, while values holds only constant leaves.
    // smooth_graph_values raises unless the two counts agree.
    const std::size_t leaves = leaf_count(tree.root);
    const GraphLaplacian lap = GraphLaplacian::of(CsrGraph::from_edges(leaves, edges));
    const std::vector<double> smoothed =
        smooth_graph_values(smoothing.lambda, smoothing.iterations, values, lap, selection.selected);
    set_constant_leaf_values(tree.root, smoothed);
}

} // namespace zandrel::core

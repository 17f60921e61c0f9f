/*
 * Converts a tree into the parallel per-node arrays of the TreeSHAP layout, numbering nodes in
 * pre-order. export_nodes walks the tree with an explicit stack and fills a ShapArrays, where
 * every vector gets exactly one entry per node at the same index. to_tree_shap_json then turns
 * each vector into a JSON array and puts them in one key-sorted object. Only branches with Axis
 * splits and plain Leaf nodes can be exported; any other node raises invalid input and produces no
 * output.
 */
#include "core/tree/tree_shap.h"

#include "base/interrupt.h"
#include "core/data/checked_loops.h"
#include "core/error.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace zandrel::core {

namespace {

// What exporting one node costs, in the budget's units.
constexpr std::uint64_t kNodeWork = 64;

// The header documents this text as the error's detail.
constexpr std::string_view kNotExportable =
    "TreeSHAP feature export requires axis-aligned splits and constant leaves";

// Every vector is indexed by pre-order node number; -1 marks a missing child or the feature of a
// leaf, while a leaf's threshold stays 0.
struct ShapArrays {
    std::vector<std::int64_t> children_left, children_right, children_default, features;
    std::vector<double> thresholds, values, node_sample_weight;
};

// Pre-order with a stack of its own: a branch's left child follows it, its right child's index is filled
// in when reached.
void export_nodes(const Node& root, ShapArrays& a, double scale) {
    struct Pending {
        const Node* node;
        std::int64_t parent; // the branch whose right child this is, or -1
    };
    // The root has no parent; its index is 0 because the arrays start empty.
    std::vector<Pending> todo{{&root, -1}};
    InterruptBudget budget; // a deep tree holds millions of nodes
    while (!todo.empty()) {
        budget.spend(kNodeWork);
        auto [node, parent] = todo.back();
        todo.pop_back();
        // The node's index is the number of nodes exported so far, which is its position in
        // pre-order.
        auto i = static_cast<std::int64_t>(a.children_left.size());
        if (parent >= 0) {
            const auto p = static_cast<std::size_t>(parent);
            a.children_right[p] = i;
            // The default child was already set to the left child when missing values go left;
            // otherwise it becomes the right child now. For example, a branch at 0 whose right
            // child arrives at index 5 gets default 5.
            if (a.children_default[p] < 0) a.children_default[p] = i; // missing values go right
        }
        a.children_left.push_back(-1);
        a.children_right.push_back(-1);
        a.children_default.push_back(-1);
        a.features.push_back(-1);
        a.thresholds.push_back(0.0);
        a.values.push_back(0.0);
        // Only plain leaves are exported. A LinearLeaf falls through, finds no Branch and raises
        // below.
        if (const auto* leaf = std::get_if<node::Leaf>(node)) {
            a.values.back() = scale * leaf->value;
            a.node_sample_weight.push_back(leaf->sample_weight_sum);
            continue;
        }
        const auto* branch = std::get_if<node::Branch>(node);
        const auto* axis = branch != nullptr ? std::get_if<split::Axis>(&branch->split) : nullptr;
        if (axis == nullptr) raise_invalid_input(kNotExportable);
        a.features.back() = static_cast<std::int64_t>(axis->feature);
        a.thresholds.back() = axis->threshold;
        a.node_sample_weight.push_back(branch->sample_weight_sum);
        // The left child is pushed last, so it is popped next and receives index i + 1.
        a.children_left.back() = i + 1;
        if (axis->missing_goes_left) a.children_default.back() = i + 1;
        todo.push_back({&*branch->right, i});
        todo.push_back({&*branch->left, -1});
    }
}

json::Value ints(const std::vector<std::int64_t>& v) {
    json::Value::Array out;
    out.reserve(v.size());
    for_each_checked(v, [&](std::int64_t x) { out.push_back(json::Value::i64(x)); });
    return out;
}

json::Value floats(const std::vector<double>& v) {
    json::Value::Array out;
    out.reserve(v.size());
    for_each_checked(v, [&](double x) { out.push_back(json::Value::f64(x)); });
    return out;
}

} // namespace

json::Value to_tree_shap_json(const Tree& tree, double scale) {
    ShapArrays a;
    export_nodes(tree.root, a, scale);
    json::Value::Array values;
    values.reserve(a.values.size());
    // Each node's value becomes a one-element array, [v].
    for_each_checked(a.values, [&](double v) { values.push_back(json::Value::Array{json::Value::f64(v)}); });
    // sorted puts the seven keys in key order, whatever order they are listed in here.
    return json::Value::sorted({
        {"children_left", ints(a.children_left)},
        {"children_right", ints(a.children_right)},
        {"children_default", ints(a.children_default)},
        {"features", ints(a.features)},
        {"thresholds", floats(a.thresholds)},
        {"values", json::Value(std::move(values))},
        {"node_sample_weight", floats(a.node_sample_weight)},
    });
}

} // namespace zandrel::core

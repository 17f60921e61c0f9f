// Whole-tree operations: the flat axis table, the sparse-list scan, the depth-one kernel, the checks a tree
// from outside passes before its first use, and batch prediction.
#include "base/interrupt.h"
#include "core/data/matrix.h"
#include "core/error.h"
#include "core/tree/flat_tree.h"
#include "core/tree/tree.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace zandrel::core {

// ---- boxes of nodes: copied and dropped with a loop

namespace {

// The node without its children (a branch gets default ones, replaced by the caller).
std::unique_ptr<Node> shallow_copy(const Node& node) {
    // Only split, gain and sample_weight_sum are carried over into the copy; the children start as
    // defaults.
    if (const auto* b = std::get_if<node::Branch>(&node)) {
        node::Branch copy;
        copy.split = b->split;
        copy.gain = b->gain;
        copy.sample_weight_sum = b->sample_weight_sum;
        return std::make_unique<Node>(std::move(copy));
    }
    // A non-branch node is copied whole through Node's copy constructor.
    return std::make_unique<Node>(node);
}

} // namespace

// The copy is made iteratively, using a stack of (source, copy) pairs so that tree depth never
// deepens the call stack. Each popped source branch has both children shallow-copied into its
// copy, and then both pairs are queued.
template <> Box<Node>::Box(const Box& other) : p_(shallow_copy(*other.p_)) {
    std::vector<std::pair<const Node*, Node*>> todo{{other.p_.get(), p_.get()}};
    while (!todo.empty()) {
        auto [from, to] = todo.back();
        todo.pop_back();
        const auto* b = std::get_if<node::Branch>(from);
        if (b == nullptr) continue;
        auto& copy = std::get<node::Branch>(*to);
        // Assigning replaces the default child; that child is destroyed through ~Box, which
        // returns early for a non-branch.
        copy.left.p_ = shallow_copy(*b->left);
        copy.right.p_ = shallow_copy(*b->right);
        todo.push_back({b->right.p_.get(), copy.right.p_.get()});
        todo.push_back({b->left.p_.get(), copy.left.p_.get()});
    }
}

template <> Box<Node>::~Box() {
    if (!p_ || !std::holds_alternative<node::Branch>(*p_)) return; // a leaf goes with p_
    // Children are taken out before their parent goes, so no destructor below reaches further.
    std::vector<std::unique_ptr<Node>> todo;
    // After this move p_ is null, so this Box's own member destroys nothing further.
    todo.push_back(std::move(p_));
    while (!todo.empty()) {
        // When n is dropped at the end of the iteration, its child Boxes have already been
        // emptied, so each destruction frees exactly one node.
        std::unique_ptr<Node> n = std::move(todo.back());
        todo.pop_back();
        if (auto* b = std::get_if<node::Branch>(n.get())) {
            if (b->left.p_) todo.push_back(std::move(b->left.p_));
            if (b->right.p_) todo.push_back(std::move(b->right.p_));
        }
    }
}

template <> bool Box<Node>::equals(const Box& other) const {
    // This compares the trees pairwise, node by node, with an explicit stack, and stops at the
    // first difference.
    std::vector<std::pair<const Node*, const Node*>> todo{{p_.get(), other.p_.get()}};
    while (!todo.empty()) {
        auto [a, b] = todo.back();
        todo.pop_back();
        const auto* x = std::get_if<node::Branch>(a);
        const auto* y = std::get_if<node::Branch>(b);
        if (x == nullptr || y == nullptr) {
            if (!(*a == *b)) return false; // leaves, or a leaf against a branch
            continue;
        }
        // Branch fields are compared directly because the children are compared through the stack
        // rather than through Node equality.
        if (!(x->split == y->split && x->gain == y->gain && x->sample_weight_sum == y->sample_weight_sum))
            return false;
        todo.push_back({x->right.p_.get(), y->right.p_.get()});
        todo.push_back({x->left.p_.get(), y->left.p_.get()});
    }
    return true;
}

// ---- whole-tree walks, each with a stack of its own

std::pair<bool, std::size_t> flatten_axis_tree(const Node& node, std::vector<FlatAxisNode>& flat) {
    // Pre-order: a branch's left child follows it; its right child's index is filled in when reached.
    constexpr std::size_t npos = static_cast<std::size_t>(-1);
    const std::size_t first = flat.size();
    // npos marks the root and left children. Their position follows from pre-order, so no parent
    // needs patching for them.
    std::vector<std::pair<const Node*, std::size_t>> todo{{&node, npos}}; // (node, parent needing it right)
    while (!todo.empty()) {
        auto [n, parent] = todo.back();
        todo.pop_back();
        const std::size_t i = flat.size();
        flat.push_back(FlatAxisNode{});
        // Only a right child patches its parent, because its index is known only once it is
        // popped.
        if (parent != npos) flat[parent].right = i;
        if (const auto* leaf = std::get_if<node::Leaf>(n)) {
            flat[i].value = leaf->value;
            continue;
        }
        const auto* branch = std::get_if<node::Branch>(n);
        const auto* axis = branch != nullptr ? std::get_if<split::Axis>(&branch->split) : nullptr;
        // The walk stops at the first node that is neither a Leaf nor an Axis branch, such as a
        // linear leaf or another split. Entries already appended stay in flat.
        if (axis == nullptr) return {false, first};
        // The left child will land at i + 1; the right index is patched later.
        flat[i] = FlatAxisNode{axis->feature, axis->threshold, i + 1, 0, 0.0, false};
        todo.push_back({&*branch->right, i});
        // The left child is pushed last so that it is popped next, which puts it exactly at index
        // i + 1.
        todo.push_back({&*branch->left, npos});
    }
    return {true, first};
}

namespace {

const Split& innermost(const Split& split) {
    const Split* s = &split;
    // Nested Fuzzy wrappers are peeled off until the split actually tested is reached.
    while (const auto* fuzzy = std::get_if<split::Fuzzy>(s))
        s = &*fuzzy->base;
    return *s;
}

} // namespace

bool contains_sparse_list_split(const Node& node) {
    std::vector<const Node*> todo{&node};
    while (!todo.empty()) {
        const auto* branch = std::get_if<node::Branch>(todo.back());
        todo.pop_back();
        if (branch == nullptr) continue;
        // The test uses the innermost split, so a Fuzzy-wrapped sparse-list split also counts.
        if (std::holds_alternative<split::SparseListContainsAny>(innermost(branch->split))) return true;
        todo.push_back(&*branch->right);
        todo.push_back(&*branch->left);
    }
    return false;
}

void accumulate_stump(std::span<double> acc, std::size_t first_row, std::span<const double> values,
                      std::size_t cols, const split::Axis& test, double left, double right) {
    // Checked once per chunk so the loop reads inside the values only.
    if (test.feature >= cols || (first_row + acc.size()) > values.size() / std::max<std::size_t>(cols, 1))
        raise_invalid_input("stump rows " + std::to_string(first_row) + ".." +
                            std::to_string(first_row + acc.size()) + " with feature " +
                            std::to_string(test.feature) + " lie outside " + std::to_string(values.size()) +
                            " values of " + std::to_string(cols) + " columns");
    // The pointer starts at this chunk's first row in the feature's column and then steps one row
    // at a time.
    const double* x = values.data() + first_row * cols + test.feature;
    for (std::size_t i = 0; i < acc.size(); ++i, x += cols) {
        double v = *x;
        // NaN and both infinities count as missing and follow missing_goes_left.
        bool to_left = std::isfinite(v) ? v <= test.threshold : test.missing_goes_left;
        acc[i] += to_left ? left : right;
    }
}

namespace {

void widen(std::optional<std::size_t>& best, std::size_t f) {
    // Only the largest feature index seen is kept.
    if (!best || f > *best) best = f;
}

void split_features(const Split& split, std::optional<std::size_t>& best) {
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            // A two-feature spatial split contributes both of its features.
            if constexpr (std::is_same_v<S, split::Diagonal2D> || std::is_same_v<S, split::Gaussian2D>) {
                widen(best, s.x_feature);
                widen(best, s.y_feature);
            } else if constexpr (std::is_same_v<S, split::Fuzzy>) {
                split_features(*s.base, best);
            } else if constexpr (!std::is_same_v<S, split::SparseListContainsAny>) {
                widen(best, s.feature);
            }
        },
        split);
}

} // namespace

// The result is empty when no node reads a dense feature, for example a tree that is a single
// constant leaf.
std::optional<std::size_t> max_dense_feature(const Node& node) {
    std::optional<std::size_t> best;
    // an explicit stack: trees from outside may be deep
    std::vector<const Node*> todo{&node};
    while (!todo.empty()) {
        const Node* n = todo.back();
        todo.pop_back();
        if (const auto* linear = std::get_if<node::LinearLeaf>(n)) {
            const LinearLeafModel& m = linear->model;
            // Only features paired with a coefficient are counted, so the shorter of the two lists
            // sets the bound.
            std::size_t used = std::min(m.coefficients.size(), m.features.size());
            for (std::size_t k = 0; k < used; ++k)
                widen(best, m.features[k]);
        } else if (const auto* branch = std::get_if<node::Branch>(n)) {
            split_features(branch->split, best);
            todo.push_back(&*branch->right);
            todo.push_back(&*branch->left);
        }
    }
    return best;
}

void check_tree_features(const Node& node, std::size_t cols) {
    std::optional<std::size_t> top = max_dense_feature(node);
    // A tree that reads no dense feature passes with any column count.
    if (top && *top >= cols)
        raise_invalid_input("tree uses feature index " + std::to_string(*top) + ", but the data have " +
                            std::to_string(cols) + " features");
}

// The root has depth 0, so a lone leaf gives 0 and a single split gives 1.
std::size_t tree_depth(const Node& node) {
    std::size_t deepest = 0;
    std::vector<std::pair<const Node*, std::size_t>> todo{{&node, 0}};
    while (!todo.empty()) {
        auto [n, d] = todo.back();
        todo.pop_back();
        deepest = std::max(deepest, d);
        if (const auto* branch = std::get_if<node::Branch>(n)) {
            todo.push_back({&*branch->right, d + 1});
            todo.push_back({&*branch->left, d + 1});
        }
    }
    return deepest;
}

std::vector<double> predict_dataset(const Tree& tree, const FeatureMatrix& matrix) {
    // Features are checked before prediction, so every row read stays inside the matrix's columns.
    check_tree_features(tree.root, matrix.cols());
    // The flat tree is built once and then read concurrently by all blocks.
    FlatTree flat(tree);
    std::vector<double> out(matrix.rows());
    // fixed blocks: each row is written by exactly one block, so the result does not depend on threads
    constexpr std::size_t kGrain = 4096;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, matrix.rows(), kGrain),
        [&](const tbb::blocked_range<std::size_t>& r) {
            // Interrupts are checked once per block, that is at most every 4096 rows, because
            // simple_partitioner keeps chunks no larger than the grain.
            check_interrupt();
            for (std::size_t i = r.begin(); i < r.end(); ++i)
                out[i] = flat.predict(matrix, i);
        },
        tbb::simple_partitioner());
    return out;
}

} // namespace zandrel::core

// The fitted regression tree: nodes, the seven split kinds, linear leaves, and every way a row is routed
// through a tree. A tree is immutable once built; routing only reads it, so any number of threads may predict
// with one tree at once. Prediction itself never fails: unreadable or non-finite values count as missing.
// A tree loaded from outside is checked against the data's width once, before its first use
// (check_tree_features), so no routing path reads past a row.
#pragma once

#include "json/fwd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zandrel::core {

class FeatureMatrix;

// An owned value on the heap with value semantics (deep copy), for the recursive parts of a tree. Never
// empty except after being moved from: a default box holds a default value (a leaf, an axis split).
// Boxes of nodes copy and free their subtree with a loop (below), so a tree of any depth is safe to copy
// and to drop.
template <class T> class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& other);
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) *this = Box(other);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box();

    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    friend bool operator==(const Box& a, const Box& b) { return a.equals(b); }

private:
    bool equals(const Box& other) const;
    std::unique_ptr<T> p_;
};

template <class T> Box<T>::Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
template <class T> Box<T>::~Box() = default;
template <class T> bool Box<T>::equals(const Box& other) const {
    return *p_ == *other.p_;
}

enum class FuzzyKernel : std::uint8_t { Linear, Gaussian, Exponential, Bisquare, Epanechnikov, Tricube };

// Coefficient k belongs to feature features[k]; only the first min(#coefficients, #features) pairs count.
struct LinearLeafModel {
    double intercept = 0.0;
    std::vector<double> coefficients;
    std::vector<std::size_t> features;
    friend bool operator==(const LinearLeafModel&, const LinearLeafModel&) = default;
};

// ---- splits (variant order is the kind number)

namespace split {
struct Axis;
struct Diagonal2D;
struct Gaussian2D;
struct PeriodicInterval;
struct SparseSetContainsAny;
struct SparseListContainsAny;
struct Fuzzy;
} // namespace split

using Split = std::variant<split::Axis, split::Diagonal2D, split::Gaussian2D, split::PeriodicInterval,
                           split::SparseSetContainsAny, split::SparseListContainsAny, split::Fuzzy>;

namespace split {
struct Axis {
    std::size_t feature = 0;
    double threshold = 0.0;
    bool missing_goes_left = false;
    friend bool operator==(const Axis&, const Axis&) = default;
};
struct Diagonal2D {
    std::size_t x_feature = 0;
    std::size_t y_feature = 0;
    double normal_x = 0.0;
    double normal_y = 0.0;
    double threshold = 0.0;
    bool missing_goes_left = false;
    friend bool operator==(const Diagonal2D&, const Diagonal2D&) = default;
};
struct Gaussian2D {
    std::size_t x_feature = 0;
    std::size_t y_feature = 0;
    double center_x = 0.0;
    double center_y = 0.0;
    double radius = 0.0;
    bool missing_goes_left = false;
    friend bool operator==(const Gaussian2D&, const Gaussian2D&) = default;
};
struct PeriodicInterval {
    std::size_t feature = 0;
    double period = 0.0;
    double start = 0.0;
    double end = 0.0;
    bool missing_goes_left = false;
    friend bool operator==(const PeriodicInterval&, const PeriodicInterval&) = default;
};
// `feature` is a dense column holding an integer id.
struct SparseSetContainsAny {
    std::size_t feature = 0;
    std::vector<std::uint64_t> ids;
    bool missing_goes_left = false;
    friend bool operator==(const SparseSetContainsAny&, const SparseSetContainsAny&) = default;
};
// `sparse_feature` counts among the sparse-set columns, from 0.
struct SparseListContainsAny {
    std::size_t sparse_feature = 0;
    std::vector<std::uint64_t> ids;
    bool missing_goes_left = false;
    friend bool operator==(const SparseListContainsAny&, const SparseListContainsAny&) = default;
};
struct Fuzzy {
    Box<Split> base;
    double bandwidth = 0.0;
    FuzzyKernel kernel = FuzzyKernel::Linear;
    friend bool operator==(const Fuzzy&, const Fuzzy&) = default;
};

const json::RecordDesc& json_record(const Axis*);
const json::RecordDesc& json_record(const Diagonal2D*);
const json::RecordDesc& json_record(const Gaussian2D*);
const json::RecordDesc& json_record(const PeriodicInterval*);
const json::RecordDesc& json_record(const SparseSetContainsAny*);
const json::RecordDesc& json_record(const SparseListContainsAny*);
const json::RecordDesc& json_record(const Fuzzy*);
// Found through the variant's alternatives.
const json::EnumDesc& json_enum(const Split*);
} // namespace split

// ---- nodes (variant order is the artifact order)

namespace node {
struct Leaf;
struct LinearLeaf;
struct Branch;
} // namespace node

using Node = std::variant<node::Leaf, node::LinearLeaf, node::Branch>;

// Without recursion: a subtree's depth is only bounded by the rows of a fit.
template <> Box<Node>::Box(const Box& other);
template <> Box<Node>::~Box();
template <> bool Box<Node>::equals(const Box& other) const;

namespace node {
struct Leaf {
    double value = 0.0;
    double sample_weight_sum = 0.0;
    double training_loss = 0.0;
    friend bool operator==(const Leaf&, const Leaf&) = default;
};
struct LinearLeaf {
    LinearLeafModel model;
    double sample_weight_sum = 0.0;
    double training_loss = 0.0;
    friend bool operator==(const LinearLeaf&, const LinearLeaf&) = default;
};
// Owns its split and both children; a tree is a strict tree.
struct Branch {
    Split split;
    Box<Node> left;
    Box<Node> right;
    double gain = 0.0;
    double sample_weight_sum = 0.0;
    friend bool operator==(const Branch&, const Branch&) = default;
};

const json::RecordDesc& json_record(const Leaf*);
const json::RecordDesc& json_record(const LinearLeaf*);
const json::RecordDesc& json_record(const Branch*);
const json::EnumDesc& json_enum(const Node*);
} // namespace node

struct Tree {
    Node root;
    friend bool operator==(const Tree&, const Tree&) = default;
};

const json::RecordDesc& json_record(const LinearLeafModel*);
const json::EnumDesc& json_enum(const FuzzyKernel*);
const json::RecordDesc& json_record(const Tree*);

// An entry of the flat table of an axis-only tree. A leaf holds zeros in the first four fields; a branch
// holds value 0. No missing-value direction is carried.
struct FlatAxisNode {
    std::uint64_t feature = 0;
    double threshold = 0.0;
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    double value = 0.0;
    bool is_leaf = true;
    friend bool operator==(const FlatAxisNode&, const FlatAxisNode&) = default;
};

// ---- row forms

// Rows as the boosting engine receives them from arrays: row-major values with `cols` columns, and per
// sparse-set column its row offsets and ids (row r owns ids[offsets[r] .. offsets[r + 1])).
struct ArrayRows {
    std::size_t cols = 0;
    std::span<const double> values;
    std::span<const std::vector<std::size_t>> sparse_offsets;
    std::span<const std::vector<std::uint64_t>> sparse_ids;
};

// ---- routing

// Hard routing. A dense row carries no sparse-set columns.
bool goes_left(const Split& split, std::span<const double> row);
bool goes_left(const Split& split, const ArrayRows& rows, std::size_t row);
bool goes_left(const Split& split, const FeatureMatrix& matrix, std::size_t row);

// Signed distance to the split boundary, <= 0 on the left side; none when a needed value is missing or the
// kind has no margin.
std::optional<double> signed_margin(const Split& split, std::span<const double> row);
std::optional<double> signed_margin(const Split& split, const ArrayRows& rows, std::size_t row);

// (left weight, right weight): soft for a Fuzzy split near its boundary, (1, 0) or (0, 1) otherwise.
std::pair<double, double> fuzzy_routing_weights(const Split& split, std::span<const double> row);
std::pair<double, double> fuzzy_routing_weights(const Split& split, const ArrayRows& rows, std::size_t row);
std::pair<double, double> fuzzy_routing_weights(const Split& split, const FeatureMatrix& matrix,
                                                std::size_t row);

// Is x a whole non-negative number (-0 counts as 0) equal to one of the ids?
bool contains_id_value(std::span<const std::uint64_t> ids, double x);

// ---- prediction

double predict_dense_row(const Node& node, std::span<const double> row);
double predict_matrix_row(const Node& node, const ArrayRows& rows, std::size_t row);
double predict_dataset_row(const Node& node, const FeatureMatrix& matrix, std::size_t row);

// Every row of the matrix, in parallel over fixed blocks of rows. Checks the tree against the matrix first.
std::vector<double> predict_dataset(const Tree& tree, const FeatureMatrix& matrix);

// The linear model's output on a row; the intercept alone when a feature lies beyond the row.
double predict_linear(const LinearLeafModel& model, std::span<const double> row);

// Appends the subtree in pre-order; false (and the index of this node's entry) when the tree has a non-axis
// split or a linear leaf, in which case it has no flat form.
std::pair<bool, std::size_t> flatten_axis_tree(const Node& node, std::vector<FlatAxisNode>& flat);

bool contains_sparse_list_split(const Node& node);

// The depth-one prediction kernel: adds `left` or `right` to acc[i] for row first_row + i.
void accumulate_stump(std::span<double> acc, std::size_t first_row, std::span<const double> values,
                      std::size_t cols, const split::Axis& test, double left, double right);

// ---- checks for trees that come from outside

// The largest dense column any split or linear leaf of the subtree reads, or none.
std::optional<std::size_t> max_dense_feature(const Node& node);
// CoreError (invalid input) when a split or linear leaf reads a dense column at or beyond `cols`.
void check_tree_features(const Node& node, std::size_t cols);

// Depth of the deepest node (a lone leaf has depth 0).
std::size_t tree_depth(const Node& node);

// ---- JSON

// The nesting budget that model loaders pass to the reader. Tree levels do not count against it (nodes are
// read and written with a loop, so whatever a fit grows reads back); it bounds everything else.
inline constexpr int kTreeNestingBudget = 4096;

std::string to_json(const Tree& tree, json::Layout layout);
Tree tree_from_json(std::string_view text, int nesting_budget = kTreeNestingBudget);

} // namespace zandrel::core

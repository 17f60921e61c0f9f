// Feature contributions of a regressor by path-dependent TreeSHAP, with each node's training cover as the
// cover. Only constant leaves, hard axis splits and the identity transform can be explained this way.
//
// A child with zero cover is never entered on the cold side (nor on the hot side when the row's path
// through it carries no weight): every path weight below it is zero, so its contribution is exactly zero,
// while the unwinding formulas would divide zero by zero there. A branch whose own cover is zero while its
// children's covers are not (allowed within the sum tolerance) splits its fractions by the children's sum.
#include "core/booster/model/model.h"

#include "base/interrupt.h"
#include "core/booster/predict/predict_rows.h"
#include "core/error.h"
#include "core/tree/tree_shap.h"
#include "json/value.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {
namespace {

constexpr std::string_view kBadCover = "feature contributions require finite non-negative node cover";
constexpr std::string_view kBadLeafValue = "feature contributions require finite constant leaf values";
constexpr std::string_view kLinearLeaf =
    "feature contributions support constant leaves only; linear leaves need background-based SHAP";
constexpr std::string_view kNotAxis =
    "feature contributions support hard axis-aligned splits only; structured, periodic, sparse, and fuzzy "
    "routing need background-based SHAP";
constexpr std::string_view kNoChildCover = "feature contributions require positive child node cover";
constexpr std::string_view kCoverSum =
    "feature contributions require child node covers to sum to the parent cover";
constexpr std::string_view kNotIdentity = "feature contributions require an identity prediction transform; "
                                          "transformed-output models need background-based SHAP";

double cover_of(const Node& n) {
    return std::visit([](const auto& v) { return v.sample_weight_sum; }, n);
}

bool valid_cover(double c) {
    return std::isfinite(c) && c >= 0.0;
}

struct PathElement {
    std::int64_t feature;
    double zero_fraction;
    double one_fraction;
    double weight;
};

void extend_path(PathElement* path, std::size_t d, double z, double o, std::int64_t feature) {
    path[d] = {feature, z, o, d == 0 ? 1.0 : 0.0};
    const double dd = static_cast<double>(d + 1);
    for (std::size_t k = d; k-- > 0;) {
        path[k + 1].weight += o * path[k].weight * static_cast<double>(k + 1) / dd;
        path[k].weight = z * path[k].weight * static_cast<double>(d - k) / dd;
    }
}

void unwind_path(PathElement* path, std::size_t d, std::size_t k) {
    const double o = path[k].one_fraction;
    const double z = path[k].zero_fraction;
    const double dd = static_cast<double>(d + 1);
    if (o != 0.0) {
        double carry = path[d].weight;
        for (std::size_t m = d; m-- > 0;) {
            const double old = path[m].weight;
            path[m].weight = carry * dd / (static_cast<double>(m + 1) * o);
            carry = old - path[m].weight * z * static_cast<double>(d - m) / dd;
        }
    } else {
        for (std::size_t m = d; m-- > 0;)
            path[m].weight = path[m].weight * dd / (z * static_cast<double>(d - m));
    }
    for (std::size_t m = k; m < d; ++m) {
        path[m].feature = path[m + 1].feature;
        path[m].zero_fraction = path[m + 1].zero_fraction;
        path[m].one_fraction = path[m + 1].one_fraction;
    }
}

double unwound_path_sum(const PathElement* path, std::size_t d, std::size_t k) {
    const double o = path[k].one_fraction;
    const double z = path[k].zero_fraction;
    double total = 0.0;
    if (o != 0.0) {
        double carry = path[d].weight;
        for (std::size_t m = d; m-- > 0;) {
            const double q = carry / (static_cast<double>(m + 1) * o);
            total += q;
            carry = path[m].weight - q * z * static_cast<double>(d - m);
        }
    } else {
        for (std::size_t m = d; m-- > 0;)
            total += path[m].weight / (z * static_cast<double>(d - m));
    }
    return total * static_cast<double>(d + 1);
}

// Explains one row through one tree into phi, depth first with a stack of its own (hot child before cold,
// as the recursive form visits them). A node's path copy follows its parent's: the parent's path at `parent`
// holds d + 1 elements and stays untouched while the node's subtree is explained.
void tree_shap(const Node& root, std::span<const double> row, std::vector<double>& phi, PathElement* paths) {
    struct Visit {
        const Node* n;
        std::size_t d;
        const PathElement* parent;
        double z, o;
        std::int64_t feature;
    };
    std::vector<Visit> todo{{&root, 0, paths, 1.0, 1.0, -1}};
    while (!todo.empty()) {
        auto [np, d, parent, z, o, feature] = todo.back();
        todo.pop_back();
        const Node& n = *np;
        PathElement* path = const_cast<PathElement*>(parent) + d + 1;
        std::copy(parent, parent + d + 1, path);
        extend_path(path, d, z, o, feature);

        if (const auto* leaf = std::get_if<node::Leaf>(&n)) {
            for (std::size_t k = 1; k <= d; ++k) {
                const double w = unwound_path_sum(path, d, k);
                phi[static_cast<std::size_t>(path[k].feature)] +=
                    w * (path[k].one_fraction - path[k].zero_fraction) * leaf->value;
            }
            continue;
        }
        if (std::holds_alternative<node::LinearLeaf>(n)) raise_invalid_input(kLinearLeaf);
        const auto& branch = std::get<node::Branch>(n);
        const auto* axis = std::get_if<split::Axis>(&branch.split);
        if (axis == nullptr) raise_invalid_input(kNotAxis);
        const std::size_t f = axis->feature;
        if (f >= row.size())
            raise_invalid_input("tree split feature " + std::to_string(f) + " exceeds the prediction width");
        const double x = row[f];
        const bool hot_left = std::isnan(x) ? axis->missing_goes_left : x <= axis->threshold;
        const Node& hot = hot_left ? *branch.left : *branch.right;
        const Node& cold = hot_left ? *branch.right : *branch.left;
        const double hot_cover = cover_of(hot);
        const double cold_cover = cover_of(cold);
        if (!valid_cover(hot_cover) || !valid_cover(cold_cover)) raise_invalid_input(kBadCover);

        double incoming_zero = 1.0;
        double incoming_one = 1.0;
        for (std::size_t k = 0; k <= d; ++k)
            if (path[k].feature == static_cast<std::int64_t>(f)) {
                incoming_zero = path[k].zero_fraction;
                incoming_one = path[k].one_fraction;
                unwind_path(path, d, k);
                d -= 1;
                break;
            }

        const double c = branch.sample_weight_sum > 0.0 ? branch.sample_weight_sum : hot_cover + cold_cover;
        const auto feature_id = static_cast<std::int64_t>(f);
        const double hot_zero = hot_cover / c * incoming_zero;
        const double cold_zero = cold_cover / c * incoming_zero;
        if (cold_zero != 0.0) todo.push_back({&cold, d + 1, path, cold_zero, 0.0, feature_id});
        if (hot_zero != 0.0 || incoming_one != 0.0)
            todo.push_back({&hot, d + 1, path, hot_zero, incoming_one, feature_id});
    }
}

// The cover-weighted mean of the leaves. Checks run in pre-order (left before right), so the first fault
// met is the one reported; values combine on the way back up.
double expected_value(const Node& root) {
    struct Frame {
        const node::Branch* branch;
        double cl, cr, g;
        bool right_done;
        double left;
    };
    std::vector<Frame> frames;
    const Node* at = &root;
    for (;;) {
        while (const auto* branch = std::get_if<node::Branch>(at)) {
            if (!std::holds_alternative<split::Axis>(branch->split)) raise_invalid_input(kNotAxis);
            const double c = branch->sample_weight_sum;
            const double cl = cover_of(*branch->left);
            const double cr = cover_of(*branch->right);
            if (!valid_cover(c) || !valid_cover(cl) || !valid_cover(cr)) raise_invalid_input(kBadCover);
            const double g = cl + cr;
            if (g <= 0.0) raise_invalid_input(kNoChildCover);
            if (std::abs(g - c) > std::max({std::abs(c), g, 1.0}) * 1e-9) raise_invalid_input(kCoverSum);
            frames.push_back({branch, cl, cr, g, false, 0.0});
            at = &*branch->left;
        }
        if (std::holds_alternative<node::LinearLeaf>(*at)) raise_invalid_input(kLinearLeaf);
        const auto& leaf = std::get<node::Leaf>(*at);
        if (!valid_cover(leaf.sample_weight_sum)) raise_invalid_input(kBadCover);
        if (!std::isfinite(leaf.value)) raise_invalid_input(kBadLeafValue);
        double result = leaf.value;
        for (;;) {
            if (frames.empty()) return result;
            Frame& f = frames.back();
            if (!f.right_done) {
                f.left = result;
                f.right_done = true;
                at = &*f.branch->right;
                break;
            }
            result = (f.cr * result + f.cl * f.left) / f.g;
            frames.pop_back();
        }
    }
}

// The first axis feature at or beyond the width, in pre-order; every row's walk visits every node. Returns
// the tree's node count.
std::size_t check_split_width(const Node& root, std::size_t cols) {
    std::size_t nodes = 0;
    std::vector<const Node*> todo{&root};
    while (!todo.empty()) {
        ++nodes;
        const auto* branch = std::get_if<node::Branch>(todo.back());
        todo.pop_back();
        if (branch == nullptr) continue;
        if (const auto* axis = std::get_if<split::Axis>(&branch->split); axis && axis->feature >= cols)
            raise_invalid_input("tree split feature " + std::to_string(axis->feature) +
                                " exceeds the prediction width");
        todo.push_back(&*branch->right);
        todo.push_back(&*branch->left);
    }
    return nodes;
}

} // namespace

double tree_expected_value(const Tree& tree) {
    return expected_value(tree.root);
}

double Model::feature_contribution_base_value() const {
    if (prediction_transform != PredictionTransform::Identity) raise_invalid_input(kNotIdentity);
    std::vector<double> expected;
    expected.reserve(trees.size());
    for (const Tree& t : trees) {
        check_interrupt(); // a tree at a time: each walks all its nodes
        expected.push_back(tree_expected_value(t));
    }
    double base = init_prediction;
    for (double e : expected)
        base += e * learning_rate;
    return base;
}

std::vector<double> Model::predict_feature_contributions_arrays(std::size_t rows, std::size_t cols,
                                                                std::span<const double> values) const {
    validate_dense_prediction_arrays(rows, cols, values);
    const double base = feature_contribution_base_value();
    std::size_t deepest = 0;
    // A row's explanation by one tree extends and unwinds a path of up to its depth at every node.
    std::vector<std::uint64_t> work;
    work.reserve(trees.size());
    for (const Tree& t : trees) {
        check_interrupt();
        const std::size_t nodes = check_split_width(t.root, cols);
        const std::size_t depth = tree_depth(t.root);
        work.push_back(nodes * (depth + 1));
        deepest = std::max(deepest, depth);
    }
    const std::size_t f_count = feature_count;
    const std::size_t width = f_count + 1;
    // Room for one path copy per level: level d holds d + 1 elements after its parent's.
    const std::size_t maxd = deepest + 2;
    const std::size_t path_room = maxd * (maxd + 1) / 2 + maxd;
    std::vector<double> out = filled_vector(rows * width, 0.0);
    for_row_blocks(rows, 64, [&](std::size_t begin, std::size_t end) {
        std::vector<PathElement> paths(path_room);
        std::vector<double> phi(f_count);
        InterruptBudget budget;
        for (std::size_t r = begin; r < end; ++r) {
            std::span<const double> row = values.subspan(r * cols, cols);
            double* acc = out.data() + r * width;
            for (std::size_t k = 0; k < trees.size(); ++k) {
                const Tree& t = trees[k];
                budget.spend(work[k] + f_count);
                std::fill(phi.begin(), phi.end(), 0.0);
                tree_shap(t.root, row, phi, paths.data());
                for (std::size_t j = 0; j < f_count; ++j)
                    acc[j] = phi[j] * learning_rate + acc[j];
            }
            acc[f_count] = base;
        }
    });
    return out;
}

json::Value Model::tree_shap_ensemble() const {
    if (prediction_transform != PredictionTransform::Identity)
        raise_invalid_input("TreeSHAP export requires an identity prediction transform");
    json::Value::Array exported;
    exported.reserve(trees.size());
    for (const Tree& t : trees) {
        check_interrupt();
        exported.push_back(to_tree_shap_json(t, learning_rate));
    }
    return json::Value::sorted({{"trees", json::Value(std::move(exported))},
                                {"base_offset", json::Value::f64(init_prediction)},
                                {"tree_output", json::Value("raw_value")}});
}

} // namespace zandrel::core

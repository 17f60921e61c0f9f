#include "core/tree/tree_shap.h"

#include "core/error.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace zandrel::core {

namespace {

constexpr std::string_view kNotExportable =
    "TreeSHAP feature export requires axis-aligned splits and constant leaves";

struct ShapArrays {
    std::vector<std::int64_t> children_left, children_right, children_default, features;
    std::vector<double> thresholds, values, node_sample_weight;
};

std::int64_t export_node(const Node& node, ShapArrays& a, double scale) {
    auto i = static_cast<std::int64_t>(a.children_left.size());
    a.children_left.push_back(-1);
    a.children_right.push_back(-1);
    a.children_default.push_back(-1);
    a.features.push_back(-1);
    a.thresholds.push_back(0.0);
    a.values.push_back(0.0);
    if (const auto* leaf = std::get_if<node::Leaf>(&node)) {
        a.values[i] = scale * leaf->value;
        a.node_sample_weight.push_back(leaf->sample_weight_sum);
        return i;
    }
    const auto* branch = std::get_if<node::Branch>(&node);
    const auto* axis = branch != nullptr ? std::get_if<split::Axis>(&branch->split) : nullptr;
    if (axis == nullptr) raise_invalid_input(kNotExportable);
    a.features[i] = static_cast<std::int64_t>(axis->feature);
    a.thresholds[i] = axis->threshold;
    a.node_sample_weight.push_back(branch->sample_weight_sum);
    std::int64_t l = export_node(*branch->left, a, scale);
    std::int64_t r = export_node(*branch->right, a, scale);
    a.children_left[i] = l;
    a.children_right[i] = r;
    a.children_default[i] = axis->missing_goes_left ? l : r;
    return i;
}

json::Value ints(const std::vector<std::int64_t>& v) {
    json::Value::Array out;
    out.reserve(v.size());
    for (std::int64_t x : v)
        out.push_back(json::Value::i64(x));
    return out;
}

json::Value floats(const std::vector<double>& v) {
    json::Value::Array out;
    out.reserve(v.size());
    for (double x : v)
        out.push_back(json::Value::f64(x));
    return out;
}

} // namespace

json::Value to_tree_shap_json(const Tree& tree, double scale) {
    ShapArrays a;
    export_node(tree.root, a, scale);
    json::Value::Array values;
    values.reserve(a.values.size());
    for (double v : a.values)
        values.push_back(json::Value::Array{json::Value::f64(v)});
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

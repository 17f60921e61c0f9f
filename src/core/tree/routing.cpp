// Row routing and prediction over the three row forms. Each form is a small view with the same two questions
// (the value of a dense feature, the ids of a sparse-set column); the routing rules are written once over
// them.
#include "core/data/matrix.h"
#include "core/tree/flat_tree.h"
#include "core/tree/tree.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zandrel::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A plain row of values; a feature beyond it is missing.
struct DenseView {
    std::span<const double> row;
    std::optional<double> value(std::size_t f) const {
        if (f >= row.size() || !std::isfinite(row[f])) return std::nullopt;
        return row[f];
    }
    std::span<const double> dense() const { return row; }
};

struct ArrayView {
    const ArrayRows& rows;
    std::size_t r;
    std::optional<double> value(std::size_t f) const {
        if (f >= rows.cols) return std::nullopt;
        std::size_t at = r * rows.cols + f;
        if (at >= rows.values.size() || !std::isfinite(rows.values[at])) return std::nullopt;
        return rows.values[at];
    }
    // The part of the row that lies inside the values (all of it for well-formed input).
    std::span<const double> dense() const {
        std::size_t begin = std::min(r * rows.cols, rows.values.size());
        return rows.values.subspan(begin, std::min(rows.cols, rows.values.size() - begin));
    }
};

// The row's own span: a matrix row is contiguous and always finite, so no copy is needed to read it as a
// dense row. Reads beyond the row count as missing (a checked tree never makes them).
struct MatrixView {
    const FeatureMatrix& m;
    std::size_t r;
    std::optional<double> value(std::size_t f) const {
        if (f >= m.cols() || r >= m.rows()) return std::nullopt;
        return m.at(r, f);
    }
    std::span<const double> dense() const {
        if (r >= m.rows()) return {};
        return m.row(r);
    }
};

// Reduces into [0, |period|): the remainder with the dividend's sign, shifted up when negative.
double reduce(double x, double period) {
    double r = std::fmod(x, period);
    return r < 0.0 ? r + std::fabs(period) : r;
}

bool periodic_valid(const split::PeriodicInterval& s) {
    return std::isfinite(s.period) && s.period > 0.0;
}

bool inside(double v, double s, double e) {
    return e >= s ? (s <= v && v <= e) : (v >= s || v <= e);
}

bool periodic_left(const split::PeriodicInterval& s, double x) {
    if (!periodic_valid(s)) return false;
    return inside(reduce(x, s.period), reduce(s.start, s.period), reduce(s.end, s.period));
}

bool lists_share(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    if (std::is_sorted(a.begin(), a.end()) && std::is_sorted(b.begin(), b.end())) {
        std::size_t i = 0, j = 0;
        while (i < a.size() && j < b.size()) {
            if (a[i] == b[j]) return true;
            if (a[i] < b[j])
                ++i;
            else
                ++j;
        }
        return false;
    }
    // scan the shorter list's elements in the longer one
    std::span<const std::uint64_t> few = b.size() < a.size() ? b : a;
    std::span<const std::uint64_t> many = b.size() < a.size() ? a : b;
    for (std::uint64_t id : few)
        if (std::find(many.begin(), many.end(), id) != many.end()) return true;
    return false;
}

// The sparse-set routing of each form.
bool sparse_list_left(const split::SparseListContainsAny& s, const DenseView&) {
    return s.missing_goes_left;
}
bool sparse_list_left(const split::SparseListContainsAny& s, const ArrayView& v) {
    if (s.ids.empty()) return s.missing_goes_left;
    const ArrayRows& rows = v.rows;
    std::size_t c = s.sparse_feature;
    if (c >= rows.sparse_offsets.size() || c >= rows.sparse_ids.size()) return false;
    const std::vector<std::size_t>& offsets = rows.sparse_offsets[c];
    const std::vector<std::uint64_t>& ids = rows.sparse_ids[c];
    if (offsets.size() < v.r + 2) return false;
    std::size_t begin = offsets[v.r], end = offsets[v.r + 1];
    // offsets beyond the ids or running backwards hold no readable ids
    if (begin >= end || end > ids.size()) return false;
    return lists_share(std::span<const std::uint64_t>(ids).subspan(begin, end - begin), s.ids);
}
bool sparse_list_left(const split::SparseListContainsAny& s, const MatrixView& v) {
    if (s.ids.empty()) return s.missing_goes_left;
    if (s.sparse_feature >= v.m.sparse_sets().size()) return false;
    return FeatureMatrix::sparse_set_contains_any(v.m.sparse_sets()[s.sparse_feature], v.r, s.ids);
}

template <class View> bool left_of(const Split& split, const View& v) {
    switch (split.index()) {
    case 0: {
        const auto& s = std::get<split::Axis>(split);
        auto x = v.value(s.feature);
        return x ? *x <= s.threshold : s.missing_goes_left;
    }
    case 1: {
        const auto& s = std::get<split::Diagonal2D>(split);
        auto x = v.value(s.x_feature), y = v.value(s.y_feature);
        if (!x || !y) return s.missing_goes_left;
        return *y * s.normal_y + *x * s.normal_x <= s.threshold;
    }
    case 2: {
        const auto& s = std::get<split::Gaussian2D>(split);
        auto x = v.value(s.x_feature), y = v.value(s.y_feature);
        if (!x || !y) return s.missing_goes_left;
        double dy = *y - s.center_y, dx = *x - s.center_x;
        return std::sqrt(dy * dy + dx * dx) <= s.radius;
    }
    case 3: {
        const auto& s = std::get<split::PeriodicInterval>(split);
        auto x = v.value(s.feature);
        return x ? periodic_left(s, *x) : s.missing_goes_left;
    }
    case 4: {
        const auto& s = std::get<split::SparseSetContainsAny>(split);
        auto x = v.value(s.feature);
        return x ? contains_id_value(s.ids, *x) : s.missing_goes_left;
    }
    case 5:
        return sparse_list_left(std::get<split::SparseListContainsAny>(split), v);
    default:
        return left_of(*std::get<split::Fuzzy>(split).base, v);
    }
}

template <class View> std::optional<double> margin_of(const Split& split, const View& v) {
    switch (split.index()) {
    case 0: {
        const auto& s = std::get<split::Axis>(split);
        auto x = v.value(s.feature);
        if (!x) return std::nullopt;
        return *x - s.threshold;
    }
    case 1: {
        const auto& s = std::get<split::Diagonal2D>(split);
        auto x = v.value(s.x_feature), y = v.value(s.y_feature);
        if (!x || !y) return std::nullopt;
        return (*y * s.normal_y + *x * s.normal_x) - s.threshold;
    }
    case 2: {
        const auto& s = std::get<split::Gaussian2D>(split);
        auto x = v.value(s.x_feature), y = v.value(s.y_feature);
        if (!x || !y) return std::nullopt;
        double dy = *y - s.center_y, dx = *x - s.center_x;
        return std::sqrt(dy * dy + dx * dx) - s.radius;
    }
    case 3: {
        const auto& s = std::get<split::PeriodicInterval>(split);
        auto x = v.value(s.feature);
        if (!x) return std::nullopt;
        if (!periodic_valid(s)) return kNaN;
        // reduced twice: a tiny negative value reduces to exactly |period| the first time
        double p = s.period, ap = std::fabs(p);
        double val = reduce(reduce(*x, p), p), st = reduce(reduce(s.start, p), p),
               en = reduce(reduce(s.end, p), p);
        auto cyclic = [ap](double a, double b) {
            double d = std::fabs(a - b);
            return std::min(d, ap - d);
        };
        double d = std::min(cyclic(val, st), cyclic(val, en));
        return inside(val, st, en) ? -d : d;
    }
    default:
        return std::nullopt;
    }
}

double kernel_value(FuzzyKernel kernel, double t) {
    double u = std::fabs(t);
    switch (kernel) {
    case FuzzyKernel::Linear:
        return 1.0 - u;
    case FuzzyKernel::Gaussian: {
        double z = 2.5 * u;
        return std::exp(-0.5 * z * z);
    }
    case FuzzyKernel::Exponential:
        return std::exp(-3.0 * u);
    case FuzzyKernel::Bisquare: {
        double a = 1.0 - t * t;
        return a * a;
    }
    case FuzzyKernel::Epanechnikov:
        return 1.0 - t * t;
    case FuzzyKernel::Tricube: {
        double a = 1.0 - u * u * u;
        return a * a * a;
    }
    }
    return 0.0;
}

std::pair<double, double> hard_pair(bool left) {
    return left ? std::pair{1.0, 0.0} : std::pair{0.0, 1.0};
}

// The margin of a fuzzy base on each form: in place for dense and array rows; on the row's own span for a
// matrix row (the same values a copy would hold); none for a list-valued sparse base there.
std::optional<double> fuzzy_margin(const Split& base, const DenseView& v) {
    return margin_of(base, v);
}
std::optional<double> fuzzy_margin(const Split& base, const ArrayView& v) {
    return margin_of(base, v);
}
std::optional<double> fuzzy_margin(const Split& base, const MatrixView& v) {
    if (std::holds_alternative<split::SparseListContainsAny>(base)) return std::nullopt;
    return margin_of(base, DenseView{v.dense()});
}

template <class View> std::pair<double, double> weights_of(const Split& split, const View& v) {
    const auto* fuzzy = std::get_if<split::Fuzzy>(&split);
    if (fuzzy == nullptr) return hard_pair(left_of(split, v));
    const Split& base = *fuzzy->base;
    std::optional<double> m = fuzzy_margin(base, v);
    if (!m) return hard_pair(left_of(base, v));
    double h = fuzzy->bandwidth;
    // A NaN margin (a periodic base with an unusable period) takes the hard side of a NaN: right.
    if (!(std::isfinite(h) && h > 0.0) || std::fabs(*m) >= h || std::isnan(*m)) return hard_pair(*m <= 0.0);
    double t = std::clamp(*m / h, -1.0, 1.0);
    double c = std::clamp(kernel_value(fuzzy->kernel, t), 0.0, 1.0);
    double side = *m <= 0.0 ? 1.0 : 0.0;
    double left = 0.5 * c + (1.0 - c) * side;
    return {left, 1.0 - left};
}

// A one-sided weight pair is exactly (1, 0) or (0, 1), and 1 x a value is that value, so a hard or
// saturated split just walks on; only a branch that sends the row both ways keeps a frame, on a stack of its
// own, so any depth is walked without recursion. Sums are formed as wr * right + wl * left.
template <class View> double predict_view(const Node& node, const View& v) {
    struct Frame {
        const node::Branch* branch;
        double wl, wr;
        bool right_done; // false: the left value is being computed; true: the right one
        double left;
    };
    std::vector<Frame> frames;
    const Node* at = &node;
    for (;;) {
        while (const auto* b = std::get_if<node::Branch>(at)) {
            auto [wl, wr] = weights_of(b->split, v);
            // a child of weight exactly 0 is not visited
            if (wl == 0.0) {
                at = &*b->right;
            } else if (wr == 0.0) {
                at = &*b->left;
            } else {
                frames.push_back({b, wl, wr, false, 0.0});
                at = &*b->left;
            }
        }
        double result = at->index() == 0 ? std::get<node::Leaf>(*at).value
                                         : predict_linear(std::get<node::LinearLeaf>(*at).model, v.dense());
        for (;;) {
            if (frames.empty()) return result;
            Frame& f = frames.back();
            if (!f.right_done) {
                f.left = result;
                f.right_done = true;
                at = &*f.branch->right;
                break;
            }
            result = f.wr * result + f.wl * f.left;
            frames.pop_back();
        }
    }
}

} // namespace

bool contains_id_value(std::span<const std::uint64_t> ids, double x) {
    if (!std::isfinite(x) || x < 0.0) return false;
    // saturating conversion; the round trip fails for fractions and for values beyond 2^64
    constexpr double kTop = 18446744073709551616.0; // 2^64
    std::uint64_t id = x >= kTop ? UINT64_MAX : static_cast<std::uint64_t>(x);
    if (static_cast<double>(id) != x) return false;
    if (!std::is_sorted(ids.begin(), ids.end())) return std::find(ids.begin(), ids.end(), id) != ids.end();
    return std::binary_search(ids.begin(), ids.end(), id);
}

bool goes_left(const Split& split, std::span<const double> row) {
    return left_of(split, DenseView{row});
}
bool goes_left(const Split& split, const ArrayRows& rows, std::size_t row) {
    return left_of(split, ArrayView{rows, row});
}
bool goes_left(const Split& split, const FeatureMatrix& matrix, std::size_t row) {
    return left_of(split, MatrixView{matrix, row});
}

std::optional<double> signed_margin(const Split& split, std::span<const double> row) {
    return margin_of(split, DenseView{row});
}
std::optional<double> signed_margin(const Split& split, const ArrayRows& rows, std::size_t row) {
    return margin_of(split, ArrayView{rows, row});
}

std::pair<double, double> fuzzy_routing_weights(const Split& split, std::span<const double> row) {
    return weights_of(split, DenseView{row});
}
std::pair<double, double> fuzzy_routing_weights(const Split& split, const ArrayRows& rows, std::size_t row) {
    return weights_of(split, ArrayView{rows, row});
}
std::pair<double, double> fuzzy_routing_weights(const Split& split, const FeatureMatrix& matrix,
                                                std::size_t row) {
    return weights_of(split, MatrixView{matrix, row});
}

double predict_linear(const LinearLeafModel& model, std::span<const double> row) {
    std::size_t n = std::min(model.coefficients.size(), model.features.size());
    for (std::size_t k = 0; k < n; ++k)
        if (model.features[k] >= row.size()) return model.intercept;
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        sum += model.coefficients[k] * row[model.features[k]];
    return model.intercept + sum;
}

double predict_dense_row(const Node& node, std::span<const double> row) {
    return predict_view(node, DenseView{row});
}
double predict_matrix_row(const Node& node, const ArrayRows& rows, std::size_t row) {
    return predict_view(node, ArrayView{rows, row});
}
double predict_dataset_row(const Node& node, const FeatureMatrix& matrix, std::size_t row) {
    return predict_view(node, MatrixView{matrix, row});
}

// ---- the flat form

FlatTree::FlatTree(const Tree& tree) {
    struct Pending {
        const Node* node;
        std::size_t parent; // the branch whose right child this is, or npos
    };
    constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::vector<Pending> todo{{&tree.root, npos}};
    while (!todo.empty()) {
        Pending p = todo.back();
        todo.pop_back();
        std::size_t i = step_.size();
        if (p.parent != npos) right_[p.parent] = i;
        Step step = Step::Recursive;
        std::size_t feature = 0;
        double value = 0.0;
        bool missing_left = false;
        if (const auto* leaf = std::get_if<node::Leaf>(p.node)) {
            step = Step::Leaf;
            value = leaf->value;
        } else if (const auto* b = std::get_if<node::Branch>(p.node)) {
            if (const auto* a = std::get_if<split::Axis>(&b->split)) {
                step = Step::Axis;
                feature = a->feature;
                value = a->threshold;
                missing_left = a->missing_goes_left;
            } else if (!std::holds_alternative<split::Fuzzy>(b->split)) {
                step = Step::Hard;
            }
            if (step != Step::Recursive) {
                todo.push_back({&*b->right, i});
                todo.push_back({&*b->left, npos});
            }
        }
        step_.push_back(step);
        feature_.push_back(feature);
        value_.push_back(value);
        right_.push_back(0);
        missing_left_.push_back(missing_left ? 1 : 0);
        node_.push_back(p.node);
    }
}

// A hard split's weights are (1, 0) or (0, 1), and the recursive predictor returns 1 x the visited child,
// which is that child's value exactly; so walking on is the same computation.
template <class View> double FlatTree::walk(const View& v) const {
    std::size_t i = 0;
    for (;;) {
        switch (step_[i]) {
        case Step::Leaf:
            return value_[i];
        case Step::Axis: {
            std::optional<double> x = v.value(feature_[i]);
            bool left = x ? *x <= value_[i] : missing_left_[i] != 0;
            i = left ? i + 1 : right_[i];
            break;
        }
        case Step::Hard:
            i = left_of(std::get<node::Branch>(*node_[i]).split, v) ? i + 1 : right_[i];
            break;
        case Step::Recursive:
            return predict_view(*node_[i], v);
        }
    }
}

double FlatTree::predict(std::span<const double> row) const {
    return walk(DenseView{row});
}
double FlatTree::predict(const ArrayRows& rows, std::size_t row) const {
    return walk(ArrayView{rows, row});
}
double FlatTree::predict(const FeatureMatrix& matrix, std::size_t row) const {
    return walk(MatrixView{matrix, row});
}

} // namespace zandrel::core

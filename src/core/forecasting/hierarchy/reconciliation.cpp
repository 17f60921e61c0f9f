#include "core/forecasting/hierarchy/reconciliation.h"

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "core/utilities/text.h"
#include "json/writer.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace zandrel::core {

namespace {

std::string fmt(std::size_t v) {
    return std::to_string(v);
}

// Products of sizes that may overflow count as large.
bool at_least(std::size_t a, std::size_t b, std::size_t c, std::size_t threshold) {
    if (a == 0 || b == 0 || c == 0) return false;
    if (a > std::numeric_limits<std::size_t>::max() / b) return true;
    const std::size_t ab = a * b;
    if (ab > std::numeric_limits<std::size_t>::max() / c) return true;
    return ab * c >= threshold;
}

constexpr std::size_t kOffloadThreshold = 16384;

// Cells of an a × b block of T, refused as MemoryError before anything is allocated when too many.
template <class T> std::size_t cells(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a)
        throw AllocationError("cannot allocate a " + std::to_string(a) + " by " + std::to_string(b) +
                              " block");
    return checked_allocation_count<T>(a * b);
}

// The dense operation; its failure is reported with its own text.
std::vector<float> run_dense(const accelerator::BackendSelection& selection, const std::vector<float>& inputs,
                             std::size_t rows, std::size_t width, const std::vector<float>& weights,
                             std::size_t out) {
    const std::vector<float> bias(out, 0.0f);
    try {
        return accelerator::dense_layer(
            selection, accelerator::RowSet<float>::rectangular(inputs, rows, width), weights, bias);
    } catch (const CoreError&) {
        throw;
    } catch (const zandrel::Error& e) {
        raise_invalid_input(e.what());
    }
}

} // namespace

// ---- hierarchy

Hierarchy Hierarchy::from_nodes(std::vector<HierarchyEntry> entries) {
    if (entries.empty()) raise_invalid_input("hierarchy must contain at least one node");
    const std::size_t n = entries.size();
    std::map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < n; ++i) {
        if (trim_unicode_whitespace(entries[i].id).empty())
            raise_invalid_input("hierarchy node ids must be non-empty");
        if (!index.emplace(entries[i].id, i).second)
            raise_invalid_input("duplicate hierarchy node id '" + entries[i].id + "'");
    }
    Hierarchy h;
    h.parents_.assign(n, std::nullopt);
    h.children_.assign(n, {});
    std::size_t root_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!entries[i].parent) {
            ++root_count;
            continue;
        }
        const auto found = index.find(*entries[i].parent);
        if (found == index.end())
            raise_invalid_input("hierarchy parent '" + *entries[i].parent + "' for node '" + entries[i].id +
                                "' is missing");
        if (found->second == i)
            raise_invalid_input("hierarchy node '" + entries[i].id + "' cannot be its own parent");
        h.parents_[i] = found->second;
        h.children_[found->second].push_back(i);
    }
    if (root_count == 0) raise_invalid_input("hierarchy must contain at least one root");

    // Iterative depth-first visit: on-path and finished flags per node.
    {
        std::vector<std::uint8_t> state(n, 0); // 0 new, 1 on path, 2 finished
        std::vector<std::pair<std::size_t, std::size_t>> stack;
        for (std::size_t start = 0; start < n; ++start) {
            if (state[start] == 2) continue;
            state[start] = 1;
            stack.emplace_back(start, 0);
            while (!stack.empty()) {
                auto& [node, next] = stack.back();
                if (next < h.children_[node].size()) {
                    const std::size_t child = h.children_[node][next++];
                    if (state[child] == 2) continue;
                    if (state[child] == 1) raise_invalid_input("hierarchy must be acyclic");
                    state[child] = 1;
                    stack.emplace_back(child, 0);
                } else {
                    state[node] = 2;
                    stack.pop_back();
                }
            }
        }
    }

    h.columns_.assign(n, std::nullopt);
    for (std::size_t i = 0; i < n; ++i)
        if (h.children_[i].empty()) {
            h.columns_[i] = h.leaves_.size();
            h.leaves_.push_back(i);
        }
    // Leaf columns of each subtree, gathered bottom-up: a node's columns are its children's, merged.
    h.rows_.assign(n, {});
    std::vector<std::size_t> order; // post-order
    {
        std::vector<std::pair<std::size_t, std::size_t>> stack;
        std::vector<std::uint8_t> done(n, 0);
        for (std::size_t r = 0; r < n; ++r) {
            if (h.parents_[r]) continue;
            stack.emplace_back(r, 0);
            while (!stack.empty()) {
                auto& [node, next] = stack.back();
                if (next < h.children_[node].size()) {
                    stack.emplace_back(h.children_[node][next++], 0);
                } else {
                    order.push_back(node);
                    stack.pop_back();
                }
            }
        }
    }
    // A deep comb holds many entries per leaf: their total is checked before any row is filled.
    {
        std::vector<std::size_t> below(n, 0);
        unsigned long long total = 0;
        for (const std::size_t node : order) {
            if (h.columns_[node]) below[node] = 1;
            if (h.parents_[node]) below[*h.parents_[node]] += below[node];
            total += below[node];
        }
        checked_allocation_count<SummingEntry>(total);
    }
    std::size_t visited = 0;
    for (const std::size_t node : order) {
        if ((++visited & 4095) == 0) check_interrupt();
        auto& row = h.rows_[node];
        if (h.columns_[node]) {
            row.push_back({*h.columns_[node], 1.0});
            continue;
        }
        std::vector<std::size_t> cols;
        for (const std::size_t child : h.children_[node])
            for (const auto& e : h.rows_[child])
                cols.push_back(e.column);
        std::sort(cols.begin(), cols.end());
        row.reserve(cols.size());
        for (const std::size_t c : cols)
            row.push_back({c, 1.0});
    }
    h.nodes_ = std::move(entries);
    return h;
}

std::optional<std::size_t> Hierarchy::leaf_column(std::size_t node) const {
    return columns_[node];
}

std::vector<std::size_t> Hierarchy::roots() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < parents_.size(); ++i)
        if (!parents_[i]) out.push_back(i);
    return out;
}

std::vector<std::size_t> Hierarchy::nodes_at_depth(std::uint64_t level) const {
    // Depths from the roots down, so a deep chain costs one pass.
    const std::size_t n = parents_.size();
    std::vector<std::uint64_t> depth(n, 0);
    std::vector<std::size_t> stack = roots();
    while (!stack.empty()) {
        const std::size_t node = stack.back();
        stack.pop_back();
        for (const std::size_t child : children_[node]) {
            depth[child] = depth[node] + 1;
            stack.push_back(child);
        }
    }
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i)
        if (depth[i] == level) out.push_back(i);
    return out;
}

std::vector<double> Hierarchy::aggregate_bottom(std::span<const double> values) const {
    if (values.size() != leaves_.size())
        raise_invalid_input("expected " + fmt(leaves_.size()) + " bottom values, got " + fmt(values.size()));
    for (const double v : values)
        if (!std::isfinite(v)) raise_invalid_input("bottom values must be finite");
    std::vector<double> out(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        double sum = -0.0;
        for (const auto& e : rows_[i])
            sum += e.weight * values[e.column];
        out[i] = sum;
    }
    return out;
}

// ---- reconciliation

void dense_product_column(std::span<const double> m, std::size_t n, const ForecastRows& b, std::size_t c,
                          std::size_t begin, std::size_t end, std::span<double> out) noexcept {
    for (std::size_t r = begin; r < end; ++r) {
        double s = -0.0;
        for (std::size_t k = 0; k < n; ++k)
            s += m[r * n + k] * b[k][c];
        out[r - begin] = s;
    }
}

void validate_forecast_rows(const ForecastRows& rows, std::size_t expected) {
    if (rows.size() != expected)
        raise_invalid_input("expected " + fmt(expected) + " forecast rows, got " + fmt(rows.size()));
    if (rows.empty()) raise_invalid_input("forecasts must contain at least one row");
    if (rows[0].empty()) raise_invalid_input("forecasts must contain at least one horizon");
    for (const auto& row : rows) {
        if (row.size() != rows[0].size())
            raise_invalid_input("all forecast rows must have the same horizon length");
        for (const double v : row)
            if (!std::isfinite(v)) raise_invalid_input("forecasts must contain only finite values");
    }
}

namespace {
constexpr std::size_t kParallelElimination = std::size_t{1} << 16; // multiply-adds of one pivot step
} // namespace

void solve_normal_equations(std::vector<double> a, std::size_t k, std::vector<double>& y, std::size_t r) {
    for (std::size_t j = 0; j < k; ++j) {
        std::size_t p = j;
        double best = std::fabs(a[j * k + j]);
        for (std::size_t i = j + 1; i < k; ++i) {
            const double m = std::fabs(a[i * k + j]);
            if (m > best) {
                best = m;
                p = i;
            }
        }
        if (!(best > 1e-12)) raise_invalid_input("reconciliation normal equations are singular");
        if (p != j) {
            for (std::size_t t = 0; t < k; ++t)
                std::swap(a[j * k + t], a[p * k + t]);
            for (std::size_t t = 0; t < r; ++t)
                std::swap(y[j * r + t], y[p * r + t]);
        }
        const double pivot = a[j * k + j];
        for (std::size_t t = j; t < k; ++t)
            a[j * k + t] /= pivot;
        for (std::size_t t = 0; t < r; ++t)
            y[j * r + t] /= pivot;
        // Rows are eliminated independently, so splitting them among workers changes no number.
        const auto eliminate = [&](std::size_t first, std::size_t last) {
            for (std::size_t row = first; row < last; ++row) {
                if (row == j) continue;
                const double f = a[row * k + j];
                if (f == 0.0) continue;
                for (std::size_t t = j; t < k; ++t)
                    a[row * k + t] -= a[j * k + t] * f;
                for (std::size_t t = 0; t < r; ++t)
                    y[row * r + t] -= f * y[j * r + t];
            }
        };
        if (k * (k - j + r) < kParallelElimination) {
            eliminate(0, k);
        } else {
            tbb::parallel_for(
                tbb::blocked_range<std::size_t>(0, k, 16),
                [&](const tbb::blocked_range<std::size_t>& rows) { eliminate(rows.begin(), rows.end()); });
        }
        if ((j & 63) == 63) check_interrupt();
    }
}

std::vector<double> allocation_shares(std::span<const double> basis) {
    if (basis.empty()) raise_invalid_input("reconciliation proportions require at least one value");
    for (const double v : basis)
        if (!std::isfinite(v) || v < 0.0)
            raise_invalid_input("top-down and middle-out allocation bases must be finite and nonnegative");
    double s = -0.0;
    for (const double v : basis)
        s += v;
    if (!(std::isfinite(s) && s > 0.0))
        raise_invalid_input("top-down and middle-out allocation bases must have a positive finite sum");
    std::vector<double> shares(basis.size());
    for (std::size_t c = 0; c < basis.size(); ++c)
        shares[c] = basis[c] / s;
    return shares;
}

HierarchyReconciler::HierarchyReconciler(Hierarchy hierarchy, ReconciliationMethod method,
                                         std::optional<std::string_view> backend)
    : hierarchy_(std::move(hierarchy)), method_(std::move(method)) {
    try {
        selection_ =
            accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
    } catch (const CoreError&) {
        throw;
    } catch (const zandrel::Error& e) {
        raise_invalid_input(e.what());
    }
}

namespace {

using Bottom = std::vector<std::vector<double>>; // H vectors of m values

std::vector<double> bottom_base_column(const Hierarchy& h, const ForecastRows& base, std::size_t horizon) {
    std::vector<double> out(h.leaf_count());
    for (std::size_t c = 0; c < h.leaf_count(); ++c)
        out[c] = base[h.leaves()[c]][horizon];
    return out;
}

ForecastRows aggregate_bottom_columns(const Hierarchy& h, const accelerator::BackendSelection& selection,
                                      const Bottom& bottom) {
    const std::size_t n = h.node_count(), m = h.leaf_count(), H = bottom.size();
    ForecastRows out(n, std::vector<double>(H));
    if (selection.selected == "cpu" || !at_least(H, m, n, kOffloadThreshold)) {
        for (std::size_t t = 0; t < H; ++t) {
            check_interrupt();
            const auto sums = h.aggregate_bottom(bottom[t]);
            for (std::size_t i = 0; i < n; ++i)
                out[i][t] = sums[i];
        }
        return out;
    }
    std::vector<float> inputs(cells<float>(H, m));
    for (std::size_t t = 0; t < H; ++t)
        for (std::size_t c = 0; c < m; ++c)
            inputs[t * m + c] = static_cast<float>(bottom[t][c]);
    std::vector<float> weights(cells<float>(m, n), 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        for (const auto& e : h.summing_rows()[i])
            weights[e.column * n + i] = static_cast<float>(e.weight);
    const auto result = run_dense(selection, inputs, H, m, weights, n);
    for (std::size_t t = 0; t < H; ++t)
        for (std::size_t i = 0; i < n; ++i)
            out[i][t] = static_cast<double>(result[t * n + i]);
    return out;
}

// Solves A x = y for each horizon's right-hand side (columns of the m × H block) and returns the bottoms.
Bottom solve_bottoms(const std::vector<double>& a, std::size_t m, std::vector<double> y, std::size_t H) {
    solve_normal_equations(a, m, y, H);
    Bottom out(H, std::vector<double>(m));
    for (std::size_t c = 0; c < m; ++c)
        for (std::size_t t = 0; t < H; ++t)
            out[t][c] = y[c * H + t];
    return out;
}

ForecastRows reconcile_least_squares(const Hierarchy& h, const accelerator::BackendSelection& selection,
                                     const ForecastRows& base, const std::vector<double>& variances) {
    const std::size_t m = h.leaf_count(), H = base[0].size();
    std::vector<double> a(cells<double>(m, m), 0.0);
    for (std::size_t i = 0; i < h.node_count(); ++i) {
        const double r = 1.0 / variances[i];
        const auto& row = h.summing_rows()[i];
        for (const auto& ea : row)
            for (const auto& eb : row)
                a[ea.column * m + eb.column] += (ea.weight * eb.weight) * r;
    }
    std::vector<double> y(cells<double>(m, H), 0.0);
    for (std::size_t t = 0; t < H; ++t)
        for (std::size_t i = 0; i < h.node_count(); ++i)
            for (const auto& e : h.summing_rows()[i])
                y[e.column * H + t] += (e.weight * base[i][t]) * (1.0 / variances[i]);
    return aggregate_bottom_columns(h, selection, solve_bottoms(a, m, std::move(y), H));
}

ForecastRows reconcile_min_trace(const Hierarchy& h, const accelerator::BackendSelection& selection,
                                 const ForecastRows& base, const ForecastRows& residuals, double lambda) {
    if (!(std::isfinite(lambda) && lambda >= 0.0 && lambda <= 1.0))
        raise_invalid_input("MinT shrinkage must be finite and between 0 and 1");
    const std::size_t n = h.node_count(), m = h.leaf_count(), H = base[0].size();
    validate_forecast_rows(residuals, n);
    const std::size_t T = residuals[0].size();
    if (T < 2) raise_invalid_input("MinT residuals require at least two observations");
    std::vector<double> mean(n);
    for (std::size_t i = 0; i < n; ++i) {
        double s = -0.0;
        for (const double v : residuals[i])
            s += v;
        mean[i] = s / static_cast<double>(T);
    }
    std::vector<double> cov(cells<double>(n, n));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = i; k < n; ++k) {
            double s = -0.0;
            for (std::size_t t = 0; t < T; ++t)
                s += (residuals[k][t] - mean[k]) * (residuals[i][t] - mean[i]);
            cov[i * n + k] = cov[k * n + i] = s / static_cast<double>(T - 1);
        }
        check_interrupt();
    }
    std::vector<double> shrunk(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < n; ++k)
            shrunk[i * n + k] = cov[i * n + k] * (1.0 - lambda) + (i == k ? cov[i * n + i] : 0.0) * lambda;
    // Column i of the solution block is M⁻¹ eᵢ, so the block is P itself.
    std::vector<double> p(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        p[i * n + i] = 1.0;
    solve_normal_equations(std::move(shrunk), n, p, n);

    const auto& rows = h.summing_rows();
    std::vector<double> a(cells<double>(m, m), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n; ++k) {
            const double pik = p[i * n + k];
            if (pik == 0.0) continue;
            for (const auto& ea : rows[i])
                for (const auto& eb : rows[k])
                    a[ea.column * m + eb.column] += (ea.weight * pik) * eb.weight;
        }
        if ((i & 15) == 15) check_interrupt();
    }
    // q[i][t] = sum over k of P[i][k] × base[k][t].
    std::vector<double> q(cells<double>(n, H));
    if (selection.selected != "cpu" && at_least(H, n, n, kOffloadThreshold)) {
        std::vector<float> inputs(cells<float>(H, n)), weights(n * n);
        for (std::size_t t = 0; t < H; ++t)
            for (std::size_t k = 0; k < n; ++k)
                inputs[t * n + k] = static_cast<float>(base[k][t]);
        // Row k of the weights belongs to input element k: weights[k][i] = P[i][k].
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t i = 0; i < n; ++i)
                weights[k * n + i] = static_cast<float>(p[i * n + k]);
        const auto result = run_dense(selection, inputs, H, n, weights, n);
        for (std::size_t t = 0; t < H; ++t)
            for (std::size_t i = 0; i < n; ++i)
                q[i * H + t] = static_cast<double>(result[t * n + i]);
    } else {
        std::vector<double> column(n);
        for (std::size_t t = 0; t < H; ++t) {
            dense_product_column(p, n, base, t, 0, n, column);
            for (std::size_t i = 0; i < n; ++i)
                q[i * H + t] = column[i];
        }
    }
    std::vector<double> y(cells<double>(m, H), 0.0);
    for (std::size_t t = 0; t < H; ++t)
        for (std::size_t i = 0; i < n; ++i)
            for (const auto& e : rows[i])
                y[e.column * H + t] += e.weight * q[i * H + t];
    return aggregate_bottom_columns(h, selection, solve_bottoms(a, m, std::move(y), H));
}

} // namespace

ForecastRows HierarchyReconciler::reconcile(const ForecastRows& base) const {
    const Hierarchy& h = hierarchy_;
    const std::size_t n = h.node_count(), m = h.leaf_count();
    validate_forecast_rows(base, n);
    const std::size_t H = base[0].size();
    switch (method_.kind) {
    case ReconciliationKind::BottomUp: {
        Bottom bottom(H);
        for (std::size_t t = 0; t < H; ++t)
            bottom[t] = bottom_base_column(h, base, t);
        return aggregate_bottom_columns(h, selection_, bottom);
    }
    case ReconciliationKind::TopDown: {
        const auto roots = h.roots();
        if (roots.size() != 1)
            raise_invalid_input("top-down reconciliation requires exactly one hierarchy root");
        Bottom bottom(H);
        for (std::size_t t = 0; t < H; ++t) {
            const auto shares = allocation_shares(bottom_base_column(h, base, t));
            bottom[t].resize(m);
            for (std::size_t c = 0; c < m; ++c)
                bottom[t][c] = shares[c] * base[roots[0]][t];
        }
        return aggregate_bottom_columns(h, selection_, bottom);
    }
    case ReconciliationKind::MiddleOut: {
        const auto middle = h.nodes_at_depth(method_.level);
        if (middle.empty())
            raise_invalid_input("hierarchy has no nodes at middle-out level " +
                                std::to_string(method_.level));
        Bottom bottom(H);
        for (std::size_t t = 0; t < H; ++t) {
            check_interrupt();
            bottom[t].assign(m, 0.0);
            const auto column = bottom_base_column(h, base, t);
            for (const std::size_t v : middle) {
                const auto& row = h.summing_rows()[v];
                std::vector<double> basis;
                basis.reserve(row.size());
                for (const auto& e : row)
                    basis.push_back(column[e.column]);
                const auto shares = allocation_shares(basis);
                for (std::size_t j = 0; j < row.size(); ++j)
                    bottom[t][row[j].column] = base[v][t] * shares[j];
            }
        }
        return aggregate_bottom_columns(h, selection_, bottom);
    }
    case ReconciliationKind::Ols:
        return reconcile_least_squares(h, selection_, base, std::vector<double>(n, 1.0));
    case ReconciliationKind::Wls: {
        const auto& v = method_.variances;
        if (v.size() != n)
            raise_invalid_input("expected " + fmt(n) + " reconciliation variances, got " + fmt(v.size()));
        for (const double x : v)
            if (!(std::isfinite(x) && x > 0.0))
                raise_invalid_input("reconciliation variances must be finite and positive");
        return reconcile_least_squares(h, selection_, base, v);
    }
    case ReconciliationKind::MinTrace:
        return reconcile_min_trace(h, selection_, base, method_.residuals, method_.shrinkage);
    }
    return {};
}

std::string reconciliation_json(const accelerator::BackendSelection& selection, const ForecastRows& values) {
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("backend_requested");
    w.string(selection.requested);
    w.key("backend_selected");
    w.string(selection.selected);
    w.key("values");
    w.begin_array();
    for (const auto& row : values) {
        w.begin_array();
        for (const double v : row) {
            if (std::isfinite(v))
                w.f64(v);
            else
                w.null();
        }
        w.end_array();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

// ---- proportional total

std::vector<double> reconcile_proportional_total(std::span<const double> base, double target, double gamma) {
    if (base.empty()) raise_invalid_input("proportional reconciliation requires at least one base value");
    if (!std::isfinite(target))
        raise_invalid_input("proportional reconciliation target total must be finite");
    if (!(std::isfinite(gamma) && gamma >= 0.0 && gamma <= 1.0))
        raise_invalid_input("proportional reconciliation gamma must be finite and between 0 and 1");
    for (const double v : base)
        if (!std::isfinite(v)) raise_invalid_input("proportional reconciliation base values must be finite");
    std::vector<double> basis(base.size());
    for (std::size_t i = 0; i < base.size(); ++i)
        basis[i] = target >= 0.0 ? (base[i] > 0.0 ? base[i] : 0.0) : base[i];
    double s = -0.0;
    for (const double b : basis)
        s += b;
    if (std::fabs(s) <= 1e-12)
        raise_invalid_input("proportional reconciliation cannot allocate a target total when the allocation "
                            "basis sums to zero");
    const double scale = target / s;
    std::vector<double> out(base.size());
    for (std::size_t i = 0; i < base.size(); ++i)
        out[i] = (basis[i] * scale) * gamma + base[i] * (1.0 - gamma);
    return out;
}

} // namespace zandrel::core

/*
 * Builds a validated forest of forecast nodes and reconciles per-node forecasts so that each
 * node's value equals the sum of the leaf values below it. Hierarchy::from_nodes checks ids,
 * parents, roots and cycles, numbers the childless nodes as leaf columns, and gives each node a
 * summing row of its subtree's leaf columns in ascending order. HierarchyReconciler::reconcile
 * turns base forecasts into one bottom vector per horizon, by copying, by proportional splitting,
 * or by solving weighted normal equations with a panelled Gauss–Jordan elimination.
 * aggregate_bottom_columns then multiplies those vectors back up, in double on the CPU or through
 * a float dense layer on a selected accelerator backend. Results can be written as compact JSON,
 * and a separate proportional routine rescales a flat vector to a target total.
 */
#include "core/forecasting/hierarchy/reconciliation.h"

#include "accelerator/kernels.h"
#include "accelerator/row_update.h"
#include "base/allocation.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "core/utilities/text.h"
#include "json/writer.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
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
    // A zero size returns false whatever the threshold; this also keeps the divisions below from
    // dividing by zero.
    if (a == 0 || b == 0 || c == 0) return false;
    // Each check divides the limit instead of multiplying, so a product that would wrap past the
    // size_t maximum counts as large: 2^40 × 2^40 × 1 returns true with a 64-bit size_t.
    if (a > std::numeric_limits<std::size_t>::max() / b) return true;
    const std::size_t ab = a * b;
    if (ab > std::numeric_limits<std::size_t>::max() / c) return true;
    return ab * c >= threshold;
}

// A product of H × m × n, or H × n × n for MinT, at or above this goes to the accelerator unless
// the CPU backend was selected; 16 horizons × 32 × 32 reaches it exactly.
constexpr std::size_t kOffloadThreshold = 16384;

// Cells of an a × b block of T, refused as MemoryError before anything is allocated when too many.
template <class T> std::size_t cells(std::size_t a, std::size_t b) {
    // The product a × b is checked here because checked_allocation_count only receives the
    // product, which would already have wrapped.
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a)
        throw AllocationError("cannot allocate a " + std::to_string(a) + " by " + std::to_string(b) +
                              " block");
    return checked_allocation_count<T>(a * b);
}

// The dense operation; its failure is reported with its own text.
std::vector<float> run_dense(const accelerator::BackendSelection& selection, const std::vector<float>& inputs,
                             std::size_t rows, std::size_t width, const std::vector<float>& weights,
                             std::size_t out) {
    // A zero bias makes the dense layer a plain product of the input rows with the weights.
    const std::vector<float> bias(out, 0.0f);
    // CoreError passes through unchanged; any other library error becomes invalid input carrying
    // the same message.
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
    // The keys view the ids inside entries; the vector is moved into the result only at the end,
    // and moving a vector leaves its elements where they are.
    std::map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < n; ++i) {
        // Interrupts are polled once every 4096 nodes.
        if ((i & 4095) == 0) check_interrupt();
        // Only the emptiness test uses the trimmed id; the stored key is the id as given, so 'a'
        // and ' a' are two distinct nodes.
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
        if ((i & 4095) == 0) check_interrupt();
        // A node without a parent is a root, and several roots make a forest.
        if (!entries[i].parent) {
            ++root_count;
            continue;
        }
        const auto found = index.find(*entries[i].parent);
        if (found == index.end())
            raise_invalid_input("hierarchy parent '" + *entries[i].parent + "' for node '" + entries[i].id +
                                "' is missing");
        // A self-parent is caught here. Longer cycles are found only by the visit below, because
        // every node in such a cycle has a parent and is never counted as a root.
        if (found->second == i)
            raise_invalid_input("hierarchy node '" + entries[i].id + "' cannot be its own parent");
        h.parents_[i] = found->second;
        // Children are listed in entry order, and that order sets the order of every later visit.
        h.children_[found->second].push_back(i);
    }
    if (root_count == 0) raise_invalid_input("hierarchy must contain at least one root");

    // Iterative depth-first visit: on-path and finished flags per node.
    {
        // Each node has one parent, so a cycle is never reachable from a root; starting from every
        // unfinished node finds it. For a → b → a, the visit from a marks b as on path, then meets
        // a, which is still on path.
        std::vector<std::uint8_t> state(n, 0); // 0 new, 1 on path, 2 finished
        std::vector<std::pair<std::size_t, std::size_t>> stack;
        for (std::size_t start = 0; start < n; ++start) {
            if (state[start] == 2) continue;
            state[start] = 1;
            stack.emplace_back(start, 0);
            while (!stack.empty()) {
                // The binding refers into the stack and is taken again on every turn, because the
                // emplace_back below may reallocate the stack.
                auto& [node, next] = stack.back();
                if (next < h.children_[node].size()) {
                    const std::size_t child = h.children_[node][next++];
                    // A finished child was reached from an earlier start with a lower index, and
                    // no cycle passes through it.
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

    // Childless nodes become leaves, numbered in node order: for nodes [root, a, b] with a and b
    // under root, a gets column 0 and b gets column 1.
    h.columns_.assign(n, std::nullopt);
    for (std::size_t i = 0; i < n; ++i)
        if (h.children_[i].empty()) {
            h.columns_[i] = h.leaves_.size();
            h.leaves_.push_back(i);
        }
    // Leaf columns of each subtree, gathered bottom-up: a node's columns are its children's, merged.
    h.rows_.assign(n, {});
    // With cycles ruled out, every node lies under exactly one root, so the post-order holds each
    // node once, with children before their parent.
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
        // below[v] counts the leaves under v, and total is the number of summing entries that all
        // rows will hold: a chain root → x → leaf gives 1 + 1 + 1 = 3.
        std::vector<std::size_t> below(n, 0);
        unsigned long long total = 0;
        for (const std::size_t node : order) {
            if (h.columns_[node]) below[node] = 1;
            if (h.parents_[node]) below[*h.parents_[node]] += below[node];
            total += below[node];
        }
        checked_allocation_count<SummingEntry>(total);
    }
    // A node gathers and sorts the leaf columns of its whole subtree: a deep chain is quadratic.
    InterruptBudget budget;
    // Post-order guarantees that every child's row is complete before its parent gathers it.
    for (const std::size_t node : order) {
        budget.spend(64);
        auto& row = h.rows_[node];
        if (h.columns_[node]) {
            row.push_back({*h.columns_[node], 1.0});
            continue;
        }
        std::vector<std::size_t> cols;
        for (const std::size_t child : h.children_[node])
            for (const auto& e : h.rows_[child])
                cols.push_back(e.column);
        budget.spend(8 * cols.size());
        // Subtrees are disjoint, so the gathered columns are distinct; the MinT block split relies
        // on this ascending order when it searches with lower_bound.
        checked_sort_distinct(cols);
        row.reserve(cols.size());
        for (const std::size_t c : cols)
            row.push_back({c, 1.0});
    }
    // The entries are moved in only after every check has passed.
    h.nodes_ = std::move(entries);
    return h;
}

// There is no bounds check, so node must be below the node count; an internal node yields none.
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
    // Each depth is pushed down from the parent. With a single parent per node, each node is
    // reached once and roots stay at 0; a level deeper than any node gives an empty result.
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
    // The values are indexed by leaf column, not by node index.
    if (values.size() != leaves_.size())
        raise_invalid_input("expected " + fmt(leaves_.size()) + " bottom values, got " + fmt(values.size()));
    for (const double v : values)
        if (!std::isfinite(v)) raise_invalid_input("bottom values must be finite");
    std::vector<double> out(rows_.size());
    InterruptBudget budget;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        budget.spend(4 + rows_[i].size());
        // Starting from -0.0, the additive identity, keeps a sum of negative zeros negative, where
        // a +0.0 start would turn it into +0.0.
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
    // Computes row r of the row-major, n-column matrix m times column c of b, for rows [begin,
    // end), writing from out[0].
    for (std::size_t r = begin; r < end; ++r) {
        double s = -0.0;
        for (std::size_t k = 0; k < n; ++k)
            s += m[r * n + k] * b[k][c];
        out[r - begin] = s;
    }
}

void validate_forecast_rows(const ForecastRows& rows, std::size_t expected) {
    // The count check runs first, so with expected 0 an empty set passes it and is refused by the
    // next line.
    if (rows.size() != expected)
        raise_invalid_input("expected " + fmt(expected) + " forecast rows, got " + fmt(rows.size()));
    if (rows.empty()) raise_invalid_input("forecasts must contain at least one row");
    if (rows[0].empty()) raise_invalid_input("forecasts must contain at least one horizon");
    for (const auto& row : rows) {
        check_interrupt();
        // Every row must match the first row's horizon length, which callers take as H.
        if (row.size() != rows[0].size())
            raise_invalid_input("all forecast rows must have the same horizon length");
        for (const double v : row)
            if (!std::isfinite(v)) raise_invalid_input("forecasts must contain only finite values");
    }
}

namespace {

// Pivot steps taken together before the columns right of them and the right-hand sides are updated.
constexpr std::size_t kPanel = 16;
// Trailing updates of fewer multiply-adds than this stay on the calling thread.
constexpr std::size_t kParallelTrailing = std::size_t{1} << 15;

// f(i) for every i below `count`, spread over the workers when the whole is at least kParallelTrailing
// multiply-adds; each i is independent of the others.
template <class F> void for_rows(std::size_t count, std::size_t work, const F& f) {
    // Below the threshold the rows run in order on this thread, and this helper adds no interrupt
    // poll; the parallel branch polls once per row.
    if (work < kParallelTrailing) {
        for (std::size_t i = 0; i < count; ++i)
            f(i);
        return;
    }
    // Each item is a whole row of the work: at least kParallelTrailing / count multiply-adds.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i < r.end(); ++i) {
                              check_interrupt();
                              f(i);
                          }
                      });
}

// Gauss–Jordan with partial pivoting, in panels of kPanel pivot steps. Inside a panel each step pivots, swaps
// and eliminates only the panel's columns, and every row keeps its factor of step s in column s (where the
// step-by-step elimination leaves a zero that nothing reads). The columns right of the panel and the
// right-hand sides then take the panel's steps row by row: the pivot rows in order up to their own division,
// then the other rows (independent of one another), then the pivot rows' later steps. Every entry receives
// the same products, differences and divisions in the same order as step by step, so the bits are the same,
// while a row is read once per panel instead of once per step.
//
// With `unit`, the right-hand sides are the identity and a column enters only at the step whose pivot row
// holds its 1: column s of `y` is that column, identity column `order[s]`. Until then it is +0 but for its 1,
// and while every pivot is positive and every factor finite each step leaves it exactly as it is, so it is
// left out. Returns false, with `a` and `y` spoiled, when a pivot or factor breaks that condition.
bool eliminate(std::vector<double>& matrix, std::size_t k, std::vector<double>& rhs, std::size_t r, bool unit,
               std::vector<std::size_t>& order) {
    // a is k × k and y is k × r, both row-major. In unit mode r equals k and y must arrive all
    // zero, because only columns that have entered are ever written.
    double* a = matrix.data();
    double* y = rhs.data();
    // unit_column[i] is the identity column whose 1 currently belongs in row i; pivot swaps
    // exchange these labels instead of the still-zero columns of y.
    std::vector<std::size_t> unit_column;
    if (unit) {
        unit_column.resize(k);
        for (std::size_t i = 0; i < k; ++i)
            unit_column[i] = i;
        order.assign(k, 0);
    }
    // The pivots are saved because the pivot rows' panel columns already hold 1 after division,
    // while their right parts are divided only later.
    std::array<double, kPanel> pivots{};
    for (std::size_t j0 = 0; j0 < k; j0 += kPanel) {
        const std::size_t j1 = std::min(k, j0 + kPanel);
        // In unit mode, y's columns from j0 on are still all zero before this panel, so only the
        // first j0 need swapping. With k = 40, the second panel swaps 16 columns and then changes
        // 32.
        const std::size_t live = unit ? j0 : r;  // right-hand columns holding values before the panel
        const std::size_t width = unit ? j1 : r; // right-hand columns the panel's steps change
        for (std::size_t s = j0; s < j1; ++s) {
            std::size_t p = s;
            // Ties keep the lower row, because a candidate must be strictly larger to replace it.
            double best = std::fabs(a[s * k + s]);
            for (std::size_t i = s + 1; i < k; ++i) {
                const double m = std::fabs(a[i * k + s]);
                if (m > best) {
                    best = m;
                    p = i;
                }
            }
            // The negated test also refuses a NaN magnitude; the threshold is absolute, not scaled
            // to the matrix.
            if (!(best > 1e-12)) raise_invalid_input("reconciliation normal equations are singular");
            if (p != s) {
                // Columns left of the panel hold earlier panels' factors, which nothing reads
                // again, so only columns from j0 onward are swapped.
                std::swap_ranges(a + s * k + j0, a + s * k + k, a + p * k + j0);
                std::swap_ranges(y + s * r, y + s * r + live, y + p * r);
                if (unit) std::swap(unit_column[s], unit_column[p]);
            }
            const double pivot = a[s * k + s];
            // A non-positive pivot ends unit mode, and the caller then starts over with a full
            // identity.
            if (unit && !(pivot > 0.0)) return false;
            if (unit) order[s] = unit_column[s];
            pivots[s - j0] = pivot;
            double* top = a + s * k;
            // Only the panel's columns are divided now; the columns to the right and y are divided
            // at the pivot row's own turn below.
            for (std::size_t t = s; t < j1; ++t)
                top[t] /= pivot;
            for (std::size_t i = 0; i < k; ++i) {
                double* row = a + i * k;
                const double f = row[s];
                // Zero factors are skipped as in the step-by-step method, so no 0 × x term ever
                // touches an entry.
                if (i == s || f == 0.0) continue;
                if (unit && !std::isfinite(f)) return false;
                for (std::size_t t = s + 1; t < j1; ++t)
                    row[t] -= top[t] * f;
            }
        }
        // The 1s of the identity columns that enter at this panel's steps are placed now, each in
        // its pivot row after all of the panel's swaps.
        if (unit)
            for (std::size_t s = j0; s < j1; ++s)
                y[s * r + s] = 1.0;
        const std::size_t right = k - j1;
        // Steps [first, last) of the panel on row i, the ones with a zero factor skipped as step by step.
        const auto apply = [&](std::size_t i, std::size_t first, std::size_t last) {
            std::array<const double*, kPanel> tops_a, tops_y;
            std::array<double, kPanel> factors;
            // Only nonzero factors are gathered, so count may be smaller than last − first, and it
            // may be zero.
            std::size_t count = 0;
            const double* row = a + i * k;
            for (std::size_t s = first; s < last; ++s) {
                if (row[s] == 0.0) continue;
                tops_a[count] = a + s * k + j1;
                tops_y[count] = y + s * r;
                factors[count++] = row[s];
            }
            if (right != 0)
                accelerator::subtract_scaled_rows(a + i * k + j1, tops_a.data(), factors.data(), count,
                                                  right);
            accelerator::subtract_scaled_rows(y + i * r, tops_y.data(), factors.data(), count, width);
        };
        // Pivot row s first takes the panel's earlier steps and is then divided by its saved
        // pivot, so it is final for step s before any other row reads it.
        for (std::size_t s = j0; s < j1; ++s) {
            apply(s, j0, s);
            const double pivot = pivots[s - j0];
            for (std::size_t t = j1; t < k; ++t)
                a[s * k + t] /= pivot;
            for (std::size_t t = 0; t < width; ++t)
                y[s * r + t] /= pivot;
        }
        // These are the rows outside the panel, renumbered: with k = 40 and panel rows 16–31, o =
        // 0…15 maps to rows 0–15 and o = 16…23 maps to rows 32–39.
        const std::size_t others = k - (j1 - j0);
        const auto row_of = [&](std::size_t o) { return o < j0 ? o : o + (j1 - j0); };
        // Two rows that take every step of the panel share each load of the pivot rows.
        const auto dense_pair = [&](std::size_t i0, std::size_t i1) {
            std::array<const double*, kPanel> tops_a, tops_y;
            std::array<double, kPanel> f0, f1;
            const std::size_t steps = j1 - j0;
            for (std::size_t s = 0; s < steps; ++s) {
                f0[s] = a[i0 * k + j0 + s];
                f1[s] = a[i1 * k + j0 + s];
                // A pair is taken only when both rows have every factor nonzero, so it adds
                // exactly the terms apply would add; otherwise both rows fall back to apply.
                if (f0[s] == 0.0 || f1[s] == 0.0) return false;
                tops_a[s] = a + (j0 + s) * k + j1;
                tops_y[s] = y + (j0 + s) * r;
            }
            if (right != 0)
                accelerator::subtract_scaled_row_pair(a + i0 * k + j1, a + i1 * k + j1, tops_a.data(),
                                                      f0.data(), f1.data(), steps, right);
            accelerator::subtract_scaled_row_pair(y + i0 * r, y + i1 * r, tops_y.data(), f0.data(), f1.data(),
                                                  steps, width);
            return true;
        };
        const auto other_rows = [&](std::size_t first, std::size_t last) {
            std::size_t o = first;
            for (; o + 2 <= last; o += 2)
                if (!dense_pair(row_of(o), row_of(o + 1))) {
                    apply(row_of(o), j0, j1);
                    apply(row_of(o + 1), j0, j1);
                }
            if (o < last) apply(row_of(o), j0, j1);
        };
        // The work estimate is rows × steps × columns touched. Below kParallelTrailing the rows
        // run here; otherwise they run in chunks of at least 8 rows, which do not depend on one
        // another.
        if (others * (j1 - j0) * (right + width) < kParallelTrailing) {
            other_rows(0, others);
        } else {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, others, 8),
                              [&](const tbb::blocked_range<std::size_t>& rows) {
                                  check_interrupt();
                                  other_rows(rows.begin(), rows.end());
                              });
        }
        // These later steps come last because the other rows read pivot row s as it stood at step
        // s; applying them earlier would change what those rows subtract.
        for (std::size_t s = j0; s < j1; ++s)
            apply(s, s + 1, j1);
        check_interrupt();
    }
    // Without unit mode, every exit is either this true or a raised error.
    return true;
}

} // namespace

// a is taken by value because elimination spoils it, and the solution replaces y's k × r block.
// The result is ignored because only unit mode can return false.
void solve_normal_equations(std::vector<double> a, std::size_t k, std::vector<double>& y, std::size_t r) {
    std::vector<std::size_t> unused;
    eliminate(a, k, y, r, false, unused);
}

std::vector<double> invert_normal_matrix(std::size_t k, const std::function<std::vector<double>()>& matrix) {
    // matrix is called a second time on fallback, because a failed unit run spoils the first copy.
    std::vector<double> a = matrix();
    std::vector<double> y(cells<double>(k, k), 0.0);
    std::vector<std::size_t> order;
    if (eliminate(a, k, y, k, true, order)) {
        // Column s of y holds the inverse's column order[s], so each row is scattered back into
        // place: with order {1, 0}, a row [u, v] becomes [v, u].
        std::vector<double> row(k);
        for (std::size_t i = 0; i < k; ++i) {
            if ((i & 63) == 0) check_interrupt();
            double* out = y.data() + i * k;
            std::copy(out, out + k, row.begin());
            for (std::size_t s = 0; s < k; ++s)
                out[order[s]] = row[s];
        }
        return y;
    }
    // On fallback, a fresh matrix and a full identity right-hand side are used; the ordinary run
    // swaps y's rows together with a's, so no reordering follows.
    a = matrix();
    for (std::size_t i = 0; i < k; ++i) {
        if ((i & 63) == 0) check_interrupt();
        std::fill(y.begin() + static_cast<std::ptrdiff_t>(i * k), y.begin() + static_cast<std::ptrdiff_t>((i + 1) * k),
                  0.0);
        y[i * k + i] = 1.0;
    }
    eliminate(a, k, y, k, false, order);
    return y;
}

std::vector<double> allocation_shares(std::span<const double> basis) {
    // Example: [1, 3] gives [0.25, 0.75]. An all-zero basis, and a sum that overflows to infinity,
    // are both refused below.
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
    // The backend is chosen once, for the dense operation, and every reconcile call reuses it;
    // errors are translated as in run_dense.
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
    // This is leaf c's base forecast at the given horizon, laid out in column order.
    std::vector<double> out(h.leaf_count());
    for (std::size_t c = 0; c < h.leaf_count(); ++c)
        out[c] = base[h.leaves()[c]][horizon];
    return out;
}

ForecastRows aggregate_bottom_columns(const Hierarchy& h, const accelerator::BackendSelection& selection,
                                      const Bottom& bottom) {
    const std::size_t n = h.node_count(), m = h.leaf_count(), H = bottom.size();
    ForecastRows out(n, std::vector<double>(H));
    // The CPU path sums in double. The other path runs one dense layer with H × m inputs and m × n
    // weights, so its values pass through float.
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
    for (std::size_t t = 0; t < H; ++t) {
        check_interrupt();
        for (std::size_t c = 0; c < m; ++c)
            inputs[t * m + c] = static_cast<float>(bottom[t][c]);
    }
    // weights[c][i] is leaf c's weight in node i, so result row t holds every node's sum for
    // horizon t.
    std::vector<float> weights = filled_vector(cells<float>(m, n), 0.0f);
    InterruptBudget budget;
    for (std::size_t i = 0; i < n; ++i) {
        budget.spend(4 + h.summing_rows()[i].size());
        for (const auto& e : h.summing_rows()[i])
            weights[e.column * n + i] = static_cast<float>(e.weight);
    }
    const auto result = run_dense(selection, inputs, H, m, weights, n);
    for (std::size_t t = 0; t < H; ++t) {
        check_interrupt();
        for (std::size_t i = 0; i < n; ++i)
            out[i][t] = static_cast<double>(result[t * n + i]);
    }
    return out;
}

// Solves A x = y for each horizon's right-hand side (columns of the m × H block) and returns the bottoms.
Bottom solve_bottoms(const std::vector<double>& a, std::size_t m, std::vector<double> y, std::size_t H) {
    // y arrives as m × H, with leaf c in row c; after the solve it is regrouped into H vectors of
    // m values.
    solve_normal_equations(a, m, y, H);
    Bottom out(H, std::vector<double>(m));
    for (std::size_t c = 0; c < m; ++c) {
        if ((c & 255) == 0) check_interrupt();
        for (std::size_t t = 0; t < H; ++t)
            out[t][c] = y[c * H + t];
    }
    return out;
}

ForecastRows reconcile_least_squares(const Hierarchy& h, const accelerator::BackendSelection& selection,
                                     const ForecastRows& base, const std::vector<double>& variances) {
    // Builds A = Sᵀ W S and y = Sᵀ W ŷ with W = diag(1/variance), then aggregates the solved
    // bottoms. For a root over two leaves with unit variances, A = [[2, 1], [1, 2]]; a base of
    // root 10 and leaves 3 and 5 gives y = [13, 15], bottoms 11/3 and 17/3, and a root of 28/3.
    const std::size_t m = h.leaf_count(), H = base[0].size();
    std::vector<double> a = filled_vector(cells<double>(m, m), 0.0);
    // A node of L leaves adds L^2 products: the root alone adds m^2.
    InterruptBudget budget;
    for (std::size_t i = 0; i < h.node_count(); ++i) {
        // Callers supply positive variances here: Ols passes ones and Wls checks its variances
        // first.
        const double r = 1.0 / variances[i];
        const auto& row = h.summing_rows()[i];
        budget.spend(4);
        for (const auto& ea : row) {
            budget.spend(row.size());
            for (const auto& eb : row)
                a[ea.column * m + eb.column] += (ea.weight * eb.weight) * r;
        }
    }
    std::vector<double> y = filled_vector(cells<double>(m, H), 0.0);
    for (std::size_t t = 0; t < H; ++t)
        for (std::size_t i = 0; i < h.node_count(); ++i) {
            budget.spend(4 + h.summing_rows()[i].size());
            for (const auto& e : h.summing_rows()[i])
                y[e.column * H + t] += (e.weight * base[i][t]) * (1.0 / variances[i]);
        }
    return aggregate_bottom_columns(h, selection, solve_bottoms(a, m, std::move(y), H));
}

ForecastRows reconcile_min_trace(const Hierarchy& h, const accelerator::BackendSelection& selection,
                                 const ForecastRows& base, const ForecastRows& residuals, double lambda) {
    // λ = 1 keeps only the diagonal of the sample covariance, and λ = 0 keeps the whole matrix.
    if (!(std::isfinite(lambda) && lambda >= 0.0 && lambda <= 1.0))
        raise_invalid_input("MinT shrinkage must be finite and between 0 and 1");
    const std::size_t n = h.node_count(), m = h.leaf_count(), H = base[0].size();
    validate_forecast_rows(residuals, n);
    const std::size_t T = residuals[0].size();
    // The sample covariance divides by T − 1, so a single observation is refused.
    if (T < 2) raise_invalid_input("MinT residuals require at least two observations");
    std::vector<double> mean(n);
    for (std::size_t i = 0; i < n; ++i) {
        check_interrupt();
        double s = -0.0;
        for (const double v : residuals[i])
            s += v;
        mean[i] = s / static_cast<double>(T);
    }
    // Centred residuals by time step, so row i's covariances with k = i … n−1 are summed side by side over
    // k, each still in time order.
    std::vector<double> centred(cells<double>(T, n));
    for (std::size_t i = 0; i < n; ++i) {
        check_interrupt();
        for (std::size_t t = 0; t < T; ++t)
            centred[t * n + i] = residuals[i][t] - mean[i];
    }
    std::vector<double> cov(cells<double>(n, n));
    // Each worker fills the upper triangle of its own row, so writes never overlap; the lower
    // triangle is mirrored afterwards.
    for_rows(n, n * n * T / 2, [&](std::size_t i) {
        double* s = cov.data() + i * n;
        std::fill(s + i, s + n, -0.0);
        for (std::size_t t = 0; t < T; ++t)
            accelerator::add_scaled_row(s + i, centred.data() + t * n + i, centred[t * n + i], n - i);
        for (std::size_t k = i; k < n; ++k)
            s[k] /= static_cast<double>(T - 1);
    });
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & 63) == 0) check_interrupt();
        for (std::size_t k = i + 1; k < n; ++k)
            cov[k * n + i] = cov[i * n + k];
    }
    // The shrunk matrix is built inside the callback so that the fallback can rebuild it. Its
    // diagonal is cov·(1 − λ) + cov·λ, and each off-diagonal entry is cov·(1 − λ).
    const std::vector<double> p = invert_normal_matrix(n, [&] {
        std::vector<double> shrunk(n * n);
        for (std::size_t i = 0; i < n; ++i) {
            if ((i & 63) == 0) check_interrupt();
            for (std::size_t k = 0; k < n; ++k)
                shrunk[i * n + k] =
                    cov[i * n + k] * (1.0 - lambda) + (i == k ? cov[i * n + i] : 0.0) * lambda;
        }
        return shrunk;
    });

    const auto& rows = h.summing_rows();
    std::vector<double> a = filled_vector(cells<double>(m, m), 0.0);
    // Workers own blocks of rows of A; every entry still takes its terms in (i, k) order. A node's leaf
    // columns ascend, so those of a block are one run.
    const std::size_t blocks = std::min<std::size_t>(m, 64);
    // This builds A = Sᵀ P S term by term: for leaf ca of node i and leaf cb of node k, entry (ca,
    // cb) gains w·P[i][k]·w.
    for_rows(blocks, n * n * 4, [&](std::size_t b) {
        const std::size_t lo = b * m / blocks, hi = (b + 1) * m / blocks;
        const auto inside = [&](const std::vector<SummingEntry>& row) {
            const auto below = [](const SummingEntry& e, std::size_t c) { return e.column < c; };
            const auto first = std::lower_bound(row.begin(), row.end(), lo, below);
            return std::span<const SummingEntry>(first, std::lower_bound(first, row.end(), hi, below));
        };
        for (std::size_t i = 0; i < n; ++i) {
            const auto own = inside(rows[i]);
            if (own.empty()) continue;
            for (std::size_t k = 0; k < n; ++k) {
                const double pik = p[i * n + k];
                // Zero entries of P add nothing and are skipped.
                if (pik == 0.0) continue;
                for (const auto& ea : own)
                    for (const auto& eb : rows[k])
                        a[ea.column * m + eb.column] += (ea.weight * pik) * eb.weight;
            }
            if ((i & 15) == 15) check_interrupt();
        }
    });
    // q[i][t] = sum over k of P[i][k] × base[k][t].
    std::vector<double> q(cells<double>(n, H));
    if (selection.selected != "cpu" && at_least(H, n, n, kOffloadThreshold)) {
        // This is the same float dense layer as in the aggregation, with P transposed into the
        // weights.
        std::vector<float> inputs(cells<float>(H, n)), weights(n * n);
        for (std::size_t t = 0; t < H; ++t) {
            if ((t & 63) == 0) check_interrupt();
            for (std::size_t k = 0; k < n; ++k)
                inputs[t * n + k] = static_cast<float>(base[k][t]);
        }
        // Row k of the weights belongs to input element k: weights[k][i] = P[i][k].
        for (std::size_t k = 0; k < n; ++k) {
            if ((k & 63) == 0) check_interrupt();
            for (std::size_t i = 0; i < n; ++i)
                weights[k * n + i] = static_cast<float>(p[i * n + k]);
        }
        const auto result = run_dense(selection, inputs, H, n, weights, n);
        for (std::size_t t = 0; t < H; ++t) {
            if ((t & 63) == 0) check_interrupt();
            for (std::size_t i = 0; i < n; ++i)
                q[i * H + t] = static_cast<double>(result[t * n + i]);
        }
    } else {
        // The H sums of a row side by side, each over k in order.
        for_rows(n, n * H, [&](std::size_t i) {
            double* s = q.data() + i * H;
            std::fill(s, s + H, -0.0);
            for (std::size_t k = 0; k < n; ++k)
                accelerator::add_scaled_row(s, base[k].data(), p[i * n + k], H);
        });
    }
    // y = Sᵀ P ŷ, accumulated node by node for each horizon.
    std::vector<double> y = filled_vector(cells<double>(m, H), 0.0);
    InterruptBudget budget;
    for (std::size_t t = 0; t < H; ++t)
        for (std::size_t i = 0; i < n; ++i) {
            budget.spend(4 + rows[i].size());
            for (const auto& e : rows[i])
                y[e.column * H + t] += e.weight * q[i * H + t];
        }
    return aggregate_bottom_columns(h, selection, solve_bottoms(a, m, std::move(y), H));
}

} // namespace

ForecastRows HierarchyReconciler::reconcile(const ForecastRows& base) const {
    const Hierarchy& h = hierarchy_;
    const std::size_t n = h.node_count(), m = h.leaf_count();
    // Every method starts from validated base rows, one per node and each H long.
    validate_forecast_rows(base, n);
    const std::size_t H = base[0].size();
    switch (method_.kind) {
    case ReconciliationKind::BottomUp: {
        Bottom bottom(H);
        for (std::size_t t = 0; t < H; ++t) {
            check_interrupt();
            bottom[t] = bottom_base_column(h, base, t);
        }
        return aggregate_bottom_columns(h, selection_, bottom);
    }
    case ReconciliationKind::TopDown: {
        // The shares come from the leaves' own base forecasts at each horizon: a root of 10 with
        // leaves of 1 and 3 gives bottoms of 2.5 and 7.5.
        const auto roots = h.roots();
        if (roots.size() != 1)
            raise_invalid_input("top-down reconciliation requires exactly one hierarchy root");
        Bottom bottom(H);
        for (std::size_t t = 0; t < H; ++t) {
            check_interrupt();
            const auto shares = allocation_shares(bottom_base_column(h, base, t));
            bottom[t].resize(m);
            for (std::size_t c = 0; c < m; ++c)
                bottom[t][c] = shares[c] * base[roots[0]][t];
        }
        return aggregate_bottom_columns(h, selection_, bottom);
    }
    case ReconciliationKind::MiddleOut: {
        // Each node at the level splits its base forecast over its leaves in proportion to their
        // base forecasts; any leaf under no node at that level stays 0.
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
        // OLS is the weighted case with every variance set to 1.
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
    // Non-finite values are written as JSON null, and the rows keep their order and lengths.
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("backend_requested");
    w.string(selection.requested);
    w.key("backend_selected");
    w.string(selection.selected);
    w.key("values");
    w.begin_array();
    for (const auto& row : values) {
        check_interrupt();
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
    // Example: base [2, −1, 6] with target 16 gives basis [2, 0, 6], sum 8 and scale 2; gamma 1
    // then gives [4, 0, 12], and gamma 0.5 gives [3, −0.5, 9].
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
    // A basis sum near zero would make the scale explode, so any sum within 1e-12 of zero is
    // refused.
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

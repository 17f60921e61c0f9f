// Profile likelihood of the spatial parameter and its search. Each evaluation eliminates a dense n × n copy
// of I − ρW; the grid evaluations share the pool, each worker reusing one buffer, and the results are
// collected in grid order so nothing depends on the number of threads. Inside one evaluation the row updates
// of a column are independent, so a refinement evaluation spreads them over the pool without changing a bit.
#include "spatial_econ/estimation.h"

#include "accelerator/row_update.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "spatial_econ/error.h"
#include "spatial_econ/linalg.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zandrel::econ {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kGolden = 0.6180339887498949;
// Below this many rows under the pivot a column is updated on the calling thread.
constexpr std::size_t kParallelRows = 96;
constexpr std::size_t kRowGrain = 16;
// Columns eliminated together before the columns right of them are updated.
constexpr std::size_t kPanel = 16;
// A pivot row with fewer than one nonzero in this many entries right of the panel is applied entry by entry.
constexpr std::size_t kSparseShare = 4;

// I − ρW written into a row-major buffer, entry updates in stored order as spatial_filter_matrix makes them.
// Returns the largest magnitude among its entries, read from the entries written (the rest are zeros).
double write_filter(const geo::SpatialWeights& w, double rho, std::vector<double>& a) {
    const std::size_t n = w.n_nodes;
    a.assign(checked_square_count(n), 0.0);
    for (std::size_t row = 0; row < n; ++row) {
        double* r = a.data() + row * n;
        r[row] = 1.0;
        for (std::uint64_t k = w.indptr[row]; k < w.indptr[row + 1]; ++k)
            r[w.indices[k]] -= w.data[k] * rho;
    }
    double largest = 0.0;
    const auto see = [&largest](double v) {
        if (std::fabs(v) > largest) largest = std::fabs(v); // NaN skipped
    };
    for (std::size_t row = 0; row < n; ++row) {
        const double* r = a.data() + row * n;
        see(r[row]);
        for (std::uint64_t k = w.indptr[row]; k < w.indptr[row + 1]; ++k)
            see(r[w.indices[k]]);
    }
    return largest;
}

// update(i) for i in [first, end), each about `row_work` steps: a panel's updates of a large system take
// seconds on one thread, so the loop looks for Ctrl-C as it goes.
template <class F>
void for_rows(std::size_t first, std::size_t end, bool parallel, std::uint64_t row_work, F&& update) {
    if (!parallel || end - first < kParallelRows) {
        InterruptBudget budget;
        for (std::size_t i = first; i < end; ++i) {
            budget.spend(row_work);
            update(i);
        }
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(first, end, kRowGrain), [&](const auto& range) {
        InterruptBudget budget;
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            budget.spend(row_work);
            update(i);
        }
    });
}

// The largest is the same whatever the order, so eight running maxima keep the comparisons independent.
double largest_magnitude(const double* a, std::size_t count) {
    std::array<double, 8> largest{};
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8)
        for (std::size_t lane = 0; lane < 8; ++lane) {
            const double v = std::fabs(a[k + lane]);
            if (v > largest[lane]) largest[lane] = v; // NaN skipped
        }
    for (; k < count; ++k) {
        const double v = std::fabs(a[k]);
        if (v > largest[0]) largest[0] = v;
    }
    double out = 0.0;
    for (const double v : largest)
        if (v > out) out = v;
    return out;
}

// Gaussian elimination with partial pivoting, the last row winning ties, summing ln|pivot|. Columns are taken
// in panels: within a panel each column is pivoted and its multipliers applied to the panel's columns; the
// multipliers are kept in the eliminated column (which nothing reads again) and move with their rows, and the
// columns right of the panel then get the panel's updates row by row. Every entry still receives the same
// products and differences in the same order as column-by-column elimination, so the result is the same to
// the bit, while a row right of the panel is read once per panel instead of once per column.
} // namespace

namespace {

double log_determinant(std::vector<double>& buffer, std::size_t n, bool parallel, double largest) {
    double* a = buffer.data();
    const double tolerance = ((std::max(largest, 1.0) * kEpsilon) * static_cast<double>(n)) * 64.0;
    double sum = 0.0;
    std::array<std::vector<std::uint32_t>, kPanel> nonzeros;
    // Rows below the finished pivots with a nonzero in the panel's columns, and a flag per row position. The
    // other rows are zero there and stay so through the panel: they take no update, need no factor and
    // cannot be the pivot unless every candidate is zero, which is singular whichever row is taken.
    std::vector<std::uint32_t> active;
    std::vector<char> in_panel(n, 0);
    for (std::size_t first = 0; first < n; first += kPanel) {
        check_interrupt();
        const std::size_t end = std::min(n, first + kPanel);
        active.clear();
        for (std::size_t r = first; r < n; ++r) {
            const double* row = a + r * n;
            for (std::size_t j = first; j < end; ++j)
                if (row[j] != 0.0) {
                    active.push_back(static_cast<std::uint32_t>(r));
                    in_panel[r] = 1;
                    break;
                }
        }
        for (std::size_t c = first; c < end; ++c) {
            // The last row of the largest magnitude, as a scan of rows c … n−1 finds it.
            std::size_t pivot = c;
            double best = std::fabs(a[c * n + c]);
            for (const std::uint32_t r : active) {
                if (r <= c || !in_panel[r]) continue;
                const double v = std::fabs(a[r * n + c]);
                if (v > best || (v == best && r > pivot)) {
                    best = v;
                    pivot = r;
                }
            }
            if (std::fabs(a[pivot * n + c]) <= tolerance) throw SpatialEconError::singular_system();
            if (pivot != c) {
                std::swap_ranges(a + c * n + first, a + c * n + n, a + pivot * n + first);
                in_panel[pivot] = in_panel[c]; // what was at c moved there
            }
            in_panel[c] = 0;
            const double* top = a + c * n;
            const double diagonal = top[c];
            sum += std::log(std::fabs(diagonal));
            for (const std::uint32_t i : active) {
                double* row = a + std::size_t{i} * n;
                if (i <= c || !in_panel[i] || row[c] == 0.0)
                    continue; // a zero factor leaves the row as it is
                const double f = row[c] / diagonal;
                row[c] = f;
                if (f == 0.0) continue;
                for (std::size_t j = c + 1; j < end; ++j)
                    row[j] -= top[j] * f;
            }
        }
        // Only rows still flagged can hold a nonzero factor.
        std::size_t kept = 0;
        for (const std::uint32_t r : active)
            if (in_panel[r]) {
                in_panel[r] = 0;
                active[kept++] = r;
            }
        active.resize(kept);
        if (end == n) break;
        // Right of the panel: a pivot row first takes the updates of the pivots above it, then lends its
        // values to the rows below; rows below the panel are independent of one another. A sparse pivot row
        // lends only its nonzero entries: with a finite factor, top[k] = 0 would change row[k] at most by the
        // sign of a zero, which no pivot choice, factor test or |pivot| can see, so the sum keeps its bits.
        auto update = [&](std::size_t i) {
            double* row = a + i * n;
            for (std::size_t c = first; c < std::min(i, end); ++c) {
                const double f = row[c];
                if (f == 0.0) continue;
                const double* top = a + c * n;
                const auto& nonzero = nonzeros[c - first];
                if (nonzero.size() * kSparseShare < n - end && std::isfinite(f)) {
                    for (const std::uint32_t k : nonzero)
                        row[k] -= top[k] * f;
                } else {
                    accelerator::subtract_scaled_row(row + end, top + end, f, n - end);
                }
            }
        };
        for (std::size_t c = first; c < end; ++c) {
            update(c);
            auto& nonzero = nonzeros[c - first];
            nonzero.clear();
            const double* top = a + c * n;
            for (std::size_t k = end; k < n; ++k)
                if (top[k] != 0.0) nonzero.push_back(static_cast<std::uint32_t>(k));
        }
        for_rows(0, active.size(), parallel, (end - first) * (n - end),
                 [&](std::size_t k) { update(active[k]); });
    }
    if (!std::isfinite(sum)) raise_invalid_input("spatial log determinant is not finite");
    return sum;
}

} // namespace

double dense_log_determinant(std::vector<double>& buffer, std::size_t n, bool parallel) {
    return log_determinant(buffer, n, parallel, largest_magnitude(buffer.data(), n * n));
}

namespace {

ProfilePoint profile_in(const Rows& design, std::span<const double> response, const geo::SpatialWeights& w,
                        double rho, std::vector<double>& buffer, bool parallel) {
    std::vector<double> beta =
        solve_normal_equations(design, std::vector<double>(response.begin(), response.end()));
    const std::size_t m = std::min(design.size(), response.size());
    std::vector<double> residuals(m);
    for (std::size_t i = 0; i < m; ++i) {
        const std::vector<double>& row = design[i];
        const std::size_t width = std::min(row.size(), beta.size());
        double fitted = -0.0;
        for (std::size_t j = 0; j < width; ++j)
            fitted += row[j] * beta[j];
        residuals[i] = response[i] - fitted;
    }
    check_admissible_parameter("spatial parameter", rho, spatial_stability_bound(w));
    const double largest = write_filter(w, rho, buffer);
    const double log_det = log_determinant(buffer, w.n_nodes, parallel, largest);
    const double likelihood = gaussian_log_likelihood(residuals, log_det);
    return ProfilePoint{std::move(beta), rho, likelihood};
}

// How many dense buffers may exist at once: the arena's threads, fewer when they would not fit in half the
// machine's memory (always at least one).
std::size_t concurrent_buffers(std::uint64_t n) {
    const std::size_t threads =
        static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t bytes = checked_allocation_bytes(checked_square_count(n), sizeof(double));
    const std::size_t budget = physical_memory_bytes() / 2;
    const std::size_t fit = bytes == 0 ? threads : budget / bytes;
    return std::clamp<std::size_t>(fit, 1, threads);
}

thread_local std::vector<double>* t_grid_buffer = nullptr;

} // namespace

double gaussian_log_likelihood(std::span<const double> residuals, double log_determinant) {
    double s = -0.0;
    for (double e : residuals)
        s += e * e;
    const double n = static_cast<double>(residuals.size());
    const double sigma2 = s / n;
    if (!std::isfinite(log_determinant) || !(sigma2 > 0.0) || !std::isfinite(sigma2))
        raise_invalid_input("Gaussian likelihood requires positive finite innovation variance");
    const double likelihood = log_determinant + (n * -0.5) * (std::log(sigma2 * kTwoPi) + 1.0);
    if (!std::isfinite(likelihood)) raise_invalid_input("Gaussian log likelihood is not finite");
    return likelihood;
}

double spatial_log_determinant(const geo::SpatialWeights& w, double rho) {
    check_admissible_parameter("spatial parameter", rho, spatial_stability_bound(w));
    std::vector<double> buffer;
    const double largest = write_filter(w, rho, buffer);
    return log_determinant(buffer, w.n_nodes, true, largest);
}

ProfilePoint concentrated_log_likelihood(const Rows& design, std::span<const double> response,
                                         const geo::SpatialWeights& w, double rho) {
    if (t_grid_buffer != nullptr) return profile_in(design, response, w, rho, *t_grid_buffer, false);
    std::vector<double> buffer;
    return profile_in(design, response, w, rho, buffer, true);
}

double grid_parameter(std::size_t index, double bound) {
    const double h = 0.999 * bound;
    return (static_cast<double>(index) * (h + h)) / 200.0 - h;
}

ProfilePoint spatial_parameter_search(double bound, std::uint64_t n_units, const ProfileFunction& profile) {
    std::vector<std::optional<ProfilePoint>> grid(kGridPoints);
    const std::size_t workers = concurrent_buffers(n_units);
    std::atomic<std::size_t> next{0};
    // Each worker owns one buffer and takes grid indices until none is left; a failure stops the rest.
    tbb::parallel_for(std::size_t{0}, workers, [&](std::size_t) {
        std::vector<double> buffer;
        std::vector<double>* outer = std::exchange(t_grid_buffer, &buffer);
        try {
            for (std::size_t i = next++; i < kGridPoints; i = next++) {
                check_interrupt();
                grid[i].emplace(profile(grid_parameter(i, bound)));
            }
        } catch (...) {
            t_grid_buffer = outer;
            next = kGridPoints;
            throw;
        }
        t_grid_buffer = outer;
    });
    if (grid.empty()) raise_invalid_input("spatial likelihood search produced no candidates");
    std::size_t d = 0;
    for (std::size_t i = 1; i < grid.size(); ++i)
        if (grid[i]->log_likelihood >= grid[d]->log_likelihood) d = i; // later index wins ties
    if (grid.size() == 1 || d == 0 || d == kGridPoints - 1)
        raise_invalid_input("spatial likelihood optimum reached the admissible stability boundary");

    double lo = grid_parameter(d - 1, bound), hi = grid_parameter(d + 1, bound);
    const double s = (hi - lo) * kGolden;
    double x1 = hi - s;
    ProfilePoint f1 = profile(x1);
    double x2 = s + lo;
    ProfilePoint f2 = profile(x2);
    for (int step = 0; step < kGoldenSteps; ++step) {
        check_interrupt();
        if (f1.log_likelihood > f2.log_likelihood) {
            hi = x2;
            x2 = x1;
            f2 = std::move(f1);
            x1 = (hi - lo) * -kGolden + hi;
            f1 = profile(x1);
        } else {
            lo = x1;
            x1 = x2;
            f1 = std::move(f2);
            x2 = (hi - lo) * kGolden + lo;
            f2 = profile(x2);
        }
    }
    ProfilePoint chosen = std::move(*grid[d]);
    if (f1.log_likelihood > chosen.log_likelihood) chosen = std::move(f1);
    if (f2.log_likelihood > chosen.log_likelihood) chosen = std::move(f2);
    check_admissible_parameter("spatial dependence parameter", chosen.parameter, bound);
    return chosen;
}

} // namespace zandrel::econ

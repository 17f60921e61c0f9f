/*
 * Implements a nearest-neighbour Gaussian process regressor. Fitting stores the training data,
 * either as coordinates passed through the anisotropy transform or as a precomputed distance
 * matrix. Each prediction picks the n_neighbors nearest training points, builds their covariance
 * from the kernel, sill and nugget, and solves it by Cholesky with growing diagonal jitter to get
 * the mean and variance. Neighbours come from a k-d tree above brute_force_threshold points, from
 * brute force, or from accelerator distances, always ranked by (total-order key, index). Each
 * predict path requires the matching fit.
 */
#include "geostats/nngp.h"

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "geostats/error.h"
#include "geostats/support.h"
#include "json/number_format.h"
#include "json/value.h"
#include "json/writer.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

namespace zandrel::geostats {
namespace {

using accelerator::AcceleratorOperation;
using json::format_plain_f64;

// Floor for the tolerance scales, so a zero prior still yields a positive tolerance.
constexpr double kTiny = 2.2250738585072014e-308;
constexpr std::size_t kQueriesPerBlock = 4096;

[[noreturn]] void raise_linear_solve(const std::string& message) {
    throw GeostatsError::linear_solve(message);
}

// Queries in blocks run in parallel; Ctrl-C is honoured between blocks and, by `work` (about what one
// query costs), within them.
template <class F> void for_each_query(std::size_t n, std::uint64_t work, F&& query) {
    // Each block's parallel pass completes before the interrupt check, so memory use and the time
    // between checks stay bounded by the block size.
    for (std::size_t begin = 0; begin < n; begin += kQueriesPerBlock) {
        const std::size_t end = std::min(n, begin + kQueriesPerBlock);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, 8),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              InterruptBudget budget;
                              for (std::size_t q = r.begin(); q != r.end(); ++q) {
                                  budget.spend(work);
                                  query(q);
                              }
                          });
        check_interrupt();
    }
}

// A local process over m neighbours: m^2 covariances and a factorisation of m^3 / 6 steps (past 2^20
// neighbours, enough that every query looks).
std::uint64_t local_gp_work(std::size_t m) {
    // Capping m at 2^20 keeps w^3 at most 2^60, so the estimate cannot overflow 64 bits. Example:
    // m = 16 gives 8*256 + 4096/6 = 2048 + 682 = 2730.
    const auto w = static_cast<std::uint64_t>(std::min<std::size_t>(m, std::size_t{1} << 20));
    return 8 * w * w + w * w * w / 6;
}

// Used only on points already passed through the anisotropy transform, so no further scaling
// applies.
double plain_distance(Point a, Point b) {
    const double du = a[0] - b[0], dv = a[1] - b[1];
    return std::sqrt(du * du + dv * dv);
}

std::string duplicate_message(std::size_t i, std::size_t j) {
    return "duplicate coordinates at rows " + std::to_string(i) + " and " + std::to_string(j) +
           "; jitter or aggregate duplicates before fitting";
}

struct PairHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const noexcept {
        // The first coordinate's bits are multiplied by an odd constant before the xor, so swapped
        // coordinates such as (1,2) and (2,1) do not simply hash alike.
        return std::hash<std::uint64_t>{}(p.first * 0x9E3779B97F4A7C15ULL ^ p.second);
    }
};

} // namespace

// Solves K w = b by factoring K = L L^T into a dense row-major m by m L, then forward and back
// substitution; K must hold m*m entries, with m = b.size(). If a pivot is non-positive or
// non-finite, the next jitter is added to K's diagonal and the factorisation restarts. Because K
// is changed in place the increments accumulate, so the last try carries 1e-11 + 1e-10 + 1e-9 +
// 1e-8 in total, and the caller's K keeps it.
std::vector<double> solve_spd_with_jitter(std::vector<double>& K, std::span<const double> b) {
    const std::size_t m = b.size();
    static constexpr double kJitter[] = {0.0, 1e-11, 1e-10, 1e-9, 1e-8};
    // L is not cleared between attempts: each attempt writes every entry it reads before reading
    // it, and the upper triangle is never read.
    std::vector<double> L(m * m, 0.0);
    for (std::size_t attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0)
            for (std::size_t i = 0; i < m; ++i)
                K[i * m + i] += kJitter[attempt];
        bool ok = true;
        InterruptBudget budget; // row i of the factor costs about i^2 / 2
        for (std::size_t i = 0; i < m && ok; ++i) {
            // Charged per row before its work; the +1 keeps the first rows from costing nothing.
            budget.spend(static_cast<std::uint64_t>(i) * i / 2 + 1);
            for (std::size_t j = 0; j <= i; ++j) {
                double t = 0.0;
                for (std::size_t l = 0; l < j; ++l)
                    t += L[i * m + l] * L[j * m + l];
                if (j == i) {
                    const double d = K[i * m + i] - t;
                    // The negated test also rejects a NaN pivot.
                    if (!(std::isfinite(d) && d > 0.0)) {
                        ok = false;
                        break;
                    }
                    L[i * m + i] = std::sqrt(d);
                } else {
                    // L[j][j] is positive here, because row j already finished with a positive
                    // pivot.
                    L[i * m + j] = (K[i * m + j] - t) / L[j * m + j];
                }
            }
        }
        if (!ok) continue;
        // s solves L s = b by forward substitution, and w then solves L^T w = s.
        std::vector<double> s(m), w(m);
        for (std::size_t i = 0; i < m; ++i) {
            double t = 0.0;
            for (std::size_t l = 0; l < i; ++l)
                t += L[i * m + l] * s[l];
            s[i] = (b[i] - t) / L[i * m + i];
        }
        // Counting down with i-- > 0 visits m-1 through 0 without unsigned wraparound; L^T is read
        // as column i of L below the diagonal.
        for (std::size_t i = m; i-- > 0;) {
            double t = 0.0;
            for (std::size_t l = i + 1; l < m; ++l)
                t += L[l * m + i] * w[l];
            w[i] = (s[i] - t) / L[i * m + i];
        }
        return w;
    }
    // Reached only when all five attempts fail; the message gives the last increment, not the
    // accumulated total.
    raise_linear_solve("covariance matrix is not positive definite after jitter " +
                       format_plain_f64(kJitter[4]));
}

// Nodes refer to points by index, so nearest must later be given the same span the tree was built
// from.
KdTree::KdTree(std::span<const Point> points) {
    std::vector<std::size_t> order(points.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    nodes_.reserve(points.size());
    InterruptBudget budget;
    root_ = build(points, order, 0, order.size(), 0, budget);
}

// Splits on the first coordinate at even depths and the second at odd depths; the median of the
// range by (key, index) becomes the node, and the halves recurse. An empty range returns -1, which
// marks a missing child. Example: begin 0, end 5 gives middle 2, left on [0,2) and right on [3,5).
std::int64_t KdTree::build(std::span<const Point> points, std::vector<std::size_t>& order, std::size_t begin,
                           std::size_t end, std::size_t depth, InterruptBudget& budget) {
    if (begin == end) return -1;
    budget.spend(16 * (end - begin)); // the ordering below
    const auto axis = static_cast<std::uint8_t>(depth % 2);
    const auto before = [&](std::size_t a, std::size_t b) {
        const auto ka = total_order_key(points[a][axis]), kb = total_order_key(points[b][axis]);
        return ka != kb ? ka < kb : a < b;
    };
    const std::size_t middle = begin + (end - begin) / 2;
    // Only the median and the side each point falls on matter (the keys are distinct, and each side is
    // ordered again below), so selecting it gives the tree a full sort gives; a range beyond one slice is
    // sorted with looks for Ctrl-C instead.
    if (end - begin <= kSortSlice)
        std::nth_element(order.begin() + static_cast<std::ptrdiff_t>(begin),
                         order.begin() + static_cast<std::ptrdiff_t>(middle),
                         order.begin() + static_cast<std::ptrdiff_t>(end), before);
    else
        checked_sort_distinct(std::span(order).subspan(begin, end - begin), before);
    // Nodes are pushed before their children, so ids are in preorder and the root is 0; the child
    // links are written by index after the recursion, because push_back may reallocate nodes_.
    const auto id = static_cast<std::int64_t>(nodes_.size());
    nodes_.push_back({order[middle], axis});
    const std::int64_t left = build(points, order, begin, middle, depth + 1, budget);
    const std::int64_t right = build(points, order, middle + 1, end, depth + 1, budget);
    nodes_[static_cast<std::size_t>(id)].left = left;
    nodes_[static_cast<std::size_t>(id)].right = right;
    return id;
}

// Branch-and-bound search: the near child is visited first, and the far child only while fewer
// than k entries are held or the squared gap to the split is within the current worst squared
// distance. best stays unsorted during the search, and worst() scans it linearly.
std::vector<std::size_t> KdTree::nearest(std::span<const Point> points, Point query, std::size_t k) const {
    using Entry = std::pair<std::uint64_t, std::size_t>; // (distance key, index): the ordering rule
    std::vector<Entry> best;
    std::vector<double> best_distance;
    // Needed here because, with k = 0, visit would take the replace branch and index into an empty
    // best.
    if (k == 0) return {};
    best.reserve(std::min(k, points.size()));
    auto worst = [&] { return std::max_element(best.begin(), best.end()) - best.begin(); };
    auto visit = [&](auto& self, std::int64_t id) -> void {
        if (id < 0) return;
        const Node& node = nodes_[static_cast<std::size_t>(id)];
        const Point& p = points[node.point];
        const double dv = p[1] - query[1], du = p[0] - query[0];
        const double d2 = dv * dv + du * du;
        const Entry here{total_order_key(d2), node.point};
        if (best.size() < k) {
            best.push_back(here);
            best_distance.push_back(d2);
        } else {
            const auto w = worst();
            // Whole (key, index) entries are compared, so a tie on distance keeps the lower index,
            // matching the brute-force order.
            if (here < best[static_cast<std::size_t>(w)]) {
                best[static_cast<std::size_t>(w)] = here;
                best_distance[static_cast<std::size_t>(w)] = d2;
            }
        }
        const double diff = query[node.axis] - p[node.axis];
        // A query lying on the split coordinate goes left first.
        const std::int64_t near = diff <= 0.0 ? node.left : node.right;
        const std::int64_t far = diff <= 0.0 ? node.right : node.left;
        self(self, near);
        // The <= keeps a far side at exactly the worst distance in play, so its points can still
        // win the index tie-break; the negated form also descends when the comparison involves
        // NaN.
        if (best.size() == k && !(diff * diff <= best_distance[static_cast<std::size_t>(worst())])) return;
        self(self, far);
    };
    visit(visit, root_);
    // Sorting at the end yields ascending (distance, index) order.
    checked_sort_distinct(best);
    std::vector<std::size_t> out(best.size());
    for (std::size_t i = 0; i < best.size(); ++i)
        out[i] = best[i].second;
    return out;
}

// The backend selection is made once, at construction, and validate throws from the constructor,
// so an invalid config never yields a model.
NearestNeighborGpModel::NearestNeighborGpModel(const NearestNeighborGPConfig& config,
                                               std::optional<std::string_view> backend)
    : config_(config), selection_(detail::select_for(backend, AcceleratorOperation::PairwiseDistance)) {
    config_.validate();
}

// The first duplicate found raises an error naming both rows. A zero tolerance means exact
// equality of coordinate bits, found with a hash map; otherwise the accelerator compares float
// squared distances when the work is large, and a double loop over all pairs is used when it is
// not.
void NearestNeighborGpModel::check_duplicates(std::span<const Point> coords) const {
    const std::size_t n = coords.size();
    const double t = config_.duplicate_tolerance;
    if (t == 0.0) {
        std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::size_t, PairHash> seen;
        seen.reserve(n);
        InterruptBudget budget;
        for (std::size_t i = 0; i < n; ++i) {
            budget.spend(64);
            // -0.0 + 0.0 is +0.0: the two zeros are one coordinate.
            const auto key = std::make_pair(std::bit_cast<std::uint64_t>(coords[i][0] + 0.0),
                                            std::bit_cast<std::uint64_t>(coords[i][1] + 0.0));
            // emplace keeps the first row seen, so the message names the earlier row, then the
            // later one.
            const auto [at, inserted] = seen.emplace(key, i);
            if (!inserted) raise_invalid_input(duplicate_message(at->second, i));
        }
        return;
    }
    if (selection_.selected != "cpu" && detail::product_reaches(n, n, kMinimumAcceleratedWork)) {
        const std::vector<float> all =
            accelerator::translated_f32(coords, accelerator::reference_point(coords));
        for (std::size_t begin = 0; begin < n; begin += kQueriesPerBlock) {
            const std::size_t end = std::min(n, begin + kQueriesPerBlock);
            const std::vector<float> squared = detail::pairwise_squared(
                selection_, std::span<const float>(all).subspan(2 * begin, 2 * (end - begin)), end - begin,
                all, n, 2);
            InterruptBudget budget;
            for (std::size_t i = begin; i < end; ++i) {
                budget.spend(n - i);
                for (std::size_t j = i + 1; j < n; ++j)
                    if (t * t >= static_cast<double>(squared[(i - begin) * n + j]))
                        raise_invalid_input(duplicate_message(i, j));
            }
            check_interrupt();
        }
        return;
    }
    InterruptBudget budget; // row i holds n - i - 1 pairs
    for (std::size_t i = 0; i < n; ++i) {
        budget.spend(4 * (n - i));
        for (std::size_t j = i + 1; j < n; ++j) {
            const double dx = coords[i][0] - coords[j][0], dy = coords[i][1] - coords[j][1];
            // Same inclusive rule in double precision, with the true distance rather than its
            // square.
            if (t >= std::sqrt(dx * dx + dy * dy)) raise_invalid_input(duplicate_message(i, j));
        }
    }
}

// All checks run before any state changes, and the new Training is moved in only at the end, so a
// fit that throws leaves the previous fit in place.
void NearestNeighborGpModel::fit(std::span<const Point> coords, std::span<const double> y) {
    if (coords.size() != y.size()) raise_invalid_input("coords and y must have the same row count");
    if (coords.empty()) raise_invalid_input("at least one observation is required");
    for (std::size_t i = 0; i < coords.size(); ++i)
        if (!std::isfinite(coords[i][0]) || !std::isfinite(coords[i][1]) || !std::isfinite(y[i]))
            raise_invalid_input("non-finite coordinate or target at row " + std::to_string(i));
    check_duplicates(coords);
    Training next;
    next.coords.assign(coords.begin(), coords.end());
    // Training points are stored transformed, and predict transforms queries the same way, so all
    // later distances lie in the transformed space.
    const Anisotropy anisotropy(config_.anisotropy_angle_degrees, config_.anisotropy_scaling);
    next.transformed.resize(coords.size());
    for (std::size_t i = 0; i < coords.size(); ++i)
        next.transformed[i] = anisotropy.apply(coords[i]);
    next.targets.assign(y.begin(), y.end());
    // Only a count strictly above the threshold builds a tree; with the default 2048, 2049 points
    // do and 2048 do not.
    if (coords.size() > config_.brute_force_threshold) next.tree.emplace(next.transformed);
    double sum = 0.0;
    for (double v : y)
        sum += v;
    // finish subtracts this mean from the neighbour targets before weighting and adds it back to
    // the prediction.
    next.mean = sum / static_cast<double>(y.size());
    training_ = std::move(next);
}

// The matrix must be n by n for n targets, with finite non-negative entries, symmetry within
// 1e-10, and a diagonal within 1e-10 of zero.
void NearestNeighborGpModel::fit_from_distance_matrix(const std::vector<std::vector<double>>& d,
                                                      std::span<const double> y) {
    const std::string name = "training distance matrix";
    const std::size_t n = y.size();
    if (d.size() != n || std::any_of(d.begin(), d.end(), [&](const auto& row) { return row.size() != n; }))
        raise_invalid_input(name + " must be square with one row per target");
    InterruptBudget budget; // n^2 entries, each read beside its mirror
    for (std::size_t i = 0; i < n; ++i) {
        budget.spend(8 * n);
        for (std::size_t j = 0; j < n; ++j) {
            if (!(std::isfinite(d[i][j]) && d[i][j] >= 0.0))
                raise_invalid_input(name + " must contain finite non-negative distances");
            // Each pair is compared from both sides, which doubles the work but needs no separate
            // triangle loop.
            if (std::fabs(d[i][j] - d[j][i]) > 1e-10) raise_invalid_input(name + " must be symmetric");
        }
        if (std::fabs(d[i][i]) > 1e-10) raise_invalid_input(name + " diagonal must be zero");
    }
    // This comes after the matrix checks, which an empty y passes only when d is also empty.
    if (n == 0) raise_invalid_input("at least one observation is required");
    for (double v : y)
        if (!std::isfinite(v)) raise_invalid_input("training targets must be finite");
    Training next;
    next.targets.assign(y.begin(), y.end());
    std::vector<double> flat(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        budget.spend(n);
        std::copy(d[i].begin(), d[i].end(), flat.begin() + static_cast<std::ptrdiff_t>(i * n));
    }
    // Only the flattened distances and the targets are stored in this mode; coordinates and tree
    // stay empty.
    next.distances = std::move(flat);
    double sum = 0.0;
    for (double v : y)
        sum += v;
    next.mean = sum / static_cast<double>(n);
    training_ = std::move(next);
}

// Computes w = K^-1 k*, mean = ybar + w·(y - ybar) over the neighbours, and variance = sill +
// nugget - k*·w. A small negative reduction or variance within a relative 1e-10 tolerance is
// clamped to zero, and a larger one raises. Example: one neighbour at distance 0, sill 1, nugget
// 0: K = [1], k* = [1], w = 1, so the mean is that neighbour's target and the variance is 1 - 1 =
// 0.
GpPrediction NearestNeighborGpModel::finish(std::vector<std::size_t> neighbors, std::vector<double>& K,
                                            std::span<const double> kstar) const {
    const std::vector<double> w = solve_spd_with_jitter(K, kstar);
    const double ybar = *training_.mean;
    double dot = 0.0;
    for (std::size_t p = 0; p < neighbors.size(); ++p)
        dot += w[p] * (training_.targets[neighbors[p]] - ybar);
    const double mean = ybar + dot;
    if (!std::isfinite(mean) || !std::all_of(w.begin(), w.end(), [](double v) { return std::isfinite(v); }))
        raise_linear_solve("GP prediction produced non-finite weights or mean");
    // The prior includes the nugget, as K's diagonal does.
    const double prior = config_.sill + config_.nugget;
    double reduction = 0.0;
    for (std::size_t p = 0; p < neighbors.size(); ++p)
        reduction += kstar[p] * w[p];
    if (!std::isfinite(reduction)) raise_linear_solve("GP variance reduction is not finite");
    const double tol1 = std::max(std::fabs(prior), kTiny) * 1e-10;
    if (reduction < -tol1)
        raise_linear_solve("GP variance reduction is materially negative (" + format_plain_f64(reduction) +
                           ", tolerance " + format_plain_f64(tol1) + ")");
    const double positive = std::max(reduction, 0.0);
    const double variance = prior - positive;
    if (!std::isfinite(variance)) raise_linear_solve("GP prediction variance is not finite");
    // The second tolerance scales with the larger of the prior and the reduction, falling back to
    // the prior if the max gives NaN.
    double inner = std::max(prior, positive);
    if (std::isnan(inner)) inner = prior;
    const double tol2 = std::max(inner, kTiny) * 1e-10;
    if (variance < -tol2)
        raise_linear_solve("GP prediction variance is materially negative (" + format_plain_f64(variance) +
                           ", tolerance " + format_plain_f64(tol2) + ")");
    return {std::move(neighbors), mean, std::max(variance, 0.0)};
}

// k* uses query-to-neighbour distances and K uses neighbour-to-neighbour distances, both divided
// by the range; the nugget goes only on K's diagonal, never into k*.
GpPrediction NearestNeighborGpModel::local_gp(Point query, std::vector<std::size_t> neighbors) const {
    const std::size_t m = neighbors.size();
    const auto& t = training_.transformed;
    std::vector<double> K(m * m), kstar(m);
    for (std::size_t p = 0; p < m; ++p) {
        kstar[p] =
            kernel_correlation(config_.kernel, plain_distance(query, t[neighbors[p]]) / config_.range) *
            config_.sill;
        for (std::size_t q = 0; q < m; ++q) {
            double c = kernel_correlation(config_.kernel,
                                          plain_distance(t[neighbors[p]], t[neighbors[q]]) / config_.range) *
                       config_.sill;
            if (p == q) c += config_.nugget;
            K[p * m + q] = c;
        }
    }
    return finish(std::move(neighbors), K, kstar);
}

// Ranks the query's distance row itself, then reads the neighbour-to-neighbour distances from the
// flattened training matrix at row * n + column.
GpPrediction NearestNeighborGpModel::local_gp_from_distances(std::span<const double> row) const {
    const std::size_t n = row.size();
    std::vector<std::pair<std::uint64_t, std::size_t>> candidates(n);
    for (std::size_t j = 0; j < n; ++j)
        candidates[j] = {total_order_key(row[j]), j};
    std::vector<std::size_t> neighbors = first_k_by_key(candidates, config_.n_neighbors);
    const std::size_t m = neighbors.size();
    const std::vector<double>& D = *training_.distances;
    std::vector<double> K(m * m), kstar(m);
    for (std::size_t p = 0; p < m; ++p) {
        kstar[p] = kernel_correlation(config_.kernel, row[neighbors[p]] / config_.range) * config_.sill;
        for (std::size_t q = 0; q < m; ++q) {
            double c =
                kernel_correlation(config_.kernel, D[neighbors[p] * n + neighbors[q]] / config_.range) *
                config_.sill;
            if (p == q) c += config_.nugget;
            K[p * m + q] = c;
        }
    }
    return finish(std::move(neighbors), K, kstar);
}

// The accelerated path is taken only when a non-CPU backend is selected, no tree was built, and q
// times n reaches kMinimumAcceleratedWork; a fitted tree always keeps the CPU path, which searches
// either the tree or all points for each query.
std::vector<GpPrediction> NearestNeighborGpModel::predict(std::span<const Point> queries) const {
    if (!fitted()) throw GeostatsError::not_fitted();
    if (uses_precomputed_distances())
        raise_invalid_input("model was fit with a distance matrix; use predict_from_distance_matrix");
    const std::size_t n = training_.transformed.size(), q = queries.size();
    const Anisotropy anisotropy(config_.anisotropy_angle_degrees, config_.anisotropy_scaling);
    std::vector<GpPrediction> out(q);
    const bool accelerated = selection_.selected != "cpu" && !training_.tree &&
                             detail::product_reaches(q, n, kMinimumAcceleratedWork);
    const std::uint64_t gp_work = local_gp_work(std::min(config_.n_neighbors, n));
    if (!accelerated) {
        // Brute force reads every training point; the tree about k of them per level.
        const std::uint64_t search = 4 * static_cast<std::uint64_t>(
                                         training_.tree ? 16 * std::min(config_.n_neighbors, n) : n);
        for_each_query(q, search + gp_work, [&](std::size_t i) {
            // Queries are checked inside the parallel loop here, so a bad query raises after other
            // queries may already have been computed; the accelerated path checks all of them
            // first.
            if (!std::isfinite(queries[i][0]) || !std::isfinite(queries[i][1]))
                raise_invalid_input("prediction coordinates must be finite");
            const Point t = anisotropy.apply(queries[i]);
            std::vector<std::size_t> neighbors =
                training_.tree ? training_.tree->nearest(training_.transformed, t, config_.n_neighbors)
                               : nearest_indices(training_.transformed, t, config_.n_neighbors);
            out[i] = local_gp(t, std::move(neighbors));
        });
        return out;
    }
    for (const Point& p : queries)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]))
            raise_invalid_input("prediction coordinates must be finite");
    std::vector<Point> transformed(q);
    for (std::size_t i = 0; i < q; ++i)
        transformed[i] = anisotropy.apply(queries[i]);
    // The centre comes from the training points and is reused for every query block, so both float
    // arrays share one shift.
    const Point centre = accelerator::reference_point(training_.transformed);
    const std::vector<float> right = accelerator::translated_f32(training_.transformed, centre);
    for (std::size_t begin = 0; begin < q; begin += kQueriesPerBlock) {
        const std::size_t end = std::min(q, begin + kQueriesPerBlock);
        const std::vector<float> left = accelerator::translated_f32(
            std::span<const Point>(transformed).subspan(begin, end - begin), centre);
        const std::vector<float> squared =
            detail::pairwise_squared(selection_, left, end - begin, right, n, 2);
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(begin, end, 8), [&](const tbb::blocked_range<std::size_t>& r) {
                InterruptBudget budget;
                for (std::size_t i = r.begin(); i != r.end(); ++i) {
                    budget.spend(4 * n + gp_work);
                    std::vector<std::pair<std::uint32_t, std::size_t>> candidates(n);
                    const float* row = squared.data() + (i - begin) * n;
                    for (std::size_t j = 0; j < n; ++j)
                        candidates[j] = {total_order_key(row[j] > 0.0f ? row[j] : 0.0f), j};
                    out[i] = local_gp(transformed[i], first_k_by_key(candidates, config_.n_neighbors));
                }
            });
        check_interrupt();
    }
    return out;
}

std::vector<GpPrediction>
NearestNeighborGpModel::predict_from_distance_matrix(const std::vector<std::vector<double>>& rows) const {
    if (!fitted()) throw GeostatsError::not_fitted();
    if (!uses_precomputed_distances())
        raise_invalid_input("model was fit with coordinates; use predict for coordinate queries");
    const std::size_t n = training_.targets.size();
    InterruptBudget budget;
    // Every row is checked before any prediction runs, so a bad row raises before any work is
    // spent.
    for (const auto& row : rows) {
        budget.spend(row.size() + 1);
        if (row.size() != n ||
            !std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v) && v >= 0.0; }))
            raise_invalid_input("prediction distance matrix must be finite query-by-training distances");
    }
    std::vector<GpPrediction> out(rows.size());
    // Each query is charged a full row scan plus one local process.
    for_each_query(rows.size(), 4 * n + local_gp_work(std::min(config_.n_neighbors, n)), [&](std::size_t i) { out[i] = local_gp_from_distances(rows[i]); });
    return out;
}

// Keys are listed alphabetically and built with Value::sorted, so the output order is fixed. The
// kernel is written under its canonical name, which parse_covariance_kernel accepts again:
// "matern_3_2" normalises to "matern32".
std::string nngp_config_json(const NearestNeighborGPConfig& c) {
    using json::Value;
    return json::to_text(Value::sorted({
                             {"anisotropy_angle_degrees", Value::f64(c.anisotropy_angle_degrees)},
                             {"anisotropy_scaling", Value::f64(c.anisotropy_scaling)},
                             {"brute_force_threshold", Value::u64(c.brute_force_threshold)},
                             {"duplicate_tolerance", Value::f64(c.duplicate_tolerance)},
                             {"kernel", Value(std::string(canonical_kernel_name(c.kernel)))},
                             {"n_neighbors", Value::u64(c.n_neighbors)},
                             {"nugget", Value::f64(c.nugget)},
                             {"range", Value::f64(c.range)},
                             {"sill", Value::f64(c.sill)},
                         }),
                         json::Layout::Compact);
}

} // namespace zandrel::geostats

/*
 * Searches two-feature splits over pairs of coordinate features: oblique thresholds on the
 * projections x+y, x−y and −x+y, and radial thresholds on the distance from a few candidate
 * centres. Each (pair, direction) item builds (value, row) pairs and sorts them by a total order,
 * breaking ties by row id. On the scan path, running sums give every cut's gain, and only the
 * overall winner is turned into a SplitCandidate. Otherwise every boundary between distinct
 * neighbouring values is scored by evaluate_split_exact. Items run in parallel into their own
 * result slots and are reduced in item order, so ties resolve the same way every run.
 */
#include "core/tree/builder/spatial_search.h"

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/booster/fit/fit_profile.h"
#include "core/data/checked_loops.h"
#include "core/data/matrix.h"
#include "core/tree/builder/leaf.h"
#include "core/tree/builder/stats.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace zandrel::core {
namespace {

using Pairs = std::vector<std::pair<double, std::size_t>>;

// Index 0 gives x+y, index 1 gives x−y, and index 2 gives −x+y. Gaussian items always use index 0.
constexpr std::pair<double, double> kDirections[3] = {{1, 1}, {1, -1}, {-1, 1}};

// Flips all bits but the sign for negative values, so comparing the keys as integers orders every
// double, with -0 before +0 and NaNs at fixed places.
std::int64_t total_key(double x) noexcept {
    const auto k = std::bit_cast<std::int64_t>(x);
    return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
}

void sort_pairs(Pairs& pairs) {
    // Rows are distinct, so no two pairs are equivalent.
    checked_sort_distinct(pairs, [](const auto& a, const auto& b) {
        const auto ka = total_key(a.first), kb = total_key(b.first);
        // Equal values fall back to the row id, so the order is fully fixed.
        return ka != kb ? ka < kb : a.second < b.second;
    });
}

bool kind_ok(const FeatureMatrix& matrix, std::size_t j) {
    const auto& schema = matrix.feature_schema();
    // Features with no schema, or beyond the schema's kinds, are accepted.
    if (!schema || j >= schema->kinds.size()) return true;
    const auto tag = schema->kinds[j].tag;
    return tag == FeatureKind::Tag::Numeric || tag == FeatureKind::Tag::Spatial;
}

struct ScanResult {
    Split split;
    double gain = 0.0;
    Pairs pairs;
    // A cut index i means pairs[0..i] went left and the threshold lies between pairs[i] and
    // pairs[i+1].
    std::size_t cut = 0; // pairs [0, cut] go left
    NodeStats left, right;
    std::vector<std::size_t> unplaced; // rows without a finite value: they follow missing_goes_left
};

// The sums of pairs [begin, end) added to `sums`. Out of line, like the scan's slices below: the look for
// Ctrl-C between slices would otherwise push the running sums out of registers for the whole loop.
[[gnu::noinline]] NodeStats pair_sums(const Pairs& pairs, std::size_t begin, std::size_t end,
                                      std::span<const double> targets, std::span<const double> weights,
                                      NodeStats sums) {
    // The running sums are passed in and returned, so the caller can carry them across slices.
    for (std::size_t i = begin; i < end; ++i)
        add_row(sums, weights[pairs[i].second], targets[pairs[i].second]);
    return sums;
}

// The cuts after pairs [begin, end), `left` holding the pairs before `begin`, offered to `best` in order.
// Returns the left side through pair end - 1.
template <class Make>
[[gnu::noinline]] NodeStats scan_pair_cuts(const Pairs& pairs, std::size_t begin, std::size_t end,
                                           std::span<const double> targets, std::span<const double> weights,
                                           NodeStats totals, double parent, std::uint64_t msl, NodeStats left,
                                           Make& make, std::optional<ScanResult>& best) {
    for (std::size_t i = begin; i < end; ++i) {
        add_row(left, weights[pairs[i].second], targets[pairs[i].second]);
        // The caller keeps end <= pairs.size() - 1, so pairs[i + 1] always exists.
        const double a = pairs[i].first, b = pairs[i + 1].first;
        // No threshold can fall between equal values, so the cut is skipped but pair i still stays
        // in left.
        if (a == b) continue;
        const NodeStats right = totals - left;
        if (left.count < msl || right.count < msl) continue;
        const double gain = parent - node_sse(left) - node_sse(right);
        // Only a gain larger by more than kGainTolerance replaces the best, so the first of
        // near-equal cuts stays.
        if (!best || gain > best->gain + kGainTolerance) {
            if (!best) best.emplace();
            best->split = make(a, b);
            best->gain = gain;
            best->cut = i;
            best->left = left;
            best->right = right;
        }
    }
    return left;
}

// Running sums over sorted pairs; `make` turns the two values around a cut into the split.
template <class Make>
std::optional<ScanResult> scan_pairs(Pairs pairs, std::span<const double> targets,
                                     std::span<const double> weights, double parent_loss, std::uint64_t msl,
                                     Make&& make) {
    sort_pairs(pairs);
    // Both sides need msl pairs, so fewer than 2 * msl pairs can give no valid cut.
    if (pairs.size() < 2 * msl) return std::nullopt;
    NodeStats totals;
    for (const auto [begin, end] : checked_slices(0, pairs.size()))
        totals = pair_sums(pairs, begin, end, targets, weights, totals);
    // A parent_loss of exactly 0 means none was given, so it is taken from the scanned pairs'
    // totals.
    const double parent = parent_loss != 0.0 ? parent_loss : node_sse(totals);
    std::optional<ScanResult> best;
    NodeStats left;
    // Cuts run over [0, size − 1), leaving no cut after the last pair. Worked example with values
    // 1, 2, 2, 5 and msl 1: i = 0 cuts between 1 and 2, i = 1 is skipped because 2 == 2, and i = 2
    // cuts between 2 and 5.
    for (const auto [begin, end] : checked_slices(0, pairs.empty() ? 0 : pairs.size() - 1))
        left = scan_pair_cuts(pairs, begin, end, targets, weights, totals, parent, msl, left, make, best);
    // The sorted pairs are kept only when a cut was found, so materialization can split them at
    // best->cut.
    if (best) best->pairs = std::move(pairs);
    return best;
}

SplitCandidate materialize_spatial_split(ScanResult&& s, std::span<const double> targets,
                                         std::span<const double> weights) {
    return record_fit_phase(FitPhase::Materialize, [&] {
        SplitCandidate c;
        // The pairs are already sorted, so the rows at indices up to the cut form the left side.
        for (std::size_t i = 0; i < s.pairs.size(); ++i)
            (i <= s.cut ? c.left_rows : c.right_rows).push_back(s.pairs[i].second);
        // Rows with no finite distance are added to the left rows and left stats after the scan.
        // The recorded gain and right stats stay as the scan left them.
        for (std::size_t r : s.unplaced) {
            c.left_rows.push_back(r);
            add_row(s.left, weights[r], targets[r]);
        }
        c.left_stats = s.left;
        c.right_stats = s.right;
        c.split = std::move(s.split);
        c.gain = s.gain;
        return c;
    });
}

struct Item {
    // Holds two feature indices and an index into kDirections.
    std::size_t x, y, direction;
};

std::vector<Item> pair_items(const FeatureMatrix& matrix, std::span<const std::size_t> used,
                             std::span<const std::vector<std::size_t>> groups, bool directions) {
    std::vector<Item> items;
    // Fewer than two columns cannot form a pair.
    if (matrix.cols() < 2) return items;
    const std::vector<std::size_t> coords = coordinate_features(matrix);
    // Each unordered pair (a < b) of coordinate features is tried once, and only if the
    // interaction groups allow both features together.
    for (std::size_t a = 0; a < coords.size(); ++a)
        for (std::size_t b = a + 1; b < coords.size(); ++b) {
            const std::size_t x = coords[a], y = coords[b];
            const std::size_t both[2] = {x, y};
            if (!interaction_allowed(groups, used, both) || !kind_ok(matrix, x) || !kind_ok(matrix, y))
                continue;
            // Diagonal searches make one item per direction. Gaussian searches make one item per
            // pair.
            for (std::size_t d = 0; d < (directions ? 3u : 1u); ++d)
                items.push_back({x, y, d});
        }
    return items;
}

bool scan_path(const TreeBuildParams& params) {
    return fast_path_eligible(params) && !fuzzy_active(params);
}

template <class Worker>
void run_items(const TreeBuildParams& params, const std::vector<Item>& items, std::span<const double> targets,
               std::span<const double> weights, std::optional<SplitCandidate>& best, Worker&& scan_worker,
               auto&& evaluated_worker) {
    // The fast scan needs the fast-path parameters and no fuzzy splits; otherwise each boundary
    // goes through the exact evaluator.
    if (scan_path(params)) {
        std::vector<std::optional<ScanResult>> results(items.size());
        tbb::parallel_for(std::size_t{0}, items.size(), [&](std::size_t i) {
            check_interrupt();
            results[i] = scan_worker(items[i]);
        });
        std::optional<ScanResult> winner;
        for (auto& r : results)
            if (r && (!winner || r->gain > winner->gain + kGainTolerance)) winner = std::move(r);
        // Only the overall winner is materialized, and it is then offered against the node's best.
        if (winner) offer_candidate(best, materialize_spatial_split(std::move(*winner), targets, weights));
    } else {
        std::vector<std::optional<SplitCandidate>> results(items.size());
        tbb::parallel_for(std::size_t{0}, items.size(), [&](std::size_t i) {
            check_interrupt();
            results[i] = evaluated_worker(items[i]);
        });
        for (auto& r : results)
            offer_candidate(best, std::move(r));
    }
}

} // namespace

std::vector<std::size_t> coordinate_features(const FeatureMatrix& matrix) {
    const auto& schema = matrix.feature_schema();
    std::vector<std::size_t> out;
    if (!schema) {
        // Without a schema, the first two columns are the coordinates.
        if (matrix.cols() >= 2) out = {0, 1};
        return out;
    }
    for (std::size_t j = 0; j < matrix.cols(); ++j)
        if (j < schema->kinds.size() && schema->kinds[j].tag == FeatureKind::Tag::Spatial) out.push_back(j);
    // Spatial-tagged features take priority. If there are none, every feature kind_ok accepts is
    // used, including features beyond the schema's kinds.
    if (!out.empty()) return out;
    for (std::size_t j = 0; j < matrix.cols(); ++j)
        if (kind_ok(matrix, j)) out.push_back(j);
    return out;
}

std::vector<std::pair<double, double>> center_candidates(const FeatureMatrix& matrix, std::size_t x,
                                                         std::size_t y, std::span<const std::size_t> rows,
                                                         std::span<const double> targets,
                                                         std::span<const double> weights,
                                                         std::uint64_t min_samples_leaf) {
    const auto centroid = [&](auto&& keep) -> std::optional<std::pair<double, double>> {
        double w = 0, sx = 0, sy = 0;
        for (std::size_t r : rows) {
            if (!keep(r)) continue;
            w += weights[r];
            sx += weights[r] * matrix.at(r, x);
            sy += weights[r] * matrix.at(r, y);
        }
        // With no positive total weight there is no centroid.
        if (!(w > 0.0)) return std::nullopt;
        return std::make_pair(sx / w, sy / w);
    };
    double w = 0, wy = 0;
    for (std::size_t r : rows) {
        w += weights[r];
        wy += weights[r] * targets[r];
    }
    // A zero total weight gives a mean of 0.
    const double mean = w > 0.0 ? wy / w : 0.0;
    std::size_t high = 0;
    for (std::size_t r : rows)
        if (targets[r] >= mean) ++high;
    std::vector<std::optional<std::pair<double, double>>> found = {
        centroid([](std::size_t) { return true; })};
    // A subset's centroid is proposed only if that subset could fill a leaf of at least
    // min_samples_leaf rows.
    if (high >= min_samples_leaf)
        found.push_back(centroid([&](std::size_t r) { return targets[r] >= mean; }));
    if (rows.size() - high >= min_samples_leaf)
        found.push_back(centroid([&](std::size_t r) { return targets[r] < mean; }));
    std::vector<std::pair<double, double>> out;
    for (const auto& c : found) {
        // Non-finite centroids are dropped, e.g. when a NaN coordinate spreads through the sums.
        // Centres within 1e-12 on both axes are kept once.
        if (!c || !std::isfinite(c->first) || !std::isfinite(c->second)) continue;
        const bool repeated = std::any_of(out.begin(), out.end(), [&](const auto& o) {
            return std::fabs(o.first - c->first) <= 1e-12 && std::fabs(o.second - c->second) <= 1e-12;
        });
        if (!repeated) out.push_back(*c);
    }
    return out;
}

void diagonal_2d_search(const TreeBuildParams& params, const FeatureMatrix& matrix,
                        std::span<const double> targets, std::span<const double> weights,
                        std::span<const std::size_t> rows, double parent_loss,
                        std::span<const std::size_t> used_features, std::optional<SplitCandidate>& best) {
    const auto items = pair_items(matrix, used_features, params.interaction_constraints, true);
    const auto projections = [&](const Item& it) {
        const auto [nx, ny] = kDirections[it.direction];
        Pairs pairs;
        pairs.reserve(rows.size());
        for (std::size_t r : rows)
            pairs.emplace_back(nx * matrix.at(r, it.x) + ny * matrix.at(r, it.y), r);
        return pairs;
    };
    const auto make = [](const Item& it) {
        return [it](double a, double b) -> Split {
            const auto [nx, ny] = kDirections[it.direction];
            // The threshold is the midpoint of the two projected values around the cut.
            return split::Diagonal2D{it.x, it.y, nx, ny, (a + b) / 2, true};
        };
    };
    run_items(
        params, items, targets, weights, best,
        [&](const Item& it) {
            return scan_pairs(projections(it), targets, weights, parent_loss, params.min_samples_leaf,
                              make(it));
        },
        [&](const Item& it) {
            Pairs pairs = projections(it);
            sort_pairs(pairs);
            std::optional<SplitCandidate> item_best;
            // Each gap between distinct neighbouring values gets one exact evaluation, so an item
            // costs up to rows.size() − 1 evaluations.
            for (std::size_t i = 0; i + 1 < pairs.size(); ++i)
                if (!(pairs[i].first == pairs[i + 1].first))
                    offer_candidate(item_best,
                                    evaluate_split_exact(params, make(it)(pairs[i].first, pairs[i + 1].first),
                                                         matrix, targets, parent_loss, weights, rows));
            return item_best;
        });
}

void gaussian_2d_search(const TreeBuildParams& params, const FeatureMatrix& matrix,
                        std::span<const double> targets, std::span<const double> weights,
                        std::span<const std::size_t> rows, double parent_loss,
                        std::span<const std::size_t> used_features, std::optional<SplitCandidate>& best) {
    const auto items = pair_items(matrix, used_features, params.interaction_constraints, false);
    const auto distances = [&](const Item& it, std::pair<double, double> c, bool squared,
                               std::vector<std::size_t>* unplaced) {
        Pairs pairs;
        pairs.reserve(rows.size());
        for (std::size_t r : rows) {
            const double dx = matrix.at(r, it.x) - c.first, dy = matrix.at(r, it.y) - c.second;
            const double s = dx * dx + dy * dy;
            // Squared distances sort in the same order as distances, so the scan path can skip
            // sqrt.
            const double v = squared ? s : std::sqrt(s);
            // A non-finite distance is collected into unplaced on the scan path. On the exact path
            // it is dropped from the pairs, and evaluate_split_exact still receives all rows.
            if (std::isfinite(v))
                pairs.emplace_back(v, r);
            else if (unplaced)
                unplaced->push_back(r);
        }
        return pairs;
    };
    run_items(
        params, items, targets, weights, best,
        [&](const Item& it) {
            std::optional<ScanResult> item_best;
            for (const auto& c :
                 center_candidates(matrix, it.x, it.y, rows, targets, weights, params.min_samples_leaf)) {
                std::vector<std::size_t> unplaced;
                auto pairs = distances(it, c, true, &unplaced);
                auto r = scan_pairs(
                    std::move(pairs), targets, weights, parent_loss, params.min_samples_leaf,
                    [&](double a, double b) -> Split {
                        return split::Gaussian2D{
                            it.x, it.y, c.first, c.second, std::sqrt(std::max((a + b) / 2, 0.0)), true};
                    });
                // Centres are tried in the order center_candidates returns them, and a later
                // centre must win by more than kGainTolerance.
                if (r && (!item_best || r->gain > item_best->gain + kGainTolerance)) {
                    // The unplaced rows travel with the winning result, so materialization can put
                    // them on the left side.
                    r->unplaced = std::move(unplaced);
                    item_best = std::move(r);
                }
            }
            return item_best;
        },
        [&](const Item& it) {
            std::optional<SplitCandidate> item_best;
            for (const auto& c :
                 center_candidates(matrix, it.x, it.y, rows, targets, weights, params.min_samples_leaf)) {
                // The exact path thresholds the plain distances, so its radius is the midpoint of
                // two distances.
                Pairs pairs = distances(it, c, false, nullptr);
                sort_pairs(pairs);
                for (std::size_t i = 0; i + 1 < pairs.size(); ++i)
                    if (!(pairs[i].first == pairs[i + 1].first))
                        offer_candidate(
                            item_best, evaluate_split_exact(
                                           params,
                                           split::Gaussian2D{it.x, it.y, c.first, c.second,
                                                             (pairs[i].first + pairs[i + 1].first) / 2, true},
                                           matrix, targets, parent_loss, weights, rows));
            }
            return item_best;
        });
}

} // namespace zandrel::core

/*
 * Builds split manifests for spatial block, grouped, buffered, panel and space-time
 * cross-validation. Each builder checks its sizes, lists every fold's train and test rows, and
 * ends in build_split_manifest, whose create call rechecks every fold against the row count.
 * Spatial blocks are near-equal runs of rows sorted by x then y in IEEE total order. The buffered
 * and space-time builders start from those blocks, already validated through a whole
 * spatial_block_cv manifest, then drop training rows by distance or keep rows by time window. Long
 * loops check for interrupts between slices or charge an interrupt budget.
 */
#include "geo_core/splits.h"

#include "accelerator/coordinates.h"
#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "geo_core/accelerated.h"
#include "geo_core/error.h"
#include "geo_core/point_features.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

namespace zandrel::geo {
namespace {

constexpr std::string_view kBlockFolds = "n_folds must be between 2 and row count";
constexpr std::string_view kGroupsLength = "groups length must match row_count";
constexpr std::string_view kGroupFolds = "n_folds must fit the number of groups";
constexpr std::string_view kBuffer = "buffer_distance must be finite and non-negative";
constexpr std::string_view kPanelSizes = "invalid rolling panel split sizes";
constexpr std::string_view kPanelRows = "not enough panel rows for requested horizon";
constexpr std::string_view kTemporalSizes = "coordinate, time, and temporal split sizes are inconsistent";

// Train rows are handled in chunks of at most this many distances, with an interrupt check between chunks.
constexpr std::size_t kDistanceChunk = std::size_t{1} << 20;

// a + b, or none beyond the unsigned 64-bit range.
std::optional<std::uint64_t> checked_sum(std::uint64_t a, std::uint64_t b) {
    // Testing a > max - b avoids computing a sum that would wrap. Example: a = max and b = 1 give
    // none.
    if (a > UINT64_MAX - b) return std::nullopt;
    return a + b;
}

// Every fold lists up to all n rows, so a manifest holds up to folds x n indices: refuse a count beyond
// memory before building it.
void check_manifest_size(std::uint64_t folds, std::size_t n) {
    // The product is taken in 128 bits and clamped, so a count past 64 bits still reaches the
    // check as the largest value instead of wrapping to a small one.
    const unsigned __int128 total = static_cast<unsigned __int128>(folds) * n;
    checked_allocation_count<std::uint64_t>(total > UINT64_MAX ? UINT64_MAX
                                                               : static_cast<std::uint64_t>(total));
}

// IEEE 754 total order as a signed integer key: -0.0 sorts before +0.0.
std::int64_t total_order_key(double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    // Negative values have their 63 value bits flipped, so larger magnitudes get smaller keys.
    // Example: -0.0 has bits INT64_MIN and maps to -1, while +0.0 maps to 0. A negative NaN sorts
    // before -infinity and a positive NaN after +infinity.
    return bits < 0 ? bits ^ INT64_MAX : bits;
}

std::string numbered(std::string_view prefix, std::uint64_t k) {
    return std::string(prefix) + std::to_string(k);
}

// Row k of n rows cut into `parts` runs: the start of run k.
std::size_t run_start(std::uint64_t k, std::size_t n, std::uint64_t parts) {
    // The product is taken in 128 bits so k * n cannot overflow. Example: 10 rows in 3 parts start
    // at 0, 3 and 6 and end at 10, giving runs of 3, 3 and 4. With parts no greater than n, every
    // run is non-empty.
    return static_cast<std::size_t>(static_cast<unsigned __int128>(k) * n / parts);
}

// f(i) for i in [0, n), with a look for Ctrl-C between slices: loops over every row of tens of millions.
template <class F> void for_each_row(std::size_t n, F&& f) {
    for (std::size_t begin = 0; begin < n; begin += kInterruptWork) {
        if (begin != 0) check_interrupt();
        const std::size_t end = std::min(n, begin + kInterruptWork);
        for (std::size_t i = begin; i < end; ++i)
            f(i);
    }
}

// 0, 1, ..., n - 1.
std::vector<std::uint64_t> row_numbers(std::size_t n) {
    std::vector<std::uint64_t> rows = filled_vector<std::uint64_t>(n, 0);
    for_each_row(n, [&](std::size_t i) { rows[i] = i; });
    return rows;
}

std::vector<SplitFold> block_folds(const CoordinateMatrix& coords, std::uint64_t n_folds) {
    const std::size_t n = coords.size();
    // Each fold must get at least one test row, which is why n_folds may not exceed the row count.
    if (n_folds < 2 || n_folds > n) raise_invalid_input(kBlockFolds);
    check_manifest_size(n_folds, n);
    std::vector<std::uint64_t> order = row_numbers(n);
    // The stable sort breaks ties between points with equal keys by row number.
    checked_stable_sort(order, [&](std::uint64_t a, std::uint64_t b) {
        const std::int64_t xa = total_order_key(coords.x[a]), xb = total_order_key(coords.x[b]);
        if (xa != xb) return xa < xb;
        return total_order_key(coords.y[a]) < total_order_key(coords.y[b]);
    });
    std::vector<SplitFold> folds;
    folds.reserve(static_cast<std::size_t>(n_folds));
    for (std::uint64_t k = 0; k < n_folds; ++k) {
        check_interrupt();
        const std::size_t start = run_start(k, n, n_folds), end = run_start(k + 1, n, n_folds);
        SplitFold fold;
        fold.fold_id = numbered("block_", k);
        // Test rows are the run's rows, re-sorted ascending. Train rows are every other row and
        // stay in coordinate order, not row order.
        fold.test_indices.assign(order.begin() + static_cast<std::ptrdiff_t>(start),
                                 order.begin() + static_cast<std::ptrdiff_t>(end));
        checked_sort_distinct(fold.test_indices);
        fold.train_indices.reserve(n - (end - start));
        fold.train_indices.insert(fold.train_indices.end(), order.begin(),
                                  order.begin() + static_cast<std::ptrdiff_t>(start));
        fold.train_indices.insert(fold.train_indices.end(), order.begin() + static_cast<std::ptrdiff_t>(end),
                                  order.end());
        folds.push_back(std::move(fold));
    }
    return folds;
}

// The block folds exactly as spatial_block_cv checks them, manifest rules included.
std::vector<SplitFold> checked_block_folds(const CoordinateMatrix& coords, std::uint64_t n_folds,
                                           const SplitMetadata& metadata, const std::string& split_id) {
    // Builds and validates a whole manifest, copying metadata and split_id, then keeps only its
    // folds. A bad block split is therefore refused before any further work.
    return spatial_block_cv(coords, n_folds, metadata, split_id).folds;
}


// Keeps the training rows farther than `buffer` from every test row, in their order.
class BufferFilter {
public:
    // Acceleration is used only when a non-cpu backend was selected and the all-pairs count, taken
    // in 128 bits, reaches kDistanceAcceleratedPairs.
    BufferFilter(const CoordinateMatrix& coords, double buffer,
                 const accelerator::BackendSelection& selection)
        : coords_(coords), buffer_(buffer), selection_(selection),
          accelerated_(selection.selected != "cpu" &&
                       static_cast<unsigned __int128>(coords.size()) * coords.size() >=
                           kDistanceAcceleratedPairs) {
        // The single-precision kernel sees coordinates relative to their mean, so folds far from the origin
        // are decided as near it.
        if (accelerated_) reference_ = {accelerator::reference_value(coords.x), accelerator::reference_value(coords.y)};
    }

    Indices kept(const Indices& train, const Indices& test) const {
        // One char per train row rather than vector<bool>, so parallel tasks can write distinct
        // entries without sharing bits.
        std::vector<char> keep(train.size(), 1);
        if (accelerated_)
            mark_accelerated(train, test, keep);
        else
            mark_cpu(train, test, keep);
        Indices out;
        for (std::size_t i = 0; i < train.size(); ++i)
            if (keep[i]) out.push_back(train[i]);
        return out;
    }

private:
    // The test rows sorted by x. A pair's distance is at least |dx| (sqrt(fl(dx*dx)) is |dx| exactly while
    // dx*dx stays normal), so only test rows in a band around x_r can be within the buffer; the band is
    // widened beyond rounding, and every candidate gets the full test, so the result is the dense rule's.
    struct TestBand {
        std::vector<double> x;
        std::vector<std::uint64_t> rows;
    };

    TestBand band_of(const Indices& test) const {
        std::vector<std::uint64_t> rows = test;
        // Which of two rows at the same x comes first changes no verdict: each candidate is tested alone.
        checked_stable_sort(rows,
                            [&](std::uint64_t a, std::uint64_t b) { return coords_.x[a] < coords_.x[b]; });
        TestBand band{std::vector<double>(rows.size()), std::move(rows)};
        for (std::size_t j = 0; j < band.rows.size(); ++j)
            band.x[j] = coords_.x[band.rows[j]];
        return band;
    }

    void mark_cpu(const Indices& train, const Indices& test, std::vector<char>& keep) const {
        const TestBand band = band_of(test);
        // Each chunk covers about 2^20 train-test pairs. Example: 1000 test rows give chunks of
        // 1048 train rows. The test list must be non-empty, since its size is the divisor.
        const std::size_t chunk = std::max<std::size_t>(1, kDistanceChunk / test.size());
        for (std::size_t begin = 0; begin < train.size(); begin += chunk) {
            check_interrupt();
            const std::size_t end = std::min(train.size(), begin + chunk);
            tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, 64),
                              [&](const tbb::blocked_range<std::size_t>& block) {
                                  for (std::size_t i = block.begin(); i != block.end(); ++i)
                                      keep[i] = cpu_row_kept(train[i], band) ? 1 : 0;
                              });
        }
    }

    bool cpu_row_kept(std::uint64_t r, const TestBand& band) const {
        const double xr = coords_.x[r], yr = coords_.y[r];
        // Example: a buffer of 0 at x_r = 0 still gives a reach of about 1e-150, which is
        // positive, so test rows at exactly x_r are scanned.
        const double reach = (buffer_ + 1e-150) * (1.0 + 1e-9) + std::abs(xr) * 1e-12;
        // lower_bound finds the first test row at or beyond x_r - reach, and the scan below stops
        // past x_r + reach.
        auto j = static_cast<std::size_t>(std::lower_bound(band.x.begin(), band.x.end(), xr - reach) -
                                          band.x.begin());
        for (; j < band.x.size() && band.x[j] <= xr + reach; ++j) {
            const std::uint64_t t = band.rows[j];
            const double dx = xr - coords_.x[t], dy = yr - coords_.y[t];
            // This is the dense rule. A train row within the buffer of any test row is dropped,
            // distance equal to the buffer included, and the scan stops at the first such row.
            if (std::sqrt(dy * dy + dx * dx) <= buffer_) return false;
        }
        return true;
    }

    // Rows [begin, end) become interleaved x, y floats after the reference is subtracted, two per
    // row, matching a rectangular RowSet with two columns.
    std::vector<float> narrowed(const Indices& rows, std::size_t begin, std::size_t end) const {
        std::vector<float> out;
        out.reserve(2 * (end - begin));
        for (std::size_t i = begin; i < end; ++i) {
            out.push_back(static_cast<float>(coords_.x[rows[i]] - reference_[0]));
            out.push_back(static_cast<float>(coords_.y[rows[i]] - reference_[1]));
        }
        return out;
    }

    void mark_accelerated(const Indices& train, const Indices& test, std::vector<char>& keep) const {
        using accelerator::RowSet;
        const std::vector<float> right = narrowed(test, 0, test.size());
        const std::size_t m = test.size();
        const std::size_t chunk = std::max<std::size_t>(1, kDistanceChunk / m);
        for (std::size_t begin = 0; begin < train.size(); begin += chunk) {
            check_interrupt();
            const std::size_t end = std::min(train.size(), begin + chunk);
            const std::vector<float> left = narrowed(train, begin, end);
            const std::vector<float> squared = carrying_accelerator_errors([&] {
                return accelerator::pairwise_squared_distances(
                    selection_, RowSet<float>::rectangular(left, end - begin, 2),
                    RowSet<float>::rectangular(right, m, 2));
            });
            for (std::size_t i = begin; i < end; ++i) {
                // The kernel output is row-major: train row i - begin has m consecutive squares,
                // one per test row.
                const float* row = squared.data() + (i - begin) * m;
                for (std::size_t j = 0; j < m; ++j) {
                    // A NaN square counts as 0.
                    const double d = row[j] > 0.0f ? std::sqrt(static_cast<double>(row[j])) : 0.0;
                    if (d <= buffer_) {
                        keep[i] = 0;
                        break;
                    }
                }
            }
        }
    }

    const CoordinateMatrix& coords_;
    double buffer_;
    const accelerator::BackendSelection& selection_;
    bool accelerated_;
    accelerator::Coordinate reference_{0.0, 0.0};
};

} // namespace

SplitManifest spatial_block_cv(const CoordinateMatrix& coords, std::uint64_t n_folds, SplitMetadata metadata,
                               std::string split_id) {
    std::vector<SplitFold> folds = block_folds(coords, n_folds);
    return build_split_manifest(std::move(split_id), "spatial_block_cv", coords.size(), std::move(folds),
                                std::move(metadata));
}

SplitManifest group_spatial_cv(const std::vector<std::string>& groups, std::uint64_t n_folds,
                               SplitMetadata metadata, std::string split_id) {
    const std::size_t n = groups.size();
    // The group labels alone give the row count here, and the metadata's row_count must agree with
    // it.
    if (n != metadata.row_count) raise_invalid_input(kGroupsLength);
    // Keys are views of the strings in groups, which outlive the map.
    std::map<std::string_view, std::uint64_t> fold_of;
    InterruptBudget budget;
    for (const std::string& label : groups) {
        budget.spend(32 + label.size()); // an ordered lookup
        fold_of.emplace(label, 0);
    }
    // Each fold needs at least one group, so there must be at least n_folds distinct labels.
    if (n_folds < 2 || fold_of.size() < n_folds) raise_invalid_input(kGroupFolds);
    check_manifest_size(n_folds, n);
    std::uint64_t rank = 0;
    // Labels are visited in byte order and dealt round-robin. Example: labels a, b, c with two
    // folds go to folds 0, 1, 0.
    for (auto& [label, fold] : fold_of) {
        budget.spend(8);
        fold = rank++ % n_folds;
    }
    std::vector<std::uint64_t> row_fold(n);
    for (std::size_t i = 0; i < n; ++i) {
        budget.spend(32 + groups[i].size());
        row_fold[i] = fold_of.find(groups[i])->second;
    }
    std::vector<SplitFold> folds(static_cast<std::size_t>(n_folds));
    for (std::uint64_t j = 0; j < n_folds; ++j) {
        check_interrupt();
        SplitFold& fold = folds[j];
        fold.fold_id = numbered("group_", j);
        // Rows are pushed in increasing i, so both lists come out ascending. Each row is a test
        // row in exactly one fold and a train row in the others.
        for (std::size_t i = 0; i < n; ++i)
            (row_fold[i] == j ? fold.test_indices : fold.train_indices).push_back(i);
    }
    return build_split_manifest(std::move(split_id), "group_spatial_cv", n, std::move(folds),
                                std::move(metadata));
}

SplitManifest buffered_spatial_cv(const CoordinateMatrix& coords, std::uint64_t n_folds,
                                  SplitMetadata metadata, std::string split_id,
                                  std::optional<std::string_view> backend, double buffer_distance) {
    if (!std::isfinite(buffer_distance) || buffer_distance < 0.0) raise_invalid_input(kBuffer);
    std::vector<SplitFold> folds = checked_block_folds(coords, n_folds, metadata, split_id);
    const accelerator::BackendSelection selection = select_pairwise_distance_backend(backend);
    const BufferFilter filter(coords, buffer_distance, selection);
    for (SplitFold& fold : folds) {
        check_interrupt();
        // Only training rows are thinned; test rows stay. If a buffer removes every training row
        // of some fold, build_split_manifest refuses the manifest, since a fold needs both lists.
        fold.train_indices = filter.kept(fold.train_indices, fold.test_indices);
    }
    return build_split_manifest(std::move(split_id), "buffered_spatial_cv", coords.size(), std::move(folds),
                                std::move(metadata));
}

SplitManifest rolling_origin_panel_split(const PanelIndex& panel, std::uint64_t min_train_size,
                                         std::uint64_t horizon, std::uint64_t step, SplitMetadata metadata,
                                         std::string split_id) {
    const std::size_t n = panel.entity_ids.size();
    // Zero sizes are refused; with step 0 the origin would never advance.
    if (min_train_size == 0 || horizon == 0 || step == 0 || n != metadata.row_count)
        raise_invalid_input(kPanelSizes);
    // Each entity's rows are kept in table order, keyed by views into panel.entity_ids. Only
    // entity_ids and row order are read here.
    std::map<std::string_view, Indices> rows_of;
    InterruptBudget budget;
    for (std::size_t i = 0; i < n; ++i) {
        budget.spend(32 + panel.entity_ids[i].size()); // an ordered lookup
        rows_of[panel.entity_ids[i]].push_back(i);
    }
    std::uint64_t shortest = UINT64_MAX;
    for (const auto& entry : rows_of) {
        budget.spend(8);
        shortest = std::min<std::uint64_t>(shortest, entry.second.size());
    }
    // With no rows there is no entity, and shortest 0 makes the fit test below fail.
    if (rows_of.empty()) shortest = 0;
    // An origin r fits when every entity has its r training rows and horizon test rows, that is, r
    // + horizon is at most the shortest entity's row count. An overflowing sum counts as no fit.
    const auto fits = [&](std::uint64_t r) {
        const std::optional<std::uint64_t> need = checked_sum(r, horizon);
        return need && *need <= shortest;
    };
    if (!fits(min_train_size)) raise_invalid_input(kPanelRows);
    // The fold count, which is safe to compute once the fit test has passed. Example: shortest 10,
    // min_train_size 4, horizon 2 and step 3 give (10 - 4 - 2) / 3 + 1 = 2 folds, at origins 4 and
    // 7; origin 10 would need 12 rows.
    check_manifest_size((shortest - min_train_size - horizon) / step + 1, n);
    std::vector<SplitFold> folds;
    for (std::uint64_t r = min_train_size;;) {
        check_interrupt();
        SplitFold fold;
        fold.fold_id = numbered("origin_", r);
        // Every entity gives its first r rows to training and its next horizon rows to testing.
        for (const auto& entry : rows_of) {
            const Indices& rows = entry.second;
            fold.train_indices.insert(fold.train_indices.end(), rows.begin(),
                                      rows.begin() + static_cast<std::ptrdiff_t>(r));
            fold.test_indices.insert(fold.test_indices.end(), rows.begin() + static_cast<std::ptrdiff_t>(r),
                                     rows.begin() + static_cast<std::ptrdiff_t>(r + horizon));
        }
        checked_sort_distinct(fold.train_indices);
        checked_sort_distinct(fold.test_indices);
        folds.push_back(std::move(fold));
        const std::optional<std::uint64_t> next = checked_sum(r, step);
        // The loop stops when r + step overflows or the next origin no longer fits.
        if (!next || !fits(*next)) break;
        r = *next;
    }
    return build_split_manifest(std::move(split_id), "rolling_origin_panel_split", n, std::move(folds),
                                std::move(metadata));
}

SplitManifest spatial_temporal_blocked_split(const CoordinateMatrix& coords, const TimeIndex& time,
                                             std::uint64_t n_spatial_folds, std::uint64_t min_train_time,
                                             std::uint64_t horizon, SplitMetadata metadata,
                                             std::string split_id) {
    const std::size_t n = coords.size();
    const std::optional<std::uint64_t> windows = checked_sum(min_train_time, horizon);
    if (time.timestamps.size() != n || n != metadata.row_count || !windows || *windows > n)
        raise_invalid_input(kTemporalSizes);
    std::vector<SplitFold> blocks = checked_block_folds(coords, n_spatial_folds, metadata, split_id);
    std::vector<std::uint64_t> order = row_numbers(n);
    // Rows are sorted by timestamp, with ties kept in row order. The first min_train_time rows in
    // that order form the training window and the next horizon rows form the test window.
    checked_stable_sort(order, [&](std::uint64_t a, std::uint64_t b) {
        return time.timestamps[a] < time.timestamps[b];
    });
    // 1: training window, 2: test window, 0: neither.
    std::vector<char> window(n, 0);
    for_each_row(static_cast<std::size_t>(*windows),
                 [&](std::size_t p) { window[order[p]] = p < min_train_time ? 1 : 2; });
    // in_block is set for one block's test rows and cleared after that fold, so it is all zeros
    // again before each block.
    std::vector<char> in_block(n, 0);
    std::vector<SplitFold> folds;
    folds.reserve(blocks.size());
    for (SplitFold& block : blocks) {
        check_interrupt();
        for (std::uint64_t t : block.test_indices)
            in_block[t] = 1;
        SplitFold fold;
        fold.fold_id = std::move(block.fold_id);
        // Train rows lie in the training window and outside the block; test rows lie in the test
        // window and inside it. A block with no row of either kind gets the manifest refused,
        // since an empty list fails the fold check.
        for (std::size_t i = 0; i < n; ++i) {
            if (window[i] == 1 && !in_block[i]) fold.train_indices.push_back(i);
            if (window[i] == 2 && in_block[i]) fold.test_indices.push_back(i);
        }
        for (std::uint64_t t : block.test_indices)
            in_block[t] = 0;
        folds.push_back(std::move(fold));
    }
    return build_split_manifest(std::move(split_id), "spatial_temporal_blocked_split", n, std::move(folds),
                                std::move(metadata));
}

} // namespace zandrel::geo

/*
 * Computes conformal residual quantiles from absolute residuals |actual − prediction|. Each public
 * form validates its inputs, then reduces to the finite-sample rank rule in
 * finite_sample_quantile, or, for the weighted form, to a cumulative-weight walk. Ordering uses
 * the IEEE total order through an integer key, so -0.0 sorts before +0.0 and NaN payloads get a
 * fixed place. The rolling, group and nearest-neighbour forms call the split or plain quantile
 * once per cutoff, label or query. The nearest form may rank on accelerator-computed distances,
 * and failures in its parallel loop are rethrown in query order.
 */
#include "prob/conformal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "accelerator/coordinates.h"
#include "accelerator/error.h"
#include "accelerator/kernels.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "base/parallel_tasks.h"
#include "core/data/checked_loops.h"
#include "prob/checks.h"
#include "prob/dispatch.h"
#include "json/writer.h"

namespace zandrel::prob {

namespace {

namespace acc = zandrel::accelerator;

// The IEEE 754 total order of doubles as a signed integer key.
std::int64_t total_order_key(double x) {
    // Flipping every bit but the sign of a negative value reverses the order among negatives, so
    // signed integer comparison matches the total order. For example, -0.0 maps to -1 and +0.0 to
    // 0, and NaNs sit beyond the infinities on their sign's side.
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

bool total_less(double a, double b) {
    return total_order_key(a) < total_order_key(b);
}

// Each caller has already checked that both spans have the same length; actual 5 with prediction 7
// gives residual 2.
std::vector<double> absolute_residuals(std::span<const double> actual, std::span<const double> prediction) {
    std::vector<double> r;
    core::checked_resize(r, actual.size());
    core::for_checked_slices(0, r.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            r[i] = std::abs(actual[i] - prediction[i]);
    });
    return r;
}

// Quantile of residuals that are known finite and non-empty: sorts them in place.
double finite_sample_quantile(std::vector<double>& residuals, double alpha) {
    checked_stable_sort(residuals, [](double a, double b) { return total_less(a, b); });
    const std::size_t n = residuals.size();
    // With n = 5 and alpha = 0.5, k = ceil(0.5 · 6) = 3 and the index is 2, the median. A k above
    // n is capped to the largest residual: n = 4 and alpha = 0.1 give ceil(4.5) = 5, which becomes
    // index 3.
    const double k = std::ceil((1.0 - alpha) * static_cast<double>(static_cast<std::uint64_t>(n) + 1));
    std::uint64_t rank = 0;
    // Converting a double of 2^64 or more to uint64 is undefined, so large k saturates; a
    // non-positive k leaves rank 0, which the max below turns into index 0.
    if (k >= 18446744073709551616.0)
        rank = std::numeric_limits<std::uint64_t>::max();
    else if (k > 0.0)
        rank = static_cast<std::uint64_t>(k);
    // Needs n ≥ 1, because with n = 0 the unsigned n − 1 would wrap around.
    const std::uint64_t index = std::min<std::uint64_t>(n - 1, std::max<std::uint64_t>(rank, 1) - 1);
    return residuals[index];
}

// Checks pairing but not the window or alpha; the caller runs those checks first.
double split_without_window(std::span<const double> actual, std::span<const double> prediction,
                            double alpha) {
    validate_paired_values(actual, "actual", prediction, "prediction");
    std::vector<double> residuals = absolute_residuals(actual, prediction);
    return finite_sample_quantile(residuals, alpha);
}

// Residuals of the k calibration rows nearest to one query under (distance, index) order, which picks the
// same rows as a stable sort by distance.
using Keyed = std::vector<std::pair<std::int64_t, std::size_t>>;

// keyed is scratch owned by the caller and reused across the queries of one parallel block. The
// (key, index) pairs are unique, so nth_element leaves exactly the k smallest under that order in
// front, in unspecified order. That order is harmless because the quantile sorts them again.
template <class Distance>
double nearest_quantile(std::size_t calibration, std::size_t k, const Distance& distance,
                        std::span<const double> residuals, double alpha, Keyed& keyed) {
    keyed.resize(calibration);
    for (std::size_t c = 0; c < calibration; ++c)
        keyed[c] = {total_order_key(distance(c)), c};
    // When k equals the calibration count, every row is chosen and no partition is needed; the
    // caller caps k so it never exceeds that count.
    if (k < calibration)
        std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(k), keyed.end());
    std::vector<double> chosen(k);
    for (std::size_t j = 0; j < k; ++j)
        chosen[j] = residuals[keyed[j].second];
    // Re-checks alpha and finiteness for every query. A k of 0, which occurs only with no
    // calibration rows, throws here.
    return conformal_residual_quantile(chosen, alpha);
}

} // namespace

// Checks only the ordering of the splits: training and calibration must be non-empty, and each
// split may start exactly where the previous one ends, e.g. {10, 10, 20, 20} passes.
void validate_calibration_window(const ConformalCalibrationWindow& w) {
    if (w.train_end_exclusive == 0) invalid("training split must contain at least one row");
    if (w.calibration_start < w.train_end_exclusive)
        invalid("training rows must end before calibration rows start");
    if (w.calibration_end_exclusive <= w.calibration_start)
        invalid("calibration split must contain at least one row");
    if (w.test_start < w.calibration_end_exclusive)
        invalid("calibration rows must end before test rows start");
}

double conformal_residual_quantile(std::span<const double> residuals, double alpha) {
    check_alpha(alpha);
    validate_finite_values(residuals, "residuals");
    if (residuals.empty()) invalid("residuals must contain at least one value");
    // Copies the input so the caller's span is left unsorted.
    std::vector<double> sorted(residuals.begin(), residuals.end());
    return finite_sample_quantile(sorted, alpha);
}

double split_conformal_residual_quantile(std::span<const double> actual, std::span<const double> prediction,
                                         const ConformalCalibrationWindow& window, double alpha) {
    // The window and alpha are checked before the pairing check inside split_without_window, so a
    // bad window is reported ahead of mismatched lengths.
    validate_calibration_window(window);
    check_alpha(alpha);
    return split_without_window(actual, prediction, alpha);
}

std::vector<double> rolling_origin_conformal_residual_quantiles(std::span<const double> actual,
                                                                std::span<const double> prediction,
                                                                std::span<const std::uint64_t> cutoffs,
                                                                double alpha) {
    check_alpha(alpha);
    validate_paired_values(actual, "actual", prediction, "prediction");
    if (cutoffs.empty()) invalid("cutoffs must contain at least one cutoff");
    std::vector<double> out;
    out.reserve(cutoffs.size());
    // Cutoff c takes the first c rows as its calibration set, so cutoffs may come in any order and
    // may repeat; out[i] belongs to cutoffs[i].
    for (std::uint64_t c : cutoffs) {
        check_interrupt(); // each cutoff sorts its whole history again
        if (c == 0 || c > actual.size()) invalid("each cutoff must be inside the calibration history");
        const std::size_t rows = static_cast<std::size_t>(c);
        // The window {1, 1, c, c} is built from the cutoff and goes through the same validation as
        // a caller's window.
        out.push_back(split_conformal_residual_quantile(actual.first(rows), prediction.first(rows),
                                                        {1, 1, c, c}, alpha));
    }
    return out;
}

GroupQuantiles group_conformal_residual_quantiles(std::span<const double> actual,
                                                  std::span<const double> prediction,
                                                  std::span<const std::string> groups, double alpha,
                                                  const ConformalCalibrationWindow& window) {
    validate_calibration_window(window);
    check_alpha(alpha);
    validate_paired_values(actual, "actual", prediction, "prediction");
    if (groups.size() != actual.size()) invalid("groups length must match actual length");
    struct Rows {
        std::vector<double> actual, prediction;
    };
    // Rows keep their input order within a label, and the map fixes output order by label bytes,
    // e.g. "B" before "a".
    std::map<std::string, Rows> by_label; // std::string orders by unsigned bytes
    InterruptBudget budget;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        budget.spend(16); // an ordered lookup by label
        Rows& rows = by_label[groups[i]];
        rows.actual.push_back(actual[i]);
        rows.prediction.push_back(prediction[i]);
    }
    // Pointers into the map give the parallel tasks indexed access; out[k] belongs to label k, so
    // result order does not depend on scheduling.
    std::vector<const std::pair<const std::string, Rows>*> labels;
    for (const auto& entry : by_label)
        labels.push_back(&entry);
    GroupQuantiles out(labels.size());
    // The first label's refusal, as a sequential run would report it.
    run_indexed_tasks(labels.size(), [&](std::size_t k) {
        const auto& [label, rows] = *labels[k];
        // Each group holds at least the row that created it, and the window is re-validated for
        // every group.
        out[k] = {label, split_conformal_residual_quantile(rows.actual, rows.prediction, window, alpha)};
    });
    return out;
}

double weighted_conformal_residual_quantile(std::span<const double> actual,
                                            std::span<const double> prediction,
                                            std::span<const double> weights, double alpha,
                                            const ConformalCalibrationWindow& window) {
    validate_calibration_window(window);
    check_alpha(alpha);
    validate_paired_values(actual, "actual", prediction, "prediction");
    validate_paired_values(actual, "actual", weights, "weights");
    core::for_each_checked(weights, [](double w) {
        // The negated test also refuses NaN weights.
        if (!(w > 0.0)) invalid("weights must be positive");
    });
    const std::vector<double> residuals = absolute_residuals(actual, prediction);
    const std::size_t n = residuals.size();
    std::vector<std::size_t> order;
    core::checked_resize(order, n);
    core::for_checked_slices(0, n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            order[i] = i;
    });
    // Indices are sorted by residual under the total order, and stability keeps tied residuals in
    // input order for the walk below.
    checked_stable_sort(order,
                        [&](std::size_t a, std::size_t b) { return total_less(residuals[a], residuals[b]); });
    // total is summed in the same order as the walk, so the walk's final running sum equals it
    // exactly and the threshold is met by the last row whenever (1 − alpha) ≤ 1.
    double total = 0.0;
    core::for_each_checked(order, [&](std::size_t i) { total += weights[i]; });
    // Residuals 3, 1, 2 with weights 1, 1, 2 and alpha 0.5 give sorted weights 1, 2, 1, total 4
    // and threshold 2. running reaches 1, then 3, so residual 2 is returned.
    const double threshold = (1.0 - alpha) * total;
    double running = 0.0;
    for (const auto [begin, end] : core::checked_slices(0, n))
        for (std::size_t k = begin; k < end; ++k) {
            running += weights[order[k]];
            if (running >= threshold) return residuals[order[k]];
        }
    // Reached when there are no rows, since an empty walk never meets the threshold.
    invalid("weighted conformal calibration failed");
}

std::vector<double> nearest_conformal_residual_quantiles(
    std::span<const double> actual, std::span<const double> prediction, std::span<const double> calibration_x,
    std::span<const double> calibration_y, std::span<const double> query_x, std::span<const double> query_y,
    std::uint64_t neighbor_count, const ConformalCalibrationWindow& window, double alpha,
    BackendName backend) {
    const auto selection = resolve_backend(backend, acc::AcceleratorOperation::PairwiseDistance);
    validate_calibration_window(window);
    check_alpha(alpha);
    validate_paired_values(actual, "actual", prediction, "prediction");
    validate_paired_values(calibration_x, "calibration_x", calibration_y, "calibration_y");
    validate_paired_values(calibration_x, "calibration_x", actual, "actual");
    validate_paired_values(query_x, "query_x", query_y, "query_y");
    if (neighbor_count == 0) invalid("neighbor_count must be positive");
    const std::vector<double> residuals = absolute_residuals(actual, prediction);
    const std::size_t calibration = residuals.size(), queries = query_x.size();
    // k is capped at the calibration count, so neighbor_count 50 with 20 calibration rows uses all
    // 20.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(neighbor_count, calibration));
    std::size_t pairs = 0;
    // A queries × calibration product that overflows counts as large. The CPU path is taken only
    // when the backend is cpu or the pair count is below kMinimumAcceleratedSize.
    const bool overflow = __builtin_mul_overflow(queries, calibration, &pairs);
    const bool cpu = selection.selected == "cpu" || (!overflow && pairs < kMinimumAcceleratedSize);

    std::vector<float> distances;
    if (!cpu) {
        // Relative to the calibration points' mean, so coordinates far from the origin keep their spread in
        // single precision.
        const double rx = acc::reference_value(calibration_x), ry = acc::reference_value(calibration_y);
        // Points are stored as row-major (x, y) pairs for the kernel.
        std::vector<float> query_rows(2 * queries), calibration_rows(2 * calibration);
        for (std::size_t q = 0; q < queries; ++q) {
            query_rows[2 * q] = static_cast<float>(query_x[q] - rx);
            query_rows[2 * q + 1] = static_cast<float>(query_y[q] - ry);
        }
        for (std::size_t c = 0; c < calibration; ++c) {
            calibration_rows[2 * c] = static_cast<float>(calibration_x[c] - rx);
            calibration_rows[2 * c + 1] = static_cast<float>(calibration_y[c] - ry);
        }
        using Rows = acc::RowSet<float>;
        try {
            // The result is queries × calibration squared distances, row-major, read one query row
            // at a time below. Accelerator errors become the invalid-input error.
            distances = acc::pairwise_squared_distances(selection, Rows::rectangular(query_rows, queries, 2),
                                                        Rows::rectangular(calibration_rows, calibration, 2));
        } catch (const acc::AcceleratorError& e) {
            invalid(e.message());
        }
    }
    std::vector<double> out(queries);
    // One slot per query: failures are captured instead of escaping the parallel loop. After all
    // queries run, the failing query with the lowest index is rethrown, whatever the thread
    // timing.
    std::vector<std::exception_ptr> failure(queries);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, queries, 16), [&](const auto& range) {
        // Scratch for one block, reused by its queries instead of being reallocated for each
        // query.
        Keyed order;
        for (std::size_t q = range.begin(); q < range.end(); ++q) {
            check_interrupt(); // a query ranks every calibration point
            try {
                if (cpu) {
                    // Squared Euclidean distance in double; no square root is taken, because it
                    // would not change the ranking.
                    const double qx = query_x[q], qy = query_y[q];
                    out[q] = nearest_quantile(
                        calibration, k,
                        [&](std::size_t c) {
                            const double dx = calibration_x[c] - qx, dy = calibration_y[c] - qy;
                            return dx * dx + dy * dy;
                        },
                        residuals, alpha, order);
                } else {
                    // Single-precision distances can rank near-equal calibration points
                    // differently from the CPU path.
                    const float* row = distances.data() + q * calibration;
                    out[q] = nearest_quantile(
                        calibration, k, [&](std::size_t c) { return static_cast<double>(row[c]); }, residuals,
                        alpha, order);
                }
            } catch (...) {
                failure[q] = std::current_exception();
            }
        }
    });
    for (const auto& f : failure)
        if (f) std::rethrow_exception(f);
    return out;
}

// Labels are written in the vector's order, which group_conformal_residual_quantiles makes
// ascending and free of duplicates.
std::string serialize(const GroupQuantiles& quantiles) {
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    for (const auto& [label, value] : quantiles) {
        w.key(label);
        w.f64(value);
    }
    w.end_object();
    return w.take();
}

} // namespace zandrel::prob

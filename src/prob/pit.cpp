#include "prob/pit.h"

#include "base/allocation.h"
#include "base/interrupt.h"
#include <cmath>
#include <limits>
#include <new>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "prob/checks.h"
#include "prob/dispatch.h"
#include "json/writer.h"

namespace zandrel::prob {

namespace {

// The level of the last quantile of the leading run that `reached(j)` holds for; 0 when the first does not.
template <class Reached> double pit_value(std::span<const double> levels, const Reached& reached) {
    const std::size_t m = levels.size();
    if (m == 0 || !reached(0)) return 0.0;
    std::size_t j = 0;
    while (j + 1 < m && reached(j + 1))
        ++j;
    return levels[j];
}

std::uint64_t bin_of(double u, std::uint64_t bins) {
    const double scaled = std::floor(u * static_cast<double>(bins));
    std::uint64_t b = 0;
    if (scaled >= 18446744073709551616.0)
        b = std::numeric_limits<std::uint64_t>::max();
    else if (scaled > 0.0) // negative and NaN products give bin 0
        b = static_cast<std::uint64_t>(scaled);
    return std::min(b, bins - 1);
}

} // namespace

PitHistogram pit_histogram(std::span<const double> actual, std::span<const double> quantiles,
                           const PredictionRows& predictions, std::uint64_t bins, BackendName backend) {
    validate_quantile_forecast(actual, quantiles, predictions);
    if (bins == 0) invalid("bins must be positive");
    const std::size_t n = actual.size(), m = quantiles.size();
    const auto selection = resolve_backend(backend, accelerator::AcceleratorOperation::Affine);
    // The edge list has one more entry than the counts; a count beyond what memory can hold is refused as an
    // allocation failure.
    checked_allocation_bytes(bins, sizeof(double) + sizeof(std::uint64_t));
    // The bin count is the caller's: its lists are filled, and later written, looking for Ctrl-C as they go.
    PitHistogram histogram;
    histogram.counts = filled_vector<std::uint64_t>(bins, 0);
    const double* q = predictions.values.data();
    InterruptBudget budget;
    if (takes_cpu_path(selection, saturating_workload(2, n, m))) {
        for (std::size_t i = 0; i < n; ++i) {
            budget.spend(m);
            const double* row = q + i * m;
            const double u = pit_value(quantiles, [&](std::size_t j) { return actual[i] >= row[j]; });
            ++histogram.counts[bin_of(u, bins)];
        }
    } else {
        const std::vector<double> residual = forecast_residuals(selection, actual, predictions);
        // Rows are binned in parallel, one slot each, then counted in row order; no per-worker count list
        // grows with the bin count.
        std::vector<std::uint64_t> bin(n);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kSumBlock), [&](const auto& range) {
            for (std::size_t i = range.begin(); i < range.end(); ++i) {
                const double* r = residual.data() + i * m;
                bin[i] = bin_of(pit_value(quantiles, [&](std::size_t j) { return r[j] >= 0.0; }), bins);
            }
        });
        for (std::uint64_t b : bin)
            ++histogram.counts[b];
    }
    histogram.edges.resize(bins + 1);
    for (std::uint64_t k = 0; k <= bins; ++k) {
        budget.spend(1);
        histogram.edges[k] = static_cast<double>(k) / static_cast<double>(bins);
    }
    return histogram;
}

std::string serialize(const PitHistogram& histogram) {
    // A number written as text counts for this many steps of the interrupt budget.
    constexpr std::uint64_t kWrittenNumberWork = 16;
    InterruptBudget budget;
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("edges");
    w.begin_array();
    for (double e : histogram.edges) {
        budget.spend(kWrittenNumberWork);
        w.f64(e);
    }
    w.end_array();
    w.key("counts");
    w.begin_array();
    for (std::uint64_t c : histogram.counts) {
        budget.spend(kWrittenNumberWork);
        w.u64(c);
    }
    w.end_array();
    w.end_object();
    return w.take();
}

} // namespace zandrel::prob

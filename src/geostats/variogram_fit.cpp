/*
 * Fits a semivariogram model by weighted least squares over a full grid of candidate kernels,
 * ranges, sills and nuggets, scoring each candidate by pair-count-weighted squared error against
 * the binned semivariances. Bins and grids are validated first, then the backend decision picks
 * one of two routes. The "cpu" route is a TBB reduction that scores candidates directly in double
 * precision; the other route makes one dense call that builds every model value in float and sums
 * the errors afterwards. Both routes choose the winner by the same Scored ordering, and the result
 * can be rendered as compact JSON.
 */
#include "base/allocation.h"
#include "base/interrupt.h"
#include "geostats/error.h"
#include "geostats/support.h"
#include "json/value.h"
#include "json/writer.h"

#include <tbb/blocked_range2d.h>
#include <tbb/parallel_reduce.h>

#include <cmath>
#include <limits>
#include <tuple>

namespace zandrel::geostats {
namespace {

using accelerator::AcceleratorOperation;

bool finite_positive(double x) {
    return std::isfinite(x) && x > 0.0;
}

bool finite_nonnegative(double x) {
    return std::isfinite(x) && x >= 0.0;
}

// Each bin must span a positive lag width, with its center inside the inclusive bounds. pair_count
// must be at least 1 because it is the bin's weight in the error sum. The first failing bin is
// reported by index, and a fixed 64 units of interrupt budget are charged per bin.
void validate_variogram_bins(std::span<const SemivariogramBin> bins) {
    InterruptBudget budget;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        budget.spend(64);
        const SemivariogramBin& b = bins[i];
        const std::string at = "variogram bin " + std::to_string(i);
        if (!finite_nonnegative(b.lag_start))
            raise_invalid_input(at + " lag_start must be finite and nonnegative");
        if (!(std::isfinite(b.lag_end) && b.lag_end > b.lag_start))
            raise_invalid_input(at + " lag_end must be finite and greater than lag_start");
        if (!(std::isfinite(b.lag_center) && b.lag_start <= b.lag_center && b.lag_center <= b.lag_end))
            raise_invalid_input(at + " lag_center must be finite and within its lag bounds");
        if (!finite_nonnegative(b.semivariance))
            raise_invalid_input(at + " semivariance must be finite and nonnegative");
        if (b.pair_count == 0) raise_invalid_input(at + " pair_count must be positive");
    }
}

// A scored candidate; `position` is (kernel * R + range, sill, nugget), lexicographically the candidate
// index.
struct Scored {
    // The defaults are the identity of the reduction: key and kernel_range start at their maximum,
    // so any scored candidate compares lower than a default-constructed Scored.
    std::uint64_t key = std::numeric_limits<std::uint64_t>::max();
    std::size_t kernel_range = std::numeric_limits<std::size_t>::max();
    std::size_t sill = 0;
    std::size_t nugget = 0;
    double weighted_sse = 0.0;
    // Lexicographic order: the lower key wins, and equal keys fall back to the lower kernel/range,
    // sill and nugget indices. Because every candidate's index triple is distinct, this is a
    // strict total order, so the winner does not depend on how TBB splits or joins blocks.
    bool better_than(const Scored& o) const {
        return std::tie(key, kernel_range, sill, nugget) < std::tie(o.key, o.kernel_range, o.sill, o.nugget);
    }
};

// Returns the sum over bins of pair_count * (semivariance - gamma)^2, where gamma = sill * (1 -
// rho) + nugget. For example, with sill 2, nugget 0.5 and rho 0.25, gamma is 2.0; a bin with
// semivariance 2.5 and 10 pairs then adds 10 * 0.5^2 = 2.5.
double candidate_weighted_error(std::span<const SemivariogramBin> bins, CovarianceKernel kernel, double range,
                                double sill, double nugget) {
    double sum = 0.0;
    for (const SemivariogramBin& b : bins) {
        // The lag is a distance from the origin under the identity transform: the lag itself.
        const double h = b.lag_center / range;
        const double covariance = kernel_correlation(kernel, h) * sill;
        const double gamma = (1.0 - covariance / sill) * sill + nugget;
        // A negative gamma can only come from a correlation above 1 by more than nugget/sill; such
        // a candidate aborts the whole fit instead of being skipped.
        if (!(std::isfinite(gamma) && gamma >= 0.0))
            raise_invalid_input("variogram candidate produced an invalid semivariance");
        const double d = b.semivariance - gamma;
        const double term = (static_cast<double>(b.pair_count) * d) * d;
        if (!std::isfinite(term))
            raise_invalid_input("variogram candidate produced a non-finite weighted error");
        sum += term;
        if (!std::isfinite(sum)) raise_invalid_input("variogram weighted SSE is not finite");
    }
    return sum;
}

// Multiplies the factors, returning the uint64 maximum as soon as the next step would overflow.
// The f != 0 guard avoids dividing by zero, and any zero factor makes the result 0.
std::uint64_t saturating_product(std::initializer_list<std::uint64_t> factors) {
    std::uint64_t out = 1;
    for (std::uint64_t f : factors) {
        if (f != 0 && out > std::numeric_limits<std::uint64_t>::max() / f)
            return std::numeric_limits<std::uint64_t>::max();
        out *= f;
    }
    return out;
}

} // namespace

VariogramFit fit_variogram_wls(std::span<const SemivariogramBin> bins,
                               std::span<const CovarianceKernel> kernels_in, std::span<const double> ranges,
                               std::span<const double> sills, std::span<const double> nuggets,
                               Backend backend) {
    if (bins.empty() || ranges.empty() || sills.empty() || nuggets.empty())
        raise_invalid_input("variogram fitting requires bins and nonempty candidate grids");
    validate_variogram_bins(bins);
    for (double r : ranges)
        if (!finite_positive(r))
            raise_invalid_input("range candidates must contain only finite positive values");
    for (double s : sills)
        if (!finite_positive(s))
            raise_invalid_input("sill candidates must contain only finite positive values");
    for (double g : nuggets)
        if (!finite_nonnegative(g))
            raise_invalid_input("nugget candidates must contain only finite nonnegative values");
    // An empty kernel list means exponential only. The span refers to this local array, which
    // stays alive until the final return reads kernels.
    const CovarianceKernel exponential_only[] = {CovarianceKernel::Exponential};
    const std::span<const CovarianceKernel> kernels = kernels_in.empty() ? exponential_only : kernels_in;

    const accelerator::BackendSelection selection = detail::select_for(backend, AcceleratorOperation::Dense);
    const std::size_t K = kernels.size(), R = ranges.size(), S = sills.size(), N = nuggets.size(),
                      B = bins.size();
    // The factor 2 counts the two feature columns per model value. The saturating product keeps a
    // huge grid from wrapping to a small work figure that could misroute the decision.
    const std::uint64_t work = saturating_product({2, B, K, R, S, N});
    const accelerator::WorkloadDecision decision =
        accelerator::decide_workload(selection, AcceleratorOperation::Dense, work, kMinimumAcceleratedWork);

    Scored best;
    if (decision.executed == "cpu") {
        // Rows run over kernel*R + range and columns over sill indices; nuggets are looped inside
        // each cell. The join keeps whichever partial result better_than ranks first.
        best = tbb::parallel_reduce(
            tbb::blocked_range2d<std::size_t>(0, K * R, 0, S), Scored{},
            [&](const tbb::blocked_range2d<std::size_t>& block, Scored found) {
                InterruptBudget budget; // a candidate costs a pass over the bins
                for (std::size_t kr = block.rows().begin(); kr != block.rows().end(); ++kr) {
                    // kr encodes kernel and range together. For example, with R = 3, kr = 7 gives
                    // kernel 2 and range 1.
                    const CovarianceKernel kernel = kernels[kr / R];
                    const double range = ranges[kr % R];
                    for (std::size_t s = block.cols().begin(); s != block.cols().end(); ++s)
                        for (std::size_t g = 0; g < N; ++g) {
                            budget.spend(16 * B);
                            NearestNeighborGPConfig candidate;
                            candidate.range = range;
                            candidate.sill = sills[s];
                            candidate.nugget = nuggets[g];
                            candidate.kernel = kernel;
                            candidate.validate();
                            const double sse =
                                candidate_weighted_error(bins, kernel, range, sills[s], nuggets[g]);
                            // The candidate's indices are stored alongside its key so the final
                            // kernel, range, sill and nugget can be decoded after the reduction.
                            const Scored here{total_order_key(sse), kr, s, g, sse};
                            if (here.better_than(found)) found = here;
                        }
                }
                return found;
            },
            [](const Scored& a, const Scored& b) { return b.better_than(a) ? b : a; });
    } else {
        // One dense call gives every model value: rows (kernel, range, bin) of [1 - rho, 1], columns
        // (sill, nugget) of weights [sill; nugget].
        const std::size_t rows = K * R * B, columns = S * N;
        // Checks that the rows*columns output of the dense call is an allocatable float count
        // before any buffer is built.
        checked_allocation_count<float>(saturating_product({rows, columns}));
        // The features form a row-major rows x 2 matrix with [1 - rho, 1] per row.
        std::vector<float> features(checked_allocation_count<float>(saturating_product({rows, 2})));
        InterruptBudget budget;
        for (std::size_t k = 0; k < K; ++k)
            for (std::size_t r = 0; r < R; ++r) {
                budget.spend(16 * B);
                for (std::size_t b = 0; b < B; ++b) {
                    const double rho = kernel_correlation(kernels[k], bins[b].lag_center / ranges[r]);
                    // The row index is kernel-major, then range, then bin. For example, with R = 2
                    // and B = 3, kernel 0, range 1 and bin 2 map to row 5.
                    const std::size_t row = (k * R + r) * B + b;
                    features[2 * row] = static_cast<float>(1.0 - rho);
                    features[2 * row + 1] = 1.0f;
                }
            }
        // The weights form a 2 x columns matrix: row 0 holds the sill and row 1 the nugget for
        // column s*N + g. With zero biases, each model value is sill * (1 - rho) + nugget, the
        // same gamma as the "cpu" route but computed in float.
        std::vector<float> weights(2 * columns);
        for (std::size_t s = 0; s < S; ++s) {
            budget.spend(N);
            for (std::size_t g = 0; g < N; ++g) {
                weights[s * N + g] = static_cast<float>(sills[s]);
                weights[columns + s * N + g] = static_cast<float>(nuggets[g]);
            }
        }
        const std::vector<float> biases(columns, 0.0f);
        const std::vector<float> model = detail::dense(selection, features, rows, 2, weights, biases);
        for (std::size_t kr = 0; kr < K * R; ++kr) {
            for (std::size_t column = 0; column < columns; ++column) {
                budget.spend(4 * B);
                double sum = 0.0;
                for (std::size_t b = 0; b < B; ++b) {
                    const double gamma = static_cast<double>(model[(kr * B + b) * columns + column]);
                    const double d = bins[b].semivariance - gamma;
                    sum += (static_cast<double>(bins[b].pair_count) * d) * d;
                }
                if (!std::isfinite(sum)) raise_invalid_input("variogram weighted SSE is not finite");
                // Column decodes back to sill and nugget indices. For example, with N = 4, column
                // 9 gives sill 2 and nugget 1.
                const Scored here{total_order_key(sum), kr, column / N, column % N, sum};
                // Candidates are visited in ascending kr and column order and replaced only on a
                // strict improvement, which gives the same tie-breaking as the reduction.
                if (here.better_than(best)) best = here;
            }
            check_interrupt();
        }
    }
    // Every grid is nonempty, so best always holds a scored candidate here and the indices are in
    // range.
    return VariogramFit{kernels[best.kernel_range / R], ranges[best.kernel_range % R], sills[best.sill],
                        nuggets[best.nugget], best.weighted_sse};
}

// Emits a compact object whose keys are kernel, nugget, range, sill and weighted_sse. The kernel
// is given by its canonical name and the other values as f64 numbers.
std::string variogram_fit_json(const VariogramFit& fit) {
    return json::to_text(json::Value::sorted({
                             {"kernel", json::Value(std::string(canonical_kernel_name(fit.kernel)))},
                             {"nugget", json::Value::f64(fit.nugget)},
                             {"range", json::Value::f64(fit.range)},
                             {"sill", json::Value::f64(fit.sill)},
                             {"weighted_sse", json::Value::f64(fit.weighted_sse)},
                         }),
                         json::Layout::Compact);
}

} // namespace zandrel::geostats

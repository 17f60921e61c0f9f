/*
 * Resolves backend names, decides between CPU and accelerator, and forms row differences through
 * the affine kernel. Workload sizes saturate instead of wrapping. Each accelerator error is turned
 * into the core invalid-input error carrying the accelerator's text.
 */
#include "prob/dispatch.h"

#include <limits>

#include "accelerator/error.h"
#include "accelerator/kernels.h"
#include "prob/checks.h"

namespace zandrel::prob {

namespace acc = zandrel::accelerator;

acc::BackendSelection resolve_backend(std::optional<std::string_view> backend,
                                      acc::AcceleratorOperation operation) {
    try {
        return acc::select_backend_for_operation(backend.value_or("cpu"), operation);
    } catch (const acc::AcceleratorError& e) {
        invalid(e.message());
    }
}

bool takes_cpu_path(const acc::BackendSelection& selection, std::uint64_t workload) {
    return acc::decide_workload(selection, acc::AcceleratorOperation::Affine, workload,
                                kMinimumAcceleratedSize)
               .executed == "cpu";
}

std::uint64_t saturating_workload(std::uint64_t factor, std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t product = 0;
    // The product is capped at the signed 64-bit maximum before the factor multiplies it. For
    // example, a = b = 2^32 overflows, so the result is the unsigned maximum.
    if (__builtin_mul_overflow(a, b, &product) ||
        product > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return kMax;
    std::uint64_t workload = 0;
    return __builtin_mul_overflow(product, factor, &workload) ? kMax : workload;
}

std::vector<double> row_differences(const acc::BackendSelection& selection, std::span<const double> pairs) {
    const std::size_t rows = pairs.size() / 2;
    // Zero means, weights {1, -1} and zero intercepts turn each row [a, b] into a − b. For
    // example, [5, 3] gives 2.
    static constexpr double kMeans[2] = {0.0, 0.0};
    static constexpr double kWeights[2] = {1.0, -1.0};
    const std::vector<double> intercepts(rows, 0.0);
    try {
        return acc::affine_scores(selection, acc::RowSet<double>::rectangular(pairs, rows, 2), kMeans,
                                  kWeights, intercepts);
    } catch (const acc::AcceleratorError& e) {
        invalid(e.message());
    }
}

} // namespace zandrel::prob

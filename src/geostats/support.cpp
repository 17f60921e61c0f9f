/*
 * Wraps accelerator calls for the geostatistics code so that each backend selection, pairwise
 * distance matrix and dense layer runs inside one handler that turns accelerator errors into
 * invalid input. pairwise_squared checks the left_rows by right_rows result size against
 * allocation limits before asking the accelerator for it.
 */
#include "geostats/support.h"

#include "accelerator/error.h"
#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "geostats/error.h"

#include <limits>

namespace zandrel::geostats::detail {
namespace {

// Returns whatever work returns; an AcceleratorError becomes invalid input with the same message,
// and other exceptions propagate untouched.
template <class F> auto carrying_accelerator_errors(F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const accelerator::AcceleratorError& e) {
        raise_invalid_input(e.message());
    }
}

} // namespace

accelerator::BackendSelection select_for(std::optional<std::string_view> name,
                                         accelerator::AcceleratorOperation operation) {
    return carrying_accelerator_errors(
        [&] { return accelerator::select_backend_for_operation(name, operation); });
}

std::vector<float> pairwise_squared(const accelerator::BackendSelection& selection,
                                    std::span<const float> left, std::size_t left_rows,
                                    std::span<const float> right, std::size_t right_rows, std::size_t width) {
    // An overflowing product saturates to the largest count, so the allocation check sees an
    // oversized request rather than a small wrapped-around number.
    checked_allocation_count<float>(
        product_reaches(left_rows, right_rows, std::numeric_limits<std::uint64_t>::max())
            ? std::numeric_limits<std::uint64_t>::max()
            : static_cast<std::uint64_t>(left_rows) * right_rows);
    return carrying_accelerator_errors([&] {
        using accelerator::RowSet;
        return accelerator::pairwise_squared_distances(selection,
                                                       RowSet<float>::rectangular(left, left_rows, width),
                                                       RowSet<float>::rectangular(right, right_rows, width));
    });
}

std::vector<float> dense(const accelerator::BackendSelection& selection, std::span<const float> features,
                         std::size_t rows, std::size_t width, std::span<const float> weights,
                         std::span<const float> biases) {
    return carrying_accelerator_errors([&] {
        return accelerator::dense_layer(
            selection, accelerator::RowSet<float>::rectangular(features, rows, width), weights, biases);
    });
}

bool product_reaches(std::size_t a, std::size_t b, std::uint64_t limit) {
    // Detects overflow without forming the product: for a = 2^33 and b = 2^31, the limit over a is
    // 2^31 - 1, so b exceeds it. When a is 0 the product is 0.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return true;
    return static_cast<std::uint64_t>(a) * b >= limit;
}

} // namespace zandrel::geostats::detail

// Internal helpers of the geostatistics operations: backend selection, accelerator errors, row loops.
#pragma once

#include "accelerator/backend.h"
#include "accelerator/coordinates.h"
#include "geostats/kernels.h"
#include "geostats/operations.h"

#include <span>
#include <vector>

namespace zandrel::geostats::detail {

// Accelerator failures keep their text and become invalid input.
accelerator::BackendSelection select_for(std::optional<std::string_view> name,
                                         accelerator::AcceleratorOperation operation);
std::vector<float> pairwise_squared(const accelerator::BackendSelection& selection,
                                    std::span<const float> left, std::size_t left_rows,
                                    std::span<const float> right, std::size_t right_rows, std::size_t width);
std::vector<float> dense(const accelerator::BackendSelection& selection, std::span<const float> features,
                         std::size_t rows, std::size_t width, std::span<const float> weights,
                         std::span<const float> biases);

// An accelerator's squared distance can come back slightly negative; it is a distance of zero.
inline double widened_nonnegative(float squared) {
    return squared > 0.0f ? static_cast<double>(squared) : 0.0;
}

// Whether a * b reaches `limit`; an overflowing product counts as reaching it.
bool product_reaches(std::size_t a, std::size_t b, std::uint64_t limit);

} // namespace zandrel::geostats::detail

// The dense-layer loop shared by the CPU path and the software Metal device.
#pragma once

#include <cstddef>

namespace zandrel::accelerator::detail {

// output[row * out_dim + out] = biases[out] + sum over col in ascending order of
// features[row * cols + col] * weights[col * out_dim + out], in single precision, for rows [x0, x1) and
// outputs [y0, y1).
void dense_tiles(const float* features, const float* weights, const float* biases, float* output, size_t cols,
                 size_t out_dim, size_t x0, size_t x1, size_t y0, size_t y1);

} // namespace zandrel::accelerator::detail

// Row loops of the neural models over contiguous f32 buffers. Each keeps the element-wise arithmetic of its
// scalar form (no fused or reassociated operations), so the vector and scalar builds give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zandrel::neural::kernels {

// y[i] = y[i] + x[i] * a
void add_scaled(float* y, const float* x, float a, std::size_t n);
// y[i] = y[i] + (x[i] * a) * b
void add_scaled2(float* y, const float* x, float a, float b, std::size_t n);
// y[o] = mask[o] ? y[o] + h * dz[o] : y[o], mask[o] being -1 (take) or 0 (keep)
void add_scaled_masked(float* y, float h, const float* dz, const std::int32_t* mask, std::size_t n);
// sum over i ascending of x[i] * y[i], one accumulator
float dot(const float* x, const float* y, std::size_t n);

} // namespace zandrel::neural::kernels

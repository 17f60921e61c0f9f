// The inner step of the dense eliminations: row[k] −= top[k]·f, each entry one product and one difference in
// 64-bit floats (never fused), so every build of it gives the same bits.
#pragma once

#include <cstddef>

namespace zandrel::econ {

void subtract_scaled_row(double* row, const double* top, double f, std::size_t count) noexcept;

} // namespace zandrel::econ

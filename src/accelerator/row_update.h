// The inner steps of the dense eliminations and products: row[k] −= top[k]·f (or += for a product), each
// entry one product and one difference in 64-bit floats (never fused), so every build of them gives the same
// bits.
#pragma once

#include <cstddef>

namespace zandrel::accelerator {

void subtract_scaled_row(double* row, const double* top, double f, std::size_t count) noexcept;

// row[k] += top[k]·f, one product and one sum per entry.
void add_scaled_row(double* row, const double* top, double f, std::size_t count) noexcept;

// `steps` updates of one row in the order given, step s taking tops[s] and factors[s]: each entry receives
// exactly the products and differences of `steps` calls of subtract_scaled_row, while it is loaded and stored
// once per four steps.
void subtract_scaled_rows(double* row, const double* const* tops, const double* factors, std::size_t steps,
                          std::size_t count) noexcept;

// subtract_scaled_rows on two rows that take the same steps with their own factors; each top entry is loaded
// once for both.
void subtract_scaled_row_pair(double* row0, double* row1, const double* const* tops, const double* factors0,
                              const double* factors1, std::size_t steps, std::size_t count) noexcept;

} // namespace zandrel::accelerator

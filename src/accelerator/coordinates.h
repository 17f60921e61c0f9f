// Coordinates handed to the single-precision kernels. Projected coordinates sit 10^5..10^7 units from the
// origin, where |a|² − 2a·b + |b|² in single precision cancels away the spread that matters. Subtracting one
// double-precision reference point first leaves every distance unchanged in exact arithmetic and keeps the
// spread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace zandrel::accelerator {

using Coordinate = std::array<double, 2>;

// Column means of row-major rows of `width` values. Each term is divided first so that values near the
// largest double cannot overflow the sum.
std::vector<double> reference_point(std::span<const double> rows, std::size_t width);
Coordinate reference_point(std::span<const Coordinate> points);
// The same mean over one column.
double reference_value(std::span<const double> column);

// Rows minus the reference (one value per column), narrowed to single precision, row-major.
std::vector<float> translated_f32(std::span<const double> rows, std::span<const double> reference);
std::vector<float> translated_f32(std::span<const Coordinate> points, Coordinate reference);

} // namespace zandrel::accelerator

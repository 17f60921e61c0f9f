/*
 * Takes coordinate rows in double precision, subtracts a per-column mean, and narrows the result
 * to float. reference_point and reference_value compute the mean. translated_f32 takes that mean
 * as its reference and returns the shifted values in row-major order. Callers compute the
 * reference first, then pass it to translated_f32; the reference's length sets the width there.
 */
#include "accelerator/coordinates.h"

namespace zandrel::accelerator {

std::vector<double> reference_point(std::span<const double> rows, std::size_t width) {
    std::vector<double> mean(width, 0.0);
    // A zero width returns an empty vector. Fewer values than one full row return `width` zeros.
    if (width == 0 || rows.size() < width) return mean;
    // n counts only whole rows, and the loop below stops before any trailing partial row. For
    // example, 7 values of width 3 give n = 2, and the 7th value is left out.
    const auto n = static_cast<double>(rows.size() / width);
    for (std::size_t i = 0; i + width <= rows.size(); i += width)
        for (std::size_t j = 0; j < width; ++j)
            mean[j] += rows[i + j] / n;
    return mean;
}

Coordinate reference_point(std::span<const Coordinate> points) {
    Coordinate mean{0.0, 0.0};
    // With no points n is 0, but the loop body never runs, so the result is {0, 0} with no
    // division done.
    const auto n = static_cast<double>(points.size());
    for (const Coordinate& p : points) {
        mean[0] += p[0] / n;
        mean[1] += p[1] / n;
    }
    return mean;
}

double reference_value(std::span<const double> column) {
    double mean = 0.0;
    // An empty column gives n = 0 and skips the loop, returning 0.0.
    const auto n = static_cast<double>(column.size());
    for (double v : column)
        mean += v / n;
    return mean;
}

std::vector<float> translated_f32(std::span<const double> rows, std::span<const double> reference) {
    const std::size_t width = reference.size();
    std::vector<float> out(rows.size());
    // With an empty reference, nothing is subtracted and the result is all zeros, one per input
    // value.
    if (width == 0) return out;
    for (std::size_t i = 0; i < rows.size(); ++i)
        out[i] = static_cast<float>(rows[i] - reference[i % width]);
    return out;
}

std::vector<float> translated_f32(std::span<const Coordinate> points, Coordinate reference) {
    std::vector<float> out(points.size() * 2);
    for (std::size_t i = 0; i < points.size(); ++i) {
        out[2 * i] = static_cast<float>(points[i][0] - reference[0]);
        out[2 * i + 1] = static_cast<float>(points[i][1] - reference[1]);
    }
    return out;
}

} // namespace zandrel::accelerator

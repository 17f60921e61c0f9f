// Built with vectorisation on (see CMakeLists.txt), with an AVX2 clone chosen at load time where the
// processor has it. AVX2 carries no fused multiply-add, so the clones agree bit for bit.
#include "accelerator/row_update.h"

namespace zandrel::accelerator {

// Each entry gets one product and one difference. row and top are restrict-qualified, so callers
// must not pass overlapping ranges.
__attribute__((target_clones("avx2", "default"))) void subtract_scaled_row(double* __restrict row,
                                                                           const double* __restrict top,
                                                                           double f,
                                                                           std::size_t count) noexcept {
    for (std::size_t k = 0; k < count; ++k)
        row[k] -= top[k] * f;
}

__attribute__((target_clones("avx2", "default"))) void
add_scaled_row(double* __restrict row, const double* __restrict top, double f, std::size_t count) noexcept {
    for (std::size_t k = 0; k < count; ++k)
        row[k] += top[k] * f;
}

namespace {

// Fuses four steps into one pass. v takes the products of t0, t1, t2 and t3 in that order, exactly
// as four successive subtract_scaled_row calls would, but row is loaded and stored only once.
__attribute__((target_clones("avx2", "default"))) void
subtract_four(double* __restrict row, const double* __restrict t0, const double* __restrict t1,
              const double* __restrict t2, const double* __restrict t3, double f0, double f1, double f2,
              double f3, std::size_t count) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
        double v = row[k];
        v -= t0[k] * f0;
        v -= t1[k] * f1;
        v -= t2[k] * f2;
        v -= t3[k] * f3;
        row[k] = v;
    }
}

__attribute__((target_clones("avx2", "default"))) void subtract_two(double* __restrict row,
                                                                    const double* __restrict t0,
                                                                    const double* __restrict t1, double f0,
                                                                    double f1, std::size_t count) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
        double v = row[k];
        v -= t0[k] * f0;
        v -= t1[k] * f1;
        row[k] = v;
    }
}

// The two rows share each load of t0 to t3, and the four factors of each row are held in locals
// before the loop. Each row still takes its own products in order t0 to t3, so the results match
// two separate subtract_four calls.
__attribute__((target_clones("avx2", "default"))) void
subtract_four_pair(double* __restrict row0, double* __restrict row1, const double* __restrict t0,
                   const double* __restrict t1, const double* __restrict t2, const double* __restrict t3,
                   const double* __restrict f0, const double* __restrict f1, std::size_t count) noexcept {
    const double a0 = f0[0], a1 = f0[1], a2 = f0[2], a3 = f0[3];
    const double b0 = f1[0], b1 = f1[1], b2 = f1[2], b3 = f1[3];
    for (std::size_t k = 0; k < count; ++k) {
        double v = row0[k], w = row1[k];
        // Interleaving v and w reorders only independent operations across the two rows, never the
        // operations within one row.
        v -= t0[k] * a0;
        w -= t0[k] * b0;
        v -= t1[k] * a1;
        w -= t1[k] * b1;
        v -= t2[k] * a2;
        w -= t2[k] * b2;
        v -= t3[k] * a3;
        w -= t3[k] * b3;
        row0[k] = v;
        row1[k] = w;
    }
}

} // namespace

// row0 and row1 must not overlap each other or any top row, because every kernel used below takes
// them as restrict.
void subtract_scaled_row_pair(double* row0, double* row1, const double* const* tops, const double* factors0,
                              const double* factors1, std::size_t steps, std::size_t count) noexcept {
    std::size_t s = 0;
    // Full groups of four steps use the paired kernel. The 1 to 3 leftover steps run on each row
    // separately.
    for (; s + 4 <= steps; s += 4)
        subtract_four_pair(row0, row1, tops[s], tops[s + 1], tops[s + 2], tops[s + 3], factors0 + s,
                           factors1 + s, count);
    if (s < steps) {
        subtract_scaled_rows(row0, tops + s, factors0 + s, steps - s, count);
        subtract_scaled_rows(row1, tops + s, factors1 + s, steps - s, count);
    }
}

void subtract_scaled_rows(double* row, const double* const* tops, const double* factors, std::size_t steps,
                          std::size_t count) noexcept {
    std::size_t s = 0;
    // Steps are taken greedily in groups of four, then two, then one, keeping their order. For
    // example, 7 steps run as one group of four, one group of two and one single call, and 0 steps
    // change nothing.
    for (; s + 4 <= steps; s += 4)
        subtract_four(row, tops[s], tops[s + 1], tops[s + 2], tops[s + 3], factors[s], factors[s + 1],
                      factors[s + 2], factors[s + 3], count);
    if (s + 2 <= steps) {
        subtract_two(row, tops[s], tops[s + 1], factors[s], factors[s + 1], count);
        s += 2;
    }
    if (s < steps) subtract_scaled_row(row, tops[s], factors[s], count);
}

} // namespace zandrel::accelerator

#include "accelerator/dense_tiles.h"

#include "base/interrupt.h"

#include <algorithm>
#include <cstring>

namespace zandrel::accelerator::detail {

namespace {

// Eight lanes of f32; the tile loop below is built for AVX2 and for the baseline.
typedef float f32x8 __attribute__((vector_size(32)));
#define ZANDREL_LOAD8(v, p) std::memcpy(&(v), (p), sizeof(f32x8))
#define ZANDREL_STORE8(p, v) std::memcpy((p), &(v), sizeof(f32x8))

// Threads (row, out) run in tiles of 4 rows by 16 outputs whose accumulators stay in registers; each thread
// still starts from its bias and adds the products in ascending col, so every value is what its own thread
// would give.
__attribute__((target_clones("avx2", "default"))) void
dense_tiles_impl(const float* __restrict features, const float* __restrict weights,
                 const float* __restrict biases, float* __restrict output, size_t cols, size_t out_dim,
                 size_t x0, size_t x1, size_t y0, size_t y1) {
    constexpr size_t tile_rows = 4;
    constexpr size_t tile_outs = 16;
    size_t row = x0;
    for (; row + tile_rows <= x1; row += tile_rows) {
        size_t out = y0;
        for (; out + tile_outs <= y1; out += tile_outs) {
            // Sixteen outputs of four rows: eight 8-lane accumulators held in registers.
            const float* x0p = features + (row + 0) * cols;
            const float* x1p = features + (row + 1) * cols;
            const float* x2p = features + (row + 2) * cols;
            const float* x3p = features + (row + 3) * cols;
            f32x8 bias_lo, bias_hi;
            ZANDREL_LOAD8(bias_lo, biases + out);
            ZANDREL_LOAD8(bias_hi, biases + out + 8);
            f32x8 a0 = bias_lo, b0 = bias_hi, a1 = bias_lo, b1 = bias_hi;
            f32x8 a2 = bias_lo, b2 = bias_hi, a3 = bias_lo, b3 = bias_hi;
            for (size_t col = 0; col < cols; ++col) {
                const float* w = weights + col * out_dim + out;
                f32x8 w_lo, w_hi;
                ZANDREL_LOAD8(w_lo, w);
                ZANDREL_LOAD8(w_hi, w + 8);
                const f32x8 f0 = f32x8{} + x0p[col], f1 = f32x8{} + x1p[col];
                const f32x8 f2 = f32x8{} + x2p[col], f3 = f32x8{} + x3p[col];
                a0 += f0 * w_lo;
                b0 += f0 * w_hi;
                a1 += f1 * w_lo;
                b1 += f1 * w_hi;
                a2 += f2 * w_lo;
                b2 += f2 * w_hi;
                a3 += f3 * w_lo;
                b3 += f3 * w_hi;
            }
            ZANDREL_STORE8(output + (row + 0) * out_dim + out, a0);
            ZANDREL_STORE8(output + (row + 0) * out_dim + out + 8, b0);
            ZANDREL_STORE8(output + (row + 1) * out_dim + out, a1);
            ZANDREL_STORE8(output + (row + 1) * out_dim + out + 8, b1);
            ZANDREL_STORE8(output + (row + 2) * out_dim + out, a2);
            ZANDREL_STORE8(output + (row + 2) * out_dim + out + 8, b2);
            ZANDREL_STORE8(output + (row + 3) * out_dim + out, a3);
            ZANDREL_STORE8(output + (row + 3) * out_dim + out + 8, b3);
        }
        for (; out < y1; ++out) {
            for (size_t r = 0; r < tile_rows; ++r) {
                float value = biases[out];
                for (size_t col = 0; col < cols; ++col) {
                    value += features[(row + r) * cols + col] * weights[col * out_dim + out];
                }
                output[(row + r) * out_dim + out] = value;
            }
        }
    }
    for (; row < x1; ++row) {
        for (size_t out = y0; out < y1; ++out) {
            float value = biases[out];
            for (size_t col = 0; col < cols; ++col)
                value += features[row * cols + col] * weights[col * out_dim + out];
            output[row * out_dim + out] = value;
        }
    }
}

// Multiply-adds between two looks for Ctrl-C: a few milliseconds of tiles.
constexpr size_t kPieceWork = size_t{1} << 24;

} // namespace

// A block of a wide layer is seconds of work, so it runs in pieces with a look for Ctrl-C before each. Pieces
// start at whole tiles from x0 and y0: every value takes the path (tile or edge loop) it takes in one pass.
void dense_tiles(const float* features, const float* weights, const float* biases, float* output, size_t cols,
                 size_t out_dim, size_t x0, size_t x1, size_t y0, size_t y1) {
    constexpr size_t tile_rows = 4, tile_outs = 16;
    const size_t row_work = std::max<size_t>(1, cols * (y1 - y0));
    if (x1 - x0 <= kPieceWork / row_work) {
        dense_tiles_impl(features, weights, biases, output, cols, out_dim, x0, x1, y0, y1);
        return;
    }
    if (tile_rows <= kPieceWork / row_work) {
        const size_t rows = kPieceWork / row_work / tile_rows * tile_rows;
        for (size_t a = x0; a < x1; a += rows) {
            check_interrupt();
            dense_tiles_impl(features, weights, biases, output, cols, out_dim, a, std::min(x1, a + rows), y0,
                             y1);
        }
        return;
    }
    // Even one tile of rows over every output is long: the outputs go in pieces too.
    const size_t outs =
        std::max(tile_outs, kPieceWork / (tile_rows * std::max<size_t>(1, cols)) / tile_outs * tile_outs);
    for (size_t a = x0; a < x1; a += tile_rows)
        for (size_t o = y0; o < y1; o += outs) {
            check_interrupt();
            dense_tiles_impl(features, weights, biases, output, cols, out_dim, a, std::min(x1, a + tile_rows),
                             o, std::min(y1, o + outs));
        }
}

} // namespace zandrel::accelerator::detail

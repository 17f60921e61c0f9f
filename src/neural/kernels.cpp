/*
 * Element-wise f32 row updates and a dot product over contiguous buffers. The three update loops
 * handle eight lanes per step through GCC vector types, then finish the last n % 8 elements one at
 * a time. target_clones builds an AVX2 copy and a default copy of each update loop, and one of
 * them is picked at run time.
 */
#include "neural/kernels.h"

#include <cstring>

namespace zandrel::neural::kernels {

namespace {
typedef float f32x8 __attribute__((vector_size(32)));
typedef std::int32_t i32x8 __attribute__((vector_size(32)));

} // namespace

// Macros rather than helpers: an 8-lane value must not cross a call boundary in the baseline clone.
#define ZANDREL_LOAD8(v, p) std::memcpy(&(v), (p), sizeof(f32x8))
#define ZANDREL_STORE8(p, v) std::memcpy((p), &(v), sizeof(f32x8))

__attribute__((target_clones("avx2", "default"))) void
add_scaled(float* __restrict y, const float* __restrict x, float a, std::size_t n) {
    std::size_t i = 0;
    // Adding the scalar to a zero vector broadcasts it into all eight lanes.
    const f32x8 av = f32x8{} + a;
    // Writing the test as i + 8 <= n keeps unsigned n below 8 from wrapping. For n = 19, blocks
    // start at 0 and 8, and the scalar tail covers 16 to 18.
    for (; i + 8 <= n; i += 8) {
        f32x8 yv, xv;
        ZANDREL_LOAD8(yv, y + i);
        ZANDREL_LOAD8(xv, x + i);
        yv = yv + xv * av;
        ZANDREL_STORE8(y + i, yv);
    }
    for (; i < n; ++i)
        y[i] = y[i] + x[i] * a;
}

__attribute__((target_clones("avx2", "default"))) void
add_scaled2(float* __restrict y, const float* __restrict x, float a, float b, std::size_t n) {
    std::size_t i = 0;
    const f32x8 av = f32x8{} + a;
    const f32x8 bv = f32x8{} + b;
    for (; i + 8 <= n; i += 8) {
        f32x8 yv, xv;
        ZANDREL_LOAD8(yv, y + i);
        ZANDREL_LOAD8(xv, x + i);
        // The parentheses keep the scalar order (x * a) * b, so vector lanes and tail elements
        // round alike.
        yv = yv + (xv * av) * bv;
        ZANDREL_STORE8(y + i, yv);
    }
    for (; i < n; ++i)
        y[i] = y[i] + (x[i] * a) * b;
}

__attribute__((target_clones("avx2", "default"))) void add_scaled_masked(float* __restrict y, float h,
                                                                         const float* __restrict dz,
                                                                         const std::int32_t* __restrict mask,
                                                                         std::size_t n) {
    std::size_t o = 0;
    const f32x8 hv = f32x8{} + h;
    for (; o + 8 <= n; o += 8) {
        i32x8 m;
        std::memcpy(&m, mask + o, sizeof m);
        f32x8 old, d;
        ZANDREL_LOAD8(old, y + o);
        ZANDREL_LOAD8(d, dz + o);
        // The sum is formed in every lane and discarded where the mask is zero, so no lane
        // branches.
        const f32x8 sum = old + hv * d;
        // The vector conditional tests each mask lane for nonzero: -1 takes sum and 0 keeps old.
        const f32x8 next = m ? sum : old;
        ZANDREL_STORE8(y + o, next);
    }
    for (; o < n; ++o)
        if (mask[o]) y[o] = y[o] + h * dz[o];
}

// A plain serial loop with one accumulator, not cloned, so the rounding follows strict ascending
// order.
float dot(const float* x, const float* y, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        s += x[i] * y[i];
    return s;
}

} // namespace zandrel::neural::kernels

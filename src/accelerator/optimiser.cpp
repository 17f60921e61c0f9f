// AdamW step and layer normalisation.
#include <cmath>

#include "accelerator/kernels.h"
#include "accelerator/metal/dispatch.h"
#include "accelerator/routing.h"
#include "accelerator/webgpu/kernels.h"

namespace zandrel::accelerator {

namespace {

using detail::all_finite;
using detail::parallel_blocks;
using detail::Route;

constexpr size_t element_grain = 4096;
constexpr size_t row_grain = 256;

} // namespace

// Binary exponentiation squares base once per halving of exponent and multiplies it into result on
// each set bit. For example, powi_f32(0.9f, 3) takes 0.9 at bit 0, squares base to 0.81 and takes
// that at bit 1, giving 0.729. A negative exponent works the same way, since truncating division
// and the low bit both follow its magnitude, and the result is inverted at the end.
float powi_f32(float base, int32_t exponent) {
    const bool reciprocal = exponent < 0;
    float result = 1.0f;
    while (true) {
        if (exponent & 1) result *= base;
        exponent /= 2;
        if (exponent == 0) break;
        base *= base;
    }
    return reciprocal ? 1.0f / result : result;
}

void adamw_step(const BackendSelection& selection, std::span<float> parameters, std::span<float> first_moment,
                std::span<float> second_moment, std::span<const float> gradients, uint64_t step,
                float learning_rate, float weight_decay) {
    const size_t n = parameters.size();
    // step is capped at the int32 maximum so the int32_t casts below keep its value. Every array
    // must be finite and share one nonzero length.
    const bool ok = n > 0 && first_moment.size() == n && second_moment.size() == n && gradients.size() == n &&
                    step >= 1 && step <= 2147483647 && std::isfinite(weight_decay) &&
                    std::isfinite(learning_rate) && learning_rate > 0.0f && all_finite(parameters) &&
                    all_finite(first_moment) && all_finite(second_moment) && all_finite(gradients);
    if (!ok) throw AcceleratorError("invalid AdamW tensor state");
    // route returns only for cpu, metal or webgpu. Any other name throws: cuda with the fixed
    // text, and every other name, rocm included, as "backend <name> does not provide ...".
    switch (detail::route(
        selection,
        {detail::cuda_unavailable, {}, "backend ", " does not provide the CUDA LSTTN AdamW kernel"})) {
    case Route::Cpu: {
        // At step 1, c1 = 0.1 and c2 = 0.001. Starting from zero moments, the first update
        // therefore divides 0.1·g by 0.1 and gets g back.
        const float c1 = 1.0f - powi_f32(0.9f, static_cast<int32_t>(step));
        const float c2 = 1.0f - powi_f32(0.999f, static_cast<int32_t>(step));
        // Elements are independent, so each block writes only its own range. Arrays of at most
        // element_grain run on the calling thread.
        parallel_blocks(n, element_grain, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                // Weight decay is folded into the gradient before both moments, so it also passes
                // through the adaptive denominator.
                const float g = weight_decay * parameters[i] + gradients[i];
                first_moment[i] = g * 0.1f + first_moment[i] * 0.9f;
                second_moment[i] = (g * 0.001f) * g + second_moment[i] * 0.999f;
                parameters[i] = parameters[i] - ((first_moment[i] / c1) * learning_rate) /
                                                    (std::sqrt(second_moment[i] / c2) + 1e-8f);
            }
        });
        return;
    }
    case Route::Metal:
        metal::metal_adamw_step(parameters, first_moment, second_moment, gradients, learning_rate,
                                weight_decay, step);
        return;
    case Route::WebGpu:
        webgpu::webgpu_adamw_step(parameters, first_moment, second_moment, gradients, learning_rate,
                                  weight_decay, step);
        return;
    }
}

std::vector<float> layer_norm(const BackendSelection& selection, std::span<const float> values, uint64_t rows,
                              uint64_t width, std::span<const float> gamma, std::span<const float> beta) {
    uint64_t total = 0;
    // rows × width is computed with an overflow check, so a wrapped product cannot happen to match
    // values.size().
    const bool shape_ok = gamma.size() == width && !__builtin_mul_overflow(rows, width, &total) &&
                          values.size() == total && width > 0 && rows > 0 && beta.size() == width;
    if (!shape_ok || !all_finite(values) || !all_finite(gamma) || !all_finite(beta)) {
        throw AcceleratorError("invalid layer-normalization tensor shape or values");
    }
    switch (detail::route(selection, {detail::cuda_unavailable,
                                      {},
                                      "backend ",
                                      " does not provide the CUDA LSTTN layer-normalization kernel"})) {
    case Route::Cpu: {
        std::vector<float> out(values.size());
        // Each row uses its population variance (divide by width) with 1e-5 inside the root. For
        // example, the row [1, 3] has mean 2 and variance 1, and normalises to about [-1, 1]
        // before gamma and beta are applied.
        const float wf = static_cast<float>(width);
        parallel_blocks(rows, row_grain, [&](size_t begin, size_t end) {
            InterruptBudget budget; // a row is as wide as the caller says
            for (size_t r = begin; r < end; ++r) {
                budget.spend(width);
                const float* x = values.data() + r * width;
                float* y = out.data() + r * width;
                float sum = 0.0f;
                for (size_t k = 0; k < width; ++k)
                    sum += x[k];
                const float mean = sum / wf;
                float sq = 0.0f;
                for (size_t k = 0; k < width; ++k)
                    sq += (x[k] - mean) * (x[k] - mean);
                const float stddev = std::sqrt(sq / wf + 1e-5f);
                for (size_t k = 0; k < width; ++k)
                    y[k] = ((x[k] - mean) / stddev) * gamma[k] + beta[k];
            }
        });
        return out;
    }
    case Route::Metal:
        return metal::metal_layer_norm(values, rows, width, gamma, beta);
    case Route::WebGpu:
        return webgpu::webgpu_layer_norm(values, rows, width, gamma, beta);
    }
    // Reached only if route returned a value outside the three cases handled above.
    return {};
}

} // namespace zandrel::accelerator

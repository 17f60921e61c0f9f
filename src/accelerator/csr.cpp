// CSR graph kernels: diffusion and its gradients, row softmax and its gradient.
#include <algorithm>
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

// Grain handed to parallel_blocks for the per-row loops in this file. The value-gradient pass
// instead uses a grain of 1 per (batch, channel).
constexpr size_t row_grain = 512;

// Every CSR kernel shares the CUDA-unavailable text and leaves the second text empty. Only the
// kernel-specific suffix after "backend " differs.
detail::RouteTexts csr_texts(std::string_view kernel) {
    return {detail::cuda_unavailable, {}, "backend ", kernel};
}

// These checks keep every row's edge range [indptr[v], indptr[v+1]) inside the edge arrays. With 3
// edges, {0,2,2,3} passes, {0,3,2,3} fails on the decrease, and {0,2} fails because it does not
// end at 3.
bool indptr_valid(std::span<const uint32_t> indptr, size_t edges) {
    if (indptr.size() < 2 || indptr.front() != 0 || indptr.back() != edges) return false;
    for (size_t i = 1; i < indptr.size(); ++i) {
        if (indptr[i] < indptr[i - 1]) return false;
    }
    return true;
}

void validate_diffusion(std::span<const uint32_t> indptr, std::span<const uint32_t> indices,
                        std::span<const float> weights, uint64_t channels, std::span<const float> values) {
    bool ok = indptr_valid(indptr, indices.size()) && indices.size() == weights.size() && channels > 0;
    if (ok) {
        // indptr has at least two entries at this point, so n is at least 1. Because channels > 0,
        // block is nonzero and the modulo below cannot divide by zero.
        const uint64_t n = indptr.size() - 1;
        uint64_t block = 0;
        // values must be whole batches of n × channels. With n = 4 and channels = 3, block is 12:
        // 24 values (two batches) pass and 20 fail. If n × channels overflows, only empty values
        // are accepted.
        ok = __builtin_mul_overflow(n, channels, &block) ? values.empty() : values.size() % block == 0;
        // Every edge target must be a row of the graph, so the lookups of values[b, indices[e], :]
        // stay in bounds.
        for (uint32_t index : indices)
            ok = ok && index < n;
        ok = ok && all_finite(weights) && all_finite(values);
    }
    if (!ok) throw AcceleratorError("invalid contiguous CSR diffusion tensor inputs");
}

// Row kernels have no targets or channels, so only the row offsets against the edge count and
// finiteness are checked.
void validate_rows(std::span<const uint32_t> indptr, std::span<const float> edge_values) {
    if (!indptr_valid(indptr, edge_values.size()) || !all_finite(edge_values)) {
        throw AcceleratorError("invalid CSR row tensor inputs");
    }
}

// Computes out[b, v, :] = sum of weights[e] × values[b, indices[e], :] over the edges e of row v.
// It relies on validate_diffusion having run. Empty values give zero batches and an empty result.
std::vector<float> cpu_diffusion(std::span<const uint32_t> indptr, std::span<const uint32_t> indices,
                                 std::span<const float> weights, size_t c, std::span<const float> values) {
    const size_t n = indptr.size() - 1;
    const size_t batches = values.empty() ? 0 : values.size() / (n * c);
    std::vector<float> out(values.size(), 0.0f);
    // Each (batch, row) owns its outputs, so blocks of them run independently in the stated order.
    parallel_blocks(batches * n, row_grain, [&](size_t begin, size_t end) {
        InterruptBudget budget; // a row holds as many edges as the graph gives it
        for (size_t bv = begin; bv < end; ++bv) {
            // bv flattens (batch, row). With n = 4, bv = 9 is batch 2, row 1.
            const size_t b = bv / n;
            const size_t v = bv % n;
            // Each row is charged its edge count times the channel count.
            budget.spend((indptr[v + 1] - indptr[v]) * c);
            float* o = out.data() + bv * c;
            for (uint32_t e = indptr[v]; e < indptr[v + 1]; ++e) {
                const float w = weights[e];
                const float* x = values.data() + (b * n + indices[e]) * c;
                for (size_t ch = 0; ch < c; ++ch)
                    o[ch] = w * x[ch] + o[ch];
            }
        }
    });
    return out;
}

// The value gradient scatters weights[e] × grad[b, v, ch] into the slot of the edge's target node.
// The weight gradient of edge e is the dot product of grad[b, v, :] with values[b, indices[e], :],
// summed over every batch.
CsrDiffusionGradients cpu_diffusion_backward(std::span<const uint32_t> indptr,
                                             std::span<const uint32_t> indices,
                                             std::span<const float> weights, size_t c,
                                             std::span<const float> values, std::span<const float> grad) {
    const size_t n = indptr.size() - 1;
    const size_t batches = values.empty() ? 0 : values.size() / (n * c);
    CsrDiffusionGradients out{std::vector<float>(values.size(), 0.0f),
                              std::vector<float>(weights.size(), 0.0f)};
    // A value gradient collects from every row of its batch in row order, so batches and channels split the
    // work; each edge's weight gradient is its own sum over batches, then channels.
    parallel_blocks(batches * c, 1, [&](size_t begin, size_t end) {
        InterruptBudget budget; // each (batch, channel) walks the whole graph
        for (size_t bc = begin; bc < end; ++bc) {
            const size_t b = bc / c;
            const size_t ch = bc % c;
            for (size_t v = 0; v < n; ++v) {
                // The +1 charges rows with no edges too, since every row of the graph is visited
                // once per (batch, channel).
                budget.spend(indptr[v + 1] - indptr[v] + 1);
                const float g = grad[(b * n + v) * c + ch];
                for (uint32_t e = indptr[v]; e < indptr[v + 1]; ++e) {
                    float& slot = out.values[(b * n + indices[e]) * c + ch];
                    slot = weights[e] * g + slot;
                }
            }
        }
    });
    // Each edge belongs to exactly one row, so splitting by row lets every out.weights entry be
    // written by a single thread.
    parallel_blocks(n, row_grain, [&](size_t begin, size_t end) {
        InterruptBudget budget;
        for (size_t v = begin; v < end; ++v) {
            budget.spend((indptr[v + 1] - indptr[v]) * batches * c);
            for (uint32_t e = indptr[v]; e < indptr[v + 1]; ++e) {
                float sum = 0.0f;
                for (size_t b = 0; b < batches; ++b) {
                    const float* g = grad.data() + (b * n + v) * c;
                    const float* x = values.data() + (b * n + indices[e]) * c;
                    for (size_t ch = 0; ch < c; ++ch)
                        sum = g[ch] * x[ch] + sum;
                }
                out.weights[e] = sum;
            }
        }
    });
    return out;
}

} // namespace

std::vector<float> csr_diffusion(const BackendSelection& selection, std::span<const uint32_t> indptr,
                                 std::span<const uint32_t> indices, std::span<const float> weights,
                                 uint64_t channels, std::span<const float> values) {
    // Inputs are checked before routing, so the CPU, Metal and WebGPU paths all receive validated
    // tensors.
    validate_diffusion(indptr, indices, weights, channels, values);
    switch (detail::route(selection, csr_texts(" does not provide the CUDA LSTTN CSR diffusion kernel"))) {
    case Route::Cpu:
        return cpu_diffusion(indptr, indices, weights, channels, values);
    case Route::Metal:
        return metal::metal_csr_diffusion(indptr, indices, weights, values, channels);
    case Route::WebGpu:
        return webgpu::webgpu_csr_diffusion(indptr, indices, weights, values, channels);
    }
    // Reached only if route returns a value outside the three cases; the caller then gets an empty
    // vector.
    return {};
}

CsrDiffusionGradients
csr_diffusion_backward(const BackendSelection& selection, std::span<const uint32_t> indptr,
                       std::span<const uint32_t> indices, std::span<const float> weights, uint64_t channels,
                       std::span<const float> values, std::span<const float> output_grad) {
    validate_diffusion(indptr, indices, weights, channels, values);
    // The gradient must have one value per input value; validate_diffusion does not check it.
    if (output_grad.size() != values.size() || !all_finite(output_grad)) {
        throw AcceleratorError("CSR diffusion output gradient must be finite and match input shape");
    }
    switch (detail::route(selection,
                          csr_texts(" does not provide the CUDA LSTTN CSR diffusion backward kernel"))) {
    case Route::Cpu:
        return cpu_diffusion_backward(indptr, indices, weights, channels, values, output_grad);
    case Route::Metal:
        return metal::metal_csr_diffusion_backward(indptr, indices, weights, values, channels, output_grad);
    case Route::WebGpu:
        return webgpu::webgpu_csr_diffusion_backward(indptr, indices, weights, values, channels, output_grad);
    }
    return {};
}

std::vector<float> csr_row_softmax(const BackendSelection& selection, std::span<const uint32_t> indptr,
                                   std::span<const float> logits) {
    validate_rows(indptr, logits);
    switch (detail::route(selection, csr_texts(" does not provide the CUDA LSTTN CSR row-softmax kernel"))) {
    case Route::Cpu: {
        std::vector<float> out(logits.size());
        // Softmax per row with the row maximum subtracted first, so exp never overflows. Logits
        // {1,2,3} give m = 3, s ≈ 1.503 and outputs ≈ {0.090, 0.245, 0.665}.
        parallel_blocks(indptr.size() - 1, row_grain, [&](size_t begin, size_t end) {
            InterruptBudget budget;
            for (size_t row = begin; row < end; ++row) {
                const uint32_t lo = indptr[row];
                const uint32_t hi = indptr[row + 1];
                budget.spend(hi - lo);
                // A row with no edges owns no outputs, and skipping it also avoids reading
                // logits[lo] past that row.
                if (lo == hi) continue;
                float m = logits[lo];
                for (uint32_t e = lo + 1; e < hi; ++e)
                    m = std::max(m, logits[e]);
                float s = 0.0f;
                for (uint32_t e = lo; e < hi; ++e)
                    s += std::exp(logits[e] - m);
                for (uint32_t e = lo; e < hi; ++e)
                    out[e] = std::exp(logits[e] - m) / s;
            }
        });
        return out;
    }
    case Route::Metal:
        return metal::metal_csr_row_softmax(indptr, logits);
    case Route::WebGpu:
        return webgpu::webgpu_csr_row_softmax(indptr, logits);
    }
    return {};
}

std::vector<float> csr_row_softmax_backward(const BackendSelection& selection,
                                            std::span<const uint32_t> indptr, std::span<const float> weights,
                                            std::span<const float> output_grad) {
    // validate_rows checks the forward softmax weights; the gradient is checked on the next line.
    validate_rows(indptr, weights);
    if (output_grad.size() != weights.size() || !all_finite(output_grad)) {
        throw AcceleratorError("CSR row-softmax output gradient must be finite and match edge shape");
    }
    switch (detail::route(selection,
                          csr_texts(" does not provide the CUDA LSTTN CSR row-softmax backward kernel"))) {
    case Route::Cpu: {
        // Computes out[e] = weights[e] × (g[e] − d), where d is the row's sum of weights ×
        // gradient. Weights {0.5, 0.5} with g {1, 0} give d = 0.5 and out {0.25, −0.25}.
        std::vector<float> out(weights.size(), 0.0f);
        parallel_blocks(indptr.size() - 1, row_grain, [&](size_t begin, size_t end) {
            InterruptBudget budget;
            for (size_t row = begin; row < end; ++row) {
                budget.spend(indptr[row + 1] - indptr[row]);
                float d = 0.0f;
                for (uint32_t e = indptr[row]; e < indptr[row + 1]; ++e)
                    d += weights[e] * output_grad[e];
                for (uint32_t e = indptr[row]; e < indptr[row + 1]; ++e)
                    out[e] = (output_grad[e] - d) * weights[e];
            }
        });
        return out;
    }
    case Route::Metal:
        return metal::metal_csr_row_softmax_backward(indptr, weights, output_grad);
    case Route::WebGpu:
        return webgpu::webgpu_csr_row_softmax_backward(indptr, weights, output_grad);
    }
    return {};
}

} // namespace zandrel::accelerator

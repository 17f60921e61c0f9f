// Dense kernels: affine scores, dense layer, pairwise squared distances and pair sigmoid scores.
#include <cmath>

#include "accelerator/dense_tiles.h"
#include "accelerator/kernels.h"
#include "accelerator/metal/dispatch.h"
#include "accelerator/routing.h"
#include "accelerator/webgpu/kernels.h"

namespace zandrel::accelerator {

namespace {

using detail::all_finite;
using detail::parallel_blocks;
using detail::Route;

// Rows or pairs per parallel_blocks block for every CPU loop in this file.
constexpr size_t row_grain = 256;

// Unlike the CSR texts, each dense kernel supplies its own ROCm text as well as its kernel suffix.
detail::RouteTexts dense_texts(std::string_view rocm, std::string_view kernel) {
    return {detail::cuda_unavailable, rocm, "backend ", kernel};
}

// Computes out[r, o] = biases[o] + sum over k of x[r, k] × w[k × outs + o]. Weights are laid out
// input-major (cols by outs), and the output width comes from the bias count.
std::vector<float> cpu_dense_layer(std::span<const float> x, size_t rows, size_t cols,
                                   std::span<const float> w, std::span<const float> biases) {
    const size_t outs = biases.size();
    std::vector<float> out(rows * outs);
    // Each output starts from its bias and adds inputs in ascending k; tiles of rows and outputs keep that
    // order.
    parallel_blocks(rows, row_grain, [&](size_t begin, size_t end) {
        // Each block covers its own rows and every output column, so blocks write disjoint rows of
        // out.
        detail::dense_tiles(x.data(), w.data(), biases.data(), out.data(), cols, outs, begin, end, 0, outs);
    });
    return out;
}

// The width comes from row 0. With d = 3 and o = 4, weights must hold exactly 12 values: 13 fails
// the remainder test, and 9 gives a quotient of 3, not 4.
void validate_dense(const RowSet<float>& features, std::span<const float> weights,
                    std::span<const float> biases) {
    const size_t n = features.rows;
    if (n == 0) throw AcceleratorError("dense layer features cannot be empty");
    const size_t d = features.row_length(0);
    const size_t o = biases.size();
    if (o == 0 || d == 0) throw AcceleratorError("dense layer features and biases must be non-empty");
    if (weights.size() / d != o || weights.size() % d != 0) {
        throw AcceleratorError("dense layer weights length must equal input width times output width");
    }
    const char* bad = "dense layer inputs must be finite and rectangular";
    for (size_t r = 0; r < n; ++r) {
        if (features.row_length(r) != d) throw AcceleratorError(bad);
    }
    // flat(d) is called only after every row has been shown to have width d.
    if (!all_finite(features.flat(d))) throw AcceleratorError(bad);
    if (!all_finite(weights) || !all_finite(biases)) throw AcceleratorError(bad);
}

// Does no checks of its own. It relies on validate_dense, or on pairwise_squared_distances, which
// builds its weights and biases to fit.
std::vector<float> run_dense(const BackendSelection& selection, const RowSet<float>& features,
                             std::span<const float> weights, std::span<const float> biases) {
    const size_t n = features.rows;
    const size_t d = features.row_length(0);
    std::span<const float> flat = features.flat(d);
    switch (detail::route(
        selection, dense_texts("ROCm dense layer scoring is not available in this build",
                               " is selectable but does not have a verified dense layer kernel yet"))) {
    case Route::Cpu:
        return cpu_dense_layer(flat, n, d, weights, biases);
    case Route::Metal:
        return metal::metal_dense_layer(flat, n, d, weights, biases);
    case Route::WebGpu:
        return webgpu::webgpu_dense_layer(flat, n, d, weights, biases);
    }
    return {};
}

} // namespace

// Each score is the sum of (x[k] − means[k]) × weights[k] plus that row's own intercept. The
// intercepts count rows, not columns.
std::vector<double> affine_scores(const BackendSelection& selection, const RowSet<double>& features,
                                  std::span<const double> means, std::span<const double> weights,
                                  std::span<const double> intercepts) {
    const size_t n = features.rows;
    if (n == 0) throw AcceleratorError("affine score features cannot be empty");
    const size_t w = means.size();
    if (w == 0 || weights.size() != w) {
        throw AcceleratorError("affine score means and weights must have the same nonzero width");
    }
    if (intercepts.size() != n) throw AcceleratorError("affine score intercepts length must match row count");
    if (!all_finite(means) || !all_finite(weights) || !all_finite(intercepts)) {
        throw AcceleratorError("affine score parameters must be finite");
    }
    for (size_t r = 0; r < n; ++r) {
        if (features.row_length(r) != w || !all_finite(features.row(r))) {
            throw AcceleratorError("affine score feature rows must be finite and match parameter width");
        }
    }
    // Every row was checked against width w above, so the rows can be read as one n-by-w block.
    std::span<const double> flat = features.flat(w);
    switch (detail::route(
        selection, dense_texts("ROCm affine scoring is not available in this build",
                               " is selectable but does not have a verified affine scoring kernel yet"))) {
    case Route::Cpu: {
        std::vector<double> scores(n);
        parallel_blocks(n, row_grain, [&](size_t begin, size_t end) {
            InterruptBudget budget; // a row is as long as the caller's width
            for (size_t r = begin; r < end; ++r) {
                budget.spend(w);
                const double* x = flat.data() + r * w;
                double s = 0.0;
                for (size_t k = 0; k < w; ++k)
                    s += (x[k] - means[k]) * weights[k];
                scores[r] = s + intercepts[r];
            }
        });
        return scores;
    }
    case Route::Metal:
        return metal::metal_affine_scores(flat, n, w, means, weights, intercepts);
    case Route::WebGpu:
        return webgpu::webgpu_affine_scores(flat, n, w, means, weights, intercepts);
    }
    return {};
}

std::vector<float> dense_layer(const BackendSelection& selection, const RowSet<float>& features,
                               std::span<const float> weights, std::span<const float> biases) {
    validate_dense(features, weights, biases);
    return run_dense(selection, features, weights, biases);
}

std::vector<float> pairwise_squared_distances(const BackendSelection& selection, const RowSet<float>& left,
                                              const RowSet<float>& right) {
    const size_t n = left.rows;
    const size_t m = right.rows;
    // If either side is empty, no checks run and the result is an empty vector of n × m zeros.
    if (n == 0 || m == 0) return std::vector<float>(n * m, 0.0f);
    const size_t d = left.row_length(0);
    bool ok = d != 0;
    for (size_t r = 0; ok && r < n; ++r)
        ok = left.row_length(r) == d && all_finite(left.row(r));
    for (size_t r = 0; ok && r < m; ++r)
        ok = right.row_length(r) == d && all_finite(right.row(r));
    if (!ok) {
        throw AcceleratorError(
            "pairwise-distance inputs must be finite rectangular matrices with matching nonzero widths");
    }
    // |l|^2 - 2 l.r + |r|^2: the cross term is a dense layer with weights -2 r and biases |r|^2.
    std::span<const float> rflat = right.flat(d);
    // weights[k × m + j] uses the same input-major layout that run_dense expects, with one output
    // per right-hand row.
    std::vector<float> weights(d * m);
    std::vector<float> biases(m);
    for (size_t j = 0; j < m; ++j) {
        const float* rj = rflat.data() + j * d;
        float norm = 0.0f;
        for (size_t k = 0; k < d; ++k) {
            weights[k * m + j] = rj[k] * -2.0f;
            norm += rj[k] * rj[k];
        }
        biases[j] = norm;
    }
    // out[i, j] now holds |r_j|² − 2 l_i·r_j, and the loop below adds |l_i|². For l = r = (1, 0):
    // 1 − 2 + 1 = 0.
    std::vector<float> out = run_dense(selection, left, weights, biases);
    std::span<const float> lflat = left.flat(d);
    parallel_blocks(n, row_grain, [&](size_t begin, size_t end) {
        InterruptBudget budget;
        for (size_t i = begin; i < end; ++i) {
            // Each row is charged its norm (d) plus its m output updates.
            budget.spend(d + m);
            const float* li = lflat.data() + i * d;
            float norm = 0.0f;
            for (size_t k = 0; k < d; ++k)
                norm += li[k] * li[k];
            float* o = out.data() + i * m;
            for (size_t j = 0; j < m; ++j) {
                const float v = o[j] + norm;
                o[j] = v > 0.0f ? v : 0.0f; // a negative or NaN sum becomes 0
            }
        }
    });
    return out;
}

std::vector<double> pair_sigmoid_scores(const BackendSelection& selection, const RowSet<float>& embeddings,
                                        std::span<const IndexPair> pairs) {
    const size_t r = embeddings.rows;
    if (r == 0) throw AcceleratorError("pair scoring embeddings cannot be empty");
    // Width is read only when there are pairs. With no pairs, the embeddings are not checked
    // beyond being non-empty, and every route returns an empty vector.
    const size_t e = pairs.empty() ? 0 : embeddings.row_length(0);
    if (!pairs.empty()) {
        if (e == 0) throw AcceleratorError("pair scoring embeddings must have nonzero width");
        for (size_t i = 0; i < r; ++i) {
            if (embeddings.row_length(i) != e || !all_finite(embeddings.row(i))) {
                throw AcceleratorError("pair scoring embeddings must be finite and rectangular");
            }
        }
        for (const IndexPair& pair : pairs) {
            // Both endpoints must be rows of the embedding table; the CPU loop reads them by row
            // index without further checks.
            if (pair[0] >= r || pair[1] >= r) {
                throw AcceleratorError("pair scoring node ids must be within the embedding table");
            }
        }
    }
    switch (detail::route(
        selection, dense_texts("ROCm pair scoring is not available in this build",
                               " is selectable but does not have a verified pair scoring kernel yet"))) {
    case Route::Cpu: {
        std::vector<double> scores(pairs.size());
        parallel_blocks(pairs.size(), row_grain, [&](size_t begin, size_t end) {
            InterruptBudget budget;
            for (size_t p = begin; p < end; ++p) {
                // Each pair is charged the embedding width of its dot product.
                budget.spend(e);
                std::span<const float> src = embeddings.row(pairs[p][0]);
                std::span<const float> dst = embeddings.row(pairs[p][1]);
                double x = 0.0;
                for (size_t k = 0; k < e; ++k)
                    x += static_cast<double>(dst[k]) * static_cast<double>(src[k]);
                // The logistic function of the dot product: x = 0 gives 0.5. For very negative x,
                // exp(−x) overflows to infinity and the score becomes 0.
                scores[p] = 1.0 / (std::exp(-x) + 1.0);
            }
        });
        return scores;
    }
    case Route::Metal:
        // Empty pairs return at once and are never passed to the GPU kernels.
        return pairs.empty() ? std::vector<double>{}
                             : metal::metal_pair_sigmoid_scores(embeddings.flat(e), r, e, pairs);
    case Route::WebGpu:
        return pairs.empty() ? std::vector<double>{}
                             : webgpu::webgpu_pair_sigmoid_scores(embeddings.flat(e), r, e, pairs);
    }
    return {};
}

} // namespace zandrel::accelerator

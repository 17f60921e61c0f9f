/*
 * Computes frozen patch encodings for every node of a window. Each node's column is cut into
 * patches of layout.patch_width rows, and each patch is embedded by an affine map plus a learned
 * position row and scaled by the square root of the hidden width. The result then passes through
 * kPatchEncoderLayers post-norm layers of multi-head self-attention and a ReLU feed-forward of
 * width 4h. Encoder reads every weight straight from state.parameters at ParameterLayout offsets.
 * build_frozen_patch_cache checks shapes, runs one encode per node in parallel, and
 * pack_frozen_patch_cache transposes the results to [patch][node]. Layer normalisation and softmax
 * switch to float accelerator kernels past kAcceleratedDispatchThreshold.
 */
#include "geo_st/transformer/forward/frozen_patch_cache.h"

#include "accelerator/kernels.h"
#include "base/interrupt.h"
#include "geo_st/frame/dense_ops.h"
#include "geo_st/frame/error.h"
#include "geo_st/transformer/model/parameter_blocks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <tbb/parallel_for.h>

namespace zandrel::st {

namespace {

using Rows = std::vector<std::vector<double>>;

// Any non-null selection other than "cpu" counts as an accelerator; a null pointer counts as none.
bool active(const ComputeBackendSelection* backend) {
    return backend != nullptr && backend->selected != "cpu";
}

// Copies theta[at, at + count); the range must lie inside theta, which the exact parameter-count
// check in build_frozen_patch_cache keeps true for layout offsets.
std::vector<double> slice(std::span<const double> theta, std::uint64_t at, std::uint64_t count) {
    return std::vector<double>(theta.begin() + static_cast<std::ptrdiff_t>(at),
                               theta.begin() + static_cast<std::ptrdiff_t>(at + count));
}

// rows x W + b with W (inputs x outputs, input-major) and b read from theta at `at`.
Rows affine(const Rows& x, std::span<const double> theta, std::uint64_t at, std::uint64_t inputs,
            std::uint64_t outputs, const ComputeBackendSelection* backend) {
    // The block holds inputs * outputs weights and then outputs biases, so an h-to-h map takes h *
    // (h + 1) values, the per-layer stride used below; with h = 8 that is 72.
    return dense_layer_rows(x, slice(theta, at, inputs * outputs),
                            slice(theta, at + inputs * outputs, outputs), inputs, outputs, backend);
}

// a is taken by value, so a moved-in argument is updated without a copy; b needs at least a's
// shape.
Rows add(Rows a, const Rows& b) {
    for (std::size_t r = 0; r < a.size(); ++r)
        for (std::size_t i = 0; i < a[r].size(); ++i)
            a[r][i] += b[r][i];
    return a;
}

// Holds references only, and encode is const, so one Encoder is shared by all parallel tasks; rows
// is the window as [time][node] and patches its whole-patch count.
struct Encoder {
    const TrainableGraphTransformerState& state;
    std::span<const double> theta;
    const ParameterLayout& layout;
    std::span<const std::vector<double>> rows;
    std::uint64_t patches;
    const ComputeBackendSelection* backend;

    // The multi-head self-attention of layer l over the patch rows x, before its output projection.
    Rows attention(const Rows& x, std::uint64_t l) const {
        // map skips the earlier layers' blocks of each projection: with h = 8, layer 2 starts 144
        // values into each block.
        const std::uint64_t h = state.hidden, map = l * h * (h + 1);
        const Rows q = affine(x, theta, layout.start(kQueryProjections) + map, h, h, backend);
        const Rows k = affine(x, theta, layout.start(kKeyProjections) + map, h, h, backend);
        const Rows v = affine(x, theta, layout.start(kValueProjections) + map, h, h, backend);
        Rows joined(patches, std::vector<double>(h, 0.0));
        for (std::uint64_t a = 0; a < state.attention_heads; ++a) {
            const auto [lo, hi] = head_slice(a, h, state.attention_heads);
            const std::uint64_t d = hi - lo;
            check_interrupt(); // a head's scores are patches^2
            Rows q_head(patches, std::vector<double>(d));
            // Keys are stored transposed (d x patches), so a dense layer with zero bias turns each
            // query row into its row of patches dot products.
            std::vector<double> keys_t(d * patches), values(patches * d);
            for (std::uint64_t p = 0; p < patches; ++p)
                for (std::uint64_t i = 0; i < d; ++i) {
                    q_head[p][i] = q[p][lo + i];
                    keys_t[i * patches + p] = k[p][lo + i];
                    values[p * d + i] = v[p][lo + i];
                }
            Rows weights =
                dense_layer_rows(q_head, keys_t, std::vector<double>(patches, 0.0), d, patches, backend);
            // Scores are scaled by 1 / sqrt(d) inside the softmax; a head of width 4 is scaled by
            // 0.5.
            attention_softmax_rows(weights, 1.0 / std::sqrt(static_cast<double>(d)), backend);
            const Rows mixed =
                dense_layer_rows(weights, values, std::vector<double>(d, 0.0), patches, d, backend);
            // Heads write disjoint unit ranges of joined, so after the loop every unit has been
            // filled once.
            for (std::uint64_t p = 0; p < patches; ++p)
                for (std::uint64_t i = 0; i < d; ++i)
                    joined[p][lo + i] = mixed[p][i];
        }
        return joined;
    }

    Rows encode(std::uint64_t node) const {
        const std::uint64_t h = state.hidden, pw = layout.patch_width, q_count = layout.position_count;
        const std::uint64_t embed = layout.start(kPatchEmbedding), positions = layout.start(kPatchPositions);
        const double root = std::sqrt(static_cast<double>(h));
        Rows x(patches, std::vector<double>(h));
        for (std::uint64_t p = 0; p < patches; ++p) {
            // Position rows cycle: patch p uses row p mod position_count, so with 3 rows patch 4
            // reuses row 1.
            const std::uint64_t position = positions + (p % q_count) * h;
            for (std::uint64_t i = 0; i < h; ++i) {
                // The embedding block is pw * h weights, input-major, then h biases at embed + pw
                // * h; step k of patch p is window row p * pw + k.
                double acc = theta[embed + pw * h + i];
                for (std::uint64_t k = 0; k < pw; ++k)
                    acc += theta[embed + k * h + i] * rows[p * pw + k][node];
                acc += theta[position + i];
                // The sum, position included, is multiplied by sqrt(h), which is 4 when h = 16.
                x[p][i] = root * acc;
            }
        }
        for (std::uint64_t l = 0; l < kPatchEncoderLayers; ++l) {
            check_interrupt(); // a long window's layer is the unit of work a Ctrl-C waits for
            // Each layer owns 4h norm values: the gamma and beta of the first norm at norms, and
            // those of the second at norms + 2h.
            const std::uint64_t norms = layout.start(kEncoderLayerNorms) + 4 * h * l;
            // A layer's feed-forward block is h -> 4h (4h^2 + 4h values) and then 4h -> h (4h^2 +
            // h), h(8h + 5) in all; with h = 2 that is 24 + 18 = 42.
            const std::uint64_t ff = layout.start(kEncoderFeedForward) + l * h * (8 * h + 5);
            const Rows o = affine(attention(x, l), theta,
                                  layout.start(kEncoderOutputProjection) + l * h * (h + 1), h, h, backend);
            // Residual, then norm; x is moved from here and holds a value again only once it is
            // reassigned at the end of the layer.
            const Rows x1 = layer_norm_rows(add(std::move(x), o), h, theta, norms, backend);
            Rows inner = affine(x1, theta, ff, h, 4 * h, backend);
            for (auto& row : inner)
                for (double& value : row)
                    value = value > 0.0 ? value : 0.0; // NaN becomes 0 as well
            // The second map starts right after the first map's 4h^2 weights and 4h biases.
            const Rows f = affine(inner, theta, ff + 4 * h * h + 4 * h, 4 * h, h, backend);
            x = layer_norm_rows(add(x1, f), h, theta, norms + 2 * h, backend);
        }
        return x;
    }
};

} // namespace

// A width of 0 gives no patches instead of a division by zero; 50 rows of width 12 give 4 patches
// and leave the last 2 rows unused.
std::uint64_t patch_count(std::uint64_t n_rows, std::uint64_t width) {
    return width == 0 ? 0 : n_rows / width;
}

FrozenPatchCache build_frozen_patch_cache(const TrainableGraphTransformerState& state,
                                          std::span<const std::vector<double>> rows, std::uint64_t n_rows,
                                          const ComputeBackendSelection* backend) {
    const ParameterLayout layout = state.layout();
    // The exact parameter count keeps every layout offset inside theta; zero heads and a window
    // shorter than n_rows are rejected before any work starts.
    if (state.parameters.size() != layout.parameter_count() || state.attention_heads == 0 ||
        n_rows > rows.size())
        throw std::logic_error("frozen patch cache: state or window of another shape");
    // encode reads rows[t][node] for every node, so each used row needs at least state.nodes
    // values.
    for (std::uint64_t t = 0; t < n_rows; ++t)
        if (rows[t].size() < state.nodes) throw std::logic_error("frozen patch cache: window row too short");
    const std::uint64_t patches = patch_count(n_rows, layout.patch_width);
    // saturating_product keeps patches^2 from wrapping, and a saturated count fails the u32 test.
    // The test mirrors the one in attention_softmax_rows and sits here so that no node starts
    // encoding when a score matrix would be refused.
    const std::uint64_t entries = saturating_product(patches, patches);
    // Checked before any node starts: the score matrices of such a window could not even be held.
    if (active(backend) && entries >= kAcceleratedDispatchThreshold &&
        entries > std::numeric_limits<std::uint32_t>::max())
        throw SpatioTemporalError::invalid_frame("attention matrix exceeds u32 CSR limits");
    // Each parallel task writes only its own encoded[n], so the vector needs no lock; with zero
    // nodes the cache still gets one empty entry per patch.
    const Encoder encoder{state, state.parameters, layout, rows, patches, backend};
    std::vector<Rows> encoded(state.nodes);
    tbb::parallel_for(std::uint64_t{0}, state.nodes,
                      [&](std::uint64_t n) { encoded[n] = encoder.encode(n); });
    return pack_frozen_patch_cache(encoded, patches, state.nodes);
}

FrozenPatchCache pack_frozen_patch_cache(const std::vector<std::vector<std::vector<double>>>& representations,
                                         std::uint64_t patches, std::uint64_t nodes) {
    // .at() throws std::out_of_range when representations has fewer than nodes entries or a node
    // has fewer than patches rows.
    FrozenPatchCache cache(patches);
    for (std::uint64_t p = 0; p < patches; ++p) {
        cache[p].resize(nodes);
        for (std::uint64_t n = 0; n < nodes; ++n) {
            const std::vector<double>& source = representations.at(n).at(p);
            // assign converts each double to the cache's element type.
            cache[p][n].assign(source.begin(), source.end());
        }
    }
    return cache;
}

Rows layer_norm_rows(const Rows& rows, std::uint64_t width, std::span<const double> theta, std::uint64_t g,
                     const ComputeBackendSelection* backend) {
    // Written as a subtraction so that g + 2 * width cannot overflow; gamma and beta must both fit
    // in theta.
    if (g > theta.size() || theta.size() - g < 2 * width)
        throw std::logic_error("layer normalisation gains outside the parameters");
    // On the accelerated path, the first width values of each row are flattened into floats and
    // normalised by the kernel with float copies of gamma and beta. The output is then split back
    // into rows of width, so the results carry float precision.
    if (active(backend) && saturating_product(rows.size(), width) >= kAcceleratedDispatchThreshold) {
        return with_spatio_temporal_errors([&] {
            std::vector<float> flat;
            flat.reserve(rows.size() * width);
            for (const auto& row : rows)
                flat.insert(flat.end(), row.begin(), row.begin() + static_cast<std::ptrdiff_t>(width));
            const std::vector<float> gamma(theta.begin() + static_cast<std::ptrdiff_t>(g),
                                           theta.begin() + static_cast<std::ptrdiff_t>(g + width));
            const std::vector<float> beta(theta.begin() + static_cast<std::ptrdiff_t>(g + width),
                                          theta.begin() + static_cast<std::ptrdiff_t>(g + 2 * width));
            const std::vector<float> out =
                accelerator::layer_norm(*backend, flat, rows.size(), width, gamma, beta);
            Rows result(rows.size());
            for (std::size_t r = 0; r < rows.size(); ++r)
                result[r].assign(out.begin() + static_cast<std::ptrdiff_t>(r * width),
                                 out.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
            return result;
        });
    }
    // The CPU path uses the population variance with 1e-5 inside the root: the row [1, 3] has mean
    // 2 and variance 1, so it is divided by sqrt(1.00001).
    const double w = static_cast<double>(width);
    Rows result(rows.size(), std::vector<double>(width));
    InterruptBudget budget;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Each row charges 4 * width + 16 units of work to the interrupt budget.
        budget.spend(4 * width + 16);
        const std::vector<double>& x = rows[r];
        double sum = 0.0;
        for (std::uint64_t i = 0; i < width; ++i)
            sum += x[i];
        const double mean = sum / w;
        double squares = 0.0;
        for (std::uint64_t i = 0; i < width; ++i)
            squares += (x[i] - mean) * (x[i] - mean);
        const double sigma = std::sqrt(squares / w + 1e-5);
        for (std::uint64_t i = 0; i < width; ++i)
            result[r][i] = (x[i] - mean) / sigma * theta[g + i] + theta[g + width + i];
    }
    return result;
}

void attention_softmax_rows(Rows& scores, double scale, const ComputeBackendSelection* backend) {
    const std::uint64_t n = scores.size();
    if (active(backend) && saturating_product(n, n) >= kAcceleratedDispatchThreshold) {
        // The CSR offsets run up to n * n and are 32-bit, so a larger matrix is refused; 65536
        // rows square to 2^32, one past the limit.
        if (saturating_product(n, n) > std::numeric_limits<std::uint32_t>::max())
            throw SpatioTemporalError::invalid_frame("attention matrix exceeds u32 CSR limits");
        with_spatio_temporal_errors([&] {
            // Every row is one full segment, so the offsets are 0, n, 2n, ..., n * n.
            std::vector<std::uint32_t> offsets(n + 1);
            for (std::uint64_t r = 0; r <= n; ++r)
                offsets[r] = static_cast<std::uint32_t>(r * n);
            // The accelerator receives logits already multiplied by the scale, while the CPU path
            // applies the scale inside the exponent.
            const float scale32 = static_cast<float>(scale);
            std::vector<float> logits;
            logits.reserve(n * n);
            InterruptBudget budget; // n^2 scores of a long window
            for (const auto& row : scores) {
                budget.spend(n);
                for (std::uint64_t c = 0; c < n; ++c)
                    logits.push_back(static_cast<float>(row[c]) * scale32);
            }
            const std::vector<float> weights = accelerator::csr_row_softmax(*backend, offsets, logits);
            for (std::uint64_t r = 0; r < n; ++r) {
                budget.spend(n);
                for (std::uint64_t c = 0; c < n; ++c)
                    scores[r][c] = static_cast<double>(weights[r * n + c]);
            }
        });
        return;
    }
    InterruptBudget budget; // n^2 scores of a long window
    for (auto& row : scores) {
        budget.spend(16 * row.size());
        // The maximum skips NaN scores; subtracting it, times the positive scale, keeps each
        // finite exponent at or below zero, so exp cannot overflow.
        double m = -std::numeric_limits<double>::infinity();
        for (double s : row)
            if (!std::isnan(s) && s > m) m = s;
        double sum = 0.0;
        for (double& s : row) {
            s = std::exp(s * scale - m * scale);
            sum += s;
        }
        // If every exponential underflows to 0, the floored sum leaves the row all zero instead of
        // 0 / 0.
        sum = std::max(sum, 1e-12);
        for (double& s : row)
            s /= sum;
    }
}

} // namespace zandrel::st

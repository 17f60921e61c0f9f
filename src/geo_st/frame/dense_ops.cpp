/*
 * Dense numeric helpers shared by the graph forecasters. Each loop charges an InterruptBudget
 * before its work. The offloaded paths narrow inputs to 32 bits, call an accelerator kernel inside
 * with_spatio_temporal_errors, and widen the results back to double. Size mismatches between
 * arguments are padded with zeros or cut short rather than reported.
 */
#include "geo_st/frame/dense_ops.h"

#include "accelerator/kernels.h"
#include "base/interrupt.h"
#include "geo_st/frame/error.h"

#include <cmath>
#include <limits>

namespace zandrel::st {

// Worked example: A=[[2,1],[1,3]], b=[3,5]. At c=0 row 0 is the pivot (2 > 1) and becomes [1,0.5],
// b0=1.5; row 1 becomes [0,2.5], b1=3.5. At c=1, b1=3.5/2.5=1.4 and b0=1.5-0.5*1.4=0.8.
std::vector<double> solve_linear_system(std::vector<std::vector<double>> a, std::vector<double> b) {
    const std::size_t n = b.size();
    // A short caller matrix is padded with zeros so nothing is read out of range.
    if (a.size() < n) a.resize(n);
    for (auto& row : a)
        if (row.size() < n) row.resize(n, 0.0);
    InterruptBudget budget; // each pivot clears n rows of n - c values
    for (std::size_t c = 0; c < n; ++c) {
        // The charge is n rows times the n - c + 1 values touched per row (the row tail plus b),
        // saturating for large n.
        budget.spend(saturating_product(n, n - c + 1));
        std::size_t pivot = c;
        double best = std::abs(a[c][c]);
        for (std::size_t r = c + 1; r < n; ++r) {
            const double magnitude = std::abs(a[r][c]);
            // The strict comparison keeps the earliest row when magnitudes tie.
            if (magnitude > best) {
                best = magnitude;
                pivot = r;
            }
        }
        if (pivot != c) {
            std::swap(a[c], a[pivot]);
            std::swap(b[c], b[pivot]);
        }
        const double p = a[c][c];
        // A near-zero pivot leaves column c uneliminated and b[c] unscaled, so a singular system
        // still returns a vector instead of failing.
        if (std::abs(p) < 1e-12) continue;
        // Scaling starts at column c because earlier entries of this row are already eliminated.
        for (std::size_t k = c; k < n; ++k)
            a[c][k] /= p;
        b[c] /= p;
        for (std::size_t i = 0; i < n; ++i) {
            if (i == c) continue;
            const double w = a[i][c];
            if (w == 0.0) continue;
            // a[c][c] is 1 after scaling, so this clears a[i][c].
            a[i][c] -= a[c][c] * w;
            for (std::size_t k = c + 1; k < n; ++k)
                a[i][k] -= a[c][k] * w;
            b[i] -= w * b[c];
        }
    }
    return b;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    // Overflow saturates so that offload thresholds treat huge shapes as large rather than
    // wrapping to a small count.
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

std::vector<std::vector<double>> csr_diffusion_offloaded(const ComputeBackendSelection& backend,
                                                         const CsrAdjacency& graph,
                                                         std::span<const std::vector<double>* const> rows,
                                                         std::uint64_t n) {
    const std::uint64_t channels = rows.size();
    std::vector<std::vector<double>> out(channels, std::vector<double>(n, 0.0));
    with_spatio_temporal_errors([&] {
        // The kernel takes 32-bit indices and float weights, so the graph is narrowed here on
        // every call.
        std::vector<std::uint32_t> indptr(graph.indptr.size());
        for (std::size_t i = 0; i < indptr.size(); ++i)
            indptr[i] = static_cast<std::uint32_t>(graph.indptr[i]);
        std::vector<std::uint32_t> indices(graph.indices.size());
        for (std::size_t i = 0; i < indices.size(); ++i)
            indices[i] = static_cast<std::uint32_t>(graph.indices[i]);
        const std::vector<float> weights(graph.data.begin(), graph.data.end());
        // Node-major: position i * channels + j holds rows[j][i].
        std::vector<float> values(n * channels, 0.0f);
        InterruptBudget budget;
        for (std::uint64_t j = 0; j < channels; ++j) {
            budget.spend(n + 1);
            // A row shorter than n leaves zeros in its trailing positions, and values past n are
            // ignored.
            for (std::uint64_t i = 0; i < n && i < rows[j]->size(); ++i)
                values[i * channels + j] = static_cast<float>((*rows[j])[i]);
        }
        const auto diffused = accelerator::csr_diffusion(backend, indptr, indices, weights, channels, values);
        for (std::uint64_t i = 0; i < n; ++i) {
            budget.spend(channels + 1);
            // If the kernel returns fewer values than n * channels, the remaining outputs keep
            // their zero.
            for (std::uint64_t j = 0; j < channels && i * channels + j < diffused.size(); ++j)
                out[j][i] = diffused[i * channels + j];
        }
    });
    return out;
}

bool dense_layer_offloaded(const ComputeBackendSelection* backend, std::uint64_t rows,
                           std::uint64_t input_width, std::uint64_t output_width) {
    // Example: 64 rows of width 16 to width 16 is 16384 items and offloads on a non-CPU selection.
    // A null backend never offloads.
    const std::uint64_t items = saturating_product(saturating_product(rows, input_width), output_width);
    return backend != nullptr && backend->selected != "cpu" && items >= kAcceleratedDispatchThreshold;
}

std::vector<std::vector<double>> dense_layer_rows(const std::vector<std::vector<double>>& rows,
                                                  const std::vector<double>& weights,
                                                  const std::vector<double>& bias, std::uint64_t input_width,
                                                  std::uint64_t output_width,
                                                  const ComputeBackendSelection* backend) {
    if (dense_layer_offloaded(backend, rows.size(), input_width, output_width)) {
        return with_spatio_temporal_errors([&] {
            std::vector<float> flat;
            // Each row is padded with zeros or cut to input_width, so the flat buffer is exactly
            // rows x input_width.
            flat.reserve(rows.size() * input_width);
            InterruptBudget budget;
            for (const auto& row : rows) {
                budget.spend(input_width + 1);
                for (std::uint64_t k = 0; k < input_width; ++k)
                    flat.push_back(k < row.size() ? static_cast<float>(row[k]) : 0.0f);
            }
            const std::vector<float> w32(weights.begin(), weights.end());
            const std::vector<float> b32(bias.begin(), bias.end());
            const auto out = accelerator::dense_layer(
                *backend, accelerator::RowSet<float>::rectangular(flat, rows.size(), input_width), w32, b32);
            std::vector<std::vector<double>> result(rows.size());
            for (std::size_t r = 0; r < rows.size(); ++r) {
                budget.spend(output_width + 1);
                const std::size_t base = r * output_width;
                // Both ends are clamped to the kernel output, so a short output yields shorter or
                // empty rows instead of reading past it.
                result[r].assign(out.begin() + static_cast<std::ptrdiff_t>(std::min(base, out.size())),
                                 out.begin() +
                                     static_cast<std::ptrdiff_t>(std::min(base + output_width, out.size())));
            }
            return result;
        });
    }
    std::vector<std::vector<double>> result(rows.size(), std::vector<double>(output_width));
    InterruptBudget budget; // a row is input_width x output_width products
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // The charge is input_width + 1 multiply-adds for each of the output_width outputs,
        // covering the bias step.
        budget.spend(saturating_product(input_width + 1, output_width));
        const auto& row = rows[r];
        const std::uint64_t width = std::min<std::uint64_t>(input_width, row.size());
        for (std::uint64_t j = 0; j < output_width; ++j) {
            // Missing bias entries count as zero.
            double sum = j < bias.size() ? bias[j] : 0.0;
            for (std::uint64_t k = 0; k < width; ++k) {
                const std::uint64_t at = k * output_width + j;
                // Weight positions past the weight list are skipped, as if the weight were zero.
                if (at < weights.size()) sum += row[k] * weights[at];
            }
            result[r][j] = sum;
        }
    }
    return result;
}

std::vector<std::vector<double>> tanh_residual_mix(std::vector<std::vector<double>> x,
                                                   std::vector<std::vector<double>> y) {
    // x is cut to y's length, so the result has as many rows as the shorter list.
    if (x.size() > y.size()) x.resize(y.size());
    InterruptBudget budget;
    for (std::size_t i = 0; i < x.size(); ++i) {
        budget.spend(8 * x[i].size() + 1);
        auto& row = x[i];
        const auto& other = y[i];
        if (row.size() > other.size()) row.resize(other.size());
        for (std::size_t k = 0; k < row.size(); ++k)
            row[k] = std::tanh(other[k] * 0.35 + row[k]);
    }
    return x;
}

std::array<std::optional<Triple>, 3> mean_triple_per_group(const std::vector<Triple>& first,
                                                           const std::vector<Triple>& second,
                                                           const std::vector<Triple>& third) {
    auto mean = [](const std::vector<Triple>& list) -> std::optional<Triple> {
        // A single triple or an empty list gives an absent mean.
        if (list.size() < 2) return std::nullopt;
        Triple sum{0.0, 0.0, 0.0};
        for (const auto& t : list)
            for (int c = 0; c < 3; ++c)
                sum[c] += t[c];
        const double n = static_cast<double>(list.size());
        for (auto& v : sum)
            v /= n;
        return sum;
    };
    return {mean(first), mean(second), mean(third)};
}

} // namespace zandrel::st

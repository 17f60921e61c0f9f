// Small dense operations the graph forecasters share: the never-failing Gauss-Jordan solver of their ridge
// read-outs, the affine layer on rows with its offload rule, and the mixing and averaging helpers.
#pragma once

#include "geo_st/frame/backend.h"
#include "geo_st/frame/csr_adjacency.h"

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace zandrel::st {

// Gauss-Jordan elimination with partial pivoting (earliest row on ties); a column whose pivot is below 1e-12
// is skipped and the solve goes on. n = b's length; A must hold n rows of n entries, a shorter A solves as if
// the missing entries were zero. Never fails.
std::vector<double> solve_linear_system(std::vector<std::vector<double>> a, std::vector<double> b);

// rows x W + b with W input-major (weight k -> j at k * output_width + j). Offloaded to the accelerator's
// dense layer in 32 bits when a non-CPU selection is given and rows * input * output >= 16384; an accelerator
// failure is InvalidBackend. The CPU loop is exact and sequential.
std::vector<std::vector<double>> dense_layer_rows(const std::vector<std::vector<double>>& rows,
                                                  const std::vector<double>& weights,
                                                  const std::vector<double>& bias, std::uint64_t input_width,
                                                  std::uint64_t output_width,
                                                  const ComputeBackendSelection* backend);
// a * b, or the largest unsigned 64-bit value when the product overflows: work-item counts of the offload
// rules.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b);
// a + b, or the largest unsigned 64-bit value when the sum overflows.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b);
// The accelerator's csr_diffusion with one channel per row (each of n values): row j of the result is the
// graph times rows[j], computed in 32 bits and widened. A failure is InvalidBackend.
std::vector<std::vector<double>> csr_diffusion_offloaded(const ComputeBackendSelection& backend,
                                                         const CsrAdjacency& graph,
                                                         std::span<const std::vector<double>* const> rows,
                                                         std::uint64_t n);
// Whether dense_layer_rows hands a job of this shape to the accelerator.
bool dense_layer_offloaded(const ComputeBackendSelection* backend, std::uint64_t rows,
                           std::uint64_t input_width, std::uint64_t output_width);

// Row i: tanh(x_i[k] + 0.35 * y_i[k]) for k below the shorter row; as many rows as the shorter list.
std::vector<std::vector<double>> tanh_residual_mix(std::vector<std::vector<double>> x,
                                                   std::vector<std::vector<double>> y);

using Triple = std::array<double, 3>;
// The component-wise mean of each list holding at least two triples; absent otherwise.
std::array<std::optional<Triple>, 3> mean_triple_per_group(const std::vector<Triple>& first,
                                                           const std::vector<Triple>& second,
                                                           const std::vector<Triple>& third);

} // namespace zandrel::st

// Small element-wise kernels the model loops share: residuals and gradient pairs of the booster's losses,
// Newton working responses, sample weighting, and a few series helpers. Each is a pure function;
// preconditions (matching lengths, valid labels, positive periods) are the caller's, except where a message
// is listed.
#pragma once

#include "core/booster/objective/loss.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::core {

// A label value as a class index: truncated toward zero; negative and NaN give 0, huge values saturate.
std::uint64_t label_index(double label) noexcept;

// One negative gradient per row (Huber clamped to [-delta, delta]; Quantile alpha or alpha - 1).
std::vector<double> loss_pseudo_residuals(const LossConfig& loss, std::span<const double> targets,
                                          std::span<const double> predictions);

// Interleaved (gradient, hessian) pairs of the two-class log loss; weight i is weights[offset + i].
std::vector<double> logistic_gradient_pairs(std::span<const double> scores, std::span<const double> labels,
                                            std::span<const double> weights, std::size_t weight_offset);
// Pairs per (row, class), row-major, for rows [begin, end) of probabilities with stride `classes`.
std::vector<double> softmax_gradient_pairs(std::span<const float> probabilities, std::size_t classes,
                                           std::span<const double> labels, std::span<const double> weights,
                                           std::size_t begin, std::size_t end);

struct WorkingResponse {
    std::vector<double> targets;
    std::vector<double> weights;
};
// t = -g / H and v = H with H = max(h, 1e-12) (NaN gives 1e-12), over `count` rows from `start`; the pair
// of row i sits at (start + i) * stride + offset.
WorkingResponse newton_working_response(std::span<const double> pairs, std::size_t start, std::size_t count,
                                        std::size_t stride = 1, std::size_t offset = 0);

std::vector<double> class_weighted_sample_weights(std::span<const double> weights,
                                                  std::span<const double> labels,
                                                  std::span<const double> class_weights);
// Ascending rows of [begin, end) whose value in column f of a row-major table is finite.
std::vector<std::size_t> finite_feature_rows(std::span<const double> values, std::size_t cols, std::size_t f,
                                             std::size_t begin, std::size_t end);
// Throws "graph is too large for accelerator CSR indices" at the first index beyond u32.
std::vector<std::uint32_t> narrow_csr_indices(std::span<const std::uint64_t> indices);
double ranked_probability_score(std::span<const double> probabilities, std::size_t observed_rank);
double residual_rms_scale(std::span<const double> residuals);
std::vector<double> remove_cyclic_profile(std::span<const double> values, std::span<const double> profile,
                                          std::size_t phase_offset, bool divide);
std::vector<double> first_differences(std::span<const double> values);
std::vector<double> ar_step_down(std::span<const double> coefficients);
std::vector<double> phase_subsequence(std::span<const double> values, std::size_t start, std::size_t period,
                                      std::size_t phase);
// A number as a name fragment: integral values (within 1e-12) without fraction, others with six decimals;
// "-" becomes "neg" and "." becomes "p" (-0.5 gives neg0p500000).
std::string numeric_name_token(double x);
// "covariate_{name}_is_{token}" for each value, in order.
std::vector<std::string> covariate_indicator_names(std::string_view name, std::span<const double> values);

// Per sparse row of (index, value) pairs: the sum, from -0.0, of value x b[index].
std::vector<double> sparse_row_dot(std::span<const std::vector<std::pair<std::size_t, double>>> rows,
                                   std::span<const double> b);

} // namespace zandrel::core

/*
 * Implements small numeric kernels that return new vectors and never modify their inputs.
 * Per-element loops with no shared accumulator run in parallel through for_blocks, which checks
 * for interrupts at the start of each block. Loops that sum or append go through
 * for_checked_slices or for_each_checked. Loops over uneven rows spend an InterruptBudget by hand.
 * Length and index preconditions are the caller's, except where a kernel throws CoreError (invalid
 * input) with a message of its own.
 */
#include "core/booster/objective/numeric_kernels.h"

#include "base/interrupt.h"
#include "core/data/checked_loops.h"
#include "core/error.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace zandrel::core {
namespace {

// Element-wise loops: each block writes its own slice, so the grain only affects scheduling.
constexpr std::size_t kElementGrain = 8192;

// Calls body(i) for each index in [0, n). Blocks run concurrently, so body must write only to slot
// i.
template <class F> void for_blocks(std::size_t n, F&& body) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kElementGrain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          check_interrupt();
                          for (std::size_t i = r.begin(); i != r.end(); ++i)
                              body(i);
                      });
}

} // namespace

std::uint64_t label_index(double label) noexcept {
    // Written as !(label > 0.0) so that NaN, zero and negatives all map to 0.
    if (!(label > 0.0)) return 0;
    // 2^64 and above cannot be cast to uint64 without undefined behaviour, so they saturate. Below
    // that the cast truncates, so 2.9 gives 2.
    if (label >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(label);
}

std::vector<double> loss_pseudo_residuals(const LossConfig& loss, std::span<const double> y,
                                          std::span<const double> p) {
    // Rows beyond the shorter span are ignored.
    const std::size_t n = std::min(y.size(), p.size());
    std::vector<double> out(n);
    const LossKind kind = loss_kind(loss);
    if (kind == LossKind::Huber) {
        const double d = std::get<HuberLossConfig>(loss).delta;
        // Computes -clamp(p - y, -d, d), which equals clamp(y - p, -d, d). For example, d = 1, y =
        // 5 and p = 2 give p - y = -3, which clamps to -1 and is negated to 1.
        for_blocks(n, [&](std::size_t i) { out[i] = -std::min(d, std::max(-d, p[i] - y[i])); });
    } else if (kind == LossKind::Quantile) {
        const double a = std::get<QuantileLossConfig>(loss).alpha;
        // A tie (y equal to p) takes alpha - 1.
        for_blocks(n, [&](std::size_t i) { out[i] = y[i] > p[i] ? a : a - 1.0; });
    } else {
        for_blocks(n, [&](std::size_t i) { out[i] = y[i] - p[i]; });
    }
    return out;
}

std::vector<double> logistic_gradient_pairs(std::span<const double> scores, std::span<const double> labels,
                                            std::span<const double> weights, std::size_t weight_offset) {
    // Two slots per row, with the gradient at 2i and the hessian at 2i + 1.
    std::vector<double> out(2 * scores.size());
    for_checked_slices(0, scores.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double s = scores[i];
            double q;
            // Splitting on the sign keeps exp's argument non-positive, so it never overflows for
            // large |s|.
            if (s >= 0.0) {
                q = 1.0 / (1.0 + std::exp(-s));
            } else {
                const double e = std::exp(s);
                q = e / (1.0 + e);
            }
            // An empty weight span means unit weights. Otherwise offset lets the caller score a
            // slice of rows against a longer weight vector.
            const double u = weights.empty() ? 1.0 : weights[weight_offset + i];
            out[2 * i] = u * (q - labels[i]);
            out[2 * i + 1] = u * q * (1.0 - q);
        }
    });
    return out;
}

std::vector<double> softmax_gradient_pairs(std::span<const float> probabilities, std::size_t classes,
                                           std::span<const double> labels, std::span<const double> weights,
                                           std::size_t begin, std::size_t end) {
    std::vector<double> out;
    // The pair for (row j, class k) lands at 2 × ((j - begin) × classes + k), so indices are
    // relative to begin.
    out.reserve(2 * (end - begin) * classes);
    InterruptBudget budget;
    for (std::size_t j = begin; j < end; ++j) {
        budget.spend(classes);
        // Weights are indexed directly, so the span must cover [begin, end).
        const double u = weights[j];
        const std::uint64_t c = label_index(labels[j]);
        for (std::size_t k = 0; k < classes; ++k) {
            const double p = probabilities[j * classes + k];
            // Only the class equal to the label gets the -1 term. A label index at or past classes
            // gives every class the plain p gradient.
            out.push_back(u * (p - (k == c ? 1.0 : 0.0)));
            out.push_back(u * p * (1.0 - p));
        }
    }
    return out;
}

WorkingResponse newton_working_response(std::span<const double> pairs, std::size_t start, std::size_t count,
                                        std::size_t stride, std::size_t offset) {
    WorkingResponse out{std::vector<double>(count), std::vector<double>(count)};
    for_blocks(count, [&](std::size_t i) {
        // The row's pair index. Its gradient sits at 2h and its hessian at 2h + 1.
        const std::size_t h = (start + i) * stride + offset;
        const double hess = pairs[2 * h + 1];
        // A NaN comparison is false, so a NaN hessian, like zero or a negative one, becomes 1e-12
        // and the division stays finite. For example, g = 0.4 and h = 0.2 give target -2 and
        // weight 0.2.
        const double H = hess > 1e-12 ? hess : 1e-12;
        out.targets[i] = -pairs[2 * h] / H;
        out.weights[i] = H;
    });
    return out;
}

std::vector<double> class_weighted_sample_weights(std::span<const double> w, std::span<const double> labels,
                                                  std::span<const double> class_weights) {
    const std::size_t n = std::min(w.size(), labels.size());
    std::vector<double> out(n);
    for_checked_slices(0, n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            out[i] = w[i] * class_weights[label_index(labels[i])];
    });
    return out;
}

std::vector<std::size_t> finite_feature_rows(std::span<const double> values, std::size_t cols, std::size_t f,
                                             std::size_t begin, std::size_t end) {
    std::vector<std::size_t> rows;
    for_checked_slices(begin, end, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (std::isfinite(values[i * cols + f])) rows.push_back(i);
    });
    return rows;
}

std::vector<std::uint32_t> narrow_csr_indices(std::span<const std::uint64_t> indices) {
    std::vector<std::uint32_t> out;
    out.reserve(indices.size());
    for_each_checked(indices, [&](std::uint64_t i) {
        // 4294967295 is still kept, and the first larger index throws.
        if (i > std::numeric_limits<std::uint32_t>::max())
            raise_invalid_input("graph is too large for accelerator CSR indices");
        out.push_back(static_cast<std::uint32_t>(i));
    });
    return out;
}

// Checks, in order: the list is not empty, each value is finite and non-negative, the sum is
// within 1e-9 of 1, and the rank is in range. The score is the mean squared gap between the
// cumulative forecast and the step at r, over the first K - 1 categories. For q = {0.2, 0.5, 0.3}
// and r = 1: (0.2² + (0.7 - 1)²) / 2 = 0.13 / 2 = 0.065.
double ranked_probability_score(std::span<const double> q, std::size_t r) {
    if (q.empty()) raise_invalid_input("probabilities must not be empty");
    for_each_checked(q, [](double v) {
        if (!std::isfinite(v) || v < 0.0)
            raise_invalid_input("probabilities must be finite and non-negative");
    });
    double total = 0.0;
    for_each_checked(q, [&](double v) { total += v; });
    if (std::fabs(total - 1.0) > 1e-9) raise_invalid_input("probabilities must sum to 1");
    if (r >= q.size()) raise_invalid_input("observed_rank must be inside probabilities");
    // One category has no gap to score, which also avoids dividing by K - 1 = 0.
    if (q.size() == 1) return 0.0;
    double c = 0.0, sum = 0.0;
    // The last category is skipped because both cumulative sums are 1 there.
    for_checked_slices(0, q.size() - 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            c += q[k];
            const double d = c - (k >= r ? 1.0 : 0.0);
            sum += d * d;
        }
    });
    return sum / static_cast<double>(q.size() - 1);
}

double residual_rms_scale(std::span<const double> residuals) {
    // Empty input gives 0. Otherwise it is the root mean square: {3, 4} gives sqrt(25 / 2) ≈
    // 3.536.
    if (residuals.empty()) return 0.0;
    double sum = 0.0;
    for_each_checked(residuals, [&](double r) { sum += r * r; });
    return std::sqrt(sum / static_cast<double>(residuals.size()));
}

std::vector<double> remove_cyclic_profile(std::span<const double> x, std::span<const double> s, std::size_t a,
                                          bool divide) {
    std::vector<double> out(x.size());
    for_checked_slices(0, x.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            // Element i uses the profile at (a + i) mod size. With size 4 and a = 3, element 0
            // uses s[3] and element 1 uses s[0].
            const double p = s[(a + i) % s.size()];
            out[i] = divide ? x[i] / p : x[i] - p;
        }
    });
    return out;
}

std::vector<double> first_differences(std::span<const double> x) {
    std::vector<double> out;
    // Yields one value fewer than the input, and a single value yields none.
    for_checked_slices(1, x.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            out.push_back(x[i] - x[i - 1]);
    });
    return out;
}

// From order-k coefficients, derives order k - 1 by (a[i] + phi × a[k-2-i]) / (1 - phi²), where
// phi is the last coefficient. For a = {0.5, 0.2}: (0.5 + 0.2 × 0.5) / 0.96 = 0.625. A single
// coefficient gives an empty result.
std::vector<double> ar_step_down(std::span<const double> a) {
    std::vector<double> out;
    if (a.empty()) return out;
    const std::size_t k = a.size();
    const double phi = a[k - 1];
    for_checked_slices(0, k - 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            out.push_back((phi * a[k - 2 - i] + a[i]) / (1.0 - phi * phi));
    });
    return out;
}

std::vector<double> phase_subsequence(std::span<const double> values, std::size_t start, std::size_t period,
                                      std::size_t phase) {
    std::vector<double> out;
    for_checked_slices(start, values.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if ((i - start) % period == phase) out.push_back(values[i]);
    });
    return out;
}

std::string numeric_name_token(double x) {
    std::string text;
    // Values within 1e-12 of an integer print the truncated integer, so 3.0000000000001 gives "3".
    // The 512-byte buffer fits the fixed form of any finite double.
    if (std::fabs(x - std::trunc(x)) <= 1e-12) {
        char buffer[512];
        const auto end =
            std::to_chars(buffer, buffer + sizeof buffer, std::trunc(x), std::chars_format::fixed).ptr;
        text.assign(buffer, end);
    } else {
        char buffer[512];
        // Other values keep six decimals, so 2.5 gives "2.500000" and then "2p500000".
        std::snprintf(buffer, sizeof buffer, "%.6f", x);
        text = buffer;
    }
    std::string out;
    for (char ch : text) {
        if (ch == '-')
            out += "neg";
        else if (ch == '.')
            out += 'p';
        else
            out += ch;
    }
    return out;
}

std::vector<std::string> covariate_indicator_names(std::string_view name, std::span<const double> values) {
    std::vector<std::string> out;
    for_each_checked(values, [&](double v) {
        // One name per value, in order. Repeated values give repeated names.
        out.push_back("covariate_" + std::string(name) + "_is_" + numeric_name_token(v));
    });
    return out;
}

std::vector<double> sparse_row_dot(std::span<const std::vector<std::pair<std::size_t, double>>> rows,
                                   std::span<const double> b) {
    std::vector<double> out;
    out.reserve(rows.size());
    InterruptBudget budget;
    for (const auto& row : rows) {
        // Each row counts its own length plus one, so empty rows still spend budget.
        budget.spend(1 + row.size());
        // Starting from -0.0, an empty row yields -0.0, and a row whose products are all -0.0
        // stays -0.0. A start of +0.0 would turn both into +0.0.
        double sum = -0.0;
        for (const auto& [index, value] : row)
            sum += value * b[index];
        out.push_back(sum);
    }
    return out;
}

} // namespace zandrel::core

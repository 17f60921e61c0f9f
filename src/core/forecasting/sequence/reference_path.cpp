/*
 * Decodes a path along a reference signal's axis for a sequence of rows, treating the m axis knots
 * as hidden states of a chain. A row's emission cost at a knot is a Student-t negative
 * log-likelihood of its target against that knot's signal. Moving between knots costs a penalty
 * quadratic in their axis distance. The Viterbi decoder minimises total cost through a
 * back-pointer table, adding an optional start cost and a penalty on changes of step. The
 * posterior-mean decoder runs per-row normalised forward and backward log passes and averages the
 * axis under each row's posterior. The m states of a row are processed in parallel blocks when m
 * is large.
 */
#include "core/forecasting/sequence/reference_path.h"

#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "core/forecasting/hierarchy/candidates.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zandrel::core {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Work over the m states of a row is split into blocks of about this many knot pairs; each state's result
// depends on nothing else, so the split never changes a bit.
constexpr std::size_t kPairsPerBlock = 16384;

template <class Body> void for_state_blocks(std::size_t m, const Body& body) {
    // Up to 128 knots (128² = 16384 pairs), a row runs serially in one call.
    if (m * m <= kPairsPerBlock) {
        body(std::size_t{0}, m);
        return;
    }
    // Example: m = 1000 gives a grain of 16 states, about 16000 knot pairs per block.
    const std::size_t grain = std::max<std::size_t>(1, kPairsPerBlock / m);
    // A row of many knots is m^2 pairs: each block looks for Ctrl-C.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          check_interrupt();
                          body(r.begin(), r.end());
                      });
}

// An n × m table, its size checked before it is made.
template <class T> std::vector<T> table(std::size_t n, std::size_t m, T fill) {
    // Checks that n·m fits in size_t before the product is formed.
    if (m != 0 && n > std::numeric_limits<std::size_t>::max() / m)
        throw AllocationError("cannot allocate a reference path table of " + std::to_string(n) + " x " +
                              std::to_string(m) + " entries");
    return filled_vector(checked_allocation_count<T>(n * m), fill);
}

void validate_inputs(const SequenceSeries& series, const ReferenceSignal& reference,
                     const ReferencePathConfig& config) {
    series.validate();
    reference.validate();
    config.validate();
}

double start_cost(double axis, const ReferencePathConfig& config) noexcept {
    if (!config.start_axis) return 0.0;
    // Example: knot 3, start axis 1, penalty 0.5 give a cost of 2.
    const double d = axis - *config.start_axis;
    return d * d * config.start_penalty;
}

void emission_row(const SequenceRow& row, const ReferenceSignal& reference, const ReferencePathConfig& config,
                  std::vector<double>& out) {
    // out has been sized to m by the caller, so i indexes one signal value per knot.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = reference_emission_cost(row, reference.signal[i], config);
}

// The log-sum-exp over knots of v[k] − λ·(axis[j] − axis[k])², for every j of a row, without an exponential
// per knot pair: with A = max v, it is A + ln Σₖ exp(v[k] − A)·exp(−λ·(axis[j] − axis[k])²), the second
// factor a table made once per call. It agrees with the plain form to rounding; where the sum would come near
// the bottom of the float range (all mass far from j), or a value is not a number, the caller takes the plain
// form.
class TransitionKernel {
public:
    TransitionKernel(std::span<const double> axis, double lambda) : m_(axis.size()) {
        // Above 4096 knots no table is built, so prepare returns NaN and every state takes the
        // plain form.
        if (m_ > kMaxKnots) return;
        table_ = table<double>(m_, m_, 0.0);
        for_state_blocks(m_, [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < end; ++j)
                for (std::size_t k = 0; k < m_; ++k) {
                    const double d = axis[j] - axis[k];
                    // The table is symmetric, since (axis[j] − axis[k])² = (axis[k] − axis[j])².
                    // The backward pass therefore reads row k for transitions out of knot k.
                    table_[j * m_ + k] = std::exp(-(lambda * (d * d)));
                }
        });
    }

    // Fills weights[k] = exp(v[k] − A) and returns A (NaN entries ignored), or NaN when the table is not
    // used.
    double prepare(std::span<const double> v, std::vector<double>& weights) const noexcept {
        if (table_.empty()) return std::numeric_limits<double>::quiet_NaN();
        double top = -kInfinity;
        for (const double x : v)
            if (x > top) top = x;
        // With every entry −∞ (or no entries), no finite shift exists and the plain form decides.
        // NaN entries never beat `top` and are skipped here.
        if (!std::isfinite(top)) return std::numeric_limits<double>::quiet_NaN();
        for (std::size_t k = 0; k < m_; ++k)
            weights[k] = std::exp(v[k] - top);
        return top;
    }

    // The log-sum-exp for state j, or NaN when the plain form must decide.
    double log_sum(std::size_t j, double top, const std::vector<double>& weights) const noexcept {
        if (std::isnan(top)) return top;
        const double* row = table_.data() + j * m_;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        std::size_t k = 0;
        // Four partial sums, always combined in the same order, so the result does not depend on
        // the block split.
        for (; k + 4 <= m_; k += 4) {
            s0 += weights[k] * row[k];
            s1 += weights[k + 1] * row[k + 1];
            s2 += weights[k + 2] * row[k + 2];
            s3 += weights[k + 3] * row[k + 3];
        }
        for (; k < m_; ++k)
            s0 += weights[k] * row[k];
        const double sum = (s0 + s1) + (s2 + s3);
        // The negated test catches both a NaN sum and a sum too small for its logarithm to keep
        // full accuracy.
        if (!(sum >= kSmallestSafeSum)) return std::numeric_limits<double>::quiet_NaN();
        return top + std::log(sum);
    }

private:
    static constexpr std::size_t kMaxKnots = 4096;     // a table of at most 128 MiB
    static constexpr double kSmallestSafeSum = 1e-250; // far above the subnormal range
    std::size_t m_;
    std::vector<double> table_;
};

void normalise(std::span<double> v) noexcept {
    // Subtracting the log-sum-exp makes exp of the entries sum to 1. The path probabilities stay
    // unchanged, but values stay near zero over long series.
    const double lse = log_sum_exp(v);
    for (double& x : v)
        x -= lse;
}

} // namespace

void ReferencePathConfig::validate() const {
    check_finite_positive(emission_scale, "emission_scale");
    check_finite_positive(student_t_df, "student_t_df");
    check_finite_non_negative(transition_penalty, "transition_penalty");
    check_finite_non_negative(smoothness_penalty, "smoothness_penalty");
    check_finite_non_negative(start_penalty, "start_penalty");
    if (start_axis && !std::isfinite(*start_axis))
        raise_invalid_input("start_axis must be finite when provided");
}

double reference_emission_cost(const SequenceRow& row, double signal,
                               const ReferencePathConfig& config) noexcept {
    // A row with no target costs zero at every knot, so it favours no knot.
    if (!row.target) return 0.0;
    const double z = (*row.target - signal) / config.emission_scale;
    // Example: target 2, signal 1, scale 1, df 1 give z = 1 and a cost of ln 2 ≈ 0.693.
    return ((config.student_t_df + 1.0) / 2.0) * std::log(1.0 + z * z / config.student_t_df);
}

double log_sum_exp(std::span<const double> v) noexcept {
    double top = -kInfinity;
    for (const double x : v)
        if (x > top) top = x;
    // Shifting by the maximum keeps exp from overflowing. An empty, all −∞ or +∞-topped input
    // returns `top` unchanged.
    if (!std::isfinite(top)) return top;
    double sum = 0.0;
    for (const double x : v)
        sum += std::exp(x - top);
    // A NaN entry makes the sum NaN, so the result is NaN. Example: {0, ln 3} gives ln 3 + ln(4/3)
    // = ln 4.
    return top + std::log(sum);
}

void forward_step_scores(std::size_t j, std::size_t begin, std::size_t end,
                         std::span<const double> alpha_previous, std::span<const double> axis,
                         double transition_penalty, std::span<double> out) noexcept {
    for (std::size_t i = begin; i < end; ++i) {
        const double d = axis[j] - axis[i];
        // The log score of reaching knot j from knot i. out is indexed from `begin`.
        out[i - begin] = alpha_previous[i] - transition_penalty * (d * d);
    }
}

void backward_step_scores(std::size_t i, std::size_t begin, std::size_t end,
                          std::span<const double> beta_next, std::span<const double> emission_next,
                          std::span<const double> axis, double transition_penalty,
                          std::span<double> out) noexcept {
    for (std::size_t k = begin; k < end; ++k) {
        const double d = axis[k] - axis[i];
        // The next row's emission cost is subtracted here. The kernel path gets the same result
        // through the caller's shifted values.
        out[k - begin] = beta_next[k] - transition_penalty * (d * d) - emission_next[k];
    }
}

void posterior_log_scores(std::span<const double> alpha_row, std::span<const double> beta_row,
                          std::size_t begin, std::size_t end, std::span<double> out) noexcept {
    for (std::size_t j = begin; j < end; ++j)
        out[j - begin] = alpha_row[j] + beta_row[j];
}

std::vector<ReferencePathPoint> posterior_mean_rows(std::size_t begin, std::size_t end,
                                                    std::span<const double> alpha,
                                                    std::span<const double> beta,
                                                    const std::vector<SequenceRow>& rows,
                                                    const ReferenceSignal& reference) {
    const std::size_t m = reference.axis.size();
    const double lo = reference.axis.front(), hi = reference.axis.back();
    std::vector<double> scores(m);
    std::vector<ReferencePathPoint> out;
    out.reserve(end - begin);
    InterruptBudget budget;
    for (std::size_t t = begin; t < end; ++t) {
        budget.spend(16 * m); // an exponential per knot
        // alpha and beta are n × m tables stored row by row, so row t starts at t·m.
        posterior_log_scores(alpha.subspan(t * m, m), beta.subspan(t * m, m), 0, m, scores);
        const double lse = log_sum_exp(scores);
        // −0.0 is the exact additive identity, so the first term passes into the sum unchanged.
        double mean = -0.0;
        for (std::size_t j = 0; j < m; ++j)
            mean += std::exp(scores[j] - lse) * reference.axis[j];
        // The mean is clamped between the first and last knots. The NaN check keeps a NaN mean as
        // NaN; otherwise std::max would turn it into `lo` and the caller's finiteness check would
        // not see it.
        const double axis = std::isnan(mean) ? mean : std::min(hi, std::max(lo, mean));
        const double signal = std::isnan(mean) ? mean : reference.value_at(mean);
        out.push_back({rows[t].row_id, rows[t].position, axis, signal});
    }
    return out;
}

std::vector<ReferencePathPoint> viterbi_path_rows(std::span<const std::size_t> states,
                                                  const std::vector<SequenceRow>& rows,
                                                  const ReferenceSignal& reference) {
    // Rows beyond the shorter of the two inputs are left out.
    const std::size_t n = std::min(states.size(), rows.size());
    std::vector<ReferencePathPoint> out;
    out.reserve(n);
    for (std::size_t t = 0; t < n; ++t)
        out.push_back(
            {rows[t].row_id, rows[t].position, reference.axis[states[t]], reference.signal[states[t]]});
    return out;
}

ReferencePathResult decode_reference_path_viterbi(const SequenceSeries& series,
                                                  const ReferenceSignal& reference,
                                                  const ReferencePathConfig& config) {
    validate_inputs(series, reference, config);
    const auto& rows = series.rows;
    const auto& a = reference.axis;
    const std::size_t n = rows.size(), m = a.size();
    const double lambda = config.transition_penalty, mu = config.smoothness_penalty;

    // back[t·m + i] holds the best previous knot for knot i at row t. Row 0 is never filled by a
    // choice.
    std::vector<std::size_t> back = table<std::size_t>(n, m, 0);
    std::vector<double> previous(m), current(m), emission(m), step_before(m);
    emission_row(rows[0], reference, config, emission);
    for (std::size_t i = 0; i < m; ++i)
        previous[i] = emission[i] + start_cost(a[i], config);
    for (std::size_t t = 1; t < n; ++t) {
        check_interrupt();
        emission_row(rows[t], reference, config, emission);
        const std::size_t* back_before = back.data() + (t - 1) * m;
        for (std::size_t k = 0; k < m; ++k)
            step_before[k] = a[k] - a[back_before[k]];
        std::size_t* back_here = back.data() + t * m;
        for_state_blocks(m, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                double best = kInfinity;
                std::size_t arg = 0;
                // The smoothness penalty charges a change of step, so it starts with the third row.
                if (t == 1) {
                    for (std::size_t k = 0; k < m; ++k) {
                        const double d = a[i] - a[k];
                        // `mu * 0.0` keeps the same grouping of terms as the later rows, with no
                        // change-of-step cost.
                        const double candidate = (lambda * (d * d) + mu * 0.0) + previous[k] + emission[i];
                        // A strict `<` keeps the lowest knot among equal costs.
                        if (candidate < best) best = candidate, arg = k;
                    }
                } else {
                    for (std::size_t k = 0; k < m; ++k) {
                        const double d = a[i] - a[k];
                        // Example: knots at 0, 1 and 2 reached by a step of 1. Moving on to 2 has
                        // change 0; staying at 1 has change −1 and costs mu.
                        const double change = d - step_before[k];
                        const double candidate =
                            (mu * (change * change) + lambda * (d * d)) + previous[k] + emission[i];
                        if (candidate < best) best = candidate, arg = k;
                    }
                }
                current[i] = best;
                back_here[i] = arg;
            }
        });
        // previous now holds the costs for row t, and current is reused as scratch.
        std::swap(previous, current);
    }
    std::size_t last = 0;
    for (std::size_t i = 1; i < m; ++i)
        if (total_less(previous[i], previous[last])) last = i;
    std::vector<std::size_t> path(n);
    path[n - 1] = last;
    // Walks the back pointers from the last row to row 0.
    for (std::size_t t = n - 1; t > 0; --t)
        path[t - 1] = back[t * m + path[t]];
    // The reported cost is the minimal total cost of the chosen path.
    return {viterbi_path_rows(path, rows, reference), previous[last]};
}

ReferencePathResult decode_reference_path_posterior_mean(const SequenceSeries& series,
                                                         const ReferenceSignal& reference,
                                                         const ReferencePathConfig& config) {
    validate_inputs(series, reference, config);
    const auto& rows = series.rows;
    const std::span<const double> a = reference.axis;
    const std::size_t n = rows.size(), m = a.size();
    const double lambda = config.transition_penalty;
    std::vector<double> alpha = table<double>(n, m, 0.0);
    std::vector<double> beta = table<double>(n, m, 0.0);
    const TransitionKernel kernel(a, lambda);
    std::vector<double> emission(m), shifted(m), weights(m);

    emission_row(rows[0], reference, config, emission);
    // A log weight is the negated cost.
    for (std::size_t i = 0; i < m; ++i)
        alpha[i] = -emission[i] - start_cost(a[i], config);
    normalise(std::span(alpha).first(m));
    for (std::size_t t = 1; t < n; ++t) {
        check_interrupt();
        emission_row(rows[t], reference, config, emission);
        const std::span<const double> before(alpha.data() + (t - 1) * m, m);
        double* here = alpha.data() + t * m;
        // Prepared once per row, before the parallel blocks, which only read the weights.
        const double top = kernel.prepare(before, weights);
        for_state_blocks(m, [&](std::size_t begin, std::size_t end) {
            // Each block has its own scratch, resized only when the plain form is needed.
            std::vector<double> scores;
            for (std::size_t j = begin; j < end; ++j) {
                double lse = kernel.log_sum(j, top, weights);
                if (std::isnan(lse)) {
                    scores.resize(m);
                    forward_step_scores(j, 0, m, before, a, lambda, scores);
                    lse = log_sum_exp(scores);
                }
                // alpha[t][j] = log Σᵢ exp(alpha[t−1][i] − λ·(a[j] − a[i])²) − emission[j].
                here[j] = lse - emission[j];
            }
        });
        normalise(std::span(here, m));
    }
    // t runs from n − 2 down to 0. The last beta row stays 0, meaning log 1.
    for (std::size_t t = n - 1; t-- > 0;) {
        check_interrupt();
        emission_row(rows[t + 1], reference, config, emission);
        const std::span<const double> after(beta.data() + (t + 1) * m, m);
        for (std::size_t i = 0; i < m; ++i)
            shifted[i] = after[i] - emission[i];
        double* here = beta.data() + t * m;
        const double top = kernel.prepare(shifted, weights);
        for_state_blocks(m, [&](std::size_t begin, std::size_t end) {
            std::vector<double> scores;
            for (std::size_t k = begin; k < end; ++k) {
                double lse = kernel.log_sum(k, top, weights);
                if (std::isnan(lse)) {
                    scores.resize(m);
                    backward_step_scores(k, 0, m, after, emission, a, lambda, scores);
                    lse = log_sum_exp(scores);
                }
                // k here is the knot at row t whose beta is being computed.
                here[k] = lse;
            }
        });
        normalise(std::span(here, m));
    }
    std::vector<ReferencePathPoint> points = posterior_mean_rows(0, n, alpha, beta, rows, reference);
    for (const ReferencePathPoint& p : points)
        if (!std::isfinite(p.axis)) raise_invalid_input("reference path posterior mean must be finite");
    // A posterior mean has no single path cost, so 0.0 is returned.
    return {std::move(points), 0.0};
}

} // namespace zandrel::core

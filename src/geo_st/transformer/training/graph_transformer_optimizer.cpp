/*
 * Applies one Adam update with betas 0.9 and 0.999 and epsilon 1e-8, with the weight decay added
 * to the gradient before the moments. apply_optimizer_step picks the path. Split mode updates
 * element by element with separate shared and local bias corrections. Plain mode runs either a CPU
 * loop (SSE2 pairs plus a scalar tail, both giving the scalar formula's results) or the
 * accelerator on float copies.
 */
#include "geo_st/transformer/training/graph_transformer_optimizer.h"

#include "accelerator/kernels.h"
#include "geo_st/frame/error.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace zandrel::st {

namespace {

struct BiasCorrection {
    double first, second; // 1 - 0.9^t and 1 - 0.999^t
};

// t = 1 gives 0.1 and 0.001, so the first step scales the small fresh moments back up to the
// gradient's size.
BiasCorrection bias_correction(std::uint64_t t) {
    const double power = static_cast<double>(t);
    return {1.0 - std::pow(0.9, power), 1.0 - std::pow(0.999, power)};
}

// One parameter, in the documented operation order; the compiler may pair elements but not reorder them.
inline void adam_update(double& theta, double& m, double& v, double g, BiasCorrection c, double learning_rate,
                        double weight_decay) {
    // On a first step from zero moments, a decayed gradient d gives m = 0.1d and v = 0.001d². The
    // corrections turn these into d and |d|, so theta drops by about learning_rate × sign(d).
    const double decayed = g + weight_decay * theta;
    m = 0.9 * m + 0.1 * decayed;
    v = 0.999 * v + (0.001 * decayed) * decayed;
    theta = theta - ((m / c.first) * learning_rate) / (std::sqrt(v / c.second) + 1e-8);
}

// Rounds each value to the nearest float, so the accelerator path works at single precision and
// its widened results keep only float precision.
std::vector<float> narrowed(std::span<const double> values) {
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        out[i] = static_cast<float>(values[i]);
    return out;
}

std::vector<double> widened(const std::vector<float>& values) {
    return {values.begin(), values.end()};
}

void plain_step_on_cpu(TrainableGraphTransformerState& s, std::span<const double> gradient, std::uint64_t t,
                       double learning_rate, double weight_decay) {
    const BiasCorrection c = bias_correction(t);
    // Four distinct vectors: telling the compiler so lets it pair elements without run-time overlap checks.
    double* __restrict theta = s.parameters.data();
    double* __restrict m = s.first_moment.data();
    double* __restrict v = s.second_moment.data();
    const double* __restrict g = gradient.data();
    const std::size_t n = gradient.size();
    std::size_t i = 0;
#ifdef __SSE2__
    // Two elements at a time with the same correctly rounded operations in the same order, so each result is
    // the scalar formula's; the compiler will not pair them itself because of sqrt's error reporting.
    const __m128d decay = _mm_set1_pd(weight_decay), rate = _mm_set1_pd(learning_rate);
    const __m128d first = _mm_set1_pd(c.first), second = _mm_set1_pd(c.second);
    const __m128d b1 = _mm_set1_pd(0.9), b1c = _mm_set1_pd(0.1), b2 = _mm_set1_pd(0.999),
                  b2c = _mm_set1_pd(0.001);
    const __m128d eps = _mm_set1_pd(1e-8);
    // Processes pairs while two elements remain. For n = 5 it covers elements 0–3 and the scalar
    // loop below does element 4; without SSE2 the scalar loop does them all.
    for (; i + 2 <= n; i += 2) {
        const __m128d th = _mm_loadu_pd(theta + i);
        const __m128d decayed = _mm_add_pd(_mm_loadu_pd(g + i), _mm_mul_pd(decay, th));
        const __m128d mi = _mm_add_pd(_mm_mul_pd(b1, _mm_loadu_pd(m + i)), _mm_mul_pd(b1c, decayed));
        const __m128d vi =
            _mm_add_pd(_mm_mul_pd(b2, _mm_loadu_pd(v + i)), _mm_mul_pd(_mm_mul_pd(b2c, decayed), decayed));
        const __m128d step = _mm_div_pd(_mm_mul_pd(_mm_div_pd(mi, first), rate),
                                        _mm_add_pd(_mm_sqrt_pd(_mm_div_pd(vi, second)), eps));
        // Moments are stored before theta, matching adam_update.
        _mm_storeu_pd(m + i, mi);
        _mm_storeu_pd(v + i, vi);
        _mm_storeu_pd(theta + i, _mm_sub_pd(th, step));
    }
#endif
    for (; i < n; ++i)
        adam_update(theta[i], m[i], v[i], g[i], c, learning_rate, weight_decay);
    // The plain counter is set to the t the caller derived, not incremented here.
    s.steps = t;
}

void plain_step_on_accelerator(TrainableGraphTransformerState& s, std::span<const double> gradient,
                               const ComputeBackendSelection& backend, std::uint64_t t, double learning_rate,
                               double weight_decay) {
    // The accelerator works on float copies of all three state vectors and of the gradient.
    std::vector<float> theta = narrowed(s.parameters), m = narrowed(s.first_moment),
                       v = narrowed(s.second_moment);
    const std::vector<float> g = narrowed(gradient);
    with_spatio_temporal_errors([&] {
        accelerator::adamw_step(backend, theta, m, v, g, t, static_cast<float>(learning_rate),
                                static_cast<float>(weight_decay));
    });
    // Nothing of the state changes before the accelerator has succeeded.
    s.parameters = widened(theta);
    s.first_moment = widened(m);
    s.second_moment = widened(v);
    s.steps = t;
}

void split_step(TrainableGraphTransformerState& s, std::span<const double> gradient, double learning_rate,
                double weight_decay) {
    // One flag per parameter marks membership of any shared group; overlapping groups simply mark
    // the same flags again.
    std::vector<unsigned char> shared(s.parameters.size(), 0);
    for (const ParameterGroup& group : s.parameter_groups()) {
        // Checked before any element is updated, so a group out of range throws with the state
        // untouched.
        if (group.end > shared.size()) throw std::logic_error("parameter group outside the parameter vector");
        std::fill(shared.begin() + static_cast<std::ptrdiff_t>(group.start),
                  shared.begin() + static_cast<std::ptrdiff_t>(group.end), 1);
    }
    // A frozen shared block keeps its counter. c_shared is then never used, because frozen shared
    // elements are skipped, so a count of zero never reaches adam_update.
    const std::uint64_t t_shared = s.shared_frozen ? s.shared_steps : s.shared_steps + 1;
    const std::uint64_t t_local = s.local_steps + 1;
    const BiasCorrection c_shared = bias_correction(t_shared), c_local = bias_correction(t_local);
    // Iterates only over the gradient's length; parameters past it keep their values and moments.
    for (std::size_t i = 0; i < gradient.size(); ++i) {
        // An exactly zero gradient skips the element (no decay); NaN is not zero and updates.
        if (gradient[i] == 0.0) continue;
        if (shared[i] != 0) {
            if (s.shared_frozen) continue;
            adam_update(s.parameters[i], s.first_moment[i], s.second_moment[i], gradient[i], c_shared,
                        learning_rate, weight_decay);
        } else {
            adam_update(s.parameters[i], s.first_moment[i], s.second_moment[i], gradient[i], c_local,
                        learning_rate, weight_decay);
        }
    }
    // The counters move once per call, even for elements skipped for a zero gradient. steps then
    // tracks the largest of the three.
    if (!s.shared_frozen) s.shared_steps += 1;
    s.local_steps += 1;
    s.steps = std::max({s.steps, s.shared_steps, s.local_steps});
}

} // namespace

void apply_optimizer_step(TrainableGraphTransformerState& state, std::span<const double> gradient,
                          const ComputeBackendSelection& backend, double learning_rate, double weight_decay) {
    if (gradient.size() > state.parameters.size() || gradient.size() > state.first_moment.size() ||
        gradient.size() > state.second_moment.size())
        throw std::logic_error("optimizer gradient longer than the parameter vector");
    // Split mode ignores the backend and always runs this per-element CPU loop.
    if (state.split_step_counters) {
        split_step(state, gradient, learning_rate, weight_decay);
        return;
    }
    // The plain counter plus one, so a fresh state's first step uses t = 1.
    const std::uint64_t t = state.steps + 1;
    if (backend.selected == "cpu" || state.parameters.size() < kAcceleratedDispatchThreshold)
        plain_step_on_cpu(state, gradient, t, learning_rate, weight_decay);
    else
        plain_step_on_accelerator(state, gradient, backend, t, learning_rate, weight_decay);
}

} // namespace zandrel::st

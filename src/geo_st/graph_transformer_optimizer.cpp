/*
 * Applies one Adam-style step, with weight decay folded into the gradient, to a
 * TrainableGraphTransformerState. apply_optimizer_step checks the gradient length, then runs
 * either split_step or a plain step. split_step keeps separate counters for elements inside
 * parameter groups and for the rest. The plain step uses one counter and runs in double on the CPU
 * or in float through the accelerator kernel. Each path rewrites parameters and both moments in
 * place and advances the step counters.
 */
#include "geo_st/graph_transformer_optimizer.h"

#include "accelerator/kernels.h"
#include "geo_st/error.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace zandrel::st {

namespace {

struct BiasCorrection {
    double first, second; // 1 - 0.9^t and 1 - 0.999^t
};

// Example: t = 1 gives 0.1 and 0.001, and t = 0 gives zeros. Every path that actually uses a
// correction passes a count of at least 1.
BiasCorrection bias_correction(std::uint64_t t) {
    const double power = static_cast<double>(t);
    return {1.0 - std::pow(0.9, power), 1.0 - std::pow(0.999, power)};
}

// One parameter, in the documented operation order; the compiler may pair elements but not reorder them.
inline void adam_update(double& theta, double& m, double& v, double g, BiasCorrection c, double learning_rate,
                        double weight_decay) {
    // Decay is added to the gradient, so it also enters both moments. Worked from m = v = 0 at t =
    // 1: m = 0.1d and v = 0.001d², so the corrected ratio is d / (|d| + 1e-8). The first step
    // therefore moves theta by about learning_rate against the sign of d.
    const double decayed = g + weight_decay * theta;
    m = 0.9 * m + 0.1 * decayed;
    v = 0.999 * v + (0.001 * decayed) * decayed;
    theta = theta - ((m / c.first) * learning_rate) / (std::sqrt(v / c.second) + 1e-8);
}

std::vector<float> narrowed(std::span<const double> values) {
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        out[i] = static_cast<float>(values[i]);
    return out;
}

std::vector<double> widened(const std::vector<float>& values) {
    return {values.begin(), values.end()};
}

// Updates only the first gradient.size() elements; any longer tail of the state vectors is left as
// it was.
void plain_step_on_cpu(TrainableGraphTransformerState& s, std::span<const double> gradient, std::uint64_t t,
                       double learning_rate, double weight_decay) {
    const BiasCorrection c = bias_correction(t);
    double* theta = s.parameters.data();
    double* m = s.first_moment.data();
    double* v = s.second_moment.data();
    const std::size_t n = gradient.size();
    for (std::size_t i = 0; i < n; ++i)
        adam_update(theta[i], m[i], v[i], gradient[i], c, learning_rate, weight_decay);
    s.steps = t;
}

void plain_step_on_accelerator(TrainableGraphTransformerState& s, std::span<const double> gradient,
                               const ComputeBackendSelection& backend, std::uint64_t t, double learning_rate,
                               double weight_decay) {
    // The kernel works in float, so the parameters and moments are narrowed here and widened back
    // afterwards, keeping only float precision.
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
    // Marks each element covered by a parameter group as shared; every other element takes the
    // local counter.
    std::vector<unsigned char> shared(s.parameters.size(), 0);
    for (const ParameterGroup& group : s.parameter_groups()) {
        if (group.end > shared.size()) throw std::logic_error("parameter group outside the parameter vector");
        std::fill(shared.begin() + static_cast<std::ptrdiff_t>(group.start),
                  shared.begin() + static_cast<std::ptrdiff_t>(group.end), 1);
    }
    // Example: shared_steps 3 and local_steps 7, not frozen, give shared elements t = 4 and local
    // elements t = 8. When frozen, the shared correction goes unused because shared elements are
    // skipped.
    const std::uint64_t t_shared = s.shared_frozen ? s.shared_steps : s.shared_steps + 1;
    const std::uint64_t t_local = s.local_steps + 1;
    const BiasCorrection c_shared = bias_correction(t_shared), c_local = bias_correction(t_local);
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
    // The counters advance even when every gradient element was zero and nothing was updated.
    if (!s.shared_frozen) s.shared_steps += 1;
    s.local_steps += 1;
    // steps never decreases and ends at least as large as both split counters.
    s.steps = std::max({s.steps, s.shared_steps, s.local_steps});
}

} // namespace

void apply_optimizer_step(TrainableGraphTransformerState& state, std::span<const double> gradient,
                          const ComputeBackendSelection& backend, double learning_rate, double weight_decay) {
    // A shorter gradient is allowed and updates only a prefix of the vectors.
    if (gradient.size() > state.parameters.size() || gradient.size() > state.first_moment.size() ||
        gradient.size() > state.second_moment.size())
        throw std::logic_error("optimizer gradient longer than the parameter vector");
    if (state.split_step_counters) {
        split_step(state, gradient, learning_rate, weight_decay);
        return;
    }
    const std::uint64_t t = state.steps + 1;
    // Small parameter vectors stay on the CPU whatever backend was selected.
    if (backend.selected == "cpu" || state.parameters.size() < kAcceleratedDispatchThreshold)
        plain_step_on_cpu(state, gradient, t, learning_rate, weight_decay);
    else
        plain_step_on_accelerator(state, gradient, backend, t, learning_rate, weight_decay);
}

} // namespace zandrel::st

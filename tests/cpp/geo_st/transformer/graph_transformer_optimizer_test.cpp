/*
 * Exercises apply_optimizer_step, an AdamW-style update. Its expected values here use beta1 0.9,
 * beta2 0.999, epsilon 1e-8, and weight decay added to the gradient before the moments are
 * updated. The backend selection decides the arithmetic. On the metal selection, a state of 16384
 * or more elements is updated in single precision and refused whole when its tensors are invalid,
 * while smaller states match the CPU bit for bit. States from layered_state carry parameter groups
 * and local ranges. Split mode counts these apart with shared_steps and local_steps, and a
 * training phase can freeze the shared groups.
 */
#include "geo_st/transformer/training/graph_transformer_optimizer.h"

#include "../support.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using testing::error_text;

// The two selections differ only in their first two fields, which name the backend the step runs
// on.
const ComputeBackendSelection kCpu{"cpu", "cpu", {"cpu", "metal"}};
const ComputeBackendSelection kMetal{"metal", "metal", {"cpu", "metal"}};

// Only the three flat vectors are filled, and the other fields keep their defaults, under which
// steps starts at zero as the tests expect.
TrainableGraphTransformerState flat_state(std::size_t n, double value) {
    TrainableGraphTransformerState s;
    s.parameters.assign(n, value);
    s.first_moment.assign(n, 0.0);
    s.second_moment.assign(n, 0.0);
    return s;
}

// The smallest architecture: 469 parameters with groups and local ranges.
TrainableGraphTransformerState layered_state() {
    TrainableGraphTransformerState s;
    s.nodes = s.hidden = s.horizons = s.experts = s.graph_order = 1;
    s.periodicity = s.context_window = 24;
    // Sizing every vector from the layout keeps the indices from parameter_groups() and
    // local_ranges() inside them.
    const std::uint64_t n = s.layout().parameter_count();
    s.parameters.assign(n, 0.5);
    s.first_moment.assign(n, 0.0);
    s.second_moment.assign(n, 0.0);
    return s;
}

TEST(OptimizerStep, FirstPlainStepMovesByTheLearningRate) {
    const std::vector<double> grads = {0.3, -2.0, 1e-3, 0.0};
    TrainableGraphTransformerState s = flat_state(4, 1.0);
    s.parameters[3] = -0.5;
    const double lr = 0.01, wd = 0.01;
    apply_optimizer_step(s, grads, kCpu, lr, wd);
    EXPECT_EQ(s.steps, 1u);
    const double before[] = {1.0, 1.0, 1.0, -0.5};
    for (std::size_t i = 0; i < grads.size(); ++i) {
        // The bias-corrected moments are g' and g'^2, so the move is lr * g' / (|g'| + 1e-8).
        const double decayed = grads[i] + wd * before[i];
        EXPECT_NEAR(s.parameters[i] - before[i], -lr * decayed / (std::fabs(decayed) + 1e-8), 1e-15) << i;
        EXPECT_NEAR(s.first_moment[i], 0.1 * decayed, 1e-17);
        EXPECT_NEAR(s.second_moment[i], 0.001 * decayed * decayed, 1e-19);
    }
    // A zero gradient still decays: the parameter moves towards zero by about the learning rate.
    EXPECT_NEAR(s.parameters[3], -0.5 + lr, 1e-7);
}

TEST(OptimizerStep, ConstantGradientMovesTheSameEachStep) {
    // With a constant gradient and no decay the bias-corrected moments stay g and g^2.
    TrainableGraphTransformerState s = flat_state(3, 2.0);
    const std::vector<double> g = {0.5, -0.25, 4.0};
    for (int step = 0; step < 5; ++step)
        apply_optimizer_step(s, g, kCpu, 0.1, 0.0);
    EXPECT_EQ(s.steps, 5u);
    // Each step moves by the learning rate times the gradient's sign, so after five steps element
    // 0 ends near 1.5, element 1 near 2.5 and element 2 near 1.5.
    for (std::size_t i = 0; i < g.size(); ++i)
        EXPECT_NEAR(s.parameters[i], 2.0 - 5 * 0.1 * g[i] / (std::fabs(g[i]) + 1e-8), 1e-12) << i;
}

TEST(OptimizerStep, EveryElementFollowsTheScalarFormula) {
    // Odd length and mixed values: paired and single elements alike give exactly the documented operations.
    const std::vector<double> theta0 = {0.7, -1.3, 2.5e-3, 4.0, -0.0, 1e6, -7.25};
    const std::vector<double> m0 = {0.01, -0.2, 0.0, 0.3, 1e-4, -5.0, 0.125};
    const std::vector<double> v0 = {1e-4, 0.04, 0.0, 0.2, 1e-8, 30.0, 0.5};
    const std::vector<double> g = {0.3, -2.0, 1e-3, 0.0, -0.6, 12.0, 0.05};
    TrainableGraphTransformerState s = flat_state(theta0.size(), 0.0);
    // Starting from steps = 2 makes this update step t = 3. The bias corrections are therefore 1 -
    // 0.9^3 = 0.271 and 1 - 0.999^3, about 0.002997.
    s.parameters = theta0, s.first_moment = m0, s.second_moment = v0, s.steps = 2;
    apply_optimizer_step(s, g, kCpu, 0.02, 0.003);
    const double c1 = 1.0 - std::pow(0.9, 3.0), c2 = 1.0 - std::pow(0.999, 3.0);
    for (std::size_t i = 0; i < g.size(); ++i) {
        // volatile forces each intermediate to be stored as a double in this order. The exact
        // EXPECT_EQ checks below can then demand the same rounding sequence from the optimizer.
        const volatile double decayed = g[i] + 0.003 * theta0[i];
        const volatile double m = 0.9 * m0[i] + 0.1 * decayed;
        const volatile double v = 0.999 * v0[i] + (0.001 * decayed) * decayed;
        const volatile double moved = theta0[i] - ((m / c1) * 0.02) / (std::sqrt(v / c2) + 1e-8);
        EXPECT_EQ(s.first_moment[i], m) << i;
        EXPECT_EQ(s.second_moment[i], v) << i;
        EXPECT_EQ(s.parameters[i], moved) << i;
    }
}

TEST(OptimizerStep, AcceleratorThreshold) {
    // 16383 and 16384 sit on either side of the size at which the metal selection switches to
    // single-precision arithmetic.
    for (std::size_t n : {std::size_t{16383}, std::size_t{16384}}) {
        TrainableGraphTransformerState on_cpu = flat_state(n, 0.1), on_metal = flat_state(n, 0.1);
        std::vector<double> g(n);
        for (std::size_t i = 0; i < n; ++i)
            g[i] = std::sin(0.37 * static_cast<double>(i)) * 0.3;
        apply_optimizer_step(on_cpu, g, kCpu, 0.01, 0.001);
        apply_optimizer_step(on_metal, g, kMetal, 0.01, 0.001);
        EXPECT_EQ(on_metal.steps, 1u);
        bool all_single = true;
        double largest_gap = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            for (double x : {on_metal.parameters[i], on_metal.first_moment[i], on_metal.second_moment[i]})
                all_single = all_single && static_cast<double>(static_cast<float>(x)) == x;
            largest_gap = std::max(largest_gap, std::fabs(on_metal.parameters[i] - on_cpu.parameters[i]));
        }
        // Below the threshold, the metal selection reproduces the CPU result exactly. At the
        // threshold, every stored value is a float, and the parameters differ from the CPU by less
        // than 1e-6.
        if (n == 16383) {
            EXPECT_EQ(on_metal.parameters, on_cpu.parameters);
            EXPECT_EQ(on_metal.second_moment, on_cpu.second_moment);
            EXPECT_FALSE(all_single);
        } else {
            EXPECT_TRUE(all_single);
            EXPECT_NE(on_metal.parameters, on_cpu.parameters);
            EXPECT_LT(largest_gap, 1e-6);
        }
    }
}

TEST(OptimizerStep, FailedAcceleratorStepChangesNothing) {
    const std::size_t n = 16384;
    TrainableGraphTransformerState s = flat_state(n, 0.25);
    // One infinite parameter in an accelerator-sized state is enough for the whole metal step to
    // be refused.
    s.parameters[7] = std::numeric_limits<double>::infinity();
    s.first_moment[3] = 0.125;
    s.steps = 4;
    // A full copy lets the checks below confirm that the parameters, both moments and the step
    // counter are left exactly as they were.
    const TrainableGraphTransformerState before = s;
    const std::vector<double> g(n, 0.5);
    EXPECT_EQ(error_text([&] { apply_optimizer_step(s, g, kMetal, 0.01, 0.0); }),
              "invalid compute backend: invalid AdamW tensor state");
    EXPECT_EQ(s.parameters, before.parameters);
    EXPECT_EQ(s.first_moment, before.first_moment);
    EXPECT_EQ(s.second_moment, before.second_moment);
    EXPECT_EQ(s.steps, 4u);
    // The same state goes through on the CPU, where non-finite values just propagate.
    apply_optimizer_step(s, g, kCpu, 0.01, 0.0);
    EXPECT_EQ(s.steps, 5u);
    // On the CPU the step counter still advances, and the infinite parameter comes out as inf or
    // NaN instead of raising an error.
    EXPECT_TRUE(std::isnan(s.parameters[7]) || std::isinf(s.parameters[7]));
    EXPECT_EQ(error_text([&] {
                  TrainableGraphTransformerState fresh = flat_state(n, 0.25);
                  // A finite state is refused on the metal path with the same message when the
                  // learning rate is zero.
                  apply_optimizer_step(fresh, g, kMetal, 0.0, 0.0);
              }),
              "invalid compute backend: invalid AdamW tensor state");
}

TEST(OptimizerStep, GradientLongerThanTheParametersIsAFault) {
    TrainableGraphTransformerState s = flat_state(2, 1.0);
    // The length check runs before anything is written, so steps stays 0.
    EXPECT_THROW(apply_optimizer_step(s, std::vector<double>{1, 2, 3}, kCpu, 0.1, 0.0), std::logic_error);
    EXPECT_EQ(s.steps, 0u);
    // A shorter gradient updates its prefix only.
    apply_optimizer_step(s, std::vector<double>{1.0}, kCpu, 0.1, 0.0);
    EXPECT_NE(s.parameters[0], 1.0);
    EXPECT_EQ(s.parameters[1], 1.0);
}

TEST(OptimizerStep, SplitModeCountsGroupsAndLocalsApart) {
    TrainableGraphTransformerState s = layered_state();
    s.split_step_counters = true;
    s.shared_steps = 5;
    s.local_steps = 0;
    s.steps = 3;
    const auto groups = s.parameter_groups();
    const auto locals = s.local_ranges();
    // Only group 1's first element and local range 0's first element get non-zero gradients. Group
    // 0 and local range 1 act as controls that must stay untouched.
    const std::uint64_t shared_index = groups[1].start, local_index = locals[0].first;
    const std::uint64_t untouched_shared = groups[0].start, untouched_local = locals[1].first;
    std::vector<double> g(s.parameters.size(), 0.0);
    g[shared_index] = 0.2;
    g[local_index] = -0.4;
    // 469 parameters is below the accelerator threshold, so even on the metal selection the
    // arithmetic stays in double precision and the 1e-14 tolerances hold.
    apply_optimizer_step(s, g, kMetal, 0.01, 0.1);
    // Shared element at t = 6, local element at t = 1, both from zero moments.
    const auto move = [](double decayed, double t) {
        const double m_hat = 0.1 * decayed / (1.0 - std::pow(0.9, t));
        const double v_hat = 0.001 * decayed * decayed / (1.0 - std::pow(0.999, t));
        return -(m_hat * 0.01) / (std::sqrt(v_hat) + 1e-8);
    };
    // Shared element: decayed = 0.2 + 0.1 * 0.5 = 0.25 at t = 6, one past shared_steps 5. Local
    // element: decayed = -0.4 + 0.05 = -0.35 at t = 1, one past local_steps 0.
    EXPECT_NEAR(s.parameters[shared_index], 0.5 + move(0.2 + 0.1 * 0.5, 6.0), 1e-14);
    EXPECT_NEAR(s.parameters[local_index], 0.5 + move(-0.4 + 0.1 * 0.5, 1.0), 1e-14);
    // Zero gradients skip the element: no decay, moments untouched.
    EXPECT_EQ(s.parameters[untouched_shared], 0.5);
    EXPECT_EQ(s.parameters[untouched_local], 0.5);
    EXPECT_EQ(s.first_moment[untouched_local], 0.0);
    EXPECT_EQ(s.shared_steps, 6u);
    EXPECT_EQ(s.local_steps, 1u);
    // steps becomes the largest of its old value 3 and the two split counters, here 6.
    EXPECT_EQ(s.steps, 6u);
}

TEST(OptimizerStep, SplitModeWithFrozenSharedGroups) {
    TrainableGraphTransformerState s = layered_state();
    // In this phase the shared groups are frozen. A uniform 0.3 gradient leaves their parameters
    // and moments untouched, and only local_steps advances.
    s.set_phase(LsttnTrainingPhase::LocalAdaptation);
    s.shared_steps = 2;
    s.local_steps = 7;
    s.steps = 1;
    std::vector<double> g(s.parameters.size(), 0.3);
    const TrainableGraphTransformerState before = s;
    apply_optimizer_step(s, g, kCpu, 0.01, 0.0);
    std::vector<bool> shared(s.parameters.size(), false);
    // Marks every index covered by a parameter group as shared, and everything else counts as
    // local.
    for (const ParameterGroup& group : s.parameter_groups())
        for (std::uint64_t i = group.start; i < group.end; ++i)
            shared[i] = true;
    for (std::size_t i = 0; i < shared.size(); ++i) {
        if (shared[i]) {
            EXPECT_EQ(s.parameters[i], before.parameters[i]) << i;
            EXPECT_EQ(s.first_moment[i], 0.0) << i;
            EXPECT_EQ(s.second_moment[i], 0.0) << i;
        } else {
            // A positive gradient pushes each local element below its starting value of 0.5.
            EXPECT_LT(s.parameters[i], 0.5) << i;
        }
    }
    EXPECT_EQ(s.shared_steps, 2u);
    EXPECT_EQ(s.local_steps, 8u);
    // steps takes the largest of its old 1, the unchanged shared count 2 and the new local count
    // 8.
    EXPECT_EQ(s.steps, 8u);
}

TEST(OptimizerStep, SplitModeEdgeCases) {
    // All-zero gradients still advance the counters; the old steps count wins when larger.
    TrainableGraphTransformerState s = layered_state();
    s.set_phase(LsttnTrainingPhase::Supervised);
    s.steps = 40;
    const std::vector<double> zeros(s.parameters.size(), 0.0);
    const std::vector<double> before = s.parameters;
    // Even with a weight decay of 0.5 the parameters stay put, because elements with a zero
    // gradient are skipped entirely, decay included.
    apply_optimizer_step(s, zeros, kCpu, 0.01, 0.5);
    EXPECT_EQ(s.parameters, before);
    EXPECT_EQ(s.shared_steps, 1u);
    EXPECT_EQ(s.local_steps, 1u);
    EXPECT_EQ(s.steps, 40u);
    // A NaN gradient is not skipped.
    std::vector<double> g = zeros;
    g[0] = std::numeric_limits<double>::quiet_NaN();
    apply_optimizer_step(s, g, kCpu, 0.01, 0.0);
    EXPECT_TRUE(std::isnan(s.parameters[0]));
    // Element 1 still has a zero gradient, so it stays at 0.5 while the NaN spreads into element
    // 0.
    EXPECT_EQ(s.parameters[1], 0.5);
}

} // namespace
} // namespace zandrel::st

/*
 * Tests for train_supervised_window, which runs a training forward pass over one window, records a
 * loss, and applies one optimizer step through the selected backend. The loss is the mean squared
 * error plus an expert-balance penalty. Two helpers rebuild that loss: plain_window_loss in plain
 * doubles, and record_loss on the pass's own tape in the step's order. With them the tests compare
 * loss values, check reverse-mode gradients against central differences, and reproduce the cpu
 * update through apply_optimizer_step. Further cases cover empty targets, graphon blocks frozen
 * during shift episodes, the float metal path, and a failed step that must change nothing.
 */
#include "geo_st/transformer/training/supervised_window.h"

#include "../support.h"
#include "forward_reference.h"
#include "geo_st/frame/error.h"
#include "geo_st/transformer/training/graph_transformer_optimizer.h"
#include "geo_st/transformer/model/parameter_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using namespace reference;
using Profile = PaperGraphTransformerProfile;

const ComputeBackendSelection kCpu{"cpu", "cpu", {"cpu", "metal"}};
const ComputeBackendSelection kMetal{"metal", "metal", {"cpu", "metal"}};

// Three horizon steps of four nodes: [step][node].
const Matrix kTargets = {{0.2, -0.4, 0.1, 0.6}, {-0.3, 0.5, 0.0, -0.1}, {0.4, 0.3, -0.2, 0.05}};

// The update, gradient and accelerator tests run over these profiles; GatedGraphTemporal appears
// only in the loss test.
constexpr Profile kProfiles[] = {Profile::HeterogeneousMoe, Profile::EfficientHighOrder,
                                 Profile::SpatialShiftGraphonMoe};

TrainableGraphTransformerState state_for(std::uint64_t experts = 2, std::uint64_t horizons = 3) {
    TrainableGraphTransformerState s = small_state(2, experts, 2, horizons);
    // Starting at 3 lets the update test expect exactly 4 after one step.
    s.steps = 3; // the graphon noise and the bias corrections both read it
    return s;
}

// By default the window is plain and unshifted over kWindow with kTargets. The shift flag and
// division are passed through for the graphon test.
SupervisedWindow window_of(const CsrAdjacency& graph, const Matrix& targets = kTargets, bool shift = false,
                           std::uint64_t division = 0) {
    SupervisedWindow w;
    w.rows = kWindow;
    w.row_count = kWindow.size();
    w.adjacency = &graph;
    w.targets = targets;
    w.shift_flag = shift;
    w.division = division;
    w.origin = 5;
    return w;
}

PaperGraphTransformerConfig config_of(Profile profile) {
    PaperGraphTransformerConfig c;
    c.profile = profile;
    return c;
}

// Mirrors window_of: the same rows, graph, shift flag and division, with training on, so its tape
// should match the one the step records.
ForwardPassOutputs training_pass(const TrainableGraphTransformerState& s, Profile profile,
                                 const CsrAdjacency& graph, bool shift = false, std::uint64_t division = 0) {
    ForwardPassInputs in = window_inputs(profile, kWindow, graph);
    in.training = true;
    in.shift_flag = shift;
    in.division = division;
    return run_forward_pass(s, in);
}

// The window loss from the pass's values in plain arithmetic: squared errors over every cell divided by their
// count, plus 0.01 E sum_e mean_e^2 over the gate rows.
double plain_window_loss(const ForwardPassOutputs& pass, const Matrix& targets, std::uint64_t experts) {
    double cells = 0.0, sum = 0.0;
    for (const auto& row : targets)
        cells += static_cast<double>(row.size());
    for (std::size_t h = 0; h < targets.size(); ++h)
        for (std::size_t n = 0; n < 4; ++n) {
            // Predictions are indexed [node][step], while targets are indexed [step][node].
            const double r = pass.tape.value(pass.predictions[n][h]) - targets[h][n];
            sum += r * r;
        }
    // max(cells, 1) keeps empty targets from dividing by zero; the error term is then 0.
    double loss = sum / std::max(cells, 1.0);
    // Profiles whose pass has no gate rows add no penalty.
    if (pass.gate_rows.empty()) return loss;
    for (std::size_t e = 0; e < experts; ++e) {
        double mean = 0.0;
        for (const NodeList& row : pass.gate_rows)
            mean += pass.tape.value(row[e]);
        mean /= static_cast<double>(pass.gate_rows.size());
        // With every gate at 1/E, each expert adds 0.01 E (1/E)^2. The E terms therefore total
        // 0.01 for any E, which is the value the even-gate test expects.
        loss += 0.01 * static_cast<double>(experts) * mean * mean;
    }
    return loss;
}

// The same loss recorded on the pass's tape, in the order the step records it.
NodeId record_loss(ForwardPassOutputs& pass, const Matrix& targets, std::uint64_t experts) {
    Tape& t = pass.tape;
    std::size_t cells = 0;
    for (const auto& row : targets)
        cells += row.size();
    // Nodes form the outer loop and steps the inner, the reverse of plain_window_loss. Only this
    // order lets the update test compare the loss with exact equality.
    NodeId loss = t.constant(0.0);
    // Each squared error is multiplied by the reciprocal of the cell count instead of being
    // divided by it; with 12 cells the scale is 1/12.
    const NodeId scale = t.constant(1.0 / static_cast<double>(std::max<std::size_t>(cells, 1)));
    for (std::size_t n = 0; n < 4; ++n)
        for (std::size_t h = 0; h < targets.size(); ++h) {
            const NodeId r = t.add(pass.predictions[n][h], t.constant(-targets[h][n]));
            loss = t.add(loss, t.mul(t.mul(r, r), scale));
        }
    if (pass.gate_rows.empty()) return loss;
    const NodeId rows = t.constant(static_cast<double>(pass.gate_rows.size()));
    const NodeId count = t.constant(static_cast<double>(experts));
    const NodeId weight = t.constant(0.01);
    for (std::size_t e = 0; e < experts; ++e) {
        NodeId sum = t.constant(0.0);
        for (const NodeList& row : pass.gate_rows)
            sum = t.add(sum, row[e]);
        // The division uses the row count recorded as a constant node, so the penalty stays
        // differentiable through every gate.
        const NodeId mean = t.div(sum, rows);
        loss = t.add(loss, t.mul(weight, t.mul(count, t.mul(mean, mean))));
    }
    return loss;
}

TEST(SupervisedWindow, LossIsTheMeanSquaredErrorPlusTheBalancePenalty) {
    const CsrAdjacency graph = small_graph();
    for (Profile profile : {Profile::HeterogeneousMoe, Profile::EfficientHighOrder,
                            Profile::GatedGraphTemporal, Profile::SpatialShiftGraphonMoe}) {
        TrainableGraphTransformerState s = state_for();
        const ForwardPassOutputs pass = training_pass(s, profile, graph);
        double squares = 0.0;
        for (std::size_t h = 0; h < 3; ++h)
            for (std::size_t n = 0; n < 4; ++n)
                squares += std::pow(pass.tape.value(pass.predictions[n][h]) - kTargets[h][n], 2);
        // The sums run in a different order than on the tape, so the comparison allows 1e-15.
        const double loss = train_supervised_window(s, config_of(profile), window_of(graph), 0.01, 0.0, kCpu);
        EXPECT_NEAR(loss, plain_window_loss(pass, kTargets, 2), 1e-15);
        if (profile == Profile::HeterogeneousMoe) {
            // The 12 is 3 steps times 4 nodes. The other profiles add no penalty, so their loss is
            // the plain mean.
            EXPECT_GT(loss - squares / 12, 0.01); // uneven gates cost more than the minimum
        } else {
            EXPECT_NEAR(loss, squares / 12, 1e-15);
        }
    }
}

TEST(SupervisedWindow, EvenGatesAddExactlyTheMinimumPenalty) {
    const CsrAdjacency graph = small_graph();
    for (std::uint64_t experts : {1u, 2u, 4u}) {
        TrainableGraphTransformerState s = state_for(experts);
        const ParameterLayout L = s.layout();
        // Zero routers give zero logits, so every gate is 1/E.
        std::fill(s.parameters.begin() + L.start(kRouter), s.parameters.begin() + L.end(kSpatialRouter), 0.0);
        const ForwardPassOutputs pass = training_pass(s, Profile::HeterogeneousMoe, graph);
        for (const NodeList& row : pass.gate_rows)
            for (NodeId g : row)
                EXPECT_EQ(pass.tape.value(g), 1.0 / static_cast<double>(experts));
        double squares = 0.0;
        for (std::size_t h = 0; h < 3; ++h)
            for (std::size_t n = 0; n < 4; ++n)
                squares += std::pow(pass.tape.value(pass.predictions[n][h]) - kTargets[h][n], 2);
        const double loss = train_supervised_window(s, config_of(Profile::HeterogeneousMoe), window_of(graph),
                                                    0.01, 0.0, kCpu);
        // The penalty is exactly 0.01 for E = 1, 2 and 4.
        EXPECT_NEAR(loss - squares / 12, 0.01, 1e-15) << experts;
    }
}

TEST(SupervisedWindow, CpuUpdateIsTheOptimizerStepOfTheSweptGradient) {
    const CsrAdjacency graph = small_graph();
    for (Profile profile : kProfiles) {
        const TrainableGraphTransformerState before = state_for();
        ForwardPassOutputs pass = training_pass(before, profile, graph);
        const NodeId loss = record_loss(pass, kTargets, 2);
        TrainableGraphTransformerState expected = before;
        // backward returns one gradient entry per parameter. The expected state takes the
        // optimizer step with lr 0.02 and wd 0.001, the same arguments given to
        // train_supervised_window.
        apply_optimizer_step(expected, pass.tape.backward(loss, before.parameters.size()), kCpu, 0.02, 0.001);

        TrainableGraphTransformerState s = before;
        const double value =
            train_supervised_window(s, config_of(profile), window_of(graph), 0.02, 0.001, kCpu);
        // Exact equality holds only if the step records the same pass and sums the loss in
        // record_loss's order.
        EXPECT_EQ(value, pass.tape.value(loss));
        EXPECT_EQ(s.parameters, expected.parameters);
        EXPECT_EQ(s.first_moment, expected.first_moment);
        EXPECT_EQ(s.second_moment, expected.second_moment);
        EXPECT_EQ(s.steps, 4u);
        // This guards against an update that changes nothing.
        EXPECT_NE(s.parameters, before.parameters);
    }
}

TEST(SupervisedWindow, EmptyTargetsTrainOnTheWeightDecayAlone) {
    const CsrAdjacency graph = small_graph();
    TrainableGraphTransformerState s = state_for();
    // With steps at 0 the single step runs at t = 1, so the bias corrections divide by 0.1 and
    // 0.001, as in the expected step below.
    s.steps = 0;
    const TrainableGraphTransformerState before = s;
    const double lr = 0.05, wd = 0.01;
    const double loss = train_supervised_window(s, config_of(Profile::EfficientHighOrder),
                                                window_of(graph, {}), lr, wd, kCpu);
    EXPECT_EQ(loss, 0.0);
    EXPECT_EQ(s.steps, 1u);
    for (std::size_t i = 0; i < s.parameters.size(); ++i) {
        // With no targets the loss is 0, and the only gradient is wd times the parameter. On this
        // path the decay enters the gradient and the first moment.
        const double g = wd * before.parameters[i];
        const double m = 0.1 * g, v = 0.001 * g * g;
        // The corrected moments are g and g^2, so each parameter moves by almost exactly lr times
        // the sign of g.
        const double step = (m / 0.1) * lr / (std::sqrt(v / 0.001) + 1e-8);
        EXPECT_NEAR(s.parameters[i], before.parameters[i] - step, 1e-15) << i;
        EXPECT_NEAR(s.first_moment[i], m, 1e-18);
    }
}

TEST(SupervisedWindow, ShiftEpisodesLeaveTheGraphonsUntouched) {
    const CsrAdjacency graph = small_graph();
    const TrainableGraphTransformerState before = state_for();
    const ParameterLayout L = before.layout();
    TrainableGraphTransformerState s = before;
    // The shift flag is set and the division is 1.
    train_supervised_window(s, config_of(Profile::SpatialShiftGraphonMoe),
                            window_of(graph, kTargets, true, 1), 0.01, 0.0, kCpu);
    // Every entry from the first graphon node factor to the last graphon feature bias must stay
    // put, while every router and expert entry must move.
    for (std::uint64_t i = L.start(kGraphonNodeFactors); i < L.end(kGraphonFeatureBias); ++i)
        EXPECT_EQ(s.parameters[i], before.parameters[i]) << i;
    for (std::size_t block : {kRouter, kExperts})
        for (std::uint64_t i = L.start(block); i < L.end(block); ++i)
            EXPECT_NE(s.parameters[i], before.parameters[i]) << i;
    // Without the flag the graphons learn too.
    TrainableGraphTransformerState plain = before;
    train_supervised_window(plain, config_of(Profile::SpatialShiftGraphonMoe), window_of(graph), 0.01, 0.0,
                            kCpu);
    // Only the first graphon node factor is checked to show that the graphons learn.
    EXPECT_NE(plain.parameters[L.start(kGraphonNodeFactors)],
              before.parameters[L.start(kGraphonNodeFactors)]);
}

// Reverse-mode gradients of the window loss against central differences of its plain value.
TEST(SupervisedWindow, GradientsMatchCentralDifferences) {
    const CsrAdjacency graph = small_graph();
    for (Profile profile : kProfiles) {
        SCOPED_TRACE(static_cast<int>(profile));
        const TrainableGraphTransformerState s = state_for();
        ForwardPassOutputs pass = training_pass(s, profile, graph);
        const std::vector<double> g = pass.tape.backward(record_loss(pass, kTargets, 2), s.parameters.size());
        // Each perturbed state reruns the whole training pass and evaluates the loss in plain
        // arithmetic.
        const Vector fd = central_differences(s, [&](const TrainableGraphTransformerState& moved) {
            return plain_window_loss(training_pass(moved, profile, graph), kTargets, 2);
        });
        std::size_t reached = 0;
        for (std::size_t i = 0; i < s.parameters.size(); ++i) {
            // The tolerance is 1e-5 relative, plus 1e-8 absolute for gradients near zero.
            EXPECT_LE(std::abs(g[i] - fd[i]), 1e-5 * std::max(std::abs(g[i]), std::abs(fd[i])) + 1e-8)
                << "parameter " << i;
            reached += g[i] != 0.0;
        }
        // More than 100 nonzero gradients keep the comparison from passing on zeros alone.
        EXPECT_GT(reached, 100u);
    }
}

TEST(SupervisedWindow, AcceleratedStepMatchesTheCpuLoss) {
    const CsrAdjacency graph = small_graph();
    for (Profile profile : kProfiles) {
        SCOPED_TRACE(static_cast<int>(profile));
        const TrainableGraphTransformerState before = state_for();
        TrainableGraphTransformerState cpu = before, metal = before;
        const double lr = 0.01;
        const double exact =
            train_supervised_window(cpu, config_of(profile), window_of(graph), lr, 0.0, kCpu);
        const double f32 =
            train_supervised_window(metal, config_of(profile), window_of(graph), lr, 0.0, kMetal);
        // The metal loss must differ, since it is computed in float, yet stay within 1e-4 relative
        // of the cpu loss.
        EXPECT_NE(f32, exact);
        EXPECT_LE(std::abs(f32 - exact), 1e-4 * std::abs(exact));
        EXPECT_EQ(metal.steps, before.steps + 1);
        // Both steps move every clearly driven parameter the same way.
        std::size_t compared = 0;
        for (std::size_t i = 0; i < before.parameters.size(); ++i) {
            const double d_cpu = cpu.parameters[i] - before.parameters[i];
            // Parameters that moved less than half of lr on cpu are skipped.
            if (std::abs(d_cpu) < 0.5 * lr) continue;
            // The metal baseline is the start rounded to float, because metal returns parameters
            // rounded to 32 bits.
            const double d_metal = metal.parameters[i] - static_cast<float>(before.parameters[i]);
            EXPECT_GT(d_cpu * d_metal, 0.0) << i;
            ++compared;
        }
        EXPECT_GT(compared, 50u);
    }
}

TEST(SupervisedWindow, FailedAcceleratedStepChangesNothing) {
    const CsrAdjacency graph = small_graph();
    TrainableGraphTransformerState s = state_for();
    s.first_moment[0] = 0.25;
    const TrainableGraphTransformerState before = s;
    EXPECT_EQ(testing::error_text([&] {
                  // A learning rate of 0 is rejected on metal. The nonzero first_moment[0] set
                  // above shows that the moments are left as they were.
                  train_supervised_window(s, config_of(Profile::EfficientHighOrder), window_of(graph), 0.0,
                                          0.0, kMetal);
              }),
              "invalid compute backend: scalar-graph training state or optimizer configuration is invalid");
    EXPECT_EQ(s.parameters, before.parameters);
    EXPECT_EQ(s.first_moment, before.first_moment);
    EXPECT_EQ(s.second_moment, before.second_moment);
    EXPECT_EQ(s.steps, before.steps);
}

} // namespace
} // namespace zandrel::st

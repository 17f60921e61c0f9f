/*
 * Checks the fast gated graph temporal code against the general recorded forward pass. Its
 * predictions are compared for two short lags and two origins, and its loss and full parameter
 * gradient against the tape's backward sweep. A separate test covers the vectorised tanh.
 * make_case supplies a fixed state, graph, window and targets, and tape_pass produces the
 * reference pass.
 */
#include "geo_st/transformer/forward/gated_graph_temporal_pass.h"

#include "geo_st/transformer/forward/graph_transformer_forward.h"
#include "geo_st/transformer/training/supervised_window.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using Rows = std::vector<std::vector<double>>;

// Four nodes with uneven row-normalised weights (node 3 without edges), six units over four uneven heads, a
// weekly short lag, three horizon steps and parameters large enough that every nonlinearity bends.
struct Case {
    TrainableGraphTransformerState state;
    CsrAdjacency graph;
    Rows window;
    Rows targets;
};

Case make_case(std::uint64_t short_lag) {
    Case c;
    c.state = TrainableGraphTransformerState::initialize(4, 6, 4, 5, 3, 5, 3, 2, 2);
    c.state.periodic_short_lag = short_lag;
    // Deterministic perturbation: xor-shift mixing of a 64-bit state. The top 53 bits times 2^-53
    // give a value in [0, 1), which is shifted and scaled into [-0.45, 0.45) and added to each
    // initial parameter.
    std::uint64_t s = 0x9E3779B97F4A7C15ULL;
    for (double& v : c.state.parameters) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        v += (static_cast<double>(s >> 11) * 0x1p-53 - 0.5) * 0.9;
    }
    // CSR rows: node 0 links to 1 and 3 (0.25, 0.75), node 1 to 0, 2 and 3 (0.2, 0.3, 0.5), node 2
    // to 0 (1.0), and node 3 to none, so each nonempty row sums to 1.
    c.graph = CsrAdjacency{{0, 2, 5, 6, 6}, {1, 3, 0, 2, 3, 0}, {0.25, 0.75, 0.2, 0.3, 0.5, 1.0}};
    for (std::uint64_t t = 0; t < 5; ++t) {
        c.window.push_back({});
        for (std::uint64_t n = 0; n < 4; ++n)
            c.window.back().push_back(std::sin(0.7 * static_cast<double>(t) + static_cast<double>(n)) * 1.3);
    }
    // Three target rows of four nodes each, one row per horizon step.
    c.targets = {{0.5, -0.25, 1.0, 0.0}, {0.1, 0.2, -0.3, 0.4}, {-1.0, 0.0, 0.5, 0.25}};
    return c;
}

ForwardPassOutputs tape_pass(const Case& c, std::uint64_t origin) {
    ForwardPassInputs inputs;
    inputs.profile = PaperGraphTransformerProfile::GatedGraphTemporal;
    inputs.rows = c.window;
    inputs.row_count = c.window.size();
    inputs.adjacency = &c.graph;
    inputs.origin = origin;
    // Training mode records the pass on the tape so the gradient test can sweep it backward.
    inputs.training = true;
    return run_forward_pass(c.state, inputs);
}

TEST(GatedTemporalPass, TanhStaysWithinFourUnitsInTheLastPlace) {
    std::vector<double> x;
    for (int i = -25000; i <= 25000; ++i)
        x.push_back(i * 0.001 + 1e-7 * (i % 7));
    const double inf = std::numeric_limits<double>::infinity();
    for (const double v :
         {0.0, -0.0, 1e-300, -5e-324, 0.55, std::nextafter(0.55, 0.0), 1e-8, 40.0, -40.1, 1e308, inf, -inf})
        x.push_back(v);
    std::vector<double> y = x;
    tanh_in_place(y.data(), y.size()); // the count is not a multiple of four: the tail runs padded
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double expected = std::tanh(x[i]);
        // The bound is four double epsilons relative to the exact value, so a zero result must be
        // exact. The sign check also covers -0.0 and the negative subnormal.
        EXPECT_LE(std::fabs(y[i] - expected),
                  4 * std::numeric_limits<double>::epsilon() * std::fabs(expected))
            << "tanh(" << x[i] << ")";
        EXPECT_EQ(std::signbit(y[i]), std::signbit(expected)) << "tanh(" << x[i] << ")";
    }
    double nan = std::numeric_limits<double>::quiet_NaN();
    tanh_in_place(&nan, 1);
    EXPECT_TRUE(std::isnan(nan));
}

TEST(GatedTemporalPass, PredictionsMatchTheRecordedPass) {
    for (const std::uint64_t lag : {0, 1})
        for (const std::uint64_t origin : {0, 7}) {
            const Case c = make_case(lag);
            const ForwardPassOutputs tape = tape_pass(c, origin);
            const GatedTemporalPass fast = gated_temporal_forward(c.state, c.window, 5, c.graph, origin);
            for (std::uint64_t n = 0; n < 4; ++n)
                for (std::uint64_t l = 0; l < 3; ++l) {
                    const double expected = tape.tape.value(tape.predictions[n][l]);
                    // Predictions are flat and node-major with 3 horizon steps per node, so node n
                    // at step l sits at n*3 + l.
                    EXPECT_NEAR(fast.prediction[n * 3 + l], expected, 1e-12 * std::fabs(expected));
                }
        }
}

TEST(GatedTemporalPass, GradientMatchesTheTapeSweep) {
    const Case c = make_case(1);
    ForwardPassOutputs tape = tape_pass(c, 3);
    const NodeId loss = record_supervised_window_loss(tape, c.targets, c.state,
                                                      PaperGraphTransformerProfile::GatedGraphTemporal);
    const std::vector<double> expected = tape.tape.backward(loss, c.state.parameters.size());
    const GatedWindowGradient fast =
        gated_temporal_window_gradient(c.state, c.window, 5, c.graph, 3, c.targets);
    EXPECT_NEAR(fast.loss, tape.tape.value(loss), 1e-12 * tape.tape.value(loss));
    ASSERT_EQ(fast.gradient.size(), expected.size());
    double largest = 0.0;
    std::size_t nonzero = 0;
    for (const double g : expected) {
        largest = std::max(largest, std::fabs(g));
        nonzero += g != 0.0;
    }
    // Guards against a pass where both sides are almost all zero and so agree trivially.
    ASSERT_GT(nonzero, 100u);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(fast.gradient[i], expected[i], 1e-12 * largest) << "parameter " << i;
}

} // namespace
} // namespace zandrel::st

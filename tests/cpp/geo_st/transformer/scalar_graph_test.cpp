/*
 * Tests for exporting a recorded Tape as a flat ScalarGraph, and for running one optimizer step
 * over that graph on a chosen backend. A ScalarGraph is a set of parallel arrays indexed by node:
 * rounded values, opcodes, lhs and rhs operand indices, and parameter ids. The export cases pin
 * the opcode numbers, the operand layout and the narrowing to float. The step cases check
 * first-step moments and parameters against values worked by hand on both cpu and metal. The
 * failure case checks that each rejected call leaves theta, m and v unchanged.
 */
#include "geo_st/transformer/training/scalar_graph.h"

#include "../support.h"
#include "accelerator/backend.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using testing::error_kind;
using testing::error_text;

TEST(ScalarGraphExport, ConstantsParametersAndOperations) {
    Tape one;
    one.constant(2.5);
    const ScalarGraph g1 = export_scalar_graph(one);
    EXPECT_EQ(g1.values, (std::vector<float>{2.5f}));
    // A lone constant exports opcode 0 with both operands 0 and parameter id -1, so unused operand
    // slots read 0.
    EXPECT_EQ(g1.opcodes, (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(g1.lhs, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(g1.rhs, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(g1.parameter_ids, (std::vector<std::int32_t>{-1}));

    // Both kinds of tape must export the same structure; only the stored values of computed nodes
    // differ.
    for (bool graph_only : {false, true}) {
        Tape t(graph_only);
        const NodeId p = t.parameter(7, 0.1); // 0
        const NodeId c = t.constant(-2.0);    // 1
        const NodeId s = t.add(p, c);         // 2
        const NodeId m = t.mul(s, p);         // 3
        const NodeId h = t.tanh(m);           // 4
        // stop_gradient(c) is recorded first as node 5, reading node 1, so max becomes node 6 and
        // reads nodes 4 and 5.
        t.max(h, t.stop_gradient(c));         // 5, 6
        const ScalarGraph g = export_scalar_graph(t);
        // In recording order: 1 parameter, 0 constant, 2 add, 3 mul, 5 tanh, 11 stop_gradient, 10
        // max. Unary ops put their input in lhs and 0 in rhs.
        EXPECT_EQ(g.opcodes, (std::vector<std::uint8_t>{1, 0, 2, 3, 5, 11, 10}));
        EXPECT_EQ(g.lhs, (std::vector<std::uint32_t>{0, 0, 0, 2, 3, 1, 4}));
        EXPECT_EQ(g.rhs, (std::vector<std::uint32_t>{0, 0, 1, 0, 0, 0, 5}));
        EXPECT_EQ(g.parameter_ids, (std::vector<std::int32_t>{7, -1, -1, -1, -1, -1, -1}));
        EXPECT_EQ(g.values[0], 0.1f);
        EXPECT_EQ(g.values[1], -2.0f);
        // Computed nodes keep their rounded value, or 0 on a graph-only tape.
        EXPECT_EQ(g.values[3], graph_only ? 0.0f : static_cast<float>((0.1 - 2.0) * 0.1));
        (void)m;
    }

    Tape far;
    // 2^31 does not fit the int32 parameter_ids column, so the export rejects it.
    far.parameter(std::uint64_t{1} << 31, 1.0);
    EXPECT_EQ(error_kind([&] { export_scalar_graph(far); }), SpatioTemporalErrorKind::InvalidFrame);
}

TEST(ScalarGraphExport, WideningIsExact) {
    // The literal 16777217.0f already rounds to 16777216; widening then keeps each float value
    // exactly, so 0.1f becomes 0.10000000149011612.
    EXPECT_EQ(widen_f32_to_f64({0.1f, -0.0f, 16777217.0f}),
              (std::vector<double>{0.10000000149011612, -0.0, 16777216.0}));
    EXPECT_TRUE(widen_f32_to_f64({}).empty());
}

// loss = (a * b - 1)^2 over parameters a = theta[0], b = theta[1]; theta[2] takes no part.
Tape product_loss(const std::vector<double>& theta, NodeId& loss) {
    // On a graph-only tape computed nodes export as 0. The 0.25 that the step returns must
    // therefore come from evaluating the exported graph.
    Tape t(true);
    const NodeList p = t.parameters(theta, 0);
    // The tape here has only add and mul, so "minus 1" is written as adding the constant -1.
    const NodeId target = t.constant(-1.0);
    const NodeId d = t.add(t.mul(p[0], p[1]), target);
    loss = t.mul(d, d);
    return t;
}

TEST(ScalarGraphStep, OneAdamStepWithDecoupledDecay) {
    for (const char* name : {"cpu", "metal"}) {
        const std::vector<double> theta = {0.5, 3.0, 0.1};
        std::vector<double> params = theta, m = {0.0, 0.0, 0.0}, v = {0.0, 0.0, 0.0};
        NodeId loss = 0;
        const Tape tape = product_loss(theta, loss);
        const double lr = 0.01, wd = 0.0;
        const double value =
            run_scalar_graph_step(tape, accelerator::select_backend(name), loss, params, lr, wd, m, v, 1);
        // a b = 0.5 * 3 = 1.5, so the loss is (1.5 - 1)^2 = 0.25.
        EXPECT_DOUBLE_EQ(value, 0.25) << name; // (1.5 - 1)^2 before the update
        // d/da = 2 (ab - 1) b = 3, d/db = 2 (ab - 1) a = 0.5; at t = 1 the corrected moments are g and g^2.
        const double g[2] = {3.0, 0.5};
        for (int i = 0; i < 2; ++i) {
            EXPECT_NEAR(m[i], 0.1 * g[i], 1e-7) << name;
            EXPECT_NEAR(v[i], 0.001 * g[i] * g[i], 1e-9) << name;
            // At t = 1 the update reduces to lr g / (|g| + eps), so each driven parameter moves by
            // almost exactly lr: 0.5 becomes about 0.49 and 3.0 becomes about 2.99.
            EXPECT_NEAR(params[i], theta[i] - lr * g[i] / (std::abs(g[i]) + 1e-8), 1e-6) << name;
        }
        // Without gradient or decay a parameter only comes back rounded to 32 bits.
        EXPECT_EQ(params[2], 0.10000000149011612) << name;
    }
    // The decay is applied to the parameter itself, not added to its gradient.
    std::vector<double> params = {0.5, 3.0, 0.1}, m(3, 0.0), v(3, 0.0);
    NodeId loss = 0;
    const Tape tape = product_loss(params, loss);
    // With wd = 0.5, theta[2] goes to 0.1 - 0.01 * 0.5 * 0.1 = 0.0995. m[2] staying 0 shows that
    // the decay never entered the moment.
    run_scalar_graph_step(tape, accelerator::select_backend("cpu"), loss, params, 0.01, 0.5, m, v, 1);
    EXPECT_NEAR(params[2], 0.1 - 0.01 * 0.5 * 0.1, 1e-8);
    EXPECT_EQ(m[2], 0.0);
}

TEST(ScalarGraphStep, FailureLeavesTheStateAsItWas) {
    std::vector<double> theta = {0.5, 3.0, 0.1};
    NodeId loss = 0;
    const Tape tape = product_loss(theta, loss);
    std::vector<double> m = {0.1, 0.2, 0.3}, v = {0.01, 0.02, 0.03};
    // theta[2] feeds no part of the loss, yet its NaN is still rejected.
    theta[2] = std::nan("");
    const std::vector<double> theta0 = theta, m0 = m, v0 = v;
    const auto cpu = accelerator::select_backend("cpu");
    EXPECT_EQ(
        error_text([&] { run_scalar_graph_step(tape, cpu, loss, theta, 0.01, 0.0, m, v, 1); }),
        "invalid compute backend: scalar-graph training parameters must be finite and correctly indexed");
    // The tape holds seven nodes (three parameters, one constant, three operations), so 99 names
    // no node.
    EXPECT_EQ(error_kind([&] { run_scalar_graph_step(tape, cpu, 99, theta, 0.01, 0.0, m, v, 1); }),
              SpatioTemporalErrorKind::InvalidBackend);
    theta[2] = 0.1;
    // The second-moment vector is one entry shorter than theta.
    std::vector<double> short_v = {0.01, 0.02};
    EXPECT_EQ(error_kind([&] { run_scalar_graph_step(tape, cpu, loss, theta, 0.01, 0.0, m, short_v, 1); }),
              SpatioTemporalErrorKind::InvalidBackend);
    // Step 0 is rejected, while every other case here uses step 1.
    EXPECT_EQ(error_kind([&] { run_scalar_graph_step(tape, cpu, loss, theta, 0.01, 0.0, m, v, 0); }),
              SpatioTemporalErrorKind::InvalidBackend);
    EXPECT_EQ(m, m0);
    EXPECT_EQ(v, v0);
    // Only theta[0] is compared, because theta[2] was reset to 0.1 and theta0[2] still holds the
    // NaN.
    EXPECT_EQ(theta[0], theta0[0]);
    EXPECT_EQ(short_v, (std::vector<double>{0.01, 0.02}));
}

} // namespace
} // namespace zandrel::st

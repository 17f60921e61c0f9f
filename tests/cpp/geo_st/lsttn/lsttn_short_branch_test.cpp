/*
 * Checks the short-term branch, a gated dilated convolution stack with graph diffusion, against
 * reference_branch, a plain-double version of the same arithmetic. branch_state builds a small
 * model with three nodes and two units. record puts the branch on a fresh tape over the test
 * graphs held in Recorded. The tests cover span padding, evaluation-mode agreement with computed
 * and supplied time features, a zero recent window ignoring window values, training dropout
 * repeating for equal states, central-difference gradients of an origin objective, a graph-only
 * tape evaluated on the Metal backend, and the ForwardContext entry point.
 */
#include "geo_st/lsttn/lsttn_short_branch.h"

#include "accelerator/backend.h"
#include "accelerator/kernels.h"
#include "geo_st/frame/csr_adjacency.h"
#include "geo_st/lsttn/lsttn_objective.h"
#include "geo_st/transformer/forward/forward_context.h"
#include "geo_st/transformer/model/parameter_blocks.h"
#include "geo_st/transformer/training/scalar_graph.h"
#include "lsttn_support.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using namespace lsttn_testing;
using Seq = std::vector<Mat>; // [position][node][unit]

// Builds the shared test state, with recent_window the only varying input; all parameters come
// from a fixed pattern before the first end map is overwritten.
TrainableGraphTransformerState branch_state(std::uint64_t recent_window) {
    TrainableGraphTransformerState s;
    s.nodes = 3;
    s.hidden = 2;
    s.attention_heads = 1;
    s.periodicity = 4;
    s.recent_window = recent_window;
    s.context_window = 4;
    s.horizons = 2;
    s.experts = 1;
    s.graph_order = 1;
    s.steps = 3;
    s.target_scale = 1.7;
    s.parameters = pattern_values(s.layout().parameter_count(), 0.61, 0.3);
    // A first end map of mixed signs keeps the output head's rectifiers open, so every layer shows.
    const std::uint64_t h = s.hidden, l18 = s.layout().start(kShortWavenet);
    // The end map starts after the 3h input-embedding values and eight layers of 12h²+6h values
    // each; with h = 2 that is 6 + 8·60 = 486 places past the block start, and its six entries are
    // the h×h weights and h biases of the first output affine.
    const std::uint64_t e1 = l18 + 3 * h + 8 * (12 * h * h + 6 * h);
    const double end_map[6] = {0.3, -0.2, 0.1, 0.25, 0.1, -0.05};
    for (std::uint64_t k = 0; k < 6; ++k)
        s.parameters[e1 + k] = end_map[k];
    return s;
}

// Five time rows of three node values; a recent window of 12 or more reads every row.
const Mat kWindow = {
    {0.3, -0.2, 0.8}, {-0.5, 0.4, 0.2}, {0.7, 0.1, -0.3}, {0.2, -0.6, 0.5}, {-0.1, 0.9, 0.4}};

double sigmoid(double x) {
    return 1.0 / (1.0 + std::exp(-x));
}

// The branch in doubles, evaluation mode.
Mat reference_branch(const TrainableGraphTransformerState& s, const Mat& window, const Mat* tod_rows,
                     std::uint64_t origin) {
    const Vec& th = s.parameters;
    const ParameterLayout layout = s.layout();
    const std::size_t h = s.hidden, n_count = s.nodes, l18 = layout.start(kShortWavenet);
    // The reference takes which rows are read, and how many zero steps precede them, from the same
    // span function the branch uses, so it only reproduces the arithmetic.
    const ShortBranchSpan span = short_branch_span(window.size(), s.recent_window);
    ThreeNodeGraphs g;
    Seq x(span.length, Mat(n_count, Vec(h, 0.0)));
    for (std::size_t k = 0; k < span.rows; ++k) {
        const std::size_t t = span.first_row + k;
        for (std::size_t n = 0; n < n_count; ++n) {
            // Without supplied features the time of day is the absolute position modulo the
            // period, as a fraction: origin 7, t = 0, period 4 gives 3/4 = 0.75.
            const double tod = tod_rows ? (*tod_rows)[t][n]
                                        : static_cast<double>((origin + t) % s.periodicity) / s.periodicity;
            // Each value and its time feature pass through one 2→h affine (3h parameters); rows
            // land after span.padding zero steps, so the newest row is last.
            x[span.padding + k][n] = affine(th, l18, 2, h, {window[t][n], tod});
        }
    }
    Seq skip(span.length, Mat(n_count, Vec(h, 0.0)));
    const Vec adaptive = adaptive_weights(th, g.adaptive, layout.start(kShortRowEmbedding),
                                          layout.start(kShortColumnEmbedding));
    // Eight layers with dilations 1, 2, 1, 2, … shrink the sequence by 4·1 + 4·2 = 12 steps, so a
    // 13-step span ends with exactly one step.
    for (std::size_t l = 0; l < 8; ++l) {
        // Each layer owns 12h²+6h parameters starting at b, and its output length lo drops by the
        // dilation d.
        const std::size_t d = l % 2 == 0 ? 1 : 2, b = l18 + 3 * h + l * (12 * h * h + 6 * h),
                          lo = x.size() - d;
        Seq z(lo, Mat(n_count, Vec(h))), next_skip(lo, Mat(n_count)), out(lo);
        for (std::size_t t = 0; t < lo; ++t)
            for (std::size_t n = 0; n < n_count; ++n) {
                for (std::size_t c = 0; c < h; ++c) {
                    // Filter weights sit at b (2h² entries) and gate weights at b+2h², followed by
                    // the filter and gate biases; the two taps are positions t and t+d.
                    double f = th[b + 4 * h * h + c], gate = th[b + 4 * h * h + h + c];
                    for (std::size_t i = 0; i < h; ++i) {
                        // Index c + h·i reads the weight from input i of the earlier tap to unit
                        // c; the later tap's weights follow h² entries on.
                        f += th[b + c + h * i] * x[t][n][i] + th[b + c + h * (h + i)] * x[t + d][n][i];
                        gate += th[b + 2 * h * h + c + h * i] * x[t][n][i] +
                                th[b + 2 * h * h + c + h * (h + i)] * x[t + d][n][i];
                    }
                    // Gated activation: tanh of the filter times the sigmoid of the gate.
                    z[t][n][c] = std::tanh(f) * sigmoid(gate);
                }
                // The skip projection reads h×h weights and h biases at b+11h²+3h, after the
                // diffusion parameters that start at b+4h²+2h.
                const Vec sk = affine(th, b + 11 * h * h + 3 * h, h, h, z[t][n]);
                // Skip sums are carried from the later tap t+d, so after each shrink they stay
                // aligned with the newest positions.
                next_skip[t][n] = skip[t + d][n];
                for (std::size_t c = 0; c < h; ++c)
                    next_skip[t][n][c] += sk[c];
            }
        for (std::size_t t = 0; t < lo; ++t) {
            // The diffusion output gets a residual from x at t+d, the same alignment as the skip
            // path.
            out[t] = diffusion_layer(th, g, adaptive, z[t], b + 4 * h * h + 2 * h, h);
            for (std::size_t n = 0; n < n_count; ++n)
                for (std::size_t c = 0; c < h; ++c)
                    out[t][n][c] += x[t + d][n][c];
        }
        // Normalization is per channel over every remaining position and node together, using the
        // variance divided by count and epsilon 1e-5, then scaled and shifted by the per-channel
        // values at b+12h²+4h and b+12h²+5h.
        const double count = static_cast<double>(lo * n_count);
        for (std::size_t c = 0; c < h; ++c) {
            double mean = 0.0, var = 0.0;
            for (const Mat& step : out)
                for (const Vec& row : step)
                    mean += row[c] / count;
            for (const Mat& step : out)
                for (const Vec& row : step)
                    var += (row[c] - mean) * (row[c] - mean) / count;
            for (Mat& step : out)
                for (Vec& row : step)
                    row[c] = (row[c] - mean) / std::sqrt(var + 1e-5) * th[b + 12 * h * h + 4 * h + c] +
                             th[b + 12 * h * h + 5 * h + c];
        }
        x = out;
        skip = next_skip;
    }
    // Same end-map offset as in branch_state.
    const std::size_t e1 = l18 + 3 * h + 8 * (12 * h * h + 6 * h);
    Mat result;
    // Only the last skip step feeds the head: relu, the first h→h affine, relu, then the second
    // affine, whose h²+h parameters follow the first.
    for (std::size_t n = 0; n < n_count; ++n)
        result.push_back(affine(th, e1 + h * h + h, h, h, relu(affine(th, e1, h, h, relu(skip.back()[n])))));
    return result;
}

// The branch recorded on a fresh tape over the test graph.
struct Recorded {
    // graph_only goes straight to the tape; the Metal test sets it to record structure without
    // values.
    explicit Recorded(bool graph_only = false) : tape(graph_only) {}
    Tape tape;
    NodeList p;
    RowList rows;
    ThreeNodeGraphs graphs;
};

void record(Recorded& r, const TrainableGraphTransformerState& s, const Mat& window, const Mat* tod,
            std::uint64_t origin, bool training) {
    // Parameters enter the tape from index 0, so tape parameter k matches s.parameters[k].
    r.p = r.tape.parameters(s.parameters, 0);
    const RowList x = r.tape.constants(window);
    ShortBranchInputs in;
    in.window = &x;
    // in.rows is the full window length; the branch applies the span itself.
    in.rows = window.size();
    in.time_features = tod;
    in.origin = origin;
    in.graphs = r.graphs.on(r.tape);
    in.training = training;
    r.rows = short_term_branch(r.tape, r.p, s.layout(), s, in);
}

TEST(LsttnShortBranch, SpanPadsToThirteenSteps) {
    struct Case {
        std::uint64_t rows, recent, first, read, length, padding;
    };
    // In every case read = min(rows, recent), first = rows − read and length = max(13, read + 1).
    // With 20 rows and recent 12, rows 8..19 follow one zero step. Recent 0 leaves 13 zero steps,
    // and recent 20 needs 21 steps with one of padding.
    for (const Case& c : {Case{20, 12, 8, 12, 13, 1}, Case{20, 0, 20, 0, 13, 13}, Case{20, 3, 17, 3, 13, 10},
                          Case{5, 40, 0, 5, 13, 8}, Case{30, 20, 10, 20, 21, 1}}) {
        const ShortBranchSpan s = short_branch_span(c.rows, c.recent);
        EXPECT_EQ(s.first_row, c.first);
        EXPECT_EQ(s.rows, c.read);
        EXPECT_EQ(s.length, c.length);
        EXPECT_EQ(s.padding, c.padding);
    }
}

TEST(LsttnShortBranch, EvaluationMatchesTheWaveNetInPlainArithmetic) {
    const Mat tod = {{0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}, {0.7, 0.8, 0.9}, {0.0, 0.25, 0.5}, {0.75, 0.1, 0.2}};
    // Recent 4 reads the last four rows, 12 reads all five and 0 reads none, each with computed
    // and with supplied time features.
    for (std::uint64_t recent : {4u, 12u, 0u})
        for (const Mat* features : {static_cast<const Mat*>(nullptr), &tod}) {
            const TrainableGraphTransformerState s = branch_state(recent);
            Recorded r;
            record(r, s, kWindow, features, 7, false);
            const Mat expected = reference_branch(s, kWindow, features, 7);
            const Mat got = values_of(r.tape, r.rows);
            ASSERT_EQ(got.size(), 3u);
            // Distinct node outputs show the rows are not all alike.
            EXPECT_NE(got[0], got[1]);
            for (std::size_t n = 0; n < 3; ++n)
                for (std::size_t c = 0; c < 2; ++c)
                    EXPECT_NEAR(got[n][c], expected[n][c], 1e-12) << recent << " " << n << " " << c;
        }
}

TEST(LsttnShortBranch, ZeroRecentWindowReadsNoWindowValue) {
    const TrainableGraphTransformerState s = branch_state(0);
    Recorded a, b;
    record(a, s, kWindow, nullptr, 7, false);
    // Every window value is mapped through −3v + 1, so any read of the window would change the
    // output.
    Mat other = kWindow;
    for (Vec& row : other)
        for (double& v : row)
            v = -3.0 * v + 1.0;
    record(b, s, other, nullptr, 7, false);
    EXPECT_EQ(values_of(a.tape, a.rows), values_of(b.tape, b.rows));
    // And a whole window changes the result.
    Recorded c;
    // With recent 12 the changed window is read in full, so the output must move.
    record(c, branch_state(12), other, nullptr, 7, false);
    EXPECT_NE(values_of(a.tape, a.rows), values_of(c.tape, c.rows));
}

TEST(LsttnShortBranch, TrainingDropoutIsFixedByTheStepCounter) {
    TrainableGraphTransformerState s = branch_state(4);
    Recorded a, b, c, plain;
    record(a, s, kWindow, nullptr, 7, true);
    record(b, s, kWindow, nullptr, 7, true);
    record(plain, s, kWindow, nullptr, 7, false);
    // Only the step counter differs between c and a, so the difference in c comes from the step
    // count.
    s.steps = 4;
    record(c, s, kWindow, nullptr, 7, true);
    EXPECT_EQ(values_of(a.tape, a.rows), values_of(b.tape, b.rows));
    EXPECT_EQ(a.tape.size(), b.tape.size());
    EXPECT_NE(values_of(a.tape, a.rows), values_of(c.tape, c.rows));
    // Training records more tape nodes than evaluation.
    EXPECT_GT(a.tape.size(), plain.tape.size());
}

// Predictions of a direct head over the branch rows, then the origin objective: every trainable parameter the
// loss reaches is checked against central differences.
struct ObjectiveRun {
    double loss = 0.0;
    std::vector<double> gradient;
};

NodeId record_objective(Recorded& r, const TrainableGraphTransformerState& s, const OriginTargets& targets) {
    // Training mode is used, so dropout is part of the loss; equal states give equal values, which
    // keeps the repeated runs for finite differences consistent.
    record(r, s, kWindow, nullptr, 7, true);
    Tape& t = r.tape;
    const std::uint64_t base = s.layout().start(kDirectHead), h = s.hidden;
    RowList predictions(s.nodes, NodeList(s.horizons));
    for (std::uint64_t n = 0; n < s.nodes; ++n)
        for (std::uint64_t i = 0; i < s.horizons; ++i) {
            // Horizon i owns h+1 direct-head parameters: h weights at base+(h+1)·i and the bias
            // right after them.
            NodeId acc = r.p[base + (h + 1) * i + h];
            for (std::uint64_t d = 0; d < h; ++d)
                acc = t.add(acc, t.mul(r.p[base + (h + 1) * i + d], r.rows[n][d]));
            predictions[n][i] = acc;
        }
    return record_origin_loss(t, predictions, targets);
}

ObjectiveRun objective(const TrainableGraphTransformerState& s, const OriginTargets& targets) {
    Recorded r;
    const NodeId loss = record_objective(r, s, targets);
    // The gradient is requested with s.parameters.size() entries, indexed like s.parameters
    // because record places them from 0.
    return {r.tape.value(loss), r.tape.backward(loss, s.parameters.size())};
}

const Mat kTargetRows = {{0.0, 0.0, 0.0}, {0.4, -0.3, 0.9}, {1.2, 0.1, -0.7}};

GraphTemporalFrame objective_frame() {
    GraphTemporalFrame frame;
    // Uneven weights, one zero weight and one imputed flag make the loss depend on how each entry
    // is weighted.
    frame.target_weights = Mat{{1, 1, 1}, {0.5, 2.0, 1.0}, {1.5, 0.0, 0.7}};
    frame.imputed_mask =
        std::vector<std::vector<bool>>{{false, false, false}, {false, false, true}, {false, false, false}};
    return frame;
}

TEST(LsttnShortBranch, OriginObjectiveGradientMatchesCentralDifferences) {
    TrainableGraphTransformerState s = branch_state(4);
    const GraphTemporalFrame frame = objective_frame();
    OriginTargets targets{&kTargetRows, &frame, 1, s.horizons, s.nodes, s.target_scale};
    const ObjectiveRun run = objective(s, targets);
    ASSERT_GT(run.loss, 0.0);
    const ParameterLayout layout = s.layout();
    std::vector<bool> reached(s.parameters.size(), false);
    // reached marks the four blocks that this loss depends on.
    for (std::size_t block : {kShortWavenet, kShortRowEmbedding, kShortColumnEmbedding, kDirectHead})
        for (std::uint64_t i = layout.start(block); i < layout.end(block); ++i)
            reached[i] = true;
    const std::size_t moving = expect_central_differences(s.parameters, run.gradient, reached,
                                                          [&] { return objective(s, targets).loss; });
    EXPECT_GT(moving, 400u); // of the 564 reached parameters
}

TEST(LsttnShortBranch, GraphOnlyObjectiveTapeOnTheMetalDeviceMatchesTheCpuLoss) {
    const TrainableGraphTransformerState s = branch_state(4);
    const GraphTemporalFrame frame = objective_frame();
    const OriginTargets targets{&kTargetRows, &frame, 1, s.horizons, s.nodes, s.target_scale};
    // Both runs record the same operations; equal tape sizes and equal loss ids show the numbering
    // matches, so loss indexes the exported graph.
    Recorded values, structure(true);
    const NodeId loss64 = record_objective(values, s, targets);
    const NodeId loss = record_objective(structure, s, targets);
    ASSERT_EQ(structure.tape.size(), values.tape.size());
    ASSERT_EQ(loss, loss64);
    // The graph-only tape holds no computed values, so its loss reads 0.
    EXPECT_EQ(structure.tape.value(loss), 0.0);
    const accelerator::BackendSelection metal = accelerator::select_backend("metal");
    // The test needs the Metal backend to be selectable.
    ASSERT_EQ(metal.selected, "metal");
    const ScalarGraph g = export_scalar_graph(structure.tape);
    const std::vector<float> evaluated =
        accelerator::evaluate_scalar_graph(metal, g.values, g.opcodes, g.lhs, g.rhs);
    const double expected = values.tape.value(loss64);
    // The device result is a float, hence a relative tolerance of 1e-4 against the double loss.
    EXPECT_NEAR(evaluated.at(loss), expected, 1e-4 * expected);
}

TEST(LsttnShortBranch, ForwardContextSuppliesTheThreeGraphVersions) {
    const TrainableGraphTransformerState s = branch_state(4);
    // CSR edges: node 0 to 1 (0.6) and to 2 (0.4), node 1 to 2 (1.0), node 2 none.
    const CsrAdjacency graph = CsrAdjacency::make({0, 2, 3, 3}, {1, 2, 2}, {0.6, 0.4, 1.0}, 3);
    ForwardPassInputs inputs;
    inputs.profile = PaperGraphTransformerProfile::LongShortFusion;
    inputs.rows = kWindow;
    inputs.row_count = kWindow.size();
    inputs.adjacency = &graph;
    inputs.origin = 7;
    Tape tape;
    ForwardContext c{s, inputs, tape, s.layout()};
    c.nodes = 3;
    c.hidden = 2;
    c.steps = kWindow.size();
    c.p = tape.parameters(s.parameters, 0);
    // The reverse graph is the transposed, row-normalized adjacency normalized again, and its
    // pattern must equal the test graphs' backward graph for the reference to apply.
    c.reverse = graph.transposed_row_normalized(3).row_normalized();
    ThreeNodeGraphs expected_graphs;
    c.candidate_offsets = expected_graphs.adaptive.offsets;
    c.candidate_targets = expected_graphs.adaptive.targets;
    c.window = tape.constants(kWindow);
    c.edge_constants = tape.constants(graph.data);
    c.reverse_constants = tape.constants(c.reverse.data);
    EXPECT_EQ(c.reverse.indptr, expected_graphs.backward.offsets);
    EXPECT_EQ(c.reverse.indices, expected_graphs.backward.targets);
    const RowList rows = short_term_branch(c);
    // No time features are supplied through the context, so the reference uses computed ones from
    // origin 7.
    const Mat expected = reference_branch(s, kWindow, nullptr, 7);
    const Mat got = values_of(tape, rows);
    for (std::size_t n = 0; n < 3; ++n)
        for (std::size_t k = 0; k < 2; ++k)
            EXPECT_NEAR(got[n][k], expected[n][k], 1e-12);
}

} // namespace
} // namespace zandrel::st

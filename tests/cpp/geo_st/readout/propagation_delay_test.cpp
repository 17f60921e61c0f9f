/*
 * Tests the delayed graph signal and the delay-aware graph transformer built on it. For a step t,
 * the signal gives each node the weighted sum of its sources' values, each read from the row its
 * edge's delay points at, divided by the node's total absolute in-weight unless that total is
 * below 1e-12. The tests trace this by hand on three nodes, then compare a large graph run on the
 * accelerator with the CPU, and rebuild the fitted coefficients from normal equations to show they
 * come out identical under any thread count. They end with delay validation, delay resolution and
 * the delay sensitivity summary.
 */
#include "geo_st/readout/propagation_delay.h"

#include <cmath>
#include <random>
#include <vector>

#include "../support.h"
#include "geo_st/frame/dense_ops.h"
#include "geo_st/frame/graph_temporal_frame.h"
#include "geo_st/readout/readout_forecasters.h"

#include <tbb/global_control.h>

namespace zandrel::st {
namespace {

using testing::error_text;
using D = std::vector<double>;

// Small inputs stay on the CPU even under the accelerator selection, so kMetal only changes
// results for large graphs.
const ComputeBackendSelection kCpu{"cpu", "cpu", {"cpu"}};
const ComputeBackendSelection kMetal{"metal", "metal", {"cpu", "metal"}};
// Every validation message begins with this prefix.
const std::string kPrefix = "invalid graph temporal frame: ";

// Three nodes: 0 -> 1 (weight 2, delay 1), 2 -> 1 (weight -1, delay 2), 1 -> 0 (weight 1e-13, delay 1); node
// 2 has no in-edge.
const std::vector<Edge> kEdges = {{0, 1}, {2, 1}, {1, 0}};
// The last weight is below the 1e-12 floor, so node 0 shows the unnormalised branch.
const D kWeights = {2.0, -1.0, 1e-13};
const std::vector<std::uint64_t> kDelays = {1, 2, 1};
// Each row is one time step and each column a node.
const Rows kRows = {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}, {7.0, 8.0, 9.0}};

// Node 1's weights sum in absolute value to 2 + 1 = 3, which is the divisor.
TEST(PropagationDelay, SignalOfEachDelayReadsItsOwnRow) {
    // t = 1 predicts row 2: delay 1 reads row 1, delay 2 reads row 0. Node 1: (2 * 4 - 1 * 3) / 3. Node 0's
    // weight sum is below 1e-12, so its sum stays unnormalised; node 2 has none.
    const D at1 = delayed_graph_signal(kRows, kEdges, kWeights, kDelays, 1, kCpu);
    EXPECT_EQ(at1, (D{5.0 * 1e-13, 5.0 / 3.0, 0.0}));
    // t = 0: the delay-2 edge reaches before row 0 and reads row 0.
    const D at0 = delayed_graph_signal(kRows, kEdges, kWeights, kDelays, 0, kCpu);
    // At t = 0 the delay-1 edges read row 0, and the delay-2 edge, which would fall before the
    // history, is held at row 0 as well.
    EXPECT_EQ(at0, (D{2.0 * 1e-13, (2.0 * 1.0 - 3.0) / 3.0, 0.0}));
    // A small graph stays on the CPU whatever the selection.
    EXPECT_EQ(delayed_graph_signal(kRows, kEdges, kWeights, kDelays, 1, kMetal), at1);
}

// The signal checks node indices, equal lengths, the step and row widths, each with its own
// message.
TEST(PropagationDelay, SignalRefusesWhatItCannotRead) {
    EXPECT_EQ(error_text([] {
                  delayed_graph_signal(kRows, std::vector<Edge>{{0, 3}}, D{1.0},
                                       std::vector<std::uint64_t>{1}, 1, kCpu);
              }),
              kPrefix + "stored edges must name nodes of the history");
    EXPECT_EQ(error_text([] { delayed_graph_signal(kRows, kEdges, D{1.0}, kDelays, 1, kCpu); }),
              kPrefix + "edges, edge weights and delays must have the same length");
    EXPECT_EQ(error_text([] { delayed_graph_signal(kRows, kEdges, kWeights, kDelays, 3, kCpu); }),
              kPrefix + "signal step must name a row of the history");
    Rows ragged = kRows;
    ragged[2].pop_back();
    EXPECT_EQ(error_text([&] { delayed_graph_signal(ragged, kEdges, kWeights, kDelays, 1, kCpu); }),
              kPrefix + "stored history rows must all have the same width");
}

// A graph as three parallel arrays, one entry per edge.
struct Graph {
    std::vector<Edge> edges;
    D weights;
    std::vector<std::uint64_t> delays;
};

// Every node fed by every node (n * n edges), delays 1..3; node `faint`'s in-weights sum below 1e-12.
Graph complete_graph(std::uint64_t n, std::uint64_t faint) {
    // The fixed seed makes the weights the same on every run, so the CPU and accelerator
    // comparisons are repeatable.
    Graph g;
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> weight(-1.0, 1.0);
    for (std::uint64_t s = 0; s < n; ++s)
        for (std::uint64_t t = 0; t < n; ++t) {
            g.edges.emplace_back(s, t);
            // The faint node has 128 in-edges of 1e-16 each, about 1.3e-14 in total, well under
            // the 1e-12 floor.
            g.weights.push_back(t == faint ? 1e-16 : weight(random));
            // Delays cycle through 1, 2 and 3 as the source and target change.
            g.delays.push_back(1 + (s + 2 * t) % 3);
        }
    return g;
}

// Standard normal rows from a fixed seed.
Rows random_rows(std::uint64_t rows, std::uint64_t n, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Rows out(rows, D(n));
    for (auto& row : out)
        for (auto& v : row)
            v = normal(random);
    return out;
}

// 128 * 128 = 16384 edges send the sum to the accelerator, whose single-precision result must stay
// within 1e-5 relative of the CPU.
TEST(PropagationDelay, LargeGraphsOnAnAcceleratorAgreeInSinglePrecision) {
    const Rows rows = random_rows(5, 128, 2);
    const Graph large = complete_graph(128, 5); // 16384 edges
    const D cpu = delayed_graph_signal(rows, large.edges, large.weights, large.delays, 3, kCpu);
    const D device = delayed_graph_signal(rows, large.edges, large.weights, large.delays, 3, kMetal);
    ASSERT_EQ(device.size(), cpu.size());
    for (std::size_t g = 0; g < cpu.size(); ++g)
        if (g != 5) {
            EXPECT_NEAR(device[g], cpu[g], 1e-5 * (1.0 + std::abs(cpu[g])));
        }
    // The results must differ somewhere, which proves the accelerator path actually ran.
    EXPECT_NE(device, cpu);
    // The faint node keeps its unnormalised sum on the CPU and gets nothing from the sparse kernels.
    EXPECT_NE(cpu[5], 0.0);
    EXPECT_LT(std::abs(cpu[5]), 1e-13);
    // The accelerator path leaves the faint node at exactly 0 instead of its unnormalised sum.
    EXPECT_EQ(device[5], 0.0);

    // Dropping one edge leaves 16383, below the offload size, so the accelerator selection must
    // return the CPU result exactly.
    Graph below = large;
    below.edges.pop_back();
    below.weights.pop_back();
    below.delays.pop_back();
    EXPECT_EQ(delayed_graph_signal(rows, below.edges, below.weights, below.delays, 3, kMetal),
              delayed_graph_signal(rows, below.edges, below.weights, below.delays, 3, kCpu));
}

// 600 nodes (several node blocks) over 300 steps (more than one block of steps), up to three in-edges each.
GraphTemporalFrame blocked_frame(std::vector<std::uint64_t>& delays) {
    const std::uint64_t n = 600, steps = 300;
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> indptr{0}, indices;
    D data;
    for (std::uint64_t r = 0; r < n; ++r) {
        // Each node gets 0 to 3 edges, with random targets and weights between -1 and 2.
        const std::uint64_t count = random() % 4;
        for (std::uint64_t k = 0; k < count; ++k) {
            indices.push_back(random() % n);
            data.push_back(std::uniform_real_distribution<double>(-1.0, 2.0)(random));
            delays.push_back(1 + random() % 4);
        }
        indptr.push_back(indices.size());
    }
    std::vector<std::string> ids(n);
    for (std::uint64_t i = 0; i < n; ++i)
        ids[i] = "n" + std::to_string(i);
    std::vector<std::int64_t> timestamps(steps);
    for (std::uint64_t t = 0; t < steps; ++t)
        timestamps[t] = static_cast<std::int64_t>(t);
    // Each step after the first mixes 0.7 of the previous row with 0.3 of fresh noise, plus 3,
    // giving the series some autocorrelation to fit.
    Rows target = random_rows(steps, n, 9);
    for (std::uint64_t t = 1; t < steps; ++t)
        for (std::uint64_t j = 0; j < n; ++j)
            target[t][j] = 3.0 + 0.7 * target[t - 1][j] + 0.3 * target[t][j];
    return GraphTemporalFrame::make(ids, timestamps, std::move(target), std::nullopt,
                                    CsrAdjacency::make(indptr, indices, data, n), 1, "H", std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// Rebuilds the fit as ridge-regularised normal equations over the features [1, z_t, v_t] with
// target z_{t+1}, and requires the fitted coefficients to match exactly under 1 and under 3
// threads.
TEST(PropagationDelay, FitSumsEveryStepAndNodeInTheirFixedOrder) {
    std::vector<std::uint64_t> delays;
    const GraphTemporalFrame frame = blocked_frame(delays);
    DelayAwareGraphConfig config;
    config.edge_delay_prior = delays;
    config.ridge = 0.3;
    config.backend = kCpu;

    // The plain form: one signal per step, every (step, node) term added in order.
    const Rows z = standardize_target(frame.target).z;
    // Edges are listed row by row in CSR order, so they line up with frame.adjacency.data and with
    // the delays.
    std::vector<Edge> edges;
    for (std::uint64_t r = 0; r < 600; ++r)
        for (std::uint64_t k = frame.adjacency.indptr[r]; k < frame.adjacency.indptr[r + 1]; ++k)
            edges.emplace_back(r, frame.adjacency.indices[k]);
    Rows a(3, D(3, 0.0));
    D b(3, 0.0);
    // Sums start at t = 3, where the longest delay of 4 reads row 0, and stop at the last step
    // that still has a next row.
    for (std::uint64_t t = 3; t + 1 < z.size(); ++t) {
        const D v = delayed_graph_signal(z, edges, frame.adjacency.data, delays, t, kCpu);
        for (std::size_t j = 0; j < v.size(); ++j) {
            const double x[3] = {1.0, z[t][j], v[j]};
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c)
                    a[r][c] += x[r] * x[c];
                b[r] += x[r] * z[t + 1][j];
            }
        }
    }
    // The ridge is added to the two slope terms but not to the intercept.
    a[1][1] += 0.3;
    a[2][2] += 0.3;
    const D expected = solve_linear_system(a, b);

    // Exact equality under both thread counts requires the fit to add its terms in a fixed order,
    // whatever the parallelism.
    for (int threads : {1, 3}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        DelayAwareGraphTransformer model = DelayAwareGraphTransformer::make(config);
        model.fit(frame);
        EXPECT_EQ(model.coefficients, expected) << threads << " threads";
        EXPECT_EQ(model.history, z);

        // The first forecast step: c0 + c1 u + c2 v as the affine scoring adds it, de-standardised and
        // rounded.
        const D v = delayed_graph_signal(z, model.edges, model.edge_weights, delays, z.size() - 1, kCpu);
        const Rows forecast = model.predict(2);
        for (std::size_t j = 0; j < v.size(); ++j) {
            // The terms are added in the same grouping as the model's scoring, so the rounded
            // results match bit for bit.
            const double score = (z.back()[j] * expected[1] + v[j] * expected[2]) + expected[0];
            const double y = score * model.target_scale + model.target_mean;
            // Forecasts are rounded to 12 decimal places after de-standardising.
            ASSERT_EQ(forecast[0][j], std::round(y * 1e12) / 1e12) << j;
        }
    }
}

// A ridge of -0.0 is accepted, and an unconfigured model holds no coefficients or history and a
// scale of 1.
TEST(PropagationDelay, SettingsAndDelays) {
    DelayAwareGraphConfig config;
    config.backend = kCpu;
    config.ridge = -0.0;
    const auto model = DelayAwareGraphTransformer::make(config);
    EXPECT_TRUE(model.coefficients.empty() && model.history.empty() && model.target_scale == 1.0);
    config.edge_delay_prior = {3, 0};
    EXPECT_EQ(error_text([&] { DelayAwareGraphTransformer::make(config); }),
              kPrefix + "edge_delay_prior values must be positive");
    // With no prior every edge gets delay 1; otherwise the prior must have one entry per edge.
    EXPECT_EQ(resolve_edge_delays({}, 3), (std::vector<std::uint64_t>{1, 1, 1}));
    EXPECT_EQ(resolve_edge_delays({4, 2}, 2), (std::vector<std::uint64_t>{4, 2}));
    EXPECT_EQ(error_text([] { resolve_edge_delays({4, 2}, 3); }),
              kPrefix + "edge_delay_prior must match edge count");
}

// Setting the config directly bypasses make's checks, so fit must reject the zero delay itself and
// leave the model unfitted.
TEST(PropagationDelay, AZeroDelayReadFromTextIsRefusedByFit) {
    DelayAwareGraphConfig config;
    config.backend = kCpu;
    config.edge_delay_prior = {1, 0, 1};
    DelayAwareGraphTransformer model;
    model.config = config; // as a reader leaves it, unchecked
    const GraphTemporalFrame frame = testing::chain_frame(testing::wave(8), 1);
    EXPECT_EQ(error_text([&] { model.fit(frame); }), kPrefix + "edge_delay_prior values must be positive");
    EXPECT_TRUE(model.coefficients.empty());
}

// The summary reports the third coefficient as the graph-signal coefficient, and the edge delays
// as (delay, count) pairs in ascending order of delay.
TEST(PropagationDelay, SensitivityCountsDelaysInAscendingOrder) {
    DelayAwareGraphConfig config;
    config.backend = kCpu;
    config.edge_delay_prior = {3, 1, 3, 2};
    DelayAwareGraphTransformer model = DelayAwareGraphTransformer::make(config);
    model.edges = {{0, 1}, {1, 0}, {0, 0}, {1, 1}};
    model.coefficients = {0.5, 0.25, -0.75};
    const EdgeDelaySensitivity s = model.edge_delay_sensitivity();
    EXPECT_EQ(s.graph_signal_coefficient, -0.75);
    // Delays {3, 1, 3, 2} count as one 1, one 2 and two 3s.
    EXPECT_EQ(s.delay_counts, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}, {2, 1}, {3, 2}}));
    EXPECT_EQ(edge_delay_sensitivity_to_json(s),
              R"({"graph_signal_coefficient":-0.75,"delay_counts":[[1,1],[2,1],[3,2]]})");
}

} // namespace
} // namespace zandrel::st

/*
 * Tests the row graph in compressed sparse row form, the Laplacian built on it, and the two uses
 * of that graph. Split regularization multiplies the graph energy by lambda. Leaf smoothing runs
 * Jacobi steps on node values. The graph can be built by make, which checks its lists, or from an
 * edge list, which drops zero weights and sorts the edges. Graphs read from JSON are not checked
 * until they are used. The tests also cover JSON reading in object and array form and the exact
 * error reasons.
 */
#include "core/booster/fit/graph_regularization.h"

#include "../data_test_support.h"
#include "json/error.h"
#include "json/record.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zandrel::core {
namespace {

using testing::core_error_text;
using U = std::vector<std::uint64_t>;
using V = std::vector<double>;
using Edge = std::tuple<std::uint64_t, std::uint64_t, double>;

// Two nodes joined in both directions, each edge with weight w.
CsrGraph two_way(double w) {
    return CsrGraph::make(2, {0, 1, 2}, {1, 0}, {w, w});
}

// Each case is built so that every check before the one named passes. For example, "decreasing"
// has the right length and endpoints, and only the middle entry drops. This shows the order in
// which the checks are made.
TEST(CsrGraph, ConstructionChecksInOrder) {
    struct Case {
        const char* label;
        std::uint64_t n;
        U indptr, indices;
        V weights;
        const char* expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"no nodes", 0, {0}, {}, {}, "graph must contain at least one node"},
        {"short indptr", 3, {0, 1, 2}, {1, 0}, {1, 1}, "CSR indptr length must equal node_count + 1"},
        {"indptr end", 2, {0, 1, 1}, {1, 0}, {1, 1}, "CSR indptr must start at 0 and end at edge count"},
        {"weights length", 2, {0, 1, 2}, {1, 0}, {1}, "CSR indices and weights must have the same length"},
        {"decreasing", 3, {0, 2, 1, 2}, {1, 0}, {1, 1}, "CSR indptr must be non-decreasing"},
        {"index range", 3, {0, 1, 2, 2}, {3, 0}, {1, 1}, "CSR edge index out of node range"},
        {"negative weight", 2, {0, 1, 2}, {1, 0}, {-1, 1}, "CSR weights must be finite and non-negative"},
        {"infinite weight", 2, {0, 1, 2}, {1, 0}, {inf, 1}, "CSR weights must be finite and non-negative"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core_error_text([&] { CsrGraph::make(c.n, c.indptr, c.indices, c.weights); }),
                  std::string("invalid input: ") + c.expected)
            << c.label;
    // -0.0 is not below zero, so it counts as a non-negative weight.
    EXPECT_NO_THROW(CsrGraph::make(2, {0, 1, 2}, {1, 0}, {-0.0, 1}));
}

TEST(CsrGraph, FromEdgesDropsZeroWeightsAndSortsStably) {
    // The zero-weight edge is dropped, leaving one edge in each direction.
    const std::vector<Edge> edges = {{0, 1, 2.0}, {0, 1, 0.0}, {1, 0, 2.0}};
    const CsrGraph g = CsrGraph::from_edges(2, edges);
    EXPECT_EQ(g.indptr, (U{0, 1, 2}));
    EXPECT_EQ(g.indices, (U{1, 0}));
    EXPECT_EQ(g.weights, (V{2, 2}));

    const std::vector<Edge> unsorted = {{0, 2, 1.0}, {0, 1, 5.0}, {0, 2, 3.0}};
    const CsrGraph h = CsrGraph::from_edges(3, unsorted);
    // Edges are ordered by target within a source. The two edges to node 2 keep their input order,
    // with weights 1 then 3.
    EXPECT_EQ(h.indices, (U{1, 2, 2}));
    EXPECT_EQ(h.weights, (V{5, 1, 3}));
    EXPECT_EQ(h.neighbors(0), (std::vector<std::pair<std::uint64_t, double>>{{1, 5}, {2, 1}, {2, 3}}));

    // Target 2 does not exist in a two-node graph.
    const std::vector<Edge> bad = {{0, 2, 1.0}};
    EXPECT_EQ(core_error_text([&] { CsrGraph::from_edges(2, bad); }),
              "invalid input: graph edges must reference valid nodes with finite non-negative weights");
    EXPECT_EQ(core_error_text([&] { CsrGraph::from_edges(0, {}); }),
              "invalid input: graph must contain at least one node");
    EXPECT_EQ(core_error_text([&] { h.neighbors(3); }), "invalid input: node index out of graph range");
}

TEST(GraphSplitRegularization, PenaltyIsLambdaTimesEnergy) {
    const V values = {0, 1};
    // Each of the two directed entries adds 2 * (1 - 0)^2, and the energy is half their sum.
    EXPECT_DOUBLE_EQ(GraphLaplacian::of(two_way(2)).energy(values), 2.0); // 0.5 * (2 + 2)
    EXPECT_DOUBLE_EQ((GraphSplitRegularization{two_way(2), 0.5}.penalty(values)), 1.0);
    EXPECT_DOUBLE_EQ((GraphSplitRegularization{two_way(2), 0.0}.penalty(values)), 0.0);

    const V three = {0, 1, 2};
    const V bad = {0, std::nan("")};
    // Three values against a two-node graph is a count mismatch.
    EXPECT_EQ(core_error_text([&] {
                  GraphSplitRegularization{two_way(1), 1.0}.penalty(three);
              }),
              "invalid input: graph split regularization node_count 2 must match training row count 3");
    EXPECT_EQ(core_error_text([&] {
                  GraphSplitRegularization{two_way(1), -1.0}.penalty(values);
              }),
              "invalid input: graph split regularization lambda must be finite and non-negative");
    EXPECT_EQ(core_error_text([&] {
                  GraphSplitRegularization{two_way(1), 1.0}.penalty(bad);
              }),
              "invalid input: graph values must be finite");
    // A graph read from a document is not checked on reading; walking it must not run off its lists.
    const CsrGraph broken{2, {0, 1, 2}, {5, 0}, {1, 1}};
    // The braced graph skips make's checks. penalty checks index 5 as it walks the edges and
    // reports the same message that make would.
    EXPECT_EQ(core_error_text([&] {
                  GraphSplitRegularization{broken, 1.0}.penalty(values);
              }),
              "invalid input: CSR edge index out of node range");
}

TEST(GraphLeafSmoothing, JacobiStepsUseTheInputValues) {
    const GraphLaplacian lap = GraphLaplacian::of(two_way(1));
    const V y = {0, 2};
    // Each step computes x_i = (lambda * sum of w * x_j + y_i) / (1 + lambda * degree_i), using
    // the previous step's neighbour values and always the original y. Step one gives (1*2 + 0)/2 =
    // 1 for both nodes.
    EXPECT_EQ(smooth_graph_values(1.0, 1, y, lap, "cpu"), (V{1, 1}));
    // Second step: x = [(1*1 + 0)/2, (1*1 + 2)/2].
    EXPECT_EQ(smooth_graph_values(1.0, 2, y, lap, "cpu"), (V{0.5, 1.5}));
    // Lambda 0, or zero iterations, returns the input unchanged.
    EXPECT_EQ(smooth_graph_values(0.0, 5, y, lap, "cpu"), y);
    EXPECT_EQ(smooth_graph_values(1.0, 0, y, lap, "cpu"), y);

    // Node 2 has no edges and keeps its value.
    const GraphLaplacian isolated = GraphLaplacian::of(CsrGraph::make(3, {0, 1, 2, 2}, {1, 0}, {1, 1}));
    // Node 2 has degree 0, so its step is (0 + 7) / 1 = 7.
    EXPECT_EQ(smooth_graph_values(1.0, 1, V{0, 2, 7}, isolated, "cpu"), (V{1, 1, 7}));

    // One value for a two-node graph is rejected before any step runs.
    EXPECT_EQ(core_error_text([&] { smooth_graph_values(1.0, 1, V{1}, lap, "cpu"); }),
              "invalid input: graph value count must match node_count");
    EXPECT_EQ(core_error_text([&] { smooth_graph_values(-1.0, 1, y, lap, "cpu"); }),
              "invalid input: graph smoothing lambda must be finite and non-negative");
    EXPECT_EQ(core_error_text([&] { GraphLeafSmoothing::make(two_way(1), 1, std::nan("")); }),
              "invalid input: graph leaf smoothing lambda must be finite and non-negative");
    EXPECT_EQ(core_error_text([&] { GraphLeafSmoothing::make(two_way(1), 1, 1.0).validate(3); }),
              "invalid input: graph leaf smoothing node_count 2 must match training row count 3");
}

TEST(GraphLeafSmoothing, AcceleratedPathAgreesWithTheCpuInSinglePrecision) {
    // A ring of 4096 nodes, both directions: 8192 edges x 2 iterations reaches the accelerator threshold.
    const std::uint64_t n = 4096;
    std::vector<Edge> edges;
    for (std::uint64_t i = 0; i < n; ++i) {
        edges.emplace_back(i, (i + 1) % n, 1.0);
        edges.emplace_back((i + 1) % n, i, 1.0);
    }
    // from_edges turns the ring into a graph where every node has degree 2.
    const GraphLaplacian lap = GraphLaplacian::of(CsrGraph::from_edges(n, edges));
    V y(n);
    for (std::uint64_t i = 0; i < n; ++i)
        y[i] = static_cast<double>(i % 7);
    const V cpu = smooth_graph_values(0.5, 2, y, lap, "cpu");
    // The same call with the backend name "metal" selects the accelerated path.
    const V metal = smooth_graph_values(0.5, 2, y, lap, "metal");
    ASSERT_EQ(metal.size(), n);
    // Node 3 by hand: neighbours 2 and 4, degree 2. x1 = (0.5*6 + 3)/2 = 3 for every node i%7 in 1..5.
    EXPECT_DOUBLE_EQ(cpu[3], 3.0);
    // The accelerated path works in single precision, so each node is compared within 1e-5 rather
    // than exactly.
    for (std::uint64_t i = 0; i < n; ++i)
        EXPECT_NEAR(metal[i], cpu[i], 1e-5) << i;
}

// Reading accepts a graph as an object or as a positional array [node_count, indptr, indices,
// weights]. Only JSON types are checked on reading. Writing emits every member, with weights as
// floating point numbers.
TEST(GraphRecordsJson, ReadTypesOnlyAndWriteEveryMember) {
    const auto g =
        json::read_text<CsrGraph>(R"({"node_count":2,"indptr":[0,1,2],"indices":[1,0],"weights":[1,1]})");
    EXPECT_EQ(g.weights, (V{1.0, 1.0}));
    EXPECT_EQ(json::write_text(g, json::Layout::Compact),
              R"({"node_count":2,"indptr":[0,1,2],"indices":[1,0],"weights":[1.0,1.0]})");
    // Inconsistent lists read: the checks belong to construction.
    EXPECT_NO_THROW(json::read_text<CsrGraph>(R"({"node_count":3,"indptr":[0],"indices":[9],"weights":[]})"));

    const auto smoothing = json::read_text<GraphLeafSmoothing>(
        R"([{"node_count":1,"indptr":[0,0],"indices":[],"weights":[]}, 0.5, 0])");
    EXPECT_EQ(smoothing.iterations, 0u);
    EXPECT_DOUBLE_EQ(smoothing.lambda, 0.5);
    const auto split =
        json::read_text<GraphSplitRegularization>(R"({"lambda":2,"graph":[1,[0,0],[],[]],"note":[1]})");
    EXPECT_DOUBLE_EQ(split.lambda, 2.0);
    EXPECT_EQ(split.graph.node_count, 1u);
    // A pretty-printed write reads back equal to the original.
    EXPECT_EQ(json::read_text<GraphLeafSmoothing>(json::write_text(smoothing, json::Layout::Pretty)),
              smoothing);

    struct Case {
        const char* text;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {R"({})", "missing field `node_count`"},
        {R"({"node_count":3.0,"indptr":[],"indices":[],"weights":[]})",
         "invalid type: floating point `3.0`, expected usize"},
        {R"({"node_count":-1,"indptr":[],"indices":[],"weights":[]})",
         "invalid value: integer `-1`, expected usize"},
        {R"([1,[0],[]])", "invalid length 3, expected struct CsrGraph with 4 elements"},
        {R"([1,[0],[],[],5])", "trailing characters"},
        {R"({"node_count":1,"node_count":1})", "duplicate field `node_count`"},
        {R"({"node_count":1,"indptr":3,"indices":[],"weights":[]})",
         "invalid type: integer `3`, expected a sequence"},
    };
    for (const auto& c : cases) {
        // Starting from "<no error>" means a text that reads without failing shows up plainly in
        // the failure message.
        std::string got = "<no error>";
        try {
            json::read_text<CsrGraph>(c.text);
        } catch (const json::ReadError& e) {
            got = e.reason();
        }
        EXPECT_EQ(got, c.expected) << c.text;
    }
    std::string got;
    try {
        json::read_text<GraphLeafSmoothing>(R"({"graph":[1,[0,0],[],[]],"lambda":1})");
    } catch (const json::ReadError& e) {
        got = e.reason();
    }
    // Leaf smoothing requires the iterations member; there is no default for it.
    EXPECT_EQ(got, "missing field `iterations`");
    // got still holds the previous reason here. If this read did not throw, the old text would
    // fail the check below.
    try {
        json::read_text<GraphSplitRegularization>(R"({"graph":[1,[0,0],[],[]],"lambda":"x"})");
    } catch (const json::ReadError& e) {
        got = e.reason();
    }
    // A string where a number is expected is reported with the expected type, f64.
    EXPECT_EQ(got, "invalid type: string \"x\", expected f64");
}

} // namespace
} // namespace zandrel::core

/*
 * Checks how heterogeneous graphs are built and validated: HeteroGraph::create turns (source,
 * target, relation) edges into per-node, per-relation neighbor lists and refuses bad sizes or ids,
 * build_relation_graph caps those lists for a HinSageGraph, and further tests pin an
 * edge-against-triple refusal, two directional features and the escaping done by quoted_literal.
 * Refusals are compared as the text that error_text returns for the thrown NeuralError.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support.h"
#include "base/quoted.h"
#include "neural/graph/graph_features.h"
#include "neural/graph/hetero_graphsage.h"
#include "neural/graph/hinsage.h"

namespace zandrel::neural {
namespace {

using testing::error_text;

std::vector<std::uint64_t> ids(std::span<const std::uint64_t> list) {
    return {list.begin(), list.end()};
}

TEST(HeteroGraph, ListsAreSortedAndDeduplicatedPerNodeAndRelation) {
    // The edge {0, 1, 0} appears twice: the lists keep its target once, but edges keeps all four
    // inputs.
    const HeteroGraph g = HeteroGraph::create(3, 2, {{0, 1, 0}, {0, 1, 0}, {0, 2, 1}, {2, 0, 1}});
    using L = std::vector<std::uint64_t>;
    // Indexed as expected[node][relation]; node 1 sends nothing, so both of its lists are empty.
    const std::vector<std::vector<L>> expected = {{{1}, {2}}, {{}, {}}, {{}, {0}}};
    for (std::size_t v = 0; v < 3; ++v)
        for (std::size_t r = 0; r < 2; ++r)
            EXPECT_EQ(ids(g.relation_neighbors.list(v, r)), expected[v][r]) << v << "," << r;
    EXPECT_EQ(g.edges.size(), 4u);
}

TEST(HeteroGraph, RefusalsNameTheFirstBadEdge) {
    struct Case {
        std::uint64_t nodes, relations;
        std::vector<HeteroTypedEdge> edges;
        std::string message;
    };
    // Counts are checked first, then each edge in turn: source 7 is named before target 9, and the
    // first edge's bad relation wins over the second edge's bad node.
    const std::vector<Case> cases = {
        {0, 2, {}, "invalid argument: node_count must be positive for a heterogeneous graph"},
        {3, 0, {}, "invalid argument: relation_count must be positive for a heterogeneous graph"},
        {3, 2, {{0, 5, 0}}, "invalid argument: node id 5 exceeds graph size 3"},
        {3, 2, {{7, 9, 0}}, "invalid argument: node id 7 exceeds graph size 3"},
        {3, 2, {{0, 1, 2}, {0, 9, 0}}, "invalid argument: relation id 2 exceeds relation count 2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_text([&] { HeteroGraph::create(c.nodes, c.relations, c.edges); }), c.message);
}

TEST(HinSage, CapsKeepTheSmallestDistinctTargets) {
    // Node 0 sends relation 0 to 5, 1, 3, 1 and relation 1 to 4, 2.
    const HinSageGraph g =
        HinSageGraph::create({0, 0, 0, 0, 0, 0}, 1, 2, {{0, 0, 0}, {0, 1, 0}},
                             {{0, 5, 0}, {0, 1, 0}, {0, 3, 0}, {0, 1, 0}, {0, 4, 1}, {0, 2, 1}});
    // A cap of 2 keeps 1 and 3, the smallest of the distinct targets 1, 3, 5; a cap of 0 leaves
    // both targets of relation 1.
    const HeteroGraph capped = build_relation_graph(g, {2, 0});
    EXPECT_EQ(ids(capped.relation_neighbors.list(0, 0)), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(ids(capped.relation_neighbors.list(0, 1)), (std::vector<std::uint64_t>{2, 4}));
    ASSERT_EQ(capped.edges.size(), 4u); // one edge per kept target, in node, relation, target order
    EXPECT_EQ(capped.edges[0].target, 1u);
    EXPECT_EQ(capped.edges[3].target, 4u);
    // Without caps all six input edges come back, the repeated 0 -> 1 included.
    EXPECT_EQ(build_relation_graph(g, {}).edges.size(), 6u);
    EXPECT_EQ(error_text([&] { build_relation_graph(g, {1}); }),
              "invalid argument: neighbor_samples must be empty or have one entry per relation");
}

TEST(HinSage, AnEdgeAgainstItsTripleIsPrinted) {
    EXPECT_EQ(error_text([] {
                  HinSageGraph::create({0, 0}, 2, 1, {{0, 0, 1}}, {{0, 1, 0}});
              }),
              "invalid argument: edge HeteroTypedEdge { source: 0, target: 1, relation: 0 } does not match "
              "relation type triple (0, 0, 1)");
    EXPECT_EQ(error_text([] {
                  HinSageEncoder::create(hinsage_defaults(), 4, 2, {{0, 1, 1}});
              }),
              "invalid argument: edge_type_triples relation ids must be zero-based and ordered");
}

TEST(DirectionalFeatures, DriftOfTwoOpposedFlows) {
    FloatRows rows = testing::rows({{1.0f, 0.0f}, {0.0f, 1.0f}});
    const DirectionalFeatures f = compute_directional_features(
        2, {{0, 1}, {1, 0}}, rows, std::vector<float>{1.0f, 3.0f}, std::vector<float>{10.0f, 4.0f}, "g",
        {"g_directed_temporal_drift", "g_source_outbound_strength"}, std::string("cpu"));
    EXPECT_EQ(f.names, (std::vector<std::string>{"g_directed_temporal_drift", "g_source_outbound_strength"}));
    // The opposed flows give drifts of equal size and opposite sign.
    EXPECT_EQ(f.rows.row(0)[0], 6.0f);
    EXPECT_EQ(f.rows.row(1)[0], -6.0f);
    EXPECT_EQ(f.rows.row(0)[1], 1.0f);
    EXPECT_EQ(f.rows.row(1)[1], 3.0f);
}

TEST(QuotedLiteral, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(quoted_literal("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\u{1}\\u{7f}\"");
    EXPECT_EQ(quoted_literal(""), "\"\"");
}

} // namespace
} // namespace zandrel::neural

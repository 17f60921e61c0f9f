/*
 * Wraps the relation-aware GraphSAGE encoder for graphs whose nodes carry types and whose
 * relations are declared as (source type, relation, target type) triples. HinSageGraph::create
 * checks every edge against its relation's triple. build_relation_graph turns the typed edges into
 * the inner HeteroGraph and can cap each (node, relation) neighbour list. HinSageEncoder checks
 * that a graph's counts and triples match its own, then passes the capped graph to the inner
 * encoder for fit or encode_graph. Both calls use the same config.neighbor_samples, so training
 * and encoding see the same capped lists. Encoders round-trip through a JSON artifact, and
 * link_embeddings builds pair features from finished embedding rows.
 */
#include "neural/graph/hinsage.h"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/allocation.h"
#include "base/interrupt.h"
#include "neural/error.h"
#include "neural/graph/graphsage_internal.h"

namespace zandrel::neural {

namespace {

std::string node_out_of_range(std::uint64_t id, std::uint64_t node_count) {
    return "node id " + std::to_string(id) + " exceeds graph size " + std::to_string(node_count);
}

std::string relation_out_of_range(std::uint64_t id, std::uint64_t relation_count) {
    return "relation id " + std::to_string(id) + " exceeds relation count " + std::to_string(relation_count);
}

// Checks source, then target, then relation, so an edge with several bad fields reports only the
// first one.
void check_endpoints(const HeteroTypedEdge& e, std::uint64_t node_count, std::uint64_t relation_count) {
    if (e.source >= node_count) throw invalid_argument(node_out_of_range(e.source, node_count));
    if (e.target >= node_count) throw invalid_argument(node_out_of_range(e.target, node_count));
    if (e.relation >= relation_count)
        throw invalid_argument(relation_out_of_range(e.relation, relation_count));
}

// Copies every shared setting except neighbor_samples, which the inner config lacks; caps are
// applied by build_relation_graph before the inner encoder sees any edge.
HeteroGraphSageConfig inner_config(const HinSageConfig& config) {
    HeteroGraphSageConfig inner;
    inner.hidden_dims = config.hidden_dims;
    inner.epochs = config.epochs;
    inner.learning_rate = config.learning_rate;
    inner.negative_samples = config.negative_samples;
    inner.seed = config.seed;
    inner.l2_regularization = config.l2_regularization;
    inner.backend = config.backend;
    return inner;
}

} // namespace

// One hidden layer of width 16; neighbor_samples stays empty, so no relation is capped by default.
HinSageConfig hinsage_defaults() {
    HinSageConfig config;
    config.hidden_dims = {16};
    config.epochs = 20;
    config.learning_rate = 0.05f;
    config.negative_samples = 4;
    config.seed = kHinSageDefaultSeed;
    config.l2_regularization = 1e-5f;
    return config;
}

HinSageGraph HinSageGraph::create(std::vector<std::uint64_t> node_types, std::uint64_t node_type_count,
                                  std::uint64_t relation_count, std::vector<EdgeTypeTriple> edge_type_triples,
                                  std::vector<HeteroTypedEdge> edges) {
    if (node_types.empty()) throw invalid_argument("node_types must be non-empty for a HinSAGE graph");
    if (node_type_count == 0) throw invalid_argument("node_type_count must be positive for a HinSAGE graph");
    if (relation_count == 0) throw invalid_argument("relation_count must be positive for a hetero model");
    if (edge_type_triples.size() != relation_count)
        throw invalid_argument("edge_type_triples length must match relation_count");
    for (std::uint64_t type : node_types)
        if (type >= node_type_count)
            throw invalid_argument("node type id " + std::to_string(type) + " exceeds node_type_count " +
                                   std::to_string(node_type_count));
    // Checks only that each triple's ids are in range; the per-edge comparison below also requires
    // a used relation's triple to carry that relation's own id.
    for (const EdgeTypeTriple& triple : edge_type_triples) {
        if (triple[0] >= node_type_count || triple[2] >= node_type_count)
            throw invalid_argument("edge_type_triples contain out-of-range node type ids");
        if (triple[1] >= relation_count)
            throw invalid_argument(relation_out_of_range(triple[1], relation_count));
    }
    // The node count is not passed in; it is the length of node_types, so every node needs exactly
    // one type.
    const std::uint64_t node_count = node_types.size();
    for (const HeteroTypedEdge& e : edges) {
        // Must run before the triple lookup and the node_types indexing below, which use
        // e.relation, e.source and e.target as indices.
        check_endpoints(e, node_count, relation_count);
        const EdgeTypeTriple& triple = edge_type_triples[e.relation];
        // Example: node_types {2, 5} and edge 0 to 1 with relation 0 need edge_type_triples[0] to
        // equal {2, 0, 5}; {2, 0, 4} throws.
        if (triple != EdgeTypeTriple{node_types[e.source], e.relation, node_types[e.target]})
            throw invalid_argument("edge HeteroTypedEdge { source: " + std::to_string(e.source) +
                                   ", target: " + std::to_string(e.target) +
                                   ", relation: " + std::to_string(e.relation) +
                                   " } does not match relation type triple (" + std::to_string(triple[0]) +
                                   ", " + std::to_string(triple[1]) + ", " + std::to_string(triple[2]) + ")");
    }
    HinSageGraph graph;
    graph.node_types = std::move(node_types);
    graph.node_type_count = node_type_count;
    graph.relation_count = relation_count;
    graph.edge_type_triples = std::move(edge_type_triples);
    graph.edges = std::move(edges);
    graph.node_count = node_count;
    return graph;
}

HeteroGraph build_relation_graph(const HinSageGraph& graph,
                                 const std::vector<std::uint64_t>& neighbor_samples) {
    // With no caps, the typed edges go to the inner graph unchanged.
    if (neighbor_samples.empty())
        return HeteroGraph::create(graph.node_count, graph.relation_count, graph.edges);
    if (neighbor_samples.size() != graph.relation_count)
        throw invalid_argument("neighbor_samples must be empty or have one entry per relation");
    for (const HeteroTypedEdge& e : graph.edges)
        check_endpoints(e, graph.node_count, graph.relation_count);
    // The full lists, sorted and without repeats, then cut to their caps in node, relation, target order.
    const HeteroGraph full = HeteroGraph::create(graph.node_count, graph.relation_count, graph.edges);
    std::vector<HeteroTypedEdge> kept;
    InterruptBudget budget;
    for (std::size_t v = 0; v < graph.node_count; ++v) {
        for (std::size_t r = 0; r < graph.relation_count; ++r) {
            const auto list = full.relation_neighbors.list(v, r);
            const std::uint64_t cap = neighbor_samples[r];
            // A cap of 0 means no cap. For list {3, 7, 9}, cap 2 keeps 3 and 7, while caps 0 or 5
            // keep all three.
            const std::size_t keep =
                cap == 0 || cap >= list.size() ? list.size() : static_cast<std::size_t>(cap);
            // The +1 charges the budget even for empty lists, so a large graph with few edges
            // still reaches the interrupt check.
            budget.spend(4 * keep + 1);
            for (std::size_t i = 0; i < keep; ++i)
                kept.push_back({v, list[i], r});
        }
    }
    // The second create rebuilds the relation lists from only the kept edges.
    return HeteroGraph::create(graph.node_count, graph.relation_count, std::move(kept));
}

HinSageEncoder HinSageEncoder::create(HinSageConfig config, std::uint64_t input_dim,
                                      std::uint64_t node_type_count,
                                      std::vector<EdgeTypeTriple> edge_type_triples) {
    if (node_type_count == 0)
        throw invalid_argument("node_type_count must be positive for a HinSAGE encoder");
    if (edge_type_triples.empty())
        throw invalid_argument("edge_type_triples must be non-empty for a HinSAGE encoder");
    for (std::size_t i = 0; i < edge_type_triples.size(); ++i) {
        const EdgeTypeTriple& triple = edge_type_triples[i];
        // Relation ids must equal their index, so triple r describes relation r; for example,
        // {{0,1,1}, {1,0,0}} is rejected.
        if (triple[1] != i)
            throw invalid_argument("edge_type_triples relation ids must be zero-based and ordered");
        if (triple[0] >= node_type_count || triple[2] >= node_type_count)
            throw invalid_argument("edge_type_triples contain out-of-range node type ids");
    }
    validate_hidden_dims(config.hidden_dims);
    // Caps are checked here so that a bad length fails at construction and not at the first fit.
    if (!config.neighbor_samples.empty() && config.neighbor_samples.size() != edge_type_triples.size())
        throw invalid_argument("neighbor_samples must be empty or have one entry per relation");
    HinSageEncoder encoder;
    // The inner encoder is built before config is moved below, because inner_config reads from
    // config.
    encoder.inner = HeteroGraphSageEncoder::create(inner_config(config), input_dim, edge_type_triples.size());
    encoder.config = std::move(config);
    encoder.relation_count = edge_type_triples.size();
    encoder.edge_type_triples = std::move(edge_type_triples);
    encoder.node_type_count = node_type_count;
    return encoder;
}

// Only the type count, relation count and triples are compared; the graph's node count is free to
// differ from training.
void HinSageEncoder::check_graph(const HinSageGraph& graph) const {
    if (graph.node_type_count != node_type_count)
        throw invalid_argument("HinSAGE graph node_type_count does not match encoder");
    if (graph.relation_count != relation_count)
        throw invalid_argument("HinSAGE graph relation_count does not match encoder");
    if (graph.edge_type_triples != edge_type_triples)
        throw invalid_argument("HinSAGE graph edge_type_triples do not match encoder");
}

Matrix HinSageEncoder::fit(const HinSageGraph& graph, const FloatRows& features) {
    check_graph(graph);
    // The caps from config are used again here; encode_graph does the same, so both see
    // identically cut lists.
    return inner.fit(build_relation_graph(graph, config.neighbor_samples), features);
}

Matrix HinSageEncoder::encode_graph(const HinSageGraph& graph, const FloatRows& features) const {
    check_graph(graph);
    return inner.encode_graph(build_relation_graph(graph, config.neighbor_samples), features);
}

Matrix HinSageEncoder::link_embeddings(const FloatRows& rows,
                                       const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
    if (rows.size() == 0 || rows.width(0) == 0)
        throw invalid_argument("embeddings must be non-empty with positive width");
    // All widths must match row 0, since each output row is laid out with one dim.
    const std::uint64_t dim = rows.width(0);
    for (std::size_t r = 1; r < rows.size(); ++r)
        if (rows.width(r) != dim) throw invalid_argument("embedding rows must have consistent width");
    for (const auto& [s, t] : pairs) {
        if (s >= rows.size()) throw invalid_argument(node_out_of_range(s, rows.size()));
        if (t >= rows.size()) throw invalid_argument(node_out_of_range(t, rows.size()));
    }
    Matrix out;
    out.rows = pairs.size();
    // With dim 3, each output row has 12 columns: [0,3) row s, [3,6) row t, [6,9) absolute
    // difference, [9,12) elementwise product.
    out.cols = static_cast<std::size_t>(dim) * 4;
    // The element count is pairs × 4·dim, multiplied through the overflow-aware size helpers.
    out.values.resize(checked_size(pairs.size(), saturating_mul(dim, 4)));
    const std::size_t d = static_cast<std::size_t>(dim);
    const float* base = rows.values.data();
    // Each pair writes only its own output row, so blocks of 256 pairs run in parallel without
    // locking.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pairs.size(), 256),
                      [&](const tbb::blocked_range<std::size_t>& b) {
                          // Each block keeps its own budget, charging 4·d per pair for the four
                          // column groups.
                          InterruptBudget budget;
                          for (std::size_t p = b.begin(); p < b.end(); ++p) {
                              budget.spend(4 * d);
                              // Rows are packed into one flat array, and offsets gives each row's
                              // start, so a and c point straight at the two endpoint rows.
                              const float* a = base + rows.offsets[pairs[p].first];
                              const float* c = base + rows.offsets[pairs[p].second];
                              float* o = out.row(p);
                              for (std::size_t k = 0; k < d; ++k) {
                                  o[k] = a[k];
                                  o[d + k] = c[k];
                                  o[2 * d + k] = std::fabs(a[k] - c[k]);
                                  o[3 * d + k] = a[k] * c[k];
                              }
                          }
                      });
    return out;
}

GraphSageEncoderArtifact HinSageEncoder::to_artifact() const {
    GraphSageEncoderArtifact artifact;
    artifact.artifact_type = std::string(kGraphSageArtifactType);
    artifact.artifact_version = kGraphSageArtifactVersion;
    // The caps are stored both on their own and inside config; from_artifact restores them only
    // through config.
    artifact.model = HinSageEncoderArtifact{
        inner.input_dim,   inner.output_dim,        node_type_count, relation_count,
        edge_type_triples, config.neighbor_samples, config,          inner.to_model_artifact()};
    return artifact;
}

std::string HinSageEncoder::to_artifact_json() const {
    return graphsage_artifact_to_json(to_artifact());
}

HinSageEncoder HinSageEncoder::from_artifact(GraphSageEncoderArtifact artifact) {
    check_graph_encoder_envelope(artifact);
    // The envelope can hold other model kinds; anything other than a HinSAGE model throws here.
    auto* model = std::get_if<HinSageEncoderArtifact>(&artifact.model);
    if (model == nullptr) throw invalid_argument("artifact model kind is not hinsage");
    HinSageEncoder encoder;
    // The inner encoder is rebuilt from its own nested artifact, so the trained layers come back
    // without refitting.
    encoder.inner = HeteroGraphSageEncoder::from_model_artifact(std::move(model->inner));
    encoder.config = std::move(model->config);
    encoder.edge_type_triples = std::move(model->edge_type_triples);
    encoder.node_type_count = model->node_type_count;
    encoder.relation_count = model->relation_count;
    return encoder;
}

void HinSageEncoder::save_artifact_json(const std::string& path) const {
    write_artifact_text(path, to_artifact_json());
}

HinSageEncoder HinSageEncoder::load_artifact_json(const std::string& path) {
    return from_artifact(read_graphsage_artifact_file(path));
}

} // namespace zandrel::neural

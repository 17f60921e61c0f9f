/*
 * Builds two compact JSON reports for a fitted model. The parameter inventory hashes each shared
 * group and each local range of the trainable state. The edge diagnostics combine adjacency
 * weights with scores read from the day embeddings and the direct head. The inventory first
 * confirms that every shared group keeps its length with one more node. The edge report runs the
 * artifact and adjacency checks before indexing parameters by the layout.
 */
#include "geo_st/transformer/reports/graph_transformer_reports.h"

#include "base/interrupt.h"
#include "base/siphash.h"
#include "geo_st/frame/error.h"
#include "geo_st/transformer/model/graph_transformer_json.h"
#include "geo_st/transformer/model/parameter_blocks.h"
#include "json/record.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

namespace zandrel::st {

namespace {

// Matches the 10 × nodes size of the day row and column embedding blocks: node u's vector is the
// ten values starting at 10u.
constexpr std::uint64_t kEmbeddingWidth = 10;
// Lower bound for row sums, column sums and softmax totals. Written as !(x > kFloor), the test
// also replaces NaN.
constexpr double kFloor = 1e-12;

// SipHash-1-3 over each double's bit pattern, printed as 16 lowercase hex digits. Because it
// hashes bits rather than values, 0.0 and -0.0 hash differently.
std::string values_hash(std::span<const double> values) {
    SipHasher<1, 3> hasher;
    for (const double v : values)
        hasher.write_u64(std::bit_cast<std::uint64_t>(v));
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hasher.finish()));
    return text;
}

// Shape is the single length and byte_size counts 8 bytes per value. Both ownership fields get the
// same word, and only local rows are marked node-count-dependent.
ParameterInventoryRow inventory_row(std::string name, std::span<const double> values, bool local) {
    const std::string ownership = local ? "local" : "shared";
    return {std::move(name),
            {values.size()},
            8 * values.size(),
            ownership,
            ownership,
            values_hash(values),
            local};
}

// The values of [start, end), empty where the range leaves the parameters.
std::span<const double> slice(const std::vector<double>& values, std::uint64_t start, std::uint64_t end) {
    // A state holding fewer values than its layout gives empty slices here, so its rows report
    // length 0.
    if (start > end || end > values.size()) return {};
    return std::span<const double>(values).subspan(start, end - start);
}

} // namespace

const json::RecordDesc& json_record(const ParameterInventoryRow*) {
    using R = ParameterInventoryRow;
    static const json::RecordDesc desc = json::record("ParameterInventoryRow")
                                             .field<&R::name>("name")
                                             .field<&R::shape>("shape")
                                             .field<&R::byte_size>("byte_size")
                                             .field<&R::ownership>("ownership")
                                             .field<&R::optimizer_ownership>("optimizer_ownership")
                                             .field<&R::hash>("hash")
                                             .field<&R::node_count_dependent>("node_count_dependent");
    return desc;
}

const json::RecordDesc& json_record(const EdgeDiagnosticRow*) {
    using R = EdgeDiagnosticRow;
    static const json::RecordDesc desc =
        json::record("EdgeDiagnosticRow")
            .field<&R::source>("source")
            .field<&R::target>("target")
            .field<&R::structural_prior>("structural_prior")
            .field<&R::forward_diffusion>("forward_diffusion")
            .field<&R::backward_diffusion>("backward_diffusion")
            .field<&R::learned_adaptive_contribution>("learned_adaptive_contribution")
            .field<&R::normalized_attention>("normalized_attention")
            .field<&R::horizon_sensitivity>("horizon_sensitivity");
    return desc;
}

std::vector<ParameterInventoryRow> parameter_inventory(const PaperGraphTransformerForecaster& model) {
    if (!model.trainable_state) throw SpatioTemporalError::not_fit();
    const TrainableGraphTransformerState& state = *model.trainable_state;
    // A copy of the state's sizes with one more node, whose groups are compared below. At the
    // maximum the count stays put instead of wrapping to 0.
    TrainableGraphTransformerState grown;
    grown.nodes = state.nodes == std::numeric_limits<std::uint64_t>::max() ? state.nodes : state.nodes + 1;
    grown.hidden = state.hidden;
    grown.horizons = state.horizons;
    grown.experts = state.experts;
    grown.graph_order = state.graph_order;
    grown.periodicity = state.periodicity;
    grown.context_window = state.context_window;
    const auto groups = state.parameter_groups();
    const auto other = grown.parameter_groups();

    std::vector<ParameterInventoryRow> rows;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const ParameterGroup& group = groups[g];
        const ParameterGroup& twin = other[g];
        // A length that differs between n and n + 1 nodes means the group depends on the node
        // count. That case, and a group that runs past the parameters, are both InvalidFrame.
        if (group.name != twin.name || group.end - group.start != twin.end - twin.start ||
            group.start > group.end || group.end > state.parameters.size())
            throw SpatioTemporalError::invalid_frame("shared LSTTN parameter segment " +
                                                     std::string(group.name) +
                                                     " is node-count-dependent or out of bounds");
        rows.push_back(
            inventory_row(std::string(group.name), slice(state.parameters, group.start, group.end), false));
    }
    // The local rows, named local_0 upward in ascending order, follow the five shared rows.
    // Example: hidden 2 and 3 nodes make local_0 the two degree embeddings, 16 values and 128
    // bytes.
    const std::vector<ParameterRange> ranges = state.local_ranges();
    for (std::size_t i = 0; i < ranges.size(); ++i)
        rows.push_back(inventory_row("local_" + std::to_string(i),
                                     slice(state.parameters, ranges[i].first, ranges[i].second), true));
    return rows;
}

std::string parameter_inventory_json(const PaperGraphTransformerForecaster& model) {
    return json::write_text(parameter_inventory(model), json::Layout::Compact);
}

// Dot product of row node u's day-row embedding (at e1) with each target's day-column embedding
// (at e2) over edges lo..hi. Negative or NaN sums become 0. The caller must keep every ten-value
// read within values.
std::vector<double> edge_adaptive_scores(std::uint64_t u, std::uint64_t lo, std::uint64_t hi,
                                         std::span<const std::uint64_t> columns,
                                         std::span<const double> values, std::uint64_t e1, std::uint64_t e2) {
    std::vector<double> scores(hi - lo);
    const double* own = values.data() + e1 + kEmbeddingWidth * u;
    for (std::uint64_t q = lo; q < hi; ++q) {
        const double* other = values.data() + e2 + kEmbeddingWidth * columns[q];
        double s = 0.0;
        for (std::uint64_t k = 0; k < kEmbeddingWidth; ++k)
            s += own[k] * other[k];
        scores[q - lo] = s > 0.0 ? s : 0.0;
    }
    return scores;
}

std::vector<EdgeDiagnosticRow> edge_diagnostics(const PaperGraphTransformerForecaster& model) {
    if (!model.trainable_state || !model.adjacency) throw SpatioTemporalError::not_fit();
    const TrainableGraphTransformerState& state = *model.trainable_state;
    const CsrAdjacency& graph = *model.adjacency;
    const std::uint64_t nodes = state.nodes;
    // A stored record is checked against its layout on reading, but not its graph against the nodes.
    check_artifact_compatibility(model);
    check_csr_adjacency(graph.indptr, graph.indices, graph.data, nodes);
    const ParameterLayout layout = state.layout();
    const std::vector<double>& theta = state.parameters;

    // Sum of |weight| over each column's entries, used as the backward normaliser for edges ending
    // in that column.
    std::vector<double> column_sums(nodes, 0.0);
    for (std::size_t e = 0; e < graph.indices.size(); ++e)
        column_sums[graph.indices[e]] += std::fabs(graph.data[e]);

    // Horizon l's sensitivity is the sum of |value| over the direct head's l-th run of hidden + 1
    // values. Every edge row carries the whole vector.
    std::vector<double> sensitivity(state.horizons, 0.0);
    for (std::uint64_t l = 0; l < state.horizons; ++l) {
        const std::uint64_t start = layout.start(kDirectHead) + l * (state.hidden + 1);
        for (const double v : slice(theta, start, start + state.hidden + 1))
            sensitivity[l] += std::fabs(v);
    }

    std::vector<EdgeDiagnosticRow> rows;
    for (std::uint64_t r = 0; r < nodes; ++r) {
        if (r % 4096 == 0) check_interrupt();
        // Rows outside the owner mask, or past its length, produce no edges, although the
        // interrupt check above still runs for them.
        if (r >= model.owner_mask.size() || !model.owner_mask[r]) continue;
        const std::uint64_t lo = graph.indptr[r], hi = graph.indptr[r + 1];
        double row_sum = 0.0;
        for (std::uint64_t k = lo; k < hi; ++k)
            row_sum += std::fabs(graph.data[k]);
        // Example: weights 2 and 6 give a row sum of 8 and forward values 0.25 and 0.75.
        if (!(row_sum > kFloor)) row_sum = kFloor;
        const std::vector<double> logits =
            edge_adaptive_scores(r, lo, hi, graph.indices, theta, layout.start(kDayRowEmbedding),
                                 layout.start(kDayColumnEmbedding));
        // The softmax is shifted by the largest score. Scores are never negative and the maximum
        // contributes exp(0) = 1, so a row with edges has a total of at least 1. Example: scores 0
        // and 0 give attention 0.5 each.
        double m = -std::numeric_limits<double>::infinity();
        for (const double a : logits)
            if (a > m) m = a;
        double total = 0.0;
        for (const double a : logits)
            total += std::exp(a - m);
        if (!(total > kFloor)) total = kFloor;
        for (std::uint64_t k = lo; k < hi; ++k) {
            const std::uint64_t c = graph.indices[k];
            const double w = graph.data[k], a = logits[k - lo];
            // Source is the column and target is the row, so the CSR entry at row r, column c is
            // reported as edge c → r.
            rows.push_back({c, r, w, w / row_sum, w / std::max(column_sums[c], kFloor), a,
                            std::exp(a - m) / total, sensitivity});
        }
    }
    return rows;
}

std::string edge_diagnostics_json(const PaperGraphTransformerForecaster& model) {
    return json::write_text(edge_diagnostics(model), json::Layout::Compact);
}

} // namespace zandrel::st

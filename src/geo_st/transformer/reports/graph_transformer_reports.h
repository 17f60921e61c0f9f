// Read-only reports of a fitted graph transformer: every parameter segment with its size, ownership and a
// content hash, and what the model makes of every edge of the nodes it owns.
#pragma once

#include "geo_st/transformer/model/graph_transformer_model.h"
#include "json/fwd.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zandrel::st {

struct ParameterInventoryRow {
    std::string name;
    std::vector<std::uint64_t> shape; // one entry: the segment's value count
    std::uint64_t byte_size = 0;
    std::string ownership;
    std::string optimizer_ownership;
    std::string hash; // SipHash-1-3 (keys 0) of the values' bit patterns, 16 lower-case hex digits
    bool node_count_dependent = false;
};

struct EdgeDiagnosticRow {
    std::uint64_t source = 0; // the edge's column
    std::uint64_t target = 0; // the adjacency row holding it
    double structural_prior = 0.0;
    double forward_diffusion = 0.0;
    double backward_diffusion = 0.0;
    double learned_adaptive_contribution = 0.0;
    double normalized_attention = 0.0;
    std::vector<double> horizon_sensitivity;
};

const json::RecordDesc& json_record(const ParameterInventoryRow*);
const json::RecordDesc& json_record(const EdgeDiagnosticRow*);

// The shared groups (node-count-independent, checked against a layout one node larger), then the local
// ranges named "local_{i}". NotFit without a state; InvalidFrame "shared LSTTN parameter segment {} is
// node-count-dependent or out of bounds" for the first group that fails, with no partial report.
std::vector<ParameterInventoryRow> parameter_inventory(const PaperGraphTransformerForecaster& model);
std::string parameter_inventory_json(const PaperGraphTransformerForecaster& model);

// The learned adaptive score of each edge position lo .. hi - 1 of row u: the dot product of u's 10-value
// embedding at e1 with the column's at e2, clipped at zero (NaN gives 0). The caller keeps every index within
// `values` and `columns`.
std::vector<double> edge_adaptive_scores(std::uint64_t u, std::uint64_t lo, std::uint64_t hi,
                                         std::span<const std::uint64_t> columns,
                                         std::span<const double> values, std::uint64_t e1, std::uint64_t e2);

// One row per stored edge of every owned row, rows ascending, edges in stored order. NotFit without a state
// or graph; a stored graph that does not fit the state's nodes is InvalidFrame.
std::vector<EdgeDiagnosticRow> edge_diagnostics(const PaperGraphTransformerForecaster& model);
std::string edge_diagnostics_json(const PaperGraphTransformerForecaster& model);

} // namespace zandrel::st

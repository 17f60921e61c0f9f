// The propagation-delay graph forecaster: every node is forecast from its own latest standardised value and
// a graph signal of its upstream neighbours' values a per-edge number of steps earlier. Three coefficients
// (intercept, persistence, graph signal) come from one ridge fit pooled over every node and training step;
// forecasts past one step feed each predicted row back into the history.
#pragma once

#include "geo_st/frame/backend.h"
#include "json/fwd.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::st {

struct GraphTemporalFrame;

using Rows = std::vector<std::vector<double>>;
// (source, target) node indexes of one directed edge: row and column of a stored adjacency entry.
using Edge = std::pair<std::uint64_t, std::uint64_t>;

struct DelayAwareGraphConfig {
    std::uint64_t horizon = 1;                   // the training-length check of fit only
    std::vector<std::uint64_t> edge_delay_prior; // one delay per edge in edge order; empty: all 1
    double ridge = 0.000001;
    ComputeBackendSelection backend;
};

struct EdgeDelaySensitivity {
    double graph_signal_coefficient = 0.0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> delay_counts; // (delay, edges), ascending delay
};

// Fitted when `coefficients` is non-empty. Delays are never stored: they are resolved again from the
// configured prior and the stored edges. A record read from JSON is checked where it is used, so a forecast
// from an inconsistent one is InvalidFrame, never a read out of bounds.
struct DelayAwareGraphTransformer {
    DelayAwareGraphConfig config;
    std::vector<std::string> node_ids;
    std::string frequency;
    std::vector<Edge> edges;          // adjacency entries row by row
    std::vector<double> edge_weights; // the adjacency's values, unnormalised
    std::vector<double> coefficients; // c0 intercept, c1 persistence, c2 graph signal
    Rows history;                     // all T standardised target rows
    double target_mean = 0.0;
    double target_scale = 1.0;

    // Checks horizon, ridge and the prior's values; the unfitted model.
    static DelayAwareGraphTransformer make(DelayAwareGraphConfig config);
    // A failure leaves the model unchanged.
    void fit(const GraphTemporalFrame& frame);
    Rows predict(std::uint64_t steps) const;
    double score(const Rows& actual) const;
    // An unfitted model gives 0 and no counts; a fitted one whose prior does not hold one delay per edge
    // (only read text can have one) is InvalidFrame.
    EdgeDelaySensitivity edge_delay_sensitivity() const;
};

// The prior when it holds one delay per edge, every edge at delay 1 when it is empty; InvalidFrame otherwise.
std::vector<std::uint64_t> resolve_edge_delays(const std::vector<std::uint64_t>& prior,
                                               std::uint64_t edge_count);

// The signal that predicts row t + 1: per node, the weighted sum of its in-edges' sources at row
// t + 1 - delay (row 0 when the delay reaches past it), divided by the in-edges' absolute weight sum when
// that exceeds 1e-12. N = rows[0]'s width. From 16384 edges on a non-CPU selection it runs as one
// csr_diffusion per distinct delay in 32 bits (nodes without weight then give 0). Edges must name nodes below
// N and rows must be N wide; InvalidFrame otherwise.
std::vector<double> delayed_graph_signal(const Rows& rows, std::span<const Edge> edges,
                                         std::span<const double> weights,
                                         std::span<const std::uint64_t> delays, std::uint64_t t,
                                         const ComputeBackendSelection& backend);

// Records. Readers check shape and types only; a failure is Serde.
const json::RecordDesc& json_record(const DelayAwareGraphConfig*);
const json::RecordDesc& json_record(const DelayAwareGraphTransformer*);
const json::RecordDesc& json_record(const EdgeDelaySensitivity*);

std::string delay_aware_graph_transformer_to_json(const DelayAwareGraphTransformer& model,
                                                  json::Layout layout);
DelayAwareGraphTransformer delay_aware_graph_transformer_from_json(std::string_view text);
std::string edge_delay_sensitivity_to_json(const EdgeDelaySensitivity& sensitivity);

// Model files: pretty text through an atomic replace; failures are Io ("io error: ...") or Serde.
void save_propagation_delay_forecaster(const DelayAwareGraphTransformer& model, const std::string& path);
DelayAwareGraphTransformer load_propagation_delay_forecaster(const std::string& path);

} // namespace zandrel::st

// The GraphWaveNet and STAEformer graph forecasters: fixed per-node features of a lookback window, one
// closed-form ridge read-out per forecast step on standardised targets, forecasts (direct within the fitted
// horizon, recursive beyond it) and RMSE scoring. The two differ only in their feature builders (STAEformer
// also stores its seeded attention arrays); fit, forecast and score are one driver.
#pragma once

#include "geo_st/frame/backend.h"
#include "geo_st/frame/csr_adjacency.h"
#include "json/fwd.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::st {

struct GraphTemporalFrame;

using Rows = std::vector<std::vector<double>>;
// L consecutive rows of a history, oldest first.
using Window = std::span<const std::vector<double>>;

struct GraphWaveNetConfig {
    std::uint64_t lookback = 8;
    std::uint64_t dilation_depth = 3;
    std::uint64_t hidden_size = 8; // stored only
    std::uint64_t epochs = 120;    // stored only
    double learning_rate = 0.02;   // stored only
    double ridge = 0.0001;
    ComputeBackendSelection backend;
};

struct STAEformerConfig {
    std::uint64_t lookback = 8;
    std::uint64_t attention_heads = 4;
    std::uint64_t hidden_size = 8;
    std::uint64_t epochs = 120;
    double learning_rate = 0.02;
    double ridge = 0.0001;
    ComputeBackendSelection backend;
};

// A model counts as fitted when `weights` is non-empty and `adjacency` is present. Records read from JSON
// are not checked; a forecast from an inconsistent one is InvalidFrame or InvalidBackend, never a read out
// of bounds.
struct GraphWaveNetForecaster {
    GraphWaveNetConfig config;
    std::vector<std::string> node_ids;
    std::string frequency;
    std::uint64_t horizon = 0;
    std::optional<CsrAdjacency> adjacency; // row-normalised after a fit
    Rows weights;                          // H rows of 4K + 3
    std::vector<double> intercepts;
    Rows history; // all T standardised target rows
    double target_mean = 0.0;
    double target_scale = 1.0;

    static GraphWaveNetForecaster make(GraphWaveNetConfig config);
    // A failure leaves the model unchanged.
    void fit(const GraphTemporalFrame& frame);
    Rows predict(std::uint64_t steps) const;
    double score(const Rows& actual) const;
    // N x F features of a window over the given adjacency, node-major.
    std::vector<double> node_features(const CsrAdjacency& adjacency, Window window) const;
};

struct STAEformerForecaster {
    STAEformerConfig config;
    std::vector<std::string> node_ids;
    std::string frequency;
    std::uint64_t horizon = 0;
    std::optional<CsrAdjacency> adjacency;
    Rows weights; // H rows of 2P + 3
    std::vector<double> intercepts;
    Rows temporal_queries;               // P rows of L
    Rows temporal_keys;                  // P rows of L
    std::vector<double> spatial_weights; // P
    Rows history;
    double target_mean = 0.0;
    double target_scale = 1.0;

    static STAEformerForecaster make(STAEformerConfig config);
    // A failure leaves the model unchanged, the attention arrays included.
    void fit(const GraphTemporalFrame& frame);
    Rows predict(std::uint64_t steps) const;
    // Refuses an empty `actual` before forecasting.
    double score(const Rows& actual) const;
    std::vector<double> node_features(const CsrAdjacency& adjacency, Window window) const;

    // The seeded queries and keys (P rows of L) and the per-head spatial factors of a configuration.
    static Rows initial_temporal_queries(const STAEformerConfig& config);
    static Rows initial_temporal_keys(const STAEformerConfig& config);
    static std::vector<double> initial_spatial_weights(const STAEformerConfig& config);
};

// The target every graph read-out fits on: one mean and one population deviation over every cell (masks are
// not consulted), the deviation floored at 1e-6; mean 0 and scale 1 without cells.
struct StandardizedTarget {
    Rows z;
    double mean = 0.0;
    double scale = 1.0;
};
StandardizedTarget standardize_target(const Rows& target);
// A masked cell may hold a NaN the frame allows; it would turn every fitted weight into NaN. InvalidFrame
// "target values must be finite".
void require_finite_target(const Rows& target);

// Softmax over tanh(q_t v_t + k_t) of the first min(|v|, |q|, |k|) positions, applied to v; 0 when empty.
double temporal_attention(std::span<const double> v, std::span<const double> q, std::span<const double> k);

// Records. Readers check shape and types only; a failure is Serde.
const json::RecordDesc& json_record(const GraphWaveNetConfig*);
const json::RecordDesc& json_record(const GraphWaveNetForecaster*);
const json::RecordDesc& json_record(const STAEformerConfig*);
const json::RecordDesc& json_record(const STAEformerForecaster*);

std::string graph_wavenet_forecaster_to_json(const GraphWaveNetForecaster& model, json::Layout layout);
GraphWaveNetForecaster graph_wavenet_forecaster_from_json(std::string_view text);
std::string staeformer_forecaster_to_json(const STAEformerForecaster& model, json::Layout layout);
STAEformerForecaster staeformer_forecaster_from_json(std::string_view text);

// Model files: pretty text through an atomic replace; failures are Io ("io error: ...") or Serde.
void save_graph_wavenet_forecaster(const GraphWaveNetForecaster& model, const std::string& path);
GraphWaveNetForecaster load_graph_wavenet_forecaster(const std::string& path);
void save_staeformer_forecaster(const STAEformerForecaster& model, const std::string& path);
STAEformerForecaster load_staeformer_forecaster(const std::string& path);

} // namespace zandrel::st

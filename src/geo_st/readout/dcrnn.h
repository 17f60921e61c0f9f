// The DCRNN graph forecaster: a diffusion convolution over the graph in both edge directions feeds a tanh
// recurrent state per node with fixed seeded weights; one closed-form ridge read-out per forecast step maps
// the state to the next values. Fit, recursive clamped forecast, back-test and the JSON artifact.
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

struct DcrnnConfig {
    std::uint64_t diffusion_steps = 2;
    std::uint64_t hidden_size = 8;
    std::uint64_t epochs = 160;
    double learning_rate = 0.03;
    double teacher_forcing_start = 1.0;
    double teacher_forcing_end = 0.2;
    double ridge = 0.0001;
    ComputeBackendSelection backend;
};

struct HorizonErrorRow {
    std::uint64_t horizon = 0;
    double mae = 0.0;
    double rmse = 0.0;
    double wape = 0.0;
};

struct NodeErrorRow {
    std::string node_id;
    double mae = 0.0;
    double rmse = 0.0;
    double wape = 0.0;
};

struct GraphDistanceResidualRow {
    std::uint64_t distance = 0;
    double mean_abs_residual = 0.0;
    std::uint64_t count = 0;
};

struct BacktestBreakdown {
    std::vector<HorizonErrorRow> by_horizon;
    std::vector<NodeErrorRow> by_node;
    std::vector<GraphDistanceResidualRow> graph_distance_residuals;
};

// Errors per step, per node and per hop distance (along edge direction) of forecast rows against actual rows.
BacktestBreakdown graph_backtest_breakdown(const Rows& forecast, const Rows& actual,
                                           const std::vector<std::string>& node_ids,
                                           const CsrAdjacency& graph);

struct DcrnnForecaster {
    DcrnnConfig config;
    std::vector<std::string> node_ids;
    std::string frequency;
    std::uint64_t horizon = 0;
    std::optional<CsrAdjacency> adjacency;
    std::optional<CsrAdjacency> reverse_adjacency;
    Rows weights;
    std::vector<double> intercepts;
    Rows encoder_weights;
    Rows recurrent_weights;
    Rows history;
    double target_mean = 0.0;
    double target_scale = 1.0;

    // Validates the configuration (InvalidFrame) and returns an unfitted model.
    static DcrnnForecaster make(DcrnnConfig config);

    // Fits in place. An invalid frame leaves the model unchanged; a later failure leaves only the freshly
    // seeded encoder and recurrent weights (identical for one configuration) changed.
    void fit(const GraphTemporalFrame& frame);
    // `steps` rows of N forecasts in the target's units, each clamped to the fitted history's range.
    Rows predict(std::uint64_t steps) const;
    // Fits a fresh model of this configuration on the first `train_size` steps and scores its forecast of
    // the next horizon steps. Leaves this model unchanged.
    BacktestBreakdown backtest(const GraphTemporalFrame& frame, std::uint64_t train_size) const;

    // Building blocks, shared by fit and prediction. Features are flat and node-major.
    std::vector<double> diffusion_features(std::span<const double> u, const CsrAdjacency& forward,
                                           const CsrAdjacency& reverse) const;
    Rows recurrent_step(const Rows& state, std::span<const double> u, const CsrAdjacency& forward,
                        const CsrAdjacency& reverse) const;
    std::vector<double> readout_features(std::span<const double> u, const Rows& state,
                                         const CsrAdjacency& forward, const CsrAdjacency& reverse) const;

    // The seeded fixed projections of a configuration: H rows of 2k + 2, and H rows of H.
    static Rows initial_encoder_weights(const DcrnnConfig& config);
    static Rows initial_recurrent_weights(const DcrnnConfig& config);
};

// The averaged teacher-forcing ratio of a configuration, clamped into [0, 1].
double dcrnn_teacher_forcing_ratio(const DcrnnConfig& config);

// Records. Readers check shape and types only; a failure is Serde.
const json::RecordDesc& json_record(const DcrnnConfig*);
const json::RecordDesc& json_record(const DcrnnForecaster*);
const json::RecordDesc& json_record(const HorizonErrorRow*);
const json::RecordDesc& json_record(const NodeErrorRow*);
const json::RecordDesc& json_record(const GraphDistanceResidualRow*);
const json::RecordDesc& json_record(const BacktestBreakdown*);

std::string dcrnn_config_to_json(const DcrnnConfig& config, json::Layout layout);
DcrnnConfig dcrnn_config_from_json(std::string_view text);
std::string dcrnn_forecaster_to_json(const DcrnnForecaster& model, json::Layout layout);
DcrnnForecaster dcrnn_forecaster_from_json(std::string_view text);
std::string backtest_breakdown_to_json(const BacktestBreakdown& breakdown);

// Model files: pretty text through an atomic replace; failures are Io ("io error: ...") or Serde.
void save_dcrnn_forecaster(const DcrnnForecaster& model, const std::string& path);
DcrnnForecaster load_dcrnn_forecaster(const std::string& path);

} // namespace zandrel::st

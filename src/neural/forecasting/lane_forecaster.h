// The lane neural panel forecaster: series ids name lanes ("origin:destination" or "origin->destination").
// It wraps one neural panel forecaster, which it fits on the frame as if every row carried covariates derived
// from its lane id (key embeddings and hashed graph features, future regressors of the inner model; held once
// per lane), and keeps beside it the tables it derived: per-lane biases and the fallback index through which
// lanes that were never trained are forecast from trained donor lanes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/forecasting/frame/frame.h"
#include "core/forecasting/frame/result.h"
#include "neural/forecasting/lane_embedding.h"
#include "neural/forecasting/panel_forecaster.h"
#include "json/value.h"

namespace zandrel::neural {

inline constexpr std::string_view kLaneModelName = "lane_neural_panel";

// Everything a fit derives from the lane ids of its frame; all maps keyed in byte order.
struct LaneTables {
    std::vector<std::string> generated_lane_feature_names;
    std::map<std::string, std::vector<std::string>> fallback_index; // lane id -> its fallback keys
    LaneKeyCache origin_embeddings;
    LaneKeyCache destination_embeddings;
    LaneKeyCache lane_embeddings;
    std::map<std::string, double> lane_biases;
    // origin_hash, destination_hash, direction_hash_delta, observed_lane_mean per lane with both parts.
    std::map<std::string, std::map<std::string, double>> graph_directional_features;
};

struct LaneNeuralPanelForecaster {
    NeuralPanelConfig config; // validated; fits never change it
    std::uint64_t embedding_dim = 8;
    NeuralPanelForecaster inner; // fitted means this is fitted
    LaneTables tables;

    // InvalidArgument "embedding_dim must be positive" before the configuration's own checks.
    static LaneNeuralPanelForecaster create(NeuralPanelConfig config, std::uint64_t embedding_dim);

    // Builds the tables and the fitted inner forecaster aside and takes both only when everything succeeded.
    // Failures are core invalid-input errors.
    void fit(const core::ForecastFrame& frame);

    // The inner forecasts under the lane model name; predict adds each lane's bias, the known-future form
    // does not.
    core::ForecastResult predict(std::uint64_t horizon) const;
    core::ForecastResult predict_with_known_future(std::uint64_t horizon,
                                                   const KnownFutureCovariates& known) const;
    // One forecast per listed id and step, pooled from its donor lanes; a repeated id is refused as a
    // duplicate prediction by the result.
    core::ForecastResult predict_for_lanes(std::uint64_t horizon,
                                           std::span<const std::string> lane_ids) const;
    // {"quantile_levels", "series": one entry per distinct listed id}, pretty.
    std::string quantiles_json_for_lanes(std::uint64_t horizon, std::span<const std::string> lane_ids) const;

    // The inner forecaster's reports.
    json::Value components(std::uint64_t horizon, const KnownFutureCovariates* known) const {
        return inner.components(horizon, known);
    }
    std::string components_json(std::uint64_t horizon, const KnownFutureCovariates* known) const {
        return inner.components_json(horizon, known);
    }
    std::string history_components_json() const { return inner.history_components_json(); }
    std::string quantiles_json(std::uint64_t horizon) const { return inner.quantiles_json(horizon); }

    // The inner metadata report with "lane_config" added.
    json::Value metadata_value() const;
    std::string metadata_json() const; // compact
};

// ---- lane ids

// Split at the first ":", else at the first "->"; neither gives nothing. Either part may be empty.
std::optional<std::pair<std::string_view, std::string_view>> split_lane_id(std::string_view id);
// FNV-1a order from 1469598103934665603, then (h mod 10000) / 10000.
double lane_hash_fraction(std::string_view text);
// In priority order: pair, origin parent, destination parent, origin, destination, global; an id that does
// not split has "global" alone.
std::vector<std::string> fallback_keys(std::string_view lane_id);
// For each index, the origin, destination and lane embedding names, then the four "lane_graph_" names.
// AllocationError when 3 * dim + 4 names cannot be held.
std::vector<std::string> generated_lane_feature_names(std::uint64_t embedding_dim);

// ---- stages of the fit, exposed for their tests

LaneTables build_lane_tables(const core::ForecastFrame& frame, double local_l2, std::uint64_t seed,
                             std::uint64_t embedding_dim);
// Each lane's generated covariates (which replace its rows' own of the same name), by lane id; the first
// lane in row order whose id does not split or lacks a table entry is refused.
SeriesCovariates lane_series_covariates(const core::ForecastFrame& frame, const LaneTables& tables,
                                        std::uint64_t embedding_dim);
// A row with the generated covariates set, replacing same-named ones.
core::ForecastRow widened_lane_row(const core::ForecastRow& row, const core::CovariateMap& generated);
// The checks of the frame's rows with the generated covariates set, as ForecastFrame::create makes them.
void check_lane_rows(const core::ForecastFrame& frame, const SeriesCovariates& generated);
// The frame's rows with the generated covariates set, validated again: what the fit reads, as one frame.
core::ForecastFrame widen_lane_frame(const core::ForecastFrame& frame, const LaneTables& tables,
                                     std::uint64_t embedding_dim);
// The configuration with every generated name as an additive future regressor, unless already named.
NeuralPanelConfig inner_lane_config(const NeuralPanelConfig& config, std::span<const std::string> names);

// ---- pooling over trained lanes

// The trained lanes sharing the id's first fallback key that any has; "no fallback forecast available for
// lane '{}'" when there are none.
std::vector<std::string> fallback_lanes(const LaneTables& tables, std::string_view lane_id);
// The stored bias, else the mean of the trained biases sharing its origin, then its destination (a lane
// matching both counts twice), else the mean of all, else 0.
double lane_bias(const LaneTables& tables, std::string_view lane_id);
// Lane id -> steps -> quantile values: the donor mean in donor order plus the lane's bias.
NeuralPanelSteps lane_quantile_forecasts(const LaneNeuralPanelForecaster& model, std::uint64_t horizon,
                                         std::span<const std::string> lane_ids);

} // namespace zandrel::neural

// What a fitted piecewise-linear seasonal model says about itself: the metadata map of its configuration in
// force, forecast quantiles, the forecast split into its components, and the same split over the training
// history. Documents are value trees written as compact JSON; series run as tasks joined in id order.
#pragma once

#include "core/forecasting/piecewise/piecewise_model.h"
#include "json/value.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

// ---- metadata lists, in configuration order

// {"lower_window", "name", "timestamp", "upper_window"} per event.
json::Value::Array event_rows(const std::vector<PiecewiseLinearEvent>& events);
// {"condition_name", "fourier_order", "l2_regularization", "mode", "name", "period_days"}; absent as null.
json::Value::Array custom_seasonality_rows(const std::vector<PiecewiseLinearSeasonality>& seasonalities);
json::Value::Array changepoint_timestamp_texts(const std::vector<Timestamp>& timestamps);
// Regressor name and "additive" / "multiplicative", by name.
json::Value::Object regressor_mode_entries(const std::map<std::string, ComponentMode>& modes);

// One object per row of a series (frame order): actual, fitted and residual, the trend, its movement from the
// previous row and the components of the fitted value. A missing target gives null actual and residual.
std::vector<json::Value> piecewise_history_components(const FittedPiecewiseLinearSeasonalState& fitted,
                                                      const PiecewiseLinearSeasonalConfig& config,
                                                      std::string_view series_id,
                                                      std::span<const ForecastRow> rows);

// The quantiles document of `horizon` steps from each series' last timestamp, levels in the order given
// (`levels`, else the configured ones). Checks horizon, then levels, then the fitted state.
std::string piecewise_quantiles_json(const PiecewiseLinearSeasonalConfig& config,
                                     const std::optional<FittedPiecewiseLinearSeasonalState>& fitted,
                                     std::uint64_t horizon, const std::optional<std::vector<double>>& levels);

// The components document of `horizon` steps from each series' anchor. Checks horizon, then fitted.
std::string piecewise_components_json(const PiecewiseLinearSeasonalConfig& config,
                                      const std::optional<FittedPiecewiseLinearSeasonalState>& fitted,
                                      std::uint64_t horizon);

// The records of that document, series in id order.
std::vector<json::Value> piecewise_component_records(const PiecewiseLinearSeasonalConfig& config,
                                                     const FittedPiecewiseLinearSeasonalState& fitted,
                                                     std::uint64_t horizon);

// The history components document over the history frame (the training frame when there is none).
std::string
piecewise_history_components_json(const PiecewiseLinearSeasonalConfig& config,
                                  const std::optional<FittedPiecewiseLinearSeasonalState>& fitted);

} // namespace zandrel::core

// Small lookups over the fitted state that the forecasts and the reports share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "neural/forecasting/panel_forecaster.h"

namespace zandrel::neural {

inline constexpr std::string_view kPanelNotFitted = "NeuralPanelForecaster must be fit before predict";

template <class K, class T> const T* find_in(const std::map<K, T>& map, const K& key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// Fitted means both the scaler and the frequency of a fit are present.
inline void require_fitted(const NeuralPanelForecaster& state) {
    if (!state.frequency || !state.scaler) core::raise_invalid_input(kPanelNotFitted);
}

// Forecasts and reports are built whole: a horizon the calendar still reaches but memory cannot hold (steps
// of step_bytes plus the per-level values, over every series) is refused before the first step.
void check_forecast_size(const NeuralPanelForecaster& state, std::uint64_t horizon, std::uint64_t step_bytes);

// The series' last fitted row; missing: "missing fitted timestamp tail for series '{}'".
const core::ForecastRow& last_row(const NeuralPanelForecaster& state, const std::string& id);

// The weight of spec i by its global/local mode: by position first, then by name, else 0.
double feature_weight(const NeuralPanelForecaster& state, std::size_t i, const FutureFeatureSpec& spec,
                      const std::vector<double>* local_values,
                      const std::map<std::string, double>* local_weights);

} // namespace zandrel::neural

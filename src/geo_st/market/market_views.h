// What a fitted market model answers besides the forecast: the weekly rollups of a forecast, the
// decomposition of each lane's latest observation, the flat relationship list and the explorer document
// that gathers them. All read the model only; an unfitted model is NotFit.
#pragma once

#include "geo_st/market/market_model.h"
#include "json/value.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace zandrel::st {

// The forecast grouped by lane id and week; the forecast's failures unchanged.
std::vector<MarketWeeklyRollup>
market_weekly_rollups(const MarketStructureForecaster& model, std::uint64_t horizon,
                      const std::optional<MarketStructureForecaster::Rows>& future_calendar);

// One row per lane, in lane order.
std::vector<MarketExplorerRow> market_nowcast(const MarketStructureForecaster& model);

// Every lane's relationships, lane by lane, each list in stored order.
std::vector<MarketRelationship> market_relationships(const MarketStructureForecaster& model);

// The object of lanes, forecasts (the last calendar row repeated H times when there is one), explanations,
// kernels and target names, every object keyed in byte order.
json::Value market_explorer(const MarketStructureForecaster& model, std::uint64_t horizon);

} // namespace zandrel::st

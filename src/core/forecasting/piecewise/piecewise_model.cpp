// The piecewise-linear seasonal forecaster record: construction and the list of fitted series.
#include "core/forecasting/piecewise/piecewise_model.h"

#include "core/error.h"

namespace zandrel::core {

PiecewiseLinearSeasonalForecaster
PiecewiseLinearSeasonalForecaster::create(PiecewiseLinearSeasonalConfig config) {
    // Validation runs before the record is built, so a failing rule leaves no forecaster behind;
    // the returned record starts with no fitted state.
    config.validate();
    return PiecewiseLinearSeasonalForecaster{std::move(config), std::nullopt};
}

std::vector<std::string> PiecewiseLinearSeasonalForecaster::fitted_series_ids() const {
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    std::vector<std::string> ids;
    ids.reserve(fitted->series.size());
    // The series map is keyed by id, so the ids come out sorted by byte order and never repeat.
    for (const auto& entry : fitted->series)
        ids.push_back(entry.first);
    return ids;
}

} // namespace zandrel::core

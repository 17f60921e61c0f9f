// The kriging forecaster: every located series is forecast from the other series' last values by ordinary
// kriging at its own point, one flat mean over the horizon. Also the panel checks and observation kernels it
// shares with the spatial piecewise forecaster.
#pragma once

#include "core/forecasting/frame/frame.h"
#include "core/forecasting/frame/result.h"
#include "core/forecasting/local/local.h"
#include "core/utilities/kriging_backend.h"
#include "core/utilities/kriging_config.h"
#include "json/value.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

// Series id -> location, ordered by id bytes.
using SeriesCoordinates = std::map<std::string, KrigingPoint>;

// "{model} requires a common panel cutoff timestamp; series {} ends at {}, expected {}" when a series ends
// before or after the first series of the frame.
void require_common_cutoff(const ForecastFrame& frame, std::string_view model);

// (x, y, value) per entry of `values`, in id order; "missing kriging coordinate for series {}".
std::vector<KrigingObservation> kriging_observations(const std::map<std::string, double>& values,
                                                     const SeriesCoordinates& coordinates);

// The backend selection object of the metadata documents.
json::Value kriging_backend_value(const KrigingBackend& backend);
// range, nugget, sill, variogram_model and drift (lower case), anisotropy and neighbour limits (null when
// unset); keys unsorted.
json::Value::Object kriging_settings_members(const KrigingConfig& config);

class KrigingForecaster {
public:
    KrigingConfig config;
    KrigingBackend backend;
    SeriesCoordinates coordinates;
    std::optional<FittedLocalState> fitted;
    std::map<std::string, double> last_value_by_series;

    // Validates the config, resolves the backend for pairwise distances, then requires at least one
    // coordinate and finite coordinates (id order).
    static KrigingForecaster create(KrigingConfig config, SeriesCoordinates coordinates,
                                    const std::optional<std::string>& backend_name);

    // Finite targets and a common cutoff; a failed fit changes nothing.
    void fit(const ForecastFrame& frame);
    // The leave-one-series-out estimate of each series, repeated for steps 1..horizon.
    ForecastResult predict(std::uint64_t horizon) const;
    json::Value metadata() const;
};

inline constexpr std::string_view kKrigingModelName = "kriging";

} // namespace zandrel::core

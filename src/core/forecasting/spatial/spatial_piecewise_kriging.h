// The spatial piecewise kriging forecaster: a piecewise-linear seasonal model per located series, joined
// across series by ordinary kriging. Residual kriging adds each series' last residual as kriged from the
// other series (shrinking with the step) and widens the intervals by the kriging spread; kriged regressors
// replace the named covariates by their kriged values in training and hold each series' last value in the
// forecast; hybrid does both.
#pragma once

#include "core/forecasting/piecewise/piecewise_model.h"
#include "core/forecasting/spatial/kriging_forecaster.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

enum class SpatialPiecewiseKrigingMode : std::uint8_t {
    KrigedRegressors = 0,
    ResidualKriging = 1,
    Hybrid = 2
};

std::string_view spatial_kriging_mode_name(SpatialPiecewiseKrigingMode mode);
// Lower-cased (ASCII) with '-' read as '_', untrimmed: "kriged_regressors"/"regressors",
// "residual_kriging"/"residual", "hybrid"; else the mode message, as text alone.
SpatialPiecewiseKrigingMode parse_spatial_kriging_mode(std::string_view text);

// The piecewise settings used without a piecewise configuration: the record defaults with their own seed.
PiecewiseLinearSeasonalConfig default_spatial_piecewise_config();

struct SpatialPiecewiseKrigingConfig {
    PiecewiseLinearSeasonalConfig piecewise = default_spatial_piecewise_config();
    KrigingConfig kriging;
    std::vector<std::string> spatial_regressors;
    SeriesCoordinates coordinates;
    double residual_shrinkage = 1.0;
    bool allow_neighbor_fallback = false;
    SpatialPiecewiseKrigingMode mode = SpatialPiecewiseKrigingMode::ResidualKriging;
};

// The kriged residual of one series: its correction c and kriging variance v, and the series ids of the
// observations that carried weight. A fallback has c = 0, the spread of all residual levels and no
// neighbours.
struct SpatialCorrection {
    double correction = 0.0;
    double variance = 0.0;
    std::vector<std::string> neighbors;
    bool neighbor_fallback = false;
};

struct FittedSpatialPiecewiseState {
    PiecewiseLinearSeasonalForecaster base;
    ForecastFrame frame;
    std::vector<std::string> fitted_series;
    json::Value fit_metadata;
    // Target-scale: for logistic growth the last target less the last fitted value mapped through its bounds.
    std::map<std::string, double> residual_level_by_series;
    std::map<std::string, Timestamp> cutoff_by_series;
};

// ---- kernels

// The point of each indexed series; "missing spatial piecewise kriging coordinate for series {}".
std::vector<KrigingPoint> series_coordinates(const std::vector<std::string>& series,
                                             const std::vector<std::size_t>& indices,
                                             const SeriesCoordinates& coordinates);
// (point, value) for each indexed series that has a finite value of `regressor` in its map; others are
// skipped.
std::vector<KrigingObservation> series_observations_with_value(const std::vector<std::string>& series,
                                                               const std::vector<std::size_t>& indices,
                                                               const std::vector<const CovariateMap*>& values,
                                                               const std::string& regressor,
                                                               const SeriesCoordinates& coordinates);
// (point, level) per target series; coordinates first, then "missing residual kriging level for series {}".
std::vector<KrigingObservation> residual_level_observations(const std::vector<std::string>& series,
                                                            const SeriesCoordinates& coordinates,
                                                            const std::map<std::string, double>& levels);
// (series id, "%Y-%m-%dT%H:%M:%S") in id order, as an object.
json::Value series_cutoff_texts(const std::map<std::string, Timestamp>& cutoffs);
// Every series' regressor values repeated `steps` times, merged into `into` (pairs already there replaced).
void future_regressor_lists(const std::map<std::string, std::map<std::string, double>>& values,
                            std::uint64_t steps, std::map<std::string, FutureRegressorMap>& into);

// What the interval rows of the forecast read: the base means by row key, each series' correction and the
// bounds of logistic growth by row key.
struct SpatialIntervalInputs {
    const std::map<std::string, double>* base_means = nullptr;
    const std::map<std::string, SpatialCorrection>* corrections = nullptr;
    const std::map<std::string, LogisticBounds>* bounds = nullptr; // logistic growth only
    double residual_shrinkage = 1.0;
};
// The base interval row widened by the series' kriging spread and moved by its correction;
// "missing base prediction for spatial interval {}", "base interval for {} does not contain its prediction
// mean".
ForecastIntervalPrediction spatial_interval(const ForecastIntervalPrediction& base,
                                            const SpatialIntervalInputs& inputs);

class SpatialPiecewiseKrigingForecaster {
public:
    SpatialPiecewiseKrigingConfig settings;
    KrigingBackend backend;
    std::optional<FittedSpatialPiecewiseState> fitted;

    // Checks the settings in order (kriging config, coordinates, shrinkage, regressors, piecewise config,
    // backend); the settings are kept unchanged.
    static SpatialPiecewiseKrigingForecaster create(SpatialPiecewiseKrigingConfig settings,
                                                    const std::optional<std::string>& backend_name);

    // The piecewise settings with the spatial regressors added as extra regressors, unless residual kriging.
    PiecewiseLinearSeasonalConfig effective_piecewise_config() const;

    void fit(const ForecastFrame& frame);
    ForecastResult predict(std::uint64_t horizon) const;
    json::Value metadata() const;
};

inline constexpr std::string_view kSpatialPiecewiseModelName = "spatial_piecewise_kriging";

} // namespace zandrel::core

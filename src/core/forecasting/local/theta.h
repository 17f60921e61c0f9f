// The theta model: simple exponential smoothing of the (optionally deseasonalised) series plus a share of its
// linear drift set by theta; and the optimised theta model, which picks theta and alpha from two grids by
// holdout validation and fits a theta model with the winners.
#pragma once

#include "core/forecasting/local/local.h"
#include "core/forecasting/local/local_config.h"
#include "core/forecasting/local/local_kernels.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zandrel::core {

struct ThetaSeriesFit {
    std::vector<double> fitted_values;
    std::vector<double> residuals;
    std::optional<std::vector<double>> seasonal_indices; // one per season position when seasonal
    std::uint64_t observation_count = 0;
    double level = 0.0;
    double slope = 0.0;
    double theta = 2.0;
    double alpha = 0.2;
    Timestamp last_timestamp;

    ThetaState state() const;
};

// The per-series fit. "series {} requires at least two rows for theta forecasting", "series {} requires at
// least two full seasonal cycles for theta seasonality", "series {} uses multiplicative seasonality but
// contains non-positive values".
ThetaSeriesFit fit_theta_series(const std::string& series_id, std::span<const ForecastRow> rows,
                                const std::optional<ThetaSeasonality>& seasonality, double theta,
                                double alpha);

// The seasonal indices of the position means (position i mod m counted from the first value): the means less
// their mean (additive), or the means over the series mean scaled to average 1 (multiplicative).
std::vector<double> seasonal_indices(std::span<const double> y, std::uint64_t period, ComponentMode mode);

struct FittedThetaState {
    ForecastFrame frame;
    std::map<std::string, ThetaSeriesFit> series_fits;
};

class ThetaForecaster final : public Forecaster {
public:
    std::optional<FittedThetaState> fitted;
    std::optional<ThetaSeasonality> seasonality;
    double theta = 2.0;
    double alpha = 0.2;

    // check_theta_parameters, then an unfitted forecaster.
    static ThetaForecaster create(double theta, double alpha, std::optional<ThetaSeasonality> seasonality);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return "theta"; }
    json::Value metadata() const override;

    // The forecast under another model name: horizon, then fitted state, then every series.
    ForecastResult predict_as(std::uint64_t horizon, std::string_view model) const;
};

class OptimizedThetaForecaster final : public Forecaster {
public:
    std::optional<double> selected_theta;
    std::optional<double> selected_alpha;
    std::optional<std::uint64_t> validation_window;
    std::vector<double> theta_grid;
    std::vector<double> alpha_grid;
    std::vector<OptimizedThetaCandidate> validation_scores; // grid order, theta-major
    std::optional<ThetaForecaster> fitted;
    std::optional<ThetaSeasonality> seasonality;

    // "theta_grid must not be empty", "alpha_grid must not be empty", then every theta and every alpha.
    static OptimizedThetaForecaster create(std::vector<double> theta_grid, std::vector<double> alpha_grid,
                                           std::optional<ThetaSeasonality> seasonality);

    void fit(const ForecastFrame& frame) override;
    // "forecaster must be fitted before predict" comes before the horizon check.
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return "optimized_theta"; }
    json::Value metadata() const override;
};

} // namespace zandrel::core

// Exponential smoothing with additive errors, an additive (optionally damped) trend and an optional additive
// seasonal component; and the automatic model that picks its smoothing parameters from four grids by holdout
// validation and fits an ETS model with the winners.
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

struct EtsParameters {
    std::optional<double> gamma;
    std::optional<std::uint64_t> season_length;
    double alpha = 0.5;
    double beta = 0.1;
    double damping_phi = 1.0;
};

struct EtsSeriesFit {
    std::vector<double> fitted_values;
    std::vector<double> residuals;
    std::vector<double> level_values;
    std::vector<double> trend_values;
    std::vector<double> seasonal_values;
    std::optional<std::vector<double>> seasonal_state; // the seasonal values after the last update
    std::uint64_t observation_count = 0;
    double level = 0.0;
    double trend = 0.0;
    double damping_phi = 1.0;
    Timestamp last_timestamp;

    EtsState state() const;
};

// The per-series fit. "series {} requires at least two rows for ETS forecasting", "series {} requires at
// least two full seasonal cycles for ETS seasonality".
EtsSeriesFit fit_ets_series(const std::string& series_id, std::span<const ForecastRow> rows,
                            const EtsParameters& parameters);

struct FittedEtsState {
    ForecastFrame frame;
    std::map<std::string, EtsSeriesFit> series_fits;
};

class EtsForecaster final : public Forecaster {
public:
    EtsParameters parameters;
    std::optional<FittedEtsState> fitted;

    // check_ets_parameters with damping_phi 1, then an unfitted forecaster.
    static EtsForecaster create(std::optional<double> gamma, std::optional<std::uint64_t> season_length,
                                double alpha, double beta);
    static EtsForecaster create(const EtsParameters& parameters);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return "ets"; }
    json::Value metadata() const override;

    // A copy of one series' stored values, or nothing when unfitted or for an unknown series.
    std::optional<std::vector<double>> fitted_values(std::string_view series_id) const {
        return values_of(series_id, &EtsSeriesFit::fitted_values);
    }
    std::optional<std::vector<double>> residuals(std::string_view series_id) const {
        return values_of(series_id, &EtsSeriesFit::residuals);
    }
    std::optional<std::vector<double>> level_values(std::string_view series_id) const {
        return values_of(series_id, &EtsSeriesFit::level_values);
    }
    std::optional<std::vector<double>> trend_values(std::string_view series_id) const {
        return values_of(series_id, &EtsSeriesFit::trend_values);
    }
    std::optional<std::vector<double>> seasonal_values(std::string_view series_id) const {
        return values_of(series_id, &EtsSeriesFit::seasonal_values);
    }

private:
    const EtsSeriesFit* series_fit(std::string_view series_id) const;
    std::optional<std::vector<double>> values_of(std::string_view series_id,
                                                 std::vector<double> EtsSeriesFit::*member) const;
};

class AutoEtsForecaster final : public Forecaster {
public:
    std::optional<std::uint64_t> season_length;
    std::optional<std::uint64_t> validation_window;
    std::optional<EtsParameters> selected;
    std::optional<EtsForecaster> fitted;
    std::vector<double> alpha_grid;
    std::vector<double> beta_grid;
    std::vector<std::optional<double>> gamma_grid;
    std::vector<double> damping_phi_grid;
    std::vector<AutoEtsCandidate> validation_scores; // grid order: alpha, beta, gamma, damping_phi

    // "auto_ets {grid} must not be empty" (alpha, beta, gamma, damping_phi), then every alpha and beta, every
    // gamma with the season length, every damping_phi.
    static AutoEtsForecaster create(std::vector<double> alpha_grid, std::vector<double> beta_grid,
                                    std::vector<std::optional<double>> gamma_grid,
                                    std::vector<double> damping_phi_grid,
                                    std::optional<std::uint64_t> season_length);
    // The classical bank's grids.
    static AutoEtsForecaster bank_default(std::optional<std::uint64_t> season_length);

    void fit(const ForecastFrame& frame) override;
    // "forecaster must be fitted before predict" comes before the horizon check.
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return "auto_ets"; }
    json::Value metadata() const override;
};

} // namespace zandrel::core

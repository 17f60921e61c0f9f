// ARIMA(p, d, q) per series, fitted by least squares on lagged values and lagged innovations (not maximum
// likelihood), and the automatic model that picks one order for the whole panel by holdout comparison.
#pragma once

#include "core/forecasting/local/local.h"
#include "core/forecasting/local/local_config.h"
#include "core/forecasting/local/local_kernels.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

struct ArimaSeriesFit {
    std::vector<double> ar;
    std::vector<double> ma;
    std::vector<double> differenced;
    std::vector<double> residuals;
    std::vector<double> tail; // the last level and differences of the series, d + 1 values
    double intercept = 0.0;
    Timestamp anchor_timestamp;
};

// The polynomial 1 - a1 z - ... - ak z^k has all roots outside the unit circle (Schur-Cohn recursion with a
// bound of 1 - 2^-46 on each reflection coefficient); false for any non-finite coefficient.
bool is_stationary_polynomial(std::span<const double> coefficients);
// The stationarity test of the negated MA coefficients.
bool is_invertible_polynomial(std::span<const double> coefficients);

// The per-series fit: order check, feasible order ("series {} has {} rows, which cannot support requested
// ARIMA(p,d,q); maximum supported order is ARIMA(p',d',q')"), differencing, then the regression passes.
ArimaSeriesFit fit_arima_series(const std::string& series_id, std::span<const ForecastRow> rows,
                                const ArimaConfig& order);

// Steps the forecast recursion of one fitted series: next() gives the mean of step 1, 2, ... in turn.
class ArimaForecastPath {
public:
    explicit ArimaForecastPath(const ArimaSeriesFit& fit);
    double next();

private:
    const ArimaSeriesFit* fit_;
    std::vector<double> values_; // the last p differenced values, newest last
    std::vector<double> shocks_; // the last q residuals, newest last
    std::vector<double> tail_;
};

// H point forecasts of one series.
std::vector<double> forecast_arima_series(const ArimaSeriesFit& fit, std::uint64_t horizon);

struct FittedArimaState {
    ForecastFrame frame;
    std::map<std::string, ArimaSeriesFit> series_fits;
};

// Fits every whole series with one order on the worker pool (no coefficient guard).
FittedArimaState fit_arima_state(const ForecastFrame& frame,
                                 const std::map<std::string, std::vector<ForecastRow>>& histories,
                                 const ArimaConfig& order);

// Only when some |AR coefficient| > 1.9 and every series has at least 3 differenced values: "fitted
// ARIMA(p,d,q) has a non-stationary AR polynomial" for any series, then, for d = 0, "... has a non-invertible
// MA polynomial".
void check_arima_coefficient_guard(const FittedArimaState& state, const ArimaConfig& order);

class ArimaForecaster final : public Forecaster {
public:
    std::optional<FittedArimaState> fitted;
    std::uint64_t p = 1;
    std::uint64_t d = 0;
    std::uint64_t q = 0;

    static ArimaForecaster create(const ArimaConfig& config);

    // Fits every series, then the coefficient guard.
    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return "arima"; }
    json::Value metadata() const override;

    // The prediction under another model name (the automatic model's).
    ForecastResult predict_as(std::uint64_t horizon, std::string_view model) const;
};

struct ArimaValidationScore {
    std::uint64_t p = 0;
    std::uint64_t d = 0;
    std::uint64_t q = 0;
    double mse = 0.0;
    bool ar_stable = false;
    bool ma_invertible = false;
    bool stable = false;
};

// The candidate orders of a shortest training length G: every (min(p, L), d', min(q, L)) with d' = min(d, G -
// 1, 2) and L = min(G - d' - 1, 8), without repeats, ordered by (p, d, q).
std::vector<ArimaConfig> auto_arima_candidate_orders(std::uint64_t training_length,
                                                     const AutoArimaConfig& limits);

// The holdout of the automatic search: 1 for a shortest history of 4 or less, else min(g / 5, 8).
std::uint64_t auto_arima_holdout_window(std::uint64_t shortest);

class AutoArimaForecaster final : public Forecaster {
public:
    std::optional<ArimaConfig> selected_order;
    std::vector<ArimaValidationScore> validation_scores; // by (d, p, q)
    std::optional<ArimaForecaster> model;
    std::uint64_t max_p = 3;
    std::uint64_t max_d = 1;
    std::uint64_t max_q = 2;

    static AutoArimaForecaster create(const AutoArimaConfig& config);

    void fit(const ForecastFrame& frame) override;
    // "forecaster must be fitted before predict" comes before the horizon check.
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return "auto_arima"; }
    json::Value metadata() const override;
};

json::Value auto_arima_score_rows(std::span<const ArimaValidationScore> all);

} // namespace zandrel::core

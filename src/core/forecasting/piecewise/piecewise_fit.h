// Fitting one series of the piecewise-linear seasonal model: changepoint placement, regressor
// standardisation, a trend-only prefit for multiplicative terms, penalised and weighted normal equations
// accumulated row by row (the design matrix is never stored), a pivoted Gauss-Jordan solve refined by
// coordinate descent for L1 and sign constraints, Huber reweighting, and the coefficient covariance.
// Elimination, sweep and stop orders are fixed so repeated fits agree bit for bit.
#pragma once

#include "core/forecasting/frame/frame.h"
#include "core/forecasting/piecewise/piecewise_design.h"
#include "core/forecasting/piecewise/piecewise_model.h"

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

using PiecewiseRegressorStatsMap = std::map<std::string, PiecewiseLinearRegressorStats>;

// Rows j = min(m, max(1, floor(i m / (K + 1)))) for i = 1 .. K, as elapsed days; m and K from the row count,
// `changepoints` and `changepoint_range`. None for fewer than three rows or no changepoints.
std::vector<double> place_even_changepoints(std::span<const double> elapsed_days,
                                            const PiecewiseLinearSeasonalConfig& config);

// The configured changepoint timestamps as elapsed days from `first`, in configuration order; each must lie
// strictly inside (first, last).
std::vector<double> changepoint_days(const std::vector<Timestamp>& timestamps, Timestamp first,
                                     Timestamp last, std::string_view series_id);

// Per extra regressor: population mean and deviation when standardisation is on and the values are not a
// 0/1 indicator; otherwise (0, 1, false).
PiecewiseRegressorStatsMap regressor_standardization_stats(std::span<const ForecastRow> rows,
                                                           std::string_view series_id,
                                                           const PiecewiseLinearSeasonalConfig& config);

// What every per-row kernel of one series fit shares.
struct PiecewiseSeriesInputs {
    std::span<const ForecastRow> rows;
    std::span<const double> elapsed_days; // one per row
    std::span<const double> changepoints;
    const PiecewiseLinearSeasonalConfig* config = nullptr;
    std::string_view series_id;
    const PiecewiseRegressorStatsMap* regressor_stats = nullptr;
    const PiecewiseFourierTable* fourier = nullptr; // shared Fourier terms of the fit, if any
};

// The working-scale target: the target, or its logit between the row's floor and cap for logistic growth.
double piecewise_working_target(const ForecastRow& row, const LogisticBounds& bounds,
                                const PiecewiseLinearSeasonalConfig& config);

// Target minus fitted value on the target scale (the trend scale taken from `coefficients`).
double training_residual(const PiecewiseSeriesInputs& inputs, std::size_t row,
                         std::span<const double> coefficients);

// Working target minus the linear predictor (the trend scale taken from `trend_coefficients`).
double transformed_training_residual(const PiecewiseSeriesInputs& inputs, std::size_t row,
                                     std::span<const double> trend_coefficients,
                                     std::span<const double> coefficients);

// transformed_training_residual of every row, in row order.
std::vector<double> piecewise_residuals(const PiecewiseSeriesInputs& inputs, std::span<const double> prefit,
                                        std::span<const double> coefficients);

// sqrt(mean of squares) over the finite values; 0 when none is finite or the sum is 0.
double residual_rms(std::span<const double> residuals);

// Median of |delta| over the finite changepoint deltas (coefficients 2 .. 2 + changepoints); 0 for none.
double median_abs_changepoint_delta(std::span<const double> coefficients, std::size_t changepoints);

// A p x p system held row-major.
struct NormalSystem {
    std::size_t size = 0;
    std::vector<double> a; // size * size
    std::vector<double> b; // size
};

// Gauss-Jordan with partial pivoting (largest |entry| at or below the diagonal, first on ties; a pivot below
// 1e-12 is unsolvable), then coordinate descent from that solution when a regressor sign constraint is set
// or changepoint deltas carry an L1 penalty. nullopt when unsolvable.
std::optional<std::vector<double>>
solve_constrained_normal_system(const NormalSystem& system, std::size_t changepoints,
                                const PiecewiseLinearSeasonalConfig& config);

// The inverse of `a` by pivoted Gauss-Jordan against the identity; rows already zero in the pivot column are
// left alone. CoreError when a pivot falls below 1e-12.
std::vector<std::vector<double>> invert_normal_matrix(const NormalSystem& system);

// The ridge penalty of every design column (0 for the intercept).
std::vector<double> piecewise_penalties(const PiecewiseLinearSeasonalConfig& config,
                                        std::size_t changepoints);

struct PiecewiseNormalSolution {
    std::vector<double> coefficients;
    std::vector<std::vector<double>> coefficient_covariance; // empty unless asked for
};

// Accumulates the weighted, penalised normal equations of the series and solves them. nullopt when the system
// is unsolvable; CoreError for bad weights or an input error of a row.
std::optional<PiecewiseNormalSolution> solve_piecewise_normal_equations(const PiecewiseSeriesInputs& inputs,
                                                                        std::span<const double> prefit,
                                                                        const std::vector<double>* weights,
                                                                        bool want_covariance);

// One series' rows in frame order.
struct PiecewiseSeriesRows {
    std::string_view series_id;
    std::span<const ForecastRow> rows;
};

// Every series' rows, series in id order: views into `rows` when each series is one run and the runs ascend
// by id (as a created frame holds them), else views into `copies`, which then holds the rows grouped.
std::vector<PiecewiseSeriesRows>
piecewise_series_rows(const std::vector<ForecastRow>& rows,
                      std::map<std::string, std::vector<ForecastRow>>& copies);

// Raises zero Fourier orders whose automatic flag is set once the frame spans 730 days (yearly), 14 days and
// is not weekly (weekly) or 2 days and is hourly (daily).
void raise_automatic_fourier_orders(PiecewiseLinearSeasonalConfig& config, const ForecastFrame& frame);

// Fits one series (rows in ascending timestamp order). Pure; CoreError (invalid input) on the first failure.
// `fourier` holds Fourier terms the caller computed once for many series; rows off its grid compute theirs.
FittedPiecewiseLinearSeasonalSeries fit_piecewise_series(const PiecewiseLinearSeasonalConfig& config,
                                                         std::string_view series_id,
                                                         std::span<const ForecastRow> rows,
                                                         const PiecewiseFourierTable* fourier = nullptr);

} // namespace zandrel::core

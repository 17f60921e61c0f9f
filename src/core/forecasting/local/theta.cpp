/*
 * Fits and forecasts the theta model series by series. fit_theta_series optionally removes
 * seasonal indices from the targets, runs exponential smoothing over them and fits a least-squares
 * slope. It records level, slope, fitted values and residuals, which ThetaSeriesFit::state
 * packages for theta_point_forecast. ThetaForecaster::fit checks the frame, fits every series on
 * the worker pool and keeps a frame copy with the fits that predict requires.
 * OptimizedThetaForecaster::fit scores every theta/alpha pair by holdout MSE over all series, then
 * fits a plain ThetaForecaster with the winner, which its predict delegates to under its own name.
 */
#include "core/forecasting/local/theta.h"

#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/forecasting/local/local_steps.h"
#include "core/forecasting/piecewise/piecewise_config.h"

#include <cmath>

namespace zandrel::core {
namespace {

double mean_of(std::span<const double> values) {
    double sum = 0.0;
    for (double v : values)
        sum += v;
    return sum / static_cast<double>(values.size());
}

json::Value seasonality_name(const std::optional<ThetaSeasonality>& seasonality) {
    if (!seasonality) return json::Value();
    // Non-seasonal models report null rather than a mode name.
    return json::Value(seasonality->mode == ComponentMode::Multiplicative ? "multiplicative" : "additive");
}

json::Value season_length_value(const std::optional<ThetaSeasonality>& seasonality) {
    // The period is reported only for seasonal models; otherwise the value is null.
    return optional_u64_value(seasonality ? std::optional<std::uint64_t>(seasonality->period) : std::nullopt);
}

} // namespace

// Each value belongs to position i mod m, counted from the first value.
std::vector<double> seasonal_indices(std::span<const double> y, std::uint64_t period, ComponentMode mode) {
    const std::size_t m = period;
    std::vector<double> sums(m, 0.0), counts(m, 0.0);
    for (std::size_t i = 0; i < y.size(); ++i) {
        sums[i % m] += y[i];
        counts[i % m] += 1.0;
    }
    std::vector<double> s(m);
    for (std::size_t k = 0; k < m; ++k)
        s[k] = sums[k] / counts[k];
    // Additive example: y = [1, 3, 5, 7], m = 2 gives position means [3, 5], centre 4 and indices
    // [-1, 1].
    if (mode == ComponentMode::Additive) {
        const double centre = mean_of(s);
        for (double& v : s)
            v -= centre;
    } else {
        // Dividing by the series mean alone averages exactly 1 only when every position has the
        // same count. The second scaling forces an average of 1 when n is not a multiple of m.
        const double level = mean_of(y);
        for (double& v : s)
            v /= level;
        const double scale = mean_of(s);
        for (double& v : s)
            v /= scale;
    }
    return s;
}

ThetaState ThetaSeriesFit::state() const {
    ThetaState s;
    s.level = level;
    s.slope = slope;
    s.theta = theta;
    s.alpha = alpha;
    s.observation_count = observation_count;
    // Non-seasonal fits leave the pattern empty.
    if (seasonal_indices) s.pattern = *seasonal_indices;
    // The phase is n, the position after the last row, in the same count from row 0 that
    // seasonal_indices uses.
    s.phase = observation_count;
    return s;
}

ThetaSeriesFit fit_theta_series(const std::string& series_id, std::span<const ForecastRow> rows,
                                const std::optional<ThetaSeasonality>& seasonality, double theta,
                                double alpha) {
    const std::size_t n = rows.size();
    // Fewer than two rows leave no previous value to smooth from and no slope to fit.
    if (n < 2)
        raise_invalid_input("series " + series_id + " requires at least two rows for theta forecasting");
    const std::vector<double> y = series_targets(rows);
    std::vector<double> adjusted = y;
    ThetaSeriesFit fit;
    const bool multiplicative = seasonality && seasonality->mode == ComponentMode::Multiplicative;
    if (seasonality) {
        const std::uint64_t m = seasonality->period;
        // Integer division: n = 7, m = 4 gives 3 < 4 and is rejected, while n = 8 passes.
        if (n / 2 < m)
            raise_invalid_input("series " + series_id +
                                " requires at least two full seasonal cycles for theta seasonality");
        // The negated comparison also rejects NaN. Positive values keep the series mean and the
        // indices positive, so the division by the indices is defined.
        if (multiplicative)
            for (double v : y)
                if (!(v > 0.0))
                    raise_invalid_input("series " + series_id +
                                        " uses multiplicative seasonality but contains non-positive values");
        std::vector<double> s = seasonal_indices(y, m, seasonality->mode);
        for (std::size_t i = 0; i < n; ++i)
            adjusted[i] = multiplicative ? y[i] / s[i % m] : y[i] - s[i % m];
        fit.seasonal_indices = std::move(s);
    }

    std::vector<double> smoothed(n);
    // smoothed[i] is the smoothing estimate made before adjusted[i] is seen, seeded with the first
    // value. With alpha 0.5 and adjusted [2, 4, 6] it is [2, 2, 3].
    smoothed[0] = adjusted[0];
    for (std::size_t i = 1; i < n; ++i)
        smoothed[i] = alpha * adjusted[i - 1] + (1.0 - alpha) * smoothed[i - 1];

    // The time index is centred at (n − 1) / 2, so the slope is a plain least-squares fit. For [2,
    // 4, 6]: centre 1, mean 4, sxy 4, sxx 2, slope 2.
    const double centre = (static_cast<double>(n) - 1.0) / 2.0;
    const double mean = mean_of(adjusted);
    double sxy = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(i) - centre;
        sxy += dx * (adjusted[i] - mean);
        sxx += dx * dx;
    }
    fit.slope = sxx == 0.0 ? 0.0 : sxy / sxx;
    // One more smoothing step absorbs the last value. For the example above this gives 0.5·6 +
    // 0.5·3 = 4.5.
    fit.level = alpha * adjusted[n - 1] + (1.0 - alpha) * smoothed[n - 1];

    // In-sample forecasts are computed on the adjusted scale and reseasonalised below, so
    // residuals are on the original scale.
    fit.fitted_values = theta_in_sample_forecasts(adjusted, smoothed, alpha, theta);
    fit.residuals.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (fit.seasonal_indices) {
            // The index uses j mod period, the same position count as seasonal_indices.
            const double index = (*fit.seasonal_indices)[j % seasonality->period];
            fit.fitted_values[j] =
                multiplicative ? fit.fitted_values[j] * index : fit.fitted_values[j] + index;
        }
        fit.residuals[j] = y[j] - fit.fitted_values[j];
    }
    fit.observation_count = n;
    fit.theta = theta;
    fit.alpha = alpha;
    // ThetaSeriesFit has no anchor_timestamp, so fit_anchor forecasts from this value.
    fit.last_timestamp = rows.back().timestamp;
    return fit;
}

// ---- theta

ThetaForecaster ThetaForecaster::create(double theta, double alpha,
                                        std::optional<ThetaSeasonality> seasonality) {
    check_theta_parameters(theta, alpha);
    ThetaForecaster model;
    model.theta = theta;
    model.alpha = alpha;
    model.seasonality = seasonality;
    return model;
}

void ThetaForecaster::fit(const ForecastFrame& frame) {
    // NaN targets and irregular frames are rejected before any series is fitted.
    const SeriesHistories histories = complete_histories(frame, kind_name());
    // Any series that fails fit_theta_series fails the whole fit.
    auto fits = fit_each_series<ThetaSeriesFit>(
        histories, [&](const std::string& series_id, std::span<const ForecastRow> rows) {
            return fit_theta_series(series_id, rows, seasonality, theta, alpha);
        });
    // This line is reached only after every series has fitted; the frame is copied with the fits.
    fitted = FittedThetaState{copy_frame(frame), std::move(fits)};
}

ForecastResult ThetaForecaster::predict_as(std::uint64_t horizon, std::string_view model) const {
    // The horizon is checked before the fitted state, so a zero horizon on an unfitted model
    // reports the horizon.
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    const std::optional<ThetaSeasonality>& season = seasonality;
    // A state read back from elsewhere may carry a pattern shorter than the period: forecast it unseasoned.
    return forecast_each_fit(fitted->series_fits, fitted->frame.frequency, horizon, model,
                             [&season](const ThetaSeriesFit& fit, std::uint64_t h) {
                                 const ThetaState state = fit.state();
                                 const bool readable = season && state.pattern.size() >= season->period;
                                 return theta_point_forecast(state, readable ? season : std::nullopt, h);
                             });
}

ForecastResult ThetaForecaster::predict(std::uint64_t horizon) const {
    return predict_as(horizon, kind_name());
}

json::Value ThetaForecaster::metadata() const {
    return json::Value::sorted({{"model", json::Value("theta")},
                                {"theta", json::Value::f64(theta)},
                                {"alpha", json::Value::f64(alpha)},
                                {"seasonality", seasonality_name(seasonality)},
                                {"season_length", season_length_value(seasonality)}});
}

// ---- optimised theta

OptimizedThetaForecaster OptimizedThetaForecaster::create(std::vector<double> theta_grid,
                                                          std::vector<double> alpha_grid,
                                                          std::optional<ThetaSeasonality> seasonality) {
    if (theta_grid.empty()) raise_invalid_input("theta_grid must not be empty");
    if (alpha_grid.empty()) raise_invalid_input("alpha_grid must not be empty");
    // Each grid value is checked with the other parameter fixed at 1.0.
    for (double theta : theta_grid)
        check_theta_parameters(theta, 1.0);
    for (double alpha : alpha_grid)
        check_theta_parameters(1.0, alpha);
    OptimizedThetaForecaster model;
    model.theta_grid = std::move(theta_grid);
    model.alpha_grid = std::move(alpha_grid);
    model.seasonality = seasonality;
    return model;
}

void OptimizedThetaForecaster::fit(const ForecastFrame& frame) {
    const std::string_view kind = kind_name();
    const SeriesHistories histories = complete_histories(frame, kind);
    const std::optional<std::uint64_t> period =
        seasonality ? std::optional<std::uint64_t>(seasonality->period) : std::nullopt;
    // holdout_window rejects histories shorter than this requirement. The window is then at most
    // shortest − required, so every training slice keeps at least `required` rows.
    const std::uint64_t required = seasonal_history_requirement(period, kind);
    const std::uint64_t window = holdout_window(histories, required, kind);

    std::vector<OptimizedThetaCandidate> candidates;
    // Candidates are theta-major: with 2 thetas and 3 alphas, index 4 is theta_grid[1] with
    // alpha_grid[1].
    candidates.reserve(theta_grid.size() * alpha_grid.size());
    for (double theta : theta_grid)
        for (double alpha : alpha_grid)
            candidates.push_back({theta, alpha, 0.0});
    // Copied once and captured by reference in every parallel scoring task.
    const std::optional<ThetaSeasonality> season = seasonality;
    const std::vector<double> mse = score_candidates(
        histories, candidates.size(), kind,
        [&](std::size_t c, const std::string& series_id, std::span<const ForecastRow> rows) {
            const OptimizedThetaCandidate& candidate = candidates[c];
            // With window 0, each candidate is fitted to the full series and scored on in-sample
            // residuals 1..n−1.
            return score_holdout_series(
                series_id, rows, window, kind,
                [&](std::span<const ForecastRow> train) {
                    return fit_theta_series(series_id, train, season, candidate.theta, candidate.alpha);
                },
                [&](const ThetaSeriesFit& fit, std::uint64_t h) {
                    return theta_point_forecast(fit.state(), season, h);
                });
        });
    // The scores are kept on the candidates for the validation_scores metadata.
    for (std::size_t c = 0; c < candidates.size(); ++c)
        candidates[c].mse = mse[c];

    const OptimizedThetaCandidate best = select_optimized_theta_candidate(candidates);
    // The winner is refitted on the whole frame, not just the training slices.
    ThetaForecaster model = ThetaForecaster::create(best.theta, best.alpha, seasonality);
    model.fit(frame);

    // The selection is stored only after the refit returns, so a failing refit leaves earlier
    // results in place.
    selected_theta = best.theta;
    selected_alpha = best.alpha;
    validation_window = window;
    validation_scores = std::move(candidates);
    fitted = std::move(model);
}

ForecastResult OptimizedThetaForecaster::predict(std::uint64_t horizon) const {
    // The fitted check comes first. predict_as then checks the horizon and reports under this
    // model's kind name instead of "theta".
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    return fitted->predict_as(horizon, kind_name());
}

json::Value OptimizedThetaForecaster::metadata() const {
    // Before fit, the selected values and the window are null and the score list is empty.
    return json::Value::sorted({{"model", json::Value("optimized_theta")},
                                {"selected_theta", optional_f64_value(selected_theta)},
                                {"selected_alpha", optional_f64_value(selected_alpha)},
                                {"validation_window", optional_u64_value(validation_window)},
                                {"seasonality", seasonality_name(seasonality)},
                                {"season_length", season_length_value(seasonality)},
                                {"validation_scores", optimized_theta_score_rows(validation_scores)}});
}

} // namespace zandrel::core

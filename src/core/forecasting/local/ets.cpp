/*
 * Fits additive exponential smoothing to each series and forecasts from the final state.
 * fit_ets_series seeds level, trend and optional seasonal slots from the first rows. It then runs
 * one smoothing step per remaining row and records every step's components. EtsForecaster fits
 * each complete history with one parameter set and forecasts through ets_point_forecast on each
 * fit's EtsState. AutoEtsForecaster scores every combination of its four grids on a holdout
 * window, rebuilds the winner as an EtsForecaster refitted on the whole frame, and relabels that
 * model's predictions; both models need fit before predict.
 */
#include "core/forecasting/local/ets.h"

#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/forecasting/local/local_steps.h"
#include "core/forecasting/local/theta.h"
#include "core/forecasting/piecewise/piecewise_config.h"

#include <cmath>

namespace zandrel::core {
namespace {

// Passes the fields in the order check_ets_parameters takes them: gamma, season length, alpha,
// beta, then damping.
void check_parameters(const EtsParameters& p) {
    check_ets_parameters(p.gamma, p.season_length, p.alpha, p.beta, p.damping_phi);
}

} // namespace

EtsState EtsSeriesFit::state() const {
    EtsState s;
    s.level = level;
    s.trend = trend;
    s.damping_phi = damping_phi;
    if (seasonal_state) s.pattern = *seasonal_state;
    // The phase is the row count n, which is the index t the fit loop would give the next row, so
    // under the fit's t % m indexing that row would use seasonal slot n % m.
    s.phase = observation_count;
    return s;
}

EtsSeriesFit fit_ets_series(const std::string& series_id, std::span<const ForecastRow> rows,
                            const EtsParameters& parameters) {
    const std::size_t n = rows.size();
    // Two rows are the minimum because the unseasonal start needs y[1] to form the first trend.
    if (n < 2) raise_invalid_input("series " + series_id + " requires at least two rows for ETS forecasting");
    const std::vector<double> y = series_targets(rows);
    const double alpha = parameters.alpha, beta = parameters.beta, phi = parameters.damping_phi;

    std::vector<double> season;
    // Unseasonal start: the level is the first value and the trend the first step, e.g. y = 10, 12
    // gives level 10, trend 2.
    double level = y[0], trend = y[1] - y[0];
    std::size_t m = 0;
    if (parameters.season_length) {
        m = *parameters.season_length;
        // Integer division: with m = 4, seven rows give 7 / 2 = 3 < 4 and fail, while eight rows
        // pass.
        if (n / 2 < m)
            raise_invalid_input("series " + series_id +
                                " requires at least two full seasonal cycles for ETS seasonality");
        season = seasonal_indices(y, m, ComponentMode::Additive);
        // The seasonal start removes slot 0 from the first value, and the trend is the mean
        // per-step change between the first two cycles. Each difference is divided by m, and the
        // sum by m again. For example, m = 2 and y = 1, 2, 5, 6 give (4/2 + 4/2) / 2 = 2.
        level = y[0] - season[0];
        double sum = 0.0;
        for (std::size_t i = 0; i < m; ++i)
            sum += (y[m + i] - y[i]) / static_cast<double>(m);
        trend = (1.0 / static_cast<double>(m)) * sum;
    }

    EtsSeriesFit fit;
    for (auto* values :
         {&fit.fitted_values, &fit.residuals, &fit.level_values, &fit.trend_values, &fit.seasonal_values})
        values->reserve(n);
    // The lambda reads level and trend by reference when called, so each row stores the state
    // after that row's update, while fitted is the forecast made before it.
    auto record = [&](double fitted, double residual, double sigma) {
        fit.fitted_values.push_back(fitted);
        fit.residuals.push_back(residual);
        fit.level_values.push_back(level);
        fit.trend_values.push_back(trend);
        fit.seasonal_values.push_back(sigma);
    };
    // The first row has no prior state, so it is recorded as fitted exactly with residual 0 and
    // the starting components.
    record(y[0], 0.0, m ? season[0] : 0.0);
    // A gamma without a season length changes nothing, because season stays empty and m is 0.
    const bool updates_season = parameters.gamma && m > 0;
    const double gamma = parameters.gamma.value_or(0.0);
    for (std::size_t t = 1; t < n; ++t) {
        check_interrupt_at_row(t);
        // Before its update, this slot holds the value set one full cycle earlier.
        const double sigma = m ? season[t % m] : 0.0;
        const double x = level + phi * trend;
        const double fitted = x + sigma;
        // Worked step without season, alpha 0.5, beta 0.1, phi 1, level 10, trend 2, y 13: x = 12,
        // fitted 12, residual 1, new level 12.5, new trend 0.1 * 2.5 + 0.9 * 2 = 2.05.
        const double next_level = alpha * (y[t] - sigma) + (1.0 - alpha) * x;
        // The seasonal update uses the new level and writes back into the same slot, so the next
        // pass over slot t % m sees it.
        if (updates_season) season[t % m] = gamma * (y[t] - next_level) + (1.0 - gamma) * sigma;
        // The trend update needs the old level, so level is overwritten only after this line.
        const double next_trend = beta * (next_level - level) + (1.0 - beta) * phi * trend;
        level = next_level;
        trend = next_trend;
        record(fitted, y[t] - fitted, sigma);
    }
    if (m) fit.seasonal_state = std::move(season);
    fit.observation_count = n;
    fit.level = level;
    fit.trend = trend;
    fit.damping_phi = phi;
    // The fit's last row gives the forecast anchor.
    fit.last_timestamp = rows.back().timestamp;
    return fit;
}

// ---- ETS

EtsForecaster EtsForecaster::create(std::optional<double> gamma, std::optional<std::uint64_t> season_length,
                                    double alpha, double beta) {
    // This overload fixes damping_phi at 1, which leaves the trend undamped.
    return create(EtsParameters{gamma, season_length, alpha, beta, 1.0});
}

EtsForecaster EtsForecaster::create(const EtsParameters& parameters) {
    check_parameters(parameters);
    EtsForecaster model;
    model.parameters = parameters;
    return model;
}

void EtsForecaster::fit(const ForecastFrame& frame) {
    const SeriesHistories histories = complete_histories(frame, kind_name());
    const EtsParameters p = parameters;
    auto fits = fit_each_series<EtsSeriesFit>(
        histories, [&p](const std::string& series_id, std::span<const ForecastRow> rows) {
            return fit_ets_series(series_id, rows, p);
        });
    // fitted is replaced only after every series has fitted, so a failing series leaves any
    // earlier state in place.
    fitted = FittedEtsState{copy_frame(frame), std::move(fits)};
}

ForecastResult EtsForecaster::predict(std::uint64_t horizon) const {
    // Unlike the automatic model, the horizon is checked before the fitted state.
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    return forecast_each_fit(
        fitted->series_fits, fitted->frame.frequency, horizon, kind_name(),
        [](const EtsSeriesFit& fit, std::uint64_t h) { return ets_point_forecast(fit.state(), h); });
}

json::Value EtsForecaster::metadata() const {
    return json::Value::sorted({{"model", json::Value("ets")},
                                {"alpha", json::Value::f64(parameters.alpha)},
                                {"beta", json::Value::f64(parameters.beta)},
                                {"damping_phi", json::Value::f64(parameters.damping_phi)},
                                {"gamma", optional_f64_value(parameters.gamma)},
                                {"season_length", optional_u64_value(parameters.season_length)}});
}

const EtsSeriesFit* EtsForecaster::series_fit(std::string_view series_id) const {
    if (!fitted) return nullptr;
    auto it = fitted->series_fits.find(std::string(series_id));
    return it == fitted->series_fits.end() ? nullptr : &it->second;
}

std::optional<std::vector<double>> EtsForecaster::values_of(std::string_view series_id,
                                                            std::vector<double> EtsSeriesFit::*member) const {
    const EtsSeriesFit* fit = series_fit(series_id);
    if (!fit) return std::nullopt;
    // The optional is built from an lvalue, so callers get a copy of the stored vector.
    return fit->*member;
}

// ---- automatic ETS

AutoEtsForecaster AutoEtsForecaster::create(std::vector<double> alpha_grid, std::vector<double> beta_grid,
                                            std::vector<std::optional<double>> gamma_grid,
                                            std::vector<double> damping_phi_grid,
                                            std::optional<std::uint64_t> season_length) {
    if (alpha_grid.empty()) raise_invalid_input("auto_ets alpha_grid must not be empty");
    if (beta_grid.empty()) raise_invalid_input("auto_ets beta_grid must not be empty");
    if (gamma_grid.empty()) raise_invalid_input("auto_ets gamma_grid must not be empty");
    if (damping_phi_grid.empty()) raise_invalid_input("auto_ets damping_phi_grid must not be empty");
    // The standing-in values pass their own rules, so each pass can fail only on the value it checks.
    for (double alpha : alpha_grid)
        check_ets_parameters(std::nullopt, std::nullopt, alpha, 0.1, 1.0);
    for (double beta : beta_grid)
        check_ets_parameters(std::nullopt, std::nullopt, 0.5, beta, 1.0);
    for (const std::optional<double>& gamma : gamma_grid)
        check_ets_parameters(gamma, season_length, 0.5, 0.1, 1.0);
    for (double phi : damping_phi_grid)
        check_ets_parameters(std::nullopt, std::nullopt, 0.5, 0.1, phi);
    AutoEtsForecaster model;
    model.season_length = season_length;
    model.alpha_grid = std::move(alpha_grid);
    model.beta_grid = std::move(beta_grid);
    model.gamma_grid = std::move(gamma_grid);
    model.damping_phi_grid = std::move(damping_phi_grid);
    return model;
}

AutoEtsForecaster AutoEtsForecaster::bank_default(std::optional<std::uint64_t> season_length) {
    // With a season there are six gammas, for 6 * 5 * 6 * 5 = 900 candidates. Without one, the
    // single empty gamma keeps the grid non-empty, for 150 candidates.
    std::vector<std::optional<double>> gammas;
    if (season_length)
        gammas = {0.0, 0.05, 0.1, 0.2, 0.3, 0.5};
    else
        gammas = {std::nullopt};
    return create({0.1, 0.2, 0.3, 0.5, 0.8, 0.95}, {0.0, 0.05, 0.1, 0.2, 0.4}, std::move(gammas),
                  {0.8, 0.9, 0.95, 0.98, 1.0}, season_length);
}

void AutoEtsForecaster::fit(const ForecastFrame& frame) {
    const std::string_view kind = kind_name();
    const SeriesHistories histories = complete_histories(frame, kind);
    // The season length raises the history each series needs, which feeds into the holdout window.
    const std::uint64_t required = seasonal_history_requirement(season_length, kind);
    const std::uint64_t window = holdout_window(histories, required, kind);

    std::vector<AutoEtsCandidate> candidates;
    // Alpha is the outermost loop and damping_phi the innermost, so candidate index c matches the
    // order of the scores written back below.
    for (double alpha : alpha_grid)
        for (double beta : beta_grid)
            for (const std::optional<double>& gamma : gamma_grid)
                for (double phi : damping_phi_grid)
                    candidates.push_back({gamma, alpha, beta, phi, 0.0});
    // The grids are public fields, so they can be emptied after create.
    if (candidates.empty()) raise_invalid_input("auto_ets candidate grid must not be empty");
    const std::optional<std::uint64_t> season = season_length;
    // score_candidates returns one MSE per candidate index. Each series is scored by fitting on
    // the rows before the window and forecasting the window.
    const std::vector<double> mse = score_candidates(
        histories, candidates.size(), kind,
        [&](std::size_t c, const std::string& series_id, std::span<const ForecastRow> rows) {
            const AutoEtsCandidate& k = candidates[c];
            const EtsParameters p{k.gamma, season, k.alpha, k.beta, k.damping_phi};
            return score_holdout_series(
                series_id, rows, window, kind,
                [&](std::span<const ForecastRow> train) { return fit_ets_series(series_id, train, p); },
                [](const EtsSeriesFit& fit, std::uint64_t h) { return ets_point_forecast(fit.state(), h); });
        });
    for (std::size_t c = 0; c < candidates.size(); ++c)
        candidates[c].mse = mse[c];

    const AutoEtsCandidate best = select_auto_ets_candidate(candidates);
    // The winner goes back through create, so it is checked again, and is refitted on the whole
    // frame rather than on the training part.
    EtsForecaster model = EtsForecaster::create(
        EtsParameters{best.gamma, season_length, best.alpha, best.beta, best.damping_phi});
    model.fit(frame);

    // These members are set only after the refit succeeds, so a failed fit leaves the earlier
    // selection intact.
    selected = model.parameters;
    validation_window = window;
    validation_scores = std::move(candidates);
    fitted = std::move(model);
}

ForecastResult AutoEtsForecaster::predict(std::uint64_t horizon) const {
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    // The fitted check comes first here, and the inner model then checks the horizon.
    const ForecastResult inner = fitted->predict(horizon);
    return ForecastResult::create(relabel_auto_ets_predictions(inner.predictions()));
}

json::Value AutoEtsForecaster::metadata() const {
    // Until fit, selected_params keeps a default-constructed value.
    json::Value params;
    if (selected)
        params = json::Value::sorted({{"alpha", json::Value::f64(selected->alpha)},
                                      {"beta", json::Value::f64(selected->beta)},
                                      {"damping_phi", json::Value::f64(selected->damping_phi)},
                                      {"gamma", optional_f64_value(selected->gamma)}});
    return json::Value::sorted({{"model", json::Value("auto_ets")},
                                {"season_length", optional_u64_value(season_length)},
                                {"validation_window", optional_u64_value(validation_window)},
                                {"selected_params", std::move(params)},
                                {"validation_scores", auto_ets_score_rows(validation_scores)}});
}

} // namespace zandrel::core

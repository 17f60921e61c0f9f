/*
 * Fits and predicts four Kalman-filter forecasters over complete per-series histories: local
 * linear trend and local level with fixed variances, and auto variants that search a grid of
 * variances. A fixed fit splits the frame into histories, smooths each series' targets and keeps
 * only the final level (and trend) with the last timestamp; predict extrapolates those states for
 * every series. The auto variants score every grid candidate on a per-series holdout, or in sample
 * when a series is too short. They pick the candidate whose key puts negative log-likelihood first
 * and mse second, then refit a fixed-variance forecaster on the whole frame with the chosen
 * variances. Each fit assigns its members only after every earlier step has succeeded.
 */
#include "core/forecasting/local/kalman_forecasters.h"

#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/forecasting/local/local_steps.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace zandrel::core {
namespace {

// The natural log of two pi, the constant term in each observation's Gaussian negative
// log-likelihood.
constexpr double kLogTwoPi = 1.8378770664093453;

// Runs a filter routine for one series; its invalid-input error comes back prefixed with the series id.
template <class F> auto for_series(const std::string& series_id, F&& routine) {
    try {
        // The routine's return value passes through unchanged.
        return routine();
    } catch (const CoreError& e) {
        // CoreErrors of any other kind are rethrown unchanged; only invalid input gets the prefix,
        // giving "s1: <detail>" for series s1.
        if (e.kind() != CoreErrorKind::InvalidInput) throw;
        raise_invalid_input(series_id + ": " + e.detail());
    }
}

// Room for one candidate per combination of grid values; a product beyond memory is AllocationError.
template <class Candidate>
void reserve_grid(std::vector<Candidate>& candidates, std::initializer_list<std::size_t> sizes) {
    unsigned long long count = 1;
    for (std::size_t size : sizes) {
        // The product is checked before multiplying, so an overflowing grid raises instead of
        // wrapping; a zero size skips the division and makes the count 0.
        if (size != 0 && count > std::numeric_limits<unsigned long long>::max() / size)
            throw AllocationError("cannot allocate the candidate grid: too many combinations");
        count *= size;
    }
    // Example: grids of 3, 4 and 2 values reserve room for 24 candidates.
    checked_reserve(candidates, count);
}

// Sums over held-out rows, pooled across series before they are averaged.
struct SeriesScore {
    double squared_error = 0.0;
    double negative_log_likelihood = 0.0;
    std::uint64_t count = 0;
};

// The held-out rows against the forecast distribution of steps 1 .. h.
SeriesScore score_forecast_steps(std::span<const ForecastRow> held_out,
                                 const std::vector<KalmanForecastStep>& steps) {
    SeriesScore score;
    for (std::size_t i = 0; i < held_out.size(); ++i) {
        // Step i forecasts held-out row i, so steps must hold at least as many entries as
        // held_out.
        const double e = held_out[i].target - steps[i].mean;
        const double v = steps[i].variance;
        if (!std::isfinite(e) || !std::isfinite(v) || !(v > 0.0))
            raise_invalid_input(
                "kalman validation residual and forecast variance must be finite with positive variance");
        score.squared_error += e * e;
        // Gaussian negative log-likelihood per observation: with e = 1 and v = 1 it adds 0.5 * (1
        // + 0 + 1.838), about 1.419.
        score.negative_log_likelihood += 0.5 * (e * e / v + std::log(v) + kLogTwoPi);
    }
    score.count = held_out.size();
    return score;
}

// Without held-out rows the series is scored in sample: the smoother's mean squared innovation and its
// negative log-likelihood (at least 0), counted once.
SeriesScore in_sample_score(const KalmanDiagnostics& diagnostics, double log_likelihood) {
    return {diagnostics.mse, std::max(-log_likelihood, 0.0), 1};
}

SeriesScore score_llt_series(const std::string& series_id, std::span<const ForecastRow> rows,
                             const KalmanConfig& variances, std::optional<std::uint64_t> window) {
    // The local linear trend needs two training observations, so at least two rows stay out of the
    // holdout.
    const std::uint64_t h = kalman_holdout_size(series_id, rows.size(), 2, window, "auto_kalman");
    // The filter sees only the rows before the holdout; with h = 0 it sees the whole series.
    const std::vector<double> y = series_targets(rows.first(rows.size() - h));
    const LocalLinearTrendKalmanResult result =
        for_series(series_id, [&] { return local_linear_trend_kalman_smooth(y, variances); });
    // With h = 0 (no room for a holdout, or a zero window), the smoother's in-sample fit is scored
    // instead of a forecast.
    if (h == 0) return in_sample_score(result.diagnostics, result.log_likelihood);
    const LocalLinearTrendFinalState& last = result.final_state;
    const std::vector<KalmanForecastStep> steps = for_series(series_id, [&] {
        // Forecasts h steps ahead from the smoothed final level, trend and covariance under the
        // candidate's variances.
        return local_linear_trend_kalman_forecast_distribution(last.covariance, variances, h, last.level,
                                                               last.trend, 0.0);
    });
    return score_forecast_steps(rows.last(h), steps);
}

SeriesScore score_local_level_series(const std::string& series_id, std::span<const ForecastRow> rows,
                                     const LocalLevelKalmanConfig& variances,
                                     std::optional<std::uint64_t> window) {
    // The local level needs one training observation.
    const std::uint64_t h = kalman_holdout_size(series_id, rows.size(), 1, window, "auto_local_level_kalman");
    const std::vector<double> y = series_targets(rows.first(rows.size() - h));
    const LocalLevelKalmanResult result = for_series(series_id, [&] {
        return local_level_kalman_smooth(y, variances.level_process_variance, variances.observation_variance);
    });
    if (h == 0) return in_sample_score(result.diagnostics, result.log_likelihood);
    const LocalLevelFinalState& last = result.final_state;
    const std::vector<KalmanForecastStep> steps = for_series(series_id, [&] {
        // Forecasts h steps from the final level and its variance under the candidate's variances.
        return local_level_kalman_forecast_distribution(h, last.level, last.variance,
                                                        variances.level_process_variance,
                                                        variances.observation_variance, 0.0);
    });
    return score_forecast_steps(rows.last(h), steps);
}

// Scores every candidate over every series (both on the worker pool), series summed in id order; returns
// (mse, nll) per candidate in candidate order.
template <class Score>
std::vector<std::array<double, 2>> score_kalman_candidates(const SeriesHistories& histories,
                                                           std::size_t candidate_count, std::string_view kind,
                                                           Score&& score) {
    // The pointers fix the series order once, so every candidate sums its series in the same
    // order.
    std::vector<const std::pair<const std::string, std::vector<ForecastRow>>*> entries;
    for (const auto& entry : histories)
        entries.push_back(&entry);
    return run_in_order<std::array<double, 2>>(candidate_count, [&](std::size_t c) {
        // The parts come back indexed by series and are summed in index order below.
        const std::vector<SeriesScore> parts = run_in_order<SeriesScore>(entries.size(), [&](std::size_t i) {
            return score(c, entries[i]->first, std::span<const ForecastRow>(entries[i]->second));
        });
        SeriesScore total;
        for (const SeriesScore& part : parts) {
            total.squared_error += part.squared_error;
            total.negative_log_likelihood += part.negative_log_likelihood;
            total.count += part.count;
        }
        // Reached only when histories holds no series, since each scored series adds at least 1 to
        // count.
        if (total.count == 0)
            raise_invalid_input(std::string(kind) + " validation requires at least one held-out observation");
        const double count = static_cast<double>(total.count);
        // The averages are per held-out observation across all series: two series with 3 and 5
        // held-out rows divide by 8, and an in-sample series counts as 1.
        const double mse = total.squared_error / count;
        const double nll = total.negative_log_likelihood / count;
        if (!std::isfinite(mse) || !std::isfinite(nll))
            raise_invalid_input(std::string(kind) + " validation score must be finite");
        return std::array<double, 2>{mse, nll};
    });
}

} // namespace

KalmanSeriesFit fit_kalman_series(const std::string& series_id, std::span<const ForecastRow> rows,
                                  const KalmanConfig& variances) {
    // The row count is checked before the variances, so a short series reports the row error
    // first.
    if (rows.size() < 2)
        raise_invalid_input("series " + series_id +
                            " requires at least two rows for local-linear kalman forecasting");
    const std::vector<double> y = series_targets(rows);
    validate_kalman_variances(variances);
    const LocalLinearTrendKalmanResult result =
        for_series(series_id, [&] { return local_linear_trend_kalman_smooth(y, variances); });
    // Keeps only the final smoothed level, the trend and the last timestamp, which is all that
    // predict extrapolates from.
    return {result.final_state.level, result.final_state.trend, rows.back().timestamp};
}

LocalLevelSeriesFit fit_local_level_series(const std::string& series_id, std::span<const ForecastRow> rows,
                                           const LocalLevelKalmanConfig& variances) {
    if (rows.empty())
        raise_invalid_input("series " + series_id +
                            " requires at least one row for local level kalman forecasting");
    const std::vector<double> y = series_targets(rows);
    validate_local_level_kalman_variances(variances.level_process_variance, variances.observation_variance);
    const LocalLevelKalmanResult result = for_series(series_id, [&] {
        return local_level_kalman_smooth(y, variances.level_process_variance, variances.observation_variance);
    });
    // Only the final smoothed level survives, so this forecast is flat.
    return {result.final_state.level, rows.back().timestamp};
}

ForecastResult predict_kalman_series_map(const std::optional<FittedKalmanState>& fitted,
                                         std::uint64_t horizon, std::string_view model) {
    // The horizon is checked before the fitted state, so an unfitted forecaster given horizon 0
    // reports the horizon error.
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    return forecast_each_fit(fitted->series_fits, fitted->frame.frequency, horizon, model,
                             [](const KalmanSeriesFit& fit, std::uint64_t h) {
                                 // Straight-line extrapolation: level 10 and slope 2 give 16 at
                                 // step 3.
                                 return fit.level + static_cast<double>(h) * fit.slope;
                             });
}

ForecastResult predict_local_level_series_map(const std::optional<FittedLocalLevelKalmanState>& fitted,
                                              std::uint64_t horizon, std::string_view model) {
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    return forecast_each_fit(fitted->series_fits, fitted->frame.frequency, horizon, model,
                             [](const LocalLevelSeriesFit& fit, std::uint64_t) { return fit.level; });
}

// ---- fixed variances

KalmanForecaster KalmanForecaster::create(const KalmanConfig& config) {
    // An invalid variance fails here, before any model is built.
    const KalmanConfig checked = validate_kalman_variances(config);
    KalmanForecaster model;
    model.level_process_variance = checked.level_process_variance;
    model.trend_process_variance = checked.trend_process_variance;
    model.observation_variance = checked.observation_variance;
    return model;
}

void KalmanForecaster::fit(const ForecastFrame& frame) {
    const SeriesHistories histories = complete_histories(frame, kind_name());
    const KalmanConfig variances{level_process_variance, trend_process_variance, observation_variance};
    auto fits = fit_each_series<KalmanSeriesFit>(
        histories, [&variances](const std::string& series_id, std::span<const ForecastRow> rows) {
            return fit_kalman_series(series_id, rows, variances);
        });
    // fitted is replaced only after every series has fitted; a failure above leaves the previous
    // fit in place.
    fitted = FittedKalmanState{copy_frame(frame), std::move(fits)};
}

ForecastResult KalmanForecaster::predict(std::uint64_t horizon) const {
    return predict_kalman_series_map(fitted, horizon, kind_name());
}

json::Value KalmanForecaster::metadata() const {
    return json::Value::sorted({{"model", json::Value("kalman")},
                                {"level_process_variance", json::Value::f64(level_process_variance)},
                                {"trend_process_variance", json::Value::f64(trend_process_variance)},
                                {"observation_variance", json::Value::f64(observation_variance)}});
}

LocalLevelKalmanForecaster LocalLevelKalmanForecaster::create(const LocalLevelKalmanConfig& config) {
    // Validation goes through LocalLevelKalmanConfig::create, which rebuilds the config from its
    // two variances.
    const LocalLevelKalmanConfig checked =
        LocalLevelKalmanConfig::create(config.level_process_variance, config.observation_variance);
    LocalLevelKalmanForecaster model;
    model.level_process_variance = checked.level_process_variance;
    model.observation_variance = checked.observation_variance;
    return model;
}

void LocalLevelKalmanForecaster::fit(const ForecastFrame& frame) {
    const SeriesHistories histories = complete_histories(frame, kind_name());
    const LocalLevelKalmanConfig variances{level_process_variance, observation_variance};
    auto fits = fit_each_series<LocalLevelSeriesFit>(
        histories, [&variances](const std::string& series_id, std::span<const ForecastRow> rows) {
            return fit_local_level_series(series_id, rows, variances);
        });
    // As in the trend model, the previous fit survives any failure above.
    fitted = FittedLocalLevelKalmanState{copy_frame(frame), std::move(fits)};
}

ForecastResult LocalLevelKalmanForecaster::predict(std::uint64_t horizon) const {
    return predict_local_level_series_map(fitted, horizon, kind_name());
}

json::Value LocalLevelKalmanForecaster::metadata() const {
    return json::Value::sorted({{"model", json::Value("local_level_kalman")},
                                {"level_process_variance", json::Value::f64(level_process_variance)},
                                {"observation_variance", json::Value::f64(observation_variance)}});
}

// ---- selection kernels

std::uint64_t kalman_holdout_size(const std::string& series_id, std::uint64_t n, std::uint64_t required,
                                  std::optional<std::uint64_t> window, std::string_view kind) {
    // With more rows than the training minimum, the holdout can take at most the rows beyond that
    // minimum.
    if (n > required) {
        const std::uint64_t available = n - required;
        if (!window)
            return std::min<std::uint64_t>(available, n < 5 ? 1 : std::min<std::uint64_t>(n / 5, 12));
        // An explicit window must leave the required training rows: n = 10 with required 2 allows
        // at most 8.
        if (*window <= available) return *window;
        raise_invalid_input("series " + series_id + " has " + std::to_string(n) + " rows, so " +
                            std::string(kind) + " validation_window must be <= " + std::to_string(available) +
                            "; got " + std::to_string(*window));
    }
    // Too few rows for a holdout: without a window the series is scored in sample (h = 0), while
    // an explicit window or an empty series raises below.
    if (!window && n > 0) return 0;
    raise_invalid_input("series " + series_id + " has " + std::to_string(n) + " rows; " + std::string(kind) +
                        " requires at least " + std::to_string(required + 1) + " rows for " +
                        std::to_string(required) + " training observations and a real holdout");
}

const LocalLevelValidationScore&
select_local_level_kalman_candidate(std::span<const LocalLevelValidationScore> all) {
    // Precondition: all is non-empty; the caller raises on an empty grid before calling.
    const LocalLevelValidationScore* best = &all[0];
    auto key = [](const LocalLevelValidationScore& s) {
        return std::array<double, 5>{s.negative_log_likelihood, s.mse, s.level_process_variance,
                                     s.observation_variance, 0.0};
    };
    for (const LocalLevelValidationScore& c : all.subspan(1))
        if (compare_score_keys(key(c), key(*best)) < 0) best = &c;
    return *best;
}

json::Value auto_kalman_score_rows(std::span<const KalmanValidationScore> all) {
    json::Value::Array rows;
    // One row per candidate, in candidate order.
    rows.reserve(all.size());
    for (const KalmanValidationScore& s : all)
        rows.push_back(
            json::Value::sorted({{"level_process_variance", json::Value::f64(s.level_process_variance)},
                                 {"trend_process_variance", json::Value::f64(s.trend_process_variance)},
                                 {"observation_variance", json::Value::f64(s.observation_variance)},
                                 {"mse", json::Value::f64(s.mse)},
                                 {"negative_log_likelihood", json::Value::f64(s.negative_log_likelihood)}}));
    return json::Value(std::move(rows));
}

json::Value auto_local_level_kalman_score_rows(std::span<const LocalLevelValidationScore> all) {
    json::Value::Array rows;
    rows.reserve(all.size());
    for (const LocalLevelValidationScore& s : all)
        rows.push_back(
            json::Value::sorted({{"level_process_variance", json::Value::f64(s.level_process_variance)},
                                 {"observation_variance", json::Value::f64(s.observation_variance)},
                                 {"mse", json::Value::f64(s.mse)},
                                 {"negative_log_likelihood", json::Value::f64(s.negative_log_likelihood)}}));
    return json::Value(std::move(rows));
}

// ---- automatic variances

AutoKalmanForecaster AutoKalmanForecaster::create(const AutoKalmanConfig& config) {
    // The grids and window are taken from the value that AutoKalmanConfig::create returns.
    const AutoKalmanConfig checked =
        AutoKalmanConfig::create(config.level_process_variance_grid, config.trend_process_variance_grid,
                                 config.observation_variance_grid, config.validation_window);
    AutoKalmanForecaster model;
    model.validation_window = checked.validation_window;
    model.level_process_variance_grid = checked.level_process_variance_grid;
    model.trend_process_variance_grid = checked.trend_process_variance_grid;
    model.observation_variance_grid = checked.observation_variance_grid;
    return model;
}

void AutoKalmanForecaster::fit(const ForecastFrame& frame) {
    const std::string_view kind = kind_name();
    const SeriesHistories histories = complete_histories(frame, kind);
    std::vector<KalmanValidationScore> candidates;
    // Reserving first lets an oversized grid fail with AllocationError before any scoring.
    reserve_grid(candidates, {level_process_variance_grid.size(), trend_process_variance_grid.size(),
                              observation_variance_grid.size()});
    // Grid order is level outermost, then trend, then observation; with 2, 3 and 2 values,
    // candidate c = (i * 3 + j) * 2 + k.
    for (double level : level_process_variance_grid)
        for (double trend : trend_process_variance_grid)
            for (double observation : observation_variance_grid)
                candidates.push_back({level, trend, observation});
    const std::optional<std::uint64_t> window = validation_window;
    const auto scores = score_kalman_candidates(
        histories, candidates.size(), kind,
        [&](std::size_t c, const std::string& series_id, std::span<const ForecastRow> rows) {
            const KalmanValidationScore& k = candidates[c];
            // Each candidate's variances are validated again inside the scoring, once per series.
            const KalmanConfig variances = validate_kalman_variances(
                {k.level_process_variance, k.trend_process_variance, k.observation_variance});
            return score_llt_series(series_id, rows, variances, window);
        });
    // scores is in candidate order, so entry c belongs to candidates[c].
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        candidates[c].mse = scores[c][0];
        candidates[c].negative_log_likelihood = scores[c][1];
    }
    // This must come before candidates[0] is read below.
    if (candidates.empty()) raise_invalid_input("auto_kalman candidate grid must not be empty");
    auto key = [](const KalmanValidationScore& s) {
        return std::array<double, 5>{s.negative_log_likelihood, s.mse, s.level_process_variance,
                                     s.trend_process_variance, s.observation_variance};
    };
    const KalmanValidationScore* best = &candidates[0];
    for (const KalmanValidationScore& c : std::span(candidates).subspan(1))
        if (compare_score_keys(key(c), key(*best)) < 0) best = &c;
    const KalmanConfig chosen{best->level_process_variance, best->trend_process_variance,
                              best->observation_variance};
    // The winner is refitted on the whole frame, holdout rows included.
    KalmanForecaster fitted_model = KalmanForecaster::create(chosen);
    fitted_model.fit(frame);

    // The members are assigned only after the refit succeeds, so a failed fit keeps the previous
    // selection, scores and model together.
    selected_params = chosen;
    validation_scores = std::move(candidates);
    model = std::move(fitted_model);
}

ForecastResult AutoKalmanForecaster::predict(std::uint64_t horizon) const {
    if (!model) raise_invalid_input("forecaster must be fitted before predict");
    // Predicts from the refitted inner forecaster's state, reported under this forecaster's kind.
    return predict_kalman_series_map(model->fitted, horizon, kind_name());
}

json::Value AutoKalmanForecaster::metadata() const {
    json::Value params;
    // params stays default-constructed until a fit has set selected_params.
    if (selected_params)
        params = json::Value::sorted(
            {{"level_process_variance", json::Value::f64(selected_params->level_process_variance)},
             {"trend_process_variance", json::Value::f64(selected_params->trend_process_variance)},
             {"observation_variance", json::Value::f64(selected_params->observation_variance)}});
    return json::Value::sorted({{"model", json::Value("auto_kalman")},
                                {"selected_params", std::move(params)},
                                {"validation_scores", auto_kalman_score_rows(validation_scores)},
                                {"validation_window", optional_u64_value(validation_window)}});
}

AutoLocalLevelKalmanForecaster
AutoLocalLevelKalmanForecaster::create(const AutoLocalLevelKalmanConfig& config) {
    const AutoLocalLevelKalmanConfig checked = AutoLocalLevelKalmanConfig::create(
        config.level_process_variance_grid, config.observation_variance_grid, config.validation_window);
    AutoLocalLevelKalmanForecaster model;
    model.validation_window = checked.validation_window;
    model.level_process_variance_grid = checked.level_process_variance_grid;
    model.observation_variance_grid = checked.observation_variance_grid;
    return model;
}

void AutoLocalLevelKalmanForecaster::fit(const ForecastFrame& frame) {
    const std::string_view kind = kind_name();
    const SeriesHistories histories = complete_histories(frame, kind);
    std::vector<LocalLevelValidationScore> candidates;
    reserve_grid(candidates, {level_process_variance_grid.size(), observation_variance_grid.size()});
    // Grid order is level outermost, observation innermost.
    for (double level : level_process_variance_grid)
        for (double observation : observation_variance_grid)
            candidates.push_back({level, observation});
    const std::optional<std::uint64_t> window = validation_window;
    const auto scores = score_kalman_candidates(
        histories, candidates.size(), kind,
        [&](std::size_t c, const std::string& series_id, std::span<const ForecastRow> rows) {
            // Each candidate is validated through LocalLevelKalmanConfig::create inside the
            // scoring.
            const LocalLevelKalmanConfig variances = LocalLevelKalmanConfig::create(
                candidates[c].level_process_variance, candidates[c].observation_variance);
            return score_local_level_series(series_id, rows, variances, window);
        });
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        candidates[c].mse = scores[c][0];
        candidates[c].negative_log_likelihood = scores[c][1];
    }
    // This must come before the selector reads the first candidate.
    if (candidates.empty()) raise_invalid_input("auto_local_level_kalman candidate grid must not be empty");
    const LocalLevelValidationScore& best = select_local_level_kalman_candidate(candidates);
    const LocalLevelKalmanConfig chosen =
        LocalLevelKalmanConfig::create(best.level_process_variance, best.observation_variance);
    LocalLevelKalmanForecaster fitted_model = LocalLevelKalmanForecaster::create(chosen);
    // The winner is refitted on the whole frame, holdout rows included.
    fitted_model.fit(frame);

    // As in auto_kalman, the members change together only after the refit succeeds.
    selected_params = chosen;
    validation_scores = std::move(candidates);
    model = std::move(fitted_model);
}

ForecastResult AutoLocalLevelKalmanForecaster::predict(std::uint64_t horizon) const {
    if (!model) raise_invalid_input("forecaster must be fitted before predict");
    // Predicts from the refitted inner forecaster, reported under this forecaster's kind.
    return predict_local_level_series_map(model->fitted, horizon, kind_name());
}

json::Value AutoLocalLevelKalmanForecaster::metadata() const {
    json::Value params;
    if (selected_params)
        params = json::Value::sorted(
            {{"level_process_variance", json::Value::f64(selected_params->level_process_variance)},
             {"observation_variance", json::Value::f64(selected_params->observation_variance)}});
    return json::Value::sorted({{"model", json::Value("auto_local_level_kalman")},
                                {"selected_params", std::move(params)},
                                {"validation_scores", auto_local_level_kalman_score_rows(validation_scores)},
                                {"validation_window", optional_u64_value(validation_window)}});
}

} // namespace zandrel::core

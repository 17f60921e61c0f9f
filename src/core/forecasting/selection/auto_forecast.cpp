/*
 * Chooses and blends forecasters automatically. fit splits each series into rolling-origin
 * validation folds and evaluates every catalogue candidate fold by fold, skipping ineligible ones.
 * It averages their objective scores overall, per horizon and per series, and hands those scores
 * to gating. Gating yields weight tables for the whole panel, for each horizon and, with enough
 * validation points, for each series. The members named in any table are refit on the full frame,
 * and predict sums each member's forecast times the weight that applies to its row. All fitted
 * state lives in fitted_, which fit replaces only after every step has succeeded.
 */
#include "core/forecasting/selection/auto_forecast.h"

#include "base/interrupt.h"
#include "base/quoted.h"
#include "core/error.h"
#include "core/forecasting/boosted/lag_plus.h"
#include "core/forecasting/evaluation/metrics.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/forecasting/local/intermittent.h"
#include "core/forecasting/local/local_steps.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace zandrel::core {
namespace {

// Saturating decrement: dec(0) is 0.
std::uint64_t dec(std::uint64_t x) noexcept {
    return x >= 1 ? x - 1 : 0;
}

// Saturating subtraction: minus(4, 9) is 0.
std::uint64_t minus(std::uint64_t x, std::uint64_t y) noexcept {
    return x > y ? x - y : 0;
}

// An empty frame counts as nonnegative.
bool all_nonnegative(const ForecastFrame& frame) {
    return std::all_of(frame.rows.begin(), frame.rows.end(),
                       [](const ForecastRow& r) { return r.target >= 0.0; });
}

// The share of rows, across all series, whose target is exactly zero: 30 zeros among 120 rows
// gives 0.25, enough for the intermittent candidate.
double zero_share(const ForecastFrame& frame) {
    const auto zeros = std::count_if(frame.rows.begin(), frame.rows.end(),
                                     [](const ForecastRow& r) { return r.target == 0.0; });
    return static_cast<double>(zeros) / static_cast<double>(frame.rows.size());
}

// At least a quarter of the series long enough to look at moved their level between the last two spans.
bool level_shift_eligible(const ForecastFrame& frame, std::uint64_t season_length, std::uint64_t window) {
    // span is max(2, season, window) capped at 28: season 7 with window 8 gives 8. A series needs
    // at least 2 x span rows to be examined.
    const std::uint64_t span =
        std::min<std::uint64_t>(28, std::max({std::uint64_t{2}, season_length, window}));
    std::uint64_t examined = 0, shifted = 0;
    for (const auto& [id, rows] : group_rows_by_series(frame.rows)) {
        if (rows.size() / 2 < span) continue;
        ++examined;
        const std::size_t n = rows.size();
        double recent = 0.0, before = 0.0, magnitude = 0.0;
        // before and recent sum the next-to-last and last span rows; magnitude sums absolute
        // values over both spans.
        for (std::size_t i = n - 2 * span; i < n - span; ++i) {
            before += rows[i].target;
            magnitude += std::abs(rows[i].target);
        }
        for (std::size_t i = n - span; i < n; ++i) {
            recent += rows[i].target;
            magnitude += std::abs(rows[i].target);
        }
        const double l = static_cast<double>(span);
        const double scale = magnitude / (2.0 * l);
        // A series has shifted when the absolute difference of means divided by the mean magnitude
        // reaches 0.35. Means 10 then 14 over positive values give 4 / 12 = 0.33, which is not a
        // shift. An all-zero series is examined but never counts as shifted.
        if (scale > 0.0 && std::abs(recent / l - before / l) / scale >= 0.35) ++shifted;
    }
    // One shifted series out of four examined qualifies. With no examined series the candidate is
    // not eligible.
    return examined > 0 && 4 * shifted >= examined;
}

double objective_score(const ForecastMetricSet& m, ForecastObjective objective) {
    switch (objective) {
    case ForecastObjective::Rmse:
        return m.rmse;
    case ForecastObjective::Wape:
        return m.wape;
    case ForecastObjective::RmseWape:
        break;
    }
    // The combined objective averages normalized RMSE, not raw RMSE, with WAPE.
    return (m.normalized_rmse + m.wape) / 2.0;
}

// Takes the predictions by value so that a per-group vector can be moved in.
double score_of(std::vector<ForecastPrediction> predictions, const std::vector<ForecastActual>& actuals,
                ForecastObjective objective) {
    return objective_score(
        evaluate_forecast_metrics(ForecastResult::create(std::move(predictions)), actuals, {}, std::nullopt),
        objective);
}

using ScoreKey = std::pair<std::optional<std::string>, std::optional<std::uint64_t>>;
using ScoreSums = std::map<ScoreKey, std::pair<double, std::uint64_t>>;

// Scores one fold's forecast overall, per horizon and (with two series or more) per series.
void score_fold(std::string_view name, const ForecastResult& forecast,
                const std::vector<ForecastActual>& actuals, ForecastObjective objective, ScoreSums& sums) {
    // sums accumulate over folds; each key's count later turns its total into the mean across
    // folds.
    const auto add = [&](ScoreKey key, double value) {
        auto& [sum, count] = sums[std::move(key)];
        sum += value;
        ++count;
    };
    // The overall score goes under the key with both parts empty.
    add({}, objective_score(evaluate_forecast_metrics(forecast, actuals, {}, std::nullopt), objective));

    std::map<std::uint64_t, std::vector<ForecastActual>> actuals_by_horizon;
    std::map<std::string, std::vector<ForecastActual>> actuals_by_series;
    for (std::size_t k = 0; k < actuals.size(); ++k) {
        check_interrupt_at_row(k);
        const ForecastActual& a = actuals[k];
        actuals_by_horizon[a.horizon].push_back(a);
        actuals_by_series[a.series_id].push_back(a);
    }
    std::map<std::uint64_t, std::vector<ForecastPrediction>> by_horizon;
    std::map<std::string, std::vector<ForecastPrediction>> by_series;
    for (std::size_t k = 0; k < forecast.predictions().size(); ++k) {
        check_interrupt_at_row(k);
        const ForecastPrediction& p = forecast.predictions()[k];
        by_horizon[p.horizon].push_back(p);
        // Predictions are grouped by series only when the actuals span two series or more,
        // matching the per-series scoring below.
        if (actuals_by_series.size() >= 2) by_series[p.series_id].push_back(p);
    }
    // Every held-out horizon must have predictions, while predicted horizons with no actuals are
    // ignored. Each horizon is scored on its own subset of predictions and actuals.
    for (auto& [h, expected] : actuals_by_horizon) {
        const auto found = by_horizon.find(h);
        if (found == by_horizon.end())
            raise_invalid_input("auto forecast candidate " + quoted_literal(name) + " omitted horizon " +
                                std::to_string(h) + " predictions");
        add({std::nullopt, h}, score_of(std::move(found->second), expected, objective));
    }
    // A single series yields no per-series keys.
    if (actuals_by_series.size() < 2) return;
    for (auto& [id, expected] : actuals_by_series) {
        const auto found = by_series.find(id);
        if (found == by_series.end())
            raise_invalid_input("auto forecast candidate " + quoted_literal(name) +
                                " omitted predictions for series " + quoted_literal(id));
        add({id, std::nullopt}, score_of(std::move(found->second), expected, objective));
    }
}

// The history a candidate's lag features may use at one fold: the direct-style and lag-plus candidates hold
// out more rows of their own.
std::uint64_t fold_history_cap(std::string_view name, std::uint64_t shortest, std::uint64_t longest_holdout) {
    // With shortest 50 and holdout 8 the caps are: lag-plus 41, rectified 39 (its own holdout,
    // min(50 / 5, 28) = 10, exceeds 8), direct 42, and every other candidate 49.
    if (name == kLagPlusModelName) return dec(minus(shortest, longest_holdout));
    if (name == kRectifiedModelName) {
        const std::uint64_t held = std::max(
            shortest < 5 ? std::uint64_t{1} : std::min<std::uint64_t>(shortest / 5, 28), longest_holdout);
        return dec(minus(shortest, held));
    }
    if (name == kDirectModelName) return minus(shortest, longest_holdout);
    return dec(shortest);
}

bool fold_eligible(std::string_view name, std::uint64_t shortest, std::uint64_t longest_holdout,
                   std::uint64_t season_length) {
    // The fold's shortest training series must be longer than the holdout (two rows longer for
    // rectified), or longer than the season for the seasonal-delta candidates.
    if (name == kLagPlusModelName || name == kDirectModelName) return shortest > longest_holdout;
    if (name == "seasonal_delta_lag" || name == "scaled_seasonal_delta_lag") return shortest > season_length;
    if (name == kRectifiedModelName) return shortest > longest_holdout + 1;
    return true;
}

std::uint64_t longest_holdout(const std::vector<ForecastActual>& actuals) {
    // Starts at 1, so even an empty actual list yields a positive horizon.
    std::uint64_t longest = 1;
    for (const ForecastActual& a : actuals)
        longest = std::max(longest, a.horizon);
    return longest;
}

json::Value weights_value(const GatingWeights& weights) {
    json::Value::Object members;
    for (const auto& [name, w] : weights)
        members.emplace_back(name, json::Value::f64(w));
    return json::Value::sorted(std::move(members));
}

template <class Key, class Text>
json::Value weight_tables_value(const std::map<Key, GatingWeights>& tables, Text&& text) {
    json::Value::Object members;
    // text turns each key into a member name: horizons become decimal strings, while series ids
    // stay as they are.
    for (const auto& [key, weights] : tables)
        members.emplace_back(text(key), weights_value(weights));
    return json::Value::sorted(std::move(members));
}

} // namespace

ForecastObjective parse_auto_forecast_objective(std::string_view text) {
    if (text == "rmse") return ForecastObjective::Rmse;
    if (text == "wape") return ForecastObjective::Wape;
    // Three spellings map to the combined objective.
    if (text == "rmse_wape" || text == "rmse+wape" || text == "rmse-wape") return ForecastObjective::RmseWape;
    raise_invalid_input("unknown forecast objective " + quoted_literal(text) +
                        "; expected 'rmse', 'wape', or 'rmse_wape'");
}

std::vector<AutoValidationFold>
auto_validation_folds(const std::map<std::string, std::vector<ForecastRow>>& groups,
                      const ForecastFrame& frame, std::uint64_t window, std::uint64_t origins) {
    std::vector<AutoValidationFold> folds;
    folds.reserve(origins);
    // Fold i holds out the window that ends (origins - i - 1) windows before each series' end, so
    // folds run oldest first. Example with 100 rows, window 8 and two origins: fold 0 trains on
    // rows 0..83 and holds out 84..91; fold 1 trains on 0..91 and holds out 92..99. fit's origin
    // limit keeps the held rows within each series' length.
    for (std::uint64_t i = 0; i < origins; ++i) {
        check_interrupt();
        std::vector<ForecastRow> training;
        std::vector<ForecastActual> actuals;
        for (const auto& [id, rows] : groups) {
            const std::size_t hold = (origins - i) * window;
            const std::size_t end = rows.size() - (origins - i - 1) * window;
            const std::size_t cut = rows.size() - hold;
            append_rows(training, std::span<const ForecastRow>(rows).first(cut));
            for (std::size_t r = cut; r < end; ++r)
                actuals.push_back(ForecastActual{id, rows[r].timestamp, r - cut + 1, rows[r].target});
        }
        folds.push_back(AutoValidationFold{
            ForecastFrame::create(std::move(training), frame.frequency, frame.metadata), std::move(actuals)});
    }
    return folds;
}

bool auto_candidate_eligible(std::string_view name, const ForecastFrame& frame,
                             const AutoForecastConfig& config) {
    const std::uint64_t w = config.validation_window.value_or(1);
    const std::uint64_t m = shortest_series_length(frame.rows);
    const std::uint64_t d = config.max_direct_horizon;
    // log1p needs every target to be nonnegative; intermittent also needs a zero share of at least
    // 0.25.
    if (name == "log1p_scaled_lag") return all_nonnegative(frame);
    if (name == kIntermittentDemandModelName) return all_nonnegative(frame) && zero_share(frame) >= 0.25;
    if (name == "recency_weighted_lag") return level_shift_eligible(frame, config.season_length, w);
    if (name == kDirectModelName || name == kRectifiedModelName) {
        // origins is the number of validation origins the shortest series can afford after
        // kAutoMinTrainingRows rows: at least 1 and at most the configured count.
        const std::uint64_t origins = std::max<std::uint64_t>(
            1, std::min(minus(m, kAutoMinTrainingRows) / w, config.validation_origin_count));
        // Direct needs fewer than 25% zeros, a history longer than max_direct_horizon, and at
        // least 5 rows left after those origins. Rectified additionally needs m - 2 >
        // max_direct_horizon.
        const bool direct = zero_share(frame) < 0.25 && m > d && minus(m, origins * w) >= 5;
        return name == kDirectModelName ? direct : direct && minus(m, 2) > d;
    }
    return true;
}

std::optional<std::vector<ValidationScore>>
evaluate_auto_candidate(std::string_view name, const ForecastFrame& frame, const AutoForecastConfig& config,
                        const std::vector<AutoValidationFold>& folds, bool nonnegative_output) {
    // Eligibility on the whole frame and on every fold is settled before any model is fitted. A
    // failed check returns nullopt, not an error.
    if (!auto_candidate_eligible(name, frame, config)) return std::nullopt;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes; // (shortest training, longest holdout)
    for (const AutoValidationFold& fold : folds) {
        sizes.emplace_back(shortest_series_length(fold.training.rows), longest_holdout(fold.actuals));
        if (!fold_eligible(name, sizes.back().first, sizes.back().second, config.season_length))
            return std::nullopt;
    }
    ScoreSums sums;
    try {
        // The per-candidate configuration is derived from the full frame; each fold then re-caps
        // its lag features to that fold's own shortest history.
        const AutoForecastConfig candidate = candidate_config(name, config, frame.rows);
        for (std::size_t i = 0; i < folds.size(); ++i) {
            check_interrupt();
            const auto [shortest, holdout] = sizes[i];
            AutoForecastConfig fold_config = candidate;
            // The fold's longest holdout serves as the validation window, the fit horizon and the
            // predict horizon.
            fold_config.validation_window = holdout;
            fold_config.lag_config =
                candidate.lag_config.cap_to_history(fold_history_cap(name, shortest, holdout));
            std::unique_ptr<Forecaster> forecaster = build_auto_candidate(name, fold_config, holdout);
            forecaster->fit(folds[i].training);
            ForecastResult forecast = forecaster->predict(holdout);
            // When all targets are nonnegative, negative forecasts are clamped to 0 before
            // scoring, just as they are at prediction time.
            if (nonnegative_output) {
                std::vector<ForecastPrediction> clamped = forecast.predictions();
                for (std::size_t k = 0; k < clamped.size(); ++k) {
                    check_interrupt_at_row(k);
                    clamped[k].mean = clamped[k].mean > 0.0 ? clamped[k].mean : 0.0;
                }
                forecast = ForecastResult::create(std::move(clamped));
            }
            score_fold(name, forecast, folds[i].actuals, config.objective, sums);
        }
    } catch (const zandrel::Error& e) {
        raise_invalid_input("auto forecast candidate " + std::string(name) +
                            " failed validation: " + e.what());
    }
    const std::string metric(forecast_objective_name(config.objective));
    std::vector<ValidationScore> rows;
    rows.reserve(sums.size());
    // Keys with empty parts sort first: the overall score, then per-horizon scores in ascending
    // order, then per-series scores by id. Each value is the mean across folds.
    for (const auto& [key, total] : sums)
        rows.push_back(ValidationScore{std::string(name), key.first, key.second, metric,
                                       total.first / static_cast<double>(total.second)});
    return rows;
}

std::vector<ForecastPrediction>
auto_forecast_rows(const std::vector<std::pair<AutoForecastKey, double>>& values, bool nonnegative_output) {
    std::vector<ForecastPrediction> out;
    out.reserve(values.size());
    for (const auto& [key, value] : values) {
        check_interrupt_at_row(out.size());
        const auto& [series_id, horizon, timestamp] = key;
        // The same clamp as in validation.
        const double mean = nonnegative_output ? (value > 0.0 ? value : 0.0) : value;
        out.push_back(
            ForecastPrediction{series_id, timestamp, horizon, std::string(kAutoForecastModelName), mean});
    }
    return out;
}

double auto_member_weight(const AutoForecasterFit& fit, const std::string& member,
                          const std::string& series_id, std::uint64_t horizon) {
    // A series table, when present, wins outright, so that series' horizon tables are never
    // consulted; otherwise the horizon table applies, and otherwise the overall one. A member
    // missing from the chosen table weighs 0.
    const GatingWeights* table = &fit.weights;
    if (const auto s = fit.series_weights.find(series_id); s != fit.series_weights.end())
        table = &s->second;
    else if (const auto h = fit.horizon_weights.find(horizon); h != fit.horizon_weights.end())
        table = &h->second;
    const auto found = table->find(member);
    return found == table->end() ? 0.0 : found->second;
}

// ---- the model

AutoForecaster AutoForecaster::create(AutoForecastConfig c) {
    // Each check raises on the first bad field; no model is built until all of them pass.
    if (c.season_length == 0) raise_invalid_input("auto forecast season_length must be positive");
    if (c.validation_window && *c.validation_window == 0)
        raise_invalid_input("auto forecast validation_window must be positive");
    if (c.validation_origin_count == 0)
        raise_invalid_input("auto forecast validation_origin_count must be positive");
    if (c.max_direct_horizon == 0) raise_invalid_input("auto forecast max_direct_horizon must be positive");
    // isfinite rejects NaN and infinities before the range test.
    const auto unit = [](double x) { return std::isfinite(x) && x >= 0.0 && x <= 1.0; };
    if (!unit(c.baseline_displacement_gain))
        raise_invalid_input("auto forecast baseline_displacement_gain must be between 0 and 1");
    if (!unit(c.hard_winner_relative_gain))
        raise_invalid_input("auto forecast hard_winner_relative_gain must be between 0 and 1");
    const double lo = c.min_blend_weight, hi = c.max_blend_weight;
    if (!(std::isfinite(lo) && std::isfinite(hi) && lo >= 0.0 && lo <= hi && hi <= 1.0))
        raise_invalid_input("auto forecast blend weights must satisfy 0 <= min <= max <= 1");
    if (c.max_candidate_count && *c.max_candidate_count == 0)
        raise_invalid_input("auto forecast max_candidate_count must be positive");
    return AutoForecaster(std::move(c));
}

void AutoForecaster::fit(const ForecastFrame& frame) {
    require_observed_targets(frame, kAutoForecastModelName);
    require_regular(frame, kAutoForecastModelName);
    const std::map<std::string, std::vector<ForecastRow>> groups = group_rows_by_series(frame.rows);
    if (groups.empty()) raise_invalid_input("auto forecast requires at least one series for validation");
    // m is the length of the shortest series.
    std::uint64_t m = groups.begin()->second.size();
    for (const auto& [id, rows] : groups)
        m = std::min<std::uint64_t>(m, rows.size());
    const std::uint64_t keep = kAutoMinTrainingRows;
    // Each series must keep kAutoMinTrainingRows training rows even after validation.
    if (m <= keep)
        raise_invalid_input("auto forecast requires more than " + std::to_string(keep) +
                            " rows per series for a real holdout; minimum history is " + std::to_string(m));
    std::uint64_t w = 0;
    if (config_.validation_window) {
        w = *config_.validation_window;
        if (w > m - keep)
            raise_invalid_input("auto forecast validation_window must be <= " + std::to_string(m - keep) +
                                " to retain " + std::to_string(keep) + " training rows per series; got " +
                                std::to_string(w));
    } else {
        // The default window is min(8, m / 5, m - keep), so m 30 gives at most 6.
        w = std::min({std::uint64_t{8}, m / 5, m - keep});
    }
    const std::uint64_t k = config_.validation_origin_count;
    // limit is how many windows fit into the rows beyond the kept ones: with m - keep = 40 and w 8
    // it is 5.
    const std::uint64_t limit = (m - keep) / w;
    if (k > limit)
        raise_invalid_input("auto forecast validation_origin_count must be <= " + std::to_string(limit) +
                            " for validation_window=" + std::to_string(w) + " while retaining " +
                            std::to_string(keep) + " training rows per series; got " + std::to_string(k));
    // Clamping to zero applies only when every training target is nonnegative.
    const bool nonnegative = all_nonnegative(frame);
    const std::vector<AutoValidationFold> folds = auto_validation_folds(groups, frame, w, k);
    // The oldest fold has the shortest training history, so its rows bound the lag features for
    // every candidate.
    const AutoForecastConfig effective = effective_auto_config(config_, folds.front().training.rows, w);

    const std::size_t count = auto_candidate_count(config_);
    std::vector<ValidationScore> scores;
    // Results are read back by candidate index, so scores stay in catalogue order; nullopt marks a
    // skipped candidate.
    for (auto& rows : run_in_order<std::optional<std::vector<ValidationScore>>>(count, [&](std::size_t i) {
             return evaluate_auto_candidate(kAutoCandidateNames[i], frame, effective, folds, nonnegative);
         }))
        if (rows)
            scores.insert(scores.end(), std::make_move_iterator(rows->begin()),
                          std::make_move_iterator(rows->end()));
    if (scores.empty()) raise_invalid_input("no auto forecast model candidate could be validated");
    check_interrupt();

    // Baseline displacement applies only when the baseline candidate produced scores.
    const std::string baseline(kGlobalLagModelName);
    const bool has_baseline = std::any_of(scores.begin(), scores.end(),
                                          [&](const ValidationScore& s) { return s.expert == baseline; });
    GatingOptions options;
    options.top_k = 2;
    options.hard_winner_relative_gain = config_.hard_winner_relative_gain;
    options.weight_bounds = std::pair{config_.min_blend_weight, config_.max_blend_weight};
    if (has_baseline) {
        options.baseline_displacement_gain = config_.baseline_displacement_gain;
        options.baseline = baseline;
    }
    options.error_floor = 1e-9;
    const GatingConfig gating = GatingConfig::make(std::string(forecast_objective_name(config_.objective)),
                                                   validate_validation_scores(scores), std::move(options));

    AutoForecasterFit fit;
    fit.weights = compute_gating_weights(gating, std::nullopt, std::nullopt);
    // There is one horizon table for each validated horizon 1..w; any later horizon falls back to
    // the overall table.
    for (std::uint64_t h = 1; h <= w; ++h)
        fit.horizon_weights.emplace(h, compute_gating_weights(gating, std::nullopt, h));
    // Per-series tables are built only for panels whose validation points per series, w x k, reach
    // kAutoMinTrainingRows.
    if (frame.is_panel() && w * k >= kAutoMinTrainingRows) {
        for (const std::string& id : frame.series_ids()) {
            check_interrupt();
            fit.series_weights.emplace(id, compute_gating_weights(gating, id, std::nullopt));
        }
    }
    // The member set is every name that appears in any table; the set sorts it, so members are
    // refit and stored in name order.
    std::set<std::string> names;
    for (const auto& [name, weight] : fit.weights)
        names.insert(name);
    for (const auto& [h, table] : fit.horizon_weights)
        for (const auto& [name, weight] : table)
            names.insert(name);
    for (const auto& [id, table] : fit.series_weights)
        for (const auto& [name, weight] : table)
            names.insert(name);
    const std::vector<std::string> member_names(names.begin(), names.end());

    // The refit uses the effective lag features without the per-fold caps.
    std::vector<std::pair<std::shared_ptr<const Forecaster>, json::Value>> refits =
        run_in_order<std::pair<std::shared_ptr<const Forecaster>, json::Value>>(
            member_names.size(), [&](std::size_t i) {
                const std::string& name = member_names[i];
                // Refits run on the whole frame with fit horizon max_direct_horizon, which only
                // the direct-style members read.
                std::unique_ptr<Forecaster> model = build_auto_candidate(
                    name, candidate_config(name, effective, frame.rows), effective.max_direct_horizon);
                model->fit(frame);
                json::Value metadata = model->metadata();
                return std::pair{std::shared_ptr<const Forecaster>(std::move(model)), std::move(metadata)};
            });
    // refits[i] belongs to member_names[i].
    for (std::size_t i = 0; i < member_names.size(); ++i) {
        fit.members.emplace_back(member_names[i], std::move(refits[i].first));
        fit.member_metadata.emplace(member_names[i], std::move(refits[i].second));
    }
    fit.effective_lag_config = effective.lag_config;
    fit.validation_scores = std::move(scores);
    fit.validation_window = w;
    fit.validation_origin_count = k;
    fit.nonnegative_output = nonnegative;
    // fitted_ is replaced only here, so a failed fit leaves any earlier fit intact.
    fitted_ = std::move(fit);
}

ForecastResult AutoForecaster::predict(std::uint64_t horizon) const {
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted_) raise_invalid_input("auto forecast model must be fitted");
    const AutoForecasterFit& fit = *fitted_;
    std::vector<std::pair<AutoForecastKey, double>> values;
    for (std::size_t n = 0; n < fit.members.size(); ++n) {
        check_interrupt();
        const auto& [name, member] = fit.members[n];
        const ForecastResult forecast = member->predict(horizon);
        const std::vector<ForecastPrediction>& rows = forecast.predictions();
        // The first member fixes the row index. Every later member must produce the same series,
        // horizon and timestamp row by row, in the same order.
        if (n == 0) {
            values.reserve(rows.size());
            for (const ForecastPrediction& p : rows) {
                check_interrupt_at_row(values.size());
                values.emplace_back(AutoForecastKey{p.series_id, p.horizon, p.timestamp}, 0.0);
            }
        } else if (rows.size() != values.size()) {
            raise_invalid_input("auto forecast member '" + name + "' produced a mismatched forecast index");
        }
        for (std::size_t r = 0; r < rows.size(); ++r) {
            check_interrupt_at_row(r);
            const ForecastPrediction& p = rows[r];
            auto& [key, value] = values[r];
            if (std::get<0>(key) != p.series_id || std::get<1>(key) != p.horizon ||
                std::get<2>(key) != p.timestamp)
                raise_invalid_input("auto forecast member '" + name +
                                    "' produced a mismatched forecast index");
            // Each row adds weight x mean: weights 0.7 and 0.3 on means 10 and 20 give 13.
            value += auto_member_weight(fit, name, p.series_id, p.horizon) * p.mean;
        }
    }
    // Clamped again when the training targets were all nonnegative.
    return ForecastResult::create(auto_forecast_rows(values, fit.nonnegative_output));
}

json::Value AutoForecaster::metadata() const {
    const AutoForecastConfig& c = config_;
    const std::optional<AutoForecasterFit>& f = fitted_;
    json::Value::Object members{
        {"baseline", json::Value(std::string(kGlobalLagModelName))},
        {"baseline_displacement_gain", json::Value::f64(c.baseline_displacement_gain)},
        {"blend_bounds", json::Value::sorted({{"max", json::Value::f64(c.max_blend_weight)},
                                              {"min", json::Value::f64(c.min_blend_weight)}})},
        {"hard_winner_relative_gain", json::Value::f64(c.hard_winner_relative_gain)},
        {"max_direct_horizon", json::Value::u64(c.max_direct_horizon)},
        {"model", json::Value(std::string(kAutoForecastModelName))},
        {"objective", json::Value(std::string(forecast_objective_name(c.objective)))},
        {"season_length", json::Value::u64(c.season_length)},
        {"series_weight_min_validation_points", json::Value::u64(kAutoMinTrainingRows)},
    };
    // Before fit, every fit-dependent key is present with null, so the document has the same keys
    // either way.
    if (!f) {
        for (const char* key :
             {"effective_lag_config", "horizon_weights", "members", "nonnegative_output", "series_weights",
              "validation_origin_count", "validation_scores", "validation_window", "weights"})
            members.emplace_back(key, json::Value(nullptr));
        return json::Value::sorted(std::move(members));
    }
    json::Value::Object member_docs;
    for (const auto& [name, doc] : f->member_metadata)
        member_docs.emplace_back(name, doc);
    members.emplace_back("effective_lag_config", f->effective_lag_config.serialize());
    members.emplace_back("horizon_weights", weight_tables_value(f->horizon_weights, [](std::uint64_t h) {
                             return std::to_string(h);
                         }));
    members.emplace_back("members", json::Value::sorted(std::move(member_docs)));
    members.emplace_back("nonnegative_output", json::Value(f->nonnegative_output));
    members.emplace_back("series_weights",
                         weight_tables_value(f->series_weights, [](const std::string& id) { return id; }));
    members.emplace_back("validation_origin_count", json::Value::u64(f->validation_origin_count));
    members.emplace_back("validation_scores", validation_scores_value(f->validation_scores));
    members.emplace_back("validation_window", json::Value::u64(f->validation_window));
    members.emplace_back("weights", weights_value(f->weights));
    return json::Value::sorted(std::move(members));
}

} // namespace zandrel::core

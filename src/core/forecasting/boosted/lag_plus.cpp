// Holdout, corrections, final fit, forecast and metadata of the lag-plus model.
#include "core/forecasting/boosted/lag_plus.h"

#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "json/value.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>

namespace zandrel::core {
namespace {

// Together with kUnixEpochDay it turns epoch seconds into a day number for seasonal buckets:
// seconds are floored to whole days, and the epoch offset is added.
constexpr std::int64_t kSecondsPerDay = 86400;
// 1970-01-01 counted from 0001-01-01 as day 1.
constexpr std::int64_t kUnixEpochDay = 719163;

// Sums and counts of residual groups, kept in residual order.
template <class Key> struct Groups {
    // Each key maps to the running sum of its values and how many were added. std::map iterates
    // keys in ascending order, so corrections are produced in key order.
    std::map<Key, std::pair<double, std::uint64_t>> sums;

    // operator[] starts a new key at sum 0 and count 0. A count is therefore never zero once a key
    // exists, and the division in corrections never sees n = 0.
    void add(const Key& key, double value) {
        auto& [sum, n] = sums[key];
        sum += value;
        ++n;
    }
    // The shrunken mean of every group; a group whose correction is not finite is left out.
    std::map<Key, double> corrections(double lambda) const {
        // The group mean is scaled by n / (n + lambda), so small groups are pulled toward zero.
        // Example: sum 6 over n = 3 with lambda 1 gives 2 × 3/4 = 1.5; lambda 0 keeps the raw mean
        // 2. NaN or infinite residuals make the value non-finite, and that group is dropped.
        std::map<Key, double> out;
        for (const auto& [key, group] : sums) {
            const double n = static_cast<double>(group.second);
            const double value = (group.first / n) * (n / (n + lambda));
            if (std::isfinite(value)) out.emplace(key, value);
        }
        return out;
    }
};

// A key with no entry, whether unseen or dropped as non-finite, contributes no correction.
template <class Map, class Key> double correction_or_zero(const Map& map, const Key& key) {
    const auto it = map.find(key);
    return it == map.end() ? 0.0 : it->second;
}

struct HoldoutScores {
    double rmse = 0.0;
    double wape = 0.0;
    double normalized_rmse = 0.0;
};

// forecasts must be at least as long as actuals. With no actuals n is 0, so rmse and
// normalized_rmse become NaN while wape stays 0. In the RMSE-based objectives, NaN then disables
// the corrections.
HoldoutScores holdout_scores(const std::vector<double>& actuals, const std::vector<double>& forecasts) {
    double squares = 0.0, absolute_errors = 0.0, absolute_actuals = 0.0;
    for (std::size_t i = 0; i < actuals.size(); ++i) {
        const double e = actuals[i] - forecasts[i];
        squares += e * e;
        absolute_errors += std::fabs(e);
        absolute_actuals += std::fabs(actuals[i]);
    }
    const double n = static_cast<double>(actuals.size());
    const double mse = squares / n;
    HoldoutScores out;
    out.rmse = std::sqrt(mse);
    const double mean_actual = absolute_actuals / n;
    // When every actual is zero, the mean is 0: any nonzero error divides rmse by 1e-12, giving a
    // huge score, while a perfect forecast keeps 0.
    if (mean_actual > 0.0)
        out.normalized_rmse = out.rmse / mean_actual;
    else if (mse != 0.0 || std::isnan(mse))
        out.normalized_rmse = out.rmse / 1e-12;
    // All-zero actuals give a WAPE of 0 even when the forecasts miss.
    out.wape = absolute_actuals > 0.0 ? absolute_errors / absolute_actuals : 0.0;
    return out;
}

// RmseWape averages the scale-free RMSE with WAPE. Example: normalized_rmse 0.2 and wape 0.1 give
// 0.15. The return after the switch covers a value outside the listed enumerators.
double objective_value(ForecastObjective objective, const HoldoutScores& s) {
    switch (objective) {
    case ForecastObjective::Rmse:
        return s.rmse;
    case ForecastObjective::Wape:
        return s.wape;
    case ForecastObjective::RmseWape:
        return (s.normalized_rmse + s.wape) / 2.0;
    }
    return s.rmse;
}

json::Value number_or_null(bool present, double value) {
    return present ? json::Value::f64(value) : json::Value(nullptr);
}

// Integer keys such as horizon steps or seasonal buckets become their decimal text, because JSON
// object keys are strings.
template <class Map> json::Value corrections_value(const Map& map) {
    json::Value::Object members;
    for (const auto& [key, value] : map) {
        if constexpr (std::is_same_v<typename Map::key_type, std::string>)
            members.emplace_back(key, json::Value::f64(value));
        else
            members.emplace_back(std::to_string(key), json::Value::f64(value));
    }
    return json::Value::sorted(std::move(members));
}

} // namespace

// A configured window must be below the shortest series length, so every series keeps training
// rows. The default takes a fifth of the shortest length, capped at 8, and uses 1 below 5 rows.
// Example: shortest 12 gives 2, 100 gives 8, 4 gives 1.
std::uint64_t lag_plus_validation_window(std::uint64_t shortest, std::optional<std::uint64_t> configured) {
    if (configured) {
        if (*configured >= shortest)
            raise_invalid_input(
                "LagPlus validation_window must be smaller than every series history; minimum "
                "history is " +
                std::to_string(shortest) + ", got " + std::to_string(*configured));
        return *configured;
    }
    return shortest < 5 ? 1 : std::min<std::uint64_t>(shortest / 5, 8);
}

// Integer division truncates toward zero, so a negative time that is not a whole day steps back
// one more day. Example: -1 second is day -1, not day 0. Period 7 at second 0 gives day 719163,
// and 719163 % 7 = 4.
std::uint64_t lag_plus_seasonal_bucket(Timestamp timestamp, std::uint64_t period) {
    std::int64_t days = timestamp.seconds / kSecondsPerDay;
    if (timestamp.seconds % kSecondsPerDay < 0) --days;
    const std::int64_t day = days + kUnixEpochDay;
    // The period may exceed every day number; the remainder is then the day number itself.
    if (period > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return day >= 0 ? static_cast<std::uint64_t>(day) : period - static_cast<std::uint64_t>(-day);
    // C++ % keeps the sign of the dividend, so a negative remainder is shifted up by p into
    // 0..p-1.
    const auto p = static_cast<std::int64_t>(period);
    const std::int64_t r = day % p;
    return static_cast<std::uint64_t>(r < 0 ? r + p : r);
}

// The stages are fitted in sequence, each on what the earlier ones leave unexplained: per horizon
// step, then per seasonal bucket when a period is given, then per series. The corrected holdout is
// then scored against the base. Corrections that make the objective worse are all discarded.
LagPlusCorrections lag_plus_corrections(const std::vector<LagPlusResidual>& residuals,
                                        std::optional<std::uint64_t> seasonal_bucket_period,
                                        double shrinkage_strength, ForecastObjective objective,
                                        std::uint64_t validation_window) {
    LagPlusCorrections out;
    out.validation_window = validation_window;
    out.objective = objective;

    Groups<std::uint64_t> by_step;
    for (std::size_t k = 0; k < residuals.size(); ++k) {
        check_interrupt_at_row(k);
        by_step.add(residuals[k].step, residuals[k].actual - residuals[k].forecast);
    }
    out.horizon = by_step.corrections(shrinkage_strength);

    const bool seasonal = seasonal_bucket_period.has_value();
    // The lambda dereferences the optional, so it is only called where seasonal is true.
    auto bucket_of = [&](const LagPlusResidual& r) {
        return lag_plus_seasonal_bucket(r.timestamp, *seasonal_bucket_period);
    };
    if (seasonal && !residuals.empty()) {
        Groups<std::uint64_t> by_bucket;
        for (std::size_t k = 0; k < residuals.size(); ++k) {
            check_interrupt_at_row(k);
            const LagPlusResidual& r = residuals[k];
            // The bucket groups get the residual after the horizon correction, so they do not
            // absorb an error the step correction already explains.
            by_bucket.add(bucket_of(r), r.actual - r.forecast - correction_or_zero(out.horizon, r.step));
        }
        out.seasonal = by_bucket.corrections(shrinkage_strength);
    }
    auto seasonal_of = [&](const LagPlusResidual& r) {
        return seasonal ? correction_or_zero(out.seasonal, bucket_of(r)) : 0.0;
    };

    Groups<std::string> by_series;
    for (std::size_t k = 0; k < residuals.size(); ++k) {
        check_interrupt_at_row(k);
        const LagPlusResidual& r = residuals[k];
        // The series groups get the residual after the horizon and seasonal corrections.
        by_series.add(r.series_id,
                      r.actual - r.forecast - correction_or_zero(out.horizon, r.step) - seasonal_of(r));
    }
    out.series = by_series.corrections(shrinkage_strength);

    std::vector<double> actuals, base, corrected;
    actuals.reserve(residuals.size());
    base.reserve(residuals.size());
    corrected.reserve(residuals.size());
    for (const LagPlusResidual& r : residuals) {
        check_interrupt_at_row(actuals.size());
        actuals.push_back(r.actual);
        base.push_back(r.forecast);
        // These are the same three additions predict makes, so the holdout scores measure what the
        // stored corrections would do.
        corrected.push_back(r.forecast + correction_or_zero(out.horizon, r.step) + seasonal_of(r) +
                            correction_or_zero(out.series, r.series_id));
    }
    const HoldoutScores before = holdout_scores(actuals, base);
    const HoldoutScores after = holdout_scores(actuals, corrected);
    out.base_rmse = before.rmse;
    out.corrected_rmse = after.rmse;
    out.base_wape = before.wape;
    out.corrected_wape = after.wape;
    out.base_objective = objective_value(objective, before);
    out.corrected_objective = objective_value(objective, after);
    out.enabled = out.base_objective >= out.corrected_objective; // a tie enables, NaN disables
    // When disabled, the cleared maps make predict return the base forecasts unchanged. The scores
    // are still kept for metadata.
    if (!out.enabled) {
        out.horizon.clear();
        out.seasonal.clear();
        out.series.clear();
    }
    return out;
}

// The call takes the same arguments as create, with default RecencyWeighting. It gives an
// untrained model, one for the holdout fit and one for the final fit.
GlobalLagForecaster LagPlusForecaster::new_model() const {
    return GlobalLagForecaster::create(config_.lag_features, config_.booster, config_.target_mode,
                                       RecencyWeighting{}, config_.backend);
}

// Absent optionals are allowed. Only zero, negative or non-finite values are rejected here.
LagPlusForecaster LagPlusForecaster::create(LagPlusConfig config) {
    if (config.validation_window && *config.validation_window == 0)
        raise_invalid_input("LagPlus validation_window must be positive");
    if (!std::isfinite(config.shrinkage_strength) || config.shrinkage_strength < 0.0)
        raise_invalid_input("LagPlus shrinkage_strength must be finite and non-negative");
    if (config.seasonal_bucket_period && *config.seasonal_bucket_period == 0)
        raise_invalid_input("LagPlus seasonal_bucket_period must be positive");
    GlobalLagForecaster model = GlobalLagForecaster::create(
        config.lag_features, config.booster, config.target_mode, RecencyWeighting{}, config.backend);
    return LagPlusForecaster(std::move(config), std::move(model));
}

// Each series keeps its last `window` rows as a holdout, and a fresh model is fitted on the rest.
// Its forecasts are matched to holdout rows by (series, timestamp, step), and the corrections are
// learned from those residuals. A second fresh model is then fitted on the full frame. Example:
// series of 12 and 20 rows give window 2, cutting them at 10 and 18.
void LagPlusForecaster::fit(const ForecastFrame& frame) {
    check_boosted_fit_frame(frame, kLagPlusModelName);
    const std::map<std::string, std::vector<ForecastRow>> groups = group_rows_by_series(frame.rows);
    if (groups.empty()) raise_invalid_input("LagPlus requires at least one series for validation");
    std::uint64_t shortest = groups.begin()->second.size();
    for (const auto& [id, rows] : groups)
        shortest = std::min<std::uint64_t>(shortest, rows.size());
    // Two rows leave at least one for training and one for the holdout. For such lengths the
    // window is always below the shortest length, so the check inside the loop cannot trip.
    if (shortest < 2) raise_invalid_input("LagPlus requires at least two rows per series for a real holdout");
    const std::uint64_t window = lag_plus_validation_window(shortest, config_.validation_window);

    std::vector<ForecastRow> training_rows;
    std::vector<LagPlusResidual> residuals;
    std::uint64_t holdout_horizon = 1;
    for (const auto& [id, rows] : groups) {
        if (rows.size() <= window) raise_invalid_input("not enough history for LagPlus validation");
        const std::size_t cut = rows.size() - window;
        append_rows(training_rows, std::span<const ForecastRow>(rows).first(cut));
        for (std::size_t k = cut; k < rows.size(); ++k)
            residuals.push_back(LagPlusResidual{id, rows[k].timestamp, k - cut + 1, rows[k].target, 0.0});
        holdout_horizon = std::max<std::uint64_t>(holdout_horizon, window);
    }
    const ForecastFrame training =
        ForecastFrame::create(std::move(training_rows), frame.frequency, frame.metadata);

    const ForecastResult validation = [&] {
        GlobalLagForecaster model = new_model();
        model.fit(training);
        return model.predict(holdout_horizon);
    }();
    // The string_view keys point into validation's predictions, which live until fit returns. With
    // duplicate keys, emplace keeps the first forecast.
    std::map<std::tuple<std::string_view, Timestamp, std::uint64_t>, double> forecasts;
    for (const ForecastPrediction& p : validation.predictions()) {
        check_interrupt_at_row(forecasts.size());
        forecasts.emplace(
            std::tuple<std::string_view, Timestamp, std::uint64_t>{p.series_id, p.timestamp, p.horizon},
            p.mean);
    }
    for (std::size_t k = 0; k < residuals.size(); ++k) {
        check_interrupt_at_row(k);
        LagPlusResidual& r = residuals[k];
        const auto it = forecasts.find({r.series_id, r.timestamp, r.step});
        // Every holdout row needs a forecast at exactly its timestamp and step; any other case
        // raises.
        if (it == forecasts.end())
            raise_invalid_input("missing LagPlus validation forecast for series " + r.series_id +
                                ", timestamp " + timestamp_display_text(r.timestamp) + ", horizon " +
                                std::to_string(r.step));
        r.forecast = it->second;
    }

    // Every series contributes exactly `window` residuals and keeps training rows, so this equals
    // window. Example: 3 series with window 2 give 6 / 3 = 2.
    const std::uint64_t series_count = training.series_ids().size();
    const std::uint64_t used_window =
        std::max<std::uint64_t>(1, residuals.size() / std::max<std::uint64_t>(1, series_count));
    LagPlusCorrections corrections =
        lag_plus_corrections(residuals, config_.seasonal_bucket_period, config_.shrinkage_strength,
                             config_.objective, used_window);

    // model_ and fitted_ are replaced only after every step has succeeded, so a raise during fit
    // leaves the earlier fitted state intact.
    GlobalLagForecaster model = new_model();
    model.fit(frame);
    model_ = std::move(model);
    fitted_ = std::move(corrections);
}

// The steps of the base forecast are corrected in the same order as in fit, and each is relabeled
// with the LagPlus model name. Steps beyond the validation window have no horizon correction.
// Example: with window 2, steps 3 to 10 get only the seasonal and series terms.
ForecastResult LagPlusForecaster::predict(std::uint64_t horizon) const {
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted_) raise_invalid_input("LagPlus must be fitted");
    const LagPlusCorrections& c = *fitted_;
    const ForecastResult base = model_.predict(horizon);
    std::vector<ForecastPrediction> predictions;
    predictions.reserve(base.predictions().size());
    for (const ForecastPrediction& p : base.predictions()) {
        check_interrupt_at_row(predictions.size());
        double mean = p.mean + correction_or_zero(c.horizon, p.horizon);
        if (config_.seasonal_bucket_period)
            mean += correction_or_zero(
                c.seasonal, lag_plus_seasonal_bucket(p.timestamp, *config_.seasonal_bucket_period));
        mean += correction_or_zero(c.series, p.series_id);
        predictions.push_back(
            ForecastPrediction{p.series_id, p.timestamp, p.horizon, std::string(kLagPlusModelName), mean});
    }
    return ForecastResult::create(std::move(predictions));
}

json::Value LagPlusForecaster::metadata() const {
    const bool fitted = fitted_.has_value();
    // The default object gives the reference something to bind to before fit. Its values are never
    // emitted, because each fitted-dependent entry becomes null.
    const LagPlusCorrections empty;
    const LagPlusCorrections& c = fitted ? *fitted_ : empty;
    // Entries taken from the config, and base_metadata, are present whether or not fit has run.
    json::Value::Object members{
        {"model", std::string(kLagPlusModelName)},
        {"base_model", std::string(kGlobalLagModelName)},
        {"validation_window", fitted ? json::Value::u64(c.validation_window) : json::Value(nullptr)},
        {"enabled", fitted ? json::Value(c.enabled) : json::Value(nullptr)},
        {"objective",
         fitted ? json::Value(std::string(forecast_objective_name(c.objective))) : json::Value(nullptr)},
        {"base_objective", number_or_null(fitted, c.base_objective)},
        {"corrected_objective", number_or_null(fitted, c.corrected_objective)},
        {"base_rmse", number_or_null(fitted, c.base_rmse)},
        {"corrected_rmse", number_or_null(fitted, c.corrected_rmse)},
        {"base_wape", number_or_null(fitted, c.base_wape)},
        {"corrected_wape", number_or_null(fitted, c.corrected_wape)},
        {"corrections", fitted ? corrections_value(c.horizon) : json::Value(nullptr)},
        {"seasonal_corrections", fitted ? corrections_value(c.seasonal) : json::Value(nullptr)},
        {"series_corrections", fitted ? corrections_value(c.series) : json::Value(nullptr)},
        {"seasonal_bucket_period", config_.seasonal_bucket_period
                                       ? json::Value::u64(*config_.seasonal_bucket_period)
                                       : json::Value(nullptr)},
        {"shrinkage_strength", json::Value::f64(config_.shrinkage_strength)},
        {"base_metadata", model_.metadata()},
        {"backend", config_.backend},
    };
    return json::Value::sorted(std::move(members));
}

} // namespace zandrel::core

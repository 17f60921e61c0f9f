/*
 * Turns the automatic model's configuration into concrete candidate forecasters.
 * effective_auto_config fixes the validation window, fits the lag feature lists to the shortest
 * training history and adds up to four season multiples. candidate_config then tightens that
 * history cap for the direct and rectified-recursive candidates, whose own holdouts shorten what
 * they can train on. build_auto_candidate maps each name to a freshly built, unfitted forecaster.
 * AutoDirectForecaster wraps the two direct-style strategies so they fit at one fixed horizon
 * behind the common Forecaster interface.
 */
#include "core/forecasting/selection/auto_candidates.h"

#include "core/error.h"
#include "core/forecasting/boosted/lag_plus.h"
#include "core/forecasting/local/intermittent.h"
#include "core/forecasting/local/local_steps.h"
#include "core/forecasting/selection/classical_bank.h"
#include "core/forecasting/selection/target_transform.h"
#include "json/value.h"

#include <algorithm>
#include <limits>

namespace zandrel::core {
namespace {

// Upper bound for the overflow guards on the products below.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Subtraction that stops at zero: minus(3, 5) is 0, so history caps never wrap around.
std::uint64_t minus(std::uint64_t x, std::uint64_t y) noexcept {
    return x > y ? x - y : 0;
}

// Appends only when absent and keeps the existing order; callers sort afterwards.
template <class T> void add_absent(std::vector<T>& values, T value) {
    if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
}

template <class T> void sort_unique(std::vector<T>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Rectified recursive holds out min(x / 5, 28) rows (1 below 5) for its rectifiers.
std::uint64_t rectified_holdout(std::uint64_t x) noexcept {
    // rectified_holdout(100) is 20, rectified_holdout(200) is 28 and rectified_holdout(3) is 1.
    return x < 5 ? 1 : std::min<std::uint64_t>(x / 5, 28);
}

GlobalLagForecaster lag_model(const AutoForecastConfig& c, LagFeatureConfig lag, LagTargetMode mode,
                              RecencyWeighting weighting = {}) {
    return GlobalLagForecaster::create(std::move(lag), c.booster, mode, weighting, c.backend);
}

std::unique_ptr<Forecaster> boxed(GlobalLagForecaster model) {
    return std::make_unique<GlobalLagForecaster>(std::move(model));
}

// The scaler's kind string is the given name, so each scaled candidate reports its own name.
std::unique_ptr<Forecaster> scaled(std::unique_ptr<Forecaster> inner, std::string_view kind) {
    return std::make_unique<LocalStandardScalerForecaster>(std::move(inner), std::string(kind), 1e-6);
}

LagTargetMode seasonal_delta(const AutoForecastConfig& c) {
    return LagTargetMode{LagTargetMode::Kind::SeasonalDelta, c.season_length};
}

} // namespace

// max_candidate_count 5 tries the first five names in catalogue order; 20, or no limit at all,
// tries all 13.
std::size_t auto_candidate_count(const AutoForecastConfig& config) noexcept {
    const std::uint64_t all = kAutoCandidateNames.size();
    return static_cast<std::size_t>(config.max_candidate_count ? std::min(*config.max_candidate_count, all)
                                                               : all);
}

AutoForecastConfig effective_auto_config(const AutoForecastConfig& config,
                                         const std::vector<ForecastRow>& rows, std::uint64_t window) {
    AutoForecastConfig out = config;
    out.validation_window = window;
    const std::uint64_t shortest = shortest_series_length(rows);
    // Lag-plus holds out another window of its own, so its features must fit the shorter history.
    const bool lag_plus = auto_candidate_count(config) >= 12;
    // lag_plus sits at index 11, so it is tried only when 12 or more names are. With shortest 60
    // and window 8 the cap is 51 when lag_plus is tried and 59 when it is not.
    const std::uint64_t cap = lag_plus ? minus(minus(shortest, window), 1) : minus(shortest, 1);
    LagFeatureConfig& lag = out.lag_config;
    lag = config.lag_config.cap_to_history(cap);
    const std::uint64_t s = config.season_length;
    // Adds s, 2s, 3s and 4s to every lag and window list while each fits in the cap: season 7 with
    // cap 20 adds 7 and 14, then stops at 21. The division test stops the loop before s x i could
    // overflow.
    if (s > 1 && cap >= s) {
        for (std::uint64_t i = 1; i <= 4; ++i) {
            if (s > kMaxU64 / i || s * i > cap) break;
            const std::uint64_t m = s * i;
            for (std::vector<std::uint64_t>* list :
                 {&lag.lags, &lag.rolling_mean_windows, &lag.rolling_std_windows, &lag.rolling_min_windows,
                  &lag.rolling_max_windows, &lag.rolling_trend_windows, &lag.difference_lags})
                add_absent(*list, m);
        }
    }
    // Both the capped lists and the appended multiples end up ascending and free of duplicates;
    // the ewm alpha list is normalized the same way.
    for (std::vector<std::uint64_t>* list :
         {&lag.lags, &lag.rolling_mean_windows, &lag.rolling_std_windows, &lag.rolling_min_windows,
          &lag.rolling_max_windows, &lag.difference_lags, &lag.rolling_trend_windows})
        sort_unique(*list);
    sort_unique(lag.ewm_alpha_percents);
    return out;
}

AutoForecastConfig candidate_config(std::string_view name, const AutoForecastConfig& config,
                                    const std::vector<ForecastRow>& rows) {
    AutoForecastConfig out = config;
    const bool direct = name == kDirectModelName;
    // Every other candidate gets the configuration unchanged.
    if (!direct && name != kRectifiedModelName) return out;
    const std::uint64_t b = shortest_series_length(rows);
    const std::uint64_t win = config.validation_window.value_or(1);
    const std::uint64_t d = config.max_direct_horizon;
    const std::uint64_t o = config.validation_origin_count;
    // held is the number of rows all validation origins take together; it saturates at the u64
    // maximum instead of overflowing. f is what the oldest fold trains on.
    const std::uint64_t held = (o != 0 && win > kMaxU64 / o) ? kMaxU64 : win * o;
    const std::uint64_t f = minus(b, held);
    // Direct caps at min(b - d, f - win). Rectified also sets aside its own rectifier holdout and
    // one more row on each side. Example with b 100, win 8, two origins and d 28: f is 84, direct
    // gets min(72, 76) = 72, and rectified gets min(100 - 28 - 1, 84 - 16 - 1) = 67.
    const std::uint64_t cap = direct ? std::min(minus(b, d), minus(f, win))
                                     : std::min(minus(minus(b, std::max(d, rectified_holdout(b))), 1),
                                                minus(minus(f, std::max(win, rectified_holdout(f))), 1));
    out.lag_config = config.lag_config.cap_to_history(cap);
    return out;
}

// Each call builds a new, unfitted forecaster from c's booster, backend and lag features; names
// must match exactly.
std::unique_ptr<Forecaster> build_auto_candidate(std::string_view name, const AutoForecastConfig& c,
                                                 std::uint64_t fit_horizon) {
    const LagTargetMode base = c.target_mode;
    if (name == "zandrel_lag") return boxed(lag_model(c, c.lag_config, base));
    if (name == "recency_weighted_lag") {
        // The half-life is the largest of 2, the window (1 when unset) and the season: window 8
        // with season 7 gives 8.
        const std::uint64_t half_life =
            std::max({std::uint64_t{2}, c.validation_window.value_or(1), c.season_length});
        return boxed(lag_model(c, c.lag_config, base, RecencyWeighting{half_life}));
    }
    if (name == "scaled_lag") return scaled(boxed(lag_model(c, c.lag_config, base)), name);
    const LagTargetMode delta{LagTargetMode::Kind::DeltaFromLast, 0};
    if (name == "delta_lag") return boxed(lag_model(c, c.lag_config, delta));
    if (name == "scaled_delta_lag") return scaled(boxed(lag_model(c, c.lag_config, delta)), name);
    if (name == "seasonal_delta_lag") return boxed(lag_model(c, c.lag_config, seasonal_delta(c)));
    if (name == "scaled_seasonal_delta_lag")
        return scaled(boxed(lag_model(c, c.lag_config, seasonal_delta(c))), name);
    if (name == "ewm_lag") {
        LagFeatureConfig lag = c.lag_config;
        // Adds the 90 percent alpha to a copy of the lag features, so c stays untouched.
        add_absent(lag.ewm_alpha_percents, std::uint8_t{90});
        sort_unique(lag.ewm_alpha_percents);
        return boxed(lag_model(c, std::move(lag), base));
    }
    // Only the direct-style candidates read fit_horizon; it becomes the fixed horizon they fit at.
    if (name == kDirectModelName)
        return std::make_unique<AutoDirectForecaster>(AutoDirectForecaster::create(
            DirectForecaster::create(c.lag_config, c.booster, c.backend), fit_horizon, std::string(name)));
    if (name == kRectifiedModelName)
        return std::make_unique<AutoDirectForecaster>(AutoDirectForecaster::create(
            RectifiedRecursiveForecaster::create(c.lag_config, c.booster, c.backend), fit_horizon,
            std::string(name)));
    // The inner scaler carries its own kind label, distinct from the outer transform's name.
    if (name == "log1p_scaled_lag")
        return std::make_unique<Log1pTargetForecaster>(
            scaled(boxed(lag_model(c, c.lag_config, base)), "log1p_scaled_lag_transformed"),
            std::string(name));
    if (name == kLagPlusModelName) {
        LagPlusConfig config;
        config.validation_window = c.validation_window;
        config.seasonal_bucket_period = c.season_length;
        config.target_mode = base;
        config.lag_features = c.lag_config;
        config.booster = c.booster;
        config.backend = c.backend;
        // The shrinkage strength is fixed here; the other lag-plus settings come from c.
        config.shrinkage_strength = 4.0;
        config.objective = c.objective;
        return std::make_unique<LagPlusForecaster>(LagPlusForecaster::create(std::move(config)));
    }
    if (name == kIntermittentDemandModelName) {
        IntermittentDemandConfig config;
        config.validation_window = c.validation_window;
        config.alpha = 0.2;
        config.beta = 0.2;
        config.adida_bucket_size = 7;
        config.objective = c.objective;
        return std::make_unique<IntermittentDemandForecaster>(IntermittentDemandForecaster::create(config));
    }
    // This name is not among kAutoCandidateNames. The window passed to the bank is at least 1.
    if (name == "classical_expert_bank")
        return std::make_unique<ClassicalExpertBank>(ClassicalExpertBank::create(
            ClassicalExpertBank::default_experts(c.season_length),
            std::max<std::uint64_t>(c.validation_window.value_or(1), 1), std::nullopt));
    raise_invalid_input("unknown auto forecast candidate '" + std::string(name) + "'");
}

// ---- AutoDirectForecaster

AutoDirectForecaster AutoDirectForecaster::create(Inner inner, std::uint64_t fit_horizon, std::string name) {
    // A zero horizon is rejected here, so fit always passes a positive horizon to the inner
    // strategy.
    if (fit_horizon == 0) raise_invalid_input("auto direct fit horizon must be positive");
    return AutoDirectForecaster(std::move(inner), fit_horizon, std::move(name));
}

// Targets must be observed and the frame regular before the inner strategy sees it. The stored fit
// horizon, not any later predict horizon, decides what the strategy trains for.
void AutoDirectForecaster::fit(const ForecastFrame& frame) {
    require_observed_targets(frame, name_);
    require_regular(frame, name_);
    std::visit([&](auto& inner) { inner.fit(frame, fit_horizon_); }, inner_);
}

ForecastResult AutoDirectForecaster::predict(std::uint64_t horizon) const {
    // The requested horizon is passed through unchanged and may differ from fit_horizon_.
    return std::visit([&](const auto& inner) { return inner.predict(horizon); }, inner_);
}

json::Value AutoDirectForecaster::metadata() const {
    // Keys are sorted; inner holds the wrapped strategy's own metadata.
    return json::Value::sorted({
        {"fit_horizon", json::Value::u64(fit_horizon_)},
        {"inner", std::visit([](const auto& inner) { return inner.metadata(); }, inner_)},
        {"model", json::Value(name_)},
    });
}

} // namespace zandrel::core

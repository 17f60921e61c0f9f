/*
 * Reads the optional Python arguments of the boosted forecasters and assembles them into a lag
 * feature configuration, a booster configuration and a target mode. The opt_ readers return
 * nullopt for an argument not given, which keeps "absent" apart from "empty".
 * assemble_boosted_options relies on that difference to substitute the class's LagListDefaults or
 * a derived list. Booster settings start from the core defaults, take the given overrides and are
 * validated together. The target mode is parsed last.
 */
#include "py/forecasting/boosted/boosted_forecaster_options.h"

#include "py/boosting/booster_results.h"
#include "py/boosting/booster_settings.h"
#include "py/frame/convert.h"
#include "py/frame/error.h"

#include <algorithm>

namespace zandrel::py {

std::optional<U64List> opt_u64_list(const Call& c, std::size_t i) {
    if (!c.given(i)) return std::nullopt;
    return c.u64s(i);
}

// Items are converted with to_u8 in iteration order, and the first item that fails stops the whole
// conversion.
std::optional<std::vector<std::uint8_t>> opt_u8_list(const Call& c, std::size_t i) {
    if (!c.given(i)) return std::nullopt;
    return c.convert(i, [](PyObject* object) {
        std::vector<std::uint8_t> out;
        for_each_item(object, [&](PyObject* item) { out.push_back(to_u8(item)); });
        return out;
    });
}

std::optional<std::vector<std::string>> opt_str_list(const Call& c, std::size_t i) {
    if (!c.given(i)) return std::nullopt;
    return c.strs(i);
}

std::optional<std::map<std::string, std::vector<double>>> opt_indicator_values(const Call& c, std::size_t i) {
    if (!c.given(i)) return std::nullopt;
    return c.convert(i, [](PyObject* object) {
        if (!PyDict_Check(object)) throw PythonError::type_mismatch(object, "PyDict");
        // A snapshot of the pairs: a value's __float__ may change the dict while it is read.
        const Ref pairs = Ref::steal(check(PyDict_Items(object)));
        // std::map orders the result by name, whatever order the dict had.
        std::map<std::string, std::vector<double>> out;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(pairs.get()); ++k) {
            PyObject* pair = PyList_GET_ITEM(pairs.get(), k);
            std::string name = to_str(PyTuple_GET_ITEM(pair, 0));
            out.insert_or_assign(std::move(name), to_f64s(PyTuple_GET_ITEM(pair, 1)));
        }
        return out;
    });
}

// With calendar off the list is empty, whatever the other switches say. elapsed replaces the day
// and month features with ElapsedIndex plus phases. rich adds eleven kinds after DayOfWeek, Month
// and Day, then the phases. With plain calendar and neither switch, periods are ignored.
std::vector<core::CalendarFeature> build_calendar_features(bool calendar, bool rich, bool elapsed,
                                                           const std::optional<U64List>& periods) {
    using Kind = core::CalendarFeature::Kind;
    std::vector<core::CalendarFeature> out;
    if (!calendar) return out;
    auto add_phases = [&] {
        if (!periods) return;
        std::vector<std::uint64_t> added;
        for (std::uint64_t p : *periods) {
            // Periods below 2 and repeats are skipped, and first-seen order is kept. For example,
            // [7, 1, 7, 12] adds phases 7 and 12.
            if (p < 2 || std::find(added.begin(), added.end(), p) != added.end()) continue;
            added.push_back(p);
            out.push_back({Kind::ElapsedPhase, p});
        }
    };
    if (elapsed) {
        out.push_back({Kind::ElapsedIndex, 0});
        add_phases();
        return out;
    }
    for (Kind k : {Kind::DayOfWeek, Kind::Month, Kind::Day})
        out.push_back({k, 0});
    if (rich) {
        for (Kind k : {Kind::DayOfWeekSin, Kind::DayOfWeekCos, Kind::MonthSin, Kind::MonthCos, Kind::DaySin,
                       Kind::DayCos, Kind::MonthStart, Kind::MonthMiddle, Kind::MonthEnd, Kind::DayOfYear,
                       Kind::ElapsedIndex})
            out.push_back({k, 0});
        add_phases();
    }
    return out;
}

core::LagTargetMode parse_target_mode(std::string_view text) {
    using Kind = core::LagTargetMode::Kind;
    if (text == "level") return {Kind::Level, 0};
    if (text == "delta" || text == "delta_from_last") return {Kind::DeltaFromLast, 0};
    if (text.starts_with("seasonal_delta_") || text.starts_with("seasonal_delta:")) {
        // Both accepted prefixes are 15 characters long, so rest is the season text.
        // "seasonal_delta_12" leaves "12".
        const std::string_view rest = text.substr(15);
        std::string_view digits = rest;
        // One leading '+' is allowed. An empty remainder, as in "seasonal_delta_", is unreadable.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        bool readable = !digits.empty();
        std::uint64_t value = 0;
        for (char ch : digits) {
            // value * 10 + d stays within range only while value <= (UINT64_MAX - d) / 10. Any
            // larger value, like any non-digit, marks the text unreadable before it can wrap.
            if (ch < '0' || ch > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(ch - '0')) / 10) {
                readable = false;
                break;
            }
            value = value * 10 + static_cast<std::uint64_t>(ch - '0');
        }
        if (!readable)
            throw value_error("seasonal_delta target_mode requires a positive integer season length, got " +
                              quoted_text(rest));
        // "+0" and "0" pass the digit scan, so zero gets its own error here.
        if (value == 0)
            throw PythonError::fixed(ExcClass::Value,
                                     "seasonal_delta target_mode requires a positive season length");
        return {Kind::SeasonalDelta, value};
    }
    throw value_error("unknown ZandrelLagForecaster target_mode " + quoted_text(text) +
                      "; expected 'level' or 'delta_from_last' or 'seasonal_delta_<positive season length>'");
}

BoostedOptions assemble_boosted_options(BoostedOptionValues v, const LagListDefaults& defaults) {
    BoostedOptions out;
    core::LagFeatureConfig& lag = out.lag_config;
    // A list given, even an empty one, is kept as it is. Only an absent list takes the class
    // default. Partial rolling means and EWM alphas have no class default and become empty.
    lag.lags = v.lags ? std::move(*v.lags) : defaults.lags;
    lag.rolling_mean_windows = v.rolling_windows ? std::move(*v.rolling_windows) : defaults.rolling_windows;
    lag.partial_rolling_mean_windows = v.partial_rolling_mean_windows.value_or(U64List{});
    lag.rolling_std_windows =
        v.rolling_std_windows ? std::move(*v.rolling_std_windows) : defaults.rolling_std_windows;
    lag.rolling_min_windows =
        v.rolling_min_windows ? std::move(*v.rolling_min_windows) : defaults.rolling_min_windows;
    lag.rolling_max_windows =
        v.rolling_max_windows ? std::move(*v.rolling_max_windows) : defaults.rolling_max_windows;
    lag.ewm_alpha_percents = v.ewm_alpha_percents.value_or(std::vector<std::uint8_t>{});
    // Derived lists copy the final lags; trend windows skip those below 2, which no trend can use.
    if (v.difference_lags)
        lag.difference_lags = std::move(*v.difference_lags);
    else if (v.trend_features)
        lag.difference_lags = lag.lags;
    if (v.rolling_trend_windows) {
        lag.rolling_trend_windows = std::move(*v.rolling_trend_windows);
    } else if (v.trend_features) {
        for (std::uint64_t w : lag.rolling_mean_windows)
            if (w >= 2) lag.rolling_trend_windows.push_back(w);
    }
    lag.covariate_features = v.covariate_features.value_or(std::vector<std::string>{});
    // When no indicator values are given, the field keeps whatever a default-constructed
    // LagFeatureConfig holds.
    if (v.covariate_indicator_values)
        lag.covariate_indicator_values = std::move(*v.covariate_indicator_values);
    lag.calendar_features = build_calendar_features(v.calendar_features, v.rich_calendar_features,
                                                    v.elapsed_calendar_features, v.elapsed_calendar_periods);
    lag.covariate_calendar_interactions = v.covariate_calendar_interactions;

    core::BoosterConfig& booster = out.booster;
    // The defaults replace the default-constructed booster before any override, so only the given
    // fields differ from BoosterConfig::default_config().
    booster = core::BoosterConfig::default_config();
    if (v.n_estimators) booster.n_estimators = *v.n_estimators;
    if (v.learning_rate) booster.learning_rate = *v.learning_rate;
    if (v.max_depth) booster.max_depth = *v.max_depth;
    if (v.min_samples_leaf) booster.min_samples_leaf = *v.min_samples_leaf;
    if (v.min_gain) booster.min_gain = *v.min_gain;
    if (v.splitters) {
        // The raw texts are checked before parsing, so the texts are rejected before any parse of
        // them is tried.
        check_splitter_texts_quoted(*v.splitters);
        booster.splitters = parse_splitter_kinds(*v.splitters);
    }
    // The check runs once on the merged values, after every override. The last three arguments are
    // fixed literals here, not option values.
    validate_booster_hyperparameters(booster.n_estimators, booster.min_samples_leaf, booster.learning_rate,
                                     booster.min_gain, booster.linear_lambda_l2, booster.constant_lambda_l2,
                                     booster.fuzzy_bandwidth, 0.5, 1.0, 1.0);
    // Parsed last: a bad target_mode is reported only when the booster values have passed their
    // checks.
    out.target_mode = parse_target_mode(v.target_mode);
    return out;
}

} // namespace zandrel::py

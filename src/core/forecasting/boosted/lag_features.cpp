// Lag feature validation, names and the two builders. Both builders run one feature walk so that training
// and prediction rows hold the same values in the same order.
#include "core/forecasting/boosted/lag_features.h"

#include "base/interrupt.h"
#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "json/value.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <optional>

namespace zandrel::core {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Raises the given message on the first zero it meets; an empty list passes.
void check_positive(const std::vector<std::uint64_t>& values, std::string_view message) {
    for (std::uint64_t v : values)
        if (v == 0) raise_invalid_input(message);
}

// Turns a double into a token usable inside a feature name: a value within 1e-12 of an integer
// prints with no decimals, any other with six, then '-' becomes "neg" and '.' becomes 'p'.
// Example: -2.5 prints "-2.500000" and yields "neg2p500000"; 3.0000000000001 yields "3".
std::string number_token(double value) {
    // "%.0f" of the largest finite double prints 309 digits plus a sign, which this buffer holds.
    char buffer[512];
    if (std::fabs(value - std::trunc(value)) <= 1e-12)
        std::snprintf(buffer, sizeof buffer, "%.0f", std::round(value));
    else
        std::snprintf(buffer, sizeof buffer, "%.6f", value);
    std::string token;
    for (const char* p = buffer; *p != '\0'; ++p) {
        if (*p == '-')
            token += "neg";
        else if (*p == '.')
            token += 'p';
        else
            token += *p;
    }
    return token;
}

// Names every feature column in exactly the order compute_features appends values; the two must
// change together or trained columns and names drift apart.
std::vector<std::string> feature_names(const LagFeatureConfig& c) {
    std::size_t indicator_count = 0;
    for (const auto& [name, values] : c.covariate_indicator_values)
        indicator_count += values.size();
    std::size_t total =
        c.lags.size() + c.rolling_mean_windows.size() + c.partial_rolling_mean_windows.size() +
        c.rolling_std_windows.size() + c.rolling_min_windows.size() + c.rolling_max_windows.size() +
        c.ewm_alpha_percents.size() + c.difference_lags.size() + c.rolling_trend_windows.size() +
        c.calendar_features.size() + c.covariate_features.size() + indicator_count;
    // Each covariate and indicator column is crossed with each calendar column. Example: 2
    // covariates, 3 indicator values and 2 calendar features add 10 interaction names.
    if (c.covariate_calendar_interactions)
        total += (c.covariate_features.size() + indicator_count) * c.calendar_features.size();
    std::vector<std::string> names;
    names.reserve(total);
    auto each = [&](const std::vector<std::uint64_t>& values, std::string_view prefix) {
        for (std::uint64_t v : values)
            names.push_back(std::string(prefix) + std::to_string(v));
    };
    each(c.lags, "target_lag_");
    each(c.rolling_mean_windows, "target_roll_mean_");
    each(c.partial_rolling_mean_windows, "target_partial_roll_mean_");
    each(c.rolling_std_windows, "target_roll_std_");
    each(c.rolling_min_windows, "target_roll_min_");
    each(c.rolling_max_windows, "target_roll_max_");
    // Percents are zero-padded to three digits, so 5 gives "target_ewm_alpha_005" and 100 gives
    // "target_ewm_alpha_100".
    for (std::uint8_t p : c.ewm_alpha_percents) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "target_ewm_alpha_%03u", static_cast<unsigned>(p));
        names.emplace_back(buffer);
    }
    each(c.difference_lags, "target_delta_lag_");
    each(c.rolling_trend_windows, "target_roll_trend_");
    for (const CalendarFeature& f : c.calendar_features)
        names.emplace_back(calendar_feature_name(f.kind));
    for (const std::string& name : c.covariate_features)
        names.push_back("covariate_" + name);
    // Indicator names are kept apart because they are reused below as the prefixes of their
    // interaction names.
    std::vector<std::string> indicator_names;
    for (const auto& [name, values] : c.covariate_indicator_values)
        for (double v : values)
            indicator_names.push_back("covariate_" + name + "_is_" + number_token(v));
    names.insert(names.end(), indicator_names.begin(), indicator_names.end());
    if (c.covariate_calendar_interactions) {
        for (const std::string& name : c.covariate_features)
            for (const CalendarFeature& f : c.calendar_features)
                names.push_back("covariate_" + name + "_x_" + std::string(calendar_feature_name(f.kind)));
        for (const std::string& indicator : indicator_names)
            for (const CalendarFeature& f : c.calendar_features)
                names.push_back(indicator + "_x_" + std::string(calendar_feature_name(f.kind)));
    }
    return names;
}

// Generic so it serializes both the uint64 lists and the uint8 EWM percents as unsigned JSON
// numbers.
json::Value unsigned_array(const auto& values) {
    json::Value::Array out;
    out.reserve(values.size());
    for (auto v : values)
        out.push_back(json::Value::u64(v));
    return json::Value(std::move(out));
}

// JSON has no NaN or infinity, so non-finite values are written as null.
json::Value finite_or_null(double v) {
    return std::isfinite(v) ? json::Value::f64(v) : json::Value(nullptr);
}

// Calendar values of a timestamp's date.
struct CalendarDate {
    std::int64_t days = 0; // since 1970-01-01
    unsigned month = 1;
    unsigned day = 1;
    unsigned weekday = 0; // Monday 0
    unsigned day_of_year = 1;
    bool month_end = false;
};

// Integer division in C++ truncates toward zero; this rounds toward negative infinity so instants
// before 1970 fall on the earlier day. Example: floor_div(-1, 86400) gives q = 0, a nonzero
// remainder and differing signs, so -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

CalendarDate calendar_date(Timestamp t) {
    CalendarDate d;
    const CivilDateTime civil = civil_from_timestamp(t);
    // Day number since the epoch, floored so that negative seconds still land on the correct day.
    d.days = floor_div(t.seconds, kSecondsPerDay);
    d.month = civil.month;
    d.day = civil.day;
    // 1970-01-01 was a Thursday.
    d.weekday = static_cast<unsigned>(((d.days + 3) % 7 + 7) % 7);
    // Day of year is the distance in day numbers from January 1 plus one; if January 1 cannot be
    // represented it falls back to 1.
    const auto year_start = timestamp_from_civil(CivilDateTime{civil.year, 1, 1, 0, 0, 0, 0});
    d.day_of_year =
        year_start ? static_cast<unsigned>(d.days - floor_div(year_start->seconds, kSecondsPerDay) + 1) : 1;
    // The first day of the next month rolls December over to January of the next year. The day
    // before it gives the month's last day.
    CivilDateTime next{civil.year, civil.month + 1, 1, 0, 0, 0, 0};
    if (next.month == 13) {
        next.month = 1;
        ++next.year;
    }
    if (const auto next_start = timestamp_from_civil(next)) {
        const unsigned last_day =
            civil_from_timestamp(Timestamp{next_start->seconds - kSecondsPerDay, 0}).day;
        // True on the last three days of the month. Example: in a 28-day February, days 26, 27 and
        // 28 qualify.
        d.month_end = d.day + 2 >= last_day;
    }
    return d;
}

// Cyclic encodings put Monday, January and the first day of the month at angle 0. Day-of-month
// always uses a 31-day period, whatever the month's length. `elapsed` is the count of prior
// targets, so index and phase grow by one per history row. Example: elapsed 10 with period 7 gives
// phase 3.
double calendar_value(const CalendarFeature& f, const CalendarDate& d, std::uint64_t elapsed) {
    constexpr double two_pi = 2.0 * std::numbers::pi;
    const double w = d.weekday, m = d.month, day = d.day;
    switch (f.kind) {
    case CalendarFeature::Kind::DayOfWeek:
        return w;
    case CalendarFeature::Kind::DayOfWeekSin:
        return std::sin(w * two_pi / 7.0);
    case CalendarFeature::Kind::DayOfWeekCos:
        return std::cos(w * two_pi / 7.0);
    case CalendarFeature::Kind::Month:
        return m;
    case CalendarFeature::Kind::MonthSin:
        return std::sin((m - 1.0) * two_pi / 12.0);
    case CalendarFeature::Kind::MonthCos:
        return std::cos((m - 1.0) * two_pi / 12.0);
    case CalendarFeature::Kind::Day:
        return day;
    case CalendarFeature::Kind::DaySin:
        return std::sin((day - 1.0) * two_pi / 31.0);
    case CalendarFeature::Kind::DayCos:
        return std::cos((day - 1.0) * two_pi / 31.0);
    case CalendarFeature::Kind::MonthStart:
        // The month start covers days 1 to 3 and the month middle covers days 14 to 16.
        return d.day <= 3 ? 1.0 : 0.0;
    case CalendarFeature::Kind::MonthMiddle:
        return d.day >= 14 && d.day <= 16 ? 1.0 : 0.0;
    case CalendarFeature::Kind::MonthEnd:
        return d.month_end ? 1.0 : 0.0;
    case CalendarFeature::Kind::DayOfYear:
        return d.day_of_year;
    case CalendarFeature::Kind::ElapsedIndex:
        return static_cast<double>(elapsed);
    case CalendarFeature::Kind::ElapsedPhase:
        // A zero period yields 0 rather than dividing by zero; validate_lag_config already
        // requires at least 2.
        return f.period == 0 ? 0.0 : static_cast<double>(elapsed % f.period);
    }
    // Reached only for a kind value outside the listed enumerators.
    return 0.0;
}

// Where covariate values come from: the first map holding the name wins.
struct CovariateSource {
    const CovariateMap* primary = nullptr;
    const CovariateMap* fallback = nullptr;

    double value(const std::string& name, std::string_view series_id) const {
        for (const CovariateMap* map : {primary, fallback}) {
            if (map == nullptr) continue;
            if (auto it = map->find(name); it != map->end()) {
                if (!std::isfinite(it->second))
                    raise_invalid_input("covariate " + name + " for series " + std::string(series_id) +
                                        " is not finite");
                return it->second;
            }
        }
        raise_invalid_input("missing covariate " + name + " for series " + std::string(series_id));
    }
};

// The prior targets y(0..a-1) and, in training, prefix sums P(0..a) and the EWM paths at a.
struct PriorTargets {
    // y[0..a-1] are the targets strictly before the row being built, with y[a-1] the most recent.
    // In training, prefix[i] is the sum of y[0..i-1] and ewm_at_a holds each EWM path's value at
    // a. When those pointers are null, sums and EWMs are recomputed from y.
    const double* y = nullptr;
    std::size_t a = 0;
    const double* prefix = nullptr;   // training only
    const double* ewm_at_a = nullptr; // training only: one value per EWM percent
};

void check_finite(double v, const char* what, std::string_view series_id) {
    if (!std::isfinite(v))
        raise_invalid_input(std::string(what) + " for series " + std::string(series_id) + " is not finite");
}

// Sums the half-open range [from, to), element by element.
double window_sum(const double* y, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t i = from; i < to; ++i)
        s += y[i];
    return s;
}

// Appends the features to `out`; false when the row is short (out then holds a partial row).
bool compute_features(const LagFeatureLayout& layout, std::string_view series_id, const PriorTargets& p,
                      Timestamp at, const CovariateSource& covariates, std::vector<double>& out) {
    const LagFeatureConfig& c = layout.config;
    const double* y = p.y;
    const std::size_t a = p.a;
    out.clear();
    out.reserve(layout.feature_names.size());
    for (std::uint64_t k : c.lags) {
        if (a < k) return false;
        out.push_back(y[a - k]);
    }
    for (std::uint64_t w : c.rolling_mean_windows) {
        if (a < w) return false;
        // Example: window 3 at a = 5 gives prefix[5] - prefix[2] = y[2] + y[3] + y[4]. The prefix
        // path and the direct sum may round differently on extreme values.
        const double sum = p.prefix ? p.prefix[a] - p.prefix[a - w] : window_sum(y, a - w, a);
        const double v = sum / static_cast<double>(w);
        check_finite(v, "rolling mean", series_id);
        out.push_back(v);
    }
    // Needs only one prior target and averages the last min(a, w) of them. Example: a = 2 and w =
    // 5 average y[0] and y[1].
    for (std::uint64_t w : c.partial_rolling_mean_windows) {
        if (a < 1) return false;
        const std::size_t m = std::min<std::uint64_t>(a, w);
        const double sum = p.prefix ? p.prefix[a] - p.prefix[a - m] : window_sum(y, a - m, a);
        const double v = sum / static_cast<double>(m);
        check_finite(v, "partial rolling mean", series_id);
        out.push_back(v);
    }
    // Population standard deviation (divided by w), in two passes over the window, always read
    // element by element. This is why window_work charges 2w for it.
    for (std::uint64_t w : c.rolling_std_windows) {
        if (a < w) return false;
        const double mean = window_sum(y, a - w, a) / static_cast<double>(w);
        double squares = 0.0;
        for (std::size_t i = a - w; i < a; ++i)
            squares += (y[i] - mean) * (y[i] - mean);
        const double v = std::sqrt(squares / static_cast<double>(w));
        check_finite(v, "rolling standard deviation", series_id);
        out.push_back(v);
    }
    // NaN targets are skipped; a window of only NaN leaves the infinite seed, which check_finite
    // then rejects.
    for (std::uint64_t w : c.rolling_min_windows) {
        if (a < w) return false;
        double v = std::numeric_limits<double>::infinity();
        for (std::size_t i = a - w; i < a; ++i)
            if (!std::isnan(y[i]) && y[i] < v) v = y[i];
        check_finite(v, "rolling minimum", series_id);
        out.push_back(v);
    }
    for (std::uint64_t w : c.rolling_max_windows) {
        if (a < w) return false;
        double v = -std::numeric_limits<double>::infinity();
        for (std::size_t i = a - w; i < a; ++i)
            if (!std::isnan(y[i]) && y[i] > v) v = y[i];
        check_finite(v, "rolling maximum", series_id);
        out.push_back(v);
    }
    // The EWM is seeded with the first target, then each later prior target is blended in with
    // weight alpha. Example: alpha 50% and y = 2, 4 with a = 2 give 2, then 2·0.5 + 4·0.5 = 3.
    // Training reads the same value from the precomputed path.
    for (std::size_t e = 0; e < c.ewm_alpha_percents.size(); ++e) {
        if (a < 1) return false;
        double s;
        if (p.ewm_at_a) {
            s = p.ewm_at_a[e];
        } else {
            const double alpha = c.ewm_alpha_percents[e] / 100.0;
            s = y[0];
            for (std::size_t i = 1; i < a; ++i)
                s = s * (1.0 - alpha) + y[i] * alpha;
        }
        check_finite(s, "exponentially weighted mean", series_id);
        out.push_back(s);
    }
    // Difference lag d needs d + 1 prior targets, hence d >= a fails. Example: a = 4 and d = 2
    // give y[3] - y[1].
    for (std::uint64_t d : c.difference_lags) {
        if (d >= a) return false;
        const double v = y[a - 1] - y[a - 1 - d];
        check_finite(v, "lag delta", series_id);
        out.push_back(v);
    }
    // Average step between the first and last targets of the window. Example: w = 3 with y[a-3] =
    // 1 and y[a-1] = 5 gives (5 - 1) / 2 = 2. A window below 2 would divide by zero, so it counts
    // as short.
    for (std::uint64_t w : c.rolling_trend_windows) {
        if (a < w || w < 2) return false;
        const double v = (y[a - 1] - y[a - w]) / static_cast<double>(w - 1);
        check_finite(v, "rolling trend", series_id);
        out.push_back(v);
    }
    // Calendar values describe `at`, the timestamp being forecast, not the last prior row. The
    // elapsed index is the number of prior targets.
    const std::size_t calendar_start = out.size();
    if (!c.calendar_features.empty()) {
        const CalendarDate date = calendar_date(at);
        for (const CalendarFeature& f : c.calendar_features)
            out.push_back(calendar_value(f, date, a));
    }
    const std::size_t covariate_start = out.size();
    for (const std::string& name : c.covariate_features)
        out.push_back(covariates.value(name, series_id));
    // Each indicator column is 1 when the covariate is within 1e-12 of that listed value, else 0.
    for (const auto& [name, values] : c.covariate_indicator_values) {
        const double v = covariates.value(name, series_id);
        for (double target : values)
            out.push_back(std::fabs(v - target) <= 1e-12 ? 1.0 : 0.0);
    }
    // Multiplies each covariate and indicator column, in the outer loop, by each calendar column,
    // in the inner loop. This is the same order in which feature_names writes the interaction
    // names.
    if (c.covariate_calendar_interactions) {
        const std::size_t indicator_end = out.size();
        for (std::size_t i = covariate_start; i < indicator_end; ++i)
            for (std::size_t k = calendar_start; k < covariate_start; ++k)
                out.push_back(out[i] * out[k]);
    }
    return true;
}

// The steps of the windows read element by element (the others come from prefix sums or single reads).
std::uint64_t window_work(const LagFeatureConfig& c) {
    std::uint64_t work = 0;
    for (std::uint64_t w : c.rolling_std_windows)
        work += 2 * w;
    for (const auto* windows : {&c.rolling_min_windows, &c.rolling_max_windows})
        for (std::uint64_t w : *windows)
            work += w;
    return work;
}

// Counts the prior targets as the history rows strictly before `at`, using a binary search that
// relies on ascending timestamps. Rows at or after `at` are ignored. Example: timestamps t1, t2,
// t3 with at = t3 give a = 2. Without known covariates the last prior row's covariates are used;
// with none and a = 0, any covariate feature raises "missing covariate".
std::vector<double> feature_row_after_checks(const LagFeatureLayout& layout, std::string_view series_id,
                                             std::span<const ForecastRow> history, Timestamp at,
                                             const CovariateMap* known_covariates) {
    const auto first_at =
        std::lower_bound(history.begin(), history.end(), at,
                         [](const ForecastRow& row, Timestamp t) { return row.timestamp < t; });
    const std::size_t a = static_cast<std::size_t>(first_at - history.begin());
    std::vector<double> y(a);
    for (std::size_t i = 0; i < a; ++i)
        y[i] = history[i].target;
    CovariateSource source;
    if (known_covariates != nullptr)
        source.primary = known_covariates;
    else if (a > 0)
        source.primary = &history[a - 1].covariates;
    std::vector<double> out;
    // is_insufficient_history_error matches this message's text, and the per-origin training
    // builder skips origins on it; rewording it turns those skips into failures.
    if (!compute_features(layout, series_id, PriorTargets{y.data(), a, nullptr, nullptr}, at, source, out))
        raise_invalid_input("series " + std::string(series_id) +
                            " does not have enough prior history for lag features");
    return out;
}

} // namespace

// Indexed by the enumerator's value, so this list must follow the declaration order of
// CalendarFeature::Kind.
std::string_view calendar_feature_name(CalendarFeature::Kind kind) noexcept {
    static constexpr std::string_view names[] = {
        "calendar_day_of_week", "calendar_day_of_week_sin", "calendar_day_of_week_cos",
        "calendar_month",       "calendar_month_sin",       "calendar_month_cos",
        "calendar_day",         "calendar_day_sin",         "calendar_day_cos",
        "calendar_month_start", "calendar_month_middle",    "calendar_month_end",
        "calendar_day_of_year", "calendar_elapsed_index",   "calendar_elapsed_phase",
    };
    return names[static_cast<std::size_t>(kind)];
}

LagFeatureConfig LagFeatureConfig::default_config() {
    LagFeatureConfig c;
    c.lags = {1};
    return c;
}

// The most prior targets any single feature needs. Lags and windows need their own size, a
// difference lag d needs d + 1 (left at d at the maximum to avoid wrapping), and partial windows
// and EWMs need one. Calendar and covariate features need none. Example: lags {7} with difference
// lags {7} give 8.
std::uint64_t LagFeatureConfig::max_lookback() const noexcept {
    std::uint64_t most = 0;
    for (const auto* list : {&lags, &rolling_mean_windows, &rolling_std_windows, &rolling_min_windows,
                             &rolling_max_windows, &rolling_trend_windows})
        for (std::uint64_t v : *list)
            most = std::max(most, v);
    for (std::uint64_t d : difference_lags)
        most = std::max(most, d == std::numeric_limits<std::uint64_t>::max() ? d : d + 1);
    if (!partial_rolling_mean_windows.empty() || !ewm_alpha_percents.empty())
        most = std::max<std::uint64_t>(most, 1);
    return most;
}

// Keeps only features that at most `cap` prior targets can feed. Standard deviation and trend
// windows need at least 2, and difference lags stop at cap - 1 because d needs d + 1. Partial
// windows only lose zeros, since they need one value. Example: cap 3, lags {1, 5} and difference
// lags {3} become lags {1} and no difference lags.
LagFeatureConfig LagFeatureConfig::cap_to_history(std::uint64_t cap) const {
    LagFeatureConfig out = *this;
    auto keep = [](std::vector<std::uint64_t>& values, std::uint64_t low, std::uint64_t high) {
        std::erase_if(values, [&](std::uint64_t v) { return v < low || v > high; });
    };
    keep(out.lags, 1, cap);
    keep(out.rolling_mean_windows, 1, cap);
    keep(out.rolling_min_windows, 1, cap);
    keep(out.rolling_max_windows, 1, cap);
    keep(out.rolling_std_windows, 2, cap);
    keep(out.rolling_trend_windows, 2, cap);
    if (cap == 0)
        out.difference_lags.clear();
    else
        keep(out.difference_lags, 1, cap - 1);
    keep(out.partial_rolling_mean_windows, 1, std::numeric_limits<std::uint64_t>::max());
    auto sort_unique = [](auto& values) {
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
    };
    const bool nothing_else = out.rolling_mean_windows.empty() && out.partial_rolling_mean_windows.empty() &&
                              out.rolling_std_windows.empty() && out.rolling_min_windows.empty() &&
                              out.rolling_max_windows.empty() && out.ewm_alpha_percents.empty() &&
                              out.calendar_features.empty() && out.difference_lags.empty() &&
                              out.rolling_trend_windows.empty() && out.covariate_features.empty() &&
                              out.covariate_indicator_values.empty();
    // When capping removed every feature, lag 1 is restored if one prior target is allowed, so
    // validate_lag_config does not reject the result as empty.
    if (out.lags.empty() && nothing_else && cap >= 1)
        out.lags = {1};
    else
        sort_unique(out.lags);
    // Every list comes out ascending without duplicates, which also reorders the feature columns
    // that feature_names derives from the result.
    sort_unique(out.rolling_mean_windows);
    sort_unique(out.partial_rolling_mean_windows);
    sort_unique(out.rolling_std_windows);
    sort_unique(out.rolling_min_windows);
    sort_unique(out.rolling_max_windows);
    sort_unique(out.ewm_alpha_percents);
    sort_unique(out.difference_lags);
    sort_unique(out.rolling_trend_windows);
    return out;
}

// Calendar kinds are written by enumerator name, except the elapsed phase, which is written as an
// object carrying its period. Object keys are sorted, and non-finite indicator values become null.
json::Value LagFeatureConfig::serialize() const {
    json::Value::Array calendar;
    for (const CalendarFeature& f : calendar_features) {
        static constexpr const char* kinds[] = {"DayOfWeek", "DayOfWeekSin", "DayOfWeekCos", "Month",
                                                "MonthSin",  "MonthCos",     "Day",          "DaySin",
                                                "DayCos",    "MonthStart",   "MonthMiddle",  "MonthEnd",
                                                "DayOfYear", "ElapsedIndex", "ElapsedPhase"};
        if (f.kind == CalendarFeature::Kind::ElapsedPhase)
            calendar.push_back(
                json::Value(json::Value::Object{{"ElapsedPhase", json::Value::u64(f.period)}}));
        else
            calendar.push_back(json::Value(kinds[static_cast<std::size_t>(f.kind)]));
    }
    json::Value::Array covariates;
    for (const std::string& name : covariate_features)
        covariates.push_back(json::Value(name));
    json::Value::Object indicators;
    for (const auto& [name, values] : covariate_indicator_values) {
        json::Value::Array list;
        for (double v : values)
            list.push_back(finite_or_null(v));
        indicators.emplace_back(name, json::Value(std::move(list)));
    }
    return json::Value::sorted({
        {"lags", unsigned_array(lags)},
        {"rolling_mean_windows", unsigned_array(rolling_mean_windows)},
        {"partial_rolling_mean_windows", unsigned_array(partial_rolling_mean_windows)},
        {"rolling_std_windows", unsigned_array(rolling_std_windows)},
        {"rolling_min_windows", unsigned_array(rolling_min_windows)},
        {"rolling_max_windows", unsigned_array(rolling_max_windows)},
        {"ewm_alpha_percents", unsigned_array(ewm_alpha_percents)},
        {"calendar_features", json::Value(std::move(calendar))},
        {"difference_lags", unsigned_array(difference_lags)},
        {"rolling_trend_windows", unsigned_array(rolling_trend_windows)},
        {"covariate_features", json::Value(std::move(covariates))},
        {"covariate_indicator_values", json::Value::sorted(std::move(indicators))},
        {"covariate_calendar_interactions", json::Value(covariate_calendar_interactions)},
    });
}

// Checks run in this order, so the first rule broken decides the message. Names and indicator
// values are compared pairwise, which is quadratic in their counts. Indicator values within 1e-12
// of each other count as duplicates, matching the tolerance the indicator columns use.
LagFeatureLayout validate_lag_config(LagFeatureConfig c) {
    if (c.lags.empty() && c.rolling_mean_windows.empty() && c.partial_rolling_mean_windows.empty() &&
        c.rolling_std_windows.empty() && c.rolling_min_windows.empty() && c.rolling_max_windows.empty() &&
        c.ewm_alpha_percents.empty() && c.difference_lags.empty() && c.rolling_trend_windows.empty() &&
        c.calendar_features.empty() && c.covariate_features.empty() && c.covariate_indicator_values.empty())
        raise_invalid_input("lag feature config must contain at least one feature");
    check_positive(c.lags, "target lags must be positive");
    check_positive(c.rolling_mean_windows, "rolling mean windows must be positive");
    check_positive(c.partial_rolling_mean_windows, "partial rolling mean windows must be positive");
    check_positive(c.rolling_std_windows, "rolling standard deviation windows must be positive");
    check_positive(c.rolling_min_windows, "rolling minimum windows must be positive");
    check_positive(c.rolling_max_windows, "rolling maximum windows must be positive");
    for (std::uint8_t p : c.ewm_alpha_percents)
        if (p == 0 || p > 100) raise_invalid_input("EWM alpha percents must be in 1..=100");
    check_positive(c.difference_lags, "difference lags must be positive");
    for (std::uint64_t w : c.rolling_trend_windows)
        if (w < 2) raise_invalid_input("rolling trend windows must be at least 2");
    std::size_t phases = 0;
    for (const CalendarFeature& f : c.calendar_features) {
        if (f.kind != CalendarFeature::Kind::ElapsedPhase) continue;
        if (f.period < 2) raise_invalid_input("elapsed calendar phase periods must be at least 2");
        ++phases;
    }
    if (phases > 1) raise_invalid_input("at most one elapsed calendar phase period is supported");
    for (std::size_t i = 0; i < c.covariate_features.size(); ++i) {
        if (c.covariate_features[i].empty()) raise_invalid_input("covariate feature names must not be empty");
        for (std::size_t j = 0; j < i; ++j)
            if (c.covariate_features[j] == c.covariate_features[i])
                raise_invalid_input("covariate feature names must be unique");
    }
    for (const auto& [name, values] : c.covariate_indicator_values) {
        if (name.empty()) raise_invalid_input("covariate indicator names must not be empty");
        if (values.empty())
            raise_invalid_input("covariate indicator " + name + " must include at least one value");
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (!std::isfinite(values[i]))
                raise_invalid_input("covariate indicator " + name + " values must be finite");
            for (std::size_t j = 0; j < i; ++j)
                if (std::fabs(values[i] - values[j]) <= 1e-12)
                    raise_invalid_input("covariate indicator " + name + " values must be unique");
        }
    }
    LagFeatureLayout layout;
    layout.feature_names = feature_names(c);
    layout.config = std::move(c);
    return layout;
}

// Returns one path per percent of length n + 1, where v[i] is the EWM of the first i targets. v[0]
// stays NaN because no targets precede it; compute_features never reads it, since a < 1 counts as
// short. Example: history 2, 4, 6 with alpha 50% gives NaN, 2, 3, 4.5.
std::vector<std::vector<double>> ewm_history_values(std::span<const double> history,
                                                    std::span<const std::uint8_t> alpha_percents) {
    std::vector<std::vector<double>> out;
    out.reserve(alpha_percents.size());
    for (std::uint8_t p : alpha_percents) {
        const double alpha = p / 100.0;
        std::vector<double> v(history.size() + 1, std::numeric_limits<double>::quiet_NaN());
        if (!history.empty()) v[1] = history[0];
        for (std::size_t i = 2; i <= history.size(); ++i)
            v[i] = v[i - 1] * (1.0 - alpha) + history[i - 1] * alpha;
        out.push_back(std::move(v));
    }
    return out;
}

// When every row has the same nonzero width, the rows are copied into one row-major buffer. Any
// other shape goes to from_rows, which handles empty and ragged input.
FeatureMatrix lag_feature_matrix(std::vector<std::vector<double>> rows) {
    if (rows.empty() || rows.front().empty()) return FeatureMatrix::from_rows(std::move(rows));
    const std::size_t cols = rows.front().size();
    for (std::size_t k = 0; k < rows.size(); ++k) {
        check_interrupt_at_row(k);
        if (rows[k].size() != cols) return FeatureMatrix::from_rows(std::move(rows)); // its message
    }
    std::vector<double> values;
    values.reserve(rows.size() * cols);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        check_interrupt_at_row(k);
        values.insert(values.end(), rows[k].begin(), rows[k].end());
        // Releases each row once copied, so the peak memory stays near one copy of the data
        // instead of two.
        std::vector<double>().swap(rows[k]);
    }
    return FeatureMatrix::from_flat(rows.size(), cols, std::move(values));
}

// Estimated steps to build one row: one pass over the history plus one per EWM percent, the
// element-wise windows, and one per feature. The per-origin training builder charges this to its
// interrupt budget.
std::uint64_t lag_feature_row_work(const LagFeatureLayout& layout, std::uint64_t history_length) {
    return history_length * (1 + layout.config.ewm_alpha_percents.size()) + window_work(layout.config) +
           layout.feature_names.size();
}

std::vector<LagTrainingRow> build_lag_training_rows(const LagFeatureLayout& layout,
                                                    const ForecastFrame& frame) {
    const LagFeatureConfig& c = layout.config;
    // A row's features, its copy into the list, and its element-by-element windows.
    const std::uint64_t row_work = 64 + 2 * layout.feature_names.size() + window_work(c);
    InterruptBudget budget;
    std::vector<LagTrainingRow> rows;
    std::vector<double> y, prefix, ewm_at;
    std::vector<std::vector<double>> ewm_paths;
    std::vector<double> features;
    // Walks each series once: targets, prefix sums and EWM paths are computed up front, then each
    // position l gets a feature row from its l prior targets, so the whole series costs one pass
    // plus the windows read element by element. Positions whose row is short are skipped rather
    // than raising, so the list can hold fewer rows than the frame. Each row's target is that
    // position's own target, and the row's own covariates are preferred, with the previous row's
    // as a fallback.
    for (const auto& [series_id, series] : group_rows_by_series(frame.rows)) {
        const std::size_t n = series.size();
        y.resize(n);
        // Reset for each series, so prefix sums never carry over from the previous series.
        prefix.assign(n + 1, 0.0);
        for (std::size_t k = 0; k < n; ++k) {
            y[k] = series[k].target;
            prefix[k + 1] = prefix[k] + y[k];
        }
        budget.spend(n * (1 + c.ewm_alpha_percents.size()));
        ewm_paths = ewm_history_values(y, c.ewm_alpha_percents);
        ewm_at.resize(ewm_paths.size());
        for (std::size_t l = 0; l < n; ++l) {
            budget.spend(row_work);
            for (std::size_t e = 0; e < ewm_paths.size(); ++e)
                ewm_at[e] = ewm_paths[e][l];
            CovariateSource source{&series[l].covariates, l >= 1 ? &series[l - 1].covariates : nullptr};
            if (!compute_features(layout, series_id, PriorTargets{y.data(), l, prefix.data(), ewm_at.data()},
                                  series[l].timestamp, source, features))
                continue;
            rows.push_back(LagTrainingRow{series_id, features, series[l].target, series[l].timestamp});
        }
    }
    return rows;
}

// Rejects an empty history, rows of another series and timestamps that are not strictly ascending,
// then builds the row. The ordering check matters because the binary search that counts prior
// targets needs it.
std::vector<double> build_lag_feature_row(const LagFeatureLayout& layout, std::string_view series_id,
                                          std::span<const ForecastRow> history, Timestamp at,
                                          const CovariateMap* known_covariates) {
    const std::string id(series_id);
    if (history.empty()) raise_invalid_input("series " + id + " has no history for lag features");
    for (const ForecastRow& row : history)
        if (row.series_id != series_id)
            raise_invalid_input("history for series " + id + " contains another series");
    for (std::size_t i = 1; i < history.size(); ++i)
        if (!(history[i - 1].timestamp < history[i].timestamp))
            raise_invalid_input("history for series " + id + " must be strictly sorted by timestamp");
    return feature_row_after_checks(layout, series_id, history, at, known_covariates);
}

// Skips the series and ordering checks, so its callers must supply one series in strictly
// ascending time; only the empty-history check remains.
std::vector<double> build_lag_feature_row_sorted(const LagFeatureLayout& layout, std::string_view series_id,
                                                 std::span<const ForecastRow> history, Timestamp at,
                                                 const CovariateMap* known_covariates) {
    if (history.empty())
        raise_invalid_input("series " + std::string(series_id) + " has no history for lag features");
    return feature_row_after_checks(layout, series_id, history, at, known_covariates);
}

} // namespace zandrel::core

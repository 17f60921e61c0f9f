/*
 * Lays out the forecaster's future feature columns and computes their values for a row. The layout
 * goes in a fixed order: sine/cosine pairs for each daily, weekly and yearly harmonic, then the
 * custom seasonalities in name order, then one entry for each event offset, then one for each
 * future regressor. A seasonal value is a wave at the hour position from seasonal_position,
 * optionally multiplied by a condition covariate. A missing event covariate reads as 0. A missing
 * regressor or condition covariate raises a core invalid-input error, which
 * write_future_feature_row turns into invalid_argument.
 */
#include "neural/forecasting/panel_features.h"

#include <cmath>
#include <cstdint>

#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "neural/error.h"

namespace zandrel::neural {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// For each harmonic k from 1 to order this pushes a sine entry and then a cosine entry, named for
// example "seasonality:daily:sin:1" and then "seasonality:daily:cos:1". An order of 0 appends
// nothing.
void append_seasonality(std::vector<FutureFeatureSpec>& out, const NeuralPanelConfig& config,
                        const std::string& label, SeasonalityBasis basis, std::uint64_t order,
                        const std::optional<std::string>& condition) {
    InterruptBudget budget;
    for (std::uint64_t k = 1; k <= order; ++k)
        for (const bool cosine : {false, true}) {
            budget.spend(64);
            FutureFeatureSpec spec;
            spec.kind = FutureFeatureKind::Seasonality;
            spec.name = "seasonality:" + label + (cosine ? ":cos:" : ":sin:") + std::to_string(k);
            spec.basis = basis;
            spec.harmonic = k;
            spec.is_cosine = cosine;
            spec.component_mode = config.seasonality_mode;
            spec.global_local_mode = config.seasonality_global_local;
            spec.condition_name = condition;
            out.push_back(std::move(spec));
        }
}

// Rounds toward negative infinity, where C++ division truncates. For example, floor_div(-1, 86400)
// gives q = 0 with a nonzero remainder and differing signs, so the result is -1 and the second
// before the epoch falls on day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A null map or an absent name gives nullptr; the pointer returned stays valid only as long as the
// map lives.
const double* find_covariate(const core::CovariateMap* map, const std::string& name) {
    if (map == nullptr) return nullptr;
    const auto it = map->find(name);
    return it == map->end() ? nullptr : &it->second;
}

// The condition of a seasonal entry: its own, else the conditions entry keyed by the second part of its name.
std::optional<std::string> seasonality_condition(const FutureFeatureSpec& spec,
                                                 const SeasonalityConditions& conditions) {
    if (spec.condition_name) return spec.condition_name;
    std::string key;
    // The key is the text between the first and second colons, so "seasonality:daily:sin:1" gives
    // "daily". A name with no colon gives an empty key.
    const auto first = spec.name.find(':');
    if (first != std::string::npos) {
        const auto second = spec.name.find(':', first + 1);
        key =
            spec.name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }
    const auto it = conditions.find(key);
    if (it == conditions.end()) return std::nullopt;
    return it->second;
}

double seasonal_wave(const FutureFeatureSpec& spec, core::Timestamp timestamp) {
    const auto [t, period] = seasonal_position(spec.basis, timestamp);
    // The angle is 2πk·t/P. For example, a daily first harmonic at 06:00 has t = 6 and P = 24, so
    // the angle is π/2 and its sine is 1.
    const double angle = ((static_cast<double>(spec.harmonic) * kTwoPi) * t) / period;
    return spec.is_cosine ? std::cos(angle) : std::sin(angle);
}

[[noreturn]] void missing_condition(const FutureFeatureSpec& spec, const std::string& condition) {
    core::raise_invalid_input("conditional seasonality '" + spec.name + "' requires known covariate '" +
                              condition + "'");
}

} // namespace

std::vector<FutureFeatureSpec> layout_future_features(const NeuralPanelConfig& config) {
    // Two entries a harmonic, each with its name: refuse orders no machine could hold before laying them out.
    std::uint64_t harmonics = 0;
    auto add = [&](std::uint64_t order) {
        // A saturating add, so the sum sticks at UINT64_MAX instead of wrapping.
        harmonics = harmonics > UINT64_MAX - order ? UINT64_MAX : harmonics + order;
    };
    add(config.daily_fourier_order);
    add(config.weekly_fourier_order);
    add(config.yearly_fourier_order);
    for (const auto& [name, seasonality] : config.custom_seasonalities)
        add(seasonality.fourier_order);
    // The product saturates too, so a huge order can never reach the allocation check as a small
    // count.
    checked_allocation_count<FutureFeatureSpec>(harmonics > UINT64_MAX / 4 ? UINT64_MAX : harmonics * 4);
    std::vector<FutureFeatureSpec> out;
    append_seasonality(out, config, "daily", {SeasonalityBasisKind::Daily, 0.0}, config.daily_fourier_order,
                       {});
    append_seasonality(out, config, "weekly", {SeasonalityBasisKind::Weekly, 0.0},
                       config.weekly_fourier_order, {});
    append_seasonality(out, config, "yearly", {SeasonalityBasisKind::Yearly, 0.0},
                       config.yearly_fourier_order, {});
    for (const auto& [name, seasonality] : config.custom_seasonalities) {
        std::optional<std::string> condition;
        const auto it = config.custom_seasonality_conditions.find(name);
        // An entry present with nullopt leaves this seasonality unconditioned, the same as having
        // no entry at all.
        if (it != config.custom_seasonality_conditions.end()) condition = it->second;
        append_seasonality(out, config, name, {SeasonalityBasisKind::Custom, seasonality.period},
                           seasonality.fourier_order, condition);
    }
    // Gives one entry per offset, named "event:<name>:<offset>", for example "event:sale:-1";
    // repeated offsets give repeated names. The name is also the covariate key that the value is
    // read from.
    for (const auto& [event, offsets] : config.events)
        for (const std::int32_t offset : offsets) {
            FutureFeatureSpec spec;
            spec.kind = FutureFeatureKind::Event;
            spec.name = "event:" + event + ":" + std::to_string(offset);
            spec.component_mode = config.event_mode;
            spec.global_local_mode = config.event_global_local;
            out.push_back(std::move(spec));
        }
    for (const auto& [name, mode] : config.future_regressors) {
        FutureFeatureSpec spec;
        spec.kind = FutureFeatureKind::Regressor;
        spec.name = name;
        spec.component_mode = mode;
        spec.global_local_mode = config.regressor_global_local;
        out.push_back(std::move(spec));
    }
    return out;
}

std::vector<std::string> future_feature_names(std::span<const FutureFeatureSpec> specs) {
    std::vector<std::string> names;
    names.reserve(specs.size());
    InterruptBudget budget;
    for (const auto& spec : specs) {
        budget.spend(16);
        names.push_back(spec.name);
    }
    return names;
}

std::pair<double, double> seasonal_position(const SeasonalityBasis& basis, core::Timestamp timestamp) {
    // Floor division keeps second_of_day in [0, 86400) even for timestamps before the epoch.
    const std::int64_t days = floor_div(timestamp.seconds, 86400);
    const std::int64_t second_of_day = timestamp.seconds - days * 86400;
    if (basis.kind == SeasonalityBasisKind::Custom)
        return {static_cast<double>(days * 86400 + second_of_day) / 3600.0, basis.period};
    // The integer parts are recombined below as hour + offset + minute/60 + second/3600. The daily
    // case keeps offset 0 and period 24.
    const double hour = static_cast<double>(second_of_day / 3600);
    const double minute = static_cast<double>(second_of_day % 3600 / 60);
    const double second = static_cast<double>(second_of_day % 60);
    double offset = 0.0;
    double period = 24.0;
    if (basis.kind == SeasonalityBasisKind::Weekly) {
        // 1970-01-01 was a Thursday, weekday 3 counting Monday as 0.
        offset = 24.0 * static_cast<double>(((days % 7) + 7 + 3) % 7);
        period = 168.0;
    } else if (basis.kind == SeasonalityBasisKind::Yearly) {
        const core::CivilDateTime civil = core::civil_from_timestamp(timestamp);
        const auto new_year = core::timestamp_from_civil({civil.year, 1, 1, 0, 0, 0, 0});
        // If the new-year timestamp cannot be formed, first is today's day, so the offset is 0.
        // The period 8766 equals 365.25 × 24.
        const std::int64_t first = new_year ? floor_div(new_year->seconds, 86400) : days;
        offset = 24.0 * static_cast<double>(days - first);
        period = 8766.0;
    }
    return {(minute / 60.0 + (hour + offset)) + second / 3600.0, period};
}

const double* RowCovariates::find(const std::string& name) const {
    // Shared covariates are looked up first, so a shared value hides the row's own value of the
    // same name.
    if (const double* x = find_covariate(shared, name)) return x;
    return find_covariate(own, name);
}

double future_feature_value(const FutureFeatureSpec& spec, const core::ForecastRow& row,
                            const SeasonalityConditions& conditions, const core::CovariateMap* shared) {
    const RowCovariates covariates(shared, &row.covariates);
    switch (spec.kind) {
    case FutureFeatureKind::Seasonality: {
        const double wave = seasonal_wave(spec, row.timestamp);
        const auto condition = seasonality_condition(spec, conditions);
        // Without a condition the raw wave is returned; with one, the wave is scaled by the
        // covariate, so a value of 0.0 turns it off for that row.
        if (!condition) return wave;
        const double* x = covariates.find(*condition);
        if (x == nullptr) missing_condition(spec, *condition);
        return wave * *x;
    }
    case FutureFeatureKind::Event: {
        const double* x = covariates.find(spec.name);
        return x == nullptr ? 0.0 : *x;
    }
    case FutureFeatureKind::Regressor: {
        const double* x = covariates.find(spec.name);
        // The message, which names the series and its displayed timestamp, is built through
        // invalid_argument and passed on as text to the core error.
        if (x == nullptr)
            core::raise_invalid_input(invalid_argument("missing required covariate '" + spec.name +
                                                       "' for series " + row.series_id + " at " +
                                                       core::timestamp_display_text(row.timestamp))
                                          .what());
        return *x;
    }
    }
    // Reached only for a value outside the three enumerators.
    return 0.0;
}

void write_future_feature_row(std::span<double> out, std::span<const FutureFeatureSpec> specs,
                              const core::ForecastRow& row, const SeasonalityConditions& conditions,
                              const core::CovariateMap* shared) {
    InterruptBudget budget;
    try {
        for (std::size_t j = 0; j < specs.size(); ++j) {
            budget.spend(64);
            out[j] = future_feature_value(specs[j], row, conditions, shared);
        }
    } catch (const core::CoreError& error) {
        throw invalid_argument(error.what());
    }
}

std::vector<double> future_feature_row(std::span<const FutureFeatureSpec> specs, const core::ForecastRow& row,
                                       const SeasonalityConditions& conditions,
                                       const core::CovariateMap* shared) {
    // The vector is zero-filled and sized to specs, which is the length write_future_feature_row
    // writes into.
    std::vector<double> values(specs.size());
    write_future_feature_row(values, specs, row, conditions, shared);
    return values;
}

double future_feature_value_at(const FutureFeatureSpec& spec, core::Timestamp timestamp, RowCovariates known,
                               const core::CovariateMap* statics, const SeasonalityConditions& conditions) {
    // The known covariates are searched first, and they check their shared map before their own;
    // static covariates are the last resort.
    auto lookup = [&](const std::string& name) {
        const double* x = known.find(name);
        return x != nullptr ? x : find_covariate(statics, name);
    };
    switch (spec.kind) {
    case FutureFeatureKind::Seasonality: {
        const double wave = seasonal_wave(spec, timestamp);
        const auto condition = seasonality_condition(spec, conditions);
        if (!condition) return wave;
        const double* x = lookup(*condition);
        if (x == nullptr) missing_condition(spec, *condition);
        return wave * *x;
    }
    case FutureFeatureKind::Event: {
        const double* x = lookup(spec.name);
        return x == nullptr ? 0.0 : *x;
    }
    case FutureFeatureKind::Regressor: {
        const double* x = lookup(spec.name);
        // Unlike the training-row error, this message carries no series id or timestamp.
        if (x == nullptr)
            core::raise_invalid_input("future regressor '" + spec.name +
                                      "' requires known future covariates for prediction");
        return *x;
    }
    }
    return 0.0;
}

} // namespace zandrel::neural

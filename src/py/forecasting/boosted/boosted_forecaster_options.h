// The options the boosted forecaster classes share: lag feature lists, calendar switches, booster settings
// and the target mode. A class reads its arguments into BoostedOptionValues and assembles them with its own
// list defaults; the checks raise ValueError with their fixed texts.
#pragma once

#include "core/booster/config/config.h"
#include "core/forecasting/boosted/global_lag.h"
#include "core/forecasting/boosted/lag_features.h"
#include "py/frame/call.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::py {

using U64List = std::vector<std::uint64_t>;

struct BoostedOptionValues {
    std::optional<U64List> lags;
    std::optional<U64List> rolling_windows;
    std::optional<U64List> partial_rolling_mean_windows;
    std::optional<U64List> rolling_std_windows;
    std::optional<U64List> rolling_min_windows;
    std::optional<U64List> rolling_max_windows;
    std::optional<std::vector<std::uint8_t>> ewm_alpha_percents;
    std::optional<U64List> difference_lags;
    std::optional<U64List> rolling_trend_windows;
    std::optional<std::vector<std::string>> covariate_features;
    std::optional<std::map<std::string, std::vector<double>>> covariate_indicator_values;
    bool covariate_calendar_interactions = false;
    bool calendar_features = true;
    bool rich_calendar_features = false;
    bool elapsed_calendar_features = false;
    std::optional<U64List> elapsed_calendar_periods;
    bool trend_features = true;
    std::optional<std::uint64_t> n_estimators;
    std::optional<double> learning_rate;
    std::optional<std::uint64_t> max_depth;
    std::optional<std::uint64_t> min_samples_leaf;
    std::optional<double> min_gain;
    std::optional<std::vector<std::string>> splitters;
    std::string target_mode = "level";
};

// What an absent list becomes, per class.
struct LagListDefaults {
    U64List lags;
    U64List rolling_windows;
    U64List rolling_std_windows;
    U64List rolling_min_windows;
    U64List rolling_max_windows;
};

struct BoostedOptions {
    core::LagFeatureConfig lag_config;
    core::BoosterConfig booster;
    core::LagTargetMode target_mode;
};

// Optional converters of the shared option kinds (None reads as absent).
std::optional<U64List> opt_u64_list(const Call& c, std::size_t i);
std::optional<std::vector<std::uint8_t>> opt_u8_list(const Call& c, std::size_t i);
std::optional<std::vector<std::string>> opt_str_list(const Call& c, std::size_t i);
std::optional<std::map<std::string, std::vector<double>>> opt_indicator_values(const Call& c, std::size_t i);

std::vector<core::CalendarFeature> build_calendar_features(bool calendar, bool rich, bool elapsed,
                                                           const std::optional<U64List>& periods);
// ValueError for a text that names no mode.
core::LagTargetMode parse_target_mode(std::string_view text);
// List defaults, calendar list, booster settings and their checks, then the target mode.
BoostedOptions assemble_boosted_options(BoostedOptionValues values, const LagListDefaults& defaults);

} // namespace zandrel::py

// The automatic forecast model: the candidates of the catalogue are scored on rolling origins at the end of
// every series, the scores become blending weights (panel-wide, per forecast step and per series) by the
// gating rules, every candidate that received a weight is refitted on the whole panel, and a forecast is the
// weighted sum of the members' forecasts.
#pragma once

#include "core/forecasting/evaluation/splitter.h"
#include "core/forecasting/hierarchy/candidates.h"
#include "core/forecasting/selection/auto_candidates.h"

#include "json/value.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace zandrel::core {

inline constexpr std::string_view kAutoForecastModelName = "zandrel_auto_forecast";
// Rows every series keeps for training at the oldest origin; also the fewest validation points per series
// for per-series weights.
inline constexpr std::uint64_t kAutoMinTrainingRows = 4;

// "rmse", "wape", "rmse_wape" ("rmse+wape" and "rmse-wape" too), matched exactly; else "unknown forecast
// objective {}; expected 'rmse', 'wape', or 'rmse_wape'" with the text quoted.
ForecastObjective parse_auto_forecast_objective(std::string_view text);

// One rolling origin: the rows before it (all series) and the next `window` rows of every series as actuals
// (series in id order, horizon = position within the series' validation rows).
struct AutoValidationFold {
    ForecastFrame training;
    std::vector<ForecastActual> actuals;
};

// The folds of a panel grouped by series (oldest origin first); a failure of the training frame passes.
std::vector<AutoValidationFold>
auto_validation_folds(const std::map<std::string, std::vector<ForecastRow>>& groups,
                      const ForecastFrame& frame, std::uint64_t window, std::uint64_t origins);

// Whether a candidate may compete on this panel, before any fold is looked at.
bool auto_candidate_eligible(std::string_view name, const ForecastFrame& frame,
                             const AutoForecastConfig& config);

// The averaged score rows of one candidate (overall, per horizon, per series), or none when it is not
// eligible; failures are wrapped as "auto forecast candidate {} failed validation: {}".
std::optional<std::vector<ValidationScore>>
evaluate_auto_candidate(std::string_view name, const ForecastFrame& frame, const AutoForecastConfig& config,
                        const std::vector<AutoValidationFold>& folds, bool nonnegative_output);

using AutoMember = std::pair<std::string, std::shared_ptr<const Forecaster>>;

struct AutoForecasterFit {
    // In member-name order; never changed after the refit, so copies of a model may share them.
    std::vector<AutoMember> members;
    LagFeatureConfig effective_lag_config;
    std::vector<ValidationScore> validation_scores;
    GatingWeights weights;
    std::map<std::uint64_t, GatingWeights> horizon_weights;
    std::map<std::string, GatingWeights> series_weights;
    std::uint64_t validation_window = 0;
    std::uint64_t validation_origin_count = 0;
    std::map<std::string, json::Value> member_metadata;
    bool nonnegative_output = false;
};

// One blended forecast row before it becomes a prediction.
using AutoForecastKey = std::tuple<std::string, std::uint64_t, Timestamp>;

// A prediction per entry (model "zandrel_auto_forecast"); with nonnegative_output max(value, 0), NaN to 0.
std::vector<ForecastPrediction>
auto_forecast_rows(const std::vector<std::pair<AutoForecastKey, double>>& values, bool nonnegative_output);

// The weight of a member for one forecast row: the series' own table, else the step's, else the panel's.
double auto_member_weight(const AutoForecasterFit& fit, const std::string& member,
                          const std::string& series_id, std::uint64_t horizon);

class AutoForecaster {
public:
    // The construction checks in order: season length, window, origins, direct horizon, the two gains, the
    // blend bounds, the candidate count.
    static AutoForecaster create(AutoForecastConfig config);

    // Builds the new selection aside: a failure keeps the previous one.
    void fit(const ForecastFrame& frame);
    // "forecast horizon must be positive", then "auto forecast model must be fitted".
    ForecastResult predict(std::uint64_t horizon) const;
    json::Value metadata() const;
    // The same configuration, unfitted.
    AutoForecaster clone() const { return AutoForecaster(config_); }

    const AutoForecastConfig& config() const noexcept { return config_; }
    const std::optional<AutoForecasterFit>& fitted() const noexcept { return fitted_; }

private:
    explicit AutoForecaster(AutoForecastConfig config) : config_(std::move(config)) {}

    AutoForecastConfig config_;
    std::optional<AutoForecasterFit> fitted_;
};

} // namespace zandrel::core

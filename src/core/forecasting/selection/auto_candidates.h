// The candidate catalogue of the automatic forecast model: its configuration, the configuration adjusted to a
// panel (validation window fixed, lag features capped to the history, seasonal lags added), the tighter
// history cap of the direct-style candidates, and the forecaster every candidate name stands for.
#pragma once

#include "core/booster/config/config.h"
#include "core/forecasting/boosted/direct.h"
#include "core/forecasting/boosted/global_lag.h"
#include "core/forecasting/boosted/lag_features.h"
#include "core/forecasting/evaluation/forecast_objective.h"
#include "core/forecasting/local/local.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zandrel::core {

// The evaluation order; the position is the candidate index.
inline constexpr std::array<std::string_view, 13> kAutoCandidateNames{
    "zandrel_lag",
    "recency_weighted_lag",
    "scaled_lag",
    "delta_lag",
    "scaled_delta_lag",
    "seasonal_delta_lag",
    "scaled_seasonal_delta_lag",
    "ewm_lag",
    "zandrel_direct",
    "zandrel_rectified_recursive",
    "log1p_scaled_lag",
    "lag_plus",
    "intermittent_demand",
};

struct AutoForecastConfig {
    // Absent: chosen at fit time.
    std::optional<std::uint64_t> validation_window;
    // Absent: every candidate.
    std::optional<std::uint64_t> max_candidate_count;
    LagTargetMode target_mode;
    BoosterConfig booster = BoosterConfig::default_config();
    LagFeatureConfig lag_config;
    std::string backend = "cpu";
    std::uint64_t season_length = 7;
    std::uint64_t validation_origin_count = 2;
    double baseline_displacement_gain = 0.03;
    double hard_winner_relative_gain = 0.05;
    double min_blend_weight = 0.15;
    double max_blend_weight = 0.85;
    std::uint64_t max_direct_horizon = 28;
    ForecastObjective objective = ForecastObjective::RmseWape;
};

// The number of catalogue names a configuration tries: min(max_candidate_count, 13).
std::size_t auto_candidate_count(const AutoForecastConfig& config) noexcept;

// The configuration for one fit: window w, lag features capped to what the shortest series of `rows` (the
// oldest fold's training rows) can serve, and the season's multiples added to the lag and window lists.
AutoForecastConfig effective_auto_config(const AutoForecastConfig& config,
                                         const std::vector<ForecastRow>& rows, std::uint64_t window);

// A copy of the configuration; the direct-style candidates get the tighter history cap their holdouts need.
AutoForecastConfig candidate_config(std::string_view name, const AutoForecastConfig& config,
                                    const std::vector<ForecastRow>& rows);

// The unfitted forecaster of a candidate name; the fit horizon is read by the direct-style candidates only.
// "unknown auto forecast candidate '{}'" for a name outside the catalogue (and "classical_expert_bank").
std::unique_ptr<Forecaster> build_auto_candidate(std::string_view name, const AutoForecastConfig& config,
                                                 std::uint64_t fit_horizon);

// The direct and rectified-recursive strategies as a Forecaster with a fixed fit horizon.
class AutoDirectForecaster final : public Forecaster {
public:
    using Inner = std::variant<DirectForecaster, RectifiedRecursiveForecaster>;

    // "auto direct fit horizon must be positive" for 0.
    static AutoDirectForecaster create(Inner inner, std::uint64_t fit_horizon, std::string name);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return name_; }
    // {"fit_horizon", "inner", "model"}.
    json::Value metadata() const override;

    const Inner& inner() const noexcept { return inner_; }
    std::uint64_t fit_horizon() const noexcept { return fit_horizon_; }

private:
    AutoDirectForecaster(Inner inner, std::uint64_t fit_horizon, std::string name)
        : inner_(std::move(inner)), name_(std::move(name)), fit_horizon_(fit_horizon) {}

    Inner inner_;
    std::string name_;
    std::uint64_t fit_horizon_ = 1;
};

} // namespace zandrel::core

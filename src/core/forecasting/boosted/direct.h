// The direct and rectified-recursive multi-step strategies. Direct: one booster per step h maps the lag row
// at an origin to the value h rows later. Rectified recursive: a recursive global lag model forecasts every
// step and one rectifier per step, trained on a holdout baseline's errors, corrects it. Both build a fit
// aside and swap it in only on success.
#pragma once

#include "accelerator/backend.h"
#include "core/booster/config/config.h"
#include "core/booster/model/model.h"
#include "core/forecasting/boosted/global_lag.h"
#include "core/forecasting/boosted/horizon_training.h"
#include "core/forecasting/boosted/lag_features.h"
#include "core/forecasting/local/local.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

inline constexpr std::string_view kDirectModelName = "zandrel_direct";
inline constexpr std::string_view kRectifiedModelName = "zandrel_rectified_recursive";

enum class ForecastStrategy : std::uint8_t { Direct, Recursive, RectifiedRecursive };
// "direct", "recursive", "rectified_recursive".
std::string_view forecast_strategy_name(ForecastStrategy strategy) noexcept;

struct DirectFittedState {
    ForecastFrame training_frame;
    std::vector<Model> models;
    std::vector<std::uint64_t> training_rows_by_horizon;
    std::map<std::string, std::vector<ForecastRow>> history;
};

class DirectForecaster final : public Forecaster {
public:
    // Invalid input: an unknown backend (the accelerator's text), then an invalid lag configuration. The
    // booster settings are stored unchecked.
    static DirectForecaster create(LagFeatureConfig lag_config, BoosterConfig booster,
                                   std::string_view backend);

    // As a Forecaster: one step.
    void fit(const ForecastFrame& frame) override { fit(frame, 1); }
    void fit(const ForecastFrame& frame, std::uint64_t fit_horizon);
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return kDirectModelName; }
    // Six keys unfitted, eight fitted; sorted.
    json::Value metadata() const override;

    const std::optional<DirectFittedState>& fitted() const noexcept { return fitted_; }

private:
    DirectForecaster() = default;

    BoosterConfig booster_;
    LagFeatureLayout layout_;
    accelerator::BackendSelection backend_;
    std::optional<DirectFittedState> fitted_;
};

struct HoldoutBaseline {
    std::vector<BaselineList> baselines;
    std::uint64_t validation_window = 0;
};

// Holds out the last w rows of every series, fits a one-step booster on the rest and forecasts recursively
// from every origin from the last kept row on; list k holds the forecasts of step k + 1.
HoldoutBaseline rectified_holdout_baseline(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                           const BoosterConfig& booster, std::uint64_t fit_horizon,
                                           std::string_view backend);

struct RectifiedFittedState {
    std::vector<Model> rectifiers;
    std::vector<std::uint64_t> training_rows_by_horizon;
    std::map<std::string, std::vector<ForecastRow>> history;
    std::uint64_t validation_window = 0;
};

class RectifiedRecursiveForecaster final : public Forecaster {
public:
    static RectifiedRecursiveForecaster create(LagFeatureConfig lag_config, BoosterConfig booster,
                                               std::string_view backend);

    // As a Forecaster: one step. A failed fit keeps the previous base model and rectifiers together.
    void fit(const ForecastFrame& frame) override { fit(frame, 1); }
    void fit(const ForecastFrame& frame, std::uint64_t fit_horizon);
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return kRectifiedModelName; }
    // Seven keys unfitted, ten fitted; sorted.
    json::Value metadata() const override;

    const GlobalLagForecaster& base() const noexcept { return base_; }
    const std::optional<RectifiedFittedState>& fitted() const noexcept { return fitted_; }

private:
    RectifiedRecursiveForecaster(GlobalLagForecaster base) : base_(std::move(base)) {}
    GlobalLagForecaster new_base() const;

    GlobalLagForecaster base_;
    BoosterConfig booster_;
    LagFeatureLayout layout_;
    accelerator::BackendSelection backend_;
    std::optional<RectifiedFittedState> fitted_;
};

} // namespace zandrel::core

// Lag-plus: the global lag model plus shrunken mean bias corrections per forecast step, per seasonal day
// bucket and per series, learned on a holdout at the end of every series and used only when they do not
// worsen the holdout objective.
#pragma once

#include "core/booster/config/config.h"
#include "core/forecasting/boosted/global_lag.h"
#include "core/forecasting/boosted/lag_features.h"
#include "core/forecasting/evaluation/forecast_objective.h"
#include "core/forecasting/local/local.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

inline constexpr std::string_view kLagPlusModelName = "lag_plus";

struct LagPlusConfig {
    std::optional<std::uint64_t> validation_window;
    // In days; absent disables the seasonal corrections.
    std::optional<std::uint64_t> seasonal_bucket_period;
    LagTargetMode target_mode;
    LagFeatureConfig lag_features;
    BoosterConfig booster;
    std::string backend = "cpu";
    double shrinkage_strength = 4.0;
    ForecastObjective objective = ForecastObjective::RmseWape;
};

// When `enabled` is false the three maps are empty.
struct LagPlusCorrections {
    std::map<std::uint64_t, double> horizon;
    std::map<std::uint64_t, double> seasonal;
    std::map<std::string, double> series;
    std::uint64_t validation_window = 0;
    double base_rmse = 0.0;
    double corrected_rmse = 0.0;
    double base_wape = 0.0;
    double corrected_wape = 0.0;
    double base_objective = 0.0;
    double corrected_objective = 0.0;
    ForecastObjective objective = ForecastObjective::RmseWape;
    bool enabled = false;
};

// One holdout actual with the validation model's forecast of it.
struct LagPlusResidual {
    std::string series_id;
    Timestamp timestamp;
    std::uint64_t step = 0;
    double actual = 0.0;
    double forecast = 0.0;
};

// The holdout length: the configured window (which must be smaller than the shortest series), else 1 below 5
// rows and min(shortest / 5, 8) from there.
std::uint64_t lag_plus_validation_window(std::uint64_t shortest, std::optional<std::uint64_t> configured);
// The day number (0001-01-01 is day 1) modulo the period, non-negative.
std::uint64_t lag_plus_seasonal_bucket(Timestamp timestamp, std::uint64_t period);
// The corrections learned from residuals in series-then-step order, and the holdout comparison that decides
// whether they are used. validation_window is stored as given.
LagPlusCorrections lag_plus_corrections(const std::vector<LagPlusResidual>& residuals,
                                        std::optional<std::uint64_t> seasonal_bucket_period,
                                        double shrinkage_strength, ForecastObjective objective,
                                        std::uint64_t validation_window);

class LagPlusForecaster final : public Forecaster {
public:
    // Invalid input for a zero window, a negative or non-finite shrinkage, a zero bucket period, then the
    // global lag model's own checks.
    static LagPlusForecaster create(LagPlusConfig config);

    // The final model is fitted aside: a failure keeps the previous model and corrections together.
    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return kLagPlusModelName; }
    json::Value metadata() const override;

    const std::optional<LagPlusCorrections>& fitted() const noexcept { return fitted_; }
    const GlobalLagForecaster& model() const noexcept { return model_; }

private:
    LagPlusForecaster(LagPlusConfig config, GlobalLagForecaster model)
        : config_(std::move(config)), model_(std::move(model)) {}
    GlobalLagForecaster new_model() const;

    LagPlusConfig config_;
    GlobalLagForecaster model_;
    std::optional<LagPlusCorrections> fitted_;
};

} // namespace zandrel::core

// The global lag model: one booster fitted on the lag feature rows of every series of a panel, forecasting
// each series recursively (each step's forecast joins the history the next step's features see).
#pragma once

#include "accelerator/backend.h"
#include "core/booster/config/config.h"
#include "core/booster/model/model.h"
#include "core/forecasting/boosted/lag_features.h"
#include "core/forecasting/local/local.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::core {

inline constexpr std::string_view kGlobalLagModelName = "zandrel_lag";

// What the booster learns: the level, the change from the last value, or the change over a season.
struct LagTargetMode {
    enum class Kind : std::uint8_t { Level, DeltaFromLast, SeasonalDelta };
    Kind kind = Kind::Level;
    std::uint64_t season_length = 0; // SeasonalDelta only

    // "level", "delta_from_last", "seasonal_delta_{season length}".
    std::string name() const;
};

// None, or exponential decay of a row's weight with its age (rows of its series after it).
struct RecencyWeighting {
    std::optional<std::uint64_t> half_life;

    // "uniform" or "exponential_recency_half_life_{}".
    std::string name() const;
};

struct GlobalLagFittedState {
    Model model;
    ForecastFrame frame;
    std::map<std::string, std::vector<ForecastRow>> history;
};

// Covariates known for future (series id, timestamp) pairs.
using KnownFutureCovariates = std::map<std::pair<std::string, Timestamp>, CovariateMap>;

class GlobalLagForecaster final : public Forecaster {
public:
    // Invalid input: a zero season length, a zero half-life, an unknown backend, an invalid lag
    // configuration.
    static GlobalLagForecaster create(LagFeatureConfig lag_config, BoosterConfig booster,
                                      LagTargetMode target_mode, RecencyWeighting weighting,
                                      std::string_view backend);

    // A failure leaves the previous fitted state untouched.
    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    ForecastResult predict_with_known_future(std::uint64_t horizon, const KnownFutureCovariates& known) const;
    std::string_view kind_name() const noexcept override { return kGlobalLagModelName; }
    // Seven keys unfitted, ten fitted; sorted.
    json::Value metadata() const override;

    const LagFeatureLayout& layout() const noexcept { return layout_; }
    const accelerator::BackendSelection& backend() const noexcept { return backend_; }
    const std::optional<GlobalLagFittedState>& fitted() const noexcept { return fitted_; }
    std::size_t training_rows() const noexcept { return training_rows_; }

private:
    GlobalLagForecaster() = default;
    ForecastResult forecast(std::uint64_t horizon, const KnownFutureCovariates* known) const;

    RecencyWeighting weighting_;
    LagTargetMode target_mode_;
    BoosterConfig booster_;
    std::optional<GlobalLagFittedState> fitted_;
    std::size_t training_rows_ = 0;
    LagFeatureLayout layout_;
    accelerator::BackendSelection backend_;
};

// The frame checks of every boosted fit, in order: a NaN target, then an irregular frame; the messages name
// the model.
void check_boosted_fit_frame(const ForecastFrame& frame, std::string_view model_name);

using SeriesGroups = std::vector<std::pair<std::string, std::vector<ForecastRow>>>;

// Copies of the grouped rows, ascending by series id.
SeriesGroups grouped_series_list(const std::map<std::string, std::vector<ForecastRow>>& groups);
// The timestamp of each group's last row; invalid input "series {} has no history" for an empty group.
std::vector<Timestamp> series_last_timestamps(const SeriesGroups& groups);

// Weights 2^(-age / half_life) of the given training rows, normalised to mean 1.
std::vector<double> global_lag_recency_weights(const std::vector<LagTrainingRow>& rows,
                                               const std::map<std::string, std::vector<ForecastRow>>& history,
                                               std::uint64_t half_life);

} // namespace zandrel::core

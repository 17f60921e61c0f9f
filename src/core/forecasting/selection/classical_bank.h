// The classical expert bank: a fixed list of per-series statistical forecasters competes on a holdout of
// the last rows of every series; the best-ranked expert is refitted on the whole frame and forecasts alone.
// AutoStatsBank is the same bank under its own model name, with its expert list fixed by the season length.
#pragma once

#include "core/forecasting/local/local.h"

#include "json/value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zandrel::core {

// The fourteen expert kinds, with the parameters that tell two experts of one kind apart.
namespace expert {
struct Naive {
    friend bool operator==(const Naive&, const Naive&) = default;
};
struct SeasonalNaive {
    std::uint64_t season_length = 1;
    friend bool operator==(const SeasonalNaive&, const SeasonalNaive&) = default;
};
struct WindowAverage {
    std::uint64_t window_size = 1;
    friend bool operator==(const WindowAverage&, const WindowAverage&) = default;
};
struct SeasonalWindowAverage {
    std::uint64_t season_length = 1;
    std::uint64_t window_count = 1;
    friend bool operator==(const SeasonalWindowAverage&, const SeasonalWindowAverage&) = default;
};
struct Theta {
    double theta = 2.0;
    double alpha = 0.2;
    friend bool operator==(const Theta&, const Theta&) = default;
};
struct OptimizedTheta {
    std::optional<std::uint64_t> season_length;
    friend bool operator==(const OptimizedTheta&, const OptimizedTheta&) = default;
};
struct Ets {
    double alpha = 0.5;
    double beta = 0.1;
    friend bool operator==(const Ets&, const Ets&) = default;
};
struct SeasonalEts {
    double alpha = 0.5;
    double beta = 0.1;
    double gamma = 0.1;
    std::uint64_t season_length = 2;
    friend bool operator==(const SeasonalEts&, const SeasonalEts&) = default;
};
struct AutoEts {
    std::uint64_t season_length = 2;
    friend bool operator==(const AutoEts&, const AutoEts&) = default;
};
struct AutoArima {
    std::uint64_t max_p = 2;
    std::uint64_t max_d = 1;
    friend bool operator==(const AutoArima&, const AutoArima&) = default;
};
struct LocalLevelKalman {
    friend bool operator==(const LocalLevelKalman&, const LocalLevelKalman&) = default;
};
struct Kalman {
    friend bool operator==(const Kalman&, const Kalman&) = default;
};
struct AutoLocalLevelKalman {
    friend bool operator==(const AutoLocalLevelKalman&, const AutoLocalLevelKalman&) = default;
};
struct AutoKalman {
    friend bool operator==(const AutoKalman&, const AutoKalman&) = default;
};
} // namespace expert

// One expert: a kind (the variant's index is its tag) and its parameters. Two specs are equal when kind and
// parameters are; float parameters compare as floats, so a NaN never equals anything.
struct ClassicalExpertSpec {
    std::variant<expert::Naive, expert::SeasonalNaive, expert::WindowAverage, expert::SeasonalWindowAverage,
                 expert::Theta, expert::OptimizedTheta, expert::Ets, expert::SeasonalEts, expert::AutoEts,
                 expert::AutoArima, expert::LocalLevelKalman, expert::Kalman, expert::AutoLocalLevelKalman,
                 expert::AutoKalman>
        kind;

    std::string_view kind_name() const noexcept;
    // The rows every series needs for the expert to be scored; nothing when that count overflows, which
    // makes the expert never eligible.
    std::optional<std::uint64_t> minimum_training_rows() const noexcept;
    // Breaks ties between equal losses, lower first.
    std::uint32_t tie_rank() const noexcept;
    // A new unfitted forecaster; the kind's configuration checks as invalid input.
    std::unique_ptr<Forecaster> build_forecaster() const;
    // {"model": kind name, one member per parameter}, keys sorted; a non-finite float is null.
    json::Value to_json() const;

    friend bool operator==(const ClassicalExpertSpec&, const ClassicalExpertSpec&) = default;
};

struct ClassicalExpertScore {
    ClassicalExpertSpec expert;
    double mse = 0.0;
    double validation_loss = 0.0;
    std::uint64_t validation_rows = 0;
};

// ---- bank kernels

// For each id in order, the targets of the rows with exactly that id, in row order.
std::vector<std::vector<double>> series_target_lists(std::span<const std::string> series_ids,
                                                     std::span<const ForecastRow> rows);
// {"expert", "mse", "validation_loss", "validation_rows"} per score, in order.
json::Value expert_score_entries(std::span<const ClassicalExpertScore> scores);
// The predictions under another model name.
std::vector<ForecastPrediction> relabel_bank_predictions(std::vector<ForecastPrediction> predictions,
                                                         std::string_view model);

// Stable order by validation loss (ascending; a NaN loss after every number), tie rank, kind name.
void rank_expert_scores(std::vector<ClassicalExpertScore>& scores);

// The rows held out per series for a shortest history `shortest`: the window when given (it must be smaller),
// else 1 below 5 rows and min(shortest / 5, 8) from there; at least two rows are needed.
std::uint64_t bank_holdout_rows(std::uint64_t shortest, std::optional<std::uint64_t> validation_window);

struct ClassicalBankFit {
    ClassicalExpertSpec selected;
    std::vector<ClassicalExpertScore> scores; // rank order
    // Fitted on the complete frame; never changed after the fit, so copies of the bank may share it.
    std::shared_ptr<const Forecaster> forecaster;
};

class ClassicalExpertBank final : public Forecaster {
public:
    // "classical expert bank requires at least one expert", "validation_window must be positive when
    // provided", "smape_mase_average seasonality must be positive", then per expert "classical expert {} at
    // index {} is invalid: {}" and "classical expert bank contains duplicate expert {} at index {}".
    static ClassicalExpertBank create(std::vector<ClassicalExpertSpec> experts,
                                      std::optional<std::uint64_t> validation_window,
                                      std::optional<std::uint64_t> smape_mase_seasonality);
    // The default expert list for a season length: thirteen, and seven seasonal ones above season length 1.
    static ClassicalExpertBank default_for_season(std::uint64_t season_length);
    static std::vector<ClassicalExpertSpec> default_experts(std::uint64_t season_length);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return "classical_expert_bank"; }
    json::Value metadata() const override;
    // The forecast of the selected expert under another model name (the statistics bank's).
    ForecastResult predict_as(std::uint64_t horizon, std::string_view model) const;

    const std::vector<ClassicalExpertSpec>& experts() const noexcept { return experts_; }
    std::optional<std::uint64_t> validation_window() const noexcept { return validation_window_; }
    std::optional<std::uint64_t> smape_mase_seasonality() const noexcept { return smape_mase_seasonality_; }
    const std::optional<ClassicalBankFit>& fitted() const noexcept { return fitted_; }

private:
    std::vector<ClassicalExpertSpec> experts_;
    std::optional<std::uint64_t> validation_window_;
    std::optional<std::uint64_t> smape_mase_seasonality_;
    std::optional<ClassicalBankFit> fitted_;
};

// The bank behind the Python AutoStatsBank: the default list with expert 4 at alpha 0.2, reported as
// "autostats_bank".
class AutoStatsBank {
public:
    static AutoStatsBank create(std::uint64_t season_length, std::optional<std::uint64_t> validation_window,
                                std::optional<std::uint64_t> smape_mase_seasonality);
    static std::vector<ClassicalExpertSpec> experts_for_season(std::uint64_t season_length);

    void fit(const ForecastFrame& frame);
    ForecastResult predict(std::uint64_t horizon) const;
    static constexpr std::string_view kind_name() noexcept { return "autostats_bank"; }
    json::Value metadata() const;

    const ClassicalExpertBank& bank() const noexcept { return bank_; }
    std::uint64_t season_length() const noexcept { return season_length_; }

private:
    AutoStatsBank(ClassicalExpertBank bank, std::uint64_t season_length)
        : bank_(std::move(bank)), season_length_(season_length) {}

    ClassicalExpertBank bank_;
    std::uint64_t season_length_ = 0;
};

} // namespace zandrel::core

// What the direct and rectified-recursive strategies share on the training side: the history requirement,
// the per-step training sets (targets taken by position, h rows after each origin), and the fit of one
// booster per forecast step, in parallel on "cpu" and in sequence otherwise.
#pragma once

#include "core/booster/config/config.h"
#include "core/booster/model/model.h"
#include "core/data/matrix.h"
#include "core/forecasting/boosted/lag_features.h"
#include "core/forecasting/frame/frame.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

struct HorizonTrainingSet {
    FeatureMatrix features;
    std::vector<double> targets;
};

// One entry per global origin index (every row of every series, ids in byte order, rows in frame order): the
// holdout baseline's forecast of the value h rows after that origin, or nothing.
using BaselineList = std::vector<std::optional<double>>;

struct HorizonStepFit {
    Model model;
    std::uint64_t training_rows = 0;
};

// The checks every multi-step fit runs first: a NaN target, an irregular frame, a zero horizon.
void check_multistep_frame(const ForecastFrame& frame, std::string_view model_name, std::uint64_t horizon);

// Invalid input "{model} lag configuration requires at least {need} prior observations per training row, but
// the shortest series can provide at most {available}".
void check_lag_history(const std::vector<ForecastRow>& rows, const LagFeatureLayout& layout,
                       std::uint64_t fit_horizon, std::string_view model_name);

// True for the lag builder's "does not have enough prior history" refusal.
bool is_insufficient_history_error(std::string_view message) noexcept;

// "not enough history to build direct forecast training rows" when there are no rows.
HorizonTrainingSet assemble_horizon_training_set(std::vector<std::vector<double>> rows,
                                                 std::vector<double> targets,
                                                 const std::vector<std::string>& feature_names);

HorizonTrainingSet build_direct_training_set(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                             std::uint64_t step);
// Targets are residuals of the baseline; origins without a baseline value are skipped.
HorizonTrainingSet build_rectifier_training_set(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                                std::uint64_t step, const BaselineList& baseline);

HorizonStepFit fit_direct_step(const ForecastFrame& frame, const LagFeatureLayout& layout,
                               const BoosterConfig& booster, std::string_view backend, std::uint64_t step);
HorizonStepFit fit_rectifier_step(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                  const BoosterConfig& booster, std::string_view backend, std::uint64_t step,
                                  const std::vector<BaselineList>& baselines);

// Steps 1..fit_horizon in step order: direct steps without baselines, rectifier steps with them. Steps run in
// parallel when the backend is exactly "cpu"; on every backend a failure reports the lowest failing step.
std::vector<HorizonStepFit> fit_horizon_boosters(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                                 const BoosterConfig& booster, std::string_view backend,
                                                 std::uint64_t fit_horizon,
                                                 const std::vector<BaselineList>* baselines);

// The booster's output for one dense row: the tree outputs scaled by the learning rate and summed from -0.0
// in tree order, added to the initial prediction, then the prediction transform.
double predict_model_row(const Model& model, std::span<const double> row);

} // namespace zandrel::core

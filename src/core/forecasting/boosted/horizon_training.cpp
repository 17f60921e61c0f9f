// Training sets and step fits of the multi-step strategies.
#include "core/forecasting/boosted/horizon_training.h"

#include "base/allocation.h"
#include "base/interrupt.h"
#include "base/parallel_tasks.h"
#include "core/booster/fit/fit.h"
#include "core/error.h"
#include "core/forecasting/boosted/global_lag.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/tree/tree.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>

namespace zandrel::core {
namespace {

bool strictly_sorted(const std::vector<ForecastRow>& rows) {
    for (std::size_t i = 1; i < rows.size(); ++i) {
        check_interrupt_at_row(i);
        if (!(rows[i - 1].timestamp < rows[i].timestamp)) return false;
    }
    return true;
}

// Without calendar or covariate features the lag row of origin j for any step holds exactly the features
// the one-step training builder computes for position j + 1 (the same prior targets), which it does for a
// whole series at once from prefix sums instead of re-reading the history at every origin.
bool rows_independent_of_target_time(const LagFeatureConfig& c) {
    return c.calendar_features.empty() && c.covariate_features.empty() &&
           c.covariate_indicator_values.empty();
}

// The used origins' feature rows and targets in global origin order, from the one-step builder's rows;
// nothing when a series is not strictly sorted (the per-origin builder reports that).
template <class TargetOf>
std::optional<HorizonTrainingSet> build_from_training_rows(const ForecastFrame& frame,
                                                           const LagFeatureLayout& layout, std::uint64_t step,
                                                           TargetOf target_of) {
    const auto groups = group_rows_by_series(frame.rows);
    for (const auto& [series_id, rows] : groups)
        if (!strictly_sorted(rows)) return std::nullopt;
    std::vector<LagTrainingRow> built = build_lag_training_rows(layout, frame);
    std::vector<std::vector<double>> features;
    std::vector<double> targets;
    std::size_t next = 0;
    std::size_t global = 0;
    for (const auto& [series_id, rows] : groups) {
        check_interrupt();
        std::size_t position = 0;
        for (; next < built.size() && built[next].series_id == series_id; ++next) {
            check_interrupt_at_row(next);
            LagTrainingRow& row = built[next];
            while (rows[position].timestamp != row.timestamp)
                ++position;
            if (position == 0 || step >= rows.size() - (position - 1)) continue;
            const std::size_t j = position - 1;
            const std::optional<double> target = target_of(rows, j, global + j);
            if (!target) continue;
            advance_timestamp(rows[j].timestamp, frame.frequency, step);
            features.push_back(std::move(row.features));
            targets.push_back(*target);
        }
        global += rows.size();
    }
    return assemble_horizon_training_set(std::move(features), std::move(targets), layout.feature_names);
}

// Walks every origin of every series in global origin order and collects the feature row and target of each
// used origin. `target_of` gets (series rows, origin j, global index i) and returns the target, or nothing to
// skip the origin before its features are built.
template <class TargetOf>
HorizonTrainingSet build_training_set_per_origin(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                                 std::uint64_t step, TargetOf target_of) {
    std::vector<std::vector<double>> features;
    std::vector<double> targets;
    std::size_t global = 0;
    for (const auto& [series_id, rows] : group_rows_by_series(frame.rows)) {
        check_interrupt();
        // A frame keeps each series strictly sorted; one read from JSON may not, and then every row is
        // checked by the builder, which reports it.
        const bool sorted = strictly_sorted(rows);
        // Each origin's row reads its whole history again: quadratic in a series' length.
        InterruptBudget budget;
        for (std::size_t j = 0; j < rows.size(); ++j, ++global) {
            budget.spend(1);
            if (step >= rows.size() - j) continue;
            const std::optional<double> target = target_of(rows, j, global);
            if (!target) continue;
            const Timestamp at = advance_timestamp(rows[j].timestamp, frame.frequency, step);
            const std::span<const ForecastRow> history(rows.data(), j + 1);
            budget.spend(lag_feature_row_work(layout, sorted ? j + 1 : 4 * (j + 1)));
            std::vector<double> row;
            try {
                row = sorted ? build_lag_feature_row_sorted(layout, series_id, history, at)
                             : build_lag_feature_row(layout, series_id, history, at);
            } catch (const CoreError& e) {
                if (e.kind() == CoreErrorKind::InvalidInput && is_insufficient_history_error(e.detail()))
                    continue;
                throw;
            }
            features.push_back(std::move(row));
            targets.push_back(*target);
        }
    }
    return assemble_horizon_training_set(std::move(features), std::move(targets), layout.feature_names);
}

template <class TargetOf>
HorizonTrainingSet build_training_set(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                      std::uint64_t step, TargetOf target_of) {
    if (rows_independent_of_target_time(layout.config)) {
        // The one-step builder also visits positions no origin uses and sums windows from prefix sums; where
        // that fails on extreme values, the per-origin path decides.
        try {
            if (auto set = build_from_training_rows(frame, layout, step, target_of)) return std::move(*set);
        } catch (const CoreError& e) {
            if (e.kind() != CoreErrorKind::InvalidInput) throw;
        }
    }
    return build_training_set_per_origin(frame, layout, step, target_of);
}

HorizonStepFit fit_step(const HorizonTrainingSet& set, const BoosterConfig& booster,
                        std::string_view backend) {
    const TrainingConfigMetadata settings = select_regressor_fit_backend(booster, backend);
    Model model = booster_fit(settings, set.features, set.targets, std::nullopt);
    return HorizonStepFit{std::move(model), set.targets.size()};
}

} // namespace

void check_multistep_frame(const ForecastFrame& frame, std::string_view model_name, std::uint64_t horizon) {
    check_boosted_fit_frame(frame, model_name);
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
}

void check_lag_history(const std::vector<ForecastRow>& rows, const LagFeatureLayout& layout,
                       std::uint64_t fit_horizon, std::string_view model_name) {
    const std::uint64_t shortest = rows.empty() ? 0 : shortest_series_length(rows);
    const std::uint64_t available = shortest < fit_horizon ? 0 : shortest - fit_horizon;
    const std::uint64_t need = layout.config.max_lookback();
    if (available < need)
        raise_invalid_input(
            std::string(model_name) + " lag configuration requires at least " + std::to_string(need) +
            " prior observations per training row, but the shortest series can provide at most " +
            std::to_string(available));
}

bool is_insufficient_history_error(std::string_view message) noexcept {
    return message.find("does not have enough prior history") != std::string_view::npos;
}

HorizonTrainingSet assemble_horizon_training_set(std::vector<std::vector<double>> rows,
                                                 std::vector<double> targets,
                                                 const std::vector<std::string>& feature_names) {
    if (rows.empty()) raise_invalid_input("not enough history to build direct forecast training rows");
    FeatureMatrix matrix = lag_feature_matrix(std::move(rows));
    return HorizonTrainingSet{
        FeatureMatrix::with_feature_schema(std::move(matrix), FeatureSchema::from_names(feature_names)),
        std::move(targets)};
}

HorizonTrainingSet build_direct_training_set(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                             std::uint64_t step) {
    return build_training_set(frame, layout, step,
                              [&](const std::vector<ForecastRow>& rows, std::size_t j, std::size_t) {
                                  return std::optional<double>(rows[j + step].target);
                              });
}

HorizonTrainingSet build_rectifier_training_set(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                                std::uint64_t step, const BaselineList& baseline) {
    return build_training_set(frame, layout, step,
                              [&](const std::vector<ForecastRow>& rows, std::size_t j, std::size_t i) {
                                  if (i >= baseline.size() || !baseline[i]) return std::optional<double>();
                                  return std::optional<double>(rows[j + step].target - *baseline[i]);
                              });
}

HorizonStepFit fit_direct_step(const ForecastFrame& frame, const LagFeatureLayout& layout,
                               const BoosterConfig& booster, std::string_view backend, std::uint64_t step) {
    return fit_step(build_direct_training_set(frame, layout, step), booster, backend);
}

HorizonStepFit fit_rectifier_step(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                  const BoosterConfig& booster, std::string_view backend, std::uint64_t step,
                                  const std::vector<BaselineList>& baselines) {
    if (step == 0 || step > baselines.size())
        raise_invalid_input("missing rectifier baseline for horizon " + std::to_string(step));
    return fit_step(build_rectifier_training_set(frame, layout, step, baselines[step - 1]), booster, backend);
}

std::vector<HorizonStepFit> fit_horizon_boosters(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                                 const BoosterConfig& booster, std::string_view backend,
                                                 std::uint64_t fit_horizon,
                                                 const std::vector<BaselineList>* baselines) {
    // A step at or past the longest series has no origin and fails, so no step beyond it can be the lowest
    // failing one: a hostile horizon runs (and allocates for) at most that many steps.
    const std::uint64_t longest = frame.rows.empty() ? 1 : longest_series_length(frame.rows);
    const std::size_t steps = static_cast<std::size_t>(std::min(fit_horizon, longest));
    auto run = [&](std::size_t index) {
        const std::uint64_t step = index + 1;
        return baselines ? fit_rectifier_step(frame, layout, booster, backend, step, *baselines)
                         : fit_direct_step(frame, layout, booster, backend, step);
    };
    std::vector<std::optional<HorizonStepFit>> fits(steps);
    if (backend == "cpu") {
        run_indexed_tasks(steps, [&](std::size_t index) { fits[index].emplace(run(index)); });
    } else {
        for (std::size_t index = 0; index < steps; ++index) {
            check_interrupt();
            fits[index].emplace(run(index));
        }
    }
    std::vector<HorizonStepFit> out;
    out.reserve(steps);
    for (std::optional<HorizonStepFit>& fit : fits)
        out.push_back(std::move(*fit));
    return out;
}

double predict_model_row(const Model& model, std::span<const double> row) {
    double sum = -0.0;
    for (const Tree& tree : model.trees)
        sum += model.learning_rate * predict_dense_row(tree.root, row);
    return apply_prediction_transform(model.prediction_transform, model.init_prediction + sum);
}

} // namespace zandrel::core

// Construction, fit, forecast and metadata of the direct and rectified-recursive strategies, and the holdout
// baseline the rectifiers learn from.
#include "core/forecasting/boosted/direct.h"

#include "accelerator/error.h"
#include "base/interrupt.h"
#include "core/booster/fit/fit.h"
#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "json/value.h"
#include "json/writer.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

namespace zandrel::core {
namespace {

using History = std::map<std::string, std::vector<ForecastRow>>;

// Turns a failed backend selection into an invalid-input error. `raise_invalid_input` never
// returns, so the catch needs no value.
accelerator::BackendSelection resolve_dense_backend(std::string_view backend) {
    try {
        return accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
    } catch (const accelerator::AcceleratorError& e) {
        raise_invalid_input(e.what());
    }
}

json::Value backend_value(const accelerator::BackendSelection& selection) {
    // The selection is written as compact JSON text and parsed back to embed it as a value.
    return json::parse(accelerator::backend_selection_to_json(selection, json::Layout::Compact));
}

json::Value::Object strategy_members(std::string_view model, ForecastStrategy strategy,
                                     const LagFeatureLayout& layout, const BoosterConfig& booster,
                                     const accelerator::BackendSelection& backend) {
    // These are the metadata keys shared by the direct and rectified strategies.
    return json::Value::Object{
        {"model", std::string(model)},
        {"strategy", std::string(forecast_strategy_name(strategy))},
        {"feature_names",
         json::Value(json::Value::Array(layout.feature_names.begin(), layout.feature_names.end()))},
        {"lag_config", layout.config.serialize()},
        {"booster_config", booster.serialize_value()},
        {"backend", backend_value(backend)},
    };
}

json::Value counts_value(const std::vector<std::uint64_t>& counts) {
    json::Value::Array out;
    for (std::uint64_t n : counts)
        out.push_back(json::Value::u64(n));
    return json::Value(std::move(out));
}

void check_fitted_horizon(std::uint64_t horizon, bool fitted, std::size_t steps, std::string_view what) {
    // Horizon 0 is reported before the fitted check. Example: fitted for 3 steps, a request for 5
    // raises, while a request for 2 uses models 1 and 2.
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    if (horizon > steps)
        raise_invalid_input(std::string(what) + " forecaster was fitted for " + std::to_string(steps) +
                            " horizons but " + std::to_string(horizon) + " were requested");
}

void split_fits(std::vector<HorizonStepFit> fits, std::vector<Model>& models,
                std::vector<std::uint64_t>& counts) {
    models.reserve(fits.size());
    counts.reserve(fits.size());
    // Entry k of `models` and of `counts` both belong to step k+1.
    for (HorizonStepFit& fit : fits) {
        models.push_back(std::move(fit.model));
        counts.push_back(fit.training_rows);
    }
}

// Feature rows of the forecasts to evaluate: the rows of the series and the target time, all from the series'
// last observed row.
struct PendingPrediction {
    // Points into the fitted history map, whose entries stay in place while the state lives.
    const std::string* series_id = nullptr;
    const std::vector<ForecastRow>* rows = nullptr;
    Timestamp at;
    // The step is 1-based and picks `models[step - 1]`.
    std::uint64_t step = 0;
    // This is added to the model output: a recursive forecast for the rectifier, or -0.0 for the
    // direct strategy.
    double base = 0.0;
};

// Evaluates model[step - 1] on each pending row and writes base + output into `out` (same positions). On
// "cpu" one task per entry evaluates the single row directly; elsewhere each step's rows form one matrix.
void evaluate_pending(const std::vector<PendingPrediction>& pending, const std::vector<Model>& models,
                      const LagFeatureLayout& layout, bool cpu, std::vector<double>& out) {
    out.assign(pending.size(), 0.0);
    if (cpu) {
        // Each task writes only its own slot of `out`, so the tasks share no writes.
        tbb::parallel_for(std::size_t{0}, pending.size(), [&](std::size_t i) {
            check_interrupt(); // a row reads its series' whole history
            const PendingPrediction& p = pending[i];
            const std::vector<double> row = build_lag_feature_row(layout, *p.series_id, *p.rows, p.at);
            out[i] = p.base + predict_model_row(models[p.step - 1], row);
        });
        return;
    }
    // Each step has its own model, so rows are grouped by step and each group is predicted as one
    // matrix.
    std::uint64_t steps = 0;
    for (const PendingPrediction& p : pending)
        steps = std::max(steps, p.step);
    for (std::uint64_t k = 1; k <= steps; ++k) {
        check_interrupt();
        std::vector<std::size_t> positions;
        std::vector<std::vector<double>> rows;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            check_interrupt_at_row(i);
            if (pending[i].step != k) continue;
            const PendingPrediction& p = pending[i];
            check_interrupt();
            positions.push_back(i);
            rows.push_back(build_lag_feature_row(layout, *p.series_id, *p.rows, p.at));
        }
        // A step that no pending row uses is skipped.
        if (rows.empty()) continue;
        const std::vector<double> values =
            models[k - 1].predict_dataset(lag_feature_matrix(std::move(rows)));
        // `values[n]` belongs to the row built at `positions[n]`.
        for (std::size_t n = 0; n < positions.size(); ++n)
            out[positions[n]] = pending[positions[n]].base + values[n];
    }
}

// The last kept row of every series and each held-out row are origins; everything earlier holds nothing.
std::uint64_t holdout_window(std::uint64_t shortest, std::uint64_t need, std::uint64_t fit_horizon) {
    // The base window is a fifth of the shortest series, capped at 28, or 1 for series shorter
    // than 5 rows.
    const std::uint64_t base = shortest >= 5 ? std::min<std::uint64_t>(shortest / 5, 28) : 1;
    const std::uint64_t spare = shortest >= need ? shortest - need : 0;
    if (shortest < need || spare < fit_horizon)
        raise_invalid_input("rectified recursive fitting requires a holdout of at least " +
                            std::to_string(fit_horizon) + " rows while retaining " + std::to_string(need) +
                            " training rows; shortest series has " + std::to_string(shortest) + " rows");
    // Example: shortest 40, need 8, horizon 3 gives base 8, spare 32 and window 8. Shortest 12
    // gives base 2, spare 4 and window 3. Shortest 10 gives spare 2, which is less than 3, and
    // raises.
    return std::min(std::max(base, fit_horizon), spare);
}

} // namespace

std::string_view forecast_strategy_name(ForecastStrategy strategy) noexcept {
    switch (strategy) {
    case ForecastStrategy::Direct:
        return "direct";
    case ForecastStrategy::Recursive:
        return "recursive";
    case ForecastStrategy::RectifiedRecursive:
        return "rectified_recursive";
    }
    // Reached only for a value outside the enum.
    return "direct";
}

// ---- direct ----

DirectForecaster DirectForecaster::create(LagFeatureConfig lag_config, BoosterConfig booster,
                                          std::string_view backend) {
    DirectForecaster out;
    out.backend_ = resolve_dense_backend(backend);
    out.layout_ = validate_lag_config(std::move(lag_config));
    out.booster_ = std::move(booster);
    return out;
}

void DirectForecaster::fit(const ForecastFrame& frame, std::uint64_t fit_horizon) {
    // Both checks run before any training, so a frame that cannot be fitted leaves the previous
    // state untouched.
    check_multistep_frame(frame, kDirectModelName, fit_horizon);
    check_lag_history(frame.rows, layout_, fit_horizon, kDirectModelName);
    std::vector<HorizonStepFit> fits =
        fit_horizon_boosters(frame, layout_, booster_, backend_.selected, fit_horizon, nullptr);
    // The copied frame supplies the frequency that `predict` uses to advance timestamps.
    DirectFittedState state{copy_frame(frame), {}, {}, group_rows_by_series(frame.rows)};
    split_fits(std::move(fits), state.models, state.training_rows_by_horizon);
    // `fitted_` is replaced only after every step has trained.
    fitted_ = std::move(state);
}

ForecastResult DirectForecaster::predict(std::uint64_t horizon) const {
    check_fitted_horizon(horizon, fitted_.has_value(), fitted_ ? fitted_->models.size() : 0, "direct");
    const DirectFittedState& state = *fitted_;
    std::vector<PendingPrediction> pending;
    // Pending rows are ordered by series and then by step 1..horizon, and the result keeps that
    // order.
    for (const auto& [id, rows] : state.history) {
        if (rows.empty()) raise_invalid_input("series " + id + " has no history");
        for (std::uint64_t k = 1; k <= horizon; ++k) {
            check_interrupt_at_row(pending.size());
            pending.push_back(PendingPrediction{
                &id, &rows, advance_timestamp(rows.back().timestamp, state.training_frame.frequency, k), k,
                -0.0});
        }
    }
    std::vector<double> values;
    // The per-row parallel path is used only when the resolved backend is "cpu".
    evaluate_pending(pending, state.models, layout_, backend_.selected == "cpu", values);
    std::vector<ForecastPrediction> predictions;
    predictions.reserve(pending.size());
    for (std::size_t i = 0; i < pending.size(); ++i) {
        check_interrupt_at_row(i);
        predictions.push_back(ForecastPrediction{*pending[i].series_id, pending[i].at, pending[i].step,
                                                 std::string(kDirectModelName), values[i]});
    }
    return ForecastResult::create(std::move(predictions));
}

json::Value DirectForecaster::metadata() const {
    json::Value::Object members =
        strategy_members(kDirectModelName, ForecastStrategy::Direct, layout_, booster_, backend_);
    // The fitted horizon and per-step row counts appear only once the forecaster is fitted.
    if (fitted_) {
        members.emplace_back("fitted_horizon", json::Value::u64(fitted_->models.size()));
        members.emplace_back("training_rows_by_horizon", counts_value(fitted_->training_rows_by_horizon));
    }
    return json::Value::sorted(std::move(members));
}

// ---- holdout baseline ----

HoldoutBaseline rectified_holdout_baseline(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                           const BoosterConfig& booster, std::uint64_t fit_horizon,
                                           std::string_view backend) {
    const History groups = group_rows_by_series(frame.rows);
    // `shortest` stays 0 when there are no series, and `holdout_window` then raises.
    std::uint64_t shortest = 0;
    if (!groups.empty()) {
        shortest = groups.begin()->second.size();
        for (const auto& [id, rows] : groups)
            shortest = std::min<std::uint64_t>(shortest, rows.size());
    }
    const std::uint64_t lookback = layout.config.max_lookback();
    // A row needs `lookback` rows behind it, so `need` is lookback+1. It saturates at the maximum
    // instead of overflowing.
    const std::uint64_t need =
        lookback == std::numeric_limits<std::uint64_t>::max() ? lookback : lookback + 1;
    const std::uint64_t window = holdout_window(shortest, need, fit_horizon);

    std::vector<ForecastRow> prefix_rows;
    for (const auto& [id, rows] : groups)
        append_rows(prefix_rows, std::span<const ForecastRow>(rows).first(rows.size() - window));
    const ForecastFrame prefix =
        ForecastFrame::create(std::move(prefix_rows), frame.frequency, frame.metadata);

    // The holdout model sees only the prefix, so its forecasts over the held-out rows are out of
    // sample.
    Model holdout = [&] {
        std::vector<LagTrainingRow> examples = build_lag_training_rows(layout, prefix);
        if (examples.empty())
            raise_invalid_input("rectified recursive training prefix produced no lag-feature rows");
        std::vector<std::vector<double>> features;
        std::vector<double> targets;
        features.reserve(examples.size());
        targets.reserve(examples.size());
        for (std::size_t k = 0; k < examples.size(); ++k) {
            check_interrupt_at_row(k);
            features.push_back(std::move(examples[k].features));
            targets.push_back(examples[k].target);
        }
        // The examples are freed before the matrix is built, so they are not held alongside it.
        clear_in_blocks(examples);
        const FeatureMatrix x = FeatureMatrix::with_feature_schema(
            lag_feature_matrix(std::move(features)), FeatureSchema::from_names(layout.feature_names));
        check_interrupt();
        return booster_fit(select_regressor_fit_backend(booster, backend), x, targets, std::nullopt);
    }();

    HoldoutBaseline out;
    out.validation_window = window;
    // There is one baseline list per step, each with one entry per visited row, in series order.
    out.baselines.assign(fit_horizon, BaselineList{});
    for (BaselineList& list : out.baselines)
        list.reserve(frame.rows.size());
    std::vector<ForecastRow> buffer;
    // The held-out origins copy and read their whole history, once per step.
    InterruptBudget budget;
    for (const auto& [id, rows] : groups) {
        check_interrupt();
        const std::size_t len = rows.size();
        for (std::size_t j = 0; j < len; ++j) {
            budget.spend(fit_horizon);
            // Rows before the last kept row get empty entries at every step. Example: length 20
            // and window 3 make rows 0–15 empty and rows 16–19 origins.
            if (j + 1 + window < len) {
                for (BaselineList& list : out.baselines)
                    list.emplace_back();
                continue;
            }
            buffer.clear();
            // The buffer starts as the observed history up to and including the origin.
            append_rows(buffer, std::span<const ForecastRow>(rows).first(j + 1));
            bool stopped = false;
            for (std::uint64_t k = 1; k <= fit_horizon; ++k) {
                BaselineList& list = out.baselines[k - 1];
                // Once an origin stops, or its target falls past the series' end, the remaining
                // steps get empty entries.
                if (stopped || j + k >= len) {
                    list.emplace_back();
                    continue;
                }
                const Timestamp at = advance_timestamp(rows[j].timestamp, frame.frequency, k);
                budget.spend(lag_feature_row_work(layout, 4 * buffer.size()));
                std::vector<double> features;
                try {
                    features = build_lag_feature_row(layout, id, buffer, at);
                } catch (const CoreError& e) {
                    // Only an insufficient-history invalid-input error ends this origin; any other
                    // failure propagates.
                    if (e.kind() != CoreErrorKind::InvalidInput || !is_insufficient_history_error(e.detail()))
                        throw;
                    list.emplace_back();
                    stopped = true;
                    continue;
                }
                const double value = predict_model_row(holdout, features);
                if (!std::isfinite(value))
                    raise_invalid_input(
                        "rectified recursive baseline produced a non-finite forecast for series " + id +
                        " at " + timestamp_display_text(at));
                list.emplace_back(value);
                // The forecast is appended as a new row carrying the last covariates, so later
                // steps build on it recursively.
                ForecastRow next;
                next.series_id = id;
                next.timestamp = at;
                next.target = value;
                next.covariates = buffer.back().covariates;
                buffer.push_back(std::move(next));
            }
        }
    }
    return out;
}

// ---- rectified recursive ----

GlobalLagForecaster RectifiedRecursiveForecaster::new_base() const {
    // The base uses the same lag and booster configuration with the default target mode and
    // recency weighting.
    return GlobalLagForecaster::create(layout_.config, booster_, LagTargetMode{}, RecencyWeighting{},
                                       backend_.selected);
}

RectifiedRecursiveForecaster RectifiedRecursiveForecaster::create(LagFeatureConfig lag_config,
                                                                  BoosterConfig booster,
                                                                  std::string_view backend) {
    // The backend is resolved first so that the base is created with the resolved name rather than
    // the request.
    accelerator::BackendSelection selection = resolve_dense_backend(backend);
    GlobalLagForecaster base = GlobalLagForecaster::create(lag_config, booster, LagTargetMode{},
                                                           RecencyWeighting{}, selection.selected);
    RectifiedRecursiveForecaster out(std::move(base));
    out.layout_ = validate_lag_config(std::move(lag_config));
    out.booster_ = std::move(booster);
    out.backend_ = std::move(selection);
    return out;
}

void RectifiedRecursiveForecaster::fit(const ForecastFrame& frame, std::uint64_t fit_horizon) {
    check_multistep_frame(frame, kRectifiedModelName, fit_horizon);
    check_lag_history(frame.rows, layout_, fit_horizon, kRectifiedModelName);
    // The new base is trained aside: a failure anywhere below keeps the previous base and rectifiers
    // together.
    GlobalLagForecaster base = new_base();
    base.fit(frame);
    HoldoutBaseline holdout =
        rectified_holdout_baseline(frame, layout_, booster_, fit_horizon, backend_.selected);
    std::vector<HorizonStepFit> fits =
        fit_horizon_boosters(frame, layout_, booster_, backend_.selected, fit_horizon, &holdout.baselines);
    // The baselines are only needed for fitting the rectifiers, so they are released before the
    // state is built.
    holdout.baselines.clear();
    RectifiedFittedState state{{}, {}, group_rows_by_series(frame.rows), holdout.validation_window};
    split_fits(std::move(fits), state.rectifiers, state.training_rows_by_horizon);
    // The base and the rectifiers are committed together after every step has succeeded.
    base_ = std::move(base);
    fitted_ = std::move(state);
}

ForecastResult RectifiedRecursiveForecaster::predict(std::uint64_t horizon) const {
    check_fitted_horizon(horizon, fitted_.has_value(), fitted_ ? fitted_->rectifiers.size() : 0,
                         "rectified recursive");
    const RectifiedFittedState& state = *fitted_;
    // The recursive base yields one forecast per series and step, which the rectifiers then
    // correct.
    const ForecastResult base = base_.predict(horizon);
    std::vector<PendingPrediction> pending;
    pending.reserve(base.predictions().size());
    for (const ForecastPrediction& p : base.predictions()) {
        const auto found = state.history.find(p.series_id);
        if (found == state.history.end()) raise_invalid_input("missing history for series " + p.series_id);
        // The rectifier adds its output to the base mean. Its features come from observed history
        // only, not from the base forecasts.
        pending.push_back(PendingPrediction{&found->first, &found->second, p.timestamp, p.horizon, p.mean});
    }
    std::vector<double> values;
    evaluate_pending(pending, state.rectifiers, layout_, backend_.selected == "cpu", values);
    std::vector<ForecastPrediction> predictions;
    predictions.reserve(pending.size());
    for (std::size_t i = 0; i < pending.size(); ++i) {
        check_interrupt_at_row(i);
        predictions.push_back(ForecastPrediction{*pending[i].series_id, pending[i].at, pending[i].step,
                                                 std::string(kRectifiedModelName), values[i]});
    }
    return ForecastResult::create(std::move(predictions));
}

json::Value RectifiedRecursiveForecaster::metadata() const {
    json::Value::Object members = strategy_members(kRectifiedModelName, ForecastStrategy::RectifiedRecursive,
                                                   layout_, booster_, backend_);
    // The base forecaster's own metadata is nested under "recursive".
    members.emplace_back("recursive", base_.metadata());
    if (fitted_) {
        members.emplace_back("fitted_horizon", json::Value::u64(fitted_->rectifiers.size()));
        members.emplace_back("training_rows_by_horizon", counts_value(fitted_->training_rows_by_horizon));
        members.emplace_back("validation_window", json::Value::u64(fitted_->validation_window));
    }
    return json::Value::sorted(std::move(members));
}

} // namespace zandrel::core

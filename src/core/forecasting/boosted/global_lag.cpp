// Construction, fit, recursive forecast and metadata of the global lag model.
#include "core/forecasting/boosted/global_lag.h"

#include "accelerator/error.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/booster/fit/fit.h"
#include "core/data/matrix.h"
#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "json/value.h"
#include "json/writer.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <span>

namespace zandrel::core {

namespace {

using History = std::map<std::string, std::vector<ForecastRow>>;

// Equal neighbouring timestamps count as unsorted, so a series with a duplicate timestamp takes
// the slower walk in training_target; an empty or one-row series counts as sorted.
bool strictly_sorted(const std::vector<ForecastRow>& rows) {
    for (std::size_t i = 1; i < rows.size(); ++i) {
        check_interrupt_at_row(i);
        if (!(rows[i - 1].timestamp < rows[i].timestamp)) return false;
    }
    return true;
}

// The training target under the target mode, or nothing when the row has too little earlier history.
// Earlier rows are taken in frame order, as the feature builder takes them.
std::optional<double> training_target(const LagTargetMode& mode, const LagTrainingRow& row,
                                      const std::vector<ForecastRow>& series, bool sorted) {
    // Level needs no history, so the row's own target is the label and the series is never read.
    if (mode.kind == LagTargetMode::Kind::Level) return row.target;
    // back is how many earlier rows to step over: 1 for DeltaFromLast, the season length for
    // SeasonalDelta.
    const std::size_t back = mode.kind == LagTargetMode::Kind::DeltaFromLast ? 1 : mode.season_length;
    if (sorted) {
        // The earlier rows are exactly the prefix before the row's own timestamp.
        const auto it = std::lower_bound(series.begin(), series.end(), row.timestamp,
                                         [](const ForecastRow& r, Timestamp t) { return r.timestamp < t; });
        // lower_bound gives the first row not earlier than the row, so its index is the count of
        // strictly earlier rows. Example: timestamps t0..t4, row at t3, season length 2: earlier
        // is 3 and the label is the t3 target minus series[1], the t1 target.
        const std::size_t earlier = static_cast<std::size_t>(it - series.begin());
        // Too few earlier rows gives no label, and fit drops that row instead of failing.
        if (earlier < back) return std::nullopt;
        return row.target - series[earlier - back].target;
    }
    // Without order, every row of the series is scanned and the back-th earlier row counted from
    // the end of frame order is used, costing the whole series length per row.
    std::vector<const ForecastRow*> earlier;
    for (const ForecastRow& r : series)
        if (r.timestamp < row.timestamp) earlier.push_back(&r);
    if (earlier.size() < back) return std::nullopt;
    return row.target - earlier[earlier.size() - back]->target;
}

// The selection is written as compact JSON text and parsed back so it can sit inside the metadata
// object as a value.
json::Value backend_value(const accelerator::BackendSelection& selection) {
    return json::parse(accelerator::backend_selection_to_json(selection, json::Layout::Compact));
}

// The booster's output for one dense row, tree by tree as the engine sums it.
double predict_single_row(const Model& model, std::span<const double> row) {
    double sum = 0.0;
    for (const Tree& tree : model.trees)
        sum += predict_dense_row(tree.root, row);
    // The learning rate scales the summed tree outputs once, then the initial prediction is added
    // and the model's transform applied.
    return apply_prediction_transform(model.prediction_transform,
                                      model.init_prediction + model.learning_rate * sum);
}

// Steps 5 to 8 of a forecast step: undo the target mode, check, emit, extend the history.
double finish_step(const LagTargetMode& mode, const std::string& series_id, std::vector<ForecastRow>& history,
                   Timestamp at, double output, const CovariateMap* known) {
    // n is the history length before this step is appended, so history.back() is the previous
    // forecast step or the last observed row.
    const std::size_t n = history.size();
    double value = output;
    if (mode.kind == LagTargetMode::Kind::DeltaFromLast) {
        // A delta output becomes a level only by adding the previous target, so an empty history
        // cannot be forecast.
        if (n == 0) raise_invalid_input("series " + series_id + " has no previous target for delta forecast");
        value = output + history.back().target;
    } else if (mode.kind == LagTargetMode::Kind::SeasonalDelta) {
        if (mode.season_length > n)
            raise_invalid_input("series " + series_id + " does not have enough seasonal history");
        // Adds the target one season back. Example: season length 7 and 10 rows of history use
        // history[3], seven rows before the row being added.
        value = output + history[n - mode.season_length].target;
    }
    // The check is on the level after the mode is undone, so a finite output that overflows when
    // added is still rejected.
    if (!std::isfinite(value))
        raise_invalid_input(std::string(kGlobalLagModelName) + " produced a non-finite forecast for series " +
                            series_id + " at " + timestamp_display_text(at));
    ForecastRow next;
    next.series_id = series_id;
    next.timestamp = at;
    next.target = value;
    // Known future covariates for this timestamp win; otherwise the last row's covariates are
    // carried forward, and a step with no history gets none.
    if (known != nullptr)
        next.covariates = *known;
    else if (n > 0)
        next.covariates = history.back().covariates;
    // Appending the forecast makes it the newest lag for the next step, which is what makes the
    // forecast recursive.
    history.push_back(std::move(next));
    return value;
}

// Null both when no known-future map was given and when the map lacks this series and timestamp;
// either way finish_step carries covariates forward.
const CovariateMap* find_known(const KnownFutureCovariates* known, const std::string& series_id,
                               Timestamp at) {
    if (known == nullptr) return nullptr;
    const auto it = known->find({series_id, at});
    return it == known->end() ? nullptr : &it->second;
}

} // namespace

std::string LagTargetMode::name() const {
    switch (kind) {
    case Kind::Level:
        return "level";
    case Kind::DeltaFromLast:
        return "delta_from_last";
    case Kind::SeasonalDelta:
        // The season length is part of the name, so modes with different seasons report
        // differently.
        return "seasonal_delta_" + std::to_string(season_length);
    }
    // Reached only for a kind outside the three enumerators; it reports level.
    return "level";
}

std::string RecencyWeighting::name() const {
    return half_life ? "exponential_recency_half_life_" + std::to_string(*half_life) : "uniform";
}

GlobalLagForecaster GlobalLagForecaster::create(LagFeatureConfig lag_config, BoosterConfig booster,
                                                LagTargetMode target_mode, RecencyWeighting weighting,
                                                std::string_view backend) {
    // Mode and weighting are checked before the backend is chosen, so their errors come first; a
    // zero half-life would divide by zero in the recency weights.
    if (target_mode.kind == LagTargetMode::Kind::SeasonalDelta && target_mode.season_length == 0)
        raise_invalid_input("seasonal_delta target_mode requires a positive season length");
    if (weighting.half_life && *weighting.half_life == 0)
        raise_invalid_input("exponential recency half_life must be positive");
    GlobalLagForecaster model;
    try {
        model.backend_ =
            accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
    } catch (const accelerator::AcceleratorError& e) {
        raise_invalid_input(e.what());
    }
    model.layout_ = validate_lag_config(std::move(lag_config));
    model.weighting_ = weighting;
    model.target_mode_ = target_mode;
    model.booster_ = std::move(booster);
    return model;
}

// The map's key order is kept, so series are indexed in ascending id order and forecasts come out
// in that order; each series' rows are copied.
SeriesGroups grouped_series_list(const History& groups) {
    SeriesGroups out;
    out.reserve(groups.size());
    for (const auto& [id, rows] : groups) {
        out.emplace_back(id, std::vector<ForecastRow>());
        append_rows(out.back().second, rows);
    }
    return out;
}

// Fails on the first empty series, which rejects an empty history in the batched forecast before
// any step runs.
std::vector<Timestamp> series_last_timestamps(const SeriesGroups& groups) {
    std::vector<Timestamp> out;
    out.reserve(groups.size());
    for (const auto& [id, rows] : groups) {
        if (rows.empty()) raise_invalid_input("series " + id + " has no history");
        out.push_back(rows.back().timestamp);
    }
    return out;
}

std::vector<double> global_lag_recency_weights(const std::vector<LagTrainingRow>& rows,
                                               const History& history, std::uint64_t half_life) {
    std::vector<double> weights;
    weights.reserve(rows.size());
    double sum = 0.0;
    // Each row finds its timestamp by a walk from the start of its series: quadratic in a series' length.
    InterruptBudget budget;
    for (const LagTrainingRow& row : rows) {
        budget.spend(16);
        const auto found = history.find(row.series_id);
        if (found == history.end()) raise_invalid_input("missing history for series " + row.series_id);
        const std::vector<ForecastRow>& series = found->second;
        const auto same = std::find_if(series.begin(), series.end(),
                                       [&](const ForecastRow& r) { return r.timestamp == row.timestamp; });
        if (same == series.end())
            raise_invalid_input("missing history timestamp " + timestamp_display_text(row.timestamp) +
                                " for series " + row.series_id);
        // j counts rows up to and including this one, so age is how many rows follow it in the
        // series. Example: 10 rows, row at index 5, half-life 2: j is 6, age 4, weight 2^-2 =
        // 0.25; the newest row gets weight 1 before scaling.
        const std::size_t j = static_cast<std::size_t>(same - series.begin()) + 1;
        // The find_if walk cost up to j comparisons, charged to the interrupt budget.
        budget.spend(j);
        const double age = static_cast<double>(series.size() - j);
        const double w = std::pow(2.0, -age / static_cast<double>(half_life));
        weights.push_back(w);
        sum += w;
    }
    // No rows gives no weights and no mean, so no division by zero is attempted.
    if (weights.empty()) return weights;
    // Dividing by the mean makes the weights average 1 over the kept rows, so the half-life
    // changes only relative weight, not the total.
    const double mean = sum / static_cast<double>(weights.size());
    if (!(mean > 0.0) || !std::isfinite(mean))
        raise_invalid_input("sample weights must have positive finite mean");
    for (std::size_t k = 0; k < weights.size(); ++k) {
        check_interrupt_at_row(k);
        weights[k] /= mean;
    }
    return weights;
}

// Rejects NaN targets row by row, then irregular frames; model_name lets each caller put its own
// name in the message.
void check_boosted_fit_frame(const ForecastFrame& frame, std::string_view model_name) {
    const std::string name(model_name);
    for (std::size_t k = 0; k < frame.rows.size(); ++k) {
        check_interrupt_at_row(k);
        if (std::isnan(frame.rows[k].target))
            raise_invalid_input(name +
                                " requires observed finite targets; drop missing target rows or use a model "
                                "that supports allow_missing_targets");
    }
    if (frame.metadata.allow_irregular)
        raise_invalid_input(name +
                            " requires a regular ForecastFrame; use a regularized frame or a model that "
                            "supports irregular history");
}

void GlobalLagForecaster::fit(const ForecastFrame& frame) {
    const std::string name(kGlobalLagModelName);
    check_boosted_fit_frame(frame, name);
    History history = group_rows_by_series(frame.rows);
    // shortest stays 0 for an empty frame, so available is 0 and any positive lookback fails
    // below.
    std::size_t shortest = 0;
    if (!history.empty()) {
        shortest = history.begin()->second.size();
        for (const auto& [id, rows] : history)
            shortest = std::min(shortest, rows.size());
    }
    // A series of n rows has at most n - 1 rows before its last one. Example: a shortest series of
    // 5 rows gives 4, so a lookback of 6 is rejected before any features are built.
    const std::uint64_t available = shortest == 0 ? 0 : shortest - 1;
    const std::uint64_t required = layout_.config.max_lookback();
    if (required > available)
        raise_invalid_input(
            name + " lag configuration requires at least " + std::to_string(required) +
            " prior observations per training row, but the shortest series can provide at most " +
            std::to_string(available));
    check_interrupt();
    std::vector<LagTrainingRow> rows = build_lag_training_rows(layout_, frame);
    if (rows.empty()) raise_invalid_input("not enough history to build lag training rows");

    // Keys are views of history's own keys, so this map is valid only while history is alive and
    // not yet moved into the fitted state.
    std::map<std::string_view, bool> sorted;
    for (const auto& [id, series] : history)
        sorted[id] = strictly_sorted(series);
    std::vector<LagTrainingRow> kept;
    std::vector<double> labels;
    kept.reserve(rows.size());
    labels.reserve(rows.size());
    // An unsorted series (read back from JSON) is walked whole for every row.
    InterruptBudget budget;
    // labels and kept grow together, so label k always belongs to kept row k; rows without a label
    // under the target mode are skipped.
    for (LagTrainingRow& row : rows) {
        budget.spend(16);
        std::optional<double> label;
        if (target_mode_.kind == LagTargetMode::Kind::Level) {
            label = row.target;
        } else {
            const auto found = history.find(row.series_id);
            if (found == history.end()) raise_invalid_input("missing history for series " + row.series_id);
            const bool in_order = sorted[found->first];
            // An unsorted series costs a full scan in training_target, so its length is charged to
            // the interrupt budget.
            if (!in_order) budget.spend(found->second.size());
            label = training_target(target_mode_, row, found->second, in_order);
        }
        if (!label) continue;
        labels.push_back(*label);
        kept.push_back(std::move(row));
    }
    clear_in_blocks(rows);
    rows.shrink_to_fit();
    if (kept.empty())
        raise_invalid_input(
            "not enough target history to build lag training rows for the configured target mode");

    std::vector<double> weights;
    // Weights are computed over the kept rows, after dropping, so they line up with labels and
    // with the feature matrix.
    if (weighting_.half_life) weights = global_lag_recency_weights(kept, history, *weighting_.half_life);
    std::vector<std::vector<double>> features;
    features.reserve(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        check_interrupt_at_row(k);
        // Features are moved out of the kept rows, so the row count is taken before kept is
        // cleared.
        features.push_back(std::move(kept[k].features));
    }
    const std::size_t row_count = kept.size();
    clear_in_blocks(kept);
    FeatureMatrix x = FeatureMatrix::with_feature_schema(lag_feature_matrix(std::move(features)),
                                                         FeatureSchema::from_names(layout_.feature_names));
    check_interrupt();
    // The backend selected at construction decides the training settings handed to the booster.
    const TrainingConfigMetadata settings = select_regressor_fit_backend(booster_, backend_.selected);
    // Weights are passed only when a half-life is set; uniform weighting trains unweighted.
    Model model =
        booster_fit(settings, x, labels,
                    weighting_.half_life ? std::optional<std::span<const double>>(weights) : std::nullopt);
    // The fitted state, with a copy of the frame and the grouped history, is assigned only after
    // the booster fit returns, so a failing fit leaves the previous fit and training_rows_ as they
    // were.
    GlobalLagFittedState state{std::move(model), copy_frame(frame), std::move(history)};
    fitted_ = std::move(state);
    training_rows_ = row_count;
}

ForecastResult GlobalLagForecaster::predict(std::uint64_t horizon) const {
    // With no known-future map, every step carries the last row's covariates forward.
    return forecast(horizon, nullptr);
}

ForecastResult GlobalLagForecaster::predict_with_known_future(std::uint64_t horizon,
                                                              const KnownFutureCovariates& known) const {
    return forecast(horizon, &known);
}

ForecastResult GlobalLagForecaster::forecast(std::uint64_t horizon,
                                             const KnownFutureCovariates* known) const {
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted_) raise_invalid_input("forecaster must be fitted before predict");
    const GlobalLagFittedState& state = *fitted_;
    const Frequency frequency = state.frame.frequency;
    const SeriesGroups series = grouped_series_list(state.history);
    // Checks horizon times series count for 64-bit overflow before multiplying for the result
    // size.
    if (!series.empty() && horizon > std::numeric_limits<std::uint64_t>::max() / series.size())
        throw AllocationError("cannot allocate " + std::to_string(horizon) + " forecast steps for " +
                              std::to_string(series.size()) + " series");
    const std::size_t total = checked_allocation_count<ForecastPrediction>(horizon * series.size());
    const std::string model_name(kGlobalLagModelName);
    // One output vector per series, indexed as series, so parallel tasks write disjoint slots and
    // the joined result is ordered by series id, then step.
    std::vector<std::vector<ForecastPrediction>> per_series(series.size());

    if (backend_.selected == "cpu") {
        // Each series runs as its own parallel task over a private copy of its history; steps
        // within a series stay sequential because each reads the values forecast before it.
        tbb::parallel_for(std::size_t{0}, series.size(), [&](std::size_t i) {
            check_interrupt();
            const std::string& id = series[i].first;
            const std::vector<ForecastRow>& rows = series[i].second;
            // An empty series is rejected inside its task; the batched path rejects it in
            // series_last_timestamps instead.
            if (rows.empty()) raise_invalid_input("empty series history");
            std::vector<ForecastRow> working;
            checked_reserve(working, rows.size() + horizon);
            append_rows(working, rows);
            const Timestamp last = rows.back().timestamp;
            std::vector<ForecastPrediction>& out = per_series[i];
            checked_reserve(out, horizon);
            // Each step reads the series' whole history again.
            InterruptBudget budget;
            for (std::uint64_t h = 1; h <= horizon; ++h) {
                // Checks for interrupts once every 256 steps.
                if ((h & 0xff) == 0) check_interrupt();
                // The first step is charged four times the history length, matching the costlier
                // build that checks series and order.
                budget.spend(lag_feature_row_work(layout_, h == 1 ? 4 * working.size() : working.size()));
                // Step h lies h periods after this series' own last observed timestamp, whatever
                // the other series end on.
                const Timestamp at = advance_timestamp(last, frequency, h);
                const CovariateMap* covariates = find_known(known, id, at);
                // The first step checks the history's series and order; appended steps keep both.
                const std::vector<double> row =
                    h == 1 ? build_lag_feature_row(layout_, id, working, at, covariates)
                           : build_lag_feature_row_sorted(layout_, id, working, at, covariates);
                const double value = finish_step(target_mode_, id, working, at,
                                                 predict_single_row(state.model, row), covariates);
                out.push_back(ForecastPrediction{id, at, h, model_name, value});
            }
        });
    } else {
        // Other backends go step by step across all series: one feature row per series per step,
        // scored together in a single batched prediction, so every series reaches step h before
        // any reaches h + 1.
        const std::vector<Timestamp> last = series_last_timestamps(series);
        std::vector<std::vector<ForecastRow>> working(series.size());
        for (std::size_t i = 0; i < series.size(); ++i) {
            append_rows(working[i], series[i].second);
            checked_reserve(per_series[i], horizon);
        }
        InterruptBudget budget;
        std::vector<Timestamp> at(series.size());
        std::vector<const CovariateMap*> covariates(series.size());
        for (std::uint64_t h = 1; h <= horizon; ++h) {
            check_interrupt();
            std::vector<std::vector<double>> rows;
            rows.reserve(series.size());
            for (std::size_t i = 0; i < series.size(); ++i) {
                budget.spend(lag_feature_row_work(layout_, h == 1 ? 4 * working[i].size() : working[i].size()));
                const std::string& id = series[i].first;
                at[i] = advance_timestamp(last[i], frequency, h);
                covariates[i] = find_known(known, id, at[i]);
                rows.push_back(
                    h == 1 ? build_lag_feature_row(layout_, id, working[i], at[i], covariates[i])
                           : build_lag_feature_row_sorted(layout_, id, working[i], at[i], covariates[i]));
            }
            // outputs[i] is the raw booster output for series i; finish_step still has to undo the
            // target mode.
            const std::vector<double> outputs =
                state.model.predict_dataset(lag_feature_matrix(std::move(rows)));
            for (std::size_t i = 0; i < series.size(); ++i) {
                const std::string& id = series[i].first;
                const double value =
                    finish_step(target_mode_, id, working[i], at[i], outputs[i], covariates[i]);
                per_series[i].push_back(ForecastPrediction{id, at[i], h, model_name, value});
            }
        }
    }
    // total, the checked horizon times series count, is passed along as the size of the joined
    // result.
    return ForecastResult::join(std::move(per_series), total);
}

json::Value GlobalLagForecaster::metadata() const {
    // Seven keys always; the three below are added only when fitted, and sorted orders all of them
    // by key.
    json::Value::Object members{
        {"model", std::string(kGlobalLagModelName)},
        {"feature_names",
         json::Value(json::Value::Array(layout_.feature_names.begin(), layout_.feature_names.end()))},
        {"lag_config", layout_.config.serialize()},
        {"booster_config", booster_.serialize_value()},
        {"target_mode", target_mode_.name()},
        {"sample_weight_mode", weighting_.name()},
        {"backend", backend_value(backend_)},
    };
    if (fitted_) {
        members.emplace_back("training_rows", json::Value::u64(training_rows_));
        members.emplace_back("series_count", json::Value::u64(fitted_->history.size()));
        // A fitted model without native metadata reports null instead of omitting the key.
        members.emplace_back("native_model_metadata", fitted_->model.metadata
                                                          ? fitted_->model.metadata->serialize_value()
                                                          : json::Value(nullptr));
    }
    return json::Value::sorted(std::move(members));
}

} // namespace zandrel::core

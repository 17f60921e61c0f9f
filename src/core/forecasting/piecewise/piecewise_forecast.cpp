// Point forecasts and intervals of the piecewise-linear seasonal model, one task per fitted series, joined in
// series-id order.
#include "core/forecasting/piecewise/piecewise_forecast.h"

#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "core/forecasting/frame/frequency.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/forecasting/piecewise/piecewise_intervals.h"
#include "core/forecasting/piecewise/series_tasks.h"

#include <algorithm>
#include <cmath>

namespace zandrel::core {
namespace {

// Output of one series task. Each task fills its own slot of parts, so tasks write disjoint slots
// and the join keeps id order.
struct SeriesForecast {
    std::vector<ForecastPrediction> predictions;
    std::vector<ForecastIntervalPrediction> intervals;
};

// Walks the timestamps in order, giving the r-th one horizon r + 1, so the first requested
// timestamp is step 1 whatever its distance from the last training timestamp. Each step gets its
// own cap and floor, which feed both the point prediction and its intervals. The interval rows of
// a step follow those of the previous step, one per configured level, in level order.
SeriesForecast forecast_series_at_timestamps(const std::string& id,
                                             const FittedPiecewiseLinearSeasonalSeries& series,
                                             const std::vector<Timestamp>& timestamps,
                                             const PiecewiseLinearSeasonalConfig& config) {
    const bool intervals = !config.interval_levels.empty();
    // The spread depends only on the fitted series, so it is computed once; without interval
    // levels it is never read and stays 0.
    const double spread = intervals ? piecewise_residual_spread(series) : 0.0;
    SeriesForecast out;
    out.predictions.reserve(timestamps.size());
    // The same per-step cost is charged to the interrupt budget before each step is built.
    const std::uint64_t step_work = piecewise_step_work(series, config);
    InterruptBudget budget;
    for (std::size_t r = 0; r < timestamps.size(); ++r) {
        budget.spend(step_work);
        const PiecewiseStep step = piecewise_step_at(series, id, timestamps[r], r + 1);
        const LogisticBounds bounds = logistic_cap_floor(piecewise_future_context(step, config, 1.0));
        const PiecewiseStepPrediction p = predict_piecewise_step(step, bounds, config);
        ForecastPrediction row{id, step.timestamp, step.horizon, std::string(kPiecewiseModelName),
                               p.prediction};
        if (intervals) {
            std::vector<ForecastIntervalPrediction> rows = piecewise_interval_predictions(
                piecewise_interval_inputs(step, p, bounds, spread, config), config.interval_levels, config);
            out.intervals.insert(out.intervals.end(), std::make_move_iterator(rows.begin()),
                                 std::make_move_iterator(rows.end()));
        }
        out.predictions.push_back(std::move(row));
    }
    return out;
}

// Refuses a forecast whose rows (and interval rows) cannot be held.
void check_forecast_size(const PiecewiseTimestampMap& timestamps, std::size_t levels) {
    // Sums the per-series counts with an overflow check. For example, 3 series of 10 timestamps
    // with 2 levels give 30 prediction rows and 60 interval rows, and both counts are checked
    // against what can be allocated before any task starts.
    unsigned long long rows = 0;
    for (const auto& [id, list] : timestamps)
        if (__builtin_add_overflow(rows, static_cast<unsigned long long>(list.size()), &rows))
            throw AllocationError("cannot allocate the forecast rows");
    checked_allocation_count<ForecastPrediction>(rows);
    unsigned long long intervals = 0;
    if (__builtin_mul_overflow(rows, static_cast<unsigned long long>(levels), &intervals))
        throw AllocationError("cannot allocate the forecast interval rows");
    checked_allocation_count<ForecastIntervalPrediction>(intervals);
}

} // namespace

// A positive transformed scale wins. Otherwise residuals {3, -4} give sqrt((9 + 16) / 2) ≈ 3.54,
// and every stored residual enters, finite or not.
double piecewise_residual_spread(const FittedPiecewiseLinearSeasonalSeries& series) {
    if (series.transformed_residual_scale > 0.0) return series.transformed_residual_scale;
    if (series.residuals.empty()) return 0.0;
    double squares = 0.0;
    for (double r : series.residuals)
        squares += r * r;
    return std::sqrt(squares / static_cast<double>(series.residuals.size()));
}

// One spread serves as the residual scale on both the response and the link scale. The coefficient
// uncertainty comes from the step prediction's own standard deviation on each scale.
PiecewiseIntervalInputs piecewise_interval_inputs(const PiecewiseStep& step, const PiecewiseStepPrediction& p,
                                                  const LogisticBounds& bounds, double spread,
                                                  const PiecewiseLinearSeasonalConfig& config) {
    PiecewiseIntervalInputs in;
    in.series_id = step.series_id;
    in.timestamp = step.timestamp;
    in.step = step.horizon;
    in.model = kPiecewiseModelName;
    in.point = p.prediction;
    in.response_offsets = piecewise_trend_draws(step, config);
    in.link_offsets = piecewise_link_trend_draws(step, config);
    in.residual_scale = spread;
    in.coefficient_se = p.prediction_std;
    in.link_residual_scale = spread;
    in.link_centre = p.linear_predictor;
    in.link_coefficient_se = p.linear_predictor_std;
    in.bounds = bounds;
    return in;
}

// The product of series count and horizon is checked before anything is reserved. Step i is
// advance_timestamp(anchor, frequency, i), so i = 1 lies one period after the anchor. Interrupts
// are polled once every 65536 steps, when the low 16 bits of i are zero.
PiecewiseTimestampMap piecewise_horizon_timestamps(const FittedPiecewiseLinearSeasonalState& fitted,
                                                   std::uint64_t horizon) {
    PiecewiseTimestampMap out;
    unsigned long long total = 0;
    if (__builtin_mul_overflow(static_cast<unsigned long long>(fitted.series.size()), horizon, &total))
        throw AllocationError("cannot allocate " + std::to_string(horizon) + " forecast steps");
    checked_allocation_count<ForecastPrediction>(total);
    for (const auto& [id, series] : fitted.series) {
        const auto anchor = fitted.anchor_timestamp_by_series.find(id);
        const Timestamp from =
            anchor == fitted.anchor_timestamp_by_series.end() ? series.last_timestamp : anchor->second;
        std::vector<Timestamp>& list = out[id];
        list.reserve(horizon);
        for (std::uint64_t i = 1; i <= horizon; ++i) {
            if ((i & 0xffff) == 0) check_interrupt();
            list.push_back(advance_timestamp(from, fitted.frame.frequency, i));
        }
    }
    return out;
}

ForecastResult
piecewise_forecast_at_timestamps(const PiecewiseLinearSeasonalConfig& config,
                                 const std::optional<FittedPiecewiseLinearSeasonalState>& fitted,
                                 const PiecewiseTimestampMap& timestamps) {
    // Validation runs before any work. Each fitted series needs a non-empty list, strictly
    // increasing and starting after its last training timestamp (not its anchor), so a repeated
    // timestamp fails. Ids that were not fitted are rejected afterwards.
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    if (timestamps.empty()) raise_invalid_input("future_timestamps must contain at least one timestamp");
    for (const auto& [id, series] : fitted->series) {
        const auto found = timestamps.find(id);
        if (found == timestamps.end())
            raise_invalid_input("future_timestamps_by_series is missing fitted series " + id);
        if (found->second.empty())
            raise_invalid_input("future_timestamps for series " + id + " must not be empty");
        Timestamp previous = series.last_timestamp;
        for (const Timestamp t : found->second) {
            if (!(previous < t))
                raise_invalid_input("future_timestamps for series " + id +
                                    " must be strictly after the last training timestamp and increasing");
            previous = t;
        }
    }
    for (const auto& [id, list] : timestamps)
        if (!fitted->series.contains(id))
            raise_invalid_input("future_timestamps_by_series contains unknown series " + id);
    // Size limits are checked only after every list has passed validation.
    check_forecast_size(timestamps, config.interval_levels.size());

    // Pointers into the map fix the id order. Task i writes parts[i], so the output order does not
    // depend on how the tasks are scheduled.
    std::vector<const std::pair<const std::string, FittedPiecewiseLinearSeasonalSeries>*> order;
    for (const auto& entry : fitted->series)
        order.push_back(&entry);
    std::vector<SeriesForecast> parts(order.size());
    run_series_tasks(order.size(), [&](std::size_t i) {
        parts[i] = forecast_series_at_timestamps(order[i]->first, order[i]->second,
                                                 timestamps.at(order[i]->first), config);
    });
    // Counting first lets each joined vector be reserved once. Rows are then moved series by
    // series, so predictions and intervals each keep id order, then step order.
    std::vector<ForecastPrediction> predictions;
    std::vector<ForecastIntervalPrediction> intervals;
    std::size_t prediction_count = 0, interval_count = 0;
    for (const SeriesForecast& part : parts) {
        prediction_count += part.predictions.size();
        interval_count += part.intervals.size();
    }
    predictions.reserve(prediction_count);
    intervals.reserve(interval_count);
    for (SeriesForecast& part : parts) {
        for (ForecastPrediction& p : part.predictions) {
            check_interrupt_at_row(predictions.size());
            predictions.push_back(std::move(p));
        }
        for (ForecastIntervalPrediction& r : part.intervals) {
            check_interrupt_at_row(intervals.size());
            intervals.push_back(std::move(r));
        }
    }
    return ForecastResult::with_intervals(std::move(predictions), std::move(intervals));
}

// Both checks come before the timestamps are generated. The generated lists then pass through the
// same validation as caller-supplied ones, so an anchor before the last training timestamp can
// make the first step fail it.
ForecastResult piecewise_forecast(const PiecewiseLinearSeasonalConfig& config,
                                  const std::optional<FittedPiecewiseLinearSeasonalState>& fitted,
                                  std::uint64_t horizon) {
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    return piecewise_forecast_at_timestamps(config, fitted, piecewise_horizon_timestamps(*fitted, horizon));
}

} // namespace zandrel::core

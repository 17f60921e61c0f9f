// Rolling-origin folds, their splitter and forecast metric sets as Python classes, and the module functions
// that score forecasts (metric sets, RMSSE, WRMSSE, competition scores, ordered weights).
#pragma once

#include "core/forecasting/evaluation/metrics.h"
#include "core/forecasting/evaluation/splitter.h"
#include "py/frame/call.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct ForecastFoldObject {
    core::ForecastFold fold;

    static const ClassDef python;
};

struct RollingOriginSplitterObject {
    core::RollingOriginSplitter splitter;

    static const ClassDef python;
};

struct ForecastMetricSetObject {
    core::ForecastMetricSet metrics;

    static const ClassDef python;
};

Ref forecast_fold_to_python(core::ForecastFold fold);
Ref forecast_metric_set_to_python(core::ForecastMetricSet metrics);

// In registration order: rmsse_scale_value, wrmsse_value, aggregate_equal_level_wrmsse_value,
// ordered_nonnegative_weights_value, competition_forecast_metrics_value, forecast_evaluate_metrics.
extern const Entry forecast_metric_function_entries[6];

} // namespace zandrel::py

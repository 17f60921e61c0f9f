// Folds, the rolling-origin splitter, metric sets and the metric functions. Arguments are converted and
// timestamps parsed with the interpreter lock held; the core work runs without it.
#include "py/forecasting/evaluation/forecast_evaluation.h"

#include "base/allocation.h"
#include "core/error.h"
#include "py/forecasting/frame/forecast_conversions.h"
#include "py/forecasting/frame/forecast_frame.h"
#include "py/forecasting/frame/forecast_result.h"
#include "py/frame/convert.h"
#include "py/frame/interrupt.h"
#include "py/frame/pool.h"

#include <string>
#include <utility>
#include <vector>

namespace zandrel::py {
namespace {

// ---- ForecastFold ----

template <class F> Ref read_fold(Call& c, F&& get) {
    // Shared by every fold getter: borrows the fold object and passes its core fold to the getter,
    // which builds a new Python value.
    auto self = self_ref<ForecastFoldObject>(c);
    return get(self->fold);
}

// Timestamps are returned as text produced by forecast_datetime_text, not as Python datetime
// objects.
Ref datetime_to_python(core::Timestamp t) {
    return to_py(std::string_view(core::forecast_datetime_text(t)));
}

Ref fold_id(Call& c) {
    return read_fold(c, [](const core::ForecastFold& f) { return to_py(std::string_view(f.fold_id)); });
}
Ref train_indices(Call& c) {
    return read_fold(c, [](const core::ForecastFold& f) { return to_py(f.train_indices); });
}
Ref validation_indices(Call& c) {
    return read_fold(c, [](const core::ForecastFold& f) { return to_py(f.validation_indices); });
}
Ref train_start(Call& c) {
    return read_fold(c, [](const core::ForecastFold& f) { return datetime_to_python(f.train_start); });
}
Ref train_end(Call& c) {
    return read_fold(c, [](const core::ForecastFold& f) { return datetime_to_python(f.train_end); });
}
Ref validation_start(Call& c) {
    return read_fold(c, [](const core::ForecastFold& f) { return datetime_to_python(f.validation_start); });
}
Ref validation_end(Call& c) {
    return read_fold(c, [](const core::ForecastFold& f) { return datetime_to_python(f.validation_end); });
}
Ref fold_horizon(Call& c) {
    return read_fold(c, [](const core::ForecastFold& f) { return to_py(f.horizon); });
}
Ref fold_step(Call& c) {
    return read_fold(c, [](const core::ForecastFold& f) { return to_py(f.step); });
}
Ref fold_metadata_json(Call& c) {
    // Only the fold's metadata is rendered here; to_json below renders the whole fold.
    return read_fold(
        c, [](const core::ForecastFold& f) { return to_py(core::forecast_fold_metadata_json(f.metadata)); });
}
Ref fold_to_json(Call& c) {
    return read_fold(c, [](const core::ForecastFold& f) { return to_py(core::forecast_fold_json(f)); });
}

const Entry forecast_fold_entries[] = {
    def<"metadata_json($self)", fold_metadata_json>(),
    def<"to_json($self)", fold_to_json>(),
    readonly<"fold_id", fold_id>(),
    readonly<"train_indices", train_indices>(),
    readonly<"validation_indices", validation_indices>(),
    readonly<"train_start", train_start>(),
    readonly<"train_end", train_end>(),
    readonly<"validation_start", validation_start>(),
    readonly<"validation_end", validation_end>(),
    readonly<"horizon", fold_horizon>(),
    readonly<"step", fold_step>(),
};

// ---- RollingOriginSplitter ----

using Splitter = RollingOriginSplitterObject;

// An empty optional reads as None, so unset max_train_size and n_splits show as None.
Ref optional_to_python(const std::optional<std::uint64_t>& value) {
    return value ? to_py(*value) : none();
}

// step and min_train_size default to 1; range checks on these numbers are left to
// RollingOriginSplitter::create.
Ref splitter_new(Call& c) {
    const std::uint64_t horizon = c.u64(0);
    const std::uint64_t step = c.u64_or(1, 1);
    const std::uint64_t min_train_size = c.u64_or(2, 1);
    const std::optional<std::uint64_t> max_train_size = c.opt_u64(3);
    const std::optional<std::uint64_t> n_splits = c.opt_u64(4);
    const std::string window = c.str_or(5, "expanding");
    core::SplitWindow kind;
    // The window text must match exactly: "Sliding" or "rolling" raises ValueError before the
    // splitter is created.
    if (window == "expanding")
        kind = core::SplitWindow::Expanding;
    else if (window == "sliding")
        kind = core::SplitWindow::Sliding;
    else
        throw value_error("forecast window must be 'expanding' or 'sliding'");
    return new_object<Splitter>(
        c.type(), Splitter{core::RollingOriginSplitter::create(horizon, step, min_train_size, max_train_size,
                                                               n_splits, kind)});
}

// Declared without $self, so it is called on the class and builds a splitter from core's expanding
// factory with only a horizon and minimum train size.
Ref splitter_expanding(Call& c) {
    const std::uint64_t horizon = c.u64(0);
    const std::uint64_t min_train_size = c.u64(1);
    return new_object<Splitter>(Splitter{core::RollingOriginSplitter::expanding(horizon, min_train_size)});
}

// The sliding factory needs all three sizes; max_train_size has no default here.
Ref splitter_sliding(Call& c) {
    const std::uint64_t horizon = c.u64(0);
    const std::uint64_t min_train_size = c.u64(1);
    const std::uint64_t max_train_size = c.u64(2);
    return new_object<Splitter>(
        Splitter{core::RollingOriginSplitter::sliding(horizon, min_train_size, max_train_size)});
}

// Shared by split and n_splits_for_frame. The full fold vector is computed with the lock released,
// reading the splitter and frame through references kept alive by self and frame.
std::vector<core::ForecastFold> run_split(Call& c) {
    auto self = self_ref<Splitter>(c);
    auto frame = object_arg<ForecastFrameObject>(c, 0);
    const core::RollingOriginSplitter& splitter = self->splitter;
    const core::ForecastFrame& data = frame->frame;
    return run_released(std::nullopt, [&] { return splitter.split(data); });
}

Ref split(Call& c) {
    // Folds are moved one at a time into new ForecastFold objects, so folds[k] is empty after its
    // item is stored.
    std::vector<core::ForecastFold> folds = run_split(c);
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(folds.size()))));
    for (std::size_t k = 0; k < folds.size(); ++k) {
        // Calls look_or_let_the_lock_go at items 0, 256, 512 and so on while the list is built.
        if ((k & 255) == 0) look_or_let_the_lock_go();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k),
                        forecast_fold_to_python(std::move(folds[k])).release());
    }
    return list;
}

Ref n_splits_for_frame(Call& c) {
    // Counting runs the full split and discards the folds, so it costs as much as split itself.
    return to_py(static_cast<std::uint64_t>(run_split(c).size()));
}

template <class F> Ref read_splitter(Call& c, F&& get) {
    auto self = self_ref<Splitter>(c);
    return get(self->splitter);
}
Ref splitter_horizon(Call& c) {
    return read_splitter(c, [](const core::RollingOriginSplitter& s) { return to_py(s.horizon); });
}
Ref splitter_step(Call& c) {
    return read_splitter(c, [](const core::RollingOriginSplitter& s) { return to_py(s.step); });
}
Ref splitter_min_train_size(Call& c) {
    return read_splitter(c, [](const core::RollingOriginSplitter& s) { return to_py(s.min_train_size); });
}
Ref splitter_max_train_size(Call& c) {
    return read_splitter(
        c, [](const core::RollingOriginSplitter& s) { return optional_to_python(s.max_train_size); });
}
Ref splitter_n_splits(Call& c) {
    return read_splitter(c,
                         [](const core::RollingOriginSplitter& s) { return optional_to_python(s.n_splits); });
}
Ref splitter_window(Call& c) {
    return read_splitter(c, [](const core::RollingOriginSplitter& s) {
        // Any window other than Sliding is reported as "expanding".
        return to_py(std::string_view(s.window == core::SplitWindow::Sliding ? "sliding" : "expanding"));
    });
}

const Entry splitter_constructor = constructor<
    "RollingOriginSplitter(horizon, step=1, min_train_size=1, max_train_size=None, n_splits=None, "
    "window=\"expanding\")",
    splitter_new, py_err_from_core_error>();

const Entry splitter_entries[] = {
    def<"expanding(horizon, min_train_size)", splitter_expanding, py_err_from_core_error>(),
    def<"sliding(horizon, min_train_size, max_train_size)", splitter_sliding, py_err_from_core_error>(),
    def<"split($self, frame)", split>(),
    def<"n_splits_for_frame($self, frame)", n_splits_for_frame>(),
    readonly<"horizon", splitter_horizon>(),
    readonly<"step", splitter_step>(),
    readonly<"min_train_size", splitter_min_train_size>(),
    readonly<"max_train_size", splitter_max_train_size>(),
    readonly<"n_splits", splitter_n_splits>(),
    readonly<"window", splitter_window>(),
};

// ---- ForecastMetricSet ----

using MetricSet = ForecastMetricSetObject;

// The body of ForecastMetricSet.evaluate and forecast_evaluate_metrics.
Ref evaluate(Call& c) {
    // Arguments are converted and timestamps parsed with the interpreter lock held. Only the
    // metric computation runs without it, so conversion errors surface before any scoring.
    auto forecast = object_arg<ForecastResultObject>(c, 0);
    std::vector<RawForecastActual> raw_actuals = c.convert(1, forecast_actuals_from_python);
    std::vector<RawForecastActual> raw_training;
    // Without training_actuals the training list stays empty; how MASE behaves then is decided by
    // evaluate_forecast_metrics.
    if (c.given(2)) raw_training = c.convert(2, forecast_actuals_from_python);
    const std::optional<std::uint64_t> seasonality = c.opt_u64(3);
    const std::vector<core::ForecastActual> actuals = parse_forecast_actuals(std::move(raw_actuals));
    const std::vector<core::ForecastActual> training = parse_forecast_actuals(std::move(raw_training));
    const core::ForecastResult& result = forecast->result;
    return forecast_metric_set_to_python(run_released(std::nullopt, [&] {
        return core::evaluate_forecast_metrics(result, actuals, training, seasonality);
    }));
}

Ref metric_set_new(Call& c) {
    // Each metric defaults to 0.0 and mase to None. Values are stored as given, without checks.
    core::ForecastMetricSet m;
    m.mae = c.f64_or(0, 0.0);
    m.rmse = c.f64_or(1, 0.0);
    m.normalized_rmse = c.f64_or(2, 0.0);
    m.wape = c.f64_or(3, 0.0);
    m.smape = c.f64_or(4, 0.0);
    m.bias = c.f64_or(5, 0.0);
    m.mase = c.opt_f64(6);
    return new_object<MetricSet>(c.type(), MetricSet{m});
}

// The member pointer picks which double field to read, giving one getter per metric from a single
// template.
template <double core::ForecastMetricSet::*Field> Ref metric(Call& c) {
    auto self = self_ref<MetricSet>(c);
    return to_py(self->metrics.*Field);
}
Ref metric_mase(Call& c) {
    auto self = self_ref<MetricSet>(c);
    // mase is optional and reads as None when unset.
    return self->metrics.mase ? to_py(*self->metrics.mase) : none();
}
Ref metric_to_json(Call& c) {
    auto self = self_ref<MetricSet>(c);
    return to_py(core::forecast_metric_set_json(self->metrics));
}

const Entry metric_set_constructor =
    constructor<"ForecastMetricSet(mae=0.0, rmse=0.0, normalized_rmse=0.0, wape=0.0, smape=0.0, bias=0.0, "
                "mase=None)",
                metric_set_new>();

const Entry metric_set_entries[] = {
    def<"evaluate(forecast, actuals, training_actuals=None, mase_seasonality=None)", evaluate,
        py_err_from_core_error>(),
    def<"to_json($self)", metric_to_json>(),
    readonly<"mae", metric<&core::ForecastMetricSet::mae>>(),
    readonly<"rmse", metric<&core::ForecastMetricSet::rmse>>(),
    readonly<"normalized_rmse", metric<&core::ForecastMetricSet::normalized_rmse>>(),
    readonly<"wape", metric<&core::ForecastMetricSet::wape>>(),
    readonly<"smape", metric<&core::ForecastMetricSet::smape>>(),
    readonly<"bias", metric<&core::ForecastMetricSet::bias>>(),
    readonly<"mase", metric_mase>(),
};

// ---- module functions ----

Ref rmsse_scale_value(Call& c) {
    // seasonal_period defaults to 1. The training values are copied into a vector before the lock
    // is released.
    const std::vector<double> train = c.f64s(0);
    const std::uint64_t period = c.u64_or(1, 1);
    return to_py(run_released(std::nullopt, [&] { return core::rmsse_scale(train, period); }));
}

std::vector<core::WrmsseSeries> wrmsse_series_from_python(PyObject* sequence) {
    // Each item is read as a 5-element tuple in the order series id, train values, actual values,
    // forecast values, weight.
    return tuples_from_python<core::WrmsseSeries>(sequence, 5, [](PyObject* const* t) {
        core::WrmsseSeries s;
        s.series_id = to_str(t[0]);
        s.train = to_f64s(t[1]);
        s.actual = to_f64s(t[2]);
        s.forecast = to_f64s(t[3]);
        s.weight = to_f64(t[4]);
        return s;
    });
}

std::vector<std::pair<std::string, double>> named_values_from_python(PyObject* sequence) {
    // Each item is read as a 2-element tuple of name and value, as used for level scores and raw
    // weights.
    return tuples_from_python<std::pair<std::string, double>>(sequence, 2, [](PyObject* const* t) {
        std::string name = to_str(t[0]);
        return std::pair<std::string, double>(std::move(name), to_f64(t[1]));
    });
}

Ref wrmsse_value(Call& c) {
    const std::vector<core::WrmsseSeries> series = c.convert(0, wrmsse_series_from_python);
    const std::uint64_t period = c.u64_or(1, 1);
    // The WRMSSE result is returned as JSON text, not as a Python object.
    return to_py(run_released(std::nullopt, [&] { return core::wrmsse_json(core::wrmsse(series, period)); }));
}

Ref aggregate_equal_level_wrmsse_value(Call& c) {
    const auto levels = c.convert(0, named_values_from_python);
    // Each level score pair is combined by aggregate_equal_level_wrmsse, and the result is
    // returned as JSON text.
    return to_py(run_released(
        std::nullopt, [&] { return core::level_wrmsse_json(core::aggregate_equal_level_wrmsse(levels)); }));
}

Ref ordered_nonnegative_weights_value(Call& c) {
    const std::vector<std::string> ids = c.strs(0);
    const auto raw = c.convert(1, named_values_from_python);
    // The weights come back in a std::map, so they are ordered by id string rather than by the
    // order of ids.
    const std::map<std::string, double> weights =
        run_released(std::nullopt, [&] { return core::ordered_nonnegative_weights(ids, raw); });
    return to_py(weights);
}

Ref competition_forecast_metrics_value(Call& c) {
    const std::vector<std::vector<double>> training = c.f64_rows(0);
    const std::vector<double> actuals = c.f64s(1);
    const std::vector<double> forecasts = c.f64s(2);
    const std::uint64_t seasonality = c.u64(3);
    const std::optional<double> baseline_smape = c.opt_f64(4);
    const std::optional<double> baseline_mase = c.opt_f64(5);
    // The baselines come as a pair. Passing only baseline_smape, or only baseline_mase, raises
    // ValueError before any metric is computed.
    if (baseline_smape.has_value() != baseline_mase.has_value())
        throw value_error("baseline_smape and baseline_mase must be provided together");
    std::optional<core::CompetitionBaselines> baselines;
    // Checking one field is enough, since the check above guarantees both are present or both
    // absent.
    if (baseline_smape) baselines = core::CompetitionBaselines{*baseline_smape, *baseline_mase};
    return to_py(run_released(std::nullopt, [&] {
        return core::competition_metrics_json(
            core::competition_forecast_metrics(training, actuals, forecasts, seasonality, baselines));
    }));
}

} // namespace

// Takes the fold by value and moves it into the new object, so callers that pass with std::move
// avoid copying index vectors.
Ref forecast_fold_to_python(core::ForecastFold fold) {
    return new_object<ForecastFoldObject>(ForecastFoldObject{std::move(fold)});
}

Ref forecast_metric_set_to_python(core::ForecastMetricSet metrics) {
    return new_object<MetricSet>(MetricSet{metrics});
}

const ClassDef ForecastFoldObject::python{"ForecastFold", nullptr, forecast_fold_entries};
const ClassDef RollingOriginSplitterObject::python{"RollingOriginSplitter", &splitter_constructor,
                                                   splitter_entries};
const ClassDef ForecastMetricSetObject::python{"ForecastMetricSet", &metric_set_constructor,
                                               metric_set_entries};

// The six entries must stay in the order and count declared in the header's array of size 6.
const Entry forecast_metric_function_entries[] = {
    def<"rmsse_scale_value(train, seasonal_period=1)", rmsse_scale_value>(),
    def<"wrmsse_value(series, seasonal_period=1)", wrmsse_value>(),
    def<"aggregate_equal_level_wrmsse_value(level_scores)", aggregate_equal_level_wrmsse_value>(),
    def<"ordered_nonnegative_weights_value(ids, raw_weights)", ordered_nonnegative_weights_value>(),
    def<"competition_forecast_metrics_value(training_series, actuals, forecasts, seasonality, "
        "baseline_smape=None, baseline_mase=None)",
        competition_forecast_metrics_value>(),
    def<"forecast_evaluate_metrics(forecast, actuals, training_actuals=None, mase_seasonality=None)",
        evaluate, py_err_from_core_error>(),
};

} // namespace zandrel::py

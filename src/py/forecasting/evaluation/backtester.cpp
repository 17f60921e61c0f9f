// The backtester's nine run methods differ only in the model class they take: each borrows the model and the
// frame for the whole call and runs the backtest on copies with the interpreter lock released.
#include "py/forecasting/evaluation/backtester.h"

#include "core/error.h"
#include "core/forecasting/evaluation/backtest_run.h"
#include "py/forecasting/selection/auto_forecast_model.h"
#include "py/forecasting/local/ets_arima_forecasters.h"
#include "py/forecasting/evaluation/forecast_evaluation.h"
#include "py/forecasting/frame/forecast_frame.h"
#include "py/forecasting/frame/forecast_result.h"
#include "py/forecasting/boosted/lag_forecaster.h"
#include "py/forecasting/local/naive_forecasters.h"
#include "py/forecasting/local/theta_forecasters.h"
#include "py/frame/interrupt.h"
#include "py/frame/pool.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zandrel::py {
namespace {

using Backtester = RollingOriginBacktesterObject;
using FoldResult = BacktestFoldResultObject;
using Result = BacktestResultObject;

// ---- BacktestFoldResult ----

Ref fold_result_fold(Call& c) {
    auto self = self_ref<FoldResult>(c);
    // Each read builds a new Python object from the stored fold, so two reads return distinct
    // objects.
    return forecast_fold_to_python(self->result.fold);
}
Ref fold_result_metrics(Call& c) {
    auto self = self_ref<FoldResult>(c);
    return forecast_metric_set_to_python(self->result.metrics);
}
Ref fold_result_predictions(Call& c) {
    auto self = self_ref<FoldResult>(c);
    return predictions_to_python(self->result.predictions);
}
Ref fold_result_to_json(Call& c) {
    auto self = self_ref<FoldResult>(c);
    // The JSON text is built with the lock held, unlike BacktestResult.to_json.
    return to_py(std::string_view(core::backtest_fold_result_json(self->result)));
}

const Entry fold_result_entries[] = {
    def<"to_json($self)", fold_result_to_json>(),
    readonly<"fold", fold_result_fold>(),
    readonly<"metrics", fold_result_metrics>(),
    readonly<"predictions", fold_result_predictions>(),
};

// ---- BacktestResult ----

Ref result_folds(Call& c) {
    // Builds a list of new BacktestFoldResult objects, each holding its own copy of a fold.
    auto self = self_ref<Result>(c);
    const auto& folds = self->result.folds;
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(folds.size()))));
    OutputBudget budget; // a fold copies its row indices and predictions
    for (std::size_t k = 0; k < folds.size(); ++k) {
        const core::BacktestFoldResult& fold = folds[k];
        // Estimated cost per fold: 64, plus one per train and validation index, plus 64 per
        // prediction. For example, 100 train, 10 validation and 10 predictions spend 64 + 110 +
        // 640 = 814.
        budget.spend(64 + fold.fold.train_indices.size() + fold.fold.validation_indices.size() +
                     64 * fold.predictions.size());
        // PyList_SET_ITEM steals the reference, so release() hands ownership to the list. Every
        // slot of the new list has to be filled before it is returned.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k),
                        new_object<FoldResult>(FoldResult{fold}).release());
    }
    return list;
}
Ref result_metrics(Call& c) {
    auto self = self_ref<Result>(c);
    // mase-style optionality: a result without metrics reads as None.
    return self->result.metrics ? forecast_metric_set_to_python(*self->result.metrics) : none();
}
Ref result_to_json(Call& c) {
    auto self = self_ref<Result>(c);
    const core::BacktestResult& result = self->result;
    // The result JSON may be large, so it is built with the interpreter lock released; the Python
    // string is made after the lock is taken back.
    return to_py(
        std::string_view(run_released(std::nullopt, [&] { return core::backtest_result_json(result); })));
}

const Entry result_entries[] = {
    def<"to_json($self)", result_to_json>(),
    readonly<"folds", result_folds>(),
    readonly<"metrics", result_metrics>(),
};

// ---- RollingOriginBacktester ----

Ref backtester_new(Call& c) {
    auto splitter = object_arg<RollingOriginSplitterObject>(c, 0);
    const std::optional<std::uint64_t> seasonality = c.opt_u64(1);
    // The backtester starts from the splitter held by the Python splitter argument.
    core::RollingOriginBacktester backtester(splitter->splitter);
    // Seasonality is applied only when given; otherwise mase_seasonality stays empty and reads as
    // None.
    if (seasonality) backtester = std::move(backtester).with_mase_seasonality(*seasonality);
    return new_object<Backtester>(c.type(), Backtester{std::move(backtester)});
}

Ref backtester_splitter(Call& c) {
    auto self = self_ref<Backtester>(c);
    // The returned splitter object is built from the backtester's member, so changing it leaves
    // this backtester unchanged.
    return new_object<RollingOriginSplitterObject>(RollingOriginSplitterObject{self->backtester.splitter});
}
Ref backtester_mase_seasonality(Call& c) {
    auto self = self_ref<Backtester>(c);
    const auto& value = self->backtester.mase_seasonality;
    return value ? to_py(*value) : none();
}

// "run_…($self, model, frame)": the model's core value is copied once for the run and once per fold.
template <class Model> Ref run(Call& c) {
    // The backtester, model and frame objects stay referenced for the whole call, so the
    // references taken below remain valid while the lock is released.
    auto self = self_ref<Backtester>(c);
    auto model = object_arg<Model>(c, 0);
    auto frame = object_arg<ForecastFrameObject>(c, 1);
    const core::RollingOriginBacktester& backtester = self->backtester;
    const auto& source = model->model;
    const core::ForecastFrame& data = frame->frame;
    core::BacktestResult result = run_released(std::nullopt, [&] {
        if constexpr (std::is_same_v<Model, AutoForecastModelObject>) {
            // AutoForecaster is copied through clone(), and the lambda supplies a fresh clone for
            // each fold.
            const core::AutoForecaster copy = source.clone();
            return core::run_model_backtest(backtester, copy, data,
                                            [](const core::AutoForecaster& m) { return m.clone(); });
        } else {
            // The copy is made inside the released section, so the Python-side model is never
            // fitted by a backtest run.
            const auto copy = source;
            return core::run_model_backtest(backtester, copy, data);
        }
    });
    return new_object<Result>(Result{std::move(result)});
}

const Entry backtester_constructor = constructor<"RollingOriginBacktester(splitter, mase_seasonality=None)",
                                                 backtester_new, py_err_from_core_error>();

// Each run_ method binds one model class through the run template; the model argument is read as
// that class.
const Entry backtester_entries[] = {
    def<"run_naive($self, model, frame)", run<NaiveForecasterObject>, py_err_from_core_error>(),
    def<"run_seasonal_naive($self, model, frame)", run<SeasonalNaiveForecasterObject>,
        py_err_from_core_error>(),
    def<"run_theta($self, model, frame)", run<ThetaForecasterObject>, py_err_from_core_error>(),
    def<"run_optimized_theta($self, model, frame)", run<OptimizedThetaForecasterObject>,
        py_err_from_core_error>(),
    def<"run_ets($self, model, frame)", run<EtsForecasterObject>, py_err_from_core_error>(),
    def<"run_arima($self, model, frame)", run<ArimaForecasterObject>, py_err_from_core_error>(),
    def<"run_auto_arima($self, model, frame)", run<AutoArimaForecasterObject>, py_err_from_core_error>(),
    def<"run_auto_forecast($self, model, frame)", run<AutoForecastModelObject>, py_err_from_core_error>(),
    def<"run_zandrel_lag($self, model, frame)", run<ZandrelLagForecasterObject>, py_err_from_core_error>(),
    readonly<"splitter", backtester_splitter>(),
    readonly<"mase_seasonality", backtester_mase_seasonality>(),
};

} // namespace

const ClassDef BacktestFoldResultObject::python{"BacktestFoldResult", nullptr, fold_result_entries};
const ClassDef BacktestResultObject::python{"BacktestResult", nullptr, result_entries};
const ClassDef RollingOriginBacktesterObject::python{"RollingOriginBacktester", &backtester_constructor,
                                                     backtester_entries};

} // namespace zandrel::py

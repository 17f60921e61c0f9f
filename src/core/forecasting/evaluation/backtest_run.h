// The rolling-origin backtest run: split the frame, fit and forecast a private copy of the model on every
// fold in parallel, score each fold and average the scores. Results keep fold order whatever the scheduling;
// when folds fail, the lowest failing fold's error is reported.
#pragma once

#include "core/forecasting/evaluation/backtesting.h"
#include "core/forecasting/evaluation/metrics.h"
#include "core/forecasting/frame/frame.h"
#include "core/forecasting/frame/result.h"

#include <cstdint>
#include <functional>
#include <utility>

namespace zandrel::core {

// Fits a fresh copy of the run's model on a fold's training frame and forecasts `horizon` steps.
using FoldForecast = std::function<ForecastResult(const ForecastFrame& training, std::uint64_t horizon)>;

// One fold: training frame, actuals, training rows, the forecast, the count check, the metrics.
BacktestFoldResult run_backtest_fold(const RollingOriginBacktester& backtester, const ForecastFrame& frame,
                                     ForecastFold fold, const FoldForecast& forecast);

// The whole run; a split failure ends it before any model is fitted.
BacktestResult run_backtest(const RollingOriginBacktester& backtester, const ForecastFrame& frame,
                            const FoldForecast& forecast);

// A run over copies of `model`: every fold copies it with `copy`, fits and predicts.
template <class Model, class Copy>
BacktestResult run_model_backtest(const RollingOriginBacktester& backtester, const Model& model,
                                  const ForecastFrame& frame, Copy copy) {
    return run_backtest(backtester, frame, [&](const ForecastFrame& training, std::uint64_t horizon) {
        Model fold_model = copy(model);
        fold_model.fit(training);
        return fold_model.predict(horizon);
    });
}
template <class Model>
BacktestResult run_model_backtest(const RollingOriginBacktester& backtester, const Model& model,
                                  const ForecastFrame& frame) {
    return run_model_backtest(backtester, model, frame, [](const Model& m) { return m; });
}

} // namespace zandrel::core

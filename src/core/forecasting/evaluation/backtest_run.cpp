/*
 * Runs a backtest fold by fold. Each fold's training subset goes to the caller's forecast
 * function. Its prediction count is checked against the validation rows and the fold is then
 * scored. run_backtest gathers the fold results through run_in_order and averages their metrics.
 */
#include "core/forecasting/evaluation/backtest_run.h"

#include "core/error.h"
#include "core/forecasting/evaluation/splitter.h"
#include "core/forecasting/local/local_steps.h"

#include <string>
#include <vector>

namespace zandrel::core {

BacktestFoldResult run_backtest_fold(const RollingOriginBacktester& backtester, const ForecastFrame& frame,
                                     ForecastFold fold, const FoldForecast& forecast) {
    const ForecastFrame training = frame.subset(fold.train_indices);
    const std::vector<ForecastActual> actuals = validation_keys(frame, fold.validation_indices);
    const std::vector<ForecastActual> training_rows = select_rows(frame, fold.train_indices);
    const ForecastResult result = forecast(training, fold.horizon);
    // The count check names the fold in its message, and runs before key matching inside
    // evaluate_forecast_metrics.
    const std::size_t predicted = result.predictions().size();
    if (predicted != actuals.size())
        raise_invalid_input("fold " + fold.fold_id + " produced " + std::to_string(predicted) +
                            " predictions for " + std::to_string(actuals.size()) + " validation rows");
    ForecastMetricSet metrics =
        evaluate_forecast_metrics(result, actuals, training_rows, backtester.mase_seasonality);
    return {std::move(fold), std::move(metrics), result.predictions()};
}

BacktestResult run_backtest(const RollingOriginBacktester& backtester, const ForecastFrame& frame,
                            const FoldForecast& forecast) {
    std::vector<ForecastFold> folds = backtester.splitter.split(frame);
    BacktestResult out;
    // Each task moves folds[i] out, so each index may run only once, and the vector is not read
    // afterwards.
    out.folds = run_in_order<BacktestFoldResult>(folds.size(), [&](std::size_t i) {
        return run_backtest_fold(backtester, frame, std::move(folds[i]), forecast);
    });
    out.metrics = aggregate_fold_metrics(out.folds);
    return out;
}

} // namespace zandrel::core

// Forecasting with a fitted graph transformer: the inference pass over one window, the recursive forecast
// built from its blocks, and what is built on that forecast (owned rows, score, in-sample fits, conformal
// bands). Nothing here changes the model; every pass works on copies of its history.
#pragma once

#include "geo_st/transformer/model/graph_transformer_json.h"
#include "geo_st/transformer/model/graph_transformer_model.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zandrel::st {

using ForecastRows = std::vector<std::vector<double>>;

// One block of forecasts [horizon step][node], normalised, from the window ending the given rows. The
// long-short profile builds its frozen patch cache first; on a backend other than "cpu" its tape is evaluated
// by the accelerator in 32 bits (a failure is InvalidBackend). `time_window` is aligned with `window`.
ForecastRows run_inference_pass(const PaperGraphTransformerForecaster& model,
                                std::span<const std::vector<double>> window, std::uint64_t origin,
                                const ForecastRows* time_window);

// The time-of-day row of the next forecast step: each value plus `step`, reduced into [0, 1).
std::vector<double> advance_time_features(std::vector<double> row, double step);

// `horizon` rows in target units. InvalidFrame "prediction horizon must be positive" for 0, then NotFit
// without a state or graph, then InvalidFrame for a stored model that cannot forecast (invalid configuration,
// fewer history rows than the lookback, a fitted horizon of 0, a graph that does not fit the nodes). One pass
// per block of the fitted horizon; every profile but the long-short one forecasts changes from the last row.
ForecastRows graph_transformer_predict(const PaperGraphTransformerForecaster& model, std::uint64_t horizon);
// The forecast cut to the owned nodes; InvalidFrame "artifact is missing the required owner mask; refit this
// model" when the mask is not one flag per node.
ForecastRows graph_transformer_predict_owned(const PaperGraphTransformerForecaster& model,
                                             std::uint64_t horizon);
// Root mean squared error of a forecast as long as `actual`; NaN when every row is empty.
double graph_transformer_score(const PaperGraphTransformerForecaster& model, const ForecastRows& actual);

// The history index of the first fitted row (the lookback) and one in-sample one-step fit per later history
// row, in target units.
std::pair<std::uint64_t, ForecastRows>
graph_transformer_historical_fits(const PaperGraphTransformerForecaster& model);

// Held-out evidence for conformal bands: [origin][forecast step][node].
using CalibrationArray = std::vector<std::vector<std::vector<double>>>;

// Split conformal bands around `forecast` ([step][node]): per step, the ceil((n + 1)(1 - alpha))-th smallest
// absolute held-out residual over all origins and nodes, clamped to the residuals, as the radius.
ConformalGraphIntervals calibrate_conformal_intervals(const CalibrationArray& actual,
                                                      const CalibrationArray& median,
                                                      const ForecastRows& forecast, double alpha);
// graph_transformer_predict, then calibrate_conformal_intervals around it.
ConformalGraphIntervals graph_transformer_predict_conformal(const PaperGraphTransformerForecaster& model,
                                                            std::uint64_t horizon,
                                                            const CalibrationArray& actual,
                                                            const CalibrationArray& median, double alpha);

} // namespace zandrel::st

/*
 * Builds forecast frames and runs a fit-then-predict forecast, each with the interpreter lock
 * released. When building a frame, the frequency is parsed first. The presence of row covariates
 * and sample weights then picks one of three core constructors.
 */
#include "py/forecasting/frame/forecast_calls.h"

#include "core/error.h"
#include "py/forecasting/frame/forecast_conversions.h"
#include "py/frame/pool.h"

namespace zandrel::py {

core::ForecastFrame run_forecast_frame_new_without_gil(ForecastFrameInput input) {
    return run_released(std::nullopt, [&] {
        const core::Frequency frequency = core::parse_frequency(input.frequency);
        if (!input.row_covariates) {
            // Sample weights are accepted only together with row covariates.
            if (input.sample_weights) core::raise_invalid_input("sample_weights require row_covariates");
            return core::ForecastFrame::from_raw_rows(std::move(input.rows), frequency,
                                                      std::move(input.metadata));
        }
        // Covariates pair with rows by position, so any length mismatch is rejected before
        // pairing.
        if (input.row_covariates->size() != input.rows.size())
            core::raise_invalid_input("row_covariates length must match rows length");
        auto paired = pair_rows_with_covariates(std::move(input.rows), std::move(*input.row_covariates));
        if (input.sample_weights)
            return core::ForecastFrame::from_weighted_rows(std::move(paired), *input.sample_weights,
                                                           input.sample_weight_col, frequency,
                                                           std::move(input.metadata));
        return core::ForecastFrame::from_raw_rows_with_covariates(std::move(paired), frequency,
                                                                  std::move(input.metadata));
    });
}

core::ForecastResult run_utility_series_forecast_without_gil(core::Forecaster& model,
                                                             const core::ForecastFrame& frame,
                                                             std::uint64_t horizon) {
    return run_released(std::nullopt, [&] {
        // The forecaster is fitted in place, so the caller's model keeps this frame's fit after
        // the call.
        model.fit(frame);
        return model.predict(horizon);
    });
}

} // namespace zandrel::py

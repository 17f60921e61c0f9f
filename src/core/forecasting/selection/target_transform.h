// Target transforms around another forecaster: the local standard scaler, which standardises every series
// by its own mean and spread, and the log1p transform. Each wrapper fits its inner forecaster on the
// transformed frame and maps the inner forecast (points, intervals and details) back to the target's scale.
#pragma once

#include "core/forecasting/boosted/target_scaler.h"
#include "core/forecasting/local/local.h"

#include "json/value.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace zandrel::core {

// Series id -> (mean, scale), byte order of the ids.
using ScaleStats = std::map<std::string, TargetScaler, std::less<>>;

// ---- per-row kernels

// ln(1 + target); "log1p target transform requires nonnegative targets" below 0.
ForecastRow log1p_transform_row(const ForecastRow& row);

// m + s * value with (m, s) of the row's series; "missing local scale stats for series {}".
ForecastPrediction scaler_inverse_prediction(const ForecastPrediction& inner, const ScaleStats& stats,
                                             std::string_view model);
ForecastIntervalPrediction scaler_inverse_interval(const ForecastIntervalPrediction& inner,
                                                   const ScaleStats& stats, std::string_view model);
// The base mean is shifted and scaled, the correction (a difference) only scaled, the variance scaled by s².
ForecastPredictionDetail scaler_inverse_detail(const ForecastPredictionDetail& inner, const ScaleStats& stats,
                                               std::string_view model);

// max(expm1(value), 0), NaN becoming 0: a log-scale forecast never maps below zero.
ForecastPrediction log1p_inverse_prediction(const ForecastPrediction& inner, std::string_view model);
ForecastIntervalPrediction log1p_inverse_interval(const ForecastIntervalPrediction& inner,
                                                  std::string_view model);
// The correction maps to g(b + c) - g(b), which needs the base mean b: "cannot invert log1p spatial
// correction without base_mean for series {} at {}". The variance has no image on the target's scale and
// moves into the metadata.
ForecastPredictionDetail log1p_inverse_detail(const ForecastPredictionDetail& inner, std::string_view model);

// ---- the scaler

struct ScaledFrame {
    ScaleStats stats;
    ForecastFrame frame;
};

// Per series (key order): the mean and the population deviation floored at min_scale, and the rows as (y -
// mean) / scale. "local standard scaler produced non-finite stats".
ScaledFrame local_standard_scale(const ForecastFrame& frame, double min_scale);

struct LocalStandardScaler {
    double min_scale = 1e-6;
    ScaleStats stats; // empty until the first successful transform

    // local_standard_scale, then the stats replaced.
    ForecastFrame fit_transform(const ForecastFrame& frame);
};

class LocalStandardScalerForecaster final : public Forecaster {
public:
    LocalStandardScalerForecaster(std::unique_ptr<Forecaster> inner, std::string kind, double min_scale);

    // The new stats are kept only when the inner fit succeeds, so a failed fit leaves the wrapper whole.
    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return kind_; }
    json::Value metadata() const override;

    const Forecaster& inner() const noexcept { return *inner_; }
    const LocalStandardScaler& scaler() const noexcept { return scaler_; }

private:
    std::unique_ptr<Forecaster> inner_;
    std::string kind_;
    LocalStandardScaler scaler_;
};

class Log1pTargetForecaster final : public Forecaster {
public:
    Log1pTargetForecaster(std::unique_ptr<Forecaster> inner, std::string kind);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return kind_; }
    json::Value metadata() const override;

    const Forecaster& inner() const noexcept { return *inner_; }

private:
    std::unique_ptr<Forecaster> inner_;
    std::string kind_;
};

} // namespace zandrel::core

// The intermittent-demand models over a ForecastFrame. The Croston, SBA and TSB forecasters fit one level per
// series with their method and forecast it flat; only their Python classes drive them. The selector is the
// Forecaster of kind "intermittent_demand": per series it picks one of the five methods by a holdout at the
// end of the series, refits the winner on the whole series and forecasts its level flat.
#pragma once

#include "core/forecasting/frame/frame.h"
#include "core/forecasting/frame/result.h"
#include "core/forecasting/local/intermittent_kernels.h"
#include "core/forecasting/local/local.h"

#include "json/value.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel::core {

// Invariant: every series of the frame has a level, and every level is finite and not below zero.
struct IntermittentFit {
    ForecastFrame frame;
    std::map<std::string, double> levels;
};

// Croston, SBA or TSB (beta is read by TSB only and shown in its metadata only).
class IntermittentForecaster {
public:
    // "alpha must be in (0, 1]", then for TSB "beta must be in (0, 1]".
    static IntermittentForecaster croston(double alpha);
    static IntermittentForecaster sba(double alpha);
    static IntermittentForecaster tsb(double alpha, double beta);

    // The new fit replaces the old one only when every series fitted.
    void fit(const ForecastFrame& frame);
    // "forecast horizon must be positive", then "{model} forecaster must be fitted".
    ForecastResult predict(std::uint64_t horizon) const;
    // "alpha", ("beta",) "model" and "series_count" (null until fitted).
    json::Value metadata() const;
    // "croston", "sba" or "tsb": in messages, predictions and metadata.
    std::string_view model_name() const noexcept { return intermittent_method_name(method_); }

    IntermittentMethod method() const noexcept { return method_; }
    double alpha() const noexcept { return alpha_; }
    double beta() const noexcept { return beta_; }
    const std::optional<IntermittentFit>& fitted() const noexcept { return fitted_; }

private:
    IntermittentForecaster(IntermittentMethod method, double alpha, double beta)
        : method_(method), alpha_(alpha), beta_(beta) {}

    IntermittentMethod method_;
    double alpha_;
    double beta_;
    std::optional<IntermittentFit> fitted_;
};

// The outcome of the selection for one series.
struct IntermittentSelection {
    double level = 0.0;
    double validation_loss = 0.0;
    // The share of zero observations in the whole series.
    double zero_fraction = 0.0;
    IntermittentMethod method = IntermittentMethod::Zero;
};

struct IntermittentSelectorFit {
    ForecastFrame frame;
    std::map<std::string, IntermittentSelection> selections;
};

inline constexpr std::string_view kIntermittentDemandModelName = "intermittent_demand";

class IntermittentDemandForecaster final : public Forecaster {
public:
    // alpha, beta, "intermittent demand ADIDA bucket_size must be positive", then "intermittent demand
    // validation_window must be positive".
    static IntermittentDemandForecaster create(IntermittentDemandConfig config);

    // Fits every series and swaps the selections and the window used in together; a failure changes nothing.
    void fit(const ForecastFrame& frame) override;
    // "forecast horizon must be positive", then "intermittent demand forecaster must be fitted". The model of
    // every prediction is the selector's name, not the chosen method's.
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return kIntermittentDemandModelName; }
    json::Value metadata() const override;

    const IntermittentDemandConfig& config() const noexcept { return config_; }
    const std::optional<IntermittentSelectorFit>& fitted() const noexcept { return fitted_; }
    std::uint64_t validation_window_used() const noexcept { return validation_window_used_; }

private:
    explicit IntermittentDemandForecaster(IntermittentDemandConfig config) : config_(config) {}

    IntermittentDemandConfig config_;
    std::optional<IntermittentSelectorFit> fitted_;
    std::uint64_t validation_window_used_ = 0;
};

// The selector's holdout for one series: the candidates by their loss on the last `window` targets (ties to
// the smaller method code), then the winner refitted on all of them.
IntermittentSelection select_intermittent_method(std::span<const double> targets, std::uint64_t window,
                                                 const IntermittentDemandConfig& config);

} // namespace zandrel::core

// The Forecaster interface and the baseline local models: naive, seasonal naive, window average and seasonal
// window average. Each forecasts every series from its own history, kept in a FittedLocalState.
#pragma once

#include "core/forecasting/frame/frame.h"
#include "core/forecasting/frame/result.h"

#include "json/fwd.h"
#include "json/value.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

// What the ensembles and banks drive: fit on a frame, forecast `horizon` steps for every fitted series.
// A failed fit leaves the forecaster as it was.
class Forecaster {
public:
    virtual ~Forecaster() = default;
    virtual void fit(const ForecastFrame& frame) = 0;
    // "forecast horizon must be positive" for 0, then "forecaster must be fitted before predict".
    virtual ForecastResult predict(std::uint64_t horizon) const = 0;
    virtual std::string_view kind_name() const noexcept = 0;
    // An object with "model" and the configuration, keys sorted.
    virtual json::Value metadata() const = 0;

protected:
    Forecaster() = default;
    Forecaster(const Forecaster&) = default;
    Forecaster(Forecaster&&) noexcept = default;
    Forecaster& operator=(const Forecaster&) = default;
    Forecaster& operator=(Forecaster&&) noexcept = default;
};

struct FittedLocalState {
    ForecastFrame frame;
    std::map<std::string, std::vector<ForecastRow>> history_by_series;
    // The last timestamp of each series in the complete input frame (which may hold more rows than `frame`).
    std::map<std::string, Timestamp> anchor_timestamp_by_series;

    static FittedLocalState build(ForecastFrame frame, const ForecastFrame& complete);
};

class NaiveForecaster final : public Forecaster {
public:
    std::optional<FittedLocalState> fitted;

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return "naive"; }
    json::Value metadata() const override;
};

class SeasonalNaiveForecaster final : public Forecaster {
public:
    std::uint64_t season_length = 1;
    std::optional<FittedLocalState> fitted;

    // "season_length must be positive" for 0.
    static SeasonalNaiveForecaster create(std::uint64_t season_length);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return "seasonal_naive"; }
    json::Value metadata() const override;
};

class WindowAverageForecaster final : public Forecaster {
public:
    std::uint64_t window_size = 1;
    std::optional<FittedLocalState> fitted;

    // "window_size must be positive" for 0.
    static WindowAverageForecaster create(std::uint64_t window_size);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return "window_average"; }
    json::Value metadata() const override;
};

class SeasonalWindowAverageForecaster final : public Forecaster {
public:
    std::uint64_t season_length = 1;
    std::uint64_t window_count = 1;
    std::optional<FittedLocalState> fitted;

    // "season_length must be positive", "seasonal window_count must be positive".
    static SeasonalWindowAverageForecaster create(std::uint64_t season_length, std::uint64_t window_count);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return "seasonal_window_average"; }
    json::Value metadata() const override;
};

// Saved forms: compact JSON, {"fitted":...} and {"season_length":N,"fitted":...}. Reading throws
// json::ReadError; a seasonal naive season_length of 0 reads as "season_length must be positive".
const json::RecordDesc& json_record(const FittedLocalState*);
const json::RecordDesc& json_record(const NaiveForecaster*);
const json::RecordDesc& json_record(const SeasonalNaiveForecaster*);
std::string naive_forecaster_to_json(const NaiveForecaster& model);
NaiveForecaster naive_forecaster_from_json(std::string_view text);
std::string seasonal_naive_forecaster_to_json(const SeasonalNaiveForecaster& model);
SeasonalNaiveForecaster seasonal_naive_forecaster_from_json(std::string_view text);

} // namespace zandrel::core

// The piecewise-linear seasonal model's configuration: trend shape and changepoints, Fourier seasonalities,
// events, extra regressors with their future values, trend adjustments, residual shocks, uncertainty
// sampling and the bounds of logistic growth. Validation reports the first failing rule.
#pragma once

#include "core/forecasting/frame/timestamp.h"
#include "json/fwd.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::json {
class Input;
}

namespace zandrel::core {

enum class Growth : std::uint8_t { Linear, Flat, Logistic };
enum class ComponentMode : std::uint8_t { Additive, Multiplicative };
enum class FitLoss : std::uint8_t { Squared, Huber };
enum class RegressorStandardization : std::uint8_t { None, Auto };
enum class UncertaintyDistribution : std::uint8_t { Normal, Laplace };

struct PiecewiseLinearSeasonality {
    std::string name;
    double period_days = 0.0;
    std::uint64_t fourier_order = 0;
    std::optional<ComponentMode> mode;
    std::optional<std::string> condition_name;
    std::optional<double> l2_regularization;
};

struct PiecewiseLinearEvent {
    std::string name;
    Timestamp timestamp;
    std::int32_t lower_window = 0;
    std::int32_t upper_window = 0;
};

using TrendAdjustmentMap = std::map<std::uint64_t, double>;
using FutureRegressorMap = std::map<std::string, std::vector<double>>;

struct PiecewiseLinearSeasonalConfig {
    Growth growth = Growth::Linear;
    ComponentMode component_mode = ComponentMode::Additive;
    FitLoss fit_loss = FitLoss::Squared;
    double huber_delta = 1.345;
    std::uint64_t irls_iterations = 5;
    std::uint64_t changepoints = 25;
    double changepoint_range = 1.0;
    std::vector<Timestamp> changepoint_timestamps;
    std::uint64_t yearly_fourier_order = 0;
    std::uint64_t weekly_fourier_order = 3;
    std::uint64_t daily_fourier_order = 0;
    bool auto_yearly_seasonality = true;
    bool auto_weekly_seasonality = true;
    bool auto_daily_seasonality = true;
    std::vector<PiecewiseLinearSeasonality> custom_seasonalities;
    double changepoint_l2_regularization = 0.05;
    double changepoint_l1_regularization = 0.0;
    double seasonality_l2_regularization = 0.01;
    std::optional<double> yearly_l2_regularization;
    std::optional<double> weekly_l2_regularization;
    std::optional<double> daily_l2_regularization;
    double event_l2_regularization = 0.01;
    double regressor_l2_regularization = 0.01;
    std::map<std::string, double> event_l2_regularization_by_name;
    std::map<std::string, double> regressor_l2_regularization_by_name;
    std::vector<PiecewiseLinearEvent> events;
    std::optional<ComponentMode> event_mode;
    std::vector<std::string> extra_regressors;
    std::map<std::string, ComponentMode> regressor_modes;
    std::map<std::string, std::int8_t> extra_regressor_monotonic_constraints;
    RegressorStandardization regressor_standardization = RegressorStandardization::Auto;
    FutureRegressorMap future_regressors;
    std::map<std::string, FutureRegressorMap> future_regressors_by_series;
    TrendAdjustmentMap trend_adjustments;
    std::map<std::string, TrendAdjustmentMap> trend_adjustments_by_series;
    std::uint64_t residual_shock_window = 0;
    double residual_shock_scale = 0.0;
    double residual_shock_decay = 1.0;
    std::vector<double> interval_levels;
    std::vector<double> quantile_levels;
    std::uint64_t uncertainty_samples = 0;
    UncertaintyDistribution trend_uncertainty_policy = UncertaintyDistribution::Laplace;
    double trend_uncertainty_scale = 1.0;
    double coefficient_uncertainty_scale = 1.0;
    std::uint64_t uncertainty_seed = 14172296343723622691ULL;
    std::optional<double> cap;
    double floor = 0.0;
    std::optional<std::string> cap_regressor;
    std::optional<std::string> floor_regressor;

    // Throws CoreError (invalid input) with the first failing rule's message.
    void validate() const;

    // One compact JSON object of the 49 members; non-finite floats as null.
    void serialize_json(std::string& out) const;
    // One value at the reader's position, object or array form; throws json::ReadError.
    static PiecewiseLinearSeasonalConfig deserialize_json(json::Input& in);
};

// Each level finite and in (0, 1), no two closer than 1e-12 once sorted.
void validate_quantile_levels(const std::vector<double>& levels);
// Steps from 1, multipliers positive finite; `label` names the map in messages.
void validate_trend_adjustments(std::string_view label, const TrendAdjustmentMap& adjustments);
// The distinct event names, ascending by bytes.
std::vector<std::string> sorted_event_names(const std::vector<PiecewiseLinearEvent>& events);

const json::EnumDesc& json_enum(const Growth*);
const json::EnumDesc& json_enum(const ComponentMode*);
const json::EnumDesc& json_enum(const FitLoss*);
const json::EnumDesc& json_enum(const RegressorStandardization*);
const json::EnumDesc& json_enum(const UncertaintyDistribution*);
const json::RecordDesc& json_record(const PiecewiseLinearSeasonality*);
const json::RecordDesc& json_record(const PiecewiseLinearEvent*);
const json::RecordDesc& json_record(const PiecewiseLinearSeasonalConfig*);

} // namespace zandrel::core

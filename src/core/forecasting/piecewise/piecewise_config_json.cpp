// JSON form of the piecewise-linear seasonal configuration: 49 members in declaration order, enumerations
// by variant name, trend-adjustment steps as decimal-string keys, non-finite floats written as null.
#include "core/forecasting/piecewise/piecewise_config.h"

#include "core/forecasting/frame/timestamp_json.h"
#include "json/enum.h"
#include "json/record.h"

#include <charconv>

namespace zandrel::core {
namespace {

using Floats = json::List<json::F64>;
using FloatMap = json::MapOf<json::F64>;
using FutureMap = json::MapOf<Floats>;

// Forecast step -> multiplier, the steps as decimal keys; a repeated step keeps its later value.
struct StepMap {
    using type = TrendAdjustmentMap;
    // Each key must be a whole decimal u64: "7" and "007" both give 7. Keys such as "", "+7",
    // "-1", "7a" and any value above 2^64-1 fail with a u64 type error.
    static void read(json::Input& in, type& out) {
        // Anything but an object, including null or an array, fails before clear runs, so the
        // existing entries are only dropped once an object is confirmed.
        if (in.peek() != json::Kind::Object) in.invalid_type("a map");
        out.clear();
        in.begin_object();
        std::string_view key;
        while (in.next_key(key)) {
            std::uint64_t step = 0;
            const char* end = key.data() + key.size();
            const auto [ptr, ec] = std::from_chars(key.data(), end, step);
            // from_chars stops at the first non-digit, so a key such as "12x" parses "12". Only
            // the comparison of ptr with end catches the trailing characters.
            if (key.empty() || ec != std::errc() || ptr != end)
                in.fail(json::msg::invalid_type("string \"" + std::string(key) + "\"", "u64"));
            double value = 0.0;
            json::F64::read(in, value);
            // With insert_or_assign, a later key naming the same step wins: "3" followed by "03"
            // keeps the second value. Step 0 is read as given and left for
            // validate_trend_adjustments to reject.
            out.insert_or_assign(step, value);
        }
    }
    // std::map iterates steps in numeric order, so "2" is written before "10". std::to_string
    // writes no leading zeros, so a written map reads back to the same steps.
    static void write(json::Writer& w, const type& v) {
        w.begin_object();
        for (const auto& [step, value] : v) {
            w.key(std::to_string(step));
            w.f64(value);
        }
        w.end_object();
    }
};

} // namespace

// Built once, on the first call, as a function-local static. Each variant is written and read by
// its name string, so renaming a string changes the JSON form.
const json::EnumDesc& json_enum(const Growth*) {
    static const json::EnumDesc desc = json::enumeration<Growth>("Growth")
                                           .unit(Growth::Linear, "Linear")
                                           .unit(Growth::Flat, "Flat")
                                           .unit(Growth::Logistic, "Logistic");
    return desc;
}

// Same pattern as Growth: one shared description per enumeration, reached through the overload
// chosen by the pointer type.
const json::EnumDesc& json_enum(const ComponentMode*) {
    static const json::EnumDesc desc = json::enumeration<ComponentMode>("ComponentMode")
                                           .unit(ComponentMode::Additive, "Additive")
                                           .unit(ComponentMode::Multiplicative, "Multiplicative");
    return desc;
}

const json::EnumDesc& json_enum(const FitLoss*) {
    static const json::EnumDesc desc =
        json::enumeration<FitLoss>("FitLoss").unit(FitLoss::Squared, "Squared").unit(FitLoss::Huber, "Huber");
    return desc;
}

// The variant "None" is a JSON string here, which is not the same thing as JSON null.
const json::EnumDesc& json_enum(const RegressorStandardization*) {
    static const json::EnumDesc desc = json::enumeration<RegressorStandardization>("RegressorStandardization")
                                           .unit(RegressorStandardization::None, "None")
                                           .unit(RegressorStandardization::Auto, "Auto");
    return desc;
}

// Normal and Laplace are the only names accepted for trend_uncertainty_policy.
const json::EnumDesc& json_enum(const UncertaintyDistribution*) {
    static const json::EnumDesc desc = json::enumeration<UncertaintyDistribution>("UncertaintyDistribution")
                                           .unit(UncertaintyDistribution::Normal, "Normal")
                                           .unit(UncertaintyDistribution::Laplace, "Laplace");
    return desc;
}

const json::RecordDesc& json_record(const PiecewiseLinearSeasonality*) {
    using S = PiecewiseLinearSeasonality;
    // period_days names the json::F64 codec explicitly, as every double member in this file does.
    // Each optional member names json::OptNull.
    static const json::RecordDesc desc =
        json::record("PiecewiseLinearSeasonality")
            .field<&S::name>("name")
            .field<&S::period_days, json::F64>("period_days")
            .field<&S::fourier_order>("fourier_order")
            .field<&S::mode, json::OptNull>("mode")
            .field<&S::condition_name, json::OptNull>("condition_name")
            .field<&S::l2_regularization, json::OptNull>("l2_regularization");
    return desc;
}

const json::RecordDesc& json_record(const PiecewiseLinearEvent*) {
    using E = PiecewiseLinearEvent;
    // The timestamp goes through TimestampCodec from timestamp_json.h; the two window offsets name
    // no codec.
    static const json::RecordDesc desc = json::record("PiecewiseLinearEvent")
                                             .field<&E::name>("name")
                                             .field<&E::timestamp, TimestampCodec>("timestamp")
                                             .field<&E::lower_window>("lower_window")
                                             .field<&E::upper_window>("upper_window");
    return desc;
}

const json::RecordDesc& json_record(const PiecewiseLinearSeasonalConfig*) {
    using C = PiecewiseLinearSeasonalConfig;
    // Keep this list in the struct's declaration order and in step with its members. Each double
    // names json::F64. The trend-adjustment maps use StepMap because their keys are integers while
    // JSON object keys are strings. uncertainty_seed names json::U64.
    static const json::RecordDesc desc =
        json::record("PiecewiseLinearSeasonalConfig")
            .field<&C::growth>("growth")
            .field<&C::component_mode>("component_mode")
            .field<&C::fit_loss>("fit_loss")
            .field<&C::huber_delta, json::F64>("huber_delta")
            .field<&C::irls_iterations>("irls_iterations")
            .field<&C::changepoints>("changepoints")
            .field<&C::changepoint_range, json::F64>("changepoint_range")
            .field<&C::changepoint_timestamps, json::List<TimestampCodec>>("changepoint_timestamps")
            .field<&C::yearly_fourier_order>("yearly_fourier_order")
            .field<&C::weekly_fourier_order>("weekly_fourier_order")
            .field<&C::daily_fourier_order>("daily_fourier_order")
            .field<&C::auto_yearly_seasonality>("auto_yearly_seasonality")
            .field<&C::auto_weekly_seasonality>("auto_weekly_seasonality")
            .field<&C::auto_daily_seasonality>("auto_daily_seasonality")
            .field<&C::custom_seasonalities>("custom_seasonalities")
            .field<&C::changepoint_l2_regularization, json::F64>("changepoint_l2_regularization")
            .field<&C::changepoint_l1_regularization, json::F64>("changepoint_l1_regularization")
            .field<&C::seasonality_l2_regularization, json::F64>("seasonality_l2_regularization")
            .field<&C::yearly_l2_regularization, json::OptNull>("yearly_l2_regularization")
            .field<&C::weekly_l2_regularization, json::OptNull>("weekly_l2_regularization")
            .field<&C::daily_l2_regularization, json::OptNull>("daily_l2_regularization")
            .field<&C::event_l2_regularization, json::F64>("event_l2_regularization")
            .field<&C::regressor_l2_regularization, json::F64>("regressor_l2_regularization")
            .field<&C::event_l2_regularization_by_name, FloatMap>("event_l2_regularization_by_name")
            .field<&C::regressor_l2_regularization_by_name, FloatMap>("regressor_l2_regularization_by_name")
            .field<&C::events>("events")
            .field<&C::event_mode, json::OptNull>("event_mode")
            .field<&C::extra_regressors>("extra_regressors")
            .field<&C::regressor_modes>("regressor_modes")
            .field<&C::extra_regressor_monotonic_constraints>("extra_regressor_monotonic_constraints")
            .field<&C::regressor_standardization>("regressor_standardization")
            .field<&C::future_regressors, FutureMap>("future_regressors")
            .field<&C::future_regressors_by_series, json::MapOf<FutureMap>>("future_regressors_by_series")
            .field<&C::trend_adjustments, StepMap>("trend_adjustments")
            .field<&C::trend_adjustments_by_series, json::MapOf<StepMap>>("trend_adjustments_by_series")
            .field<&C::residual_shock_window>("residual_shock_window")
            .field<&C::residual_shock_scale, json::F64>("residual_shock_scale")
            .field<&C::residual_shock_decay, json::F64>("residual_shock_decay")
            .field<&C::interval_levels, Floats>("interval_levels")
            .field<&C::quantile_levels, Floats>("quantile_levels")
            .field<&C::uncertainty_samples>("uncertainty_samples")
            .field<&C::trend_uncertainty_policy>("trend_uncertainty_policy")
            .field<&C::trend_uncertainty_scale, json::F64>("trend_uncertainty_scale")
            .field<&C::coefficient_uncertainty_scale, json::F64>("coefficient_uncertainty_scale")
            .field<&C::uncertainty_seed, json::U64>("uncertainty_seed")
            .field<&C::cap, json::OptNull>("cap")
            .field<&C::floor, json::F64>("floor")
            .field<&C::cap_regressor, json::OptNull>("cap_regressor")
            .field<&C::floor_regressor, json::OptNull>("floor_regressor");
    return desc;
}

void PiecewiseLinearSeasonalConfig::serialize_json(std::string& out) const {
    // Appends, so whatever out already holds stays in front of the compact object.
    out += json::write_text(*this, json::Layout::Compact);
}

PiecewiseLinearSeasonalConfig PiecewiseLinearSeasonalConfig::deserialize_json(json::Input& in) {
    // The result is not validated here; a caller that needs the rules must call validate()
    // afterwards.
    return json::read<PiecewiseLinearSeasonalConfig>(in);
}

} // namespace zandrel::core

// The constructor reads the shared boosted options and the model's own selection settings; the methods are
// the shared forecaster shape.
#include "py/forecasting/selection/auto_forecast_model.h"

#include "core/error.h"
#include "py/forecasting/boosted/boosted_forecaster_options.h"
#include "py/forecasting/frame/statistical_forecaster.h"

namespace zandrel::py {
namespace {

using Self = AutoForecastModelObject;

Ref auto_new(Call& c) {
    BoostedOptionValues v;
    v.lags = opt_u64_list(c, 0);
    v.rolling_windows = opt_u64_list(c, 1);
    v.partial_rolling_mean_windows = opt_u64_list(c, 2);
    v.rolling_std_windows = opt_u64_list(c, 3);
    v.rolling_min_windows = opt_u64_list(c, 4);
    v.rolling_max_windows = opt_u64_list(c, 5);
    v.ewm_alpha_percents = opt_u8_list(c, 6);
    v.difference_lags = opt_u64_list(c, 7);
    v.rolling_trend_windows = opt_u64_list(c, 8);
    v.covariate_features = opt_str_list(c, 9);
    v.covariate_indicator_values = opt_indicator_values(c, 10);
    v.covariate_calendar_interactions = c.boolean_or(11, false);
    v.calendar_features = c.boolean_or(12, true);
    v.rich_calendar_features = c.boolean_or(13, false);
    v.elapsed_calendar_features = c.boolean_or(14, false);
    v.elapsed_calendar_periods = opt_u64_list(c, 15);
    core::AutoForecastConfig config;
    config.season_length = c.u64_or(16, 7);
    config.validation_window = c.opt_u64(17);
    config.validation_origin_count = c.u64_or(18, 2);
    const std::string objective = c.str_or(19, "rmse_wape");
    config.baseline_displacement_gain = c.f64_or(20, 0.03);
    config.hard_winner_relative_gain = c.f64_or(21, 0.05);
    config.min_blend_weight = c.f64_or(22, 0.15);
    config.max_blend_weight = c.f64_or(23, 0.85);
    config.max_direct_horizon = c.u64_or(24, 28);
    config.max_candidate_count = c.opt_u64(25);
    // recursive is read only so that false can be rejected. True, the default, is the only value
    // accepted.
    const bool recursive = c.boolean_or(26, true);
    v.n_estimators = c.opt_u64(27);
    v.learning_rate = c.opt_f64(28);
    v.max_depth = c.opt_u64(29);
    v.min_samples_leaf = c.opt_u64(30);
    v.min_gain = c.opt_f64(31);
    v.splitters = opt_str_list(c, 32);
    v.trend_features = c.boolean_or(33, true);
    v.target_mode = c.str_or(34, "level");
    config.backend = c.str_or(35, "cpu");

    // This runs after every slot has been converted, so a type error in any later argument is
    // reported before this ValueError.
    if (!recursive)
        throw PythonError::fixed(ExcClass::Value, "AutoForecastModel currently supports recursive=true only");
    // Fallback lists for assemble_boosted_options: {1, 2, 3, 7, 14, 28} first, then four copies of
    // {7, 14, 28}. The LagListDefaults field order decides which option each list belongs to.
    const LagListDefaults defaults{{1, 2, 3, 7, 14, 28}, {7, 14, 28}, {7, 14, 28}, {7, 14, 28}, {7, 14, 28}};
    // v is moved in here and is not read again. Only the lag configuration, the booster and the
    // target mode are taken from the result.
    BoostedOptions options = assemble_boosted_options(std::move(v), defaults);
    config.lag_config = std::move(options.lag_config);
    config.booster = std::move(options.booster);
    config.target_mode = options.target_mode;
    config.objective = core::parse_auto_forecast_objective(objective);
    // The finished config is moved into AutoForecaster::create. Core errors from here and from the
    // objective parse go through py_err_from_core_error, the handler named in the constructor
    // entry.
    return new_object<Self>(c.type(), Self{core::AutoForecaster::create(std::move(config))});
}

const Entry auto_constructor = constructor<
    "AutoForecastModel(lags=None, rolling_windows=None, partial_rolling_mean_windows=None, "
    "rolling_std_windows=None, rolling_min_windows=None, rolling_max_windows=None, ewm_alpha_percents=None, "
    "difference_lags=None, rolling_trend_windows=None, covariate_features=None, "
    "covariate_indicator_values=None, "
    "covariate_calendar_interactions=False, calendar_features=True, rich_calendar_features=False, "
    "elapsed_calendar_features=False, elapsed_calendar_periods=None, season_length=7, "
    "validation_window=None, "
    "validation_origin_count=2, objective=\"rmse_wape\", baseline_displacement_gain=0.03, "
    "hard_winner_relative_gain=0.05, min_blend_weight=0.15, max_blend_weight=0.85, max_direct_horizon=28, "
    "max_candidate_count=None, recursive=True, n_estimators=None, learning_rate=None, max_depth=None, "
    "min_samples_leaf=None, min_gain=None, splitters=None, trend_features=True, target_mode=\"level\", "
    "backend=\"cpu\")",
    auto_new, py_err_from_core_error>();

// No model-specific methods are added. The class exposes the shared forecaster entries over Self.
const auto auto_entries = forecaster_shape::forecaster_entries<Self>();

} // namespace

const ClassDef AutoForecastModelObject::python{"AutoForecastModel", &auto_constructor, auto_entries};

} // namespace zandrel::py

// The constructor reads the class's own options and the shared boosted options; the methods are the shared
// forecaster shape plus the forecast with known future covariates.
#include "py/forecasting/boosted/lag_forecaster.h"

#include "base/interrupt.h"
#include "core/error.h"
#include "py/forecasting/boosted/boosted_forecaster_options.h"
#include "py/forecasting/frame/statistical_forecaster.h"

namespace zandrel::py {
namespace {

using Self = ZandrelLagForecasterObject;

Ref lag_new(Call& c) {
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
    // Only used to reject false below, so the default true is the only accepted value.
    const bool recursive = c.boolean_or(16, true);
    const std::optional<std::vector<double>> levels = c.opt_f64s(17);
    v.n_estimators = c.opt_u64(18);
    v.learning_rate = c.opt_f64(19);
    v.max_depth = c.opt_u64(20);
    v.min_samples_leaf = c.opt_u64(21);
    v.min_gain = c.opt_f64(22);
    v.splitters = opt_str_list(c, 23);
    v.trend_features = c.boolean_or(24, true);
    v.target_mode = c.str_or(25, "level");
    const std::string backend = c.str_or(26, "cpu");

    // Raised before any option is assembled, so a bad recursive flag is reported ahead of any
    // error in the lists or booster settings.
    if (!recursive)
        throw PythonError::fixed(ExcClass::Value,
                                 "ZandrelLagForecaster currently supports recursive=true only");
    // Validates the requested interval levels here, before the model is built; a failure raises
    // and no object is created.
    check_prediction_interval_levels(levels);
    // Five default lists (one lag list, then four window lists) that assemble_boosted_options can
    // draw on when building the lag configuration.
    const LagListDefaults defaults{{1, 7, 14}, {7, 28}, {7, 28}, {7, 28}, {7, 28}};
    // v is moved from and must not be read after this line.
    BoostedOptions options = assemble_boosted_options(std::move(v), defaults);
    // The model gets the assembled lag config, booster settings and target mode, a
    // default-constructed RecencyWeighting and the backend text as given.
    return new_object<Self>(c.type(), Self{core::GlobalLagForecaster::create(
                                          std::move(options.lag_config), std::move(options.booster),
                                          options.target_mode, core::RecencyWeighting{}, backend)});
}

// Known future covariates: one entry per row of the frame, keyed by series id and timestamp.
Ref predict_with_known_future(Call& c) {
    // self and frame stay referenced for the whole call, which keeps data and model valid while
    // the lambda runs without the interpreter lock.
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    auto frame = object_arg<ForecastFrameObject>(c, 1);
    const core::ForecastFrame& data = frame->frame;
    const auto& model = self->model;
    return forecast_result_to_python(run_released(std::nullopt, [&] {
        core::KnownFutureCovariates known;
        // Checks for an interrupt at rows 0, 8192, 16384 and so on, because the mask 0x1fff is
        // 8191.
        for (std::size_t k = 0; k < data.rows.size(); ++k) {
            if ((k & 0x1fff) == 0) check_interrupt();
            const core::ForecastRow& row = data.rows[k];
            // insert_or_assign makes the last row win when two rows share a series id and
            // timestamp; earlier covariates for that key are dropped.
            known.insert_or_assign({row.series_id, row.timestamp}, row.covariates);
        }
        return model.predict_with_known_future(horizon, known);
    }));
}

const Entry lag_constructor = constructor<
    "ZandrelLagForecaster(lags=None, rolling_windows=None, partial_rolling_mean_windows=None, "
    "rolling_std_windows=None, rolling_min_windows=None, rolling_max_windows=None, ewm_alpha_percents=None, "
    "difference_lags=None, rolling_trend_windows=None, covariate_features=None, "
    "covariate_indicator_values=None, "
    "covariate_calendar_interactions=False, calendar_features=True, rich_calendar_features=False, "
    "elapsed_calendar_features=False, elapsed_calendar_periods=None, recursive=True, "
    "prediction_interval_levels=None, n_estimators=None, learning_rate=None, max_depth=None, "
    "min_samples_leaf=None, min_gain=None, splitters=None, trend_features=True, target_mode=\"level\", "
    "backend=\"cpu\")",
    lag_new, py_err_from_core_error>();

// fit, predict and metadata_json come from the shared forecaster_shape templates; only
// predict_with_known_future is specific to this class.
const auto lag_entries = std::array{
    def<"fit($self, frame)", forecaster_shape::fit<Self>>(),
    def<"predict($self, horizon)", forecaster_shape::predict<Self>>(),
    def<"predict_with_known_future($self, horizon, frame)", predict_with_known_future>(),
    def<"metadata_json($self)", forecaster_shape::metadata_json<Self>>(),
};

} // namespace

const ClassDef ZandrelLagForecasterObject::python{"ZandrelLagForecaster", &lag_constructor, lag_entries};

} // namespace zandrel::py

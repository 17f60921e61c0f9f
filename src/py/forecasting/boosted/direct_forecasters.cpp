// The twin classes differ only in the core forecaster they hold; constructor and methods are written once.
#include "py/forecasting/boosted/direct_forecasters.h"

#include "core/error.h"
#include "py/forecasting/boosted/boosted_forecaster_options.h"
#include "py/forecasting/frame/statistical_forecaster.h"

namespace zandrel::py {
namespace {

using Direct = ZandrelDirectForecasterObject;
using Rectified = RectifiedRecursiveForecasterObject;

// The booster settings pass unchecked: the fit itself refuses only a non-finite learning rate.
template <class Self> Ref multistep_new(Call& c) {
    // Every argument is read before fit_horizon is tested. A conversion error in a later argument
    // is therefore raised ahead of the "fit_horizon must be positive" ValueError for
    // fit_horizon=0.
    const std::uint64_t fit_horizon = c.u64_or(0, 1);
    const std::optional<U64List> lags = opt_u64_list(c, 1);
    const std::optional<U64List> rolling_windows = opt_u64_list(c, 2);
    const std::optional<std::uint64_t> n_estimators = c.opt_u64(3);
    const std::optional<double> learning_rate = c.opt_f64(4);
    const std::optional<std::uint64_t> max_depth = c.opt_u64(5);
    const std::optional<std::uint64_t> min_samples_leaf = c.opt_u64(6);
    const std::string backend = c.str_or(7, "cpu");
    if (fit_horizon == 0) throw PythonError::fixed(ExcClass::Value, "fit_horizon must be positive");

    // Only lags and mean windows can be changed here. Every other lag setting and booster setting
    // beyond the four given stays at its core default, and no target mode is taken.
    core::LagFeatureConfig lag = core::LagFeatureConfig::default_config();
    if (lags) lag.lags = *lags;
    if (rolling_windows) lag.rolling_mean_windows = *rolling_windows;
    core::BoosterConfig booster = core::BoosterConfig::default_config();
    if (n_estimators) booster.n_estimators = *n_estimators;
    if (learning_rate) booster.learning_rate = *learning_rate;
    if (max_depth) booster.max_depth = *max_depth;
    if (min_samples_leaf) booster.min_samples_leaf = *min_samples_leaf;
    using Model = decltype(Self::model);
    // Self is built in aggregate order: the created model first, then the horizon it is to be
    // fitted for.
    return new_object<Self>(c.type(),
                            Self{Model::create(std::move(lag), std::move(booster), backend), fit_horizon});
}

// The core trains aside and swaps in only on success, so the stored horizon follows it the same way.
template <class Self> Ref train(Self& self, const core::ForecastFrame& data, std::uint64_t horizon) {
    auto& model = self.model;
    // The fit runs with the interpreter lock released. If it throws, the next line is skipped and
    // the stored horizon stays with the model still held.
    run_released(std::nullopt, [&] { model.fit(data, horizon); });
    self.fit_horizon = horizon;
    return none();
}

// fit reuses the stored horizon: the constructor's fit_horizon, or the one from the last
// successful refit_horizon.
template <class Self> Ref fit(Call& c) {
    auto self = self_mut<Self>(c);
    auto frame = object_arg<ForecastFrameObject>(c, 0);
    return train(*self, frame->frame, self->fit_horizon);
}

template <class Self> Ref refit_horizon(Call& c) {
    auto self = self_mut<Self>(c);
    auto frame = object_arg<ForecastFrameObject>(c, 0);
    // Unlike the constructor, this path applies no positivity test of its own. Whatever horizon
    // the core fit accepts becomes the stored one.
    const std::uint64_t horizon = c.u64(1);
    return train(*self, frame->frame, horizon);
}

// Both constructors share one parameter list, so the two classes show identical defaults and
// argument order, and multistep_new reads indices 0 to 7 in that order.
#define MULTISTEP_SIGNATURE(name)                                                                            \
    name "(fit_horizon=1, lags=None, rolling_windows=None, n_estimators=None, learning_rate=None, "          \
         "max_depth=None, min_samples_leaf=None, backend=\"cpu\")"

const Entry direct_constructor = constructor<MULTISTEP_SIGNATURE("ZandrelDirectForecaster"),
                                             multistep_new<Direct>, py_err_from_core_error>();
const Entry rectified_constructor = constructor<MULTISTEP_SIGNATURE("RectifiedRecursiveForecaster"),
                                                multistep_new<Rectified>, py_err_from_core_error>();

#undef MULTISTEP_SIGNATURE

// Each twin gets the same four methods. predict and metadata_json come from the shared
// forecaster_shape templates, instantiated for the given type.
template <class Self> constexpr auto multistep_entries() {
    return std::array{
        def<"fit($self, frame)", fit<Self>>(),
        def<"refit_horizon($self, frame, horizon)", refit_horizon<Self>>(),
        def<"predict($self, horizon)", forecaster_shape::predict<Self>>(),
        def<"metadata_json($self)", forecaster_shape::metadata_json<Self>>(),
    };
}

const auto direct_entries = multistep_entries<Direct>();
const auto rectified_entries = multistep_entries<Rectified>();

} // namespace

// Each ClassDef pairs a class name with its own constructor entry and its own instantiated method
// array.
const ClassDef ZandrelDirectForecasterObject::python{"ZandrelDirectForecaster", &direct_constructor,
                                                     direct_entries};
const ClassDef RectifiedRecursiveForecasterObject::python{"RectifiedRecursiveForecaster",
                                                          &rectified_constructor, rectified_entries};

} // namespace zandrel::py

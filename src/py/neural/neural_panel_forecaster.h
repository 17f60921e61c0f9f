// NeuralPanelForecaster: one neural panel model fitted over every series of a ForecastFrame, as a Python
// class. The object holds the model and nothing else. The argument record and the report bodies are shared
// with the lane variant, which takes the same 29 configuration arguments and offers the same reports.
#pragma once

#include "neural/forecasting/panel_forecaster.h"
#include "py/forecasting/frame/forecast_frame.h"
#include "py/forecasting/frame/forecast_result.h"
#include "py/frame/classes.h"
#include "py/frame/pool.h"
#include "json/writer.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::py {

struct NeuralPanelForecasterObject {
    neural::NeuralPanelForecaster model;
    static const ClassDef python;
};

// The 29 configuration parameters of both panel classes, with their defaults, for their signature texts.
#define ZANDREL_NEURAL_PANEL_PARAMETERS                                                                      \
    "n_lags=8, n_forecasts=1, quantiles=None, trend=\"piecewise_linear\", n_changepoints=10, "               \
    "changepoints_range=0.8, daily_fourier_order=0, weekly_fourier_order=0, yearly_fourier_order=0, "        \
    "custom_seasonalities=None, seasonality_mode=\"additive\", events=None, event_mode=\"additive\", "       \
    "future_regressors=None, lagged_regressors=None, ar_layers=None, lagged_reg_layers=None, "               \
    "trend_mode=\"global\", seasonality_global_local=\"global\", event_global_local=\"global\", "            \
    "regressor_global_local=\"global\", local_l2=0.0, seed=0, loss=\"smooth_l1\", epochs=80, "               \
    "learning_rate=0.01, weight_decay=0.0, newer_sample_weight=False, backend=None"

struct PanelSeasonalityArgument {
    std::string name;
    double period = 0.0;
    std::uint64_t fourier_order = 0;
    std::optional<std::string> condition;
};

// The 29 configuration arguments as converted, names still as text.
struct NeuralPanelArguments {
    std::uint64_t n_lags = 8, n_forecasts = 1;
    std::optional<std::vector<double>> quantiles;
    std::string trend;
    std::uint64_t n_changepoints = 10;
    double changepoints_range = 0.8;
    std::uint64_t daily = 0, weekly = 0, yearly = 0;
    std::vector<PanelSeasonalityArgument> seasonalities;
    std::string seasonality_mode;
    std::map<std::string, std::vector<std::int32_t>> events;
    std::string event_mode;
    std::map<std::string, std::string> future_regressors;
    std::map<std::string, std::uint64_t> lagged_regressors;
    std::vector<std::uint64_t> ar_layers, lagged_reg_layers;
    std::string trend_mode, seasonality_global_local, event_global_local, regressor_global_local;
    double local_l2 = 0.0;
    std::uint64_t seed = 0;
    std::string loss;
    std::uint64_t epochs = 80;
    double learning_rate = 0.01, weight_decay = 0.0;
    bool newer_sample_weight = false;
    std::optional<std::string> backend;
};

// The 29 arguments at `first`.. converted in signature order; the first failure raises.
NeuralPanelArguments neural_panel_arguments(const Call& c, std::size_t first);
// The names read and the backend resolved. A name outside its table is a bare ValueError; the numbers are
// checked later, by the model.
neural::NeuralPanelConfig parse_neural_panel_config(NeuralPanelArguments arguments);
// Both in one step.
neural::NeuralPanelConfig neural_panel_config_args(const Call& c, std::size_t first);

// The known future covariates of a ForecastFrame argument's rows, built with the lock held.
neural::KnownFutureCovariates known_from_frame(const Call& c, std::size_t i);

// Method bodies shared by the panel classes; Self::model offers components_json, history_components_json,
// predict_with_known_future, quantiles_json and metadata_json with the panel forecaster's shapes.
namespace panel_reports {

// "components_json($self, horizon, frame=None)".
template <class Self> Ref components_json(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    std::optional<neural::KnownFutureCovariates> known;
    if (c.given(1)) known = known_from_frame(c, 1);
    const auto& model = self->model;
    // Written as it is made, with the lock released: a tree of every row is slow to build and to free.
    return to_py(std::string_view(run_released(
        std::nullopt, [&] { return model.components_json(horizon, known ? &*known : nullptr); })));
}

// "history_components_json($self)".
template <class Self> Ref history_components_json(Call& c) {
    auto self = self_ref<Self>(c);
    const auto& model = self->model;
    return to_py(
        std::string_view(run_released(std::nullopt, [&] { return model.history_components_json(); })));
}

// "predict_with_known_future($self, horizon, frame)".
template <class Self> Ref predict_with_known_future(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    const neural::KnownFutureCovariates known = known_from_frame(c, 1);
    const auto& model = self->model;
    return forecast_result_to_python(
        run_released(std::nullopt, [&] { return model.predict_with_known_future(horizon, known); }));
}

// "quantiles_json($self, horizon)".
template <class Self> Ref quantiles_json(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    const auto& model = self->model;
    return to_py(std::string_view(run_released(std::nullopt, [&] { return model.quantiles_json(horizon); })));
}

// "metadata_json($self)": compact, with the lock held.
template <class Self> Ref metadata_json(Call& c) {
    auto self = self_ref<Self>(c);
    try {
        return to_py(std::string_view(self->model.metadata_json()));
    } catch (const zandrel::Error& error) {
        throw runtime_error(error.message());
    }
}

} // namespace panel_reports
} // namespace zandrel::py

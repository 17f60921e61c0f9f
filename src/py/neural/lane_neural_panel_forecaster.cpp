// LaneNeuralPanelForecaster's constructor and methods. The constructor converts all 30 arguments before any
// name is read, so embedding_dim's conversion failure comes before a bad configuration name; its zero check
// comes before the configuration's own checks.
#include "py/neural/lane_neural_panel_forecaster.h"

#include "core/error.h"
#include "py/forecasting/frame/statistical_forecaster.h"
#include "py/neural/neural_panel_forecaster.h"
#include "py/neural/neural_support.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::py {
namespace {

namespace nn = zandrel::neural;
using Self = LaneNeuralPanelForecasterObject;

// The 29 shared arguments take positions 0 to 28, which puts embedding_dim at 29, with a default
// of 8. It is converted before parse_neural_panel_config runs, so a conversion failure in
// embedding_dim is raised before any bad name.
Ref lane_panel_new(Call& c) {
    NeuralPanelArguments arguments = neural_panel_arguments(c, 0);
    const std::uint64_t embedding_dim = c.u64_or(29, 8);
    nn::NeuralPanelConfig config = parse_neural_panel_config(std::move(arguments));
    return new_object<Self>(c.type(),
                            Self{nn::LaneNeuralPanelForecaster::create(std::move(config), embedding_dim)});
}

// horizon is argument 0 and the series ids are argument 1, as strings. The lambda captures model
// by reference, so self must outlive run_released; it does, as a local of this frame.
Ref predict_for_lanes(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    const std::vector<std::string> lanes = c.strs(1);
    const auto& model = self->model;
    return forecast_result_to_python(
        run_released(std::nullopt, [&] { return model.predict_for_lanes(horizon, lanes); }));
}

// The string_view points into the temporary string returned by run_released, which lives until the
// end of this full expression, after to_py has copied it.
Ref quantiles_json_for_lanes(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    const std::vector<std::string> lanes = c.strs(1);
    const auto& model = self->model;
    return to_py(std::string_view(
        run_released(std::nullopt, [&] { return model.quantiles_json_for_lanes(horizon, lanes); })));
}

// The signature adds embedding_dim after the shared parameters, matching index 29 in
// lane_panel_new.
const Entry lane_panel_constructor =
    constructor<"LaneNeuralPanelForecaster(" ZANDREL_NEURAL_PANEL_PARAMETERS ", embedding_dim=8)",
                lane_panel_new, py_err_from_neural_error>();

// The method errors pass through py_err_from_core_error, while the constructor's pass through the
// neural mapper. This class adds the two per-lane methods and has no to_json or from_json.
const Entry lane_panel_entries[] = {
    def<"fit($self, frame)", forecaster_shape::fit<Self>, py_err_from_core_error>(),
    def<"predict($self, horizon)", forecaster_shape::predict<Self>, py_err_from_core_error>(),
    def<"components_json($self, horizon, frame=None)", panel_reports::components_json<Self>,
        py_err_from_core_error>(),
    def<"history_components_json($self)", panel_reports::history_components_json<Self>,
        py_err_from_core_error>(),
    def<"predict_with_known_future($self, horizon, frame)", panel_reports::predict_with_known_future<Self>,
        py_err_from_core_error>(),
    def<"predict_for_lanes($self, horizon, series_ids)", predict_for_lanes, py_err_from_core_error>(),
    def<"quantiles_json($self, horizon)", panel_reports::quantiles_json<Self>, py_err_from_core_error>(),
    def<"quantiles_json_for_lanes($self, horizon, series_ids)", quantiles_json_for_lanes,
        py_err_from_core_error>(),
    def<"metadata_json($self)", panel_reports::metadata_json<Self>, py_err_from_core_error>(),
};

} // namespace

const ClassDef LaneNeuralPanelForecasterObject::python{"LaneNeuralPanelForecaster", &lane_panel_constructor,
                                                       lane_panel_entries};

} // namespace zandrel::py

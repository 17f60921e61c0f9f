// The window forecaster classes: constructors, then the shared forecaster shape. The arguments are converted
// in signature order, the backend is resolved before any size is checked, then the model checks its settings.
#include "py/neural/window_forecasters.h"

#include "accelerator/backend.h"
#include "py/forecasting/frame/statistical_forecaster.h"
#include "py/neural/neural_support.h"

#include <optional>
#include <string>
#include <string_view>

namespace zandrel::py {
namespace {

namespace nn = zandrel::neural;

// Reads input_size, hidden_size, epochs, learning_rate from arguments 0..3, pooling_size from 4 when the
// class has one, and resolves the backend from the last argument.
template <class Self, bool Pooled> Ref window_forecaster_new(Call& c) {
    nn::WindowForecasterConfig config;
    config.input_size = c.u64_or(0, Pooled ? 12 : 8);
    config.hidden_size = c.u64_or(1, config.hidden_size);
    config.epochs = c.u64_or(2, config.epochs);
    config.learning_rate = c.f64_or(3, config.learning_rate);
    if constexpr (Pooled) config.pooling_size = c.u64_or(4, 2);
    const std::optional<std::string> backend = c.opt_str(Pooled ? 5 : 4);
    config.backend = accelerator::select_backend_for_operations(
        backend ? std::optional<std::string_view>(*backend) : std::nullopt,
        nn::window_forecaster_operations());
    return new_object<Self>(c.type(), Self{nn::WindowForecaster::create(std::move(config))});
}

const Entry nbeats_constructor =
    constructor<"NBeatsForecaster(input_size=8, hidden_size=16, epochs=80, learning_rate=0.01, backend=None)",
                window_forecaster_new<NBeatsForecasterObject, false>, py_err_from_neural_error>();
const Entry nhits_constructor =
    constructor<"NHiTSForecaster(input_size=12, hidden_size=16, epochs=80, learning_rate=0.01, "
                "pooling_size=2, backend=None)",
                window_forecaster_new<NHiTSForecasterObject, true>, py_err_from_neural_error>();

const auto nbeats_entries = forecaster_shape::forecaster_entries<NBeatsForecasterObject>();
const auto nhits_entries = forecaster_shape::forecaster_entries<NHiTSForecasterObject>();

} // namespace

const ClassDef NBeatsForecasterObject::python{"NBeatsForecaster", &nbeats_constructor, nbeats_entries};
const ClassDef NHiTSForecasterObject::python{"NHiTSForecaster", &nhits_constructor, nhits_entries};

} // namespace zandrel::py

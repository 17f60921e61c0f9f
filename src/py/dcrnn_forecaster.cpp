// DCRNNForecaster's constructor, fit, forecast, back-test and model texts. Fit, forecast and back-test run
// without the interpreter lock; every model error is ValueError with its display text.
#include "py/dcrnn_forecaster.h"

#include "geo_st/error.h"
#include "py/frame/convert.h"
#include "py/frame/pool.h"
#include "py/graph_temporal_frame.h"
#include "py/spatio_temporal_error.h"
#include "json/writer.h"

#include <optional>
#include <string>
#include <string_view>

namespace zandrel::py {
namespace {

using Self = DcrnnForecasterObject;

// Each argument not given keeps the default of a fresh DcrnnConfig, so the constructor signature
// below shows the right defaults only while DcrnnConfig keeps the same values. The indices 0 to 7
// follow the order of the parameters in that signature.
Ref dcrnn_new(Call& c) {
    st::DcrnnConfig config;
    config.diffusion_steps = c.u64_or(0, config.diffusion_steps);
    config.hidden_size = c.u64_or(1, config.hidden_size);
    config.epochs = c.u64_or(2, config.epochs);
    config.learning_rate = c.f64_or(3, config.learning_rate);
    config.teacher_forcing_start = c.f64_or(4, config.teacher_forcing_start);
    config.teacher_forcing_end = c.f64_or(5, config.teacher_forcing_end);
    config.ridge = c.f64_or(6, config.ridge);
    const std::optional<std::string> backend = c.opt_str(7);
    // An absent backend goes to the resolver as nullopt. A given text is checked against the
    // operations DCRNN needs. The object stores the resolved choice, not the text as passed.
    config.backend = st::resolve_graph_backend(
        backend ? std::optional<std::string_view>(*backend) : std::nullopt, st::kDcrnnOperations);
    return new_object<Self>(c.type(), Self{st::DcrnnForecaster::make(std::move(config))});
}

Ref fit(Call& c) {
    auto self = self_mut<Self>(c);
    auto frame = object_arg<GraphTemporalFrameObject>(c, 0);
    // The fit works on a copy so that a failure part way leaves the object as it was.
    st::DcrnnForecaster model = self->model;
    // Training runs with the interpreter lock released, on the local copy only, and any model
    // error is translated by py_err_from_spatio_temporal_error.
    run_released(
        std::nullopt, [&] { model.fit(frame->frame); }, py_err_from_spatio_temporal_error);
    // This line is reached only when the released fit returns normally. A thrown error skips the
    // move, so self->model keeps its previous state.
    self->model = std::move(model);
    return none();
}

// Prediction does not change the model, so it reads the stored record through a const reference
// instead of copying it. The Python horizon argument arrives here as steps.
Ref predict(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t steps = c.u64(0);
    const st::DcrnnForecaster& model = self->model;
    return to_py(run_released(
        std::nullopt, [&] { return model.predict(steps); }, py_err_from_spatio_temporal_error));
}

// The breakdown is turned into JSON text inside the released section, so only the final string is
// converted with the lock held.
Ref backtest(Call& c) {
    auto self = self_ref<Self>(c);
    auto frame = object_arg<GraphTemporalFrameObject>(c, 0);
    const std::uint64_t train_size = c.u64(1);
    const st::DcrnnForecaster& model = self->model;
    const std::string text = run_released(
        std::nullopt,
        [&] { return st::backtest_breakdown_to_json(model.backtest(frame->frame, train_size)); },
        py_err_from_spatio_temporal_error);
    return to_py(std::string_view(text));
}

// Unlike fit, predict and backtest, saving and loading run with the interpreter lock held.
Ref save(Call& c) {
    auto self = self_ref<Self>(c);
    st::save_dcrnn_forecaster(self->model, c.convert(0, to_fs_path));
    return none();
}

// As a class method it converts the path first, then builds a new object of the calling type
// c.type() from the loaded record.
Ref load(Call& c) {
    const std::string path = c.convert(0, to_fs_path);
    return new_object<Self>(c.type(), Self{st::load_dcrnn_forecaster(path)});
}

Ref to_json(Call& c) {
    auto self = self_ref<Self>(c);
    // Only the compact layout is produced from Python.
    return to_py(std::string_view(st::dcrnn_forecaster_to_json(self->model, json::Layout::Compact)));
}

Ref from_json(Call& c) {
    const std::string text = c.str(0);
    return new_object<Self>(c.type(), Self{st::dcrnn_forecaster_from_json(text)});
}

// Reports the backend name selected when the config was resolved.
Ref backend(Call& c) {
    auto self = self_ref<Self>(c);
    return to_py(std::string_view(self->model.config.backend.selected));
}

const Entry dcrnn_constructor =
    constructor<"DCRNNForecaster(diffusion_steps=2, hidden_size=8, epochs=160, learning_rate=0.03, "
                "teacher_forcing_start=1.0, teacher_forcing_end=0.2, ridge=0.0001, backend=None)",
                dcrnn_new, py_err_from_spatio_temporal_error>();

const Entry dcrnn_entries[] = {
    def<"fit($self, frame)", fit, py_err_from_spatio_temporal_error>(),
    def<"predict($self, horizon)", predict, py_err_from_spatio_temporal_error>(),
    def<"backtest($self, frame, train_size)", backtest, py_err_from_spatio_temporal_error>(),
    def<"save($self, path)", save, py_err_from_spatio_temporal_error>(),
    def<"load($cls, path)", load, py_err_from_spatio_temporal_error>(),
    def<"to_json($self)", to_json, py_err_from_spatio_temporal_error>(),
    def<"backend($self)", backend, py_err_from_spatio_temporal_error>(),
    def<"from_json($cls, value)", from_json, py_err_from_spatio_temporal_error>(),
};

} // namespace

const ClassDef DcrnnForecasterObject::python{"DCRNNForecaster", &dcrnn_constructor, dcrnn_entries};

} // namespace zandrel::py

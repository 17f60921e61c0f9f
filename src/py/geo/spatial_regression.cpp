// Bodies of the spatial regression classes. Arguments are converted and the weights copied with the lock
// held; fitting, prediction and the model files run with it released. A failed fit leaves the stored model
// as it was; a file is replaced only once its whole text is written.
#include "py/geo/spatial_regression.h"

#include "py/frame/convert.h"
#include "py/frame/pool.h"
#include "py/geo/spatial_weights.h"
#include "spatial_econ/error.h"

namespace zandrel::py {
namespace {

using econ::SpatialModelKind;
using econ::SpatialRegressionModel;

// Implements, once as templates, the bodies of four Python regression classes that differ only in
// their model kind and name. Each object holds an optional fitted model and a requested backend.
// construct sets the backend, fit replaces the model, and load builds a new object from a file.
// Prediction, saving, coefficients, intercept and diagnostics go through fitted, which raises a
// runtime error naming the class while no model is held. Table<T> lists the nine methods in one
// order, and each class's ClassDef pairs that table with its own constructor.
template <class T> [[noreturn]] void refuse_unfitted() {
    throw PythonError::deferred(ExcClass::Runtime, std::string(T::python.name) + " is not fitted");
}

template <class T> const SpatialRegressionModel& fitted(const T& self) {
    if (!self.model) refuse_unfitted<T>();
    return *self.model;
}

template <class F> auto released(F&& job) {
    return run_released(std::nullopt, std::forward<F>(job), py_err_from_spatial_econ_error);
}

// The backend is overridden only when given; otherwise the member's default initialiser stays.
template <class T> Ref construct(Call& c) {
    T state;
    if (c.given(0)) state.backend = c.str(0);
    return new_object<T>(c.type(), std::move(state));
}

template <class T> Ref fit(Call& c) {
    auto self = self_mut<T>(c);
    std::vector<std::vector<double>> x = c.f64_rows(0);
    std::vector<double> y = c.f64s(1);
    // The weights are copied out of the argument object so the released job touches no Python
    // object.
    geo::SpatialWeights weights = object_arg<SpatialWeightsObject>(c, 2)->weights;
    // Copying the backend keeps the job from reading self while the lock is released.
    const std::string backend = self->backend;
    SpatialRegressionModel model = released(
        [&] { return SpatialRegressionModel::fit(T::kind, std::move(x), std::move(y), weights, backend); });
    // This runs only after the released call returns, so an exception from fit skips it and the
    // previous model, or no model at all, stays.
    self->model = std::move(model);
    return none();
}

template <class T> Ref predict(Call& c) {
    auto self = self_ref<T>(c);
    const std::vector<std::vector<double>> x = c.f64_rows(0);
    auto borrowed = object_arg<SpatialWeightsObject>(c, 1);
    // Arguments are converted before the fitted check, so a bad x or weights argument is reported
    // ahead of the unfitted error.
    const SpatialRegressionModel& model = fitted(*self);
    const geo::SpatialWeights weights = borrowed->weights;
    return to_py(released([&] { return model.predict(x, weights); }));
}

template <class T> Ref save(Call& c) {
    auto self = self_ref<T>(c);
    const std::string path = c.convert(0, to_fs_path);
    // The unfitted check comes after the path conversion but before any file work, so an unfitted
    // object never reaches the file system.
    const SpatialRegressionModel& model = fitted(*self);
    released([&] { econ::save_model_file(path, model); });
    return none();
}

// This is a class method: no self is borrowed, and the object is created only after the file loads
// and its kind matches T.
template <class T> Ref load(Call& c) {
    const std::string path = c.convert(0, to_fs_path);
    SpatialRegressionModel model = released([&] { return econ::load_model_file(path); });
    // A file written by a SpatialDurbinRegressor and passed to SpatialLagRegressor.load fails here
    // with a ValueError naming both kinds.
    if (model.kind != T::kind)
        throw PythonError::deferred(
            ExcClass::Value, "artifact contains " + std::string(econ::kind_name(model.kind)) + ", but " +
                                 T::python.name + " requires " + std::string(econ::kind_name(T::kind)));
    T state;
    // The requested backend is set to the one the loaded model selected, so a later fit on this
    // object asks for that same backend.
    state.backend = model.backend.selected;
    state.model = std::move(model);
    return new_object<T>(std::move(state));
}

template <class T> Ref backend(Call& c) {
    auto self = self_ref<T>(c);
    return to_py(std::string_view(self->model ? self->model->backend.selected : self->backend));
}

template <class T> Ref intercept(Call& c) {
    auto self = self_ref<T>(c);
    return to_py(fitted(*self).intercept);
}

template <class T> Ref coefficients(Call& c) {
    auto self = self_ref<T>(c);
    return to_py(fitted(*self).coefficients);
}

template <class T> Ref durbin_coefficients(Call& c) {
    auto self = self_ref<T>(c);
    return to_py(fitted(*self).durbin_coefficients);
}

template <class T> Ref diagnostics_json(Call& c) {
    auto self = self_ref<T>(c);
    return to_py(std::string_view(econ::diagnostics_json(fitted(*self))));
}

// The members every class shares, in the order of its method table.
template <class T> struct Table {
    // One array is instantiated for each T, and the ClassDef specialisations below point at it.
    // load is registered through $cls as a class method.
    static constexpr Entry entries[] = {
        def<"fit($self, x, y, spatial_weights)", fit<T>, py_err_from_spatial_econ_error>(),
        def<"predict($self, x, spatial_weights)", predict<T>, py_err_from_spatial_econ_error>(),
        def<"diagnostics_json($self)", diagnostics_json<T>, py_err_from_spatial_econ_error>(),
        def<"coefficients($self)", coefficients<T>, py_err_from_spatial_econ_error>(),
        def<"durbin_coefficients($self)", durbin_coefficients<T>, py_err_from_spatial_econ_error>(),
        def<"intercept($self)", intercept<T>, py_err_from_spatial_econ_error>(),
        def<"backend($self)", backend<T>, py_err_from_spatial_econ_error>(),
        def<"save($self, path)", save<T>, py_err_from_spatial_econ_error>(),
        def<"load($cls, path)", load<T>, py_err_from_spatial_econ_error>(),
    };
};

// The four constructors share construct<T> and differ only in the class name of the Python
// signature.
const Entry lag_constructor =
    constructor<"SpatialLagRegressor(backend=None)", construct<SpatialLagRegressorObject>,
                py_err_from_spatial_econ_error>();
const Entry error_constructor =
    constructor<"SpatialErrorRegressor(backend=None)", construct<SpatialErrorRegressorObject>,
                py_err_from_spatial_econ_error>();
const Entry durbin_constructor =
    constructor<"SpatialDurbinRegressor(backend=None)", construct<SpatialDurbinRegressorObject>,
                py_err_from_spatial_econ_error>();
const Entry two_stage_constructor =
    constructor<"SpatialTwoStageLeastSquares(backend=None)", construct<SpatialTwoStageLeastSquaresObject>,
                py_err_from_spatial_econ_error>();

} // namespace

// Explicit specialisations define the static python member that each alias declares, so
// T::python.name in error messages yields these class names.
template <>
const ClassDef SpatialLagRegressorObject::python{"SpatialLagRegressor", &lag_constructor,
                                                 Table<SpatialLagRegressorObject>::entries};
template <>
const ClassDef SpatialErrorRegressorObject::python{"SpatialErrorRegressor", &error_constructor,
                                                   Table<SpatialErrorRegressorObject>::entries};
template <>
const ClassDef SpatialDurbinRegressorObject::python{"SpatialDurbinRegressor", &durbin_constructor,
                                                    Table<SpatialDurbinRegressorObject>::entries};
template <>
const ClassDef SpatialTwoStageLeastSquaresObject::python{
    "SpatialTwoStageLeastSquares", &two_stage_constructor, Table<SpatialTwoStageLeastSquaresObject>::entries};

} // namespace zandrel::py

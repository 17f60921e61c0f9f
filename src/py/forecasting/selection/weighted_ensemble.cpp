// The constructor converts every member tuple first, then copies each member's core forecaster (all class
// checks before any name or weight check), then builds the core ensemble; the methods are the shared
// forecaster shape.
#include "py/forecasting/selection/weighted_ensemble.h"

#include "core/error.h"
#include "py/forecasting/selection/autostats_bank.h"
#include "py/forecasting/boosted/direct_forecasters.h"
#include "py/forecasting/local/ets_arima_forecasters.h"
#include "py/forecasting/frame/forecast_conversions.h"
#include "py/forecasting/local/kalman_forecasters.h"
#include "py/forecasting/boosted/lag_forecaster.h"
#include "py/forecasting/local/naive_forecasters.h"
#include "py/forecasting/piecewise/piecewise_forecaster.h"
#include "py/forecasting/frame/statistical_forecaster.h"
#include "py/forecasting/local/theta_forecasters.h"
#include "py/frame/convert.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::py {
namespace {

using Self = WeightedEnsembleForecasterObject;

// The object's value under a shared borrow, when it is of class T and not held exclusively elsewhere.
template <class T, class Copy>
auto try_copy(PyObject* object, Copy copy) -> std::optional<decltype(copy(std::declval<const T&>()))> {
    // The exact-type test comes first, so the common case skips the subtype walk.
    PyTypeObject* type = type_object_for_extraction<T>();
    if (Py_TYPE(object) != type && !PyType_IsSubtype(Py_TYPE(object), type)) return std::nullopt;
    auto* instance = reinterpret_cast<Instance<T>*>(object);
    // A value held exclusively elsewhere gives nullopt, the same as a class mismatch.
    // extract_ensemble_member then tries the remaining classes.
    if (!instance->flag.try_acquire_shared()) return std::nullopt;
    // Releases the shared borrow on every exit, including an exception thrown by copy.
    struct Release {
        Instance<T>* instance;
        ~Release() { instance->flag.release_shared(); }
    } release{instance};
    // copy runs while the borrow is held, so the value cannot change while it is read; its result
    // becomes the optional.
    return copy(instance->value);
}

// Puts the class's model field behind the member interface. The piecewise class needs a wrapper
// and calls try_copy directly.
template <class T> std::optional<core::EnsembleMember> try_model(PyObject* object) {
    return try_copy<T>(object, [](const T& value) { return core::EnsembleMember::of(value.model); });
}

// [[noreturn]] lets extract_ensemble_member end with this call and no return.
[[noreturn]] void refuse(const char* message) {
    throw PythonError::fixed(ExcClass::Value, message);
}

// The object stays unconverted here, so every tuple is checked before any forecaster is copied.
struct RawMember {
    std::string name;
    Ref object;
    double weight = 0.0;
};

std::vector<RawMember> members_from_python(PyObject* sequence) {
    // Each item must be a 3-tuple; the name converts before the weight, and the forecaster slot is
    // only referenced.
    return tuples_from_python<RawMember>(sequence, 3, [](PyObject* const* t) {
        std::string name = to_str(t[0]);
        return RawMember{std::move(name), Ref::borrow(t[1]), to_f64(t[2])};
    });
}

Ref ensemble_new(Call& c) {
    std::vector<RawMember> raw = c.convert(0, members_from_python);
    // Converted before any member is copied, so a bad backend argument fails ahead of the class
    // checks.
    const std::string backend = c.str_or(1, "cpu");
    std::vector<core::WeightedEnsembleMember> members;
    members.reserve(raw.size());
    // Members are copied in input order, and the first object that is not accepted stops the loop
    // with ValueError.
    for (RawMember& m : raw)
        members.push_back({std::move(m.name), extract_ensemble_member(m.object.get()), m.weight});
    // Core errors raised here are translated by py_err_from_core_error, named in the constructor
    // entry.
    return new_object<Self>(c.type(), Self{core::WeightedEnsemble::create(std::move(members), backend)});
}

const Entry ensemble_constructor = constructor<"WeightedEnsembleForecaster(members, backend=\"cpu\")",
                                               ensemble_new, py_err_from_core_error>();
// Gives this class the same method set as the other forecaster classes.
const auto ensemble_entries = forecaster_shape::forecaster_entries<Self>();

} // namespace

// Each attempt is a type test plus a shared borrow. A NaiveForecaster held exclusively fails its
// own attempt, matches no other class and ends with the generic message.
core::EnsembleMember extract_ensemble_member(PyObject* object) {
    using Piecewise = PiecewiseLinearSeasonalForecasterObject;
    std::optional<core::EnsembleMember> member;
    if ((member = try_model<NaiveForecasterObject>(object))) return std::move(*member);
    if ((member = try_model<SeasonalNaiveForecasterObject>(object))) return std::move(*member);
    if ((member = try_model<ThetaForecasterObject>(object))) return std::move(*member);
    if ((member = try_model<OptimizedThetaForecasterObject>(object))) return std::move(*member);
    // The piecewise model is wrapped in PiecewiseForecasterMember before it is put behind the
    // interface.
    if ((member = try_copy<Piecewise>(object, [](const Piecewise& value) {
             return core::EnsembleMember::of(core::PiecewiseForecasterMember(value.model));
         })))
        return std::move(*member);
    if ((member = try_model<EtsForecasterObject>(object))) return std::move(*member);
    if ((member = try_model<ArimaForecasterObject>(object))) return std::move(*member);
    if ((member = try_model<AutoArimaForecasterObject>(object))) return std::move(*member);
    // Recognised only to give a specific message; the lambda copies nothing. An AutoStatsBank held
    // exclusively skips this and gets the generic message instead.
    if (try_copy<AutoStatsBankObject>(object, [](const AutoStatsBankObject&) { return true; }))
        refuse("AutoStatsBank cannot be cloned into WeightedEnsembleForecaster");
    if ((member = try_model<KalmanForecasterObject>(object))) return std::move(*member);
    if ((member = try_model<ZandrelLagForecasterObject>(object))) return std::move(*member);
    if ((member = try_model<ZandrelDirectForecasterObject>(object))) return std::move(*member);
    if ((member = try_model<RectifiedRecursiveForecasterObject>(object))) return std::move(*member);
    // Reached by any unlisted object and by a listed class whose value is held exclusively.
    refuse("WeightedEnsembleForecaster members must be native forecasting models");
}

const ClassDef WeightedEnsembleForecasterObject::python{"WeightedEnsembleForecaster", &ensemble_constructor,
                                                        ensemble_entries};

} // namespace zandrel::py

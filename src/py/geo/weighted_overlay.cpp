/*
 * Exposes one module function that scores points against zones. The points, zones and weights
 * arguments are turned into JSON text by the host's json module. The overlay runs on that text
 * with the lock released, and the returned text is parsed back with json.loads. Options are read
 * from the remaining arguments and checked before any serialisation.
 */
#include "py/geo/weighted_overlay.h"

#include "geo_core/weighted_overlay.h"
#include "py/frame/convert.h"
#include "py/frame/pool.h"

namespace zandrel::py {
namespace {

// Beyond 10^308 the scale is no longer a finite double and every score would be lost.
constexpr std::uint64_t kMaxPrecision = 308;

// The UTF-8 buffer belongs to the str object, so it is copied into a std::string before that
// object can be released.
std::string utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) throw PythonError::fetch();
    return std::string(data, static_cast<std::size_t>(size));
}

// The host's json.dumps with its default options; whatever it raises propagates unchanged.
std::string dumps(PyObject* json_module, PyObject* value) {
    Ref text = Ref::steal(PyObject_CallMethod(json_module, "dumps", "O", value));
    if (!text) throw PythonError::fetch();
    // dumps is expected to return a str; any other result is refused as a type mismatch.
    if (!PyUnicode_Check(text.get())) throw PythonError::type_mismatch(text.get(), "PyString");
    return utf8(text.get());
}

Ref weighted_overlay(Call& c) {
    geo::OverlayOptions options;
    if (c.given(3)) options.origin = c.pair(3);
    options.zone_priority_multiplier = c.boolean_or(4, true);
    options.kernel = c.str_or(5, "none");
    options.bandwidth_meters = c.opt_f64(6);
    options.distance_alpha = c.f64_or(7, 0.0);
    options.precision = c.u64_or(8, 6);
    options.include_debug = c.boolean_or(9, false);
    // This check runs before json is imported, so a bad precision costs no serialisation:
    // precision=309 raises here.
    if (options.precision > kMaxPrecision) throw value_error("precision must be at most 308");

    // The module is imported on each call and used both for the three dumps and for the final
    // loads.
    Ref json_module = Ref::steal(PyImport_ImportModule("json"));
    if (!json_module) throw PythonError::fetch();
    const std::string points = dumps(json_module.get(), c.arg(0));
    const std::string zones = dumps(json_module.get(), c.arg(1));
    const std::string weights = dumps(json_module.get(), c.arg(2));

    const std::string result = run_released(
        std::nullopt, [&] { return geo::weighted_overlay_text(points, zones, weights, options); },
        py_err_from_geo_core_error);
    Ref text =
        Ref::steal(check(PyUnicode_FromStringAndSize(result.data(), static_cast<Py_ssize_t>(result.size()))));
    Ref loaded = Ref::steal(PyObject_CallMethod(json_module.get(), "loads", "O", text.get()));
    if (!loaded) throw PythonError::fetch();
    return loaded;
}

} // namespace

const Entry weighted_overlay_entry = def<
    "weighted_overlay(points, zones, weights, origin=None, zone_priority_multiplier=True, kernel=\"none\", "
    "bandwidth_meters=None, distance_alpha=0.0, precision=6, include_debug=False)",
    weighted_overlay>();

} // namespace zandrel::py

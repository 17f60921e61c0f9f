// The causal functions. The panel is built from the Python rows with the interpreter lock held; the analysis
// then runs on owned copies with the lock released, except the spillover diagnostics, which hold it.
#include "py/geo/geo_causal_functions.h"

#include "geo_causal/causal.h"
#include "py/frame/convert.h"
#include "py/frame/pool.h"
#include "json/value.h"
#include "json/writer.h"

namespace zandrel::py {

// Every entry below and released() use this converter. A core error raised while converting
// arguments or while the analysis runs therefore becomes the same Python exception class, carrying
// the error's message.
PythonError py_err_from_geo_causal_error(const zandrel::Error& error) {
    return PythonError::deferred(ExcClass::Value, error.message());
}

namespace {

using causal::GeoCausalPanel;

// None gives an absent value and anything else must convert as a float. This lets a row leave out
// its latitude or longitude.
std::optional<double> optional_f64(PyObject* object) {
    if (object == Py_None) return std::nullopt;
    return to_f64(object);
}

// A non-dict fails before any entry is read. Each key must convert as text and each value as a
// float. Two Python keys that give the same text keep the value read last in dict order.
std::map<std::string, double> to_covariates(PyObject* object) {
    if (!PyDict_Check(object)) throw PythonError::type_mismatch(object, "PyDict");
    std::map<std::string, double> covariates;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(object, &position, &key, &value))
        covariates[to_str(key)] = to_f64(value);
    return covariates;
}

// Each item must be a tuple of exactly eight: unit id, time, outcome, treated flag, covariate
// dict, latitude, longitude and label. A None label leaves the row's label at its default.
std::vector<causal::GeoCausalRow> to_rows(PyObject* sequence) {
    std::vector<causal::GeoCausalRow> rows;
    rows.reserve(static_cast<std::size_t>(checked_sequence_size(sequence)));
    for_each_item(sequence, [&](PyObject* item) {
        PyObject* const* t = fixed_tuple_items(item, 8);
        causal::GeoCausalRow r;
        r.unit_id = to_str(t[0]);
        r.time = to_str(t[1]);
        r.outcome = to_f64(t[2]);
        r.treated = to_bool(t[3]);
        r.covariates = to_covariates(t[4]);
        r.latitude = optional_f64(t[5]);
        r.longitude = optional_f64(t[6]);
        if (t[7] != Py_None) r.label = to_str(t[7]);
        rows.push_back(std::move(r));
    });
    return rows;
}

// Each item must be a three-tuple of two texts and a float. The entries are kept in input order.
std::vector<causal::SpatialWeightEntry> to_weights(PyObject* sequence) {
    std::vector<causal::SpatialWeightEntry> weights;
    weights.reserve(static_cast<std::size_t>(checked_sequence_size(sequence)));
    for_each_item(sequence, [&](PyObject* item) {
        PyObject* const* t = fixed_tuple_items(item, 3);
        weights.push_back({to_str(t[0]), to_str(t[1]), to_f64(t[2])});
    });
    return weights;
}

// Arguments 0 and 1 converted; validated into a panel once every argument has been converted.
struct PanelArguments {
    std::vector<causal::GeoCausalRow> rows;
    std::vector<causal::SpatialWeightEntry> weights;
    // Moves both vectors into the panel and leaves this object empty, so call it only once.
    GeoCausalPanel build() { return GeoCausalPanel::create(std::move(rows), std::move(weights)); }
};

// A braced list evaluates its items left to right. A bad rows argument is therefore reported
// before the weights are read.
PanelArguments panel_arguments(const Call& c) {
    return {c.convert(0, to_rows), c.convert(1, to_weights)};
}

// No name maps to an empty Backend. Otherwise the text is wrapped exactly as given.
causal::Backend backend_name(const std::optional<std::string>& backend) {
    return backend ? causal::Backend(*backend) : std::nullopt;
}

// Releases the lock with no thread count given. Errors are converted by the geo-causal converter
// rather than the core one.
template <class F> auto released(F&& job) {
    return run_released(std::nullopt, std::forward<F>(job), py_err_from_geo_causal_error);
}

// The summary text read back, given the backend names and written again: keys come out sorted.
std::string with_backend_keys(const std::string& summary, const accelerator::BackendSelection& backend) {
    try {
        // The summary must parse as JSON. A zandrel::Error from parsing or from reading the value
        // as an object is rethrown as a runtime error with the same message.
        json::Value value = json::parse(summary);
        json::Value::Object members = std::move(value.as_object());
        // The two keys are appended last and then sorted with the rest, so where they appear in
        // the text depends only on their names.
        members.emplace_back("backend_requested", json::Value(backend.requested));
        members.emplace_back("backend_selected", json::Value(backend.selected));
        return json::to_text(json::Value::sorted(std::move(members)), json::Layout::Pretty);
    } catch (const zandrel::Error& e) {
        throw runtime_error(e.message());
    }
}

// All arguments are converted, and the panel is built, while the lock is held. Only fitting, the
// placebos and writing the summary run released.
Ref geo_causal_synthetic_did_summary(Call& c) {
    PanelArguments arguments = panel_arguments(c);
    const std::string time = c.str(2);
    const std::uint64_t seed = c.u64(3), placebo_n = c.u64(4);
    const std::optional<std::string> backend = c.opt_str(5);
    const GeoCausalPanel panel = arguments.build();
    // The lambda captures by reference. The panel and the other locals outlive the released call,
    // and no Python object is touched inside it.
    const std::string text = released([&] {
        causal::SyntheticDIDEstimator estimator(time, seed, backend_name(backend));
        estimator.fit(panel);
        // Skipped when placebo_n is zero. The estimates returned here are discarded.
        if (placebo_n != 0) estimator.placebo_estimates(placebo_n);
        return with_backend_keys(estimator.summary_json(), estimator.backend());
    });
    // The text is copied into a Python str after the lock has been taken back.
    return to_py(std::string_view(text));
}

Ref geo_causal_design_summary(Call& c) {
    PanelArguments arguments = panel_arguments(c);
    const std::string time = c.str(2);
    const std::uint64_t seed = c.u64(3), candidate_count = c.u64(4), placebo_n = c.u64(5);
    const std::optional<std::string> backend = c.opt_str(6);
    // No estimator is built here. design_summary receives the panel and its own candidate and
    // placebo counts directly.
    const GeoCausalPanel panel = arguments.build();
    const std::string text = released([&] {
        return causal::design_summary_json(
            causal::design_summary(panel, time, seed, candidate_count, placebo_n, backend_name(backend)));
    });
    return to_py(std::string_view(text));
}

Ref geo_causal_spatial_placebos(Call& c) {
    PanelArguments arguments = panel_arguments(c);
    const std::string time = c.str(2);
    const std::uint64_t seed = c.u64(3), n = c.u64(4);
    const std::optional<std::string> backend = c.opt_str(5);
    const GeoCausalPanel panel = arguments.build();
    // Same fit as the summary entry, but only the placebo estimates come back. They become a
    // Python list of floats under the lock.
    const std::vector<double> estimates = released([&] {
        causal::SyntheticDIDEstimator estimator(time, seed, backend_name(backend));
        estimator.fit(panel);
        return estimator.placebo_estimates(n);
    });
    return to_py(estimates);
}

// There is no released() here. The diagnostics and their JSON are computed with the lock held, and
// errors reach Python through this entry's converter.
Ref geo_causal_spillover_diagnostics(Call& c) {
    PanelArguments arguments = panel_arguments(c);
    const std::optional<std::string> backend = c.opt_str(2);
    const GeoCausalPanel panel = arguments.build();
    // The treated units come from the panel rather than from an argument.
    const causal::SpilloverDiagnostics d =
        causal::spillover_diagnostics(panel, panel.flag_treated_units(), backend_name(backend));
    return to_py(std::string_view(causal::spillover_diagnostics_json(d)));
}

// No panel is built. Features, outcomes and region names arrive as plain lists, and the held-out
// region is given by name.
Ref geo_causal_representation_report_value(Call& c) {
    // All five inputs are owned copies, so the released job reads no Python object.
    const std::vector<std::vector<double>> features = c.f64_rows(0);
    const std::vector<double> outcomes = c.f64s(1);
    const std::vector<std::string> regions = c.strs(2);
    const std::string heldout = c.str(3);
    const std::optional<std::string> backend = c.opt_str(4);
    const std::string text = released([&] {
        return causal::representation_report_json(
            causal::representation_report(features, outcomes, regions, heldout, backend_name(backend)));
    });
    return to_py(std::string_view(text));
}

} // namespace

// Each def text is the Python-visible signature, with backend defaulting to None. All five entries
// use the geo-causal converter.
const Entry geo_causal_synthetic_did_summary_entry =
    def<"geo_causal_synthetic_did_summary(rows, spatial_weights, intervention_time, seed, placebo_n, "
        "backend=None)",
        geo_causal_synthetic_did_summary, py_err_from_geo_causal_error>();
const Entry geo_causal_design_summary_entry = def<
    "geo_causal_design_summary(rows, spatial_weights, intervention_time, seed, candidate_count, placebo_n, "
    "backend=None)",
    geo_causal_design_summary, py_err_from_geo_causal_error>();
const Entry geo_causal_spatial_placebos_entry =
    def<"geo_causal_spatial_placebos(rows, spatial_weights, intervention_time, seed, n, backend=None)",
        geo_causal_spatial_placebos, py_err_from_geo_causal_error>();
const Entry geo_causal_spillover_diagnostics_entry =
    def<"geo_causal_spillover_diagnostics(rows, spatial_weights, backend=None)",
        geo_causal_spillover_diagnostics, py_err_from_geo_causal_error>();
const Entry geo_causal_representation_report_value_entry =
    def<"geo_causal_representation_report_value(features, outcomes, regions, heldout_region, backend=None)",
        geo_causal_representation_report_value, py_err_from_geo_causal_error>();

} // namespace zandrel::py

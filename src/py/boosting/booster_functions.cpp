// Module functions beside the booster classes: the model manifest, categorical encoding and feature-schema
// checks. Each body converts its arguments, calls one core operation and converts the result.
#include "py/boosting/booster_functions.h"

#include "core/data/categorical.h"
#include "core/data/feature_schema.h"
#include "py/frame/bulk.h"
#include "py/frame/convert.h"
#include "json/error.h"

namespace zandrel::py {
namespace {

// The model families of the toolkit; a constant of the module, never computed.
constexpr std::string_view kModelManifest = R"manifest(
[
  {"key":"models.zandrel_regressor","tier":"stable","backend":"kestrel_native","task":"regression","artifact_version":2,"dependencies":[],"evidence_level":"real_data"},
  {"key":"models.zandrel_classifier","tier":"stable","backend":"kestrel_native","task":"classification","artifact_version":2,"dependencies":[],"evidence_level":"real_data"},
  {"key":"models.zandrel_ranker","tier":"stable","backend":"kestrel_native","task":"ranking","artifact_version":2,"dependencies":[],"evidence_level":"real_data"},
  {"key":"forecasting.auto_forecaster","tier":"stable","backend":"kestrel_native","task":"forecasting","artifact_version":2,"dependencies":[],"evidence_level":"real_data"},
  {"key":"forecasting.zandrel_lag","tier":"stable","backend":"kestrel_native","task":"forecasting","artifact_version":2,"dependencies":[],"evidence_level":"real_data"},
  {"key":"graph.dcrnn","tier":"experimental","backend":"python_orchestration","task":"forecasting","artifact_version":2,"dependencies":["torch"],"evidence_level":"experimental_only"},
  {"key":"geo.nngp","tier":"supported","backend":"python_orchestration","task":"regression","artifact_version":2,"dependencies":[],"evidence_level":"synthetic"},
  {"key":"geo.residual_nngp","tier":"supported","backend":"python_orchestration","task":"regression","artifact_version":2,"dependencies":[],"evidence_level":"synthetic"},
  {"key":"geo.spatial_lag","tier":"supported","backend":"python_orchestration","task":"regression","artifact_version":2,"dependencies":["libpysal","spreg"],"evidence_level":"synthetic"},
  {"key":"geo.spatial_error","tier":"supported","backend":"python_orchestration","task":"regression","artifact_version":2,"dependencies":["libpysal","spreg"],"evidence_level":"synthetic"},
  {"key":"geo.spatial_durbin","tier":"supported","backend":"python_orchestration","task":"regression","artifact_version":2,"dependencies":["libpysal","spreg"],"evidence_level":"synthetic"},
  {"key":"causal.synthetic_did","tier":"supported","backend":"python_orchestration","task":"causal_panel","artifact_version":2,"dependencies":[],"evidence_level":"synthetic"},
  {"key":"causal.geo_lift_design","tier":"supported","backend":"python_orchestration","task":"causal_panel","artifact_version":2,"dependencies":[],"evidence_level":"synthetic"},
  {"key":"causal.spatial_placebo","tier":"supported","backend":"python_orchestration","task":"causal_panel","artifact_version":2,"dependencies":[],"evidence_level":"synthetic"},
  {"key":"prob.conformal_interval","tier":"supported","backend":"python_orchestration","task":"regression","artifact_version":2,"dependencies":[],"evidence_level":"synthetic"},
  {"key":"prob.spatial_conformal","tier":"supported","backend":"python_orchestration","task":"regression","artifact_version":2,"dependencies":[],"evidence_level":"synthetic"}
])manifest";

// The literal begins with a newline after its opening delimiter; substr(1) removes it so the
// returned JSON text starts with the array's opening bracket.
Ref model_manifest_json(Call&) {
    return to_py(kModelManifest.substr(1));
}

// Rows of text values: neither the outer sequence nor a row may be a str.
core::CategoricalRows to_text_rows(PyObject* object) {
    // checked_sequence_size sizes the vector once up front. for_each_item then converts each row
    // with to_strs, so any conversion error propagates out and the partly filled local vector is
    // discarded.
    core::CategoricalRows rows;
    rows.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* row) { rows.push_back(to_strs(row)); });
    return rows;
}

// Rows of an encoded matrix as lists of floats, built with the collector paused: millions of new lists
// would otherwise set off full collections that walk everything, each longer as rows grow.
Ref encoded_rows(const core::FeatureMatrix& matrix) {
    // Hands the matrix's value buffer together with its row and column counts to float_row_lists,
    // which builds one list per row; nothing is copied into an intermediate vector first.
    return float_row_lists(matrix.values().data(), matrix.rows(), matrix.cols());
}

// A reading failure becomes a ValueError with the caller's prefix before the reader's text.
template <class T, class F> T read_document(std::string_view prefix, F&& read) {
    // Only json::ReadError is caught. Core errors thrown inside read() pass through untouched, so
    // the entry's registered translator still maps them. T is named at each call because it cannot
    // be deduced from the arguments.
    try {
        return read();
    } catch (const json::ReadError& e) {
        // For example, the prefix "invalid categorical encoder: " followed by reader text X gives
        // the message "invalid categorical encoder: X".
        throw value_error(std::string(prefix) + e.what());
    }
}

// Arguments are read in signature order: rows, targets, optional schema JSON, optional weights,
// then threshold (default 16) and smoothing (default 10.0). Every conversion happens before any
// fitting, so a bad argument fails before any encoding work is done.
Ref categorical_fit_transform(Call& c) {
    core::CategoricalRows rows = c.convert(0, to_text_rows);
    const std::vector<double> targets = c.f64s(1);
    const std::optional<std::string> schema_text = c.opt_str(2);
    const std::optional<std::vector<double>> weights = c.opt_f64s(3);
    const std::uint64_t threshold = c.u64_or(4, 16);
    const double smoothing = c.f64_or(5, 10.0);
    std::optional<core::FeatureSchema> schema;
    // An absent schema stays nullopt and is handed to the encoder as such; only given text is
    // parsed.
    if (schema_text) {
        schema = read_document<core::FeatureSchema>(
            "invalid feature_schema: ", [&] { return core::FeatureSchema::deserialize(*schema_text); });
    }
    // The span views the weights vector, which lives until this function returns, so the view
    // stays valid through fit_transform.
    std::optional<std::span<const double>> weight_view;
    if (weights) weight_view = std::span<const double>(*weights);
    // The core takes smoothing, weights and threshold in a different order from the Python
    // signature; keep this mapping in step if either side changes. rows is moved in and must not
    // be used afterwards.
    const core::CategoricalFitResult fitted = core::CategoricalEncoder::fit_transform(
        std::move(rows), targets, schema, smoothing, weight_view, threshold);
    // The encoder text is produced before the collector is paused, so the pause covers only Python
    // object creation.
    const std::string encoder_text = fitted.encoder.serialize();
    // Kept paused until the tuple exists: the first container made after it resumes would start a
    // collection of every row list here, with no look for Ctrl-C.
    const CollectorPause pause;
    // get() passes the raw pointers while encoded and text still hold their references, so both
    // stay alive for the tuple_of call.
    Ref encoded = encoded_rows(fitted.matrix);
    Ref text = to_py(std::string_view(encoder_text));
    return tuple_of({encoded.get(), text.get()});
}

// Rows are converted before the encoder text is read, so a bad rows argument is reported even when
// the encoder text is also invalid.
Ref categorical_transform(Call& c) {
    core::CategoricalRows rows = c.convert(0, to_text_rows);
    const std::string encoder_text = c.str(1);
    const core::CategoricalEncoder encoder = read_document<core::CategoricalEncoder>(
        "invalid categorical encoder: ", [&] { return core::CategoricalEncoder::deserialize(encoder_text); });
    // The encoder is only read here; transform runs on the const encoder and the rows are moved
    // in.
    return encoded_rows(encoder.transform(std::move(rows)));
}

// There are two stages. deserialize only checks that the text reads as a schema, and reader errors
// become ValueError with the "invalid feature_schema JSON: " prefix. validate then applies the
// schema's own rules, and anything it throws passes to the entry's translator.
Ref validate_feature_schema_json(Call& c) {
    const std::string payload = c.str(0);
    const core::FeatureSchema schema = read_document<core::FeatureSchema>(
        "invalid feature_schema JSON: ", [&] { return core::FeatureSchema::deserialize(payload); });
    schema.validate();
    // Success is None; any failure is signalled only as an exception.
    return none();
}

} // namespace

// No translator is given, since the body only converts a constant.
const Entry model_manifest_json_entry = def<"model_manifest_json()", model_manifest_json>();
// Parameter names and defaults here must match the indices and fallbacks read in
// categorical_fit_transform: threshold at index 4 with 16, and smoothing at index 5 with 10.0.
const Entry categorical_fit_transform_entry =
    def<"categorical_fit_transform(rows, targets, feature_schema_json=None, sample_weight=None, "
        "low_cardinality_threshold=16, smoothing=10.0)",
        categorical_fit_transform, py_err_from_core_error>();
const Entry categorical_transform_entry =
    def<"categorical_transform(rows, encoder_json)", categorical_transform, py_err_from_core_error>();
// This is the one entry in the file registered with explicit help text; py_err_from_core_error
// maps the core errors raised by validate.
const Entry validate_feature_schema_json_entry =
    def<"validate_feature_schema_json(payload)", validate_feature_schema_json, py_err_from_core_error>(
        "Validate a serialized feature schema against the core's schema contract.\n"
        "\n"
        "Python wrappers normalize ergonomic schema declarations, but the final\n"
        "payload is always checked here before it crosses into dataset/model code.\n"
        "Keeping this validation at the native boundary prevents custom Python\n"
        "schema providers from bypassing duplicate-name, length, or periodic-field\n"
        "checks implemented by `zandrel-core`.");

} // namespace zandrel::py

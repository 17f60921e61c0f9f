// Module functions beside the booster classes: the model manifest, categorical encoding and feature-schema
// checks. Each body converts its arguments, calls one core operation and converts the result.
#include "py/booster_functions.h"

#include <string_view>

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

// The raw literal opens with a newline right after its delimiter, so substr(1) drops that one
// character and the returned str starts at the opening bracket of the JSON array. The closing
// bracket sits directly before the end delimiter, so nothing is left to trim at the end. The text
// goes out as stored, sixteen records that share the same seven fields, with no parsing or
// checking on the way. The Call is unused because the registered signature declares no parameters.
Ref model_manifest_json(Call&) { return to_py(kModelManifest.substr(1)); }

} // namespace

// The signature string declares no parameters, and no error translator is passed as a third
// template argument. The body throws nothing of its own, so nothing from the core needs mapping.
// Python sees the JSON text exactly as kModelManifest holds it, minus the leading newline, on
// every call.
const Entry model_manifest_json_entry = def<"model_manifest_json()", model_manifest_json>();

} // namespace zandrel::py

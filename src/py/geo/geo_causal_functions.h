// Module functions over geographic causal panels: the synthetic difference-in-differences summary, the
// experiment design summary, spatial placebos, spillover diagnostics and the representation report.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {

extern const Entry geo_causal_synthetic_did_summary_entry;
extern const Entry geo_causal_design_summary_entry;
extern const Entry geo_causal_spatial_placebos_entry;
extern const Entry geo_causal_spillover_diagnostics_entry;
extern const Entry geo_causal_representation_report_value_entry;

// A causal-analysis error as ValueError with its display text.
PythonError py_err_from_geo_causal_error(const zandrel::Error& error);

} // namespace zandrel::py

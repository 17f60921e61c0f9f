// JSON shapes of the kriging and variogram results handed to Python.
#pragma once

#include <span>
#include <string>

#include "core/utilities/kriging_validation.h"
#include "core/utilities/variogram.h"
#include "json/value.h"

namespace zandrel::core {

json::Value variogram_bin_rows(std::span<const EmpiricalVariogramBin> bins);
json::Value kriging_loo_diagnostic_rows(std::span<const KrigingPrediction> predictions);
json::Value kriging_config_value(const KrigingConfig& config);

// {"bins": [...]}
std::string empirical_variogram_json(std::span<const EmpiricalVariogramBin> bins);
// {"bins": [...], "config": {...}, "weighted_sse": number}
std::string variogram_fit_json(const VariogramFit& fit);
// {"diagnostics": {...}, "predictions": [...]}
std::string kriging_leave_one_out_diagnostics_json(const KrigingDiagnostics& diagnostics);

} // namespace zandrel::core

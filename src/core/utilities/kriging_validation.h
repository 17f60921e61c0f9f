// Leave-one-out validation: each observation predicted from all the others, and summary statistics of the
// errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/utilities/kriging_system.h"

namespace zandrel::core {

// Leave-one-out predictions in input order plus summary statistics over all of them; errors are
// observed value minus prediction.
struct KrigingDiagnostics {
    std::vector<KrigingPrediction> predictions;
    std::uint64_t observation_count = 0;
    double mean_error = 0.0;
    double mae = 0.0;
    double rmse = 0.0;
    // Standardised errors divide each error by the square root of its predicted variance, floored
    // at machine epsilon.
    double mean_standardized_error = 0.0;
    double rmse_standardized_error = 0.0;
    double max_abs_standardized_error = 0.0;
    // Share of points whose standardised error lies within plus or minus 1.96.
    double interval_coverage_95 = 0.0;
    double average_variance = 0.0;
};

// Resolves the backend from its name; throws for fewer than two observations or an invalid
// configuration.
std::vector<KrigingPrediction>
ordinary_kriging_leave_one_out(std::span<const KrigingObservation> observations, const KrigingConfig& config,
                               const std::optional<std::string>& backend_name);

// The same with an already resolved backend.
std::vector<KrigingPrediction>
ordinary_kriging_leave_one_out(std::span<const KrigingObservation> observations, const KrigingConfig& config,
                               const KrigingBackend& backend);

// Runs leave-one-out with the named backend and summarises the errors.
KrigingDiagnostics
ordinary_kriging_leave_one_out_diagnostics(std::span<const KrigingObservation> observations,
                                           const KrigingConfig& config,
                                           const std::optional<std::string>& backend_name);

} // namespace zandrel::core

// The empirical variogram (pairs of observations grouped into equal-width distance bins) and the grid search
// that fits a variogram model to it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/utilities/kriging_backend.h"
#include "core/utilities/kriging_config.h"

namespace zandrel::core {

// Only bins holding at least one pair exist, in increasing lag order.
struct EmpiricalVariogramBin {
    double lag_min = 0.0;
    double lag_max = 0.0;
    double lag_center = 0.0;
    double mean_distance = 0.0;
    double semivariance = 0.0;
    std::uint64_t pair_count = 0;
};

// One pair of observations: their anisotropic distance and half their squared value difference.
struct VariogramPair {
    double distance = 0.0;
    double semivariance = 0.0;
};

struct VariogramCandidate {
    VariogramModel model = VariogramModel::Exponential;
    double range = 1.0;
    double nugget = 0.0;
    double sill = 1.0;
};

struct VariogramFit {
    KrigingConfig config;
    double weighted_sse = 0.0;
    std::vector<EmpiricalVariogramBin> bins;
};

std::vector<EmpiricalVariogramBin>
empirical_variogram(std::span<const KrigingObservation> observations, std::uint64_t bin_count,
                    std::optional<double> max_distance, double anisotropy_angle_degrees,
                    double anisotropy_scaling, const std::optional<std::string>& backend_name);

// The same with an already resolved backend.
std::vector<EmpiricalVariogramBin>
empirical_variogram(std::span<const KrigingObservation> observations, std::uint64_t bin_count,
                    std::optional<double> max_distance, double anisotropy_angle_degrees,
                    double anisotropy_scaling, const KrigingBackend& backend);

// Pairs in (i ascending, j ascending) order whatever the path.
std::vector<VariogramPair> empirical_variogram_pairs(std::span<const KrigingObservation> observations,
                                                     const KrigingConfig& config,
                                                     std::optional<double> max_distance,
                                                     const KrigingBackend& backend);

// Empty candidate lists take the defaults derived from the bins.
VariogramFit fit_ordinary_kriging_variogram(std::span<const KrigingObservation> observations,
                                            std::span<const VariogramModel> variogram_models,
                                            std::span<const double> range_candidates,
                                            std::span<const double> nugget_candidates,
                                            std::span<const double> sill_candidates, std::uint64_t bin_count,
                                            double anisotropy_angle_degrees, double anisotropy_scaling,
                                            const std::optional<std::string>& backend_name);

} // namespace zandrel::core

// The options record of every kriging and variogram routine, its builders and validation, the anisotropic
// distance and the four variogram shapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zandrel::core {

enum class VariogramModel : std::uint8_t { Exponential = 0, Gaussian = 1, Spherical = 2, Linear = 3 };
enum class KrigingDrift : std::uint8_t { Ordinary = 0, Linear = 1 };

std::string display_variogram_model(VariogramModel model);
std::string display_kriging_drift(KrigingDrift drift);

// Number of drift basis functions: 1 for Ordinary (1), 3 for Linear (1, x, y).
inline std::size_t drift_term_count(KrigingDrift drift) {
    return 2 * static_cast<std::size_t>(drift) + 1;
}

struct KrigingConfig {
    std::optional<std::uint64_t> max_neighbors;
    std::optional<double> max_distance;
    double range = 1.0;
    double nugget = 0.0;
    double sill = 1.0;
    double anisotropy_angle_degrees = 0.0;
    double anisotropy_scaling = 1.0;
    std::uint64_t min_neighbors = 1;
    KrigingDrift drift = KrigingDrift::Ordinary;
    VariogramModel variogram_model = VariogramModel::Exponential;

    // Returns the config unchanged or throws the first failing rule.
    static KrigingConfig validate(KrigingConfig config);
    static KrigingConfig with_sill(KrigingConfig config, double sill);
    static KrigingConfig with_anisotropy(KrigingConfig config, double angle_degrees, double scaling);
    static KrigingConfig with_neighbor_limits(KrigingConfig config,
                                              std::optional<std::uint64_t> max_neighbors,
                                              std::uint64_t min_neighbors,
                                              std::optional<double> max_distance);

    bool all_neighbor() const { return !max_neighbors && !max_distance; }
};

// Defaults around the given range and nugget, validated.
KrigingConfig variogram_config_with_defaults(double range, double nugget);

struct KrigingPoint {
    double x = 0.0;
    double y = 0.0;
};

struct KrigingObservation {
    double x = 0.0;
    double y = 0.0;
    double value = 0.0;
};

// The distance between two points under the config's anisotropy, not divided by range.
double anisotropic_distance(const KrigingConfig& config, double px, double py, double qx, double qy);

// The unit shape s(r) of a model.
double variogram_shape(VariogramModel model, double r);

// nugget + sill * s(h / range) for a distance h.
inline double variogram_at_distance(const KrigingConfig& config, double h) {
    return config.nugget + config.sill * variogram_shape(config.variogram_model, h / config.range);
}

double variogram_value(const KrigingConfig& config, double px, double py, double qx, double qy);

// The rotated and scaled frame in which plain Euclidean distance equals the anisotropic distance (always
// rotated, without the isotropic shortcut): x' = x cos t + y sin t, y' = (y cos t - x sin t) / scaling.
struct AnisotropyTransform {
    double cos_t = 1.0;
    double sin_t = 0.0;
    double scaling = 1.0;
    explicit AnisotropyTransform(const KrigingConfig& config);
    double x(double px, double py) const { return px * cos_t + py * sin_t; }
    double y(double px, double py) const { return (py * cos_t - px * sin_t) / scaling; }
};

} // namespace zandrel::core

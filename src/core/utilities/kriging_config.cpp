/*
 * Validates and edits kriging settings and computes the distances and variogram shapes they drive.
 * validate is the single gate; every with_ helper and the defaults constructor change fields and
 * then run it over the whole config. Distances rotate the coordinate difference by the anisotropy
 * angle and shrink one axis by the scaling, and AnisotropyTransform precomputes those same terms
 * once.
 */
#include "core/utilities/kriging_config.h"

#include <cmath>

#include "core/utilities/kriging_support.h"

namespace zandrel::core {

namespace {
constexpr double kDegreesToRadians = 0.017453292519943295;
} // namespace

std::string display_variogram_model(VariogramModel model) {
    switch (model) {
    case VariogramModel::Exponential:
        return "Exponential";
    case VariogramModel::Gaussian:
        return "Gaussian";
    case VariogramModel::Spherical:
        return "Spherical";
    case VariogramModel::Linear:
        return "Linear";
    }
    // Reached only for an enum value outside the listed cases, which is then shown as Exponential.
    return "Exponential";
}

std::string display_kriging_drift(KrigingDrift drift) {
    // Any drift other than Linear is shown as Ordinary.
    return drift == KrigingDrift::Linear ? "Linear" : "Ordinary";
}

// Checks run in a fixed order and the first failure throws, so a config with several bad fields
// reports only the earliest; example: min_neighbors 5 with max_neighbors 3 fails with
// "min_neighbors must be <= max_neighbors".
KrigingConfig KrigingConfig::validate(KrigingConfig config) {
    if (!is_positive_finite(config.range)) throw_invalid_input(positive_and_finite_message("range"));
    if (!is_finite_non_negative(config.nugget)) throw_invalid_input("nugget must be finite and non-negative");
    if (!is_positive_finite(config.sill)) throw_invalid_input(positive_and_finite_message("sill"));
    if (!std::isfinite(config.anisotropy_angle_degrees))
        throw_invalid_input("anisotropy_angle_degrees must be finite");
    if (!is_positive_finite(config.anisotropy_scaling))
        throw_invalid_input(positive_and_finite_message("anisotropy_scaling"));
    if (config.min_neighbors < 1) throw_invalid_input("min_neighbors must be positive");
    if (config.max_neighbors) {
        const std::uint64_t max = *config.max_neighbors;
        if (max < 1) throw_invalid_input("max_neighbors must be positive when provided");
        if (max < config.min_neighbors) throw_invalid_input("min_neighbors must be <= max_neighbors");
        // The neighbor cap must cover at least the number of drift terms of the chosen drift.
        const std::size_t required = drift_term_count(config.drift);
        if (max < required)
            throw_invalid_input("max_neighbors must be at least " + std::to_string(required) + " for " +
                                display_kriging_drift(config.drift) + " kriging drift");
    }
    // An absent max_distance is accepted; only a given one must be positive and finite.
    if (config.max_distance && !is_positive_finite(*config.max_distance))
        throw_invalid_input(positive_and_finite_message("max_distance"));
    return config;
}

KrigingConfig KrigingConfig::with_sill(KrigingConfig config, double sill) {
    config.sill = sill;
    return validate(config);
}

KrigingConfig KrigingConfig::with_anisotropy(KrigingConfig config, double angle_degrees, double scaling) {
    // Checked before assigning so a bad angle or scaling is reported ahead of any earlier-checked
    // invalid field already in config.
    if (!std::isfinite(angle_degrees)) throw_invalid_input("anisotropy_angle_degrees must be finite");
    if (!is_positive_finite(scaling)) throw_invalid_input(positive_and_finite_message("anisotropy_scaling"));
    config.anisotropy_angle_degrees = angle_degrees;
    config.anisotropy_scaling = scaling;
    return validate(config);
}

KrigingConfig KrigingConfig::with_neighbor_limits(KrigingConfig config,
                                                  std::optional<std::uint64_t> max_neighbors,
                                                  std::uint64_t min_neighbors,
                                                  std::optional<double> max_distance) {
    // All three limits are replaced, so passing no max_distance clears one set before.
    config.max_neighbors = max_neighbors;
    config.min_neighbors = min_neighbors;
    config.max_distance = max_distance;
    return validate(config);
}

KrigingConfig variogram_config_with_defaults(double range, double nugget) {
    // Fields other than range and nugget keep the KrigingConfig defaults and still go through
    // validate.
    KrigingConfig config;
    config.range = range;
    config.nugget = nugget;
    return KrigingConfig::validate(config);
}

double anisotropic_distance(const KrigingConfig& config, double px, double py, double qx, double qy) {
    const double dx = px - qx;
    const double dy = py - qy;
    // With angle and scaling within machine epsilon of 0 and 1 the rotation is skipped and plain
    // Euclidean distance is returned.
    if (std::fabs(config.anisotropy_angle_degrees) <= kMachineEpsilon &&
        std::fabs(config.anisotropy_scaling - 1.0) <= kMachineEpsilon)
        return std::sqrt(dx * dx + dy * dy);
    const double theta = config.anisotropy_angle_degrees * kDegreesToRadians;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    // Angle 90 with scaling 2: a pure y offset of 2 gives u = 2, v = 0, distance 2, while a pure x
    // offset of 2 gives u ≈ 0, v = -1, distance 1.
    const double u = dx * c + dy * s;
    const double v = (dy * c - dx * s) / config.anisotropy_scaling;
    return std::sqrt(u * u + v * v);
}

double variogram_shape(VariogramModel model, double r) {
    switch (model) {
    case VariogramModel::Exponential:
        return 1.0 - std::exp(-r);
    case VariogramModel::Gaussian:
        return 1.0 - std::exp(-(r * r));
    case VariogramModel::Spherical:
        // Spherical rises as 1.5r - 0.5r³ and meets 1 exactly at r = 1; r = 0.5 gives 0.6875.
        // Exponential and Gaussian only approach 1, and Linear grows without bound.
        return r < 1.0 ? 1.5 * r - 0.5 * r * r * r : 1.0;
    case VariogramModel::Linear:
        return r;
    }
    // Out-of-range enum values fall back to the exponential shape.
    return 1.0 - std::exp(-r);
}

double variogram_value(const KrigingConfig& config, double px, double py, double qx, double qy) {
    return variogram_at_distance(config, anisotropic_distance(config, px, py, qx, qy));
}

// Same rotation terms as anisotropic_distance, but computed unconditionally, with no shortcut for
// the near-identity case.
AnisotropyTransform::AnisotropyTransform(const KrigingConfig& config) {
    const double theta = config.anisotropy_angle_degrees * kDegreesToRadians;
    cos_t = std::cos(theta);
    sin_t = std::sin(theta);
    scaling = config.anisotropy_scaling;
}

} // namespace zandrel::core

/*
 * Turns the textual kriging options into a KrigingConfig. Names are normalized first, then matched
 * against fixed alias lists for the variogram model and the drift. The numeric settings pass
 * through the config builders in a fixed order, each of which validates.
 */
#include "core/utilities/kriging_options.h"

#include "base/error.h"
#include "core/utilities/text.h"

namespace zandrel::core {

// Only bytes 'A' to 'Z' are lowered, so multibyte UTF-8 text passes through unchanged; for example
// " Universal-Linear " becomes "universal_linear".
std::string normalize_kriging_name(std::string_view name) {
    std::string out(trim_unicode_whitespace(name));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = '_';
    }
    return out;
}

VariogramModel parse_kriging_variogram_model(std::string_view name) {
    const std::string n = normalize_kriging_name(name);
    if (n == "exp" || n == "exponential") return VariogramModel::Exponential;
    if (n == "gauss" || n == "gaussian") return VariogramModel::Gaussian;
    if (n == "sphere" || n == "spherical") return VariogramModel::Spherical;
    if (n == "linear") return VariogramModel::Linear;
    // The message quotes the normalized name, not the caller's original text.
    throw Error("unsupported kriging variogram_model " + n +
                "; expected exponential, gaussian, spherical, or linear");
}

KrigingDrift parse_kriging_drift(std::string_view name) {
    const std::string n = normalize_kriging_name(name);
    if (n == "none" || n == "ordinary" || n == "constant") return KrigingDrift::Ordinary;
    // "linear" is accepted by both parsers, and here it selects the linear drift rather than the
    // linear variogram.
    if (n == "linear" || n == "universal" || n == "universal_linear") return KrigingDrift::Linear;
    throw Error("unsupported kriging drift " + n + "; expected ordinary or linear");
}

KrigingConfig build_kriging_config(std::string_view variogram_model, std::string_view drift, double range,
                                   double nugget, double sill, double anisotropy_angle_degrees,
                                   double anisotropy_scaling, std::optional<std::uint64_t> max_neighbors,
                                   std::uint64_t min_neighbors, std::optional<double> max_distance) {
    // Both names are parsed before any numeric check, so an unknown name is reported ahead of a
    // bad range or sill.
    const VariogramModel model = parse_kriging_variogram_model(variogram_model);
    const KrigingDrift parsed_drift = parse_kriging_drift(drift);
    KrigingConfig config = variogram_config_with_defaults(range, nugget);
    config = KrigingConfig::with_sill(config, sill);
    config = KrigingConfig::with_anisotropy(config, anisotropy_angle_degrees, anisotropy_scaling);
    config = KrigingConfig::with_neighbor_limits(config, max_neighbors, min_neighbors, max_distance);
    // Stored after the last validation: consumers validate again with the final drift.
    config.drift = parsed_drift;
    config.variogram_model = model;
    return config;
}

} // namespace zandrel::core

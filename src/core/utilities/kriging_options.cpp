#include "core/utilities/kriging_options.h"

#include "base/error.h"

namespace zandrel::core {

namespace {

// Length of the Unicode white-space character encoded at the start of s (UTF-8), or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = static_cast<unsigned char>(s[0]);
    if (b == 0x20 || (b >= 0x09 && b <= 0x0D)) return 1;
    if (s.size() >= 2 && b == 0xC2) {
        const auto c = static_cast<unsigned char>(s[1]);
        if (c == 0x85 || c == 0xA0) return 2;
    }
    if (s.size() >= 3) {
        const auto c = static_cast<unsigned char>(s[1]);
        const auto d = static_cast<unsigned char>(s[2]);
        if (b == 0xE1 && c == 0x9A && d == 0x80) return 3; // U+1680
        if (b == 0xE2 && c == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF))
            return 3;                                      // U+2000..U+200A, U+2028, U+2029, U+202F
        if (b == 0xE2 && c == 0x81 && d == 0x9F) return 3; // U+205F
        if (b == 0xE3 && c == 0x80 && d == 0x80) return 3; // U+3000
    }
    return 0;
}

// Length of the white-space character that ends s, or 0.
std::size_t trailing_space(std::string_view s) {
    for (std::size_t length = 1; length <= 3 && length <= s.size(); ++length) {
        const std::string_view tail = s.substr(s.size() - length);
        if (leading_space(tail) == length) return length;
    }
    return 0;
}

} // namespace

std::string normalize_kriging_name(std::string_view name) {
    while (std::size_t n = leading_space(name))
        name.remove_prefix(n);
    while (std::size_t n = trailing_space(name))
        name.remove_suffix(n);
    std::string out(name);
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
    throw Error("unsupported kriging variogram_model " + n +
                "; expected exponential, gaussian, spherical, or linear");
}

KrigingDrift parse_kriging_drift(std::string_view name) {
    const std::string n = normalize_kriging_name(name);
    if (n == "none" || n == "ordinary" || n == "constant") return KrigingDrift::Ordinary;
    if (n == "linear" || n == "universal" || n == "universal_linear") return KrigingDrift::Linear;
    throw Error("unsupported kriging drift " + n + "; expected ordinary or linear");
}

KrigingConfig build_kriging_config(std::string_view variogram_model, std::string_view drift, double range,
                                   double nugget, double sill, double anisotropy_angle_degrees,
                                   double anisotropy_scaling, std::optional<std::uint64_t> max_neighbors,
                                   std::uint64_t min_neighbors, std::optional<double> max_distance) {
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

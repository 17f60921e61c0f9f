// Textual kriging options as callers give them (model and drift names plus the numeric settings) turned into
// a KrigingConfig. Shared by the module's kriging functions and the kriging forecasters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/utilities/kriging_config.h"

namespace zandrel::core {

// Trims Unicode white space at both ends, lower-cases ASCII capitals and reads "-" as "_".
std::string normalize_kriging_name(std::string_view name);

// Unknown names throw a ValueError-class error whose text is the message alone.
VariogramModel parse_kriging_variogram_model(std::string_view name);
KrigingDrift parse_kriging_drift(std::string_view name);

// Parses both names, then fills the record through the builders in order (defaults from range and nugget,
// sill, anisotropy, neighbour limits) and stores drift and model last, without validating again.
KrigingConfig build_kriging_config(std::string_view variogram_model, std::string_view drift, double range,
                                   double nugget, double sill, double anisotropy_angle_degrees,
                                   double anisotropy_scaling, std::optional<std::uint64_t> max_neighbors,
                                   std::uint64_t min_neighbors, std::optional<double> max_distance);

} // namespace zandrel::core

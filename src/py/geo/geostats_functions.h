// Module functions over geostatistics (semivariograms, variogram fits, neighbours, lane distances) and the
// conversions the geostatistics classes share.
#pragma once

#include "geostats/kernels.h"
#include "py/frame/call.h"

#include <vector>

namespace zandrel::py {

// A geostatistics error as ValueError with its display text.
PythonError py_err_from_geostats_error(const zandrel::Error& error);

// Argument i as points: a float64 array of shape (n, 2), C- or Fortran-ordered, row i giving point i.
std::vector<geostats::Point> coords_from_array(const Call& c, std::size_t i);

extern const Entry geostats_empirical_semivariogram_value_entry;
extern const Entry geostats_directional_lane_distance_matrix_value_entry;
extern const Entry geostats_deterministic_neighbors_value_entry;
extern const Entry geostats_fit_variogram_wls_value_entry;

} // namespace zandrel::py

// Module functions that turn planar and geographic points into route, bearing, anchor, radial-basis and
// local-frame features.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {

extern const Entry geo_clockwise_bearing_unit_vector_value_entry;
extern const Entry geo_initial_bearing_unit_vector_latlng_value_entry;
extern const Entry geo_route_feature_vector_value_entry;
extern const Entry geo_radial_anchor_distances_value_entry;
extern const Entry geo_route_feature_rows_value_entry;
extern const Entry geo_clockwise_bearing_unit_vector_rows_value_entry;
extern const Entry geo_initial_bearing_unit_vector_rows_latlng_value_entry;
extern const Entry geo_rbf_anchor_features_value_entry;
extern const Entry geo_radial_anchor_distance_rows_value_entry;
extern const Entry geo_rbf_anchor_feature_rows_value_entry;
extern const Entry geo_local_frame_features_value_entry;
extern const Entry geo_local_frame_feature_rows_value_entry;

} // namespace zandrel::py

// Module functions that build validation splits (grouped, spatial blocks, buffered blocks, rolling panel
// origins, spatio-temporal blocks) and return SplitManifest objects.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {

extern const Entry geo_spatial_block_cv_entry;
extern const Entry geo_buffered_spatial_cv_entry;
extern const Entry geo_group_spatial_cv_entry;
extern const Entry geo_rolling_origin_panel_split_entry;
extern const Entry geo_spatial_temporal_blocked_split_entry;

} // namespace zandrel::py

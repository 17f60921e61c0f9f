// Module functions around the graph encoders: directional node features, directed metapath checks and
// source-target pair nodes.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {

extern const Entry graph_compute_directional_features_entry;
extern const Entry graph_validate_directed_metapath_entry;
extern const Entry graph_materialize_source_target_pair_nodes_entry;

} // namespace zandrel::py

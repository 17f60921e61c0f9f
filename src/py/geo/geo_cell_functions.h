// Module functions for H3 and S2 cell ids and sparse-set assembly.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {

// One entry per module function defined in geo_cell_functions.cpp. Each pairs a Python signature
// text with its body and the core error converter.
extern const Entry h3_normalize_id_text_entry;
extern const Entry s2_normalize_id_text_entry;
extern const Entry h3_normalize_resolution_value_entry;
extern const Entry s2_normalize_level_value_entry;
extern const Entry geo_normalize_coordinate_value_entry;
extern const Entry h3_validate_parent_resolutions_value_entry;
extern const Entry s2_validate_parent_levels_value_entry;
// Takes one cell, its resolution and a parent resolution, and returns one id.
extern const Entry h3_scaffold_parent_id_value_entry;
extern const Entry h3_expand_sparse_set_value_entry;
extern const Entry geo_assemble_sparse_row_value_entry;
extern const Entry geo_assemble_sparse_column_value_entry;
// Turns a list of route cell lists into sparse rows, one per route.
extern const Entry geo_assemble_route_sparse_rows_value_entry;
extern const Entry geo_validate_equal_row_count_value_entry;

} // namespace zandrel::py

// Export of an axis-split, constant-leaf tree as the parallel node arrays that TreeSHAP explainers read.
#pragma once

#include "core/tree/tree.h"
#include "json/value.h"

namespace zandrel::core {

// The object with the seven arrays (nodes in pre-order), leaf values multiplied by `scale`. CoreError
// (invalid input) with "TreeSHAP feature export requires axis-aligned splits and constant leaves" for any
// other tree; its detail() is that text alone.
json::Value to_tree_shap_json(const Tree& tree, double scale);

} // namespace zandrel::core

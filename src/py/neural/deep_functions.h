// Module functions of the deep decision models (response curve, event outcome, service residual), in
// registration order.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {
extern const Entry deep_function_entries[6];
// deep_directional_pair_predict_value, deep_directional_pair_fit_value,
// deep_directional_pair_predict_artifact_value
extern const Entry deep_directional_pair_entries[3];
// deep_temporal_entity_fit_value, deep_temporal_entity_predict_value
extern const Entry deep_temporal_entity_entries[2];
} // namespace zandrel::py

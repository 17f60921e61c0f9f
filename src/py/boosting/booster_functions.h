// Module functions beside the booster classes: the model manifest, categorical encoding, schema checks.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {

extern const Entry model_manifest_json_entry;
extern const Entry categorical_fit_transform_entry;
extern const Entry categorical_transform_entry;
extern const Entry validate_feature_schema_json_entry;

} // namespace zandrel::py

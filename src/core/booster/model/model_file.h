// Model files of the regressor: the model document itself (save / load) and the weights envelope
// (save_weights / load_weights). Every routine returns its result or throws CoreError: model IO for file
// system failures, serialization for JSON failures, invalid input for a refused version or a tree that reads
// features the model does not have. Saving replaces the target only once the new file is complete.
#pragma once

#include "core/booster/config/splitter_kind.h"
#include "core/booster/model/model.h"

#include <string>

namespace zandrel::core {

void save_regressor_artifact(const Model& model, const std::string& path);
// The model as read, without the version check.
Model read_regressor_artifact_file(const std::string& path);
// Only version 1 is accepted; then each tree is checked against feature_count.
Model load_regressor_artifact(const std::string& path);

void save_regressor_weights(const Model& model, const std::string& path);
// A plain model file (an object with both "artifact_version" and "trees") or a weights envelope.
Model read_regressor_weights_file(const std::string& path);
Model load_regressor_weights(const std::string& path);

// The checks a loader makes on a model it read: version 1, trees within feature_count.
void check_loaded_regressor(const Model& model);

// The splitter text the regressor settings accept: "auto", "axis_histogram:64", "periodic_time", ...
std::string splitter_kind_name(const SplitterKind& kind);

} // namespace zandrel::core

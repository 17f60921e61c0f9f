// The regressor's weights file: a small envelope around a model that names its format and version.
#pragma once

#include "core/booster/model/model.h"
#include "json/fwd.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel::core {

inline constexpr std::string_view kWeightsArtifactType = "zandrel.weights";
inline constexpr std::uint32_t kWeightsArtifactVersion = 1;
// The backend text of a model that records no backend.
inline constexpr std::string_view kDefaultWeightsBackend = "kestrel";

struct WeightsArtifact {
    std::string artifact_type;
    std::uint32_t weights_artifact_version = 0;
    std::uint32_t model_artifact_version = 0;
    std::string backend;
    Model model;

    static WeightsArtifact deserialize_value(const json::Value& value);
};

const json::RecordDesc& json_record(const WeightsArtifact*);

// The `selected` backend of the model's training configuration, else the default text.
std::string weights_backend_text(const Model& model);
// The envelope's pretty text around `model`, written without copying it.
void write_weights_file(const std::string& path, const Model& model);
std::string weights_to_json(const Model& model, json::Layout layout);

} // namespace zandrel::core

// Who fitted a model, and what each boosting round measured.
#pragma once

#include "json/fwd.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

inline constexpr std::string_view kLibraryName = "zandrel-core";
inline constexpr std::string_view kLibraryVersion = "0.3.11";

struct ModelMetadata {
    std::string library_name;
    std::string library_version;
    std::optional<std::string> description;

    friend bool operator==(const ModelMetadata&, const ModelMetadata&) = default;

    // The stamp every fit puts on its model: this library's name and version, no description.
    static ModelMetadata default_metadata() {
        return {std::string(kLibraryName), std::string(kLibraryVersion), std::nullopt};
    }
    // An object of the two names, plus `description` only when there is one.
    json::Value serialize_value() const;
    std::string serialize(json::Layout layout) const;
};

// `iteration` counts rounds from 1.
struct TrainingMetric {
    std::size_t iteration = 0;
    std::string name;
    double value = 0.0;

    friend bool operator==(const TrainingMetric&, const TrainingMetric&) = default;
};

const json::RecordDesc& json_record(const ModelMetadata*);
const json::RecordDesc& json_record(const TrainingMetric*);

// The history as one JSON array of records.
std::string training_history_to_json(const std::vector<TrainingMetric>& history, json::Layout layout);

} // namespace zandrel::core

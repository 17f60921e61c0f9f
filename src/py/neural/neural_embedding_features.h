// NeuralEmbeddingFeatures: learned id embeddings as a Python class. An object keeps its configuration and,
// once fitted or loaded, one embedding table.
#pragma once

#include "neural/embedding/embedding_table.h"
#include "py/frame/classes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zandrel::py {

struct NeuralEmbeddingFeaturesObject {
    std::optional<std::int64_t> random_state;
    std::string backend = "cpu";
    std::optional<neural::EmbeddingTable> table;
    std::uint64_t dim = 0;
    double support_prior_strength = 1.0;
    std::optional<std::uint8_t> parent_resolution;
    neural::ArtifactFallbackKind fallback;
    static const ClassDef python;
};

} // namespace zandrel::py

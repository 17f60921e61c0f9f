// Where kriging meets the compute accelerator: the backend chosen for pairwise distances and the
// single-precision squared-distance kernel it runs. Everything kriging needs of the accelerator passes
// through here.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zandrel::core {

// Squared Euclidean distances between every left row and every right row of two row-major 32-bit row sets of
// the given width; the result is left rows x right rows, row-major. Failures throw the core error with the
// kernel's text.
using PairwiseSquaredDistances = std::function<std::vector<float>(
    std::span<const float> left, std::span<const float> right, std::size_t width)>;

struct KrigingBackend {
    std::string requested;
    std::string selected;
    std::vector<std::string> available;
    PairwiseSquaredDistances pairwise_squared_distances;

    bool is_cpu() const { return selected == "cpu"; }
};

// Resolves a backend name for the "pairwise_distance" operation; an absent name means automatic choice. A
// failed selection throws the core error carrying the selection's own message.
KrigingBackend select_kriging_backend(const std::optional<std::string>& name);

// Work moves to the accelerator only from this many pair evaluations on.
inline constexpr std::size_t kAcceleratorPairThreshold = 16384;

} // namespace zandrel::core

// Per-row sample weights shared by the regressor, classifier and ranker fits and by categorical encoding.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace zandrel::core {

// Absent weights give `rows` ones; given weights must number `rows` and each be finite and not negative
// (negative zero passes). Accepted weights are copied unchanged.
std::vector<double> resolve_sample_weights(std::optional<std::span<const double>> weights, std::size_t rows);

} // namespace zandrel::core

// Per-node kernels of the graph neural operator: the normalisation that ends its edge smoothing, and the
// target of its synthetic benchmark.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace zandrel::neural {

// r_i / max(c_i, 1) for i below the shorter length: a node without incoming weight keeps its own value.
std::vector<double> smoothing_normalisation(std::span<const double> accumulated,
                                            std::span<const double> normalisers);

// For every node j from `start` to the last coordinate row:
// 0.08 (sin(2 pi x_j) + 0.25 cos(2 pi y_j)) + (0.35 g_j + 0.65 (2 u_j - p_j)) + 0.01, grouped so.
// Each coordinate row holds at least (x, y) and the fields cover every node; InvalidArgument otherwise.
std::vector<double> synthetic_operator_target(std::span<const double> current,
                                              std::span<const double> previous,
                                              std::span<const double> smoothed,
                                              std::span<const std::vector<double>> coordinates,
                                              std::size_t start);

} // namespace zandrel::neural

// Fitting the small ridge model of a linear leaf.
#pragma once

#include "core/tree/tree.h"

#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zandrel::core {

// Ridge normal equations over the design (1, row[features[0]], ...), the intercept unpenalised, solved by
// Gaussian elimination with partial pivoting. Returns the model, or the failure's message (the caller then
// makes a constant leaf instead). `rows` holds each leaf row's full list of dense values.
std::variant<LinearLeafModel, std::string> fit_linear_leaf(std::span<const std::span<const double>> rows,
                                                           std::span<const double> targets,
                                                           std::span<const double> weights, double lambda,
                                                           std::span<const std::size_t> features);

} // namespace zandrel::core

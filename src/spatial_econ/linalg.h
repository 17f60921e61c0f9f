// Dense linear algebra of the spatial regressions: the feature-matrix check, Gauss–Jordan solve with
// partial pivoting, least squares by normal equations (cross-products on the accelerator for large problems
// off the CPU) and the linear predictor through the accelerator's affine kernel. Matrices are lists of rows.
#pragma once

#include "accelerator/backend.h"

#include <cstddef>
#include <vector>

namespace zandrel::econ {

using Rows = std::vector<std::vector<double>>;

// Messages name the matrix "X".
void validate_feature_rows(const Rows& rows, std::size_t expected_rows);
// The pivot tolerance is fixed from the input: ((max(max|A|, 1)·ε)·n)·64.
std::vector<double> solve_linear_system(Rows a, std::vector<double> b);
std::vector<double> solve_normal_equations(const Rows& x, const std::vector<double>& y);
std::vector<double> least_squares_fit(const Rows& x, const std::vector<double>& y,
                                      const accelerator::BackendSelection& backend);
std::vector<double> linear_predictor(const Rows& x, const std::vector<double>& coefficients,
                                     const accelerator::BackendSelection& backend);
std::vector<double> linear_predictor_with_intercept(const std::vector<double>& coefficients, const Rows& x,
                                                    const accelerator::BackendSelection& backend,
                                                    double intercept);
accelerator::BackendSelection cpu_backend_selection();

} // namespace zandrel::econ

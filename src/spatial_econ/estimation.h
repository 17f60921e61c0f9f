// The estimators behind SpatialRegressionModel::fit: the Gaussian and concentrated likelihoods with the exact
// log-determinant of I − ρW, the grid and golden-section search over the spatial parameter, the lag, Durbin,
// error, two-stage and ordinary least-squares fits, and the assembly of a model with its diagnostics.
#pragma once

#include "spatial_econ/model.h"
#include "spatial_econ/weights.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace zandrel::econ {

struct ProfilePoint {
    std::vector<double> beta; // intercept first
    double parameter = 0.0;
    double log_likelihood = 0.0;
};

double gaussian_log_likelihood(std::span<const double> residuals, double log_determinant);
// ln|det A| of the n × n row-major matrix in `a` (overwritten) by elimination with partial pivoting, the last
// row winning ties; `parallel` spreads each panel's row updates over the pool.
double dense_log_determinant(std::vector<double>& a, std::size_t n, bool parallel);
// ln|det(I − ρW)| by elimination with partial pivoting (ties take the last row); checks ρ first.
double spatial_log_determinant(const geo::SpatialWeights& w, double rho);
ProfilePoint concentrated_log_likelihood(const Rows& design, std::span<const double> response,
                                         const geo::SpatialWeights& w, double rho);

// The profile function of the search; it evaluates through concentrated_log_likelihood, which reuses the
// worker's dense buffer during the grid.
using ProfileFunction = std::function<ProfilePoint(double parameter)>;
inline constexpr std::size_t kGridPoints = 201;
inline constexpr int kGoldenSteps = 80;
// The grid values −h … h with h = 0.999·bound, as the search computes them.
double grid_parameter(std::size_t index, double bound);
// 201 grid points, then 80 golden-section steps around the best; n_units sizes the dense buffers.
ProfilePoint spatial_parameter_search(double bound, std::uint64_t n_units, const ProfileFunction& profile);

struct SpatialAssembly {
    SpatialModelKind kind = SpatialModelKind::Ols;
    std::vector<double> coefficients;
    std::vector<double> durbin_coefficients;
    std::optional<double> rho;
    std::optional<double> lambda;
    double intercept = 0.0;
    std::optional<double> log_likelihood;
    std::vector<double> fitted_values;
    std::vector<double> y;
};
SpatialRegressionModel assemble_spatial_model(SpatialAssembly parts, const geo::SpatialWeights& w,
                                              const accelerator::BackendSelection& backend);

SpatialRegressionModel fit_spatial_lag_model(Rows x, std::vector<double> y, const geo::SpatialWeights& w,
                                             bool durbin, const accelerator::BackendSelection& backend);
SpatialRegressionModel fit_spatial_error_model(Rows x, std::vector<double> y, const geo::SpatialWeights& w,
                                               const accelerator::BackendSelection& backend);
SpatialRegressionModel fit_two_stage_least_squares(Rows x, std::vector<double> y,
                                                   const geo::SpatialWeights& w,
                                                   const accelerator::BackendSelection& backend);
SpatialRegressionModel fit_ordinary_least_squares(Rows x, std::vector<double> y, const geo::SpatialWeights& w,
                                                  const accelerator::BackendSelection& backend);

// "{name} requires more observations than mean parameters ({rows} rows for {parameters} parameters)"
void require_observations(std::string_view estimator, std::size_t rows, std::size_t parameters);

} // namespace zandrel::econ

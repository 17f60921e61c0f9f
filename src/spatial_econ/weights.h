// What the spatial regressions do with their weights W (a geo-core SpatialWeights record): construction from
// triplets, the regression check, the admissible interval of a spatial parameter, the lags W·v and W·X, the
// dense filter I − ρW, the reduced-form solve (I − ρW)·y = m, and the single-precision form handed to the
// accelerator. Off the CPU, work at or above kAcceleratedWork stored entries (or entries × columns) runs on
// the accelerator in 32-bit floats.
#pragma once

#include "accelerator/backend.h"
#include "geo_core/spatial_weights.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zandrel::econ {

using Rows = std::vector<std::vector<double>>;

inline constexpr std::uint64_t kAcceleratedWork = 16384;

// Zero values are dropped (on the diagonal too); repeated pairs are summed; rows come out sorted.
geo::SpatialWeights spatial_weights_from_triplets(std::uint64_t n_rows, std::uint64_t n_cols,
                                                  const std::vector<std::uint64_t>& rows,
                                                  const std::vector<std::uint64_t>& cols,
                                                  const std::vector<double>& values, bool row_standardize);

void validate_regression_weights(const geo::SpatialWeights& w);
// 1 / the largest finite row sum; fails when no row sum is positive and finite.
double spatial_stability_bound(const geo::SpatialWeights& w);
// Admissible: finite and strictly inside (−bound, bound).
void check_admissible_parameter(std::string_view name, double value, double bound);

std::vector<double> spatial_lag_vector(const geo::SpatialWeights& w, std::span<const double> v,
                                       const accelerator::BackendSelection& backend);
Rows spatial_lag_matrix(const geo::SpatialWeights& w, const Rows& x,
                        const accelerator::BackendSelection& backend);
Rows spatial_filter_matrix(const geo::SpatialWeights& w, double rho);
// The element count of an n × n matrix of doubles; a size the machine cannot hold is an AllocationError
// (MemoryError in Python), never an abort.
std::size_t checked_square_count(std::uint64_t n);
std::vector<double> solve_spatial_lag(std::vector<double> m, const geo::SpatialWeights& w,
                                      const accelerator::BackendSelection& backend, double rho);

struct AcceleratorCsrWeights {
    std::vector<std::uint32_t> indptr;
    std::vector<std::uint32_t> indices;
    std::vector<float> weights;

    // Converts what the record holds without judging it; callers validate W first.
    static AcceleratorCsrWeights from_spatial_weights(const geo::SpatialWeights& w);
};

std::vector<double> accelerated_weights_product(const AcceleratorCsrWeights& csr, std::span<const double> y,
                                                const accelerator::BackendSelection& backend);

} // namespace zandrel::econ

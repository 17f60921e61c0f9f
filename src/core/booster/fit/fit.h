// The regressor fit: resolve the compute backend for the settings, then validate everything against the
// data, resolve automatic splitters, and boost one tree per round into a new Model. The fit borrows its
// inputs and builds the model aside; a failure throws CoreError (invalid input) and returns nothing, so a
// holder that swaps the result in only on success is never left half changed.
#pragma once

#include "core/booster/config/config.h"
#include "core/booster/model/model.h"
#include "core/tree/builder/build_params.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zandrel::core {

class FeatureMatrix;

// Histogram binning replaces Auto from this many rows on (squared loss, constant leaves, hard routing).
inline constexpr std::size_t kAutoHistogramMinRows = 2048;
inline constexpr std::uint64_t kAutoHistogramBins = 512;

// The accelerator operations of a regressor fit: dense, plus CSR diffusion when leaves are smoothed.
TrainingConfigMetadata select_regressor_fit_backend(BoosterConfig config, std::string_view requested_backend);

Model booster_fit(const TrainingConfigMetadata& config, const FeatureMatrix& x, std::span<const double> y,
                  std::optional<std::span<const double>> sample_weight);

// One member of a quantile regressor set: the base settings with the Quantile {alpha} loss, fitted on the
// requested backend and named "quantile_{alpha with three decimals}".
Model fit_quantile_member(const BoosterConfig& base, double alpha, std::string_view requested_backend,
                          const FeatureMatrix& x, std::span<const double> y,
                          std::optional<std::span<const double>> sample_weight);

// Auto replaced by the kind the data call for; an empty list becomes that one kind.
std::vector<SplitterKind> resolve_splitters(const BoosterConfig& config, std::size_t rows);

// The matrix's schema, or "feature_{i}" Numeric columns followed by "sparse_set_{i}" SparseSet columns.
FeatureSchema training_feature_names(const FeatureMatrix& x);

TreeBuildParams tree_params(const BoosterConfig& config, std::vector<SplitterKind> splitters);

} // namespace zandrel::core

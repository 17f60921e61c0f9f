// Two-feature splits over coordinate pairs: Diagonal2D (a line at 45 degrees in one of three directions) and
// Gaussian2D (a disc around one of three weighted centroids). Scanned from running sums over the sorted
// projections or squared distances when the parameters allow, otherwise each cut is evaluated exactly.
#pragma once

#include "core/tree/builder/build_params.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zandrel::core {

class FeatureMatrix;

// Without a schema features 0 and 1; with one, the Spatial dense features, else the Numeric and Spatial ones.
std::vector<std::size_t> coordinate_features(const FeatureMatrix& matrix);

// The weighted centroid of the node, then those of the rows with target >= and < the weighted mean (each only
// with at least min_samples_leaf rows); non-finite or repeated (within 1e-12) centres dropped.
std::vector<std::pair<double, double>> center_candidates(const FeatureMatrix& matrix, std::size_t x,
                                                         std::size_t y, std::span<const std::size_t> rows,
                                                         std::span<const double> targets,
                                                         std::span<const double> weights,
                                                         std::uint64_t min_samples_leaf);

// Offer the best spatial candidate of the node to `best` under the candidate rule.
void diagonal_2d_search(const TreeBuildParams& params, const FeatureMatrix& matrix,
                        std::span<const double> targets, std::span<const double> weights,
                        std::span<const std::size_t> rows, double parent_loss,
                        std::span<const std::size_t> used_features, std::optional<SplitCandidate>& best);
void gaussian_2d_search(const TreeBuildParams& params, const FeatureMatrix& matrix,
                        std::span<const double> targets, std::span<const double> weights,
                        std::span<const std::size_t> rows, double parent_loss,
                        std::span<const std::size_t> used_features, std::optional<SplitCandidate>& best);

} // namespace zandrel::core

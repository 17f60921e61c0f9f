// The nearest-neighbour Gaussian-process regressor: each query is predicted by a local Gaussian process over
// its nearest training points, found in anisotropic coordinates (brute force or a k-d tree) or taken from
// caller-supplied distances.
#pragma once

#include "accelerator/backend.h"
#include "base/interrupt.h"
#include "geostats/kernels.h"
#include "geostats/operations.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zandrel::geostats {

struct GpPrediction {
    std::vector<std::size_t> neighbors;
    double mean = 0.0;
    double variance = 0.0;
};

// Solves K w = b by a Cholesky factorisation, retrying with diagonal jitter that accumulates in K (m x m,
// row-major). LinearSolve error when no attempt succeeds.
std::vector<double> solve_spd_with_jitter(std::vector<double>& K, std::span<const double> b);

// A k-d tree over points, split at the median with alternating axes; nodes stored in one array.
class KdTree {
public:
    explicit KdTree(std::span<const Point> points);
    // The same list as nearest_indices over the points the tree was built from.
    std::vector<std::size_t> nearest(std::span<const Point> points, Point query, std::size_t k) const;

private:
    struct Node {
        std::size_t point;
        std::uint8_t axis;
        std::int64_t left = -1;
        std::int64_t right = -1;
    };
    std::int64_t build(std::span<const Point> points, std::vector<std::size_t>& order, std::size_t begin,
                       std::size_t end, std::size_t depth, InterruptBudget& budget);
    std::vector<Node> nodes_;
    std::int64_t root_ = -1;
};

class NearestNeighborGpModel {
public:
    // Selects the backend for pairwise distances, then validates the settings.
    NearestNeighborGpModel(const NearestNeighborGPConfig& config, std::optional<std::string_view> backend);

    void fit(std::span<const Point> coords, std::span<const double> y);
    void fit_from_distance_matrix(const std::vector<std::vector<double>>& distances,
                                  std::span<const double> y);
    std::vector<GpPrediction> predict(std::span<const Point> queries) const;
    std::vector<GpPrediction>
    predict_from_distance_matrix(const std::vector<std::vector<double>>& rows) const;

    const NearestNeighborGPConfig& config() const { return config_; }
    const std::string& backend() const { return selection_.selected; }
    bool uses_precomputed_distances() const { return training_.distances.has_value(); }
    bool fitted() const { return training_.mean.has_value(); }

private:
    struct Training {
        std::vector<Point> coords;
        std::vector<Point> transformed;
        std::vector<double> targets;
        std::optional<std::vector<double>> distances; // n x n, row-major
        std::optional<KdTree> tree;
        std::optional<double> mean;
    };
    GpPrediction local_gp(Point query, std::vector<std::size_t> neighbors) const;
    GpPrediction local_gp_from_distances(std::span<const double> row) const;
    GpPrediction finish(std::vector<std::size_t> neighbors, std::vector<double>& K,
                        std::span<const double> kstar) const;
    void check_duplicates(std::span<const Point> coords) const;

    NearestNeighborGPConfig config_;
    accelerator::BackendSelection selection_;
    Training training_;
};

std::string nngp_config_json(const NearestNeighborGPConfig& config);

} // namespace zandrel::geostats

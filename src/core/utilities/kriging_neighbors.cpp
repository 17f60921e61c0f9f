/*
 * Predicts kriging estimates at many targets. An all-neighbour config hands the work to one shared
 * OrdinaryKrigingSystem, which is factored once. Otherwise each target picks its own neighbours by
 * anisotropic distance, then builds, factors and solves a small system on the CPU. Neighbour
 * selection orders candidates by distance, then by observation index, and cuts by max_distance and
 * then max_neighbors. Results leave through a block callback, and predict_many uses that callback
 * to place each block at its offset.
 */
#include "core/utilities/kriging_neighbors.h"

#include <algorithm>
#include <cmath>

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/utilities/kriging_support.h"

namespace zandrel::core {

namespace {
// Each target in the neighbour path factors its own matrix, so a block of only 8 targets already
// holds enough work for one task.
constexpr std::size_t kTargetGrain = 8;
} // namespace

// Scans every observation for each target and sorts the survivors, so one call costs O(n log n).
// The returned index is the observation's position in the input span, and the distance is the
// anisotropic one, not divided by range.
std::vector<NeighborCandidate> select_kriging_neighbors(std::span<const KrigingObservation> observations,
                                                        const KrigingConfig& config, double x, double y) {
    std::vector<NeighborCandidate> candidates;
    candidates.reserve(observations.size());
    for (std::size_t j = 0; j < observations.size(); ++j) {
        const auto& o = observations[j];
        const double h = anisotropic_distance(config, o.x, o.y, x, y);
        // A distance that is not a number never passes the limit.
        if (config.max_distance && !(h <= *config.max_distance)) continue;
        candidates.push_back({o, j, h});
    }
    // Distances that do not compare fall back to index order, which keeps the order total.
    checked_stable_sort(candidates, [](const NeighborCandidate& a, const NeighborCandidate& b) {
        if (a.distance < b.distance) return true;
        if (b.distance < a.distance) return false;
        if (std::isnan(a.distance) != std::isnan(b.distance)) return std::isnan(b.distance);
        return a.index < b.index;
    });
    // The max_neighbors cut runs after the max_distance filter. With 5 survivors and max_neighbors
    // 3, the three nearest remain; with max_neighbors above 5, all five remain.
    std::size_t k = candidates.size();
    if (config.max_neighbors && *config.max_neighbors < k)
        k = static_cast<std::size_t>(*config.max_neighbors);
    candidates.resize(k);
    return candidates;
}

KrigingPrediction predict_with_local_neighbors(std::span<const KrigingObservation> observations,
                                               const KrigingConfig& config, double x, double y) {
    // The target is checked here because a non-finite target would give non-finite distances to
    // every observation.
    if (!std::isfinite(x) || !std::isfinite(y))
        throw_invalid_input("kriging target coordinates must be finite");
    const std::vector<NeighborCandidate> selected = select_kriging_neighbors(observations, config, x, y);
    const std::size_t k = selected.size();
    if (k < config.min_neighbors)
        throw_invalid_input("kriging found " + std::to_string(k) + " neighbors, but min_neighbors is " +
                            std::to_string(config.min_neighbors));
    // Drift needs at least as many neighbours as basis functions: 1 for Ordinary, 3 for Linear.
    // Otherwise the drift border makes the matrix singular.
    const std::size_t m = drift_term_count(config.drift);
    if (k < m)
        throw_invalid_input("kriging drift " + display_kriging_drift(config.drift) + " requires at least " +
                            std::to_string(m) + " neighbors; got " + std::to_string(k));
    // The chosen observations are copied into contiguous order so the matrix rows line up with the
    // weights; indices keep their original positions for the result.
    std::vector<KrigingObservation> neighbors(k);
    std::vector<std::uint64_t> indices(k);
    for (std::size_t i = 0; i < k; ++i) {
        neighbors[i] = selected[i].observation;
        indices[i] = selected[i].index;
    }
    const std::vector<double> rhs = kriging_right_hand_side(neighbors, config, x, y);
    // The per-target system is always built on the CPU. A singular matrix and a failed solve raise
    // separate messages.
    const auto factorization = lu_factorize(build_kriging_matrix_cpu(neighbors, config));
    if (!factorization) throw_invalid_input(kSingularKrigingMessage);
    const auto solution = lu_solve(*factorization, rhs);
    if (!solution) throw_invalid_input(kNonFiniteSolveMessage);
    return finish_kriging_prediction(neighbors, config, rhs, x, y, *solution, std::move(indices));
}

std::vector<KrigingPrediction> ordinary_kriging_predict_many(std::span<const KrigingObservation> observations,
                                                             std::span<const KrigingPoint> targets,
                                                             const KrigingConfig& config,
                                                             const std::optional<std::string>& backend_name) {
    std::vector<KrigingPrediction> predictions(targets.size());
    ordinary_kriging_predict_blocks(observations, targets, config, backend_name,
                                    [&](std::size_t begin, std::vector<KrigingPrediction>&& block) {
                                        std::move(block.begin(), block.end(),
                                                  predictions.begin() + static_cast<std::ptrdiff_t>(begin));
                                    });
    return predictions;
}

// Config, observations and the empty-target case are all checked before any work, so these errors
// come up front rather than from inside a block.
void ordinary_kriging_predict_blocks(std::span<const KrigingObservation> observations,
                                     std::span<const KrigingPoint> targets, const KrigingConfig& config,
                                     const std::optional<std::string>& backend_name,
                                     const OrdinaryKrigingSystem::BlockDone& done) {
    KrigingConfig::validate(config);
    validate_kriging_observations(observations);
    if (targets.empty()) throw_invalid_input("kriging targets must not be empty");
    if (config.all_neighbor()) {
        // The system takes its own copy of the observations, and its constructor validates and
        // factors before any target is predicted.
        const OrdinaryKrigingSystem system(
            std::vector<KrigingObservation>(observations.begin(), observations.end()), config, backend_name);
        system.predict_blocks(targets, done);
        return;
    }
    // The name is still checked, though neighbour-limited work always runs on the CPU.
    select_kriging_backend(backend_name);
    // A target that throws ends its block before done is called, so that block's predictions are
    // never delivered; for_each_block rethrows the error of the lowest failing block.
    for_each_block(targets.size(), kTargetGrain, [&](std::size_t begin, std::size_t end) {
        check_interrupt();
        std::vector<KrigingPrediction> block(end - begin);
        for (std::size_t t = begin; t < end; ++t)
            block[t - begin] = predict_with_local_neighbors(observations, config, targets[t].x, targets[t].y);
        done(begin, std::move(block));
    });
}

} // namespace zandrel::core

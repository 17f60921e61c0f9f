// Kriging at many targets: one shared system for an all-neighbour config, otherwise one small system per
// target over its nearest observations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/utilities/kriging_system.h"

namespace zandrel::core {

struct NeighborCandidate {
    KrigingObservation observation;
    std::uint64_t index = 0;
    double distance = 0.0;
};

std::vector<KrigingPrediction> ordinary_kriging_predict_many(std::span<const KrigingObservation> observations,
                                                             std::span<const KrigingPoint> targets,
                                                             const KrigingConfig& config,
                                                             const std::optional<std::string>& backend_name);
// The same predictions handed over a block at a time as blocks finish (see
// OrdinaryKrigingSystem::predict_blocks).
void ordinary_kriging_predict_blocks(std::span<const KrigingObservation> observations,
                                     std::span<const KrigingPoint> targets, const KrigingConfig& config,
                                     const std::optional<std::string>& backend_name,
                                     const OrdinaryKrigingSystem::BlockDone& done);

// Neighbours in (distance, index) order, cut by max_distance and max_neighbors.
std::vector<NeighborCandidate> select_kriging_neighbors(std::span<const KrigingObservation> observations,
                                                        const KrigingConfig& config, double x, double y);

KrigingPrediction predict_with_local_neighbors(std::span<const KrigingObservation> observations,
                                               const KrigingConfig& config, double x, double y);

} // namespace zandrel::core

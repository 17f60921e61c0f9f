// The settings of one tree fit, filled by the boosting engine from its booster settings of the same names and
// validated before the first tree.
#pragma once

#include "core/booster/config/splitter_kind.h"
#include "core/booster/fit/graph_regularization.h"
#include "core/booster/objective/loss.h"
#include "core/tree/build_records.h"
#include "core/tree/builder/constraints.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zandrel::core {

struct TreeBuildParams {
    LossConfig loss = L2Loss{};
    std::vector<SplitterKind> splitters;
    std::vector<std::size_t> linear_leaf_features; // empty: every dense feature
    std::vector<std::int8_t> monotonic_constraints;
    InteractionGroups interaction_constraints;
    std::optional<GraphSplitRegularization> graph_split_regularization;
    std::size_t max_depth = 6;
    std::uint64_t min_samples_leaf = 1;
    double min_gain = 0.0;
    double linear_lambda_l2 = 0.0;
    double constant_lambda_l2 = 0.0;
    double fuzzy_bandwidth = 0.0;
    LeafPredictorKind leaf_predictor = LeafPredictorKind::Constant;
    bool fuzzy = false;
    FuzzyKernel fuzzy_kernel = FuzzyKernel::Linear;
};

// Squared loss, no monotone constraints, no graph penalty: the scan paths apply.
inline bool fast_path_eligible(const TreeBuildParams& p) {
    return is_squared_loss(p.loss) && p.monotonic_constraints.empty() && !p.graph_split_regularization;
}
inline bool fuzzy_active(const TreeBuildParams& p) {
    return p.fuzzy && p.fuzzy_bandwidth > 0.0;
}

} // namespace zandrel::core

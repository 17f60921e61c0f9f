// A set of regressors, one per quantile level, each fitted with the pinball loss at its level. Every row's
// predictions are raised to a running maximum over the levels, so predicted quantiles never cross.
#pragma once

#include "accelerator/backend.h"
#include "core/booster/config/config.h"
#include "core/booster/model/model.h"
#include "json/fwd.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

class FeatureMatrix;

struct QuantilePrediction {
    std::vector<double> quantiles;
    std::vector<double> values;

    // Levels valid, values finite, lengths equal; each check throws its message.
    static QuantilePrediction make(std::span<const double> quantiles, std::span<const double> values);
};

// Rows of `member_count` raw member predictions, row-major, each raised to a running maximum over the levels
// so that quantiles never cross, then paired with the levels. Rows are taken in order; the first error wins.
std::vector<QuantilePrediction> assemble_quantile_predictions(std::span<const double> levels,
                                                              std::span<const double> row_major,
                                                              std::size_t member_count);

struct QuantileRegressorSet {
    std::vector<double> quantiles;
    std::vector<Model> models; // one per level, in level order (a read set may hold any number)
    std::optional<accelerator::BackendSelection> backend;

    friend bool operator==(const QuantileRegressorSet&, const QuantileRegressorSet&) = default;

    // Members fit in parallel on the CPU selection, one after another otherwise.
    static QuantileRegressorSet fit(const FeatureMatrix& x, std::span<const double> y,
                                    std::optional<std::span<const double>> sample_weight,
                                    const BoosterConfig& base, std::span<const double> levels,
                                    std::string_view requested_backend);
    // On the recorded device when the work is large enough and every member is untransformed, else the CPU.
    std::vector<QuantilePrediction> predict(const FeatureMatrix& x) const;
    std::vector<QuantilePrediction> predict_cpu(const FeatureMatrix& x) const;

    std::string serialize(json::Layout layout) const;
    static QuantileRegressorSet deserialize(std::string_view text, int nesting_budget = kTreeNestingBudget);
};

const json::RecordDesc& json_record(const QuantileRegressorSet*);

} // namespace zandrel::core

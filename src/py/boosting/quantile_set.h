// QuantileRegressorSet: one boosted quantile regressor per level on the same rows, as a Python class. An
// object keeps one configuration for every member, its levels and backend text, and once fitted or read
// from text the fitted set.
#pragma once

#include "core/booster/config/config.h"
#include "core/booster/objective/quantile_set.h"
#include "py/frame/classes.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::py {

struct QuantileSetSettings {
    std::optional<std::size_t> n_threads;
    core::BoosterConfig config;
    std::vector<double> quantiles; // checked by a fit
    std::string backend = "cpu";
};

struct QuantileRegressorSetObject {
    QuantileSetSettings settings;
    std::optional<core::QuantileRegressorSet> fitted;

    static const ClassDef python;
};

} // namespace zandrel::py

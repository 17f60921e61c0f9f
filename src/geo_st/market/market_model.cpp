/*
 * Checks a market configuration and builds an unfitted forecaster from it. validate runs the
 * backend lookup first, so an unknown backend is reported before any numeric rule. The numeric
 * rules and the quantile rule follow as boolean predicates, and each failure becomes one
 * InvalidFrame. make validates, then replaces the configured backend name with the name the
 * accelerator layer selected, so the lookup runs twice.
 */
#include "geo_st/market/market_model.h"

#include "accelerator/backend.h"
#include "accelerator/error.h"
#include "geo_st/frame/error.h"

#include <cmath>

namespace zandrel::st {
namespace {

// Rejects zero, negatives, infinities and NaN; used for rates, deltas, z-scores and each quantile
// level.
bool positive_finite(double value) {
    return std::isfinite(value) && value > 0.0;
}

// -0.0 compares equal to zero, so it passes; NaN fails.
bool finite_not_negative(double value) {
    return std::isfinite(value) && value >= 0.0;
}

// top_k must lie in 1..8, and the two strengths must be non-negative with a sum of at most 1.0:
// the defaults 0.55 + 0.35 = 0.9 pass, while 0.7 + 0.4 fails.
bool numeric_rules_hold(const MarketStructureConfig& c) {
    return c.top_k >= 1 && c.top_k <= 8 && c.neural_hidden_dim != 0 && c.head_epochs != 0 &&
           positive_finite(c.head_learning_rate) && positive_finite(c.huber_delta) &&
           finite_not_negative(c.graph_strength) && finite_not_negative(c.local_strength) &&
           c.graph_strength + c.local_strength <= 1.0 && std::isfinite(c.correlation_floor) &&
           positive_finite(c.shift_zscore);
}

// Levels must be nonempty, each inside the open interval (0, 1), and strictly increasing: {0.1,
// 0.5, 0.9} passes, while {0.5, 0.5} fails on the repeat.
bool quantile_levels_hold(const std::vector<double>& levels) {
    if (levels.empty()) return false;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (!(positive_finite(levels[i]) && levels[i] < 1.0)) return false;
        if (i > 0 && !(levels[i - 1] < levels[i])) return false;
    }
    return true;
}

} // namespace

std::string select_market_backend(std::string_view name) {
    try {
        return accelerator::select_backend_for_operation(name, accelerator::AcceleratorOperation::Dense)
            .selected;
    } catch (const accelerator::AcceleratorError& error) {
        // Only AcceleratorError is translated, keeping its message; any other exception from the
        // lookup passes through unchanged.
        throw SpatioTemporalError::invalid_frame("invalid market accelerator backend: " + error.message());
    }
}

void MarketStructureConfig::validate() const {
    select_market_backend(backend);
    if (!numeric_rules_hold(*this))
        throw SpatioTemporalError::invalid_frame("invalid market structure configuration");
    if (!quantile_levels_hold(quantile_levels))
        throw SpatioTemporalError::invalid_frame(
            "quantile levels must be strictly increasing values in (0, 1)");
}

MarketStructureForecaster MarketStructureForecaster::make(MarketStructureConfig config) {
    config.validate();
    // validate ran the lookup and discarded its result; this call stores the selected name, so
    // later stages see the resolved backend rather than the configured name.
    config.backend = select_market_backend(config.backend);
    MarketStructureForecaster model;
    model.config = std::move(config);
    return model;
}

} // namespace zandrel::st

// Small panels for the neural panel tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/forecasting/frame/frame.h"

namespace zandrel::neural::testing {

// Hourly rows from 2024-01-01 00:00 (or `step` seconds apart) with the given targets and per-row covariates.
inline std::vector<core::ForecastRow> series(const std::string& id, const std::vector<double>& targets,
                                             const std::vector<core::CovariateMap>& covariates = {},
                                             std::int64_t step = 3600) {
    std::vector<core::ForecastRow> rows;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // Row i lies i steps after the fixed start; with the default step, i hours later.
        const core::Timestamp t{1704067200 + static_cast<std::int64_t>(i) * step, 0};
        // Covariates fill only the first covariates.size() rows; later rows get an empty map, and
        // surplus covariates are ignored.
        rows.push_back(core::ForecastRow::make(
            id, t, i < covariates.size() ? covariates[i] : core::CovariateMap{}, targets[i]));
    }
    return rows;
}

inline core::ForecastFrame frame_of(std::vector<std::vector<core::ForecastRow>> parts,
                                    core::Frequency frequency = core::Frequency::Hourly) {
    std::vector<core::ForecastRow> rows;
    // Parts are joined in the given order, so rows stay grouped by series.
    for (auto& part : parts)
        rows.insert(rows.end(), part.begin(), part.end());
    // The frequency defaults to hourly, matching the default step of series.
    return core::ForecastFrame::with_default_metadata(std::move(rows), frequency);
}

} // namespace zandrel::neural::testing

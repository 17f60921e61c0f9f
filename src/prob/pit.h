// The probability integral transform histogram of a quantile forecast: each observation goes to the level
// of the highest predicted quantile of the leading run it reaches, counted in equal-width bins over [0, 1].
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "prob/distribution_scores.h"

namespace zandrel::prob {

struct PitHistogram {
    std::vector<double> edges;         // bins + 1 values, k / bins
    std::vector<std::uint64_t> counts; // one per bin, adding up to the row count
};

PitHistogram pit_histogram(std::span<const double> actual, std::span<const double> quantiles,
                           const PredictionRows& predictions, std::uint64_t bins, BackendName backend);
// Compact JSON: {"edges":[...],"counts":[...]}.
std::string serialize(const PitHistogram& histogram);

} // namespace zandrel::prob

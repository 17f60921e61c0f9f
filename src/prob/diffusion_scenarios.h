// Diffusion scenarios: seeded shock fields spread along a weighted graph of forecast columns for a number of
// steps and added to a point forecast, with per-cell mean and variance, the graph autocorrelation of the mean
// field and a comparison with the point forecast. Stages above a size threshold run on the accelerator.
// Failures throw the core invalid-input error.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "accelerator/backend.h"
#include "prob/distribution_scores.h"

namespace zandrel::prob {

struct DiffusionEdge {
    std::uint64_t source = 0;
    std::uint64_t target = 0;
    double weight = 0.0;
};

struct DiffusionScenarioConfig {
    std::string capability_tier = "experimental";
    accelerator::BackendSelection backend;
    std::uint64_t scenario_count = 0;
    std::uint64_t diffusion_steps = 0;
    double shock_scale = 0.0;
    std::map<std::string, std::string> metadata;

    // An absent backend name means "cpu".
    static DiffusionScenarioConfig create(std::uint64_t scenario_count, std::uint64_t diffusion_steps,
                                          BackendName backend, double shock_scale);
};

struct DiffusionScenarioResult {
    std::size_t horizon = 0, nodes = 0;
    std::vector<double> scenarios;         // scenario_count x horizon x nodes
    std::vector<double> scenario_mean;     // horizon x nodes
    std::vector<double> scenario_variance; // horizon x nodes
    double spatial_correlation = 0.0;
    std::map<std::string, double> point_forecast_comparison;
    std::map<std::string, std::string> metadata;
};

// ((m / 10000) - 0.5) * 2 * shock_scale with m = ((t·s + h)·1103515245 + (k + K)·12345 + 1103725110) mod
// 10000.
double diffusion_shock(const DiffusionScenarioConfig& config, std::uint64_t scenario, std::uint64_t horizon,
                       std::uint64_t row, std::uint64_t node);

DiffusionScenarioResult generate_diffusion_scenarios(const DiffusionScenarioConfig& config,
                                                     const PredictionRows& point_forecast,
                                                     std::span<const DiffusionEdge> edges);

std::string diffusion_scenarios_json(const PredictionRows& point_forecast,
                                     std::span<const DiffusionEdge> edges, std::uint64_t scenario_count,
                                     std::uint64_t diffusion_steps, double shock_scale, BackendName backend);

} // namespace zandrel::prob

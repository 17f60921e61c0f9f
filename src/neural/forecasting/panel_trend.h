// The linear parts of the neural panel forecaster: the weighted ridge solver and the piecewise-linear trend
// with changepoints, fitted globally and per series.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "accelerator/backend.h"
#include "core/forecasting/frame/frame.h"
#include "neural/forecasting/panel_config.h"

namespace zandrel::neural {

// (X'WX + lambda I) b = X'Wy, negative and NaN weights counting as 0; on "cpu" in double precision, elsewhere
// with two single-precision dense-layer products. A singular system gives p zeros.
std::vector<double> fit_weighted_ridge(std::span<const std::vector<double>> x, std::span<const double> y,
                                       std::span<const double> w, double lambda,
                                       const accelerator::BackendSelection& backend);
// Gauss-Jordan with partial pivoting in which, among pivots of equal magnitude, the later row wins; nothing
// when a pivot falls below 1e-12. Kept apart from the other eliminations of the codebase, whose ties differ.
std::optional<std::vector<double>> solve_linear_system(std::vector<std::vector<double>> a,
                                                       std::vector<double> r);

// The trend fields of the fitted state.
struct NeuralPanelTrendState {
    std::vector<double> trend_changepoints;
    std::vector<double> global_trend_coefficients;
    std::map<std::string, std::vector<double>> local_trend_coefficients;
    std::map<std::string, std::uint64_t> series_lengths;
    double global_level = 0.0;
    double global_slope = 0.0;
    std::map<std::string, double> local_levels;
    std::map<std::string, double> local_slopes;
};

std::vector<double> place_changepoints(const NeuralPanelConfig& config);
// Weight of row i of n: 1, or a half cosine from 1 (oldest) to 0 (newest) with newer_sample_weight.
double sample_weight(std::uint64_t i, std::uint64_t n, bool newer_sample_weight);
// [1, tau, max(tau - c_k, 0)...] with tau = t / (length - 1), or 0 for a length of at most 1.
std::vector<double> trend_design_row(std::uint64_t t, std::uint64_t length,
                                     std::span<const double> changepoints);

std::vector<double> fit_global_trend(const core::ForecastFrame& frame, const StandardScaler& scaler,
                                     const NeuralPanelConfig& config, const NeuralPanelTrendState& state);
std::map<std::string, std::vector<double>> fit_local_trends(const core::ForecastFrame& frame,
                                                            const StandardScaler& scaler,
                                                            const NeuralPanelConfig& config,
                                                            const NeuralPanelTrendState& state,
                                                            std::span<const double> global);
// Places the changepoints (written at once), then fits and writes the coefficients, levels and slopes
// together; series_lengths is read as it stands.
void fit_trend(const core::ForecastFrame& frame, const StandardScaler& scaler,
               const NeuralPanelConfig& config, NeuralPanelTrendState& state);
// The trend of a series at a position, in scaled target units.
double trend_at(const NeuralPanelTrendState& state, const NeuralPanelConfig& config,
                const std::string& series_id, std::uint64_t t);

} // namespace zandrel::neural

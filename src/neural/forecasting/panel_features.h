// The future features of the neural panel forecaster: Fourier terms of daily, weekly, yearly and custom
// periods, event indicators and known-future regressors, their layout, names and values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/forecasting/frame/frame.h"
#include "neural/forecasting/panel_config.h"

namespace zandrel::neural {

enum class SeasonalityBasisKind : std::uint8_t { Daily, Weekly, Yearly, Custom };

struct SeasonalityBasis {
    SeasonalityBasisKind kind = SeasonalityBasisKind::Daily;
    double period = 0.0; // hours; Custom only

    bool operator==(const SeasonalityBasis&) const = default;
};

enum class FutureFeatureKind : std::uint8_t { Seasonality, Event, Regressor };

// One feature; basis, harmonic, is_cosine and condition_name belong to seasonal entries only.
struct FutureFeatureSpec {
    FutureFeatureKind kind = FutureFeatureKind::Seasonality;
    std::string name;
    SeasonalityBasis basis;
    std::uint64_t harmonic = 1;
    bool is_cosine = false;
    NeuralPanelComponentMode component_mode = NeuralPanelComponentMode::Additive;
    NeuralPanelGlobalLocalMode global_local_mode = NeuralPanelGlobalLocalMode::Global;
    std::optional<std::string> condition_name;

    bool operator==(const FutureFeatureSpec&) const = default;
};

using SeasonalityConditions = std::map<std::string, std::optional<std::string>>;

std::vector<FutureFeatureSpec> layout_future_features(const NeuralPanelConfig& config);
std::vector<std::string> future_feature_names(std::span<const FutureFeatureSpec> specs);

// (t, P) in hours.
std::pair<double, double> seasonal_position(const SeasonalityBasis& basis, core::Timestamp timestamp);

// The value for a training row; a missing covariate throws a core invalid-input error.
double future_feature_value(const FutureFeatureSpec& spec, const core::ForecastRow& row,
                            const SeasonalityConditions& conditions);
// One value per entry; the first core error becomes InvalidArgument carrying its display text.
std::vector<double> future_feature_row(std::span<const FutureFeatureSpec> specs, const core::ForecastRow& row,
                                       const SeasonalityConditions& conditions);
std::vector<std::vector<double>> window_feature_rows(std::span<const FutureFeatureSpec> specs,
                                                     std::span<const core::ForecastRow* const> rows,
                                                     const SeasonalityConditions& conditions);
// The value at a future timestamp, covariates looked up in the known map, then the static one.
double future_feature_value_at(const FutureFeatureSpec& spec, core::Timestamp timestamp,
                               const core::CovariateMap* known, const core::CovariateMap* statics,
                               const SeasonalityConditions& conditions);

} // namespace zandrel::neural

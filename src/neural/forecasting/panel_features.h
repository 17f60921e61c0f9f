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

// A row's covariates: those its series shares with every row (a lane's generated ones, held once per series),
// which hide its own of the same name, then its own. Either may be absent.
struct RowCovariates {
    const core::CovariateMap* shared = nullptr;
    const core::CovariateMap* own = nullptr;

    RowCovariates() = default;
    RowCovariates(const core::CovariateMap* shared, const core::CovariateMap* own)
        : shared(shared), own(own) {}
    // A row without shared covariates.
    RowCovariates(const core::CovariateMap* own) : own(own) {}

    const double* find(const std::string& name) const;
};

std::vector<FutureFeatureSpec> layout_future_features(const NeuralPanelConfig& config);
std::vector<std::string> future_feature_names(std::span<const FutureFeatureSpec> specs);

// (t, P) in hours.
std::pair<double, double> seasonal_position(const SeasonalityBasis& basis, core::Timestamp timestamp);

// The value for a training row, its series' shared covariates before its own; a missing covariate throws a
// core invalid-input error.
double future_feature_value(const FutureFeatureSpec& spec, const core::ForecastRow& row,
                            const SeasonalityConditions& conditions,
                            const core::CovariateMap* shared = nullptr);
// One value per entry into `out` (as long as specs); the first core error becomes InvalidArgument carrying
// its display text.
void write_future_feature_row(std::span<double> out, std::span<const FutureFeatureSpec> specs,
                              const core::ForecastRow& row, const SeasonalityConditions& conditions,
                              const core::CovariateMap* shared = nullptr);
std::vector<double> future_feature_row(std::span<const FutureFeatureSpec> specs, const core::ForecastRow& row,
                                       const SeasonalityConditions& conditions,
                                       const core::CovariateMap* shared = nullptr);
// The value at a future timestamp, covariates looked up in the known ones, then the static ones.
double future_feature_value_at(const FutureFeatureSpec& spec, core::Timestamp timestamp, RowCovariates known,
                               const core::CovariateMap* statics, const SeasonalityConditions& conditions);

} // namespace zandrel::neural

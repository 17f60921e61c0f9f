// The neural panel forecaster: its whole state (configuration and everything a fit learns), the fit, the
// forecasts, the saved JSON text and the metadata report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/forecasting/frame/frame.h"
#include "core/forecasting/frame/result.h"
#include "neural/forecasting/panel_config.h"
#include "neural/forecasting/panel_features.h"
#include "neural/forecasting/panel_network.h"
#include "neural/forecasting/panel_trend.h"
#include "neural/forecasting/panel_windows.h"
#include "json/fwd.h"
#include "json/value.h"

namespace zandrel::neural {

// Nothing read from JSON is checked against anything else; every reader of the state bounds its own indices.
struct NeuralPanelForecaster {
    NeuralPanelConfig config;
    std::optional<StandardScaler> scaler;
    std::optional<core::Frequency> frequency;
    std::map<std::string, core::ForecastRow> last_rows;
    std::map<std::string, std::vector<core::ForecastRow>> fitted_rows;
    std::vector<std::string> series_ids;
    // global_level, global_slope, local_levels, local_slopes, series_lengths, trend_changepoints and the
    // trend coefficients, in that order in the saved text.
    NeuralPanelTrendState trend;
    std::map<std::string, std::vector<double>> target_tails; // standardised, oldest first
    std::map<std::string, std::map<std::string, std::vector<double>>> lagged_covariate_tails;
    std::vector<double> ar_weights;
    std::map<std::string, double> covariate_weights;
    std::map<std::string, double> feature_weights;
    std::map<std::string, std::map<std::string, double>> local_feature_weights;
    std::optional<MlpState> ar_net;
    std::optional<MlpState> covar_net;
    std::vector<double> quantile_output_order; // 0.5 first
    std::vector<double> quantile_residual_diffs;
    std::map<std::string, double> future_regressor_weights;
    std::vector<std::string> feature_schema;
    std::vector<FutureFeatureSpec> future_feature_specs;
    std::vector<double> feature_weight_values;
    std::map<std::string, std::vector<double>> local_feature_weight_values;
    std::map<std::string, core::CovariateMap> static_future_covariates;
    std::optional<std::string> train_cutoff;
    // The covariates each series' fitted rows share (hiding their own of the same name), kept once per series
    // instead of in every fitted row. Only the lane forecaster's fit, which has no saved form, gives any: the
    // saved text has no place for them.
    SeriesCovariates series_covariates;

    // Validates the configuration (InvalidArgument) and returns an unfitted forecaster.
    static NeuralPanelForecaster create(NeuralPanelConfig config);

    // Builds the new state aside and takes it only when every stage succeeded. A failure is a core
    // invalid-input error carrying the neural error's display text.
    void fit(const core::ForecastFrame& frame);
    // The same, every row of a series read as if it also carried its series' shared covariates.
    void fit(const core::ForecastFrame& frame, SeriesCovariates shared);

    double trend_at(const std::string& series_id, std::uint64_t t) const {
        return neural::trend_at(trend, config, series_id, t);
    }

    // Point forecasts under the model name "neural_panel"; failures are core invalid-input errors.
    core::ForecastResult predict(std::uint64_t horizon) const;
    core::ForecastResult predict_with_known_future(std::uint64_t horizon,
                                                   const KnownFutureCovariates& known) const;

    // The reports; each needs the fitted state and fails as a core invalid-input error. The forecast
    // decomposition's rows stop carrying network parts past n_forecasts; quantiles_json accepts horizon 0.
    json::Value components(std::uint64_t horizon, const KnownFutureCovariates* known) const;
    std::string components_json(std::uint64_t horizon, const KnownFutureCovariates* known) const;
    std::string history_components_json() const;
    std::string quantiles_json(std::uint64_t horizon) const;

    // Pretty text, fields in declaration order; reading failures are core serialization errors.
    std::string to_json() const;
    static NeuralPanelForecaster from_json(std::string_view text);

    // The report: renamed fields, keys in byte order, no reader.
    json::Value metadata_value() const;
    std::string metadata_json() const; // compact
};

inline constexpr std::string_view kNeuralPanelModelName = "neural_panel";

// series id -> steps (step h at h - 1) -> one value per configured quantile, in target units.
using NeuralPanelSteps = std::map<std::string, std::vector<std::vector<double>>>;
// A horizon of 0 gives every series an empty list. Failures are core invalid-input errors.
NeuralPanelSteps forecast_steps(const NeuralPanelForecaster& state, std::uint64_t horizon,
                                const KnownFutureCovariates* known);

// ---- stages of the fit, exposed for their tests

struct FeatureWeights {
    std::map<std::string, double> by_name; // features without signal are absent
    std::vector<double> values;            // by specification, 0.0 where absent
};
struct LocalFeatureWeights {
    std::map<std::string, std::map<std::string, double>> by_name;
    std::map<std::string, std::vector<double>> values;
};
struct SeededWeights {
    std::vector<double> ar_weights;
    std::map<std::string, double> covariate_weights;
    std::map<std::string, double> future_regressor_weights;
};

// The state must hold the scaler and the trend of the fit; windows as prepare_training_data cuts them. The
// coefficients solve the ridge normal equations jointly over the features with signal: globally
// (X'X + 1e-6 I) w = X'(y - T), per series (X'X + (local_l2 + 1e-6) I) w = X'r on what the global ones leave.
FeatureWeights fit_feature_weights(const NeuralPanelWindows& windows, const NeuralPanelForecaster& state);
LocalFeatureWeights fit_local_feature_weights(const NeuralPanelWindows& windows,
                                              const NeuralPanelForecaster& state,
                                              const std::map<std::string, double>& feature_weights);
SeededWeights seeded_weights(const NeuralPanelConfig& config);

std::vector<MlpSample> build_ar_samples(const NeuralPanelWindows& windows,
                                        const NeuralPanelForecaster& state);
// Reads the state's ar_net for what the autoregressive network already explains.
std::vector<MlpSample> build_covariate_samples(const NeuralPanelWindows& windows,
                                               const NeuralPanelForecaster& state);
// Double precision on the calling thread: zero-padded input, rectified hidden layers, bounded by the shorter
// of rows, biases and activations.
std::vector<double> mlp_forward_cpu(const MlpState& network, std::span<const double> input);
// 0.5, then every other level in its order.
std::vector<double> build_quantile_output_order(std::span<const double> quantiles);
// Offsets of the interpolated residual quantiles from their median, lower levels capped at 0 from above and
// upper levels from below; non-finite residuals are dropped, none left gives zeros.
std::vector<double> residual_quantile_offsets(std::vector<double> residuals,
                                              std::span<const double> output_order);
// The in-sample residual of every window and forecast offset, in window then offset order.
std::vector<double> in_sample_residuals(const NeuralPanelWindows& windows,
                                        const NeuralPanelForecaster& state);

// JSON shapes, in panel_forecaster_json.cpp.
const json::EnumDesc& json_enum(const NeuralPanelTrend*);
const json::EnumDesc& json_enum(const NeuralPanelComponentMode*);
const json::EnumDesc& json_enum(const NeuralPanelGlobalLocalMode*);
const json::EnumDesc& json_enum(const NeuralPanelLoss*);
const json::RecordDesc& json_record(const NeuralPanelConfig*);
const json::RecordDesc& json_record(const StandardScaler*);
const json::RecordDesc& json_record(const DenseLayer*);
const json::RecordDesc& json_record(const MlpState*);
const json::RecordDesc& json_record(const NeuralPanelForecaster*);

} // namespace zandrel::neural

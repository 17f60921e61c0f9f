/*
 * Tests the component breakdown of NeuralPanelForecaster on a fitted state assembled by hand. The
 * state has a scaler, a trend level, one multiplicative regressor, and optional autoregressive and
 * lagged-covariate networks that are single linear layers. components splits forecast steps into
 * trend, network parts and feature contributions, in scaled and target units.
 * history_components_json does the same for fitted rows. Missing state is reported one check at a
 * time in a fixed order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support.h"
#include "core/error.h"
#include "neural/forecasting/panel_forecaster.h"
#include "panel_support.h"
#include "json/value.h"

namespace zandrel::neural {
namespace {

using testing::core_error_text;
using testing::cpu;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kStart = 1704067200; // 2024-01-01 00:00:00

// Daily series a ending at 2024-01-01; scaler (10, 2); trend off at level 2 (scaled); one multiplicative
// regressor "promo" of weight 0.2 whose value comes from the series' static covariates.
NeuralPanelForecaster state_with_promo() {
    // One spec with one matching weight; the spec's mode and the config entry both mark promo as
    // multiplicative.
    NeuralPanelForecaster s;
    s.config.n_lags = 2;
    s.config.n_forecasts = 2;
    s.config.quantiles = {0.5};
    s.config.trend = NeuralPanelTrend::Off;
    s.config.future_regressors["promo"] = NeuralPanelComponentMode::Multiplicative;
    s.config.backend = cpu();
    // Scaler mean 10 and scale 2: a scaled value z maps to 10 + 2z, so the trend level 2 reads as
    // 14.
    s.scaler = StandardScaler{10.0, 2.0};
    s.frequency = core::Frequency::Daily;
    s.series_ids = {"a"};
    s.trend.global_level = 2.0;
    s.last_rows["a"] = core::ForecastRow::make("a", core::Timestamp{kStart, 0}, {}, 0.0);
    FutureFeatureSpec promo;
    promo.kind = FutureFeatureKind::Regressor;
    promo.name = "promo";
    promo.component_mode = NeuralPanelComponentMode::Multiplicative;
    s.future_feature_specs = {promo};
    s.feature_weight_values = {0.2};
    // This static value is what the forecast uses for promo when no known future rows are passed.
    s.static_future_covariates["a"]["promo"] = 1.0;
    return s;
}

MlpState linear(std::vector<std::vector<double>> weights, std::vector<double> biases) {
    // Input width comes from the first weight row and output width from the bias count.
    const std::uint64_t in = weights.front().size(), out = biases.size();
    return MlpState{in, out, {}, {DenseLayer{std::move(weights), std::move(biases)}}};
}

double number(const json::Value& row, std::string_view key) {
    // Reads a numeric field as a double; the key must exist.
    return row.find(key)->as_number().as_f64();
}

TEST(NeuralPanelComponents, AMultiplicativeFeatureScalesWithTheTrend) {
    const NeuralPanelForecaster state = state_with_promo();
    const json::Value report = state.components(1, nullptr);
    const json::Value& row = report.find("series")->find("a")->as_array().at(0);
    // value 1 x trend 2 x weight 0.2 = 0.4 scaled, 0.8 in target units; the median 2 + 0.4 maps to 14.8.
    EXPECT_DOUBLE_EQ(number(*row.find("feature_contributions")->find("multiplicative"), "promo"), 0.8);
    EXPECT_DOUBLE_EQ(number(row, "multiplicative_total"), 0.8);
    EXPECT_DOUBLE_EQ(number(row, "additive_total"), 0.0);
    EXPECT_DOUBLE_EQ(number(row, "trend"), 14.0);
    EXPECT_DOUBLE_EQ(number(row, "median_scaled"), 2.4);
    EXPECT_DOUBLE_EQ(number(row, "prediction"), 14.8);
    EXPECT_EQ(row.find("timestamp")->as_string(), "2024-01-02T00:00:00");
    EXPECT_EQ(row.find("horizon")->as_number().as_f64(), 1.0);
    // forecast_steps returns the same median prediction as the report.
    EXPECT_DOUBLE_EQ(forecast_steps(state, 1, nullptr).at("a").at(0).at(0), 14.8);
}

TEST(NeuralPanelComponents, NetworkPartsStopAfterNForecasts) {
    NeuralPanelForecaster state = state_with_promo();
    state.future_feature_specs.clear();
    // Zero weights make each output equal to its bias: ar is 0.25 and 0.75 scaled, 0.5 and 1.5 in
    // target units. The lagged net works the same way, giving 2 and 4.
    state.ar_net = linear({{0, 0}, {0, 0}}, {0.25, 0.75});
    state.target_tails["a"] = {0.0, 0.0};
    state.config.lagged_regressors["x"] = 1;
    state.covar_net = linear({{0}, {0}}, {1.0, 2.0});
    state.lagged_covariate_tails["a"]["x"] = {5.0};
    // A horizon of 3 exceeds n_forecasts 2, so the third step gets zero from both networks and
    // only the trend of 14.
    const json::Value report = state.components(3, nullptr);
    const json::Value::Array& rows = report.find("series")->find("a")->as_array();
    ASSERT_EQ(rows.size(), 3u);
    const double ar[] = {0.5, 1.5, 0.0}, lagged[] = {2.0, 4.0, 0.0};
    for (std::size_t h = 0; h < 3; ++h) {
        EXPECT_DOUBLE_EQ(number(rows[h], "ar_component"), ar[h]);
        EXPECT_DOUBLE_EQ(number(rows[h], "lagged_regressor_component"), lagged[h]);
        EXPECT_DOUBLE_EQ(number(rows[h], "prediction"), 14.0 + ar[h] + lagged[h]);
    }
}

TEST(NeuralPanelComponents, DescendingLevelsCollapseOntoTheFirst) {
    NeuralPanelForecaster state = state_with_promo();
    state.config.quantiles = {0.9, 0.5, 0.1};
    const json::Value report = state.components(1, nullptr);
    const json::Value& quantiles = *report.find("series")->find("a")->as_array().at(0).find("quantiles");
    // 0.9 lies 0.4 x 14.8 / 10 above the median; the running maximum carries it to the others.
    for (const json::Value& q : quantiles.as_array())
        EXPECT_DOUBLE_EQ(q.as_number().as_f64(), 14.8 + 0.4 * 14.8 / 10);
}

TEST(NeuralPanelComponents, MissingStateIsReportedInOrder) {
    NeuralPanelForecaster state = state_with_promo();
    // Each step adds or removes one piece to reach the next check: horizon, then the target tail
    // once ar_net exists, then the lagged tail once covar_net exists, then the timestamp tail.
    EXPECT_EQ(core_error_text([&] { state.components(0, nullptr); }),
              "invalid input: forecast horizon must be positive");
    state.ar_net = linear({{0, 0}}, {0.0});
    EXPECT_EQ(core_error_text([&] { state.components(1, nullptr); }),
              "invalid input: missing fitted target tail for series 'a'");
    // An empty tail passes the presence check.
    state.target_tails["a"] = {};
    state.covar_net = linear({{0}}, {0.0});
    EXPECT_EQ(core_error_text([&] { state.components(1, nullptr); }),
              "invalid input: missing fitted lagged covariate tail for series 'a'");
    EXPECT_EQ(core_error_text([&] { state.history_components_json(); }),
              "invalid input: missing fitted rows for series 'a'");
    state.last_rows.clear();
    EXPECT_EQ(core_error_text([&] { state.components(1, nullptr); }),
              "invalid input: missing fitted timestamp tail for series 'a'");
    // The fitted row carries no promo value and no static value remains, so the history pass
    // cannot value the regressor.
    state.static_future_covariates.clear();
    state.fitted_rows["a"] = {core::ForecastRow::make("a", core::Timestamp{kStart, 0}, {}, 1.0)};
    EXPECT_EQ(core_error_text([&] { state.history_components_json(); }),
              "invalid input: future regressor 'promo' requires known future covariates for prediction");
    // Without a scaler, all three calls report the model as unfitted ahead of every other check,
    // including the zero horizon given to quantiles_json.
    state.scaler.reset();
    for (const auto& call : {std::function<void()>([&] { state.components(1, nullptr); }),
                             std::function<void()>([&] { state.history_components_json(); }),
                             std::function<void()>([&] { state.quantiles_json(0); })})
        EXPECT_EQ(core_error_text(call), "invalid input: NeuralPanelForecaster must be fit before predict");
}

TEST(NeuralPanelComponents, HistoryRowsUseTheirOwnCovariatesAndLaggedTargets) {
    NeuralPanelForecaster state = state_with_promo();
    state.static_future_covariates.clear();
    // The network reads its two inputs with weights 1 and 10: ar = z[c-2] + 10 z[c-1] less the trend 2 each.
    state.ar_net = linear({{1.0, 10.0}}, {0.0});
    // Promo is 1, 0 and 1 on the three rows, so its part is 0.8, 0 and 0.8 in target units.
    std::vector<core::CovariateMap> promo{{{"promo", 1.0}}, {{"promo", 0.0}}, {{"promo", 1.0}}};
    const auto rows = testing::series("a", {12.0, 14.0, 16.0}, promo, kDay);
    state.fitted_rows["a"] = rows;
    const json::Value report = json::parse(state.history_components_json());
    const json::Value::Array& out = report.find("series")->find("a")->as_array();
    ASSERT_EQ(out.size(), 3u);
    // scaled targets (12, 14, 16) -> (1, 2, 3); ar at row 2 = (1 - 2) + 10 (2 - 2) = -1.
    const double ar[] = {0.0, 0.0, -2.0}, promo_part[] = {0.8, 0.0, 0.8};
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(number(out[c], "index"), static_cast<double>(c));
        EXPECT_DOUBLE_EQ(number(out[c], "ar_component"), ar[c]);
        EXPECT_DOUBLE_EQ(number(out[c], "multiplicative_total"), promo_part[c]);
        const double fitted = 14.0 + ar[c] + promo_part[c];
        EXPECT_NEAR(number(out[c], "fitted"), fitted, 1e-6); // the network runs in single precision
        // The residual is actual minus fitted, exactly.
        EXPECT_DOUBLE_EQ(number(out[c], "residual"), number(out[c], "actual") - number(out[c], "fitted"));
        EXPECT_EQ(out[c].find("series_id")->as_string(), "a");
    }
}

} // namespace
} // namespace zandrel::neural

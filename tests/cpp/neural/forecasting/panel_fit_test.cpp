#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "../support.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "neural/forecasting/panel_forecaster.h"
#include "panel_support.h"

namespace zandrel::neural {
namespace {

using testing::core_error_text;
using testing::cpu;
using testing::frame_of;
using testing::series;

constexpr double kPi = 3.141592653589793;

NeuralPanelConfig small_config() {
    NeuralPanelConfig config;
    config.n_lags = 2;
    config.n_forecasts = 1;
    config.n_changepoints = 2;
    config.epochs = 3;
    config.backend = cpu();
    return config;
}

// A window written out by hand: its targets, its feature rows (zeros past the last given) and each lagged
// regressor's values at its last history rows.
struct HandWindow {
    std::string series_id;
    std::vector<double> lag_targets;
    std::vector<double> future_targets;
    std::vector<std::vector<double>> feature_rows;
    std::map<std::string, std::vector<double>> lagged_covariates;
};

HandWindow window(const std::string& id, std::vector<double> future,
                  std::vector<std::vector<double>> features, std::vector<double> lags = {}) {
    return HandWindow{id, std::move(lags), std::move(future), std::move(features), {}};
}

// The hand-written windows laid out as the fit lays out its own, each on rows of its own.
NeuralPanelWindows laid_out(const NeuralPanelForecaster& state, const std::vector<HandWindow>& windows) {
    NeuralPanelWindows out = empty_windows(state.config, state.future_feature_specs.size());
    const std::size_t width = out.n_lags + out.n_forecasts;
    const std::size_t f = out.feature_count;
    const std::size_t l = out.lagged_lags.size();
    for (const HandWindow& w : windows) {
        EXPECT_EQ(w.lag_targets.size(), out.n_lags);
        EXPECT_EQ(w.future_targets.size(), out.n_forecasts);
        const std::size_t base = out.targets.size();
        out.series_ids.push_back(w.series_id);
        out.starts.push_back({out.series_ids.size() - 1, base});
        out.targets.insert(out.targets.end(), w.lag_targets.begin(), w.lag_targets.end());
        out.targets.insert(out.targets.end(), w.future_targets.begin(), w.future_targets.end());
        out.features.resize((base + width) * f, 0.0);
        for (std::size_t r = 0; r < w.feature_rows.size(); ++r)
            std::copy(w.feature_rows[r].begin(), w.feature_rows[r].end(),
                      out.features.begin() + (base + r) * f);
        out.lagged.resize((base + width) * l, 0.0);
        std::size_t k = 0;
        for (const auto& [name, lags] : state.config.lagged_regressors) {
            const std::vector<double>& values = w.lagged_covariates.at(name);
            EXPECT_EQ(values.size(), lags);
            for (std::size_t i = 0; i < values.size(); ++i)
                out.lagged[(base + out.n_lags - lags + i) * l + k] = values[i];
            ++k;
        }
    }
    return out;
}

FutureFeatureSpec regressor(const std::string& name, NeuralPanelComponentMode component,
                            NeuralPanelGlobalLocalMode mode) {
    FutureFeatureSpec spec;
    spec.kind = FutureFeatureKind::Regressor;
    spec.name = name;
    spec.component_mode = component;
    spec.global_local_mode = mode;
    return spec;
}

// A state whose scaler is the identity and whose trend is the constant `level`, with n_lags 0.
NeuralPanelForecaster coefficient_state(double level, std::vector<FutureFeatureSpec> specs) {
    NeuralPanelForecaster state;
    state.config.n_lags = 0;
    state.config.n_forecasts = 1;
    state.scaler = StandardScaler{0.0, 1.0};
    state.trend.global_trend_coefficients = {level};
    state.future_feature_specs = std::move(specs);
    return state;
}

TEST(NeuralPanelCoefficients, UncorrelatedGlobalWeightsAreRidgeRatiosOverTheDetrendedTargets) {
    using Mode = NeuralPanelComponentMode;
    auto state =
        coefficient_state(2.0, {regressor("x", Mode::Additive, NeuralPanelGlobalLocalMode::Global),
                                regressor("m", Mode::Multiplicative, NeuralPanelGlobalLocalMode::Global),
                                regressor("zero", Mode::Additive, NeuralPanelGlobalLocalMode::Global)});
    // Rows (x, m, zero) and targets; the trend is 2 everywhere, so y - T is 1, 3 and -2. m enters as m * T:
    // 2, 1, 4, whose products with x (1, 2, -1) add up to 0, so the joint solve is the ratio of each.
    const NeuralPanelWindows windows =
        laid_out(state, {window("a", {3.0}, {{1.0, 1.0, 0.0}}), window("a", {5.0}, {{2.0, 0.5, 0.0}}),
                         window("b", {0.0}, {{-1.0, 2.0, 0.0}})});
    const FeatureWeights w = fit_feature_weights(windows, state);
    // x: sum (y - T) x = 1 + 6 + 2 = 9, sum x^2 = 6. m * T: sums 2 + 3 - 8 = -3 and 4 + 1 + 16 = 21.
    EXPECT_EQ(w.by_name.at("x"), 9.0 / (6.0 + 1e-6));
    EXPECT_EQ(w.by_name.at("m"), -3.0 / (21.0 + 1e-6));
    EXPECT_EQ(w.by_name.count("zero"), 0u);
    EXPECT_EQ(w.values, (std::vector<double>{w.by_name.at("x"), w.by_name.at("m"), 0.0}));
    // Nothing is local: both local fields stay empty.
    const LocalFeatureWeights local = fit_local_feature_weights(windows, state, w.by_name);
    EXPECT_TRUE(local.by_name.empty());
    EXPECT_TRUE(local.values.empty());
}

TEST(NeuralPanelCoefficients, CorrelatedGlobalWeightsShareWhatTheyExplain) {
    using Mode = NeuralPanelComponentMode;
    using Scope = NeuralPanelGlobalLocalMode;
    // x and its copy c: (X'X + 1e-6 I) w = X'(y - T) with X'X = a [[1, 1], [1, 1]] gives each
    // b / (2a + 1e-6), half of what one of them alone takes. Fitted apart, each took all of it and the
    // forecast doubled.
    auto state = coefficient_state(0.0, {regressor("x", Mode::Additive, Scope::Global),
                                         regressor("c", Mode::Additive, Scope::Global)});
    const NeuralPanelWindows windows =
        laid_out(state, {window("a", {2.0}, {{1.0, 1.0}}), window("a", {-1.0}, {{3.0, 3.0}})});
    const double a = 10.0, b = 2.0 - 3.0;
    const FeatureWeights copies = fit_feature_weights(windows, state);
    // Only the ridge tells the copies apart (condition about 2e7): the split is good to 1e-9, the sum to
    // rounding.
    EXPECT_NEAR(copies.by_name.at("x"), b / (2 * a + 1e-6), 1e-9);
    EXPECT_NEAR(copies.by_name.at("c"), b / (2 * a + 1e-6), 1e-9);
    EXPECT_NEAR(copies.by_name.at("x") + copies.by_name.at("c"), 2 * b / (2 * a + 1e-6), 1e-15);

    // Three features against a hand solve: rows (1, 0, 1), (0, 1, 1), (1, 1, 0), (1, 1, 1), targets 1, 2, 3
    // and 3. X'X = [[3, 2, 2], [2, 3, 2], [2, 2, 3]], X'y = [7, 8, 6]; without the ridge w = [1, 2, 0].
    auto three = coefficient_state(0.0, {regressor("p", Mode::Additive, Scope::Global),
                                         regressor("q", Mode::Additive, Scope::Global),
                                         regressor("r", Mode::Additive, Scope::Global)});
    const NeuralPanelWindows rows =
        laid_out(three, {window("a", {1.0}, {{1.0, 0.0, 1.0}}), window("a", {2.0}, {{0.0, 1.0, 1.0}}),
                         window("b", {3.0}, {{1.0, 1.0, 0.0}}), window("b", {3.0}, {{1.0, 1.0, 1.0}})});
    const FeatureWeights w = fit_feature_weights(rows, three);
    // The ridge moves the answer by about 1e-6 times the inverse's entries (I - 2/7 everywhere).
    EXPECT_NEAR(w.by_name.at("p"), 1.0, 1e-5);
    EXPECT_NEAR(w.by_name.at("q"), 2.0, 1e-5);
    EXPECT_NEAR(w.by_name.at("r"), 0.0, 1e-5);
    EXPECT_EQ(w.values, (std::vector<double>{w.by_name.at("p"), w.by_name.at("q"), w.by_name.at("r")}));
}

TEST(NeuralPanelCoefficients, LocalWeightsFitWhatTheGlobalOnesLeave) {
    using Mode = NeuralPanelComponentMode;
    auto state = coefficient_state(0.0, {regressor("x", Mode::Additive, NeuralPanelGlobalLocalMode::Local),
                                         regressor("g", Mode::Additive, NeuralPanelGlobalLocalMode::Global)});
    const NeuralPanelWindows windows =
        laid_out(state, {window("a", {4.0}, {{1.0, 1.0}}), window("a", {6.0}, {{2.0, 0.0}}),
                         window("b", {1.0}, {{0.0, 1.0}})});
    const std::map<std::string, double> global = {{"x", 0.5}}; // g has no global weight
    // Series a: residuals 4 - 0.5 = 3.5 and 6 - 1 = 5; X'X = [[5, 1], [1, 1]] and X'r = [13.5, 3.5], solved
    // with ridge l = local_l2 + 1e-6 on the diagonal (by Cramer's rule here).
    auto series_a = [](double l) {
        const double det = (5.0 + l) * (1.0 + l) - 1.0;
        return std::pair{((1.0 + l) * 13.5 - 3.5) / det, ((5.0 + l) * 3.5 - 13.5) / det};
    };
    const LocalFeatureWeights local = fit_local_feature_weights(windows, state, global);
    EXPECT_NEAR(local.by_name.at("a").at("x"), series_a(1e-6).first, 1e-12);
    EXPECT_NEAR(local.by_name.at("a").at("g"), series_a(1e-6).second, 1e-12);
    EXPECT_NEAR(local.by_name.at("a").at("x"), 2.5, 1e-5); // the exact fit 2.5 x + 1 g of both residuals
    EXPECT_EQ(local.values.at("a"),
              (std::vector<double>{local.by_name.at("a").at("x"), local.by_name.at("a").at("g")}));
    // Series b never sees x: with local_l2 0 it gets no entry for it, and 0.0 by position; g alone keeps the
    // plain ratio.
    EXPECT_EQ(local.by_name.at("b").count("x"), 0u);
    EXPECT_EQ(local.by_name.at("b").at("g"), 1.0 / (1.0 + 1e-6));
    EXPECT_EQ(local.values.at("b"), (std::vector<double>{0.0, local.by_name.at("b").at("g")}));
    // A ridge penalty joins the diagonal and gives the empty feature an entry of 0.
    state.config.local_l2 = 0.5;
    const LocalFeatureWeights ridge = fit_local_feature_weights(windows, state, global);
    EXPECT_NEAR(ridge.by_name.at("a").at("x"), series_a(0.5 + 1e-6).first, 1e-12);
    EXPECT_NEAR(ridge.by_name.at("a").at("g"), series_a(0.5 + 1e-6).second, 1e-12);
    EXPECT_EQ(ridge.by_name.at("b").at("x"), 0.0);
    EXPECT_EQ(ridge.by_name.at("b").at("g"), 1.0 / (1.0 + 0.5 + 1e-6));
}

TEST(NeuralPanelCoefficients, SeededWeightsFollowTheSeed) {
    NeuralPanelConfig config;
    config.n_lags = 2;
    config.seed = 0;
    config.lagged_regressors = {{"b", 1}, {"a", 2}};
    config.future_regressors = {{"z", NeuralPanelComponentMode::Additive}};
    const SeededWeights w = seeded_weights(config);
    EXPECT_EQ(w.ar_weights, (std::vector<double>{0.01 * std::sin(0.013) / 2, 0.01 * std::sin(0.026) / 2}));
    EXPECT_EQ(w.covariate_weights.at("a"), 0.01 * std::sin(0.019));
    EXPECT_EQ(w.covariate_weights.at("b"), 0.01 * std::sin(2.0 * 0.019));
    EXPECT_EQ(w.future_regressor_weights.at("z"), 0.01 * std::sin(0.023));
    config.seed = 4;
    config.n_lags = 0;
    const SeededWeights other = seeded_weights(config);
    EXPECT_TRUE(other.ar_weights.empty());
    EXPECT_EQ(other.covariate_weights.at("b"), 0.01 * std::sin((5.0 * 2.0) * 0.019));
}

TEST(NeuralPanelResiduals, OffsetsInterpolateTheResidualQuantiles) {
    const std::vector<double> order = build_quantile_output_order(std::vector<double>{0.1, 0.5, 0.9});
    EXPECT_EQ(order, (std::vector<double>{0.5, 0.1, 0.9}));
    // pos 0.4 lies between -2 and -1: 0.4 * -1 + 0.6 * -2 = -1.6; the median is 0.
    const auto offsets = residual_quantile_offsets({2, -1, 0, -2, 1}, order);
    ASSERT_EQ(offsets.size(), 3u);
    EXPECT_EQ(offsets[0], 0.0);
    EXPECT_NEAR(offsets[1], -1.6, 1e-15);
    EXPECT_NEAR(offsets[2], 1.6, 1e-15);
    // A lower level above the median is capped at 0; non-finite residuals are dropped; none left gives zeros.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto capped = residual_quantile_offsets({0, 0, 0, 5, nan}, std::vector<double>{0.5, 0.4, 0.9});
    ASSERT_EQ(capped.size(), 3u);
    EXPECT_EQ(capped[1], 0.0);
    EXPECT_NEAR(capped[2], 0.7 * 5.0, 1e-12); // pos 2.7 between 0 and 5, median 0
    EXPECT_EQ(residual_quantile_offsets({nan, INFINITY}, order), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(residual_quantile_offsets({3.0}, order), (std::vector<double>{0, 0, 0}));
}

TEST(NeuralPanelSamples, NewerSampleWeightRunsAcrossSeriesAndSlotsHoldOffsets) {
    NeuralPanelForecaster state;
    state.config.n_lags = 1;
    state.config.n_forecasts = 2;
    state.config.quantiles = {0.1, 0.5, 0.9};
    state.config.newer_sample_weight = true;
    state.scaler = StandardScaler{1.0, 2.0};
    state.trend.global_trend_coefficients = {0.25};
    std::vector<HandWindow> hand;
    for (int j = 0; j < 5; ++j)
        hand.push_back(window(j < 2 ? "a" : "b", {3.0, 5.0}, {}, {7.0}));
    const NeuralPanelWindows windows = laid_out(state, hand);
    const auto samples = build_ar_samples(windows, state);
    ASSERT_EQ(samples.size(), 5u);
    const double expected[] = {1.0, 0.5 + 0.5 * std::cos(kPi / 4), 0.5, 0.5 - 0.5 * std::cos(kPi / 4), 0.0};
    for (int j = 0; j < 5; ++j)
        EXPECT_NEAR(samples[j].weight, expected[j], 1e-15) << j;
    EXPECT_NEAR(samples[1].weight, 0.8536, 1e-4);
    // (7 - 1) / 2 - 0.25; targets at slots 0 and 3 of six: (3 - 1) / 2 - 0.25 and (5 - 1) / 2 - 0.25.
    EXPECT_EQ(samples[0].inputs, std::vector<double>{2.75});
    EXPECT_EQ(samples[0].targets, (std::vector<double>{0.75, 0, 0, 1.75, 0, 0}));
    // Without the flag every weight is 1.
    state.config.newer_sample_weight = false;
    for (const auto& s : build_ar_samples(windows, state))
        EXPECT_EQ(s.weight, 1.0);
}

TEST(NeuralPanelSamples, CovariateTargetsSubtractTheAutoregressiveOutput) {
    NeuralPanelForecaster state;
    state.config.n_lags = 1;
    state.config.n_forecasts = 2;
    state.config.quantiles = {0.5};
    state.config.lagged_regressors = {{"x", 1}};
    state.scaler = StandardScaler{0.0, 1.0};
    state.trend.global_trend_coefficients = {0.0};
    // ar_net: output k = (k + 1) * input + 0.5.
    state.ar_net = MlpState{1, 2, {}, {DenseLayer{{{1.0}, {2.0}}, {0.5, 0.5}}}};
    HandWindow w = window("a", {10.0, 20.0}, {}, {3.0});
    w.lagged_covariates["x"] = {9.0};
    const auto samples = build_covariate_samples(laid_out(state, {w}), state);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].inputs, std::vector<double>{9.0});
    EXPECT_EQ(samples[0].targets, (std::vector<double>{10.0 - 3.5, 20.0 - 6.5}));
}

TEST(NeuralPanelSamples, TargetsLeaveOutTheWeightedFeaturesTheForecastAdds) {
    using Mode = NeuralPanelComponentMode;
    using Scope = NeuralPanelGlobalLocalMode;
    NeuralPanelForecaster state;
    state.config.n_lags = 1;
    state.config.n_forecasts = 2;
    state.config.quantiles = {0.5, 0.9};
    state.config.lagged_regressors = {{"z", 1}};
    state.scaler = StandardScaler{1.0, 2.0};
    state.trend.global_trend_coefficients = {0.5};
    state.future_feature_specs = {regressor("x", Mode::Additive, Scope::Global),
                                  regressor("m", Mode::Multiplicative, Scope::Glocal),
                                  regressor("l", Mode::Additive, Scope::Local)};
    // Global weights by position (x 2, m 3); the local list is short, so l's local weight comes by name.
    state.feature_weight_values = {2.0, 3.0};
    state.feature_weights = {{"l", 100.0}};
    state.local_feature_weight_values = {{"a", {0.0, 0.5}}};
    state.local_feature_weights = {{"a", {{"l", -1.0}}}};
    // Feature rows are given up to position 1 (offset 0); offset 1 at position 2 has zeros.
    HandWindow w = window("a", {3.0, 5.0}, {{9.0, 9.0, 9.0}, {1.0, 2.0, 4.0}}, {7.0});
    w.lagged_covariates["z"] = {4.0};
    const NeuralPanelWindows windows = laid_out(state, {w});

    // Offset 0: y = (3 - 1) / 2 = 1, T = 0.5, A = 2 * 1 - 1 * 4 = -2, M = (3 + 0.5) * 2 = 7, A + M T = 1.5:
    // 1 - 1.5 - 0.5 = -1. Offset 1: y = 2, no features: 2 - 0.5 = 1.5. Slots 0 and 2 of four.
    const auto ar = build_ar_samples(windows, state);
    ASSERT_EQ(ar.size(), 1u);
    EXPECT_EQ(ar[0].inputs,
              std::vector<double>{2.5}); // (7 - 1) / 2 - 0.5: the inputs keep only the trend out
    EXPECT_EQ(ar[0].targets, (std::vector<double>{-1.0, 0.0, 1.5, 0.0}));

    // ar_net: slot 0 = input + 0.5 = 3, slot 2 = 2 * input + 0.25 = 5.25; the covariate targets leave them
    // out.
    state.ar_net = MlpState{1, 4, {}, {DenseLayer{{{1.0}, {0.0}, {2.0}, {0.0}}, {0.5, 0.0, 0.25, 0.0}}}};
    const auto covariate = build_covariate_samples(windows, state);
    ASSERT_EQ(covariate.size(), 1u);
    EXPECT_EQ(covariate[0].inputs, std::vector<double>{4.0});
    EXPECT_EQ(covariate[0].targets, (std::vector<double>{-4.0, 0.0, -3.75, 0.0}));
    // Without a covariate network the in-sample residuals are exactly what that network was asked to learn.
    EXPECT_EQ(in_sample_residuals(windows, state), (std::vector<double>{-4.0, -3.75}));
}

TEST(NeuralPanelNetworks, CpuForwardPadsRectifiesAndBoundsEveryLayer) {
    // Hidden unit 0 gets -1 (rectified to 0), unit 1 gets 3 + 1 = 4; the output layer is linear.
    const MlpState net{
        3,
        1,
        {2},
        {DenseLayer{{{1.0, -1.0, 0.0}, {1.0, 1.0, 5.0}}, {0.0, 1.0}}, DenseLayer{{{10.0, -2.0}}, {0.5}}}};
    EXPECT_EQ(mlp_forward_cpu(net, std::vector<double>{1.0, 2.0}), std::vector<double>{0.5 - 8.0});
    // More biases than rows: units follow the shorter list; a network without layers returns the padded
    // input.
    const MlpState ragged{1, 1, {}, {DenseLayer{{{2.0}}, {1.0, 7.0}}}};
    EXPECT_EQ(mlp_forward_cpu(ragged, std::vector<double>{3.0}), std::vector<double>{7.0});
    EXPECT_EQ(mlp_forward_cpu(MlpState{3, 3, {}, {}}, std::vector<double>{1.0}),
              (std::vector<double>{1, 0, 0}));
}

// ---- the whole fit

core::ForecastFrame three_series_frame() {
    std::vector<double> a, b;
    for (int i = 0; i < 12; ++i) {
        a.push_back(10.0 + i + std::sin(i));
        b.push_back(20.0 - 0.5 * i + std::cos(i));
    }
    return frame_of({series("a", a), series("b", b)});
}

TEST(NeuralPanelFit, RecordsTheFrameAndItsCutoff) {
    auto config = small_config();
    config.future_regressors = {{"x", NeuralPanelComponentMode::Additive}};
    config.lagged_regressors = {{"z", 2}};
    std::vector<core::CovariateMap> a_cov, b_cov;
    for (int i = 0; i < 6; ++i) {
        a_cov.push_back({{"x", 3.0}, {"z", 1.0 + i}});
        b_cov.push_back({{"x", i == 4 ? 3.1 : 3.0}, {"z", 1.0 + i}});
    }
    b_cov.back().erase("z"); // the last row lacks it: a 0.0 in the lag tail
    auto a_rows = series("a", {1, 3, 2, 5, 4, 6}, a_cov);
    auto b_rows = series("b", {1, 2, 3, 4, 5, 6}, b_cov);
    // A later timestamp with a fraction of a second in series a.
    a_rows.back().timestamp = core::Timestamp{1709382600, 250000000};
    core::ForecastFrame frame;
    frame.rows = a_rows;
    frame.rows.insert(frame.rows.end(), b_rows.begin(), b_rows.end());
    frame.frequency = core::Frequency::Hourly;

    auto forecaster = NeuralPanelForecaster::create(config);
    forecaster.fit(frame);
    EXPECT_EQ(forecaster.train_cutoff, "2024-03-02 12:30:00.250");
    EXPECT_EQ(forecaster.series_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(forecaster.trend.series_lengths, (std::map<std::string, std::uint64_t>{{"a", 6}, {"b", 6}}));
    EXPECT_EQ(forecaster.static_future_covariates,
              (std::map<std::string, core::CovariateMap>{{"a", {{"x", 3.0}}}}));
    EXPECT_EQ(forecaster.lagged_covariate_tails.at("b").at("z"), (std::vector<double>{5.0, 0.0}));
    EXPECT_EQ(forecaster.lagged_covariate_tails.at("a").at("z"), (std::vector<double>{5.0, 6.0}));
    EXPECT_EQ(forecaster.last_rows.at("b").target, 6.0);
    EXPECT_EQ(forecaster.fitted_rows.at("a").size(), 6u);
    EXPECT_EQ(forecaster.frequency, core::Frequency::Hourly);
    // The scaler of all twelve targets: mean 3.5, population deviation sqrt(35 / 12).
    ASSERT_TRUE(forecaster.scaler);
    EXPECT_DOUBLE_EQ(forecaster.scaler->mean, 3.5);
    EXPECT_DOUBLE_EQ(forecaster.scaler->scale, std::sqrt(35.0 / 12.0));
    const auto& tail = forecaster.target_tails.at("a");
    EXPECT_EQ(tail,
              (std::vector<double>{forecaster.scaler->transform(4.0), forecaster.scaler->transform(6.0)}));
    EXPECT_EQ(forecaster.feature_schema, std::vector<std::string>{"x"});
    EXPECT_EQ(forecaster.trend.trend_changepoints.size(), 2u);
    EXPECT_EQ(forecaster.trend.global_level, forecaster.trend.global_trend_coefficients[0]);
    EXPECT_EQ(forecaster.quantile_output_order, std::vector<double>{0.5});
    EXPECT_EQ(forecaster.quantile_residual_diffs, std::vector<double>{0.0});
    ASSERT_TRUE(forecaster.ar_net && forecaster.covar_net);
    EXPECT_EQ(forecaster.ar_net->input_width, 2u);
    EXPECT_EQ(forecaster.covar_net->input_width, 2u);
    EXPECT_EQ(forecaster.future_regressor_weights.at("x"), 0.01 * std::sin(0.023));
}

TEST(NeuralPanelFit, NetworksFollowTheirSeeds) {
    auto config = small_config();
    config.ar_layers = {3};
    config.seed = 5;
    auto forecaster = NeuralPanelForecaster::create(config);
    forecaster.fit(three_series_frame());
    // Trained from the initialisation seeded with seed xor 0xA71: the same call here gives the same network.
    NeuralPanelForecaster probe = forecaster;
    const NeuralPanelWindows windows = prepare_training_data(three_series_frame(), config).windows;
    const MlpState again = train_mlp(2, 1, config.ar_layers, build_ar_samples(windows, probe),
                                     forecaster.config, 5 ^ 0xA71, cpu());
    EXPECT_EQ(*forecaster.ar_net, again);
    EXPECT_FALSE(forecaster.covar_net);
    // n_lags 0: no autoregressive network at all.
    config.n_lags = 0;
    auto none = NeuralPanelForecaster::create(config);
    none.fit(three_series_frame());
    EXPECT_FALSE(none.ar_net);
    EXPECT_TRUE(none.ar_weights.empty());
}

TEST(NeuralPanelFit, ResidualOffsetsComeFromTheFittedModel) {
    auto config = small_config();
    config.quantiles = {0.1, 0.9};
    config.weekly_fourier_order = 1;
    auto forecaster = NeuralPanelForecaster::create(config);
    forecaster.fit(three_series_frame());
    ASSERT_EQ(forecaster.quantile_output_order, (std::vector<double>{0.5, 0.1, 0.9}));
    // Recomputed here from the stored fields and the windows.
    const auto windows = prepare_training_data(three_series_frame(), forecaster.config).windows;
    std::vector<double> residuals;
    for (std::size_t k = 0; k < windows.size(); ++k) {
        const NeuralPanelWindow w = windows[k];
        std::vector<double> in;
        for (std::size_t i = 0; i < 2; ++i)
            in.push_back(forecaster.scaler->transform(w.lag_targets()[i]) -
                         forecaster.trend_at(w.series_id(), i));
        const double a = mlp_forward_cpu(*forecaster.ar_net, in)[0];
        const double t = forecaster.trend_at(w.series_id(), 2);
        double features = 0.0;
        for (std::size_t j = 0; j < 2; ++j)
            features += forecaster.feature_weight_values[j] * w.feature_row(2)[j];
        residuals.push_back(forecaster.scaler->transform(w.future_targets()[0]) -
                            (((features + 0.0 * t) + a) + 0.0 + t));
    }
    EXPECT_EQ(in_sample_residuals(windows, forecaster), residuals);
    EXPECT_EQ(forecaster.quantile_residual_diffs,
              residual_quantile_offsets(residuals, forecaster.quantile_output_order));
    EXPECT_LE(forecaster.quantile_residual_diffs[1], 0.0);
    EXPECT_GE(forecaster.quantile_residual_diffs[2], 0.0);
}

TEST(NeuralPanelFit, RefittingKeepsOnlyTheNewSeries) {
    auto config = small_config();
    config.trend_mode = NeuralPanelGlobalLocalMode::Local;
    config.weekly_fourier_order = 1;
    config.seasonality_global_local = NeuralPanelGlobalLocalMode::Glocal;
    config.future_regressors = {{"x", NeuralPanelComponentMode::Additive}};
    std::vector<core::CovariateMap> x(8, {{"x", 1.0}});
    auto forecaster = NeuralPanelForecaster::create(config);
    forecaster.fit(
        frame_of({series("a", {1, 5, 2, 6, 3, 7, 4, 8}, x), series("b", {9, 7, 8, 6, 7, 5, 6, 4}, x)}));
    EXPECT_EQ(forecaster.local_feature_weights.size(), 2u);
    forecaster.fit(frame_of({series("c", {3, 1, 4, 1, 5, 9, 2, 6}, x)}));
    const std::string text = forecaster.to_json();
    EXPECT_EQ(text.find("\"a\""), std::string::npos);
    EXPECT_EQ(text.find("\"b\""), std::string::npos);
    EXPECT_EQ(forecaster.series_ids, std::vector<std::string>{"c"});
    EXPECT_EQ(forecaster.local_feature_weights.size(), 1u);
    EXPECT_EQ(forecaster.target_tails.size(), 1u);
    EXPECT_EQ(forecaster.trend.local_levels.size(), 1u);
    EXPECT_EQ(forecaster.static_future_covariates.count("c"), 1u);
}

TEST(NeuralPanelFit, SharedCovariatesFitAsIfEveryRowCarriedThem) {
    using Mode = NeuralPanelComponentMode;
    auto config = small_config();
    config.future_regressors = {{"x", Mode::Additive}, {"y", Mode::Multiplicative}};
    config.lagged_regressors = {{"x", 1}, {"y", 2}};
    config.regressor_global_local = NeuralPanelGlobalLocalMode::Glocal;
    config.local_l2 = 0.5;
    std::vector<core::CovariateMap> a_cov, b_cov;
    for (int i = 0; i < 8; ++i) {
        a_cov.push_back({{"x", 1.0 + i % 3}, {"y", 9.0}});
        b_cov.push_back({{"x", 0.5 * i}, {"y", 1.0 + i % 2}, {"z", 4.0}});
    }
    const core::ForecastFrame frame = frame_of(
        {series("a", {1, 5, 2, 6, 3, 7, 4, 8}, a_cov), series("b", {9, 7, 8, 6, 7, 5, 6, 4}, b_cov)});
    // Series a's shared x and y hide its own; b shares only y.
    const SeriesCovariates shared = {{"a", {{"x", 2.0}, {"y", 0.5}}}, {"b", {{"y", 1.5}}}};
    std::vector<core::ForecastRow> rows = frame.rows;
    for (core::ForecastRow& row : rows)
        for (const auto& [name, value] : shared.at(row.series_id))
            row.covariates[name] = value;

    auto wide = NeuralPanelForecaster::create(config);
    wide.fit(frame_of({rows}));
    auto lean = NeuralPanelForecaster::create(config);
    lean.fit(frame, shared);
    EXPECT_EQ(lean.metadata_json(), wide.metadata_json());
    EXPECT_EQ(lean.history_components_json(), wide.history_components_json());
    EXPECT_EQ(lean.lagged_covariate_tails, wide.lagged_covariate_tails);
    EXPECT_EQ(lean.lagged_covariate_tails.at("a").at("y"), (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(lean.static_future_covariates.at("a"), (core::CovariateMap{{"x", 2.0}, {"y", 0.5}}));
    // b's x changes from row to row: its forecasts need known values, the same for both.
    KnownFutureCovariates known;
    for (std::int64_t h = 0; h < 3; ++h)
        known[{"b", core::Timestamp{1704067200 + (8 + h) * 3600, 0}}] = {{"x", 1.0 + h}};
    EXPECT_EQ(forecast_steps(lean, 3, &known), forecast_steps(wide, 3, &known));
    EXPECT_EQ(lean.components_json(3, &known), wide.components_json(3, &known));
    // The fitted rows stay as the frame gave them; the shared covariates are kept once per series.
    EXPECT_EQ(lean.fitted_rows.at("a").front().covariates, frame.rows.front().covariates);
    EXPECT_EQ(lean.last_rows.at("b").covariates, frame.rows.back().covariates);
    EXPECT_EQ(lean.series_covariates, shared);
    EXPECT_TRUE(wide.series_covariates.empty());
}

TEST(NeuralPanelFit, AFailedFitLeavesTheForecasterAsItWas) {
    auto forecaster = NeuralPanelForecaster::create(small_config());
    const std::string unfitted = forecaster.to_json();
    // A non-finite target: the frame is built by hand, as a frame read from JSON may be.
    core::ForecastFrame bad = three_series_frame();
    bad.rows[3].target = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(core_error_text([&] { forecaster.fit(bad); }),
              "invalid input: invalid argument: scaler values must be finite");
    EXPECT_EQ(forecaster.to_json(), unfitted);
    EXPECT_FALSE(forecaster.scaler);

    forecaster.fit(three_series_frame());
    const std::string fitted = forecaster.to_json();
    EXPECT_EQ(
        core_error_text([&] {
            forecaster.fit(frame_of({series("c", {1, 2})}));
        }),
        "invalid input: invalid argument: series 'c' needs at least 3 rows for n_lags=2 and n_forecasts=1");
    EXPECT_EQ(forecaster.to_json(), fitted);

    // A stop late in the fit (after the trend, here at the fourth interruption point) changes nothing either.
    struct Stop : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    static int calls = 0;
    for (const int stop_at : {3, 5, 7}) {
        calls = 0;
        static int limit = 0;
        limit = stop_at;
        g_interrupt_check = [] {
            if (++calls == limit) throw Stop("stop");
        };
        EXPECT_THROW(forecaster.fit(frame_of({series("c", {5, 1, 4, 2, 3, 9})})), Stop);
        g_interrupt_check = nullptr;
        EXPECT_EQ(forecaster.to_json(), fitted) << stop_at;
    }
}

TEST(NeuralPanelFit, RefusesAStoredEmptyQuantileList) {
    auto forecaster = NeuralPanelForecaster::create(small_config());
    forecaster.config.quantiles.clear(); // only a state read from JSON can hold this
    const std::string before = forecaster.to_json();
    EXPECT_EQ(core_error_text([&] { forecaster.fit(three_series_frame()); }),
              "invalid input: invalid argument: quantiles must not be empty");
    EXPECT_EQ(forecaster.to_json(), before);
    // A configuration error still comes first.
    forecaster.config.epochs = 0;
    EXPECT_EQ(core_error_text([&] { forecaster.fit(three_series_frame()); }),
              "invalid input: invalid argument: epochs must be positive");
}

} // namespace
} // namespace zandrel::neural

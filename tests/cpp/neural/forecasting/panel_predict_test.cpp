/*
 * Checks the neural panel forecaster's prediction path in two ways. Small hand-built states drive
 * forecast_steps and predict with exact expected numbers: daily_state, plus a one-layer network
 * from linear. Each expected number is traced through the scaler, trend, lag network, future
 * features and quantile offsets that a step adds together. Failure cases compare the CoreError
 * text that core_error_text captures. The end-to-end tests fit a synthetic three-series daily
 * panel with a weekly wave and check the recovered trend. They compare every forecast against
 * independent_forecast, which re-evaluates the saved JSON state by itself, and require identical
 * text and means after fitting under one or eight TBB workers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <tbb/task_arena.h>

#include "../support.h"
#include "core/error.h"
#include "neural/forecasting/panel_forecaster.h"
#include "panel_support.h"
#include "json/value.h"

namespace zandrel::neural {
namespace {

using testing::core_error_text;
using testing::cpu;
using testing::frame_of;
using testing::series;

// Timestamps are whole epoch seconds, so one daily step adds this many seconds; kStart also
// anchors the weekday arithmetic in independent_forecast.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kStart = 1704067200; // 2024-01-01 00:00:00, a Monday

// A fitted-looking daily state of series a, last row at 2024-01-01: scaler (10, 2), no trend, no networks.
NeuralPanelForecaster daily_state() {
    // With no trend, features or network every component sums to zero in normalized units, so each
    // median is the scaler mean 10; any added normalized term c shows up as c * 2 + 10.
    NeuralPanelForecaster s;
    s.config.n_lags = 2;
    s.config.n_forecasts = 2;
    s.config.quantiles = {0.5};
    s.config.backend = cpu();
    s.scaler = StandardScaler{10.0, 2.0};
    s.frequency = core::Frequency::Daily;
    s.series_ids = {"a"};
    // Steps are dated from this row: horizon h lies h daily steps after its timestamp, as the
    // predict checks in the first test confirm.
    s.last_rows["a"] = core::ForecastRow::make("a", core::Timestamp{kStart, 0}, {}, 0.0);
    return s;
}

// A network of one linear layer: output r = bias r + sum weights[r][c] * input c.
MlpState linear(std::vector<std::vector<double>> weights, std::vector<double> biases) {
    // The input width is read from the first weight row, so weights must hold at least one row;
    // the output width is the bias count, and the third member is left empty.
    const std::uint64_t in = weights.front().size(), out = biases.size();
    return MlpState{in, out, {}, {DenseLayer{std::move(weights), std::move(biases)}}};
}

// Collects column 0 of each step's quantile vector for one series; steps.at throws if the id is
// absent. With daily_state's single quantile 0.5, column 0 is the median.
std::vector<double> medians(const NeuralPanelSteps& steps, const std::string& id) {
    std::vector<double> out;
    for (const auto& step : steps.at(id))
        out.push_back(step.at(0));
    return out;
}

TEST(NeuralPanelPredict, StepsBeyondNForecastsReuseTheLastNetworkTerm) {
    auto state = daily_state();
    // Without a network every step of the plain state stays at the scaler mean.
    EXPECT_EQ(medians(forecast_steps(state, 3, nullptr), "a"), (std::vector<double>{10, 10, 10}));
    // Zero weights make the output independent of the tail: normalized 0.25 for step 1 and 0.75
    // for step 2, so the medians are 0.25 * 2 + 10 = 10.5 and 0.75 * 2 + 10 = 11.5.
    state.ar_net = linear({{0, 0}, {0, 0}}, {0.25, 0.75});
    state.target_tails["a"] = {0.0, 0.0};
    // A second series without a stored tail gets no network term.
    state.series_ids.push_back("b");
    state.last_rows["b"] = core::ForecastRow::make("b", core::Timestamp{kStart + kDay, 0}, {}, 0.0);
    // Four steps with n_forecasts 2: steps 3 and 4 reuse the step-2 output and give 11.5 again.
    const NeuralPanelSteps steps = forecast_steps(state, 4, nullptr);
    EXPECT_EQ(medians(steps, "a"), (std::vector<double>{10.5, 11.5, 11.5, 11.5}));
    EXPECT_EQ(medians(steps, "b"), (std::vector<double>{10, 10, 10, 10}));
    // Zero steps give an empty list rather than an error, unlike predict(0) in the failure test.
    EXPECT_TRUE(forecast_steps(state, 0, nullptr).at("a").empty());

    // Two series times two steps gives four predictions, ordered by series and then horizon; entry
    // 3 is b at horizon 2, three days after a's last row because b's last row is a day later.
    const core::ForecastResult result = state.predict(2);
    ASSERT_EQ(result.predictions().size(), 4u);
    const core::ForecastPrediction& first = result.predictions()[0];
    EXPECT_EQ(first.series_id, "a");
    EXPECT_EQ(first.horizon, 1u);
    EXPECT_EQ(first.model, "neural_panel");
    EXPECT_EQ(first.timestamp, (core::Timestamp{kStart + kDay, 0}));
    // The mean is the single median value, 10.5.
    EXPECT_EQ(first.mean, 10.5);
    EXPECT_EQ(result.predictions()[3].timestamp, (core::Timestamp{kStart + 3 * kDay, 0}));
}

TEST(NeuralPanelPredict, TrendAtTheStepAndLagsAtTheirStoredIndexPlusOne) {
    auto state = daily_state();
    // With one forecast slot every step reuses the same network output, so only the trend term
    // changes between steps.
    state.config.n_forecasts = 1;
    state.trend.global_trend_coefficients = {1.0, 2.0};
    state.trend.series_lengths["a"] = 5; // trend(t) = 1 + 2 t / 4
    // Output = 1 * lag1 + 10 * lag2, so the tail {3, 5} gives 1.5 + 10 * 3 = 31.5.
    state.ar_net = linear({{1.0, 10.0}}, {0.0});
    state.target_tails["a"] = {3.0, 5.0};
    // Inputs 3 - trend(1) = 1.5 and 5 - trend(2) = 3: the network adds 31.5; step h adds trend(h) = 1 + h
    // / 2.
    EXPECT_EQ(medians(forecast_steps(state, 2, nullptr), "a"),
              (std::vector<double>{(1.5 + 31.5) * 2 + 10, (2.0 + 31.5) * 2 + 10}));
    // A longer tail keeps its last n_lags values at indices 1 and 2: 3 - trend(2) = 1, 5 - trend(3) = 2.5.
    state.target_tails["a"] = {100.0, 3.0, 5.0};
    // Here lag1 = 1 and lag2 = 2.5, so the network gives 1 + 10 * 2.5 = 26, and the step-1 trend
    // 1.5 is added before scaling.
    EXPECT_EQ(medians(forecast_steps(state, 1, nullptr), "a"), (std::vector<double>{(1.5 + 26.0) * 2 + 10}));
    // A shorter tail is padded with zeros: only 3 - trend(1) = 1.5 reaches the network.
    state.target_tails["a"] = {3.0};
    // The padded second lag contributes 10 * 0, leaving 1.5 + 1.5 normalized, which is 16 after
    // scaling.
    EXPECT_EQ(medians(forecast_steps(state, 1, nullptr), "a"), (std::vector<double>{(1.5 + 1.5) * 2 + 10}));
}

TEST(NeuralPanelPredict, FeatureWeightsFollowTheirGlobalLocalMode) {
    // Regressor x has the static value 4 for series a, a global weight of 0.3 and a local weight
    // of 0.2.
    FutureFeatureSpec spec;
    spec.kind = FutureFeatureKind::Regressor;
    spec.name = "x";
    auto state = daily_state();
    state.future_feature_specs = {spec};
    state.feature_weight_values = {0.3};
    state.local_feature_weight_values["a"] = {0.2};
    state.static_future_covariates["a"] = {{"x", 4.0}};
    // Each expected normalized contribution is 4 times the weight: global 4 * 0.3 = 1.2, local 4 *
    // 0.2 = 0.8, and glocal adds both, 4 * 0.5 = 2.0.
    const std::pair<NeuralPanelGlobalLocalMode, double> cases[] = {{NeuralPanelGlobalLocalMode::Global, 1.2},
                                                                   {NeuralPanelGlobalLocalMode::Local, 0.8},
                                                                   {NeuralPanelGlobalLocalMode::Glocal, 2.0}};
    for (const auto& [mode, contribution] : cases) {
        // The mode is changed in place, so after the loop it stays Glocal for the checks that
        // follow.
        state.future_feature_specs[0].global_local_mode = mode;
        EXPECT_DOUBLE_EQ(medians(forecast_steps(state, 1, nullptr), "a")[0], contribution * 2 + 10);
    }
    // Weights by name when the positional lists are short; a known value replaces the static one at its step.
    state.feature_weight_values.clear();
    state.local_feature_weight_values.clear();
    state.feature_weights["x"] = 0.3;
    state.local_feature_weights["a"]["x"] = 0.2;
    // Keyed by series id and timestamp; two days after a's last row is step 2, where x is 1. Step
    // 1 gives 4 * 0.5 = 2.0 from the static value, step 2 gives 1 * 0.5 = 0.5.
    const KnownFutureCovariates known = {{{"a", core::Timestamp{kStart + 2 * kDay, 0}}, {{"x", 1.0}}}};
    EXPECT_EQ(medians(forecast_steps(state, 2, &known), "a"),
              (std::vector<double>{2.0 * 2 + 10, 0.5 * 2 + 10}));
    // A multiplicative feature scales the trend.
    state.trend.global_trend_coefficients = {3.0};
    state.future_feature_specs[0].component_mode = NeuralPanelComponentMode::Multiplicative;
    // Expected: feature term 2.0 times the trend 3.0, plus the trend itself, (6 + 3) * 2 + 10 =
    // 28.
    EXPECT_DOUBLE_EQ(medians(forecast_steps(state, 1, nullptr), "a")[0], (2.0 * 3.0 + 3.0) * 2 + 10);
    // Without a static or known value the regressor cannot be evaluated.
    state.static_future_covariates.clear();
    // The message names the feature by its spec name.
    EXPECT_EQ(core_error_text([&] { state.predict(1); }),
              "invalid input: future regressor 'x' requires known future covariates for prediction");
}

TEST(NeuralPanelPredict, QuantileValuesNeverDecreaseAndTheMedianIsTheMean) {
    auto state = daily_state();
    // Three levels and no residual diffs; the plain state places 0.1 and 0.9 at 9.6 and 10.4
    // around the mean.
    state.config.quantiles = {0.1, 0.5, 0.9};
    EXPECT_EQ(forecast_steps(state, 1, nullptr).at("a")[0], (std::vector<double>{9.6, 10.0, 10.4}));
    // Entry i of the diffs belongs to the level order[i]; diffs are in normalized units, so 0.5
    // moves a level by 0.5 * 2 = 1.
    state.quantile_output_order = {0.5, 0.1, 0.9};
    state.quantile_residual_diffs = {0.0, 0.5,
                                     -0.5}; // crossing offsets: 11, 10, 9 before the running maximum
    // The running maximum over ascending levels lifts 10 and 9 to 11, so no level lies below a
    // lower one.
    EXPECT_EQ(forecast_steps(state, 1, nullptr).at("a")[0], (std::vector<double>{11.0, 11.0, 11.0}));
    state.quantile_residual_diffs = {0.0, -0.5, 0.25};
    // Level 0.1 gets -0.5 * 2 (9.0) and 0.9 gets 0.25 * 2 (10.5); already ascending, so the
    // running maximum leaves them unchanged.
    EXPECT_EQ(forecast_steps(state, 1, nullptr).at("a")[0], (std::vector<double>{9.0, 10.0, 10.5}));
    // The mean is the 0.5 value, not an average over the levels.
    EXPECT_EQ(state.predict(1).predictions()[0].mean, 10.0);
}

TEST(NeuralPanelPredict, FailuresNameTheirCause) {
    auto state = daily_state();
    // predict refuses horizon 0, although forecast_steps accepts zero steps.
    EXPECT_EQ(core_error_text([&] { state.predict(0); }), "invalid input: forecast horizon must be positive");
    // create with a default config gives a state that has never been fit.
    const auto unfitted = NeuralPanelForecaster::create(NeuralPanelConfig{});
    EXPECT_EQ(core_error_text([&] { unfitted.predict(1); }),
              "invalid input: NeuralPanelForecaster must be fit before predict");
    // forecast_steps makes the same fit check even for zero steps.
    EXPECT_EQ(core_error_text([&] { forecast_steps(unfitted, 0, nullptr); }),
              "invalid input: NeuralPanelForecaster must be fit before predict");
    // States read from JSON are not checked; what disagrees fails with a message where it is used.
    auto no_row = state;
    // Without a last row the series has no timestamp to date its steps from.
    no_row.last_rows.clear();
    EXPECT_EQ(core_error_text([&] { no_row.predict(1); }),
              "invalid input: missing fitted timestamp tail for series 'a'");
    auto wide = state;
    wide.target_tails["a"] = {1.0, 2.0};
    wide.ar_net = linear({{1.0, 2.0, 3.0}}, {0.0}); // rows longer than input_width
    // input_width 2 against a row of three: 3 weights where 2 * 1 are expected.
    wide.ar_net->input_width = 2;
    EXPECT_EQ(
        core_error_text([&] { wide.predict(1); }),
        "invalid input: invalid argument: dense layer weights length must equal input width times output "
        "width");
    auto ragged = wide;
    // Two outputs need 2 * 2 = 4 weights, but the single row holds only 2.
    ragged.ar_net = MlpState{2, 1, {}, {DenseLayer{{{1.0, 2.0}}, {0.0, 1.0}}}}; // more biases than rows
    EXPECT_EQ(
        core_error_text([&] { ragged.predict(1); }),
        "invalid input: invalid argument: dense layer weights length must equal input width times output "
        "width");
    auto infinite = wide;
    // The shape is right here; the infinite weight alone triggers the finiteness message.
    infinite.ar_net = linear({{1.0, INFINITY}}, {0.0});
    EXPECT_EQ(core_error_text([&] { infinite.predict(1); }),
              "invalid input: invalid argument: dense layer inputs must be finite and rectangular");
    auto huge = state;
    huge.config.n_forecasts = std::numeric_limits<std::uint64_t>::max();
    // This failure surfaces as std::bad_alloc itself, not as a CoreError text.
    EXPECT_THROW(huge.predict(1), std::bad_alloc);
    auto empty = state;
    empty.config.quantiles.clear();
    EXPECT_EQ(core_error_text([&] { empty.predict(1); }), "invalid input: quantiles must not be empty");
    auto nan = state;
    // A NaN mean makes every de-normalized value NaN, caught by the final check on the means.
    nan.scaler->mean = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(core_error_text([&] { nan.predict(1); }), "invalid input: forecast means must be finite");
    auto none = state;
    // With no series ids there is nothing to predict, and an empty result is refused.
    none.series_ids.clear();
    EXPECT_EQ(core_error_text([&] { none.predict(1); }),
              "invalid input: forecast result must contain at least one prediction");
}

// ---- end to end

constexpr int kRows = 364;
// Starts at 20 and rises 0.2 a day, so over rows 0 to 363 the range is 0.2 * 363 = 72.6 and the 2
// % tolerance is about 1.45.
double line(int i) {
    return 20.0 + 0.2 * i;
}

// Three daily series from kStart sharing the line and a weekly sine of amplitude 3; the offsets 0,
// 0.5 and -0.5 average to zero.
core::ForecastFrame weekly_panel() {
    std::vector<std::vector<core::ForecastRow>> parts;
    const std::pair<const char*, double> offsets[] = {{"a", 0.0}, {"b", 0.5}, {"c", -0.5}};
    for (const auto& [id, offset] : offsets) {
        std::vector<double> y;
        for (int i = 0; i < kRows; ++i)
            y.push_back(line(i) + offset + 3.0 * std::sin(2.0 * M_PI * i / 7.0));
        parts.push_back(series(id, y, {}, kDay));
    }
    return frame_of(std::move(parts), core::Frequency::Daily);
}

// independent_forecast hard-codes n_forecasts 3 and the four features of weekly_fourier_order 2,
// so changing either here breaks that comparison.
NeuralPanelConfig weekly_config() {
    NeuralPanelConfig config;
    config.n_lags = 7;
    config.n_forecasts = 3;
    config.quantiles = {0.1, 0.9};
    config.n_changepoints = 5;
    config.weekly_fourier_order = 2;
    config.ar_layers = {8};
    config.epochs = 8;
    config.backend = cpu();
    return config;
}

// Reads a JSON array of numbers into doubles, in order.
std::vector<double> numbers(const json::Value& v) {
    std::vector<double> out;
    for (const json::Value& x : v.as_array())
        out.push_back(x.as_number().as_f64());
    return out;
}

// The forecast of one series read from the saved text alone, step by step as specified: trend at the step
// number, lags at their stored index plus one, the network in single precision.
std::vector<std::vector<double>> independent_forecast(const json::Value& state, const std::string& id,
                                                      int horizon) {
    const json::Value& config = *state.find("config");
    const double mean = state.find("scaler")->find("mean")->as_number().as_f64();
    const double scale = state.find("scaler")->find("scale")->as_number().as_f64();
    const std::vector<double> coefficients = numbers(*state.find("global_trend_coefficients"));
    const std::vector<double> changepoints = numbers(*state.find("trend_changepoints"));
    const double length = state.find("series_lengths")->find(id)->as_number().as_f64();
    auto trend = [&](double t) {
        // tau runs from 0 at the first row to 1 at the last: for length 364, t = 363 gives 1.
        const double tau = t / (length - 1);
        double out = coefficients[0] + coefficients[1] * tau;
        for (std::size_t k = 0; k < changepoints.size(); ++k)
            out += coefficients[k + 2] * std::max(tau - changepoints[k], 0.0);
        return out;
    };
    // The network, layer by layer in float: bias plus inputs in ascending order, hidden layers rectified.
    const std::vector<double> tail = numbers(*state.find("target_tails")->find(id));
    std::vector<float> a;
    for (std::size_t j = 0; j < tail.size(); ++j)
        a.push_back(static_cast<float>(tail[j] - trend(static_cast<double>(j + 1))));
    const auto& layers = state.find("ar_net")->find("layers")->as_array();
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const auto& weights = layers[l].find("weights")->as_array();
        const std::vector<double> biases = numbers(*layers[l].find("biases"));
        std::vector<float> z;
        for (std::size_t r = 0; r < biases.size(); ++r) {
            const std::vector<double> row = numbers(weights[r]);
            float sum = static_cast<float>(biases[r]);
            for (std::size_t c = 0; c < a.size(); ++c)
                sum += a[c] * static_cast<float>(row[c]);
            // Every layer but the last is rectified; the last keeps its raw outputs.
            z.push_back(l + 1 < layers.size() ? std::max(sum, 0.0f) : sum);
        }
        a = z;
    }
    // The outputs come in blocks of q per forecast slot; the first entry of each block is taken as
    // the point.
    const std::size_t q = config.find("quantiles")->as_array().size();
    const std::size_t n_forecasts = 3;
    const std::vector<double> weights = numbers(*state.find("feature_weight_values"));
    const std::vector<double> order = numbers(*state.find("quantile_output_order"));
    const std::vector<double> diffs = numbers(*state.find("quantile_residual_diffs"));
    const std::vector<double> levels = numbers(*config.find("quantiles"));
    // kStart is a whole number of days, so this is the day number of the last of the 364 rows.
    const std::int64_t last_day = (kStart / kDay) + kRows - 1;
    std::vector<std::vector<double>> out;
    for (int h = 1; h <= horizon; ++h) {
        const std::int64_t day = last_day + h;
        // With this offset the Monday of kStart maps to 0: its day number 19723 plus 3 is 19726, a
        // multiple of 7.
        const double weekday = static_cast<double>((day + 3) % 7); // 1970-01-01 was a Thursday
        // Hours into a 168-hour week, so each day's features are taken at that day's midnight.
        const double position = 24.0 * weekday;
        // Features in layout order: sin 1, cos 1, sin 2, cos 2 of the weekly period.
        const double features[] = {std::sin(2 * M_PI * position / 168), std::cos(2 * M_PI * position / 168),
                                   std::sin(4 * M_PI * position / 168), std::cos(4 * M_PI * position / 168)};
        double additive = 0.0;
        for (int j = 0; j < 4; ++j)
            additive += features[j] * weights[j];
        // Steps beyond n_forecasts reuse the last slot: h = 4 and h = 5 both read slot 2.
        const std::size_t slot = std::min<std::size_t>(h, n_forecasts) - 1;
        const double network = a[slot * q];
        // Seasonal terms, trend at step h and network, in normalized units, then mapped back with
        // the scaler.
        const double point = (additive + trend(h) + network) * scale + mean;
        std::vector<double> values;
        for (const double level : levels) {
            double v = point;
            for (std::size_t i = 0; i < order.size(); ++i)
                if (std::fabs(level - 0.5) > 1e-15 && std::fabs(order[i] - level) < 1e-12)
                    v = point + diffs[i] * scale;
            // Running maximum in level order, the same rule the quantile test checks.
            values.push_back(values.empty() ? v : std::max(v, values.back()));
        }
        out.push_back(values);
    }
    return out;
}

TEST(NeuralPanelEndToEnd, LinearTrendAndWeeklyWaveRecovered) {
    auto forecaster = NeuralPanelForecaster::create(weekly_config());
    forecaster.fit(weekly_panel());
    // The trend follows the generating line (the mean of the three offsets is 0) within 2 % of its range.
    const double range = line(kRows - 1) - line(0);
    // trend_at is in normalized units, hence the inverse transform before comparing with the line.
    for (const std::string id : {"a", "b", "c"})
        for (int i = 0; i < kRows; ++i)
            EXPECT_NEAR(forecaster.scaler->inverse_transform(forecaster.trend_at(id, i)), line(i),
                        0.02 * range)
                << id << " " << i;
    // Forecasts agree with an evaluation of the saved state written out here.
    const json::Value saved = json::parse(forecaster.to_json());
    const NeuralPanelSteps steps = forecast_steps(forecaster, 5, nullptr);
    const core::ForecastResult result = forecaster.predict(5);
    for (const std::string id : {"a", "b", "c"}) {
        const auto expected = independent_forecast(saved, id, 5);
        for (int h = 0; h < 5; ++h) {
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(steps.at(id)[h][k], expected[h][k], 1e-9) << id << " " << h << " " << k;
            // Column 1 is the median, which the mean check below relies on.
            EXPECT_LE(steps.at(id)[h][0], steps.at(id)[h][2]);
        }
    }
    for (const core::ForecastPrediction& p : result.predictions())
        EXPECT_EQ(p.mean, steps.at(p.series_id)[p.horizon - 1][1]);
}

TEST(NeuralPanelEndToEnd, FitsAreTheSameOnOneAndEightThreads) {
    std::string texts[2];
    std::vector<double> means[2];
    const int workers[] = {1, 8};
    for (int i = 0; i < 2; ++i)
        tbb::task_arena(workers[i]).execute([&] {
            auto forecaster = NeuralPanelForecaster::create(weekly_config());
            forecaster.fit(weekly_panel());
            texts[i] = forecaster.to_json();
            const auto forecast = forecaster.predict(4);
            for (const auto& p : forecast.predictions())
                means[i].push_back(p.mean);
        });
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(means[0], means[1]);
}

} // namespace
} // namespace zandrel::neural

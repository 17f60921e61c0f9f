/*
 * Tests the neural panel forecaster's configuration: its default values, how quantile levels are
 * normalised, the range checks validate() applies and the order it applies them in, the text
 * parsers for its enum options, and the StandardScaler's mean and deviation fit. Validation cases
 * are table-driven. Each Mutation edits a default config whose quantile list is deliberately
 * unsorted, and one loop checks either that validate() throws nothing or that it throws exactly
 * the expected message. Errors are compared as the full text error_text returns, so any change in
 * wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../support.h"
#include "neural/forecasting/panel_config.h"

namespace zandrel::neural {
namespace {

using testing::error_text;

// NaN compares false with everything, so a range check written only as x <= 0 || x > 1 would let
// it through; the NaN cases below guard against that.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The backend default is not a fixed value but whatever auto_backend_selection() returns on the
// machine running the test.
TEST(NeuralPanelConfig, DefaultsMatchTheSettingsTable) {
    const NeuralPanelConfig c;
    EXPECT_EQ(c.n_lags, 8u);
    EXPECT_EQ(c.n_forecasts, 1u);
    EXPECT_EQ(c.quantiles, std::vector<double>{0.5});
    EXPECT_EQ(c.trend, NeuralPanelTrend::PiecewiseLinear);
    EXPECT_EQ(c.n_changepoints, 10u);
    EXPECT_EQ(c.changepoints_range, 0.8);
    EXPECT_EQ(c.epochs, 80u);
    EXPECT_EQ(c.learning_rate, 0.01);
    EXPECT_EQ(c.loss, NeuralPanelLoss::SmoothL1);
    EXPECT_EQ(c.trend_mode, NeuralPanelGlobalLocalMode::Global);
    EXPECT_FALSE(c.newer_sample_weight);
    EXPECT_EQ(c.backend, accelerator::auto_backend_selection());
}

// Levels are sorted, rounded to 12 decimals and deduplicated, and 0.5 is always included. For
// example, {0.9, 0.1} gains 0.5 and becomes {0.1, 0.5, 0.9}. 1e-13 passes the (0, 1) check and
// only then rounds to 0.0.
TEST(NeuralPanelConfig, QuantilesNormalise) {
    struct Case {
        std::vector<double> in, out;
    } cases[] = {
        {{0.9, 0.1}, {0.1, 0.5, 0.9}},
        {{0.5, 0.5}, {0.5}},
        // The two agree to 12 decimals and collapse; 0.5 is always added.
        {{0.1, 0.1000000000001}, {0.1, 0.5}},
        {{}, {0.5}},
        {{0.25}, {0.25, 0.5}},
        {{1e-13}, {0.0, 0.5}},
        {{0.9999999999999}, {0.5, 1.0}},
        {{0.123456789012345}, {0.123456789012, 0.5}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_quantiles(c.in), c.out);
        // Normalising again changes nothing (levels rounded onto the bounds no longer pass the range check).
        if (c.out.front() > 0.0 && c.out.back() < 1.0) EXPECT_EQ(normalize_quantiles(c.out), c.out);
    }
    NeuralPanelConfig config; // the omitted list
    config.validate();
    EXPECT_EQ(config.quantiles, std::vector<double>{0.5});
}

// Each bad level is paired with 0.5, so the failure comes from that level alone; the streamed
// level names the failing value in the test output.
TEST(NeuralPanelConfig, QuantileLevelsOutsideTheOpenIntervalFail) {
    for (const double level : {0.0, 1.0, -0.1, kNaN, kInf, -kInf})
        EXPECT_EQ(error_text([&] {
                      normalize_quantiles(std::vector<double>{0.5, level});
                  }),
                  "invalid argument: quantiles must be finite values in (0, 1)")
            << level;
}

// One row of the validation table: a label for failure output, a function that edits a config, and
// the expected message without its "invalid argument: " prefix.
struct Mutation {
    const char* label;
    void (*apply)(NeuralPanelConfig&);
    const char* message; // empty: passes
};

const Mutation kMutations[] = {
    {"n_forecasts 0", [](NeuralPanelConfig& c) { c.n_forecasts = 0; }, "n_forecasts must be positive"},
    {"range 0", [](NeuralPanelConfig& c) { c.changepoints_range = 0.0; },
     "changepoints_range must be in (0, 1]"},
    {"range above 1", [](NeuralPanelConfig& c) { c.changepoints_range = 1.0000001; },
     "changepoints_range must be in (0, 1]"},
    {"range NaN", [](NeuralPanelConfig& c) { c.changepoints_range = kNaN; },
     "changepoints_range must be in (0, 1]"},
    {"range 1", [](NeuralPanelConfig& c) { c.changepoints_range = 1.0; }, ""},
    {"l2 -0", [](NeuralPanelConfig& c) { c.local_l2 = -0.0; }, ""},
    {"l2 tiny negative", [](NeuralPanelConfig& c) { c.local_l2 = -1e-300; },
     "local_l2 must be finite and non-negative"},
    {"l2 inf", [](NeuralPanelConfig& c) { c.local_l2 = kInf; }, "local_l2 must be finite and non-negative"},
    {"epochs 0", [](NeuralPanelConfig& c) { c.epochs = 0; }, "epochs must be positive"},
    {"lr 0", [](NeuralPanelConfig& c) { c.learning_rate = 0.0; },
     "learning_rate must be finite and positive"},
    {"lr NaN", [](NeuralPanelConfig& c) { c.learning_rate = kNaN; },
     "learning_rate must be finite and positive"},
    {"decay negative", [](NeuralPanelConfig& c) { c.weight_decay = -1.0; },
     "weight_decay must be finite and non-negative"},
    {"decay -0", [](NeuralPanelConfig& c) { c.weight_decay = -0.0; }, ""},
    {"ar layer 0",
     [](NeuralPanelConfig& c) {
         // A zero in any position of the list fails, not only in the first layer.
         c.ar_layers = {4, 0};
     },
     "network layer sizes must be positive"},
    {"covariate layer 0", [](NeuralPanelConfig& c) { c.lagged_reg_layers = {0}; },
     "network layer sizes must be positive"},
    {"custom empty name",
     [](NeuralPanelConfig& c) {
         // The value is {period, order}, so this entry is well formed apart from its empty key.
         c.custom_seasonalities[""] = {24.0, 1};
     },
     "custom seasonality names must not be empty"},
    // The empty name sorts first, so its message wins over the bad period of "a".
    {"empty name before bad period",
     [](NeuralPanelConfig& c) {
         c.custom_seasonalities["a"] = {0.0, 1};
         c.custom_seasonalities[""] = {24.0, 1};
     },
     "custom seasonality names must not be empty"},
    {"custom period 0",
     [](NeuralPanelConfig& c) {
         c.custom_seasonalities["promo"] = {0.0, 1};
     },
     "custom seasonality 'promo' must have positive period and order"},
    {"custom period inf",
     [](NeuralPanelConfig& c) {
         // An infinite period fails the same check as a zero one, so the period must also be
         // finite.
         c.custom_seasonalities["promo"] = {kInf, 1};
     },
     "custom seasonality 'promo' must have positive period and order"},
    {"custom order 0",
     [](NeuralPanelConfig& c) {
         c.custom_seasonalities["promo"] = {24.0, 0};
     },
     "custom seasonality 'promo' must have positive period and order"},
    {"condition empty key", [](NeuralPanelConfig& c) { c.custom_seasonality_conditions[""] = std::nullopt; },
     "custom seasonality condition names must not be empty"},
    {"condition empty value", [](NeuralPanelConfig& c) { c.custom_seasonality_conditions["promo"] = ""; },
     "custom seasonality 'promo' condition name must not be empty"},
    {"condition absent value",
     [](NeuralPanelConfig& c) { c.custom_seasonality_conditions["x"] = std::nullopt; }, ""},
    {"lagged 0", [](NeuralPanelConfig& c) { c.lagged_regressors["temp"] = 0; },
     "lagged regressors require non-empty names and positive lags"},
    {"lagged empty name", [](NeuralPanelConfig& c) { c.lagged_regressors[""] = 1; },
     "lagged regressors require non-empty names and positive lags"},
    // Lags beyond n_lags are the training windows' concern, not validation's.
    {"lagged beyond n_lags",
     [](NeuralPanelConfig& c) {
         c.n_lags = 2;
         c.lagged_regressors["temp"] = 3;
     },
     ""},
    {"n_lags and orders 0",
     [](NeuralPanelConfig& c) {
         // Validation accepts a model with no autoregressive lags and every built-in Fourier order
         // at 0.
         c.n_lags = 0;
         c.daily_fourier_order = c.weekly_fourier_order = c.yearly_fourier_order = 0;
     },
     ""},
    {"bad quantile", [](NeuralPanelConfig& c) { c.quantiles = {1.0}; },
     "quantiles must be finite values in (0, 1)"},
    // Only the first failure in check order is reported.
    {"first failure wins",
     [](NeuralPanelConfig& c) {
         c.epochs = 0;
         c.n_forecasts = 0;
         c.quantiles = {2.0};
     },
     "n_forecasts must be positive"},
    {"epochs before learning rate",
     [](NeuralPanelConfig& c) {
         c.learning_rate = -1.0;
         c.epochs = 0;
     },
     "epochs must be positive"},
    {"layers before lagged",
     [](NeuralPanelConfig& c) {
         c.lagged_regressors["t"] = 0;
         c.ar_layers = {0};
     },
     "network layer sizes must be positive"},
};

TEST(NeuralPanelConfig, ValidationReportsTheFirstFailureOnly) {
    for (const Mutation& m : kMutations) {
        NeuralPanelConfig config;
        // The list is unsorted on purpose: normalising would reorder it, so the equality check
        // after a failure can tell whether validation touched the list.
        config.quantiles = {0.9, 0.1};
        m.apply(config);
        // The copy is taken after the mutation, so the comparison isolates what validate() itself
        // changed.
        const NeuralPanelConfig before = config;
        const std::string text = error_text([&] { config.validate(); });
        if (std::string(m.message).empty()) {
            // error_text returns this marker when the call throws no NeuralError.
            EXPECT_EQ(text, "<no NeuralError>") << m.label;
        } else {
            EXPECT_EQ(text, std::string("invalid argument: ") + m.message) << m.label;
            // A failed validation leaves the quantiles as they were.
            EXPECT_EQ(config.quantiles, before.quantiles) << m.label;
        }
    }
}

// Parsers accept aliases (none and off, linear and piecewise_linear, huber, l2, mae and quantile
// for the losses). They are case- and whitespace-sensitive: "Huber", " linear" and "Additive" are
// rejected. The raw text is echoed into the message, which is why the trend error shows two
// spaces.
TEST(NeuralPanelConfig, ConstructorTextsResolve) {
    EXPECT_EQ(parse_neural_panel_trend("none"), NeuralPanelTrend::Off);
    EXPECT_EQ(parse_neural_panel_trend("off"), NeuralPanelTrend::Off);
    EXPECT_EQ(parse_neural_panel_trend("linear"), NeuralPanelTrend::PiecewiseLinear);
    EXPECT_EQ(parse_neural_panel_trend("piecewise_linear"), NeuralPanelTrend::PiecewiseLinear);
    EXPECT_EQ(parse_neural_panel_component_mode("multiplicative"), NeuralPanelComponentMode::Multiplicative);
    EXPECT_EQ(parse_neural_panel_global_local_mode("glocal"), NeuralPanelGlobalLocalMode::Glocal);
    EXPECT_EQ(parse_neural_panel_loss("huber"), NeuralPanelLoss::SmoothL1);
    EXPECT_EQ(parse_neural_panel_loss("l2"), NeuralPanelLoss::Mse);
    EXPECT_EQ(parse_neural_panel_loss("mae"), NeuralPanelLoss::Mae);
    EXPECT_EQ(parse_neural_panel_loss("quantile"), NeuralPanelLoss::Pinball);
    EXPECT_EQ(error_text([] { parse_neural_panel_loss("Huber"); }),
              "invalid argument: unknown NeuralPanel loss Huber");
    EXPECT_EQ(error_text([] { parse_neural_panel_trend(" linear"); }),
              "invalid argument: unknown NeuralPanel trend mode  linear");
    EXPECT_EQ(error_text([] { parse_neural_panel_component_mode("Additive"); }),
              "invalid argument: unknown NeuralPanel component mode Additive");
    EXPECT_EQ(error_text([] { parse_neural_panel_global_local_mode("both"); }),
              "invalid argument: unknown NeuralPanel global/local mode both");
}

// fit() divides by n rather than n - 1, so {1, 3} gives mean 2 and scale 1. It floors the scale at
// 1e-12 for single or constant inputs, so transform then blows deviations up: (2.5 - 2) / 1e-12 =
// 5e11.
TEST(StandardScaler, PopulationDeviationWithFloor) {
    const StandardScaler two = StandardScaler::fit(std::vector<double>{1.0, 3.0});
    EXPECT_EQ(two.mean, 2.0);
    EXPECT_EQ(two.scale, 1.0); // not sqrt(2)
    const StandardScaler single = StandardScaler::fit(std::vector<double>{5.0});
    EXPECT_EQ(single.mean, 5.0);
    EXPECT_EQ(single.scale, 1e-12);
    const StandardScaler constant = StandardScaler::fit(std::vector<double>{2.0, 2.0, 2.0});
    EXPECT_EQ(constant.scale, 1e-12);
    EXPECT_NEAR(constant.transform(2.5), 5e11, 1e-3);
    // mean 5, squared deviations 9+1+1+9 over 4 = 5.
    const StandardScaler four = StandardScaler::fit(std::vector<double>{2.0, 4.0, 6.0, 8.0});
    EXPECT_EQ(four.mean, 5.0);
    EXPECT_DOUBLE_EQ(four.scale, std::sqrt(5.0));
    // The round trip must hold to a relative tolerance for magnitudes from -1e6 to 1e9.
    for (const double x : {-1e6, -3.25, 0.0, 7.5, 1e9})
        EXPECT_NEAR(four.inverse_transform(four.transform(x)), x, 1e-9 * (1.0 + std::fabs(x)));
}

// Empty input is refused with its own message; a NaN or infinity anywhere in the list is refused
// with another.
TEST(StandardScaler, RefusesEmptyAndNonFinite) {
    EXPECT_EQ(error_text([] { StandardScaler::fit({}); }),
              "invalid argument: scaler requires at least one value");
    for (const auto& values :
         {std::vector<double>{1.0, kNaN, 2.0}, std::vector<double>{1.0, kInf}, std::vector<double>{-kInf}})
        EXPECT_EQ(error_text([&] { StandardScaler::fit(values); }),
                  "invalid argument: scaler values must be finite");
}

} // namespace
} // namespace zandrel::neural

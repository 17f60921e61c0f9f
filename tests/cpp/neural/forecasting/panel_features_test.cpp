/*
 * Tests how the neural panel forecaster turns its configuration into future-known features and
 * evaluates them. layout_future_features builds an ordered list of specs: built-in seasonalities,
 * custom ones by key, one column per event offset, then regressors by name. Each spec carries its
 * harmonic or offset and its component and global/local modes; future_feature_names renders them
 * as text. seasonal_position maps a timestamp to an hour position and a period. future_feature_row
 * and future_feature_value evaluate training rows, and future_feature_value_at evaluates forecast
 * timestamps from known and static covariate maps.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "../support.h"
#include "core/error.h"
#include "core/forecasting/frame/timestamp.h"
#include "neural/forecasting/panel_features.h"

namespace zandrel::neural {
namespace {

using testing::error_text;

// Test timestamps go through the same parser the forecasting frame uses.
core::Timestamp at(std::string_view text) {
    return core::parse_forecast_timestamp(text);
}

// Works like error_text but catches core::CoreError, for calls that throw the core error type; it
// returns a marker when nothing is thrown.
std::string core_error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const core::CoreError& error) {
        return error.what();
    }
    return "<no CoreError>";
}

// Weekly order stays 0 and yields no columns. The "quiet" event has no offsets and so adds no
// features. The modes set on the config for each group are copied onto every spec of that group.
TEST(NeuralPanelFeatures, LayoutOrderAndNames) {
    NeuralPanelConfig config;
    config.daily_fourier_order = 2;
    config.yearly_fourier_order = 1;
    config.seasonality_mode = NeuralPanelComponentMode::Multiplicative;
    config.seasonality_global_local = NeuralPanelGlobalLocalMode::Local;
    // Received b first; laid out in key order.
    config.custom_seasonalities["b"] = {12.0, 1};
    config.custom_seasonalities["a"] = {48.0, 1};
    config.custom_seasonality_conditions["a"] = "promo";
    config.custom_seasonality_conditions["b"] = std::nullopt;
    config.events["holiday"] = {-1, 0, 1};
    config.events["quiet"] = {};
    config.event_global_local = NeuralPanelGlobalLocalMode::Glocal;
    config.future_regressors["price"] = NeuralPanelComponentMode::Multiplicative;
    config.future_regressors["load"] = NeuralPanelComponentMode::Additive;
    const auto specs = layout_future_features(config);
    const std::vector<std::string> expected = {"seasonality:daily:sin:1",
                                               "seasonality:daily:cos:1",
                                               "seasonality:daily:sin:2",
                                               "seasonality:daily:cos:2",
                                               "seasonality:yearly:sin:1",
                                               "seasonality:yearly:cos:1",
                                               "seasonality:a:sin:1",
                                               "seasonality:a:cos:1",
                                               "seasonality:b:sin:1",
                                               "seasonality:b:cos:1",
                                               "event:holiday:-1",
                                               "event:holiday:0",
                                               "event:holiday:1",
                                               "load",
                                               "price"};
    EXPECT_EQ(future_feature_names(specs), expected);
    // Each harmonic contributes a sine then a cosine, so index 2 is the sine of the second daily
    // harmonic.
    EXPECT_EQ(specs[2].harmonic, 2u);
    EXPECT_FALSE(specs[2].is_cosine);
    EXPECT_TRUE(specs[3].is_cosine);
    EXPECT_EQ(specs[0].component_mode, NeuralPanelComponentMode::Multiplicative);
    EXPECT_EQ(specs[0].global_local_mode, NeuralPanelGlobalLocalMode::Local);
    EXPECT_EQ(specs[4].basis.kind, SeasonalityBasisKind::Yearly);
    // The custom basis keeps the period given in the config (48 for "a"), and the condition name
    // comes from the conditions entry with the same key.
    EXPECT_EQ(specs[6].basis, (SeasonalityBasis{SeasonalityBasisKind::Custom, 48.0}));
    EXPECT_EQ(specs[6].condition_name, std::optional<std::string>("promo"));
    EXPECT_EQ(specs[8].condition_name, std::nullopt);
    EXPECT_EQ(specs[10].kind, FutureFeatureKind::Event);
    EXPECT_EQ(specs[10].global_local_mode, NeuralPanelGlobalLocalMode::Glocal);
    EXPECT_EQ(specs[13].kind, FutureFeatureKind::Regressor);
    EXPECT_EQ(specs[13].component_mode, NeuralPanelComponentMode::Additive);
    EXPECT_EQ(specs[14].component_mode, NeuralPanelComponentMode::Multiplicative);
    // A default config yields no future features at all.
    EXPECT_TRUE(layout_future_features(NeuralPanelConfig{}).empty());
}

// A custom seasonality named daily neither replaces nor merges with the built-in one. Both produce
// columns with identical names, so names alone do not identify a column.
TEST(NeuralPanelFeatures, CustomNamedDailyKeepsBothEntries) {
    NeuralPanelConfig config;
    config.daily_fourier_order = 1;
    config.custom_seasonalities["daily"] = {24.0, 1};
    const auto names = future_feature_names(layout_future_features(config));
    EXPECT_EQ(names, (std::vector<std::string>{"seasonality:daily:sin:1", "seasonality:daily:cos:1",
                                               "seasonality:daily:sin:1", "seasonality:daily:cos:1"}));
}

// Positions are hours into the cycle. Daily counts from midnight and weekly from Monday midnight.
// Yearly counts from the start of the year with a period of 8766 hours even in a leap year. Custom
// counts hours since 1970-01-01 00:00 with no wrap, going negative before it.
TEST(NeuralPanelFeatures, SeasonalPositions) {
    struct Case {
        SeasonalityBasisKind kind;
        const char* when;
        double t, period;
    } cases[] = {
        {SeasonalityBasisKind::Daily, "2024-01-01 06:30:00", 6.5, 24.0},
        {SeasonalityBasisKind::Weekly, "2024-01-01 06:30:00", 6.5, 168.0}, // a Monday
        {SeasonalityBasisKind::Yearly, "2024-01-01 06:30:00", 6.5, 8766.0},
        {SeasonalityBasisKind::Daily, "2024-01-01 06:30:45", 6.5 + 45.0 / 3600.0, 24.0},
        {SeasonalityBasisKind::Weekly, "2024-01-07 12:00:00", 24.0 * 6 + 12.0, 168.0}, // a Sunday
        {SeasonalityBasisKind::Weekly, "1969-12-29 03:00:00", 3.0, 168.0},             // a Monday
        {SeasonalityBasisKind::Weekly, "1970-01-01 00:00:00", 72.0, 168.0},            // a Thursday
        {SeasonalityBasisKind::Yearly, "2024-03-01 00:00:00", 24.0 * 60, 8766.0},      // leap year day 61
        {SeasonalityBasisKind::Yearly, "2023-12-31 01:00:00", 24.0 * 364 + 1.0, 8766.0},
        {SeasonalityBasisKind::Custom, "1970-01-02 00:00:00", 24.0, 10.0},
        {SeasonalityBasisKind::Custom, "1969-12-31 00:00:00", -24.0, 10.0},
        {SeasonalityBasisKind::Custom, "1970-01-01 01:30:00", 1.5, 10.0},
    };
    for (const Case& c : cases) {
        // The 10.0 period only matters for the Custom basis; the other kinds return their own
        // fixed periods.
        const auto [t, period] = seasonal_position({c.kind, 10.0}, at(c.when));
        EXPECT_DOUBLE_EQ(t, c.t) << c.when;
        EXPECT_EQ(period, c.period) << c.when;
    }
    // Fractions of a second are ignored.
    auto fraction = at("2024-01-01 06:30:00");
    // Half a second is dropped, so the position stays 6.5 rather than 6.5 + 0.5 / 3600.
    fraction.nanos = 500000000;
    EXPECT_EQ(seasonal_position({SeasonalityBasisKind::Daily}, fraction).first, 6.5);
}

// Values come in layout order. First the daily sine and cosine, then the promo pair scaled by
// on_promo. Then the holiday offsets, read as covariates named event:holiday:<offset> with absent
// ones as 0. Last comes price as given.
TEST(NeuralPanelFeatures, ValuesForTrainingRows) {
    NeuralPanelConfig config;
    config.daily_fourier_order = 1;
    config.custom_seasonalities["promo"] = {24.0, 1};
    config.custom_seasonality_conditions["promo"] = "on_promo";
    config.events["holiday"] = {-1, 0, 1};
    config.future_regressors["price"] = NeuralPanelComponentMode::Additive;
    const auto specs = layout_future_features(config);
    const auto row = core::ForecastRow::parse(
        "s", "2024-01-01 06:30:00", {{"price", 3.5}, {"on_promo", 2.0}, {"event:holiday:0", 1.0}}, 1.0);
    const auto values = future_feature_row(specs, row, config.custom_seasonality_conditions);
    const double angle = 2.0 * M_PI * 6.5 / 24.0;
    ASSERT_EQ(values.size(), 8u);
    EXPECT_NEAR(values[0], std::sin(angle), 1e-15);
    EXPECT_NEAR(values[1], std::cos(angle), 1e-15);
    // The custom position counts hours since 1970-01-01, gated by on_promo = 2.
    const double custom = 2.0 * M_PI * (1704090600.0 / 3600.0) / 24.0;
    EXPECT_NEAR(values[2], 2.0 * std::sin(custom), 1e-12);
    EXPECT_NEAR(values[3], 2.0 * std::cos(custom), 1e-12);
    EXPECT_NEAR(values[2], 2.0 * std::sin(angle), 1e-10); // the same phase as the daily term
    EXPECT_EQ(values[4], 0.0);                            // absent indicator
    EXPECT_EQ(values[5], 1.0);
    EXPECT_EQ(values[6], 0.0);
    EXPECT_EQ(values[7], 3.5);

    // A zero condition silences the term; a conditions entry keyed daily gates the built-in one.
    SeasonalityConditions gate_daily = {{"daily", std::string("on_promo")}};
    auto off = row;
    off.covariates["on_promo"] = 0.0;
    // specs[0] has no condition of its own, so the gate comes from the daily entry of the map
    // passed in. specs[2] carries its own condition and is silenced even with an empty map.
    EXPECT_EQ(future_feature_value(specs[0], off, gate_daily), 0.0);
    EXPECT_EQ(future_feature_value(specs[2], off, {}), 0.0);
}

// At fit time a missing regressor or condition covariate is an error. The regressor message names
// the series and timestamp. future_feature_row wraps the core error again with "invalid argument:
// ".
TEST(NeuralPanelFeatures, MissingCovariatesAtFitTime) {
    NeuralPanelConfig config;
    config.future_regressors["price"] = NeuralPanelComponentMode::Additive;
    config.custom_seasonalities["promo"] = {24.0, 1};
    config.custom_seasonality_conditions["promo"] = "on_promo";
    const auto specs = layout_future_features(config);
    auto row = core::ForecastRow::parse("store-1", "2024-01-01 06:30:00", {{"on_promo", 1.0}}, 1.0);
    // With every built-in order at 0, the promo sine and cosine take positions 0 and 1, so
    // specs[2] is the price regressor.
    EXPECT_EQ(core_error_text([&] { future_feature_value(specs[2], row, {}); }),
              "invalid input: invalid argument: missing required covariate 'price' for series store-1 at "
              "2024-01-01 06:30:00");
    EXPECT_EQ(
        error_text([&] { future_feature_row(specs, row, {}); }),
        "invalid argument: invalid input: invalid argument: missing required covariate 'price' for series "
        "store-1 at 2024-01-01 06:30:00");
    // The fraction appears in the message as milliseconds, .250, and is left out when the
    // timestamp has none.
    row.timestamp.nanos = 250000000;
    EXPECT_EQ(
        error_text([&] { future_feature_row(specs, row, {}); }),
        "invalid argument: invalid input: invalid argument: missing required covariate 'price' for series "
        "store-1 at 2024-01-01 06:30:00.250");
    // With price present, the next failure is the missing on_promo, reported under the conditional
    // seasonality spec's name.
    row.covariates = {{"price", 1.0}};
    EXPECT_EQ(
        error_text([&] { future_feature_row(specs, row, {}); }),
        "invalid argument: invalid input: conditional seasonality 'seasonality:promo:sin:1' requires known "
        "covariate 'on_promo'");
}

// At forecast time a covariate is looked up in the known map first, then the static map, and
// either pointer may be null. An event indicator found in neither map reads 0, but a missing
// regressor or seasonality condition is an error. Here specs are promo sine, promo cosine,
// holiday:0 and price, in that order.
TEST(NeuralPanelFeatures, ValuesAtFutureTimestamps) {
    NeuralPanelConfig config;
    config.custom_seasonalities["promo"] = {24.0, 1};
    config.custom_seasonality_conditions["promo"] = "on_promo";
    config.events["holiday"] = {0};
    config.future_regressors["price"] = NeuralPanelComponentMode::Additive;
    const auto specs = layout_future_features(config);
    const auto when = at("2024-01-01 06:00:00");
    const core::CovariateMap known = {{"on_promo", 3.0}};
    const core::CovariateMap statics = {{"price", 9.0}, {"on_promo", 100.0}, {"event:holiday:0", 1.0}};
    const auto& conditions = config.custom_seasonality_conditions;
    // sin(2 pi * 6 / 24) = 1; the known map wins over the static one.
    EXPECT_NEAR(future_feature_value_at(specs[0], when, &known, &statics, conditions), 3.0, 1e-15);
    EXPECT_EQ(future_feature_value_at(specs[2], when, &known, &statics, conditions), 1.0);
    EXPECT_EQ(future_feature_value_at(specs[2], when, nullptr, nullptr, conditions), 0.0);
    EXPECT_EQ(future_feature_value_at(specs[3], when, &known, &statics, conditions), 9.0);
    EXPECT_EQ(core_error_text([&] { future_feature_value_at(specs[3], when, &known, nullptr, conditions); }),
              "invalid input: future regressor 'price' requires known future covariates for prediction");
    EXPECT_EQ(core_error_text([&] { future_feature_value_at(specs[0], when, nullptr, nullptr, conditions); }),
              "invalid input: conditional seasonality 'seasonality:promo:sin:1' requires known covariate "
              "'on_promo'");
}

} // namespace
} // namespace zandrel::neural

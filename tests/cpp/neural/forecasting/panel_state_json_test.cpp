/*
 * Tests the neural panel forecaster's JSON state and its metadata report. to_json writes a pretty
 * text whose member order, nulls, zero values and number formats are pinned down, and from_json
 * reads it back; several tests require the re-written text to match byte for byte. Reader failures
 * are caught as CoreError of kind Serialization through serialization_error. Texts are edited with
 * plain string operations such as without_line to remove, add or duplicate members.
 * rich_forecaster fits a small two-series hourly panel that fills every field, so round trips and
 * the report's renamed fields see non-empty values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "../support.h"
#include "core/error.h"
#include "neural/forecasting/panel_forecaster.h"
#include "panel_support.h"
#include "json/value.h"
#include "json/writer.h"

namespace zandrel::neural {
namespace {

using testing::cpu;
using testing::frame_of;
using testing::series;

// Returns the error text when reading fails and checks its kind; a successful read returns
// "<read>", so an expected failure shows up as a mismatched string. Exceptions of other types pass
// through.
std::string serialization_error(std::string_view text) {
    try {
        NeuralPanelForecaster::from_json(text);
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.kind(), core::CoreErrorKind::Serialization);
        return error.what();
    }
    return "<read>";
}

// Removes the member `"key": value,` on one line of a pretty text (the value must fit on that line).
std::string without_line(std::string text, const std::string& key) {
    // Cuts from the newline before the key up to, not including, the next newline, so the member
    // and its trailing comma go while the rest keeps its layout.
    const auto at = text.find("\"" + key + "\":");
    const auto start = text.rfind('\n', at);
    const auto end = text.find('\n', at);
    text.erase(start, end - start);
    return text;
}

// A fitted forecaster that fills every field: features of all kinds, local weights, both networks.
NeuralPanelForecaster rich_forecaster() {
    // Two lags, two forecast slots, one hidden layer of 3 units and a glocal trend, plus seasonal,
    // event, future and lagged features drawn from the rows below.
    NeuralPanelConfig config;
    config.n_lags = 2;
    config.n_forecasts = 2;
    config.quantiles = {0.1, 0.9};
    config.n_changepoints = 2;
    config.daily_fourier_order = 1;
    config.custom_seasonalities = {{"shift", {12.5, 1}}};
    // The custom seasonality is gated by the covariate "on", which every row sets to 1.
    config.custom_seasonality_conditions = {{"shift", std::string("on")}};
    config.events = {{"promo", {0, -1}}};
    config.future_regressors = {{"price", NeuralPanelComponentMode::Multiplicative}};
    config.lagged_regressors = {{"temp", 2}};
    config.ar_layers = {3};
    config.trend_mode = NeuralPanelGlobalLocalMode::Glocal;
    config.event_global_local = NeuralPanelGlobalLocalMode::Local;
    config.epochs = 2;
    config.seed = 3;
    config.backend = cpu();
    std::vector<core::CovariateMap> a, b;
    // Series a marks promo:0 on rows 0, 3, 6 and 9 and has price 2; series b never marks the event
    // and has price 1.5.
    for (int i = 0; i < 10; ++i) {
        a.push_back(
            {{"on", 1.0}, {"price", 2.0}, {"temp", std::sin(i)}, {"promo:0", i % 3 == 0 ? 1.0 : 0.0}});
        b.push_back({{"on", 1.0}, {"price", 1.5}, {"temp", std::cos(i)}});
    }
    auto forecaster = NeuralPanelForecaster::create(config);
    // Two hourly series of ten rows each, starting at the helper's fixed start.
    forecaster.fit(frame_of(
        {series("a", {1, 3, 2, 4, 3, 5, 4, 6, 5, 7}, a), series("b", {9, 8, 9, 7, 8, 6, 7, 5, 6, 4}, b)}));
    return forecaster;
}

TEST(NeuralPanelStateJson, UnfittedStateWritesNullsZerosAndEmptyContainers) {
    NeuralPanelConfig config;
    config.backend = cpu();
    // The backend is set to cpu, which the text then lists as requested, selected and available.
    const std::string text = NeuralPanelForecaster::create(config).to_json();
    // rfind(prefix, 0) == 0 is a starts-with test; the prefix shows the defaults of 8 lags, 1
    // forecast and the single quantile 0.5.
    EXPECT_EQ(
        text.rfind("{\n  \"config\": {\n    \"n_lags\": 8,\n    \"n_forecasts\": 1,\n    \"quantiles\": [\n"
                   "      0.5\n    ],\n    \"trend\": \"PiecewiseLinear\",\n",
                   0),
        0u);
    EXPECT_NE(text.find("\"backend\": {\n      \"requested\": \"cpu\",\n      \"selected\": \"cpu\",\n"
                        "      \"available\": [\n        \"cpu\"\n      ]\n    }\n  },"),
              std::string::npos);
    EXPECT_EQ(text.back(), '}');
    // Every member after the configuration, in declaration order, with its unfitted value.
    const json::Value tree = json::parse(text);
    const std::vector<std::pair<std::string, std::string>> expected = {{"scaler", "null"},
                                                                       {"frequency", "null"},
                                                                       {"last_rows", "{}"},
                                                                       {"fitted_rows", "{}"},
                                                                       {"series_ids", "[]"},
                                                                       {"global_level", "0.0"},
                                                                       {"global_slope", "0.0"},
                                                                       {"local_levels", "{}"},
                                                                       {"local_slopes", "{}"},
                                                                       {"series_lengths", "{}"},
                                                                       {"trend_changepoints", "[]"},
                                                                       {"global_trend_coefficients", "[]"},
                                                                       {"local_trend_coefficients", "{}"},
                                                                       {"target_tails", "{}"},
                                                                       {"lagged_covariate_tails", "{}"},
                                                                       {"ar_weights", "[]"},
                                                                       {"covariate_weights", "{}"},
                                                                       {"feature_weights", "{}"},
                                                                       {"local_feature_weights", "{}"},
                                                                       {"ar_net", "null"},
                                                                       {"covar_net", "null"},
                                                                       {"quantile_output_order", "[]"},
                                                                       {"quantile_residual_diffs", "[]"},
                                                                       {"future_regressor_weights", "{}"},
                                                                       {"feature_schema", "[]"},
                                                                       {"future_feature_specs", "[]"},
                                                                       {"feature_weight_values", "[]"},
                                                                       {"local_feature_weight_values", "{}"},
                                                                       {"static_future_covariates", "{}"},
                                                                       {"train_cutoff", "null"}};
    // Starts at the newline before scaler; each member must begin exactly where the previous one
    // ended.
    std::size_t at = text.find("\n  \"scaler\"");
    for (const auto& [key, value] : expected) {
        const std::string line = "\n  \"" + key + "\": " + value;
        EXPECT_EQ(text.find(line, at), at) << key;
        at += line.size() + 1; // the comma, or the closing brace after the last
    }
    // After the last member, at points at the closing brace, so one character back must be the
    // newline: the final member has no comma.
    EXPECT_EQ(text.substr(at - 1), "\n}");
    // 31 members: config plus the 30 listed.
    EXPECT_EQ(tree.as_object().size(), 31u);
}

TEST(NeuralPanelStateJson, ReadingWhatWasWrittenGivesTheSameText) {
    NeuralPanelConfig config;
    config.backend = cpu();
    const std::string unfitted = NeuralPanelForecaster::create(config).to_json();
    // Unfitted text survives a read and a write unchanged.
    EXPECT_EQ(NeuralPanelForecaster::from_json(unfitted).to_json(), unfitted);

    const NeuralPanelForecaster fitted = rich_forecaster();
    const std::string text = fitted.to_json();
    // The rich state really holds every kind of feature and field.
    for (const char* piece :
         {"{\n          \"Custom\": {\n            \"period\": 12.5\n          }\n        }", "\"Daily\"",
          "\"Event\": {", "\"Regressor\": {", "\"condition_name\": \"on\"", "\"condition_name\": null",
          "\"Multiplicative\"",
          "\"custom_seasonalities\": {\n"
          "      \"shift\": [\n        12.5,\n        1\n      ]"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    // The fit has to fill local weights, local trend coefficients and both networks, or the round
    // trip would not cover them.
    EXPECT_FALSE(fitted.local_feature_weights.empty());
    EXPECT_FALSE(fitted.trend.local_trend_coefficients.empty());
    ASSERT_TRUE(fitted.ar_net && fitted.covar_net);
    const NeuralPanelForecaster back = NeuralPanelForecaster::from_json(text);
    // Reading and writing again reproduces the fitted text byte for byte.
    EXPECT_EQ(back.to_json(), text);
    EXPECT_EQ(back.future_feature_specs, fitted.future_feature_specs);
    EXPECT_EQ(back.fitted_rows.at("b").back().covariates, fitted.fitted_rows.at("b").back().covariates);
    // Two series times three steps gives six predictions from the state that was read back.
    EXPECT_EQ(back.predict(3).predictions().size(), 6u);
}

TEST(NeuralPanelStateJson, ReaderDefaultsAndRefusals) {
    NeuralPanelConfig config;
    config.backend = cpu();
    const std::string text = NeuralPanelForecaster::create(config).to_json();
    // Optional members may be absent; required ones name themselves with a position.
    const auto no_rows = NeuralPanelForecaster::from_json(without_line(text, "fitted_rows"));
    // An absent fitted_rows reads as an empty map.
    EXPECT_TRUE(no_rows.fitted_rows.empty());
    const std::string missing = serialization_error(without_line(text, "feature_schema"));
    EXPECT_TRUE(
        std::regex_match(missing, std::regex("serialization error: missing field `feature_schema` at line "
                                             "[0-9]+ column [0-9]+")))
        << missing;
    // seed sits inside the config object; missing fields there are reported with a position too.
    EXPECT_TRUE(std::regex_match(
        serialization_error(without_line(text, "seed")),
        std::regex("serialization error: missing field `seed` at line [0-9]+ column [0-9]+")));
    // A configuration without a backend takes the automatic selection.
    std::string auto_text = text;
    const auto backend = auto_text.find(",\n    \"backend\"");
    // Cuts from the comma before backend to the config's closing line, so backend, the last config
    // member, goes and the brace stays.
    auto_text.erase(backend, auto_text.find("\n  },", backend) - backend);
    EXPECT_EQ(NeuralPanelForecaster::from_json(auto_text).config.backend,
              accelerator::auto_backend_selection());
    // Unknown keys at any level are skipped.
    std::string noted = text;
    // Position 1 is just after the top-level opening brace; the second note goes inside config,
    // ahead of n_lags.
    noted.insert(1, "\"note\": [1, {\"x\": 2}],");
    noted.insert(noted.find("\"n_lags\""), "\"note\": \"ignored\", ");
    // Skipped keys leave no trace: writing gives back the original text.
    EXPECT_EQ(NeuralPanelForecaster::from_json(noted).to_json(), text);
    // Trailing values, repeated keys and wrong enumeration names fail.
    EXPECT_TRUE(
        serialization_error(text + " {}").starts_with("serialization error: trailing characters at line "));
    std::string twice = text;
    // series_ids now appears twice at the top level.
    twice.insert(1, "\"series_ids\": [],");
    EXPECT_TRUE(
        serialization_error(twice).starts_with("serialization error: duplicate field `series_ids` at line "));
    std::string lower = text;
    // 17 is the length of the quoted name; variant names are matched with their case.
    lower.replace(lower.find("\"PiecewiseLinear\""), 17, "\"piecewiselinear\"");
    EXPECT_TRUE(
        serialization_error(lower).starts_with("serialization error: unknown variant `piecewiselinear`"));
}

TEST(NeuralPanelStateJson, NonFiniteValuesAreWrittenAsNullAndReadBack) {
    NeuralPanelConfig config;
    config.backend = cpu();
    auto forecaster = NeuralPanelForecaster::create(config);
    // NaN, a small, a large and an integral value show the writer's forms: null, 1e-6, 2.5e+16 and
    // 250.0.
    forecaster.ar_weights = {std::numeric_limits<double>::quiet_NaN(), 1e-6, 2.5e16, 250.0};
    const std::string text = forecaster.to_json();
    EXPECT_NE(text.find("\"ar_weights\": [\n    null,\n    1e-6,\n    2.5e+16,\n    250.0\n  ]"),
              std::string::npos);
    const auto back = NeuralPanelForecaster::from_json(text);
    // A null in a number array reads back as NaN.
    EXPECT_TRUE(std::isnan(back.ar_weights[0]));
    EXPECT_EQ(back.to_json(), text);
}

TEST(NeuralPanelMetadata, UnfittedReportWithDefaultSettings) {
    auto forecaster = NeuralPanelForecaster::create(NeuralPanelConfig{});
    const std::string compact = forecaster.metadata_json();
    // Compact metadata lists keys in sorted order, opening with changepoints (10 by default) and
    // component_params.
    EXPECT_TRUE(
        compact.starts_with("{\"changepoints\":10,\"component_params\":{\"ar_net\":null,\"ar_weights\":[],"
                            "\"covar_net\":null,\"future_regressor_weights\":{},\"global_level\":0.0,"
                            "\"global_slope\":0.0,"))
        << compact;
    EXPECT_NE(compact.find("\"config\":{\"ar_layers\":[],\"backend\":{\"available\":"), std::string::npos);
    EXPECT_NE(compact.find(
                  ",\"yearly_fourier_order\":0},\"feature_schema\":[],\"lag_config\":{\"lagged_regressors\":"
                  "{},\"n_lags\":8},\"model\":\"neural_panel\",\"normalization\":null,\"quantiles\":[0.5],"
                  "\"seed\":0,\"series_id_map\":[],\"static_future_covariates\":{},\"train_cutoff\":null}"),
              std::string::npos)
        << compact;
    const json::Value report = forecaster.metadata_value();
    const json::Value* params = report.find("component_params");
    ASSERT_NE(params, nullptr);
    // 18 component parameters; unfitted, all but the two nets and the level and slope are empty
    // containers.
    EXPECT_EQ(params->as_object().size(), 18u);
    for (const auto& [key, value] : params->as_object()) {
        if (key != "ar_net" && key != "covar_net" && key != "global_level" && key != "global_slope") {
            // Any value that is not an array is read as an object here.
            EXPECT_TRUE(value.kind() == json::Kind::Array ? value.as_array().empty()
                                                          : value.as_object().empty())
                << key;
        }
    }
    // The report's config has 30 members.
    EXPECT_EQ(report.find("config")->as_object().size(), 30u);
}

TEST(NeuralPanelMetadata, RenamesFieldsAndReportsTheFittedState) {
    NeuralPanelForecaster forecaster = rich_forecaster();
    // Non-empty lagged-regressor weights and a NaN feature weight let the renamed fields and null
    // output be checked.
    forecaster.covariate_weights = {{"temp", 0.2}};
    forecaster.feature_weights["event:promo:0"] = std::numeric_limits<double>::quiet_NaN();
    const json::Value report = forecaster.metadata_value();
    const json::Value& params = *report.find("component_params");
    // covariate_weights is reported as lagged_regressor_weights.
    EXPECT_EQ(json::to_text(*params.find("lagged_regressor_weights"), json::Layout::Compact),
              "{\"temp\":0.2}");
    // feature_weights is reported as nonstationary_feature_weights, and its NaN is written as
    // null.
    EXPECT_TRUE(params.find("nonstationary_feature_weights")->find("event:promo:0")->is_null());
    // One entry per fitted series, a and b.
    EXPECT_EQ(params.find("local_nonstationary_feature_weights")->as_object().size(), 2u);
    // series_ids is reported as series_id_map.
    EXPECT_EQ(json::to_text(*report.find("series_id_map"), json::Layout::Compact), "[\"a\",\"b\"]");
    // The scaler is reported as normalization, mean as center and scale as scale, each in the
    // report's own number text.
    EXPECT_EQ(
        json::to_text(*report.find("normalization"), json::Layout::Compact),
        "{\"center\":" + json::to_text(json::Value::f64(forecaster.scaler->mean), json::Layout::Compact) +
            ",\"scale\":" + json::to_text(json::Value::f64(forecaster.scaler->scale), json::Layout::Compact) +
            "}");
    // The cutoff is the last fitted row's time, the tenth hourly row, nine hours after the first,
    // written as text.
    EXPECT_EQ(report.find("train_cutoff")->as_string(), "2024-01-01 09:00:00");
    const json::Value& net = *params.find("ar_net");
    std::vector<std::string> keys;
    for (const auto& [key, value] : net.as_object())
        keys.push_back(key);
    // The network's members come out in sorted key order.
    EXPECT_EQ(keys, (std::vector<std::string>{"hidden_layers", "input_width", "layers", "output_width"}));
    EXPECT_EQ(json::to_text(*report.find("config")->find("custom_seasonalities"), json::Layout::Compact),
              "{\"shift\":[12.5,1]}");
    // The report's quantiles include 0.5 between the configured 0.1 and 0.9.
    EXPECT_EQ(json::to_text(*report.find("quantiles"), json::Layout::Compact), "[0.1,0.5,0.9]");
    // The report leaves the row data out.
    const std::string compact = forecaster.metadata_json();
    // Row data and per-step feature state are left out of the report.
    for (const char* absent : {"last_rows", "fitted_rows", "lagged_covariate_tails", "future_feature_specs",
                               "feature_weight_values", "\"frequency\""})
        EXPECT_EQ(compact.find(absent), std::string::npos) << absent;
}

} // namespace
} // namespace zandrel::neural

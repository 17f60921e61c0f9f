// Module functions of the deep decision models. Bodies convert the arguments and parse the JSON texts with
// the interpreter lock held (the artifact before the rows), then fit or predict and write the compact JSON
// result with the lock released.
#include "py/neural/deep_functions.h"

#include <optional>
#include <string>
#include <vector>

#include "neural/deep/deep_models.h"
#include "neural/deep/directional_pair.h"
#include "neural/deep/temporal_entity.h"
#include "py/frame/convert.h"
#include "py/frame/error.h"
#include "py/neural/neural_support.h"
#include "json/error.h"

namespace zandrel::py {

namespace {

namespace deep = zandrel::neural::deep;

// Binds the deep decision models to Python: fit functions turn rows into a JSON artifact text, and
// predict functions take that artifact text back with new rows and return predictions. Every
// function reads its plain arguments first, then parses JSON through parse_json, then moves the
// parsed values into run_neural, which hands them to the model lambda as const references. Three
// predict functions share the predict_value template, instantiated per model with a parser pair, a
// predictor and a writer. The temporal-entity functions and the directional-pair fit serialise
// their result after run_neural returns, not inside it.
Ref deep_response_curve_fit_value(Call& c) {
    const std::string text = c.str(0);
    const std::string response_type = c.str(1);
    // response_type, monotone and backend are captured by reference by the lambda below, while the
    // rows are moved into run_neural and reach the lambda as r.
    const std::optional<std::string> monotone = c.opt_str(2);
    const std::optional<std::string> backend = c.opt_str(3);
    std::vector<deep::DeepResponseRow> rows = parse_json([&] { return deep::parse_response_rows(text); });
    // Fitting and artifact writing both run inside the lambda, so the returned string is the
    // serialized artifact that deep_response_curve_predict_value later parses.
    const std::string out = run_neural(
        [&](const std::vector<deep::DeepResponseRow>& r) {
            return deep::write_response_curve_artifact(
                deep::fit_response_curve_model(r, response_type, monotone, backend));
        },
        std::move(rows));
    return to_py(std::string_view(out));
}

// Parses the artifact, then the rows, and predicts and writes with the lock released.
template <auto ParseArtifact, auto ParseRows, auto Predict, auto Write> Ref predict_value(Call& c) {
    const std::string artifact_text = c.str(0);
    const std::string rows_text = c.str(1);
    // auto keeps each parser's own return type, which must be what Predict accepts as its first
    // argument.
    auto artifact = parse_json([&] { return ParseArtifact(artifact_text); });
    auto rows = parse_json([&] { return ParseRows(rows_text); });
    const std::string out = run_neural([](const auto& a, const auto& r) { return Write(Predict(a, r)); },
                                       std::move(artifact), std::move(rows));
    return to_py(std::string_view(out));
}

Ref deep_event_outcome_fit_value(Call& c) {
    const std::string text = c.str(0);
    // Labels arrive as a Python sequence of floats rather than JSON text, and are moved into
    // run_neural alongside the parsed feature rows.
    std::vector<double> labels = c.f64s(1);
    const std::optional<std::string> backend = c.opt_str(2);
    deep::Rows rows = parse_json([&] { return deep::parse_feature_rows(text); });
    const std::string out = run_neural(
        [&](const deep::Rows& r, const std::vector<double>& l) {
            return deep::write_event_outcome_artifact(deep::fit_event_outcome_model(r, l, backend));
        },
        std::move(rows), std::move(labels));
    return to_py(std::string_view(out));
}

Ref deep_service_residual_fit_value(Call& c) {
    const std::string text = c.str(0);
    const std::optional<std::string> backend = c.opt_str(1);
    std::vector<deep::DeepServiceResidualRow> rows =
        parse_json([&] { return deep::parse_service_residual_rows(text); });
    const std::string out = run_neural(
        [&](const std::vector<deep::DeepServiceResidualRow>& r) {
            return deep::write_service_residual_artifact(deep::fit_service_residual_model(r, backend));
        },
        std::move(rows));
    return to_py(std::string_view(out));
}

Ref deep_temporal_entity_fit_value(Call& c) {
    const std::string text = c.str(0);
    const std::uint64_t lookback = c.u64(1);
    const std::uint64_t horizon = c.u64(2);
    const std::optional<std::string> backend = c.opt_str(3);
    deep::Rows panel = parse_json([&] { return deep::parse_feature_rows(text); });
    // Unlike the response-curve fit, the lambda returns the artifact object, and
    // write_temporal_entity_artifact runs only after run_neural returns.
    const deep::DeepTemporalEntityArtifact artifact = run_neural(
        [&](const deep::Rows& y) { return deep::fit_deep_temporal_entity(y, lookback, horizon, backend); },
        std::move(panel));
    return to_py(std::string_view(deep::write_temporal_entity_artifact(artifact)));
}

Ref deep_temporal_entity_predict_value(Call& c) {
    const std::string text = c.str(0);
    // The horizon given to predict_deep_temporal_entity is taken from this call's second argument
    // and passed with the parsed artifact.
    const std::uint64_t horizon = c.u64(1);
    deep::DeepTemporalEntityArtifact artifact =
        parse_json([&] { return deep::parse_temporal_entity_artifact(text); });
    const deep::Rows forecast = run_neural(
        [&](const deep::DeepTemporalEntityArtifact& a) {
            return deep::predict_deep_temporal_entity(a, horizon);
        },
        std::move(artifact));
    // The forecast rows are turned into JSON text after run_neural returns.
    return to_py(std::string_view(deep::write_forecast_rows(forecast)));
}

// The fit and its in-sample predictions with the interpreter lock held.
Ref deep_directional_pair_predict_value(Call& c) {
    const std::string text = c.str(0);
    const std::vector<deep::DeepDirectionalPairRow> rows =
        parse_json([&] { return deep::parse_directional_pair_rows(text); });
    // rows are captured by reference instead of moved, and to_py converts whatever
    // fit_predict_directional_pairs returns according to its type.
    return to_py(run_neural_held([&] { return deep::fit_predict_directional_pairs(rows); }));
}

Ref deep_directional_pair_fit_value(Call& c) {
    const std::string rows_text = c.str(0);
    const std::optional<std::string> options_text = c.opt_str(1);
    const std::optional<std::string> backend = c.opt_str(2);
    std::vector<deep::DeepDirectionalPairRow> rows =
        parse_json([&] { return deep::parse_directional_pair_rows(rows_text); });
    // options stays default-constructed when options_json is None, so a fit without options uses
    // the DirectionalPairFitOptions defaults.
    deep::DirectionalPairFitOptions options;
    if (options_text)
        options = parse_json([&] { return deep::parse_directional_pair_fit_options(*options_text); });
    // Rows and options are moved into run_neural and backend is captured by reference; the
    // artifact is written to JSON afterwards, and that text is what
    // deep_directional_pair_predict_artifact_value parses back.
    const deep::DeepDirectionalPairArtifact artifact = run_neural(
        [&](const std::vector<deep::DeepDirectionalPairRow>& r, const deep::DirectionalPairFitOptions& o) {
            return deep::fit_directional_pair_model(r, o, backend);
        },
        std::move(rows), std::move(options));
    return to_py(std::string_view(deep::write_directional_pair_artifact(artifact)));
}

// Parses artifact then rows like predict_value, but the prediction stays a vector of doubles and
// goes straight through to_py instead of being written as JSON.
Ref deep_directional_pair_predict_artifact_value(Call& c) {
    const std::string artifact_text = c.str(0);
    const std::string rows_text = c.str(1);
    deep::DeepDirectionalPairArtifact artifact =
        parse_json([&] { return deep::parse_directional_pair_artifact(artifact_text); });
    std::vector<deep::DeepDirectionalPairRow> rows =
        parse_json([&] { return deep::parse_directional_pair_rows(rows_text); });
    const std::vector<double> values = run_neural(
        [](const deep::DeepDirectionalPairArtifact& a, const std::vector<deep::DeepDirectionalPairRow>& r) {
            return deep::predict_directional_pair_model(a, r);
        },
        std::move(artifact), std::move(rows));
    return to_py(values);
}

} // namespace

// The entry counts of these three arrays (3, 2 and 6) must match the bounds in the header's extern
// declarations, or the definitions conflict with them.
const Entry deep_directional_pair_entries[] = {
    def<"deep_directional_pair_predict_value(rows_json)", deep_directional_pair_predict_value>(),
    def<"deep_directional_pair_fit_value(rows_json, options_json=None, backend=None)",
        deep_directional_pair_fit_value>(),
    def<"deep_directional_pair_predict_artifact_value(artifact_json, rows_json)",
        deep_directional_pair_predict_artifact_value>(),
};

const Entry deep_temporal_entity_entries[] = {
    def<"deep_temporal_entity_fit_value(y_json, lookback, horizon, backend=None)",
        deep_temporal_entity_fit_value>(),
    def<"deep_temporal_entity_predict_value(artifact_json, horizon)", deep_temporal_entity_predict_value>(),
};

// Each model contributes a fit entry followed by a predict entry; a predict_value instantiation
// compiles only if its four functions agree in types, e.g. the results of
// parse_event_outcome_artifact and parse_feature_rows must be the two arguments of
// predict_event_outcome_model.
const Entry deep_function_entries[] = {
    def<"deep_response_curve_fit_value(rows_json, response_type, monotone=None, backend=None)",
        deep_response_curve_fit_value>(),
    def<"deep_response_curve_predict_value(artifact_json, rows_json)",
        predict_value<deep::parse_response_curve_artifact, deep::parse_response_rows,
                      deep::predict_response_curve_model, deep::write_response_predictions>>(),
    def<"deep_event_outcome_fit_value(features_json, labels, backend=None)", deep_event_outcome_fit_value>(),
    def<"deep_event_outcome_predict_value(artifact_json, features_json)",
        predict_value<deep::parse_event_outcome_artifact, deep::parse_feature_rows,
                      deep::predict_event_outcome_model, deep::write_event_predictions>>(),
    def<"deep_service_residual_fit_value(rows_json, backend=None)", deep_service_residual_fit_value>(),
    def<"deep_service_residual_predict_value(artifact_json, rows_json)",
        predict_value<deep::parse_service_residual_artifact, deep::parse_service_residual_rows,
                      deep::predict_service_residual_model, deep::write_service_residual_predictions>>(),
};

} // namespace zandrel::py

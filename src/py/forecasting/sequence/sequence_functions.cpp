// Module functions over sequence series. Arguments are converted and the JSON texts parsed with the
// interpreter lock held (a shape fault is ValueError with the argument's prefix and the reader's position);
// the model runs with the lock released and its core error becomes ValueError "invalid input: ...".
#include "py/forecasting/sequence/sequence_functions.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/quoted.h"
#include "core/forecasting/sequence/oof.h"
#include "core/forecasting/sequence/reference_path.h"
#include "core/forecasting/sequence/state_space.h"
#include "py/frame/pool.h"
#include "json/error.h"

namespace zandrel::py {

namespace {

using namespace zandrel::core;

// Every model call goes through here only after all arguments are converted and parsed, so no
// Python object is touched while the lock is released.
template <class F> auto released(F&& operation) {
    return run_released(std::nullopt, operation);
}

// A JSON text argument read whole; a reader error carries the argument's prefix.
template <class F> auto parse(std::string_view prefix, F&& read) -> decltype(read()) {
    // Only json::ReadError is rewrapped, as the prefix followed by the reader's message. Other
    // exceptions pass through unchanged.
    try {
        return read();
    } catch (const json::ReadError& error) {
        throw value_error(std::string(prefix) + error.message());
    }
}

Ref text_result(const std::string& text) {
    return to_py(std::string_view(text));
}

// The frame is parsed with the lock held; only the summary is built with it released.
Ref sequence_validate_value(Call& c) {
    const std::string text = c.str(0);
    const SequenceFrame frame =
        parse("invalid sequence frame: ", [&] { return sequence_frame_from_json(text); });
    return text_result(released([&] { return sequence_frame_summary_json(frame); }));
}

// The series and the reference of a sequence model, read in signature order.
struct SequenceInputs {
    // The series and the reference are parsed before any config, so a bad series is reported ahead
    // of a bad reference or config.
    SequenceSeries series;
    ReferenceSignal reference;
};

SequenceInputs sequence_inputs(const std::string& series_text, const std::string& reference_text) {
    SequenceInputs in;
    // The series is parsed first; the first malformed text raises, and the second is then never
    // read.
    in.series = parse("invalid sequence series: ", [&] { return sequence_series_from_json(series_text); });
    in.reference =
        parse("invalid reference signal: ", [&] { return reference_signal_from_json(reference_text); });
    return in;
}

// All four arguments are converted before any JSON is parsed, so a wrongly typed method fails
// ahead of a malformed series.
Ref sequence_state_space_value(Call& c) {
    const std::string series_text = c.str(0);
    const std::string reference_text = c.str(1);
    const std::optional<std::string> config_text = c.opt_str(2);
    const std::string method_text = c.str_or(3, "ekf");
    const SequenceInputs in = sequence_inputs(series_text, reference_text);
    SequenceStateSpaceConfig config;
    // Without a config, the default-constructed config is used.
    if (config_text)
        config =
            parse("invalid state-space config: ", [&] { return state_space_config_from_json(*config_text); });
    // The method name is resolved only after all JSON has parsed, so a malformed text is reported
    // before an unknown method.
    const StateSpaceMethod method = state_space_method(method_text);
    return text_result(
        released([&] { return to_json(run_state_space(method, in.series, in.reference, config)); }));
}

// One body serves both decoders; Decode is fixed per entry at registration.
template <auto Decode> Ref reference_path_value(Call& c) {
    const std::string series_text = c.str(0);
    const std::string reference_text = c.str(1);
    const std::optional<std::string> config_text = c.opt_str(2);
    const SequenceInputs in = sequence_inputs(series_text, reference_text);
    ReferencePathConfig config;
    if (config_text)
        config = parse("invalid reference path config: ",
                       [&] { return reference_path_config_from_json(*config_text); });
    return text_result(released([&] { return to_json(Decode(in.series, in.reference, config)); }));
}

// The mode decides which optional text is needed: fixed needs weights_json, the others need
// actuals_json. An optional text the mode does not use is never parsed.
Ref sequence_blend_value(Call& c) {
    const std::string candidates_text = c.str(0);
    const std::optional<std::string> weights_text = c.opt_str(1);
    const std::optional<std::string> actuals_text = c.opt_str(2);
    const std::string mode_text = c.str_or(3, "fixed");
    // The candidates are parsed before the mode is checked, so malformed candidates are reported
    // before an unknown mode.
    const std::vector<SequenceCandidate> candidates = parse(
        "invalid sequence candidates: ", [&] { return sequence_candidates_from_json(candidates_text); });
    // The mode is normalised before lookup, and the error quotes the normalised form, not the raw
    // argument.
    const std::string normalised = normalised_sequence_option(mode_text);
    const std::optional<SequenceBlendMode> mode = sequence_blend_mode(normalised);
    if (!mode) throw value_error("unknown sequence blend mode " + quoted_literal(normalised));
    if (*mode == SequenceBlendMode::Fixed) {
        if (!weights_text) throw value_error("fixed sequence blending requires weights_json");
        // In fixed mode the weights are built with the lock held; only the blending runs with it
        // released.
        const BlendWeights weights = fixed_blend_weights(
            parse("invalid blend weights: ", [&] { return blend_weights_from_json(*weights_text); }));
        return text_result(released(
            [&] { return sequence_blend_json(blend_sequence_candidates(weights, candidates), weights); }));
    }
    if (!actuals_text) throw value_error("validation-derived sequence blending requires actuals_json");
    const std::vector<SequenceCandidatePrediction> actuals =
        parse("invalid sequence actuals: ", [&] { return sequence_actuals_from_json(*actuals_text); });
    // In the derived modes the weight fitting itself also runs with the lock released.
    return text_result(released([&] {
        // Any mode other than Fixed or Validation gets constrained non-negative weights.
        const BlendWeights weights = *mode == SequenceBlendMode::Validation
                                         ? validation_derived_blend_weights(candidates, actuals)
                                         : constrained_nonnegative_blend_weights(candidates, actuals);
        return sequence_blend_json(blend_sequence_candidates(weights, candidates), weights);
    }));
}

Ref sequence_validate_oof_meta_training_value(Call& c) {
    const std::string text = c.str(0);
    const auto rows = parse("invalid OOF rows: ", [&] { return sequence_oof_rows_from_json(text); });
    // Nothing is returned on success; a failure leaves as an exception and None is never reached.
    released([&] { validate_oof_meta_training_rows(rows); });
    return none();
}

Ref sequence_generate_group_oof_candidate_rows_value(Call& c) {
    const std::string text = c.str(0);
    const SequenceOofFold fold =
        parse("invalid OOF fold: ", [&] { return sequence_oof_fold_from_json(text); });
    // The fold is parsed with the lock held; the rows are generated and serialised with it
    // released.
    return text_result(released([&] { return to_json(generate_group_oof_candidate_rows(fold)); }));
}

Ref sequence_group_error_summary_value(Call& c) {
    const std::string text = c.str(0);
    const auto rows =
        parse("invalid group prediction rows: ", [&] { return sequence_group_predictions_from_json(text); });
    // The prediction rows are parsed first; the error summary is computed and serialised with the
    // lock released.
    return text_result(released([&] { return to_json(summarize_group_errors(rows)); }));
}

} // namespace

// Eight entries in registration order, matching the array size declared in the header.
const Entry sequence_function_entries[] = {
    def<"sequence_validate_value(frame_json)", sequence_validate_value>(),
    def<"sequence_state_space_value(series_json, reference_json, config_json=None, method=\"ekf\")",
        sequence_state_space_value>(),
    def<"sequence_reference_path_viterbi_value(series_json, reference_json, config_json=None)",
        reference_path_value<decode_reference_path_viterbi>>(),
    def<"sequence_reference_path_posterior_mean_value(series_json, reference_json, config_json=None)",
        reference_path_value<decode_reference_path_posterior_mean>>(),
    def<"sequence_blend_value(candidates_json, weights_json=None, actuals_json=None, mode=\"fixed\")",
        sequence_blend_value>(),
    def<"sequence_validate_oof_meta_training_value(rows_json)", sequence_validate_oof_meta_training_value>(),
    def<"sequence_generate_group_oof_candidate_rows_value(fold_json)",
        sequence_generate_group_oof_candidate_rows_value>(),
    def<"sequence_group_error_summary_value(rows_json)", sequence_group_error_summary_value>(),
};

} // namespace zandrel::py

// The selector, the choice-set report and the benchmark run with the interpreter lock held; the operator
// releases it around its work.
#include "py/neural/decision_functions.h"

#include <optional>
#include <string>
#include <vector>

#include "neural/deep/choice_set.h"
#include "neural/deep/decision_selection.h"
#include "neural/deep/neural_operator.h"
#include "py/frame/convert.h"
#include "py/neural/neural_support.h"

namespace zandrel::py {

namespace {

namespace deep = zandrel::neural::deep;

// Exposes four model functions that need no fitted artifact to Python. Each one reads its
// positional arguments, parses any JSON texts into candidates, constraints or feature rows, runs
// the model and returns the compact JSON string the model writes. The selector, the choice-set
// report and the benchmark do their model work through run_neural_held, while the graph operator
// moves its parsed inputs into run_neural. Each function reads all its plain arguments before any
// JSON is parsed, so a wrong argument type is raised before a JSON error.
Ref deep_constrained_decision_select_value(Call& c) {
    const std::string candidates_text = c.str(0);
    const std::string objective = c.str(1);
    const std::string constraints_text = c.str(2);
    const std::string fallback = c.str(3);
    // A missing risk_aversion (the signature default is None) becomes 0.0.
    const double risk_aversion = c.opt_f64(4).value_or(0.0);
    // Candidates are parsed before constraints, and both are fully parsed before run_neural_held,
    // so no JSON parsing happens inside the selection call.
    const std::vector<deep::Candidate> candidates =
        parse_json([&] { return deep::parse_candidates(candidates_text); });
    const deep::Constraints constraints =
        parse_json([&] { return deep::parse_constraints(constraints_text); });
    const std::string out = run_neural_held([&] {
        return deep::write_decision_selections(
            deep::select_constrained_decisions(candidates, objective, constraints, risk_aversion, fallback));
    });
    return to_py(std::string_view(out));
}

Ref deep_choice_set_transformer_report_value(Call& c) {
    const std::string candidates_text = c.str(0);
    // temperature falls back to 1.0 when not given, the same default the signature text shows;
    // monotone and backend stay empty optionals when absent and are passed through unchanged.
    const double temperature = c.f64_or(1, 1.0);
    const std::optional<std::string> monotone = c.opt_str(2);
    const std::optional<std::string> backend = c.opt_str(3);
    const std::vector<deep::Candidate> candidates =
        parse_json([&] { return deep::parse_candidates(candidates_text); });
    const std::string out = run_neural_held(
        [&] { return deep::choice_set_transformer_report_json(candidates, temperature, monotone, backend); });
    return to_py(std::string_view(out));
}

Ref deep_graph_neural_operator_predict_value(Call& c) {
    const std::string field_text = c.str(0);
    const std::string coordinates_text = c.str(1);
    // Edges are converted from the Python object before any JSON is parsed, and are held non-const
    // so they can be moved into run_neural.
    std::vector<deep::WeightedEdge> edges = weighted_edges_arg(c, 2);
    const std::string exogenous_text = c.str(3);
    const double smoothing = c.f64(4);
    const double coordinate_scale = c.f64(5);
    const std::optional<std::string> backend = c.opt_str(6);
    deep::Rows field = parse_json([&] { return deep::parse_feature_rows(field_text); });
    deep::Rows coordinates = parse_json([&] { return deep::parse_feature_rows(coordinates_text); });
    deep::Rows exogenous = parse_json([&] { return deep::parse_feature_rows(exogenous_text); });
    // run_neural hands the four moved inputs to the lambda in the order they are passed; the
    // callee takes them in a different order, with edges, smoothing and coordinate_scale between
    // the coordinates and the exogenous rows, while the scalars and backend are captured by
    // reference.
    const std::string out = run_neural(
        [&](const deep::Rows& f, const deep::Rows& xy, const std::vector<deep::WeightedEdge>& e,
            const deep::Rows& x) {
            return deep::graph_neural_operator_predict_json(f, xy, e, smoothing, coordinate_scale, x,
                                                            backend);
        },
        std::move(field), std::move(coordinates), std::move(edges), std::move(exogenous));
    return to_py(std::string_view(out));
}

// The Call is unnamed because the Python signature takes no arguments and none is read.
Ref deep_neural_operator_synthetic_benchmark_value(Call&) {
    const std::string out = run_neural_held([] { return deep::neural_operator_synthetic_benchmark_json(); });
    return to_py(std::string_view(out));
}

} // namespace

// The element count must stay equal to the 4 in the header's extern declaration, and each
// signature text must list arguments in the index order its function reads, e.g. risk_aversion is
// the fifth name and is read as index 4.
const Entry decision_function_entries[] = {
    def<"deep_constrained_decision_select_value(candidates_json, objective, constraints_json, fallback, "
        "risk_aversion=None)",
        deep_constrained_decision_select_value>(),
    def<"deep_choice_set_transformer_report_value(candidates_json, temperature=1.0, "
        "monotone_candidate_value=None, backend=None)",
        deep_choice_set_transformer_report_value>(),
    def<"deep_graph_neural_operator_predict_value(field_values_json, coordinates_json, edges, "
        "exogenous_fields_json, smoothing, coordinate_scale, backend=None)",
        deep_graph_neural_operator_predict_value>(),
    def<"deep_neural_operator_synthetic_benchmark_value()", deep_neural_operator_synthetic_benchmark_value>(),
};

} // namespace zandrel::py

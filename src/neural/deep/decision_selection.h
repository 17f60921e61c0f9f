// Constrained decision selection: scored candidates (free JSON objects grouped by "decision_id") become one
// decision row per decision, the best feasible candidate under an objective less a soft-constraint penalty.
// The candidate readers here are shared with the choice-set report.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "neural/deep/deep_models.h"
#include "json/value.h"

namespace zandrel::neural::deep {

// A candidate: a JSON object in tree form (keys sorted, a repeated key keeping its later value).
using Candidate = json::Value;
// Constraint name to bound, visited in byte order of the names.
using Constraints = std::map<std::string, double>;

// The key's number as f64; none when the key is missing or holds another JSON type.
std::optional<double> candidate_number(const Candidate& candidate, std::string_view key);
// The key's text; "{key} must be a string" when it is missing or not a text.
std::string required_string_field(const Candidate& candidate, std::string_view key);
// The key's text, or none when it is missing or not a text.
std::optional<std::string> candidate_text_field(const Candidate& candidate, std::string_view key);

double decision_objective_value(const Candidate& candidate, std::string_view objective, double risk_aversion);
double soft_constraint_penalty(const Candidate& candidate, const Constraints& constraints);
bool satisfies_hard_constraints(const Candidate& candidate, const Constraints& constraints);
// The candidates that meet every hard constraint, in candidate order.
std::vector<const Candidate*> feasible_candidates(const std::vector<const Candidate*>& candidates,
                                                  const Constraints& constraints);
// Whether the first candidate ranks before the second: higher score under the IEEE total order, then the
// smaller candidate_id (missing or not a text counts as empty).
bool decision_candidate_order(const Candidate& first, const Candidate& second, std::string_view objective,
                              double risk_aversion, const Constraints& constraints);

// One row per distinct decision_id, ascending; fallback "raise" makes a decision without feasible
// candidates an error, any other text ranks all its candidates.
std::vector<DeepDecisionSelection>
select_constrained_decisions(const std::vector<Candidate>& candidates, std::string_view objective,
                             const Constraints& constraints, double risk_aversion, std::string_view fallback);

// JSON text of an array of objects, each kept whole.
std::vector<Candidate> parse_candidates(std::string_view text);
// JSON text of one object of numbers.
Constraints parse_constraints(std::string_view text);

} // namespace zandrel::neural::deep

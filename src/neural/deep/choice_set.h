// The choice-set report: candidates grouped by decision get a utility from their own scores and feature
// groups, pulled apart around their decision's mean, and a temperature-scaled softmax per decision (one
// accelerator row softmax over all decisions) gives their choice probabilities; nests, calibration and
// log-loss benchmarks are reported beside them.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "neural/deep/decision_selection.h"
#include "json/fwd.h"

namespace zandrel::neural::deep {

struct ChoicePredictionRow {
    std::string decision_id;
    std::string candidate_id;
    double candidate_value = 0.0;
    double utility = 0.0;
    double choice_probability = 0.0;
    std::optional<double> nested_probability;
};

struct CounterfactualBestRow {
    std::string decision_id;
    std::string candidate_id;
    double candidate_value = 0.0;
    double utility = 0.0;
    double choice_probability = 0.0;
};

struct ChoiceSetReport {
    std::vector<ChoicePredictionRow> predictions;
    std::vector<CounterfactualBestRow> counterfactual_best;
    std::map<std::string, double> calibration;
    std::map<std::string, double> benchmark;
    std::map<std::string, std::string> metadata;
};

const json::RecordDesc& json_record(const ChoicePredictionRow*);
const json::RecordDesc& json_record(const CounterfactualBestRow*);
const json::RecordDesc& json_record(const ChoiceSetReport*);

// A list element as a finite f64; "{name} must contain finite numbers" otherwise.
double finite_number_check(const json::Value& element, std::string_view name);
// The candidate's raw utility: base score, probability times value, the three weighted feature groups and
// the monotone term ("increasing" or "decreasing"; none adds nothing).
double choice_set_candidate_utility(const Candidate& candidate, std::optional<std::string_view> monotone);
// The utilities (no monotone mode) of the candidates whose text "nest_id" equals `nest_id`, in order.
std::vector<double> nest_utilities(std::span<const Candidate* const> candidates, std::string_view nest_id);
// The first candidate whose "chosen" is JSON true.
std::optional<std::size_t> first_chosen_position(std::span<const Candidate* const> candidates);
// Five bins over [0, 1]: sum over non-empty bins of |mean q - mean y| * count / N.
double expected_calibration_error(std::span<const double> predicted, std::span<const double> outcomes);
std::optional<double> choice_set_candidate_value(const Candidate& candidate);

ChoiceSetReport choice_set_transformer_report(const std::vector<Candidate>& candidates, double temperature,
                                              const std::optional<std::string>& monotone,
                                              const std::optional<std::string>& backend);
std::string write_choice_set_report(const ChoiceSetReport& report);
std::string choice_set_transformer_report_json(const std::vector<Candidate>& candidates, double temperature,
                                               const std::optional<std::string>& monotone,
                                               const std::optional<std::string>& backend);

} // namespace zandrel::neural::deep

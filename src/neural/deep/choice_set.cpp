/*
 * Scores candidates grouped into choice sets and builds a report of per-candidate choice
 * probabilities, the best candidate of each decision, calibration and log-loss figures. Candidates
 * are JSON objects read by key; utility_parts adds a base score, response_probability times
 * candidate_value and index-weighted feature arrays, plus an optional monotone term on
 * candidate_value. choice_set_transformer_report groups candidates by decision_id in a std::map,
 * so decisions come out in byte-wise id order and candidates in input order within each, pulls
 * each utility away from its group mean, divides by the temperature and has the selected
 * accelerator backend run one softmax per group over CSR offsets.
 */
#include "neural/deep/choice_set.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "accelerator/backend.h"
#include "accelerator/kernels.h"
#include "base/interrupt.h"
#include "neural/error.h"
#include "json/number_format.h"
#include "json/record.h"

namespace zandrel::neural::deep {

namespace acc = zandrel::accelerator;

namespace {

// sum over k of (w / (k + 1)) * x[k], in index order, over the key's array (a missing key is empty).
double weighted_group(const Candidate& c, std::string_view key, double w) {
    // A missing key adds nothing; a present key that is not an array is an error.
    const json::Value* v = c.find(key);
    if (v == nullptr) return 0.0;
    if (v->kind() != json::Kind::Array) throw invalid_argument(std::string(key) + " must be an array");
    double sum = 0.0;
    const auto& items = v->as_array();
    for (std::size_t k = 0; k < items.size(); ++k)
        sum += (w / static_cast<double>(k + 1)) * finite_number_check(items[k], key);
    return sum;
}

// The utility before its monotone term, and that term.
struct UtilityParts {
    // Features carries everything but the monotone term; the two are kept apart because nest
    // denominators use features alone.
    double features = 0.0;
    double monotone = 0.0;
};

// The base is the first present of expected_utility, utility and score, else 0. With utility 1,
// response_probability 0.5, candidate_value 2, candidate_features [1] and "increasing", features
// is 1 + 0.5·2 + 0.07 = 2.07 and monotone 2·0.05 = 0.1.
UtilityParts utility_parts(const Candidate& c, std::optional<std::string_view> monotone) {
    double base = 0.0;
    if (auto u = candidate_number(c, "expected_utility"))
        base = *u;
    else if (auto u2 = candidate_number(c, "utility"))
        base = *u2;
    else if (auto s = candidate_number(c, "score"))
        base = *s;
    // A missing candidate_value counts as 0 here; the report demands it before scoring.
    const double v = candidate_number(c, "candidate_value").value_or(0.0);
    base = base + candidate_number(c, "response_probability").value_or(0.0) * v;
    double u = ((base + weighted_group(c, "candidate_features", 0.07)) +
                weighted_group(c, "context_features", 0.03)) +
               weighted_group(c, "entity_or_pair_embeddings", 0.02);
    double m = 0.0;
    // Only "increasing" and "decreasing" are accepted; any other mode throws, but only when a mode
    // is given.
    if (monotone) {
        if (*monotone == "increasing")
            m = v * 0.05;
        else if (*monotone == "decreasing")
            m = v * -0.05;
        else
            throw invalid_argument("unsupported monotone mode " + std::string(*monotone));
    }
    return {u, m};
}

} // namespace

// Each overload is picked by the pointer's type; the descriptor is built on the first call and the
// same one returned after that.
const json::RecordDesc& json_record(const ChoicePredictionRow*) {
    using R = ChoicePredictionRow;
    static const json::RecordDesc desc =
        json::record("ChoicePredictionRow")
            .field<&R::decision_id>("decision_id")
            .field<&R::candidate_id>("candidate_id")
            .field<&R::candidate_value>("candidate_value")
            .field<&R::utility>("utility")
            .field<&R::choice_probability>("choice_probability")
            .field<&R::nested_probability, json::OptNull>("nested_probability");
    return desc;
}

const json::RecordDesc& json_record(const CounterfactualBestRow*) {
    using R = CounterfactualBestRow;
    static const json::RecordDesc desc = json::record("CounterfactualBestRow")
                                             .field<&R::decision_id>("decision_id")
                                             .field<&R::candidate_id>("candidate_id")
                                             .field<&R::candidate_value>("candidate_value")
                                             .field<&R::utility>("utility")
                                             .field<&R::choice_probability>("choice_probability");
    return desc;
}

const json::RecordDesc& json_record(const ChoiceSetReport*) {
    using R = ChoiceSetReport;
    static const json::RecordDesc desc = json::record("ChoiceSetReport")
                                             .field<&R::predictions>("predictions")
                                             .field<&R::counterfactual_best>("counterfactual_best")
                                             .field<&R::calibration>("calibration")
                                             .field<&R::benchmark>("benchmark")
                                             .field<&R::metadata>("metadata");
    return desc;
}

// Any number kind is read as a double; a non-number or a NaN or infinity throws with the given
// name.
double finite_number_check(const json::Value& element, std::string_view name) {
    if (element.kind() == json::Kind::Number) {
        const double x = element.as_number().as_f64();
        if (std::isfinite(x)) return x;
    }
    throw invalid_argument(std::string(name) + " must contain finite numbers");
}

// The raw utility, with no group centring and no temperature.
double choice_set_candidate_utility(const Candidate& candidate, std::optional<std::string_view> monotone) {
    const UtilityParts parts = utility_parts(candidate, monotone);
    return parts.features + parts.monotone;
}

// Candidates without a nest_id, or with another one, are skipped; results keep input order and
// leave the monotone term out.
std::vector<double> nest_utilities(std::span<const Candidate* const> candidates, std::string_view nest_id) {
    std::vector<double> out;
    for (const Candidate* c : candidates) {
        const auto nest = candidate_text_field(*c, "nest_id");
        if (nest && *nest == nest_id) out.push_back(choice_set_candidate_utility(*c, std::nullopt));
    }
    return out;
}

// Only a boolean true counts; a chosen of 1 or "true" is ignored.
std::optional<std::size_t> first_chosen_position(std::span<const Candidate* const> candidates) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const json::Value* chosen = candidates[i]->find("chosen");
        if (chosen != nullptr && chosen->kind() == json::Kind::Bool && chosen->as_bool()) return i;
    }
    return std::nullopt;
}

// Five fixed bins of width 0.2, the last closed so q = 1 falls in it. Predictions outside [0, 1],
// NaN included, are skipped but still count in the total. With q {0.1, 0.9} and outcomes {0, 1}:
// bin 0 gives |0.1−0|·0.5 and bin 4 |0.9−1|·0.5, 0.1 in all.
double expected_calibration_error(std::span<const double> predicted, std::span<const double> outcomes) {
    const std::size_t n = std::min(predicted.size(), outcomes.size());
    if (predicted.empty()) return 0.0;
    double q_sum[5] = {}, y_sum[5] = {};
    std::size_t count[5] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const double q = predicted[i];
        if (!(q >= 0.0 && q <= 1.0)) continue;
        // Lower edges belong to the upper bin: 0.2 goes to bin 1.
        const int bin = q < 0.2 ? 0 : q < 0.4 ? 1 : q < 0.6 ? 2 : q < 0.8 ? 3 : 4;
        q_sum[bin] += q;
        y_sum[bin] += outcomes[i];
        ++count[bin];
    }
    const auto total = static_cast<double>(predicted.size());
    double ece = 0.0;
    for (int b = 0; b < 5; ++b) {
        if (count[b] == 0) continue;
        const auto c = static_cast<double>(count[b]);
        ece += std::abs(q_sum[b] / c - y_sum[b] / c) * (c / total);
    }
    return ece;
}

std::optional<double> choice_set_candidate_value(const Candidate& candidate) {
    return candidate_number(candidate, "candidate_value");
}

ChoiceSetReport choice_set_transformer_report(const std::vector<Candidate>& candidates, double temperature,
                                              const std::optional<std::string>& monotone,
                                              const std::optional<std::string>& backend) {
    if (candidates.empty()) throw invalid_argument("choice-set candidates cannot be empty");
    // Written negated so a NaN temperature is refused too.
    if (!(std::isfinite(temperature) && temperature > 0.0))
        throw invalid_argument("temperature must be finite and positive");
    // The map holds pointers into candidates, which must outlive the report's construction.
    std::map<std::string, std::vector<const Candidate*>> groups;
    InterruptBudget budget; // a candidate's fields are looked up by name in every pass
    for (const Candidate& c : candidates) {
        budget.spend(512);
        std::string decision_id = required_string_field(c, "decision_id");
        required_string_field(c, "candidate_id");
        // Checked up front so every later read of candidate_value, including the dereference for
        // prediction rows, finds a value.
        if (!choice_set_candidate_value(c)) throw invalid_argument("candidate_value is required");
        groups[std::move(decision_id)].push_back(&c);
    }
    // Offsets are u32, so the candidate count must fit in one.
    if (candidates.size() > std::numeric_limits<std::uint32_t>::max())
        throw invalid_argument("choice-set candidates exceed the u32 offset range");
    const acc::BackendSelection selection = with_accelerator_errors([&] {
        return acc::select_backend_for_operation(backend ? std::optional<std::string_view>(*backend)
                                                         : std::nullopt,
                                                 acc::AcceleratorOperation::CsrRowSoftmax);
    });
    const std::optional<std::string_view> mode =
        monotone ? std::optional<std::string_view>(*monotone) : std::nullopt;

    // Per candidate, in decision order: the adjusted utility and the utility without a monotone term.
    std::vector<double> adjusted, plain;
    adjusted.reserve(candidates.size());
    plain.reserve(candidates.size());
    std::vector<float> logits;
    logits.reserve(candidates.size());
    // One end offset is appended per group, so group k's logits are [offsets[k], offsets[k+1]):
    // groups of 2 and 3 give {0, 2, 5}.
    std::vector<std::uint32_t> offsets{0};
    offsets.reserve(groups.size() + 1);
    for (const auto& [decision_id, group] : groups) {
        const std::size_t first = adjusted.size();
        double sum = 0.0;
        for (const Candidate* c : group) {
            budget.spend(512);
            const UtilityParts parts = utility_parts(*c, mode);
            const double u = parts.features + parts.monotone;
            adjusted.push_back(u);
            plain.push_back(parts.features);
            sum += u;
        }
        // Each group holds at least one candidate, since groups arise only through push_back, so
        // the mean never divides by zero.
        const double mean = sum / static_cast<double>(group.size());
        for (std::size_t i = first; i < adjusted.size(); ++i) {
            // Equal to 1.15·u − 0.15·mean: utilities {1, 3} with mean 2 become {0.85, 3.15},
            // spreading the group before the temperature divides it.
            adjusted[i] = (adjusted[i] - mean) * 0.15 + adjusted[i];
            logits.push_back(static_cast<float>(adjusted[i] / temperature));
        }
        offsets.push_back(static_cast<std::uint32_t>(adjusted.size()));
    }
    // Probabilities share the logits' layout, one softmax over each group's slice.
    const std::vector<float> probabilities =
        with_accelerator_errors([&] { return acc::csr_row_softmax(selection, offsets, logits); });

    ChoiceSetReport report;
    report.predictions.reserve(candidates.size());
    std::vector<double> pair_q, pair_y;
    double choice_loss = 0.0, independent_loss = 0.0;
    // The second pass walks the same map in the same order, so at stays aligned with adjusted,
    // plain and probabilities.
    std::size_t at = 0;
    for (const auto& [decision_id, group] : groups) {
        const std::size_t n = group.size();
        const double* a = adjusted.data() + at;
        const float* q = probabilities.data() + at;
        // Only groups with a chosen candidate feed the losses and the calibration pairs.
        const std::optional<std::size_t> chosen = first_chosen_position(group);
        if (chosen) {
            // The floor keeps log of a zero probability finite, at most about 27.6 per group.
            choice_loss += -std::log(std::max(static_cast<double>(q[*chosen]), 1e-12));
            // The baseline gives each of the n candidates 1/n; a one-candidate group adds log 1 =
            // 0.
            independent_loss += -std::log(1.0 / static_cast<double>(n));
        }
        std::vector<std::string> ids;
        ids.reserve(n);
        for (const Candidate* c : group)
            ids.push_back(*candidate_text_field(*c, "candidate_id"));
        // Highest adjusted utility wins, ties going to the smaller candidate_id: adjusted {2, 2}
        // with ids {"b", "a"} picks index 1.
        std::size_t best = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] > a[best]) best = i;
            if (a[i] == a[best] && ids[i] < ids[best]) best = i;
        }
        // Nest denominators: sum over the nest's candidates, in group order, of exp(utility without
        // monotone).
        std::map<std::string, double> nest_sums;
        // Denominators sum exp of the plain utilities, without centring or the monotone term.
        for (std::size_t i = 0; i < n; ++i) {
            budget.spend(2048); // the candidate's id, nest and value, looked up by name
            if (auto nest = candidate_text_field(*group[i], "nest_id"))
                nest_sums[*nest] += std::exp(plain[at + i]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const double qi = static_cast<double>(q[i]);
            std::optional<double> nested;
            if (auto nest = candidate_text_field(*group[i], "nest_id")) {
                // The numerator uses the adjusted utility; the denominator is floored at 1e-12,
                // and a non-finite result, e.g. from exp overflow, leaves the nested probability
                // empty.
                const double value = std::exp(a[i]) / std::max(nest_sums[*nest], 1e-12);
                if (std::isfinite(value)) nested = value;
            }
            // Every candidate of a group with a chosen one adds a pair: its probability and 1 for
            // the chosen, 0 for the rest.
            if (chosen) {
                pair_q.push_back(qi);
                pair_y.push_back(i == *chosen ? 1.0 : 0.0);
            }
            report.predictions.push_back(ChoicePredictionRow{
                decision_id, ids[i], *choice_set_candidate_value(*group[i]), a[i], qi, nested});
        }
        report.counterfactual_best.push_back(CounterfactualBestRow{
            decision_id, ids[best], choice_set_candidate_value(*group[best]).value_or(0.0), a[best],
            static_cast<double>(q[best])});
        at += n;
    }
    // Calibration appears only when some pair exists; brier is the mean squared gap between
    // probability and outcome.
    if (!pair_q.empty()) {
        double brier = 0.0;
        for (std::size_t i = 0; i < pair_q.size(); ++i)
            brier += (pair_q[i] - pair_y[i]) * (pair_q[i] - pair_y[i]);
        report.calibration["brier"] = brier / static_cast<double>(pair_q.size());
        report.calibration["ece"] = expected_calibration_error(pair_q, pair_y);
    }
    // Positive only when some chosen group has two or more candidates, since one-candidate groups
    // add 0.
    if (independent_loss > 0.0) {
        report.benchmark["choice_set_log_loss"] = choice_loss;
        report.benchmark["independent_response_log_loss"] = independent_loss;
        report.benchmark["log_loss_improvement"] = independent_loss - choice_loss;
    }
    // Fixed labels, plus the requested and selected backend names and the temperature in plain
    // number form.
    report.metadata = {
        {"architecture", "choice_set_utility_softmax"},
        {"backend_requested", selection.requested},
        {"backend_selected", selection.selected},
        {"candidate_candidate_attention", "false"},
        {"counterfactual_scorer", "CounterfactualCandidateScorer"},
        {"model_class", "ChoiceSetTransformer"},
        {"nested_head", "NestedChoiceHead"},
        {"temperature", json::format_plain_f64(temperature)},
        {"utility_head", "UtilityNet"},
    };
    return report;
}

// Compact layout, in contrast with the pretty form used for artifacts.
std::string write_choice_set_report(const ChoiceSetReport& report) {
    return json::write_text(report, json::Layout::Compact);
}

std::string choice_set_transformer_report_json(const std::vector<Candidate>& candidates, double temperature,
                                               const std::optional<std::string>& monotone,
                                               const std::optional<std::string>& backend) {
    return write_choice_set_report(choice_set_transformer_report(candidates, temperature, monotone, backend));
}

} // namespace zandrel::neural::deep

/*
 * Turns free JSON candidate objects into one chosen candidate per decision. parse_candidates reads
 * each array element whole into a key-sorted object. The number and text readers pull typed fields
 * from that object and treat a missing or wrongly typed key as absent.
 * select_constrained_decisions groups candidates by decision_id and keeps those meeting every hard
 * constraint, or all of them unless the fallback is "raise". It scores each as the objective value
 * less 1000 times the soft-constraint excess, and picks the first after a stable sort on score
 * under IEEE total order, with ties broken by candidate_id. InterruptBudget is charged per
 * candidate, scaled by the constraint count.
 */
#include "neural/deep/decision_selection.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "neural/error.h"
#include "json/input.h"
#include "json/record.h"

namespace zandrel::neural::deep {

namespace {

// A candidate object read whole and put in tree form; anything else is refused as "a map".
struct CandidateCodec {
    using type = Candidate;
    // The kind is checked before buffering, so an array, scalar or null element in the list fails
    // with the "a map" type error; an accepted object is then rebuilt in sorted form.
    static void read(json::Input& in, Candidate& out) {
        if (in.peek() != json::Kind::Object) in.invalid_type("a map");
        json::Value buffered = in.take_buffered();
        out = json::Value::sorted(std::move(buffered.as_object()));
    }
    static void write(json::Writer& w, const Candidate& v) { json::write_value(w, v); }
};

// A missing key, or one holding text, a bool or null, gives 0.
double number_or_zero(const Candidate& c, std::string_view key) {
    return candidate_number(c, key).value_or(0.0);
}

// The first of the two keys that holds a number, else 0.
double first_number(const Candidate& c, std::string_view key, std::string_view fallback) {
    // The first key wins whenever it holds a number, even 0. For example, {"risk_score": "high",
    // "tail_risk": 2} gives 2, and neither key present gives 0.
    if (auto v = candidate_number(c, key)) return *v;
    return number_or_zero(c, fallback);
}

// Signed integers that order like the IEEE 754 total order of the doubles.
std::int64_t total_order_key(double x) {
    // Negative doubles have the sign bit set, so as int64 they are negative but grow with
    // magnitude; flipping the other 63 bits reverses that. So -2.0 ends below -1.0, -0.0 maps to
    // -1 just below +0.0's 0, and NaNs land beyond the infinities of their sign.
    auto bits = std::bit_cast<std::int64_t>(x);
    if (bits < 0) bits ^= INT64_MAX;
    return bits;
}

// Only the amount above the bound counts, and a missing value adds nothing, so soft maxima never
// penalise absent fields.
double excess(std::optional<double> value, double bound) {
    return value ? std::max(*value - bound, 0.0) : 0.0;
}

// An absent value fails, so a hard constraint on a missing field rejects the candidate; a NaN also
// fails because both comparisons are false for it.
bool holds(std::optional<double> value, bool (*test)(double, double), double bound) {
    return value && test(*value, bound);
}

double candidate_score(const Candidate& c, std::string_view objective, double risk_aversion,
                       const Constraints& constraints) {
    // The same score drives both the ranking key and the reported score, so the soft penalty shows
    // in the output.
    return decision_objective_value(c, objective, risk_aversion) - soft_constraint_penalty(c, constraints);
}

} // namespace

std::optional<double> candidate_number(const Candidate& candidate, std::string_view key) {
    const json::Value* v = candidate.find(key);
    // Only JSON numbers count; a numeric string such as "3" is treated as missing.
    if (v == nullptr || v->kind() != json::Kind::Number) return std::nullopt;
    return v->as_number().as_f64();
}

std::optional<std::string> candidate_text_field(const Candidate& candidate, std::string_view key) {
    const json::Value* v = candidate.find(key);
    if (v == nullptr || v->kind() != json::Kind::String) return std::nullopt;
    return v->as_string();
}

std::string required_string_field(const Candidate& candidate, std::string_view key) {
    if (auto text = candidate_text_field(candidate, key)) return std::move(*text);
    throw invalid_argument(std::string(key) + " must be a string");
}

// Risk, utility, probability and value each take a primary key with a fallback. Unknown objectives
// use u + p*v - r*a; for example u=1, p=0.5, v=10, r=2, a=0.5 gives 1+5-1 = 5. max_score falls
// back to u when score is absent, and risk_adjusted_utility still subtracts risk at a=0.
double decision_objective_value(const Candidate& c, std::string_view objective, double a) {
    const double r = first_number(c, "risk_score", "tail_risk");
    const double u = first_number(c, "expected_utility", "utility");
    const double p = first_number(c, "response_probability", "calibrated_probability");
    const double v = first_number(c, "expected_value", "candidate_value");
    if (objective == "max_score") return candidate_number(c, "score").value_or(u) - r * a;
    if (objective == "expected_value" || objective == "max_expected_value") return v - r * a;
    if (objective == "min_expected_value") return -v - r * a;
    if (objective == "risk_adjusted_utility") return u - r * (a + 1.0);
    if (objective == "max_response_probability") return p - r * a;
    if (objective == "probability_weighted_value") return p * v - r * a;
    return (u + p * v) - r * a;
}

double soft_constraint_penalty(const Candidate& c, const Constraints& constraints) {
    double sum = 0.0;
    for (const auto& [name, b] : constraints) {
        // Soft maxima use excess, so missing fields add nothing, but soft minima read a missing
        // field as 0 and pay the whole bound; unknown names add nothing. For example,
        // soft_min_candidate_value 5 with no candidate_value adds 5, which becomes 5000 after
        // scaling.
        if (name == "soft_max_risk_score" || name == "soft_max_tail_risk")
            sum += excess(candidate_number(c, "risk_score"), b);
        else if (name == "soft_max_candidate_value")
            sum += excess(candidate_number(c, "candidate_value"), b);
        else if (name == "soft_min_candidate_value")
            sum += std::max(b - number_or_zero(c, "candidate_value"), 0.0);
        else if (name == "soft_min_response_probability")
            sum += std::max(b - number_or_zero(c, "response_probability"), 0.0);
    }
    // The factor of 1000 makes a small excess outweigh ordinary score gaps: an excess of 0.2 costs
    // 200.
    return 1000.0 * sum;
}

bool satisfies_hard_constraints(const Candidate& c, const Constraints& constraints) {
    constexpr auto at_most = [](double x, double b) { return x <= b; };
    constexpr auto at_least = [](double x, double b) { return x >= b; };
    // Names are visited in sorted order and the first failure returns; names outside the checked
    // set impose nothing.
    for (const auto& [name, b] : constraints) {
        bool ok = true;
        if (name == "max_risk_score" || name == "max_tail_risk")
            ok = holds(candidate_number(c, "risk_score"), at_most, b);
        else if (name == "min_candidate_value")
            ok = holds(candidate_number(c, "candidate_value"), at_least, b);
        else if (name == "max_candidate_value")
            ok = holds(candidate_number(c, "candidate_value"), at_most, b);
        else if (name == "min_response_probability")
            ok = holds(candidate_number(c, "response_probability"), at_least, b);
        if (!ok) return false;
    }
    return true;
}

std::vector<const Candidate*> feasible_candidates(const std::vector<const Candidate*>& candidates,
                                                  const Constraints& constraints) {
    std::vector<const Candidate*> out;
    InterruptBudget budget;
    for (const Candidate* c : candidates) {
        // The charge grows with the constraint count because each candidate is checked against
        // every constraint.
        budget.spend(512 * (constraints.size() + 1));
        if (satisfies_hard_constraints(*c, constraints)) out.push_back(c);
    }
    return out;
}

bool decision_candidate_order(const Candidate& first, const Candidate& second, std::string_view objective,
                              double risk_aversion, const Constraints& constraints) {
    // Both scores are recomputed on each call, using the same rule as the sort in
    // select_constrained_decisions.
    const std::int64_t a = total_order_key(candidate_score(first, objective, risk_aversion, constraints));
    const std::int64_t b = total_order_key(candidate_score(second, objective, risk_aversion, constraints));
    if (a != b) return a > b;
    return candidate_text_field(first, "candidate_id").value_or("") <
           candidate_text_field(second, "candidate_id").value_or("");
}

std::vector<DeepDecisionSelection> select_constrained_decisions(const std::vector<Candidate>& candidates,
                                                                std::string_view objective,
                                                                const Constraints& constraints,
                                                                double risk_aversion,
                                                                std::string_view fallback) {
    // The negated test also rejects NaN, which would slip past a plain risk_aversion < 0 check.
    if (!(std::isfinite(risk_aversion) && risk_aversion >= 0.0))
        throw invalid_argument("risk_aversion must be a nonnegative finite value");
    std::map<std::string, std::vector<const Candidate*>> groups;
    InterruptBudget budget; // fields looked up by name, constraints checked, per candidate
    for (const Candidate& c : candidates) {
        budget.spend(512);
        // The map yields decisions in ascending byte order of decision_id, and a candidate without
        // a text decision_id throws before any ranking. The stored pointers refer into candidates,
        // so that vector must outlive this call.
        groups[required_string_field(c, "decision_id")].push_back(&c);
    }

    std::vector<DeepDecisionSelection> out;
    for (const auto& [decision_id, group] : groups) {
        std::vector<const Candidate*> ranked = feasible_candidates(group, constraints);
        std::string reason = "constraints_satisfied";
        if (ranked.empty()) {
            // Any fallback other than "raise" keeps every candidate of the decision and records
            // the choice in the reason; for example, fallback "all" gives reason "fallback:all".
            if (fallback == "raise")
                throw invalid_argument("no feasible candidates for decision " + decision_id);
            ranked = group;
            reason = "fallback:" + std::string(fallback);
        }
        // Scores are pure functions of a candidate: computed once, then a stable sort by the ranking rule.
        struct Ranked {
            std::int64_t key;
            std::string id;
            double score;
            const Candidate* candidate;
        };
        std::vector<Ranked> order;
        order.reserve(ranked.size());
        for (const Candidate* c : ranked) {
            budget.spend(512 * (constraints.size() + 1));
            const double score = candidate_score(*c, objective, risk_aversion, constraints);
            order.push_back(
                {total_order_key(score), candidate_text_field(*c, "candidate_id").value_or(""), score, c});
        }
        // The keys already encode the total order, so the comparison is on integers; the stable
        // sort keeps input order for candidates equal in both score and id.
        checked_stable_sort(order, [](const Ranked& a, const Ranked& b) {
            return a.key != b.key ? a.key > b.key : a.id < b.id;
        });
        // A group exists only after a candidate was pushed into it, and the fallback restores the
        // full group, so order is never empty here.
        const Ranked& best = order.front();
        // The sort treats a missing id as empty, but the winner must have a text candidate_id or
        // this throws; a missing candidate_value reports 0.
        out.push_back(DeepDecisionSelection{
            decision_id, required_string_field(*best.candidate, "candidate_id"),
            number_or_zero(*best.candidate, "candidate_value"), best.score, std::move(reason)});
    }
    return out;
}

std::vector<Candidate> parse_candidates(std::string_view text) {
    std::vector<Candidate> out;
    // Parsing uses the default depth budget, reads each array element through CandidateCodec, and
    // writes into out through the untyped pointer.
    json::detail::read_text(
        text, &out,
        [](json::Input& in, void* o) {
            json::List<CandidateCodec>::read(in, *static_cast<std::vector<Candidate>*>(o));
        },
        json::kDefaultDepthBudget);
    return out;
}

Constraints parse_constraints(std::string_view text) {
    return json::read_text<Constraints>(text);
}

} // namespace zandrel::neural::deep

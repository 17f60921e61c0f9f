/*
 * Picks one forecasting candidate from a map of validation scores, screens picks against the lag
 * baseline and a magnitude limit, turns validation scores into expert weights, and computes the
 * baseline candidate forecasts themselves. choose_candidate dispatches on the selection source to
 * a plain minimum, a hierarchical rule or a tolerance band. All three order scores with
 * total_less, skip non-finite scores where any finite one exists, and break near-ties with
 * candidate_complexity_rank. Gating runs in two steps: GatingConfig::make checks the options, then
 * compute_gating_weights picks the most specific score scope, weights the experts by inverse error
 * and can clamp the weights to bounds. Long loops call check_interrupt so that large tables can be
 * cancelled.
 */
#include "core/forecasting/hierarchy/candidates.h"

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "core/utilities/text.h"
#include "json/value.h"
#include "json/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <tuple>

namespace zandrel::core {

namespace {

// True for an empty name and for one made only of Unicode white space.
bool blank(std::string_view text) noexcept {
    return trim_unicode_whitespace(text).empty();
}

// Turns the bit pattern into an integer whose signed order is the IEEE total order. For a negative
// double, k >> 63 is all ones, and after the unsigned shift the mask flips every bit except the
// sign, so larger magnitudes compare lower. Positive values keep their bits unchanged. The result
// puts -0 below +0, negative NaN below -inf and positive NaN above +inf.
std::int64_t total_key(double x) noexcept {
    auto k = std::bit_cast<std::int64_t>(x);
    k ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
    return k;
}

// Sources for which the lag consistency guard is skipped; unlike the minimum set below, this set
// includes hierarchical_reconciliation.
bool is_competition_source(std::string_view s) noexcept {
    return s == "rank_portfolio" || s == "classical_competition" || s == "classical_competition_full" ||
           s == "hierarchical_reconciliation";
}

bool is_minimum_source(std::string_view s) noexcept {
    return s == "rank_portfolio" || s == "classical_competition" || s == "classical_competition_full";
}

// Keeps only finite scores. The source map iterates in name order, so hinting at end() appends
// each entry in constant time.
CandidateScores finite_scores(const CandidateScores& scores) {
    CandidateScores out;
    for (const auto& [name, score] : scores)
        if (std::isfinite(score)) out.emplace_hint(out.end(), name, score);
    return out;
}

// The lowest entry under the total order, the earlier name on ties; `scores` is non-empty.
const std::pair<const std::string, double>& lowest(const CandidateScores& scores) {
    // The comparison is strict, so an equal later score never replaces the earlier name. Because
    // the order is total, a positive NaN never wins and a negative NaN beats every number, which
    // is why callers filter with finite_scores first.
    auto best = scores.begin();
    for (auto it = std::next(best); it != scores.end(); ++it)
        if (total_less(it->second, best->second)) best = it;
    return *best;
}

// Works only on finite scores. With none at all it falls back to the robust band, which in turn
// falls back to the plain minimum.
std::string choose_hierarchical(const CandidateChoiceOptions& options, const CandidateScores& scores) {
    const CandidateScores f = finite_scores(scores);
    if (f.empty()) return choose_robust_candidate(scores, options.robust_relative_tolerance);
    const double best = lowest(f).second;
    // The lag score is taken from the finite set, so when it is present it is always finite.
    std::optional<double> lag;
    if (const auto it = f.find("zandrel_lag"); it != f.end()) lag = it->second;
    // The gate requires a relative gain over a positive lag score. Example: with lag 10 and a
    // minimum gain of 0.03, a score of 9.6 gains 0.04 and passes, while 9.8 gains 0.02 and fails.
    // With no lag score, or a non-positive one, every score passes.
    const auto passes_gate = [&](double score) {
        if (!lag || *lag <= 0.0) return true;
        return 1.0 - score / *lag >= options.min_relative_gain;
    };
    // The two named blends can win only when at most one inner origin is known, or the count is
    // absent.
    const bool few_origins = !options.inner_origin_count || *options.inner_origin_count <= 1;
    const auto blend_qualifies = [&](const char* name, double factor) {
        const auto it = f.find(name);
        // When best is negative, factor × best lies below every score, so neither blend can
        // qualify.
        return few_origins && it != f.end() && it->second <= factor * best && passes_gate(it->second);
    };
    // Order matters: the reconciled blend within 0.1% of best wins before the point blend within
    // 1.5% is looked at, even when the point blend scores lower.
    if (blend_qualifies("shared_reconciled_autostats_blend", 1.001))
        return "shared_reconciled_autostats_blend";
    if (blend_qualifies("shared_point_autostats_elapsed_phase_blend", 1.015))
        return "shared_point_autostats_elapsed_phase_blend";

    // Among the reconciled family within 1.5% of best that pass the gate, the highest complexity
    // rank wins. A name with an unlisted suffix ranks 20, above the listed 15 to 17.
    constexpr std::string_view family = "shared_elapsed_phase_total_reconciled_";
    const std::pair<const std::string, double>* choice = nullptr;
    for (const auto& entry : f) {
        if (!entry.first.starts_with(family) || !(entry.second <= 1.015 * best) || !passes_gate(entry.second))
            continue;
        if (choice == nullptr) {
            choice = &entry;
            continue;
        }
        const auto rank = candidate_complexity_rank(entry.first),
                   current = candidate_complexity_rank(choice->first);
        // On equal rank the later entry replaces the choice when its score is not above the
        // current one, so ties go to the later name.
        if (rank > current || (rank == current && !total_less(choice->second, entry.second))) choice = &entry;
    }
    if (choice != nullptr) return choice->first;

    // Last resort is the lowest finite score, but only when it beats the lag score by the minimum
    // gain. Example: lag 10 with gain 0.03 returns zandrel_lag for a best score of 9.8.
    const auto& c = lowest(f);
    if (lag && *lag > 0.0 && c.first != "zandrel_lag" && 1.0 - c.second / *lag < options.min_relative_gain)
        return "zandrel_lag";
    return c.first;
}

// The negated test also rejects NaN, since every comparison with NaN is false.
void check_finite_nonnegative(double value, const char* message) {
    if (!(std::isfinite(value) && value >= 0.0)) raise_invalid_input(message);
}

// Decimal text as the language's float reader takes it: optional sign, then "inf", "infinity", "nan" (any
// case) or digits with an optional point and exponent. No white space, no hexadecimal.
std::optional<double> parse_decimal(std::string_view text) {
    // Only the sign is stripped here. Both the special-word test and the digit scan work on the
    // rest of the text.
    std::string_view body = text;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    std::string lower;
    for (const char ch : body)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    // The three words are matched in any case after lowering; "infinity" is then read by strtod.
    bool valid = lower == "inf" || lower == "infinity" || lower == "nan";
    if (!valid) {
        // Digits may sit on either side of the point, but there must be at least one in total:
        // ".5" and "5." are accepted, while "." and "" are not.
        std::size_t i = 0, digits = 0;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])))
            ++i, ++digits;
        if (i < body.size() && body[i] == '.') {
            ++i;
            while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])))
                ++i, ++digits;
        }
        valid = digits > 0;
        // An exponent marker needs at least one digit after its optional sign, so "1e" and "1e+"
        // fail.
        if (valid && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            ++i;
            if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
            std::size_t exp_digits = 0;
            while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])))
                ++i, ++exp_digits;
            valid = exp_digits > 0;
        }
        // Any text left over after the scan rejects the whole input, including white space and a
        // "0x" prefix.
        valid = valid && i == body.size();
    }
    if (!valid) return std::nullopt;
    // strtod needs a null-terminated string, and it is given the full text with its sign.
    const std::string owned(text);
    // lower can start with "nan" here only when it is exactly "nan". NaN is built directly instead
    // of being read by strtod.
    if (lower.starts_with("nan")) return std::nan("") * (text[0] == '-' ? -1.0 : 1.0);
    return std::strtod(owned.c_str(), nullptr);
}

// Passes a finite value through unchanged; otherwise it raises with the subject as the message
// prefix.
double finite_forecast(double value, const char* subject) {
    if (!std::isfinite(value)) raise_invalid_input(std::string(subject) + " forecast must be finite");
    return value;
}

// Rejects the whole history if any single value is NaN or infinite.
void check_finite_history(std::span<const double> values, const char* subject) {
    for (const double v : values)
        if (!std::isfinite(v)) raise_invalid_input(std::string(subject) + " values must be finite");
}

} // namespace

// A strict weak order over every double, NaN included, so it is usable in sorts and in min
// searches.
bool total_less(double a, double b) noexcept {
    return total_key(a) < total_key(b);
}

// Lower ranks are simpler models. The robust band prefers the lowest rank, and the hierarchical
// family loop prefers the highest.
std::uint32_t candidate_complexity_rank(std::string_view name) noexcept {
    static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 22> table{{
        {"zandrel_lag", 0},
        {"zandrel_autostats_bank", 1},
        {"shared_seasonal_base", 2},
        {"shared_half_drift", 3},
        {"shared_drift", 4},
        {"shared_seasonal_drift", 5},
        {"shared_seasonal_cycle_drift_050", 6},
        {"shared_seasonal_cycle_drift_075", 7},
        {"zandrel_auto_forecast", 8},
        {"zandrel_validation_weighted_ensemble", 9},
        {"shared_calendar_dom", 10},
        {"shared_calendar_elapsed_phase", 11},
        {"shared_market_neutral_zero", 12},
        {"shared_elapsed_phase_rank_blend", 13},
        {"shared_calendar_autostats_blend", 14},
        {"shared_elapsed_phase_total_reconciled_020", 15},
        {"shared_elapsed_phase_total_reconciled_035", 16},
        {"shared_elapsed_phase_total_reconciled_050", 17},
        {"shared_reconciled_autostats_blend", 19},
        {"shared_total_reconciled_auto", 20},
        {"shared_point_autostats_elapsed_phase_blend", 20},
        {"zandrel_point_auto", 24},
    }};
    // A linear scan over 22 entries, matched by exact name.
    for (const auto& [entry, rank] : table)
        if (entry == name) return rank;
    // Any name not in the table ranks 20, the same as shared_total_reconciled_auto and the point
    // blend.
    return 20;
}

// The NaN and infinity checks come first, and both ends are inclusive, so 0 and 1 are valid
// values.
void check_unit_interval_option(std::string_view option, double value) {
    if (!(std::isfinite(value) && value >= 0.0 && value <= 1.0))
        raise_invalid_input("gating " + std::string(option) + " must be finite and between 0 and 1");
}

// The source must not be blank, and both tolerances must lie in [0, 1]. inner_origin_count is
// accepted unchecked.
CandidateChoiceOptions CandidateChoiceOptions::make(std::string source,
                                                    std::optional<std::uint64_t> inner_origin_count,
                                                    double robust_relative_tolerance,
                                                    double min_relative_gain) {
    if (blank(source)) raise_invalid_input("candidate selection source must be non-empty");
    check_unit_interval_option("robust_relative_tolerance", robust_relative_tolerance);
    check_unit_interval_option("min_relative_gain", min_relative_gain);
    return {std::move(source), inner_origin_count, robust_relative_tolerance, min_relative_gain};
}

// Minimum sources take the lowest finite score, or the lowest of all scores when none is finite.
// hierarchical_reconciliation has its own rule, and every other source string, unknown ones
// included, uses the robust band.
std::string choose_candidate(const CandidateChoiceOptions& options, const CandidateScores& scores) {
    if (scores.empty()) raise_invalid_input("candidate selection requires at least one score");
    if (is_minimum_source(options.source)) {
        const CandidateScores f = finite_scores(scores);
        return f.empty() ? choose_minimum_candidate(scores) : lowest(f).first;
    }
    if (options.source == "hierarchical_reconciliation") return choose_hierarchical(options, scores);
    return choose_robust_candidate(scores, options.robust_relative_tolerance);
}

// Every finite score up to (1 + tolerance) × best is eligible, and among those the simplest model
// wins. Example: with tolerance 0.05 and best 10, the band is 10.5, so zandrel_lag at 10.4 (rank
// 0) beats shared_drift at 10 (rank 4).
std::string choose_robust_candidate(const CandidateScores& scores, double tolerance) {
    const CandidateScores f = finite_scores(scores);
    if (f.empty()) return choose_minimum_candidate(scores);
    const auto& best = lowest(f);
    const double band = (1.0 + tolerance) * best.second;
    const std::pair<const std::string, double>* choice = nullptr;
    for (const auto& entry : f) {
        if (!(entry.second <= band)) continue;
        if (choice == nullptr) {
            choice = &entry;
            continue;
        }
        const auto rank = candidate_complexity_rank(entry.first),
                   current = candidate_complexity_rank(choice->first);
        // On equal rank the lower score wins, and exact ties keep the earlier name.
        if (rank < current || (rank == current && total_less(entry.second, choice->second))) choice = &entry;
    }
    // A negative best score leaves the band empty: the best entry itself is the choice.
    return choice != nullptr ? choice->first : best.first;
}

// Considers every score, non-finite ones included, and needs a non-empty map just as lowest does.
std::string choose_minimum_candidate(const CandidateScores& scores) {
    return lowest(scores).first;
}

// ---- catalogue and guards

std::vector<std::string> shared_candidate_names() {
    // A fresh list in a fixed order on each call; selectable_candidate_names builds on it.
    return {"shared_seasonal_base",
            "shared_calendar_dom",
            "shared_calendar_elapsed_phase",
            "shared_drift",
            "shared_half_drift",
            "shared_seasonal_drift",
            "shared_seasonal_cycle_drift_050",
            "shared_seasonal_cycle_drift_075"};
}

// Any model other than zandrel_auto_forecast gets only the eight shared names. For that model,
// zandrel_lag goes first and extras for the source are appended; an unknown source adds nothing
// more.
std::vector<std::string> selectable_candidate_names(std::string_view model, std::string_view source) {
    std::vector<std::string> names = shared_candidate_names();
    if (model != "zandrel_auto_forecast") return names;
    names.insert(names.begin(), "zandrel_lag");
    if (source == "rank_portfolio") {
        names.insert(names.end(),
                     {"shared_market_neutral_zero", "shared_elapsed_phase_rank_blend", "zandrel_point_auto"});
    } else if (source == "classical_competition" || source == "classical_competition_full") {
        names.emplace_back("zandrel_autostats_bank");
    } else if (source == "hierarchical_reconciliation") {
        names.insert(names.end(),
                     {"zandrel_autostats_bank", "shared_calendar_autostats_blend",
                      "shared_elapsed_phase_total_reconciled_020",
                      "shared_elapsed_phase_total_reconciled_035",
                      "shared_elapsed_phase_total_reconciled_050", "shared_reconciled_autostats_blend",
                      "shared_point_autostats_elapsed_phase_blend", "shared_total_reconciled_auto"});
    }
    return names;
}

// Order of preference: zandrel_lag for the classical profiles of the auto model, then the model
// itself, then the lowest complexity rank. The strict comparison keeps the earliest listed name on
// equal ranks.
std::string choose_validation_unavailable_candidate(std::string_view model, std::string_view profile,
                                                    const std::vector<std::string>& candidates) {
    if (blank(model)) raise_invalid_input("model name must not be empty");
    if (blank(profile)) raise_invalid_input("validation profile must not be empty");
    if (candidates.empty())
        raise_invalid_input("validation fallback requires at least one available candidate");
    const auto has = [&](std::string_view name) {
        return std::find(candidates.begin(), candidates.end(), name) != candidates.end();
    };
    if ((profile == "classical_competition" || profile == "classical_competition_full") &&
        model == "zandrel_auto_forecast" && has("zandrel_lag"))
        return "zandrel_lag";
    if (has(model)) return std::string(model);
    const std::string* best = &candidates[0];
    for (const auto& name : candidates)
        if (candidate_complexity_rank(name) < candidate_complexity_rank(*best)) best = &name;
    return *best;
}

// Returns a compact JSON report when a candidate lost to the lag on any inner origin, and nothing
// otherwise. Competition sources and the lag itself are never checked.
std::optional<std::string> lag_origin_consistency_guard(std::string_view candidate, std::string_view source,
                                                        std::span<const double> lag_scores,
                                                        std::span<const double> candidate_scores) {
    if (is_competition_source(source) || candidate == "zandrel_lag") return std::nullopt;
    // Origins are paired by index up to the shorter list. An origin is skipped when either score
    // is non-finite or the lag score is not positive.
    const std::size_t n = std::min(lag_scores.size(), candidate_scores.size());
    std::vector<double> gains;
    std::uint64_t losing = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = candidate_scores[i], l = lag_scores[i];
        if (!std::isfinite(c) || !std::isfinite(l) || !(l > 0.0)) continue;
        if (c > l) ++losing;
        gains.push_back(1.0 - c / l);
    }
    // At least two usable origins and at least one strict loss are needed. Example: lag [10, 10]
    // against candidate [9, 11] gives gains 0.1 and -0.1, one losing origin, a minimum of -0.1 and
    // a mean of 0.
    if (gains.size() < 2 || losing == 0) return std::nullopt;
    double min = gains[0], sum = 0.0;
    for (const double g : gains) {
        min = std::min(min, g);
        sum += g;
    }
    const double mean = sum / static_cast<double>(gains.size());
    // A gain can overflow to infinity when the lag score is tiny, and such a value is written as
    // null.
    const auto number = [](double v) {
        return std::isfinite(v) ? json::Value::f64(v) : json::Value(nullptr);
    };
    // The keys are sorted, so the report text does not depend on insertion order.
    const json::Value report = json::Value::sorted({
        {"candidate", json::Value(std::string(candidate))},
        {"reason", json::Value("candidate_lost_at_least_one_inner_origin_to_lag")},
        {"origin_count", json::Value::u64(gains.size())},
        {"losing_origin_count", json::Value::u64(losing)},
        {"min_relative_gain_vs_lag", number(min)},
        {"mean_relative_gain_vs_lag", number(mean)},
    });
    return json::to_text(report, json::Layout::Compact);
}

// The limit is the larger of 1000 and 100 × max(training, 1). Example: training 0.5 gives a limit
// of 1000, and training 50 gives 5000. The limit itself is allowed.
bool magnitude_guard_allows(double forecast_max_abs, double training_max_abs) {
    check_finite_nonnegative(forecast_max_abs, "forecast magnitude must be finite and non-negative");
    check_finite_nonnegative(training_max_abs, "training magnitude must be finite and non-negative");
    return forecast_max_abs <= std::max(100.0 * std::max(training_max_abs, 1.0), 1000.0);
}

// The stable set holds names with a finite score and a magnitude entry that passes the guard. A
// bad magnitude value raises instead of being skipped.
std::string choose_stable_magnitude_candidate(const std::string& selected, const CandidateScores& scores,
                                              const CandidateScores& magnitudes, double training_max_abs,
                                              std::optional<std::uint64_t> inner_origin_count) {
    CandidateScores stable;
    for (const auto& [name, score] : scores) {
        if (!std::isfinite(score)) continue;
        const auto it = magnitudes.find(name);
        if (it == magnitudes.end()) continue;
        if (magnitude_guard_allows(it->second, training_max_abs))
            stable.emplace_hint(stable.end(), name, score);
    }
    // The current pick is kept whenever it is stable. With nothing stable the answer is
    // zandrel_lag, even if the lag has no score.
    if (stable.contains(selected)) return selected;
    if (stable.empty()) return "zandrel_lag";
    // Otherwise the stable set is re-chosen with the hierarchical rule, using tolerance 0.05 and
    // minimum gain 0.03.
    const auto options =
        CandidateChoiceOptions::make("hierarchical_reconciliation", inner_origin_count, 0.05, 0.03);
    return choose_candidate(options, stable);
}

bool relative_loss_displacement_allowed(double baseline_loss, double candidate_loss,
                                        double min_relative_gain) {
    if (!std::isfinite(baseline_loss)) raise_invalid_input("baseline loss must be finite");
    if (!std::isfinite(candidate_loss)) raise_invalid_input("candidate loss must be finite");
    if (!(std::isfinite(min_relative_gain) && min_relative_gain >= 0.0 && min_relative_gain <= 1.0))
        raise_invalid_input("displacement relative gain must be finite and between 0 and 1");
    // The gain is relative to the baseline's magnitude, with 1e-12 as the smallest divisor.
    // Example: baseline 10 and candidate 9 gain 0.1, so the displacement is allowed at 0.05 and
    // refused at 0.2.
    return (baseline_loss - candidate_loss) / std::max(std::fabs(baseline_loss), 1e-12) >= min_relative_gain;
}

std::map<std::string, double> validation_ensemble_weights(const CandidateScores& scores) {
    if (scores.empty()) raise_invalid_input("validation ensemble requires at least one candidate score");
    for (const auto& [name, score] : scores) {
        if (blank(name)) raise_invalid_input("validation ensemble candidate names must be non-empty");
        if (!(std::isfinite(score) && score >= 0.0))
            raise_invalid_input("validation ensemble score for '" + name +
                                "' must be finite and non-negative");
    }
    std::vector<std::pair<std::string, double>> kept(scores.begin(), scores.end());
    // The map is already in name order, so a stable sort by score breaks ties by name.
    checked_stable_sort(kept, [](const auto& a, const auto& b) { return total_less(a.second, b.second); });
    // At most the four best scores take part.
    if (kept.size() > 4) kept.resize(4);
    std::map<std::string, double> weights;
    // Sorted non-negative scores put every zero first. Zeros share the weight equally, and any
    // non-zero score among the kept four gets none.
    if (kept[0].second == 0.0) {
        std::size_t zeros = 0;
        while (zeros < kept.size() && kept[zeros].second == 0.0)
            ++zeros;
        for (std::size_t i = 0; i < zeros; ++i)
            weights[kept[i].first] = 1.0 / static_cast<double>(zeros);
        return weights;
    }
    // Weights grow with the square of best/score before normalising. Example: scores 1 and 2 give
    // raw weights 1 and 0.25, which normalise to 0.8 and 0.2.
    const double best = kept[0].second;
    for (const auto& [name, score] : kept) {
        const double ratio = best / score;
        weights[name] = ratio * ratio;
    }
    return normalize_gating_weights(weights);
}

// True only for low_frequency_competition, with a season of 12 or with a season of 1 and a horizon
// of at least 7.
bool requires_lag_spine(std::string_view source, std::uint64_t season_length,
                        std::uint64_t horizon) noexcept {
    return source == "low_frequency_competition" &&
           (season_length == 12 || (season_length == 1 && horizon >= 7));
}

// classical_competition includes autostats only for seasons 1, 4 or 12 with a horizon below 25.
// The full and hierarchical sources always include it, and any other source never does.
bool include_autostats_candidate(std::string_view source, std::uint64_t season_length,
                                 std::uint64_t horizon) noexcept {
    if (source == "classical_competition")
        return (season_length == 1 || season_length == 4 || season_length == 12) && horizon < 25;
    return source == "classical_competition_full" || source == "hierarchical_reconciliation";
}

bool native_auto_raw_candidate_is_confident(const std::optional<std::string>& selected,
                                            std::optional<double> gain) noexcept {
    // Needs zandrel_raw selected together with a finite gain of at least 0.5; a missing gain
    // counts as not confident.
    return selected && *selected == "zandrel_raw" && gain && std::isfinite(*gain) && *gain >= 0.5;
}

std::vector<std::uint64_t> candidate_validation_cutoff_indices(std::uint64_t count, std::uint64_t horizon,
                                                               const std::optional<std::string>& profile) {
    if (horizon == 0) raise_invalid_input("candidate validation horizon must be positive");
    // Three origins when no profile is given or it is a minimum source, two otherwise.
    const std::uint64_t origins = !profile || is_minimum_source(*profile) ? 3 : 2;
    std::vector<std::uint64_t> cutoffs;
    if (count <= 2 || horizon >= count - 2) return cutoffs; // count ≤ horizon + 2, without overflow
    // A cutoff must leave at least max(14, horizon) training points.
    const std::uint64_t floor = std::max<std::uint64_t>(14, horizon);
    // Stepping e downward yields the cutoffs in ascending order. Example: count 30, horizon 7 and
    // three origins give 9 (dropped), 16 and 23.
    for (std::uint64_t e = origins; e >= 1; --e) {
        if (horizon > count / e) continue; // horizon × e > count
        const std::uint64_t cutoff = count - horizon * e;
        if (cutoff >= floor) cutoffs.push_back(cutoff);
    }
    return cutoffs;
}

// ---- gating weights

ValidationScore ValidationScore::overall(std::string_view expert, std::string_view metric, double value) {
    // An overall score carries neither a series nor a horizon. Gating matches scopes exactly, so
    // the three factories fill different scopes.
    return {std::string(expert), std::nullopt, std::nullopt, std::string(metric), value};
}

ValidationScore ValidationScore::for_series(std::string_view expert, std::string_view series_id,
                                            std::string_view metric, double value) {
    return {std::string(expert), std::string(series_id), std::nullopt, std::string(metric), value};
}

ValidationScore ValidationScore::for_horizon(std::string_view expert, std::uint64_t horizon,
                                             std::string_view metric, double value) {
    return {std::string(expert), std::nullopt, horizon, std::string(metric), value};
}

// Keys are written in sorted order. An absent series or horizon and a non-finite value all become
// null.
json::Value ValidationScore::to_json_value() const {
    return json::Value::sorted({
        {"expert", json::Value(expert)},
        {"series_id", series_id ? json::Value(*series_id) : json::Value(nullptr)},
        {"horizon", horizon ? json::Value::u64(*horizon) : json::Value(nullptr)},
        {"metric", json::Value(metric)},
        {"value", std::isfinite(value) ? json::Value::f64(value) : json::Value(nullptr)},
    });
}

// Rows keep the order of the input.
json::Value validation_scores_value(std::span<const ValidationScore> scores) {
    json::Value::Array rows;
    rows.reserve(scores.size());
    for (const ValidationScore& score : scores)
        rows.push_back(score.to_json_value());
    return json::Value(std::move(rows));
}

// Returns the same reference so that it can wrap the table inline. It raises on the first bad
// entry.
const std::vector<ValidationScore>& validate_validation_scores(const std::vector<ValidationScore>& scores) {
    if (scores.empty()) raise_invalid_input("validation score table requires at least one score");
    std::set<std::tuple<std::string_view, std::optional<std::string_view>, std::optional<std::uint64_t>,
                        std::string_view>>
        seen;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        // Checks at entries 0, 4096, 8192 and so on.
        if ((i & 4095) == 0) check_interrupt();
        const auto& s = scores[i];
        if (blank(s.expert)) raise_invalid_input("validation score experts must be non-empty");
        if (blank(s.metric)) raise_invalid_input("validation score metrics must be non-empty");
        if (!(std::isfinite(s.value) && s.value >= 0.0))
            raise_invalid_input("validation scores must be finite and non-negative");
        if (s.horizon && *s.horizon == 0) raise_invalid_input("validation score horizons must be positive");
        // A set keeps the check linear-logarithmic: a panel model scores every series of every expert.
        const std::optional<std::string_view> series =
            s.series_id ? std::optional<std::string_view>(*s.series_id) : std::nullopt;
        // The key leaves out the value, so two scores for the same expert, scope and metric
        // conflict even when their values differ. The string views point into `scores`, which
        // outlives the set.
        if (!seen.emplace(s.expert, series, s.horizon, s.metric).second)
            raise_invalid_input("duplicate validation score entry");
    }
    return scores;
}

// Every option is checked before anything is moved. error_floor must be positive because it bounds
// the divisor of the inverse-error weights.
GatingConfig GatingConfig::make(std::string metric, std::vector<ValidationScore> scores,
                                GatingOptions options) {
    if (blank(metric)) raise_invalid_input("gating metric must be non-empty");
    if (!(std::isfinite(options.error_floor) && options.error_floor > 0.0))
        raise_invalid_input("gating error_floor must be finite and positive");
    if (options.top_k && *options.top_k == 0)
        raise_invalid_input("gating top_k must be positive when provided");
    if (options.hard_winner_relative_gain)
        check_unit_interval_option("hard_winner_relative_gain", *options.hard_winner_relative_gain);
    if (options.weight_bounds) {
        const auto [lo, hi] = *options.weight_bounds;
        // hi > 0 rules out bounds that would force every weight to zero.
        if (!(std::isfinite(lo) && std::isfinite(hi) && lo >= 0.0 && lo <= hi && hi <= 1.0 && hi > 0.0))
            raise_invalid_input("gating weight bounds must satisfy 0 <= min <= max <= 1");
    }
    if (options.baseline && blank(*options.baseline))
        raise_invalid_input("gating baseline must be non-empty");
    if (options.baseline_displacement_gain)
        check_unit_interval_option("baseline_displacement_gain", *options.baseline_displacement_gain);
    // A displacement gain is meaningless without an expert to displace.
    if (options.baseline_displacement_gain && !options.baseline)
        raise_invalid_input("baseline_displacement_gain requires a baseline");
    return {std::move(metric), std::move(scores), std::move(options)};
}

namespace {

// Gain of the candidate over the reference, clipped at zero. Example: reference 10 against
// candidate 8 gives 0.2, and against 12 gives 0. A non-positive reference gives -inf for a
// positive candidate and 0 otherwise.
double relative_improvement(double reference, double candidate) {
    if (reference > 0.0) {
        const double gain = (reference - candidate) / reference;
        return gain > 0.0 ? gain : 0.0;
    }
    return candidate > 0.0 ? -std::numeric_limits<double>::infinity() : 0.0;
}

// Clamps the weights to [lo, hi] while keeping their sum at 1, by finding a shift tau with
// sum(clamp(w - tau)) = 1. Example: 0.7, 0.2, 0.1 with bounds [0, 0.5] give tau = -0.1 and the
// result 0.5, 0.3, 0.2.
GatingWeights project_bounded_weights(GatingWeights weights, double lo, double hi) {
    const double n = static_cast<double>(weights.size());
    // n × lo ≤ 1 ≤ n × hi must hold, within a small tolerance, or no projection exists.
    if (lo * n > 1.000000000001 || hi * n < 0.999999999999)
        raise_invalid_input("gating weight bounds cannot satisfy the number of selected experts");
    // At lower every clamp sits at hi, so the sum is at least 1; at upper every clamp sits at lo,
    // so the sum is at most 1. Bisection keeps that bracket.
    double lower = std::numeric_limits<double>::infinity(), upper = -std::numeric_limits<double>::infinity();
    for (const auto& [name, w] : weights) {
        lower = std::min(lower, w - hi);
        upper = std::max(upper, w - lo);
    }
    const auto clamp = [&](double x) { return std::min(hi, std::max(lo, x)); };
    // A fixed 100 halvings narrows the bracket below double resolution for any practical range.
    for (int i = 0; i < 100; ++i) {
        check_interrupt(); // each bisection step walks every expert
        const double tau = (lower + upper) * 0.5;
        double s = 0.0;
        for (const auto& [name, w] : weights)
            s += clamp(w - tau);
        // A sum above 1 means tau is too small, so the lower end moves up.
        if (s > 1.0)
            lower = tau;
        else
            upper = tau;
    }
    const double tau = (lower + upper) * 0.5;
    for (auto& [name, w] : weights)
        w = clamp(w - tau);
    // Rounding can leave a small residual, which is pushed into the weights in name order within
    // their bounds.
    double r = 1.0;
    for (const auto& [name, w] : weights)
        r -= w;
    if (r > 0.0) {
        for (auto& [name, w] : weights) {
            const double add = std::min(r, hi - w);
            w += add;
            r -= add;
            if (r <= 1e-15) break;
        }
    } else if (r < 0.0) {
        for (auto& [name, w] : weights) {
            const double take = std::min(-r, w - lo);
            w -= take;
            r += take;
            if (r >= -1e-15) break;
        }
    }
    // A residual still above 1e-12 means the bounds could not absorb it.
    if (std::fabs(r) > 1e-12)
        raise_invalid_input("gating bounded weights could not be projected onto the probability simplex");
    return weights;
}

} // namespace

// Rejects an empty map, blank names, negative or non-finite weights, and all-zero weights. Zero
// weights stay in the output as zero.
GatingWeights normalize_gating_weights(const GatingWeights& weights) {
    if (weights.empty()) raise_invalid_input("gating produced no positive expert weights");
    double m = -std::numeric_limits<double>::infinity();
    for (const auto& [name, w] : weights) {
        if (blank(name) || !(std::isfinite(w) && w >= 0.0))
            raise_invalid_input(
                "gating weights must have non-empty expert names and finite non-negative values");
        m = std::max(m, w);
    }
    if (!(m > 0.0)) raise_invalid_input("gating produced no positive expert weights");
    // Dividing by the largest weight first keeps every term in [0, 1], so the sum stays in [1, n]
    // and cannot overflow even for huge inverse errors.
    double s = -0.0;
    for (const auto& [name, w] : weights)
        s += w / m;
    if (!(std::isfinite(s) && s > 0.0)) raise_invalid_input("gating weights could not be normalized");
    GatingWeights out;
    // Example: raw 2 and 1 give m = 2 and s = 1.5, so the weights become 2/3 and 1/3.
    for (auto& [name, w] : normalised_weight_entries(weights, m, s))
        out.emplace_hint(out.end(), std::move(name), w);
    return out;
}

// Scales each weight by the given largest value and sum, in name order, without checks. The caller
// supplies the values it computed over the same map.
WeightEntries normalised_weight_entries(const std::map<std::string, double>& raw, double largest,
                                        double sum) {
    WeightEntries out;
    out.reserve(raw.size());
    for (const auto& [name, w] : raw)
        out.emplace_back(name, (w / largest) / sum);
    return out;
}

// A copy in name order.
WeightEntries weight_map_entries(const std::map<std::string, double>& weights) {
    return WeightEntries(weights.begin(), weights.end());
}

GatingWeights compute_gating_weights(const GatingConfig& config, const std::optional<std::string>& series_id,
                                     std::optional<std::uint64_t> horizon) {
    using Request = std::pair<std::optional<std::string>, std::optional<std::uint64_t>>;
    // Scopes are tried from most specific to overall: the exact request, then without the series,
    // then without the horizon, then overall. The first scope with any score for the metric is
    // used.
    std::vector<Request> tries{{series_id, horizon}};
    if (series_id) tries.emplace_back(std::nullopt, horizon);
    if (horizon) tries.emplace_back(series_id, std::nullopt);
    tries.emplace_back(std::nullopt, std::nullopt);
    std::vector<const ValidationScore*> selected;
    for (const auto& [s, h] : tries) {
        check_interrupt();
        for (std::size_t i = 0; i < config.scores.size(); ++i) {
            // Checks at entries 16383, 32767 and so on within each scope pass.
            if ((i & 16383) == 16383) check_interrupt();
            const ValidationScore& score = config.scores[i];
            if (score.metric == config.metric && score.series_id == s && score.horizon == h)
                selected.push_back(&score);
        }
        if (!selected.empty()) break;
    }
    if (selected.empty())
        raise_invalid_input("no validation scores found for gating metric '" + config.metric + "'");
    // Sorted by ascending value, with equal values ordered by expert name, so the best is
    // deterministic.
    checked_stable_sort(selected, [](const ValidationScore* a, const ValidationScore* b) {
        if (total_less(a->value, b->value)) return true;
        if (total_less(b->value, a->value)) return false;
        return a->expert < b->expert;
    });
    const ValidationScore& best = *selected[0];
    const auto& opt = config.options;
    // The baseline must have a score in the chosen scope. It takes all the weight when it is
    // already best, or when the best beats it by less than the displacement gain.
    if (opt.baseline && opt.baseline_displacement_gain) {
        const auto it = std::find_if(selected.begin(), selected.end(),
                                     [&](const ValidationScore* s) { return s->expert == *opt.baseline; });
        if (it == selected.end())
            raise_invalid_input("gating baseline '" + *opt.baseline +
                                "' has no validation score for metric '" + config.metric + "'");
        if (best.expert == *opt.baseline ||
            relative_improvement((*it)->value, best.value) < *opt.baseline_displacement_gain)
            return {{*opt.baseline, 1.0}};
    }
    // A single expert, or a lead over the runner-up of at least the given gain, gives the best
    // expert all the weight.
    if (opt.hard_winner_relative_gain) {
        if (selected.size() == 1 ||
            relative_improvement(selected[1]->value, best.value) >= *opt.hard_winner_relative_gain)
            return {{best.expert, 1.0}};
    }
    // Example: values 0.5 and 1.0 with a tiny floor give raw weights 2 and 1, which normalise to
    // 2/3 and 1/3. The floor keeps a zero error from dividing by zero.
    const std::size_t k = opt.top_k ? std::min<std::uint64_t>(*opt.top_k, selected.size()) : selected.size();
    GatingWeights raw;
    for (std::size_t i = 0; i < k; ++i)
        raw[selected[i]->expert] = 1.0 / std::max(selected[i]->value, opt.error_floor);
    GatingWeights weights = normalize_gating_weights(raw);
    if (opt.weight_bounds)
        weights =
            project_bounded_weights(std::move(weights), opt.weight_bounds->first, opt.weight_bounds->second);
    return weights;
}

// ---- baseline candidates

double trend_candidate(std::span<const double> x, std::uint64_t step, std::uint64_t s,
                       std::string_view mode) {
    // Checks the inputs and rejects a history with any non-finite value.
    const std::size_t n = x.size();
    if (n == 0) raise_invalid_input("trend candidate requires non-empty history");
    if (step == 0) raise_invalid_input("trend candidate step must be positive");
    if (s == 0) raise_invalid_input("trend candidate season_length must be positive");
    check_finite_history(x, "trend candidate history");
    // A single value is returned before the mode is even looked at.
    if (n == 1) return x[0];
    const double last = x[n - 1];
    // The slope is the average step from the first to the last value. Example: for x = [2, 4, 8],
    // the slope is 3, so drift at step 2 gives 14 and half_drift gives 11.
    const double slope = (last - x[0]) / static_cast<double>(n - 1);
    const double h = static_cast<double>(step);
    // Returns double only so that it can stand in the forecast assignment below.
    const auto unsupported = [&]() -> double {
        raise_invalid_input("unsupported trend candidate mode '" + std::string(mode) + "'");
    };
    double forecast;
    if (mode == "drift") {
        forecast = last + slope * h;
    } else if (mode == "half_drift") {
        forecast = last + (h * 0.5) * slope;
    } else if (mode == "seasonal_drift") {
        // The base is the value one season back when the season fits the history and is not 1.
        // Example: x = [2, 4, 8] with s = 2 and step 2 gives 4 + 6 = 10.
        forecast = (s != 1 && n >= s) ? x[n - s] + slope * h : last + slope * h;
    } else if (mode.starts_with("seasonal_cycle_drift_")) {
        // Needs two full seasons. The percentage follows the last underscore, so "050" means half
        // the seasonal change per step. Example: x = [1, 2, 3, 5] with s = 2, step 1 and 050 gives
        // 3 + 0.5 × (3 - 1) / 2 = 3.5.
        if (s >= 2 && s <= n / 2) {
            const auto p = parse_decimal(mode.substr(mode.rfind('_') + 1));
            if (!p) unsupported();
            const double base = x[n - s];
            forecast = base + ((*p / 100.0) * h) * ((base - x[n - 2 * s]) / static_cast<double>(s));
        } else {
            forecast = last;
        }
    } else {
        forecast = unsupported();
    }
    // Catches extrapolations that overflow.
    return finite_forecast(forecast, "trend candidate");
}

double seasonal_naive_candidate(std::span<const double> x, std::uint64_t s) {
    if (x.empty()) raise_invalid_input("seasonal naive candidate requires non-empty history");
    if (s == 0) raise_invalid_input("seasonal naive candidate season_length must be positive");
    const std::size_t n = x.size();
    // The value one season back, or the last value when the history is shorter than a season.
    // Example: s = 7 and n = 10 give x[3]. Only the result is checked for finiteness.
    return finite_forecast(n >= s ? x[n - s] : x[n - 1], "seasonal naive candidate");
}

double calendar_profile_candidate(std::span<const double> x, std::span<const std::uint32_t> d,
                                  std::uint32_t t, std::string_view mode,
                                  std::optional<std::uint64_t> period) {
    const std::size_t n = x.size();
    if (n == 0) raise_invalid_input("calendar profile candidate requires non-empty history");
    if (d.size() != n)
        raise_invalid_input("calendar profile candidate history values and day indexes must align");
    check_finite_history(x, "calendar profile candidate history");
    // Used when no value matches: the value one week back, or the last one.
    const double fallback = n >= 7 ? x[n - 7] : x[n - 1];
    double sum = -0.0;
    std::size_t count = 0;
    if (mode == "day_of_month") {
        for (std::size_t i = 0; i < n; ++i)
            if (d[i] == t) sum += x[i], ++count;
    } else if (mode == "elapsed_phase") {
        if (!period) raise_invalid_input("elapsed phase calendar profile requires a phase period");
        if (*period < 2) raise_invalid_input("elapsed phase calendar profile period must be at least 2");
        // The phase the next step occupies. Example: n = 10 with period 7 gives phase 3, so only
        // x[3] is averaged. For n = 5 no index reaches phase 5, and the fallback applies.
        const std::uint64_t phase = n % *period;
        for (std::size_t i = 0; i < n; ++i)
            if (i % *period == phase) sum += x[i], ++count;
    } else {
        raise_invalid_input("unsupported calendar profile candidate mode '" + std::string(mode) + "'");
    }
    return finite_forecast(count == 0 ? fallback : sum / static_cast<double>(count),
                           "calendar profile candidate");
}

// Checks the lengths and the weight in [0, 1], then blends.
std::vector<double> weighted_blend_candidate(std::span<const double> p, std::span<const double> q, double w) {
    if (p.size() != q.size()) raise_invalid_input("weighted blend forecast inputs must have equal length");
    if (!(std::isfinite(w) && w >= 0.0 && w <= 1.0))
        raise_invalid_input("weighted blend forecast weight must be finite and between 0 and 1");
    return weighted_blend_values(p, q, w);
}

// Indexes q by p's positions, so equal lengths are a precondition. Example: w = 0.25, p = 4 and q
// = 8 give 1 + 6 = 7. The first non-finite pair raises.
std::vector<double> weighted_blend_values(std::span<const double> p, std::span<const double> q, double w) {
    std::vector<double> out(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (!std::isfinite(p[i]) || !std::isfinite(q[i]))
            raise_invalid_input("weighted blend forecast values must be finite");
        out[i] = p[i] * w + q[i] * (1.0 - w);
    }
    return out;
}

} // namespace zandrel::core

// Synthetic difference-in-differences, its seeded placebos and the estimator that holds both.
#include "base/allocation.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "base/parallel_tasks.h"
#include "geo_causal/support.h"
#include "geo_causal/writing.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

namespace zandrel::causal {

using accelerator::AcceleratorOperation;

namespace {

// Copied unchanged into every summary's assumptions.
const char* const kAssumptions[] = {
    "causal interpretation requires no unmeasured shocks that differentially affect treated geos after "
    "intervention",
    "control geos must represent untreated counterfactual behavior for marketing lift, policy rollout, store "
    "opening, or network-change analyses",
    "spatial spillovers from treated to control geos are assumed absent or small enough to diagnose with "
    "reported warnings",
    "reported effects are causal panel estimates, not forecasts or prediction accuracy claims",
};

constexpr const char* kMissing = "panel is missing required unit/time observations";
constexpr const char* kNotFit = "SyntheticDIDEstimator must be fit first";

// Divides by the total (summed in key order from -0.0) when the map is not empty and the total positive.
void normalise(std::map<std::string, double>& weights) {
    double total = -0.0;
    for (const auto& [key, value] : weights)
        total += value;
    // A zero, negative or NaN total leaves the values as they are; otherwise {a: 1, b: 3} becomes
    // {a: 0.25, b: 0.75}.
    if (weights.empty() || !(total > 0.0)) return;
    for (auto& [key, value] : weights)
        value /= total;
}

// The unit-membership view of one summary: which units are treated and which weights the controls carry.
struct Design {
    // One flag per unit position; 1 marks a treated unit.
    std::vector<char> treated;
    std::vector<double> unit_weight; // by unit position; controls only
};

double mean_of_rows(const GeoCausalPanel& panel, const BackendSelection& selection,
                    const std::vector<std::size_t>& rows) {
    // A unit or group with no rows in the requested period aborts the whole summary.
    if (rows.empty()) raise_invalid_input(kMissing);
    std::vector<double> values, ones(rows.size(), 1.0);
    values.reserve(rows.size());
    for (std::size_t r : rows)
        values.push_back(panel.rows()[r].outcome);
    // Unit weights with their count as the total turn the weighted mean into a plain mean of the
    // outcomes.
    return accelerated_weighted_mean(selection, values, ones, static_cast<double>(rows.size()));
}

// The mean outcome of the treated units over the pre-period (pre = true) or the post-period.
double treated_mean(const GeoCausalPanel& panel, const BackendSelection& selection, const Design& d,
                    std::size_t k, bool pre) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < panel.rows().size(); ++i)
        if (d.treated[panel.row_unit(i)] && (panel.row_period(i) < k) == pre) rows.push_back(i);
    return mean_of_rows(panel, selection, rows);
}

// Mean outcome of the control units over one side of the intervention, each row weighted by its
// unit's weight, so a unit with more rows in that period counts for more.
double synthetic_mean(const GeoCausalPanel& panel, const BackendSelection& selection, const Design& d,
                      std::size_t k, bool pre) {
    std::vector<double> values, weights;
    double total = 0.0;
    for (std::size_t i = 0; i < panel.rows().size(); ++i) {
        const std::size_t u = panel.row_unit(i);
        if (d.treated[u] || (panel.row_period(i) < k) != pre) continue;
        values.push_back(panel.rows()[i].outcome);
        weights.push_back(d.unit_weight[u]);
        total += d.unit_weight[u];
    }
    // Raised when no control row falls in the period or the weights in it do not sum to a positive
    // total.
    if (values.empty() || !(total > 0.0))
        raise_invalid_input("weighted synthetic control has no observations");
    return accelerated_weighted_mean(selection, values, weights, total);
}

} // namespace

SyntheticDidSummary synthetic_did_summary(const GeoCausalPanel& panel, std::string_view intervention_time,
                                          const std::optional<std::vector<std::string>>& treated_override,
                                          const std::vector<std::string>& extra_warnings,
                                          const BackendSelection& selection) {
    if (intervention_time.empty()) raise_invalid_input("intervention_time must be provided");
    // An override replaces the panel's own treated flags entirely; placebo_run relies on this.
    const std::vector<std::string> treated =
        treated_override ? *treated_override : panel.flag_treated_units();
    if (treated.empty()) raise_invalid_input("at least one treated unit is required");
    const std::vector<std::string>& units = panel.units();
    Design d{std::vector<char>(units.size(), 0), std::vector<double>(units.size(), 0.0)};
    for (const std::string& t : treated) {
        const std::size_t u = panel.unit_position(t);
        if (u < units.size()) d.treated[u] = 1;
    }
    // If every unit is treated, no control is left to build the synthetic unit from.
    if (std::count(d.treated.begin(), d.treated.end(), 0) == 0)
        raise_invalid_input("at least one control unit is required");
    const std::size_t k = panel.pre_period_count(intervention_time);
    // k counts pre-intervention periods; 0 or all periods means one side is empty.
    if (k == 0 || k == panel.periods().size())
        raise_invalid_input("synthetic DID requires non-empty pre and post periods");

    // Each step below passes over every row once; placebo runs repeat them all.
    SyntheticDidSummary s;
    s.pre_treated_mean = treated_mean(panel, selection, d, k, true);
    InterruptBudget budget;
    for (std::size_t u = 0; u < units.size(); ++u) {
        // Charges one lookup plus the unit's rows, matching the work the loop body does.
        budget.spend(kLookupWork + panel.unit_rows(u).size());
        if (d.treated[u]) continue;
        std::vector<std::size_t> rows;
        for (std::size_t r : panel.unit_rows(u))
            if (panel.row_period(r) < k) rows.push_back(r);
        const double m = mean_of_rows(panel, selection, rows);
        // Inverse distance between pre means; the 1e-6 keeps a control whose pre mean equals the
        // treated one finite. With a treated pre mean of 10, controls at 11 and 14 get about 1 and
        // 0.25, normalised to about 0.8 and 0.2.
        s.unit_weights.emplace(units[u], 1.0 / (std::abs(m - s.pre_treated_mean) + 1e-6));
    }
    normalise(s.unit_weights);
    // Each pre-period gets 1/k; with k = 4 every weight is 0.25, and normalising only evens out
    // rounding.
    const double share = 1.0 / static_cast<double>(k);
    for (std::size_t p = 0; p < k; ++p)
        s.time_weights.emplace(panel.periods()[p], share);
    normalise(s.time_weights);
    // Copies the map's weights to unit positions for synthetic_mean; treated positions stay zero.
    for (std::size_t u = 0; u < units.size(); ++u)
        if (!d.treated[u]) d.unit_weight[u] = s.unit_weights.at(units[u]);
    check_interrupt();
    s.pre_synthetic_mean = synthetic_mean(panel, selection, d, k, true);
    check_interrupt();
    s.treated_post_mean = treated_mean(panel, selection, d, k, false);
    check_interrupt();
    s.synthetic_post_mean = synthetic_mean(panel, selection, d, k, false);

    // Spillover warnings come from a CPU run whatever the summary's selection; sorting and unique
    // then drop repeats among them and the extra warnings.
    s.warnings = spillover_warnings(panel, treated);
    s.warnings.insert(s.warnings.end(), extra_warnings.begin(), extra_warnings.end());
    std::sort(s.warnings.begin(), s.warnings.end());
    s.warnings.erase(std::unique(s.warnings.begin(), s.warnings.end()), s.warnings.end());
    // Difference in differences: treated 10 to 15 against synthetic 9 to 11 gives (15 - 10) - (11
    // - 9) = 3.
    s.effect = (s.treated_post_mean - s.pre_treated_mean) - (s.synthetic_post_mean - s.pre_synthetic_mean);
    s.assumptions.assign(std::begin(kAssumptions), std::end(kAssumptions));
    return s;
}

// The same unit and seed always give the same key, so a seed reproduces its draw.
std::uint64_t placebo_key(std::string_view unit, std::uint64_t run_seed) {
    std::uint64_t key = run_seed ^ 0x9e3779b97f4a7c15ULL;
    for (unsigned char b : unit)
        key = key * 6364136223846793005ULL + b + 1442695040888963407ULL;
    // The last byte only shifts the key by a constant, so ids differing in their last character would keep
    // their byte order under every seed; the SplitMix64 finaliser spreads that difference over all bits.
    key = (key ^ (key >> 30)) * 0xbf58476d1ce4e5b9ULL;
    key = (key ^ (key >> 27)) * 0x94d049bb133111ebULL;
    return key ^ (key >> 31);
}

std::vector<std::string> placebo_units(const std::vector<std::string>& pool, std::size_t m,
                                       std::uint64_t run_seed) {
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed(pool.size());
    for (std::size_t i = 0; i < pool.size(); ++i)
        keyed[i] = {placebo_key(pool[i], run_seed), i};
    // The stable sort keeps pool order among equal keys, so ties also resolve the same way every
    // time.
    checked_stable_sort(keyed, [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> drawn;
    // Takes the m smallest keys, a draw without repeats; an m above the pool size yields the whole
    // pool in key order.
    for (std::size_t i = 0; i < keyed.size() && i < m; ++i)
        drawn.push_back(pool[keyed[i].second]);
    return drawn;
}

double placebo_run(const GeoCausalPanel& panel, std::string_view intervention_time,
                   const std::vector<std::string>& pool, std::size_t m, std::uint64_t run_seed,
                   const BackendSelection& selection) {
    // Returns the effect of a summary in which the drawn units are marked treated and no extra
    // warnings are passed.
    return synthetic_did_summary(panel, intervention_time, placebo_units(pool, m, run_seed), {}, selection)
        .effect;
}

std::vector<double> run_placebo_series(std::size_t count, bool parallel,
                                       const std::function<double(std::size_t)>& run) {
    // Slot k holds run(k) in both modes, so the order of results does not depend on scheduling.
    std::vector<double> results(checked_allocation_count<double>(count));
    if (!parallel) {
        for (std::size_t k = 0; k < count; ++k) {
            check_interrupt();
            results[k] = run(k);
        }
        return results;
    }
    // Each task writes only its own slot, so no lock is taken; each run reaches check_interrupt
    // inside synthetic_did_summary.
    run_indexed_tasks(count, [&](std::size_t k) { results[k] = run(k); });
    return results;
}

SyntheticDIDEstimator::SyntheticDIDEstimator(std::string intervention_time, std::uint64_t seed,
                                             Backend backend)
    : intervention_time_(std::move(intervention_time)), seed_(seed),
      backend_(select_for(backend ? backend : Backend("cpu"), AcceleratorOperation::Affine)) {}

void SyntheticDIDEstimator::fit(const GeoCausalPanel& panel) {
    // The summary is computed before anything is stored, so a failed fit leaves panel_ and
    // summary_ as they were.
    SyntheticDidSummary summary =
        synthetic_did_summary(panel, intervention_time_, std::nullopt, {}, backend_);
    panel_ = panel;
    summary_ = std::move(summary);
}

std::vector<double> SyntheticDIDEstimator::placebo_estimates(std::size_t n) {
    if (!panel_) raise_invalid_input(kNotFit);
    const std::vector<std::string> treated = panel_->flag_treated_units();
    std::vector<std::string> pool;
    for (const std::string& u : panel_->units())
        if (!std::binary_search(treated.begin(), treated.end(), u)) pool.push_back(u);
    // For example, 2 treated units need a pool of at least 3 controls.
    if (treated.empty() || treated.size() >= pool.size())
        raise_invalid_input("placebo tests require treated units and more control units than treated units");
    // Runs go parallel only on the CPU selection, and only when there are at least two of them.
    const bool parallel = backend_.selected == "cpu" && n >= 2;
    std::vector<double> estimates = run_placebo_series(n, parallel, [&](std::size_t k) {
        // Run k uses seed seed_ + k and draws as many placebo units as there are treated units.
        return placebo_run(*panel_, intervention_time_, pool, treated.size(), seed_ + k, backend_);
    });
    // Stores the latest estimates in the summary, so summary_json reports them.
    if (summary_) summary_->placebo_estimates = estimates;
    return estimates;
}

std::string SyntheticDIDEstimator::summary_json() const {
    // Members appear in the order written below; unit and time weights come out in the key order
    // of their maps.
    if (!summary_) raise_invalid_input(kNotFit);
    const SyntheticDidSummary& s = *summary_;
    JsonOut out(json::Layout::Pretty);
    out.begin_object();
    out.number("effect", s.effect);
    out.number("treated_post_mean", s.treated_post_mean);
    out.number("synthetic_post_mean", s.synthetic_post_mean);
    out.number("pre_treated_mean", s.pre_treated_mean);
    out.number("pre_synthetic_mean", s.pre_synthetic_mean);
    out.map("unit_weights", s.unit_weights);
    out.map("time_weights", s.time_weights);
    out.numbers("placebo_estimates", s.placebo_estimates);
    out.texts("assumptions", s.assumptions);
    out.texts("warnings", s.warnings);
    return out.finish();
}

} // namespace zandrel::causal

// The experiment design summary: candidate test units ranked by pre-period balance and spatial link weight,
// their synthetic control, and the lift that placebo runs over the remaining units suggest is detectable.
#include "base/checked_sort.h"
#include "geo_causal/support.h"
#include "geo_causal/writing.h"

#include <algorithm>
#include <cmath>

namespace zandrel::causal {

using accelerator::AcceleratorOperation;

namespace {

// One unit's ranking keys: its position in units(), how far its pre-period mean sits from the
// overall pre-period mean, and the total spatial weight on entries touching it.
struct Candidate {
    std::size_t unit;
    double balance_gap;
    double link_weight;
};

// Ascending; a comparison in which either side is NaN counts as equal at that level.
bool less_or_undecided(double a, double b, bool& decided) {
    // Decides only when both values are numbers and differ; e.g. (1.0, 2.0) decides and returns
    // true, while (NaN, 2.0) or (3.0, 3.0) leave the comparator to fall through to the next key.
    decided = !std::isnan(a) && !std::isnan(b) && a != b;
    return decided && a < b;
}

// 1.96 times the population standard deviation (divided by n) of the placebo estimates, relative
// to |pre_treated_mean| floored at 1e-9; e.g. {1, 3} with pre mean 10 gives mean 2, squares 2,
// sqrt(1) = 1, lift 0.196; fewer than two estimates give 0.
double detectable_lift(const std::vector<double>& p, double pre_treated_mean) {
    if (p.size() < 2) return 0.0;
    double sum = 0.0;
    for (double v : p)
        sum += v;
    const double n = static_cast<double>(p.size());
    const double mean = sum / n;
    double squares = -0.0;
    for (double v : p)
        squares += (v - mean) * (v - mean);
    return 1.96 * std::sqrt(squares / n) / std::max(std::abs(pre_treated_mean), 1e-9);
}

} // namespace

GeoDesignSummary design_summary(const GeoCausalPanel& panel, std::string_view intervention_time,
                                std::uint64_t seed, std::uint64_t candidate_count, std::uint64_t placebo_n,
                                Backend backend) {
    // With no backend named the CPU is used; selection runs before candidate_count is checked, so
    // a backend error comes out ahead of that one.
    const BackendSelection selection =
        select_for(backend ? backend : Backend("cpu"), AcceleratorOperation::Affine);
    if (candidate_count == 0) raise_invalid_input("candidate_count must be positive");
    const std::vector<GeoCausalRow>& rows = panel.rows();
    const std::size_t n_units = panel.units().size();
    std::vector<double> unit_sum(n_units, 0.0);
    std::vector<std::size_t> unit_count(n_units, 0);
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Only rows whose time orders byte-wise strictly before the intervention count as
        // pre-period, the same ordering pre_period_count uses.
        if (!(std::string_view(rows[i].time) < intervention_time)) continue;
        sum += rows[i].outcome;
        ++count;
        unit_sum[panel.row_unit(i)] += rows[i].outcome;
        ++unit_count[panel.row_unit(i)];
    }
    // Without pre-period rows there is no overall mean to balance against.
    if (count == 0) raise_invalid_input("design requires pre-period rows before intervention_time");
    const double overall = sum / static_cast<double>(count);

    // One pass in entry order keeps each unit's own sum in entry order; a self-link counts once.
    std::vector<double> link(n_units, -0.0);
    InterruptBudget budget;
    for (const SpatialWeightEntry& e : panel.weights()) {
        budget.spend(2 * kLookupWork);
        const std::size_t from = panel.unit_position(e.from_unit), to = panel.unit_position(e.to_unit);
        // Positions are always valid here because create rejects weight entries naming unknown
        // units.
        link[from] += e.weight;
        if (to != from) link[to] += e.weight;
    }
    std::vector<Candidate> ranked;
    ranked.reserve(n_units);
    for (std::size_t u = 0; u < n_units; ++u) {
        // A unit with no pre-period rows takes mean 0, so its gap is |overall|.
        const double m = unit_count[u] == 0 ? 0.0 : unit_sum[u] / static_cast<double>(unit_count[u]);
        ranked.push_back({u, std::abs(m - overall), link[u]});
    }
    // Smallest balance gap first, then smallest link weight, then unit position, so the ranking is
    // a total order even with NaN keys.
    checked_stable_sort(ranked, [](const Candidate& a, const Candidate& b) {
        bool decided = false;
        const bool less = less_or_undecided(a.balance_gap, b.balance_gap, decided);
        if (decided) return less;
        const bool less_link = less_or_undecided(a.link_weight, b.link_weight, decided);
        if (decided) return less_link;
        return a.unit < b.unit; // unit positions follow byte order of the ids
    });
    std::vector<std::string> candidates;
    // If fewer units exist than candidate_count, every unit becomes a candidate.
    for (std::size_t i = 0; i < ranked.size() && i < candidate_count; ++i)
        candidates.push_back(panel.units()[ranked[i].unit]);

    const std::vector<std::string> warnings = spillover_warnings(panel, candidates);
    // The candidates stand in as the treated set, and the spillover warnings enter the summary as
    // its extra warnings.
    const SyntheticDidSummary design =
        synthetic_did_summary(panel, intervention_time, candidates, warnings, selection);
    std::vector<std::string> pool;
    for (const std::string& u : panel.units()) {
        budget.spend(candidates.size()); // as many candidates as units may be asked for
        if (std::find(candidates.begin(), candidates.end(), u) == candidates.end()) pool.push_back(u);
    }
    // Each placebo run draws candidates.size() units from the pool, so runs happen only when the
    // pool is strictly larger; e.g. 3 candidates and 3 pool units give no runs.
    const std::uint64_t runs = candidates.size() < pool.size() ? placebo_n : 0;

    GeoDesignSummary s;
    s.placebo_estimates =
        run_placebo_series(runs, selection.selected == "cpu" && runs >= 2, [&](std::size_t k) {
            return placebo_run(panel, intervention_time, pool, candidates.size(), seed + k, selection);
        });
    s.candidate_test_geos = std::move(candidates);
    // The pre-period gap between the candidates and their synthetic control.
    s.balance_score = std::abs(design.pre_treated_mean - design.pre_synthetic_mean);
    s.estimated_detectable_lift = detectable_lift(s.placebo_estimates, design.pre_treated_mean);
    s.assumptions = design.assumptions;
    s.warnings = design.warnings;
    s.metadata = {{"accelerated_operation", "affine"},
                  {"backend_requested", selection.requested},
                  {"backend_selected", selection.selected}};
    return s;
}

std::string design_summary_json(const GeoDesignSummary& s) {
    JsonOut out(json::Layout::Pretty);
    out.begin_object();
    out.texts("candidate_test_geos", s.candidate_test_geos);
    out.number("balance_score", s.balance_score);
    out.number("estimated_detectable_lift", s.estimated_detectable_lift);
    out.numbers("placebo_estimates", s.placebo_estimates);
    out.texts("assumptions", s.assumptions);
    out.texts("warnings", s.warnings);
    // design_summary always fills metadata, so the key is left out only for summaries built
    // elsewhere.
    if (!s.metadata.empty()) out.map("metadata", s.metadata);
    return out.finish();
}

} // namespace zandrel::causal

// Spillover diagnostics: weight entries linking treated and control units, great-circle distances between
// them through the accelerator's pairwise distances, and the weight touching each side.
#include "accelerator/coordinates.h"
#include "accelerator/kernels.h"
#include "geo_causal/support.h"
#include "geo_causal/writing.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace zandrel::causal {

using accelerator::AcceleratorOperation;
using accelerator::RowSet;

namespace {

// Added to the warnings once when at least one weight entry links a treated unit with a control.
constexpr const char* kAdjacent =
    "treated and control units are adjacent under spatial weights; spillover may bias causal estimates";
// Degrees-to-radians factor used by push_unit_vector.
constexpr double kRadians = 0.017453292519943295;

// Appends the point as three Cartesian components on the unit sphere, so each unit takes three
// consecutive doubles and a vector's size divided by three is its unit count.
void push_unit_vector(std::vector<double>& out, double latitude, double longitude) {
    const double phi = latitude * kRadians, lambda = longitude * kRadians;
    out.push_back(std::cos(phi) * std::cos(lambda));
    out.push_back(std::cos(phi) * std::sin(lambda));
    out.push_back(std::sin(phi));
}

// Off the processor the vectors are taken relative to their common mean: nearby units sit almost on top of
// each other on the unit sphere, and their small chords would cancel in single precision.
std::vector<float> kernel_vectors(const std::vector<double>& vectors, std::span<const double> reference,
                                  bool on_cpu) {
    // Both sides are moved by the same reference, so every pairwise difference and every squared
    // distance the kernel returns is unchanged by the translation.
    if (!on_cpu) return accelerator::translated_f32(vectors, reference);
    return std::vector<float>(vectors.begin(), vectors.end());
}

} // namespace

SpilloverDiagnostics spillover_diagnostics(const GeoCausalPanel& panel,
                                           const std::vector<std::string>& treated_units, Backend backend) {
    const std::size_t n_units = panel.units().size();
    // Flags go by unit position; names whose position is not below the unit count are skipped
    // rather than rejected.
    std::vector<char> treated(n_units, 0);
    for (const std::string& t : treated_units) {
        const std::size_t u = panel.unit_position(t);
        if (u < n_units) treated[u] = 1;
    }
    auto is_treated = [&](const std::string& unit) { return treated[panel.unit_position(unit)] != 0; };

    SpilloverDiagnostics d;
    InterruptBudget budget;
    // Each entry costs two lookups. An entry with exactly one treated end becomes an adjacent
    // pair; an entry touching any treated unit adds to treated exposure, and one with two control
    // ends adds to control exposure.
    for (const SpatialWeightEntry& e : panel.weights()) {
        budget.spend(2 * kLookupWork);
        const bool from = is_treated(e.from_unit), to = is_treated(e.to_unit);
        if (from != to) d.adjacent_treated_control_pairs.push_back({e.from_unit, e.to_unit, e.weight});
        if (from || to)
            d.treated_weight_exposure += e.weight;
        else
            d.control_weight_exposure += e.weight;
    }

    const BackendSelection selection = select_for(backend, AcceleratorOperation::PairwiseDistance);
    std::vector<double> treated_vectors, control_vectors;
    // Units without coordinates take no part in the distance summary, though their weight entries
    // were counted above.
    for (std::size_t u = 0; u < n_units; ++u)
        if (const auto c = panel.coordinates(u))
            push_unit_vector(treated[u] ? treated_vectors : control_vectors, c->first, c->second);
    const std::size_t nt = treated_vectors.size() / 3, nc = control_vectors.size() / 3;
    // When either side has no unit with coordinates, both distance fields are left unassigned.
    if (nt > 0 && nc > 0) {
        std::optional<BackendSelection> cpu;
        // cpu holds a CPU selection that run_on may refer to, so it must stay alive as long as
        // run_on is used.
        const BackendSelection& run_on = selection_for_work(selection, saturating_product(nt, nc),
                                                            AcceleratorOperation::PairwiseDistance, cpu);
        std::vector<double> all = treated_vectors;
        all.insert(all.end(), control_vectors.begin(), control_vectors.end());
        // One reference for both sides, computed over treated and control vectors together.
        const std::vector<double> reference = accelerator::reference_point(all, 3);
        const bool on_cpu = run_on.selected == "cpu";
        const std::vector<float> left = kernel_vectors(treated_vectors, reference, on_cpu),
                                 right = kernel_vectors(control_vectors, reference, on_cpu);
        const std::vector<float> squared = carrying_accelerator_errors([&] {
            return accelerator::pairwise_squared_distances(run_on, RowSet<float>::rectangular(left, nt, 3),
                                                           RowSet<float>::rectangular(right, nc, 3));
        });
        double smallest = 0.0, sum = 0.0;
        for (std::size_t i = 0; i < squared.size(); ++i) {
            // Every treated unit against every control: seconds of arc sines for a few thousand of each.
            if (i % kInterruptWork == 0) check_interrupt();
            // A result that is not positive, including one below zero from rounding, is read as
            // zero before the square root.
            const double d2 = squared[i] > 0.0f ? static_cast<double>(squared[i]) : 0.0;
            // For a chord of length c on the unit sphere, asin(c/2) is half the central angle; the
            // min keeps asin inside its domain if rounding pushes c past 2.
            const double km = 12742.0176 * std::asin(std::min(0.5 * std::sqrt(d2), 1.0));
            // The first pair seeds the minimum, so no sentinel value is needed.
            smallest = i == 0 ? km : std::min(smallest, km);
            sum += km;
        }
        d.min_treated_control_distance = smallest;
        d.mean_treated_control_distance = sum / static_cast<double>(squared.size());
    }
    if (!d.adjacent_treated_control_pairs.empty()) d.warnings.emplace_back(kAdjacent);
    return d;
}

std::vector<std::string> spillover_warnings(const GeoCausalPanel& panel,
                                            const std::vector<std::string>& treated_units) {
    // Runs the full diagnostics on the CPU and keeps only the warnings; the distance pass still
    // runs.
    return spillover_diagnostics(panel, treated_units, std::string_view("cpu")).warnings;
}

std::string spillover_diagnostics_json(const SpilloverDiagnostics& d) {
    JsonOut out(json::Layout::Pretty);
    out.begin_object();
    json::Writer& w = out.raw();
    w.key("adjacent_treated_control_pairs");
    w.begin_array();
    // Each pair is written as a three-element array of from unit, to unit and weight, through the
    // raw writer, since JsonOut has no helper for nested arrays.
    for (const AdjacentPair& p : d.adjacent_treated_control_pairs) {
        w.begin_array();
        w.string(p.from_unit);
        w.string(p.to_unit);
        w.f64(p.weight);
        w.end_array();
    }
    w.end_array();
    out.optional_number("min_treated_control_distance", d.min_treated_control_distance);
    out.optional_number("mean_treated_control_distance", d.mean_treated_control_distance);
    out.number("treated_weight_exposure", d.treated_weight_exposure);
    out.number("control_weight_exposure", d.control_weight_exposure);
    out.texts("warnings", d.warnings);
    return out.finish();
}

} // namespace zandrel::causal

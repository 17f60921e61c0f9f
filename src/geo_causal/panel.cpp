// The panel, its validation and its derived sets; the family's error and the shared kernel helpers.
#include "accelerator/kernels.h"
#include "base/checked_sort.h"
#include "geo_causal/support.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>

namespace zandrel::causal {

using accelerator::AcceleratorOperation;
using accelerator::RowSet;

// Every validation failure in the family goes through here as a GeoCausalError whose message is
// the given text.
void raise_invalid_input(std::string message) {
    throw GeoCausalError(std::move(message));
}

// Backend selection runs inside carrying_accelerator_errors, so a selection failure takes the form
// that wrapper gives it; the overload below asks for several operations at once.
BackendSelection select_for(Backend name, AcceleratorOperation operation) {
    return carrying_accelerator_errors(
        [&] { return accelerator::select_backend_for_operation(name, operation); });
}

BackendSelection select_for(Backend name, std::span<const AcceleratorOperation> operations) {
    return carrying_accelerator_errors(
        [&] { return accelerator::select_backend_for_operations(name, operations); });
}

const BackendSelection& selection_for_work(const BackendSelection& selection, std::uint64_t work,
                                           AcceleratorOperation operation,
                                           std::optional<BackendSelection>& cpu_holder) {
    // Below kSmallWork units of work, or when the CPU is already chosen, the given selection is
    // not used; a CPU selection is made once and kept in the caller's cpu_holder, so the returned
    // reference is valid only while that holder lives.
    if (work >= kSmallWork || selection.selected == "cpu") return selection;
    if (!cpu_holder) cpu_holder = select_for(std::string_view("cpu"), operation);
    return *cpu_holder;
}

double accelerated_weighted_mean(const BackendSelection& selection, std::span<const double> values,
                                 std::span<const double> weights, double total) {
    std::optional<BackendSelection> cpu;
    // The number of values is the work size that decides whether the accelerated path or a CPU
    // selection scores them.
    const BackendSelection& run_on =
        selection_for_work(selection, values.size(), AcceleratorOperation::Affine, cpu);
    const std::vector<double> means(values.size(), 0.0);
    const double intercept = 0.0;
    // The values form one row of width values.size(), with zero centring means and a zero
    // intercept; that row's single score is divided by total.
    const std::vector<double> score = carrying_accelerator_errors([&] {
        return accelerator::affine_scores(run_on, RowSet<double>::rectangular(values, 1, values.size()),
                                          means, weights, std::span<const double>(&intercept, 1));
    });
    return score[0] / total;
}

// Returns the largest uint64 instead of wrapping; e.g. a = b = 2^32 gives max / a = 2^32 - 1, b
// exceeds it, so the result is the maximum; a zero factor gives 0.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

namespace {

std::string row_message(std::size_t row, const char* rest) {
    return "row " + std::to_string(row) + rest;
}

// Checks run row by row and stop at the first failing row, so the message names the lowest bad row
// index; an empty row list is rejected before any row is looked at.
void validate(const std::vector<GeoCausalRow>& rows) {
    if (rows.empty()) raise_invalid_input("GeoCausalPanel requires at least one row");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const GeoCausalRow& r = rows[i];
        if (r.unit_id.empty()) raise_invalid_input(row_message(i, " has an empty unit_id"));
        if (r.time.empty()) raise_invalid_input(row_message(i, " has an empty time"));
        if (!std::isfinite(r.outcome)) raise_invalid_input(row_message(i, " outcome must be finite"));
        // Coordinates come as a pair, which lets coordinates() test both and return them together.
        if (r.latitude.has_value() != r.longitude.has_value())
            raise_invalid_input(row_message(i, " must provide both latitude and longitude or neither"));
    }
}

// The distinct values of one text field of the rows, in byte order. Repeats are dropped before the sort (a
// panel has far more rows than units or periods), looking for Ctrl-C as the rows go by.
std::vector<std::string> distinct_sorted(const std::vector<GeoCausalRow>& rows,
                                         std::string GeoCausalRow::*field) {
    // The set holds views into the rows' own strings; they stay valid because rows outlives this
    // function, and the vector below copies them into owned strings before the set goes away.
    std::unordered_set<std::string_view> seen;
    InterruptBudget budget;
    for (const GeoCausalRow& r : rows) {
        budget.spend(kLookupWork);
        seen.insert(r.*field);
    }
    std::vector<std::string> texts(seen.begin(), seen.end());
    checked_sort_distinct(texts);
    return texts;
}

// Binary search over a byte-sorted list; a text not present gives the list size, e.g. {"a","c"}
// with "b" lands on "c", which differs, so 2.
std::size_t position_in(const std::vector<std::string>& sorted, std::string_view text) {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), text);
    return it != sorted.end() && *it == text ? static_cast<std::size_t>(it - sorted.begin()) : sorted.size();
}

} // namespace

GeoCausalPanel GeoCausalPanel::create(std::vector<GeoCausalRow> rows,
                                      std::vector<SpatialWeightEntry> weights) {
    // Rows are validated before the unit list exists, and weights are checked against that list,
    // so no entry can name a unit absent from the rows.
    validate(rows);
    GeoCausalPanel panel;
    panel.units_ = distinct_sorted(rows, &GeoCausalRow::unit_id);
    panel.periods_ = distinct_sorted(rows, &GeoCausalRow::time);
    InterruptBudget budget;
    for (const SpatialWeightEntry& e : weights) {
        budget.spend(2 * kLookupWork);
        // The unknown-unit check comes first, so an entry that has both faults reports the unknown
        // units.
        if (position_in(panel.units_, e.from_unit) == panel.units_.size() ||
            position_in(panel.units_, e.to_unit) == panel.units_.size())
            raise_invalid_input("spatial weight references unknown units " + e.from_unit + " -> " +
                                e.to_unit);
        if (!std::isfinite(e.weight) || e.weight < 0.0)
            raise_invalid_input("spatial weights must be finite and non-negative");
    }
    // Every row's unit and time came from these same rows, so position_in always finds them and
    // the indices stay below the list sizes.
    panel.row_unit_.resize(rows.size());
    panel.row_period_.resize(rows.size());
    panel.unit_rows_.resize(panel.units_.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        budget.spend(2 * kLookupWork);
        panel.row_unit_[i] = position_in(panel.units_, rows[i].unit_id);
        panel.row_period_[i] = position_in(panel.periods_, rows[i].time);
        // unit_rows_ collects each unit's rows in ascending row order, which is the order
        // coordinates() and flag_treated_units() walk.
        panel.unit_rows_[panel.row_unit_[i]].push_back(i);
    }
    // The rows are moved into the panel only after indexing, since indexing reads them through the
    // local vector.
    panel.rows_ = std::move(rows);
    panel.weights_ = std::move(weights);
    return panel;
}

// Units come out in units() order; a unit counts as treated if any of its rows is flagged, and the
// break keeps it from being added twice.
std::vector<std::string> GeoCausalPanel::flag_treated_units() const {
    std::vector<std::string> treated;
    for (std::size_t u = 0; u < units_.size(); ++u)
        for (std::size_t row : unit_rows_[u])
            if (rows_[row].treated) {
                treated.push_back(units_[u]);
                break;
            }
    return treated;
}

std::size_t GeoCausalPanel::unit_position(std::string_view unit) const {
    return position_in(units_, unit);
}

std::optional<std::pair<double, double>> GeoCausalPanel::coordinates(std::size_t unit) const {
    for (std::size_t row : unit_rows_[unit]) {
        const GeoCausalRow& r = rows_[row];
        if (r.latitude && r.longitude) return std::make_pair(*r.latitude, *r.longitude);
    }
    return std::nullopt;
}

// Counts the periods strictly before the intervention; e.g. periods {"p1","p2","p3"} with "p2"
// give 1, and a time after every period gives 3.
std::size_t GeoCausalPanel::pre_period_count(std::string_view intervention_time) const {
    return static_cast<std::size_t>(std::lower_bound(periods_.begin(), periods_.end(), intervention_time) -
                                    periods_.begin());
}

} // namespace zandrel::causal

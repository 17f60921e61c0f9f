// Causal analysis of geographic panels: the validated panel, the synthetic difference-in-differences
// estimator with its seeded placebos, the experiment design summary, the spillover diagnostics and the
// representation report with its ridge outcome model. One error family; its display text is the message.
#pragma once

#include "accelerator/backend.h"
#include "base/error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::causal {

using accelerator::BackendSelection;
using Backend = std::optional<std::string_view>;

class GeoCausalError : public zandrel::Error {
public:
    using Error::Error;
    const char* kind() const noexcept { return "InvalidInput"; }
};

[[noreturn]] void raise_invalid_input(std::string message);

struct GeoCausalRow {
    std::string unit_id;
    std::string time;
    double outcome = 0.0;
    bool treated = false;
    std::map<std::string, double> covariates;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<std::string> label;
};

struct SpatialWeightEntry {
    std::string from_unit;
    std::string to_unit;
    double weight = 0.0;
};

// Rows and weight entries as given, plus an index derived once: each row's unit and period position in the
// byte-ordered unit and period lists, and the rows of each unit in panel order.
class GeoCausalPanel {
public:
    static GeoCausalPanel create(std::vector<GeoCausalRow> rows, std::vector<SpatialWeightEntry> weights);

    const std::vector<GeoCausalRow>& rows() const noexcept { return rows_; }
    const std::vector<SpatialWeightEntry>& weights() const noexcept { return weights_; }
    const std::vector<std::string>& units() const noexcept { return units_; }
    const std::vector<std::string>& periods() const noexcept { return periods_; }
    std::vector<std::string> flag_treated_units() const;
    // Position of a unit in units(), or units().size() when it is none of them.
    std::size_t unit_position(std::string_view unit) const;
    std::size_t row_unit(std::size_t row) const noexcept { return row_unit_[row]; }
    std::size_t row_period(std::size_t row) const noexcept { return row_period_[row]; }
    const std::vector<std::size_t>& unit_rows(std::size_t unit) const noexcept { return unit_rows_[unit]; }
    // Latitude and longitude of the unit's first row that carries them.
    std::optional<std::pair<double, double>> coordinates(std::size_t unit) const;
    // The number of periods whose text orders before the intervention time.
    std::size_t pre_period_count(std::string_view intervention_time) const;

private:
    std::vector<GeoCausalRow> rows_;
    std::vector<SpatialWeightEntry> weights_;
    std::vector<std::string> units_, periods_;
    std::vector<std::size_t> row_unit_, row_period_;
    std::vector<std::vector<std::size_t>> unit_rows_;
};

struct SyntheticDidSummary {
    double effect = 0.0;
    double treated_post_mean = 0.0;
    double synthetic_post_mean = 0.0;
    double pre_treated_mean = 0.0;
    double pre_synthetic_mean = 0.0;
    std::map<std::string, double> unit_weights;
    std::map<std::string, double> time_weights;
    std::vector<double> placebo_estimates;
    std::vector<std::string> assumptions;
    std::vector<std::string> warnings;
};

SyntheticDidSummary synthetic_did_summary(const GeoCausalPanel& panel, std::string_view intervention_time,
                                          const std::optional<std::vector<std::string>>& treated_override,
                                          const std::vector<std::string>& extra_warnings,
                                          const BackendSelection& selection);

// The seeded draw of pseudo-treated units: units sorted by their key (stable), the first m. The key runs the
// unit's bytes through a linear congruential step and finishes with the SplitMix64 finaliser.
std::uint64_t placebo_key(std::string_view unit, std::uint64_t run_seed);
std::vector<std::string> placebo_units(const std::vector<std::string>& pool, std::size_t m,
                                       std::uint64_t run_seed);
double placebo_run(const GeoCausalPanel& panel, std::string_view intervention_time,
                   const std::vector<std::string>& pool, std::size_t m, std::uint64_t run_seed,
                   const BackendSelection& selection);
// Results by index; sequential runs stop at the first failure, parallel ones report the first recorded.
std::vector<double> run_placebo_series(std::size_t count, bool parallel,
                                       const std::function<double(std::size_t)>& run);

class SyntheticDIDEstimator {
public:
    SyntheticDIDEstimator(std::string intervention_time, std::uint64_t seed, Backend backend);

    void fit(const GeoCausalPanel& panel);
    std::vector<double> placebo_estimates(std::size_t n);
    std::string summary_json() const;
    const BackendSelection& backend() const noexcept { return backend_; }
    const std::optional<SyntheticDidSummary>& summary() const noexcept { return summary_; }

private:
    std::string intervention_time_;
    std::uint64_t seed_;
    BackendSelection backend_;
    std::optional<GeoCausalPanel> panel_;
    std::optional<SyntheticDidSummary> summary_;
};

struct GeoDesignSummary {
    std::vector<std::string> candidate_test_geos;
    double balance_score = 0.0;
    double estimated_detectable_lift = 0.0;
    std::vector<double> placebo_estimates;
    std::vector<std::string> assumptions;
    std::vector<std::string> warnings;
    std::map<std::string, std::string> metadata;
};

GeoDesignSummary design_summary(const GeoCausalPanel& panel, std::string_view intervention_time,
                                std::uint64_t seed, std::uint64_t candidate_count, std::uint64_t placebo_n,
                                Backend backend);
std::string design_summary_json(const GeoDesignSummary& summary);

struct AdjacentPair {
    std::string from_unit;
    std::string to_unit;
    double weight = 0.0;
};

struct SpilloverDiagnostics {
    std::vector<AdjacentPair> adjacent_treated_control_pairs;
    std::optional<double> min_treated_control_distance;
    std::optional<double> mean_treated_control_distance;
    double treated_weight_exposure = -0.0;
    double control_weight_exposure = -0.0;
    std::vector<std::string> warnings;
};

SpilloverDiagnostics spillover_diagnostics(const GeoCausalPanel& panel,
                                           const std::vector<std::string>& treated_units, Backend backend);
std::vector<std::string> spillover_warnings(const GeoCausalPanel& panel,
                                            const std::vector<std::string>& treated_units);
std::string spillover_diagnostics_json(const SpilloverDiagnostics& diagnostics);

struct RepresentationReport {
    std::vector<std::vector<double>> transformed_features;
    std::string heldout_region;
    double raw_rmse = 0.0;
    double invariant_rmse = 0.0;
    double improvement = 0.0;
    std::map<std::string, double> losses;
    std::vector<std::string> warnings;
    std::map<std::string, std::string> metadata;
};

RepresentationReport representation_report(const std::vector<std::vector<double>>& features,
                                           const std::vector<double>& outcomes,
                                           const std::vector<std::string>& regions,
                                           const std::string& heldout_region, Backend backend);
std::string representation_report_json(const RepresentationReport& report);

// The ridge outcome model: intercept first, then one coefficient per feature.
std::vector<double> ridge_fit(const std::vector<std::vector<double>>& rows,
                              const std::vector<double>& targets, const std::vector<std::size_t>& indices,
                              const BackendSelection& selection);
// Gauss-Jordan elimination with partial pivoting; a pivot below 1e-12 skips its column, so it never fails.
std::vector<double> solve_normal_equations(std::vector<std::vector<double>> a, std::vector<double> b);
double indexed_mse(const std::vector<std::vector<double>>& rows, const std::vector<double>& targets,
                   const std::vector<std::size_t>& indices, const std::vector<double>& coefficients,
                   const BackendSelection& selection);

} // namespace zandrel::causal

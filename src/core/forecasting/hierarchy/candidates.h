// The decision rules of candidate competitions: complexity ranks, the choice of a winner from validation
// losses, the catalogue of candidate names, selection guards, validation cut-offs, ensemble and gating
// weights, and the four baseline candidate forecasts. Every failure is invalid input.
#pragma once

#include "json/fwd.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::core {

// Name → loss, iterated in ascending byte order of the names; lower is better.
using CandidateScores = std::map<std::string, double>;

// IEEE 754 total order (negative NaN lowest, positive NaN highest).
bool total_less(double a, double b) noexcept;

std::uint32_t candidate_complexity_rank(std::string_view name) noexcept;

void check_unit_interval_option(std::string_view option, double value);

struct CandidateChoiceOptions {
    std::string source;
    std::optional<std::uint64_t> inner_origin_count;
    double robust_relative_tolerance = 0.05;
    double min_relative_gain = 0.03;

    static CandidateChoiceOptions make(std::string source, std::optional<std::uint64_t> inner_origin_count,
                                       double robust_relative_tolerance, double min_relative_gain);
};

std::string choose_candidate(const CandidateChoiceOptions& options, const CandidateScores& scores);
std::string choose_robust_candidate(const CandidateScores& scores, double tolerance);
std::string choose_minimum_candidate(const CandidateScores& scores);

// ---- catalogue and guards

std::vector<std::string> shared_candidate_names();
std::vector<std::string> selectable_candidate_names(std::string_view model, std::string_view source);
std::string choose_validation_unavailable_candidate(std::string_view model, std::string_view profile,
                                                    const std::vector<std::string>& candidates);
// Compact JSON text of the report, or none.
std::optional<std::string> lag_origin_consistency_guard(std::string_view candidate, std::string_view source,
                                                        std::span<const double> lag_scores,
                                                        std::span<const double> candidate_scores);
bool magnitude_guard_allows(double forecast_max_abs, double training_max_abs);
std::string choose_stable_magnitude_candidate(const std::string& selected, const CandidateScores& scores,
                                              const CandidateScores& magnitudes, double training_max_abs,
                                              std::optional<std::uint64_t> inner_origin_count);
bool relative_loss_displacement_allowed(double baseline_loss, double candidate_loss,
                                        double min_relative_gain);
std::map<std::string, double> validation_ensemble_weights(const CandidateScores& scores);
bool requires_lag_spine(std::string_view source, std::uint64_t season_length, std::uint64_t horizon) noexcept;
bool include_autostats_candidate(std::string_view source, std::uint64_t season_length,
                                 std::uint64_t horizon) noexcept;
bool native_auto_raw_candidate_is_confident(const std::optional<std::string>& selected,
                                            std::optional<double> inner_raw_relative_rmse_gain) noexcept;
std::vector<std::uint64_t> candidate_validation_cutoff_indices(std::uint64_t timestamp_count,
                                                               std::uint64_t horizon,
                                                               const std::optional<std::string>& profile);

// ---- gating weights

struct ValidationScore {
    std::string expert;
    std::optional<std::string> series_id;
    std::optional<std::uint64_t> horizon;
    std::string metric;
    double value = 0.0;

    static ValidationScore overall(std::string_view expert, std::string_view metric, double value);
    static ValidationScore for_series(std::string_view expert, std::string_view series_id,
                                      std::string_view metric, double value);
    static ValidationScore for_horizon(std::string_view expert, std::uint64_t horizon,
                                       std::string_view metric, double value);
    json::Value to_json_value() const;
};

// The rows as a JSON array of their objects, in order.
json::Value validation_scores_value(std::span<const ValidationScore> scores);

const std::vector<ValidationScore>& validate_validation_scores(const std::vector<ValidationScore>& scores);

struct GatingOptions {
    std::optional<std::uint64_t> top_k;
    std::optional<double> hard_winner_relative_gain;
    std::optional<std::pair<double, double>> weight_bounds;
    std::optional<double> baseline_displacement_gain;
    std::optional<std::string> baseline;
    double error_floor = 1e-9;
};

struct GatingConfig {
    std::string metric;
    std::vector<ValidationScore> scores;
    GatingOptions options;

    static GatingConfig make(std::string metric, std::vector<ValidationScore> scores, GatingOptions options);
};

using GatingWeights = std::map<std::string, double>;

GatingWeights compute_gating_weights(const GatingConfig& config, const std::optional<std::string>& series_id,
                                     std::optional<std::uint64_t> horizon);
GatingWeights normalize_gating_weights(const GatingWeights& weights);

// ---- baseline candidates

double trend_candidate(std::span<const double> history, std::uint64_t step, std::uint64_t season_length,
                       std::string_view mode);
double seasonal_naive_candidate(std::span<const double> history, std::uint64_t season_length);
double calendar_profile_candidate(std::span<const double> history, std::span<const std::uint32_t> day_indexes,
                                  std::uint32_t target_day, std::string_view mode,
                                  std::optional<std::uint64_t> phase_period);
std::vector<double> weighted_blend_candidate(std::span<const double> primary,
                                             std::span<const double> secondary, double primary_weight);

// ---- kernels of the decisions above

using WeightEntries = std::vector<std::pair<std::string, double>>;

// p × w + q × (1 − w) per position of equal-length forecasts; a non-finite value fails.
std::vector<double> weighted_blend_values(std::span<const double> primary, std::span<const double> secondary,
                                          double primary_weight);
// (name, (raw / largest) / sum) per entry in name order; dividing by the largest first keeps the sum finite.
WeightEntries normalised_weight_entries(const std::map<std::string, double>& raw, double largest, double sum);
// The entries of a weight map in name order, copied.
WeightEntries weight_map_entries(const std::map<std::string, double>& weights);

} // namespace zandrel::core

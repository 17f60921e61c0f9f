// Reference path decoding: the knots of a reference signal are the hidden states of a chain along the rows
// of one sequence series. A row with a target scores a knot by a scaled Student-t error, a move between
// knots costs a quadratic penalty in the axis distance, and an optional start penalty pulls the first row
// towards a given axis. The Viterbi decoder returns the cheapest path and its cost; the posterior-mean
// decoder runs forward-backward in the log domain and reports each row's posterior mean axis.
#pragma once

#include "core/forecasting/sequence/sequence.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

struct ReferencePathConfig {
    double emission_scale = 1.0;
    double student_t_df = 4.0;
    double transition_penalty = 0.01;
    double smoothness_penalty = 0.0;
    std::optional<double> start_axis;
    double start_penalty = 0.0;

    void validate() const;
};

struct ReferencePathPoint {
    std::string row_id;
    double position = 0.0;
    double axis = 0.0;
    double signal = 0.0;
};

struct ReferencePathResult {
    std::vector<ReferencePathPoint> points;
    double score = 0.0;
};

ReferencePathResult decode_reference_path_viterbi(const SequenceSeries& series,
                                                  const ReferenceSignal& reference,
                                                  const ReferencePathConfig& config);
// Fails when a row's posterior mean is not a number (every knot's emission overflowed).
ReferencePathResult decode_reference_path_posterior_mean(const SequenceSeries& series,
                                                         const ReferenceSignal& reference,
                                                         const ReferencePathConfig& config);

// ---- kernels over validated input (α and β: n × m row-major log scores)

// Emission cost of knot signal s for a row: 0 without a target.
double reference_emission_cost(const SequenceRow& row, double signal,
                               const ReferencePathConfig& config) noexcept;
// max + ln Σ exp(v − max), max ignoring NaN; the max itself when it is not finite. Sums in index order.
double log_sum_exp(std::span<const double> v) noexcept;
// α[t−1][i] − λ·(axis[j] − axis[i])² for the previous states i in [begin, end).
void forward_step_scores(std::size_t j, std::size_t begin, std::size_t end,
                         std::span<const double> alpha_previous, std::span<const double> axis,
                         double transition_penalty, std::span<double> out) noexcept;
// β[t+1][k] − λ·(axis[k] − axis[i])² − emission[k] for the next states k in [begin, end); emission holds the
// costs of row t + 1.
void backward_step_scores(std::size_t i, std::size_t begin, std::size_t end,
                          std::span<const double> beta_next, std::span<const double> emission_next,
                          std::span<const double> axis, double transition_penalty,
                          std::span<double> out) noexcept;
// α[t][j] + β[t][j] for j in [begin, end).
void posterior_log_scores(std::span<const double> alpha_row, std::span<const double> beta_row,
                          std::size_t begin, std::size_t end, std::span<double> out) noexcept;
// One point per row in [begin, end): the posterior mean axis limited to the knots and the signal there (a NaN
// mean stays NaN).
std::vector<ReferencePathPoint> posterior_mean_rows(std::size_t begin, std::size_t end,
                                                    std::span<const double> alpha,
                                                    std::span<const double> beta,
                                                    const std::vector<SequenceRow>& rows,
                                                    const ReferenceSignal& reference);
// One point per decoded state, zipped with the rows.
std::vector<ReferencePathPoint> viterbi_path_rows(std::span<const std::size_t> states,
                                                  const std::vector<SequenceRow>& rows,
                                                  const ReferenceSignal& reference);

// ---- JSON

const json::RecordDesc& json_record(const ReferencePathConfig*);
const json::RecordDesc& json_record(const ReferencePathPoint*);
const json::RecordDesc& json_record(const ReferencePathResult*);

ReferencePathConfig reference_path_config_from_json(std::string_view text);
std::string to_json(const ReferencePathResult& result); // compact

} // namespace zandrel::core

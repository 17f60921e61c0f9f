// The sequence state-space model: a location a on the reference axis moving at a rate r per unit of
// position. Targets of the known prefix are the reference read at a; auxiliary rates observe r. Four
// operations share one forward pass: the extended filter, the extended filter with a Rauch–Tung–Striebel
// smoother, the unscented filter (five sigma points), and missing-target continuation.
#pragma once

#include "core/forecasting/sequence/sequence.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

struct SequenceStateSpaceConfig {
    double initial_axis_variance = 1.0;
    double initial_rate_variance = 1.0;
    double axis_process_variance = 0.001;
    double rate_process_variance = 0.001;
    double signal_observation_variance = 0.01;
    std::optional<double> rate_observation_variance; // absent: auxiliary rates are ignored
    double sigma_point_alpha = 0.001;
    double sigma_point_beta = 2.0;
    double sigma_point_kappa = 0.0;

    void validate() const;
};

using Covariance2 = std::array<std::array<double, 2>, 2>; // index 0 the axis, 1 the rate

struct SequenceStatePoint {
    std::string row_id;
    double position = 0.0;
    std::optional<double> observed;
    double predicted_axis = 0.0;
    double predicted_rate = 0.0;
    double predicted_signal = 0.0;
    Covariance2 covariance{};
    std::optional<double> innovation; // present only where the target was used as a measurement
    std::optional<double> innovation_variance;
};

struct SequenceStateSpaceResult {
    std::vector<SequenceStatePoint> points;
    double log_likelihood = 0.0;
};

enum class StateSpaceMethod { Ekf, Rts, Ukf, Continuation };

// The method text trimmed of Unicode white space and lower-cased in ASCII; an unknown name is invalid input.
StateSpaceMethod state_space_method(std::string_view text);

SequenceStateSpaceResult run_extended_filter(const SequenceSeries& series, const ReferenceSignal& reference,
                                             const SequenceStateSpaceConfig& config, bool smooth);
SequenceStateSpaceResult run_unscented_filter(const SequenceSeries& series, const ReferenceSignal& reference,
                                              const SequenceStateSpaceConfig& config);
// The forward extended filter's points of the prediction suffix, with log-likelihood 0.
SequenceStateSpaceResult run_missing_target_continuation(const SequenceSeries& series,
                                                         const ReferenceSignal& reference,
                                                         const SequenceStateSpaceConfig& config);
SequenceStateSpaceResult run_state_space(StateSpaceMethod method, const SequenceSeries& series,
                                         const ReferenceSignal& reference,
                                         const SequenceStateSpaceConfig& config);

// ---- JSON

const json::RecordDesc& json_record(const SequenceStateSpaceConfig*);
const json::RecordDesc& json_record(const SequenceStatePoint*);
const json::RecordDesc& json_record(const SequenceStateSpaceResult*);

SequenceStateSpaceConfig state_space_config_from_json(std::string_view text);
std::string to_json(const SequenceStateSpaceResult& result); // compact

} // namespace zandrel::core

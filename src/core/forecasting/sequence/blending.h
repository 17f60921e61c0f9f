// Blending of sequence candidates: several candidates predict the same rows, each row named by (series id,
// row id), and one weighted sum per row combines them. Weights are fixed by the caller, derived from
// validation errors (normalised inverse mean squared error), or constrained non-negative least squares
// fitted by projected gradient descent. Every failure is invalid input.
#pragma once

#include "json/fwd.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::core {

struct SequenceCandidatePrediction {
    std::string series_id;
    std::string row_id;
    double value = 0.0;
};

struct SequenceCandidate {
    std::string name;
    std::vector<SequenceCandidatePrediction> predictions;
};

// (series id, row id) exactly as supplied, ordered byte-wise by series id, then row id.
using SequenceRowKey = std::pair<std::string, std::string>;
using SequenceRowMap = std::map<SequenceRowKey, double>;
using BlendWeights = std::map<std::string, double>; // candidate name → weight, in name order

// Non-empty, ids not blank, values finite, no row key twice; the first failing row decides the error.
SequenceRowMap index_candidate_predictions(const std::vector<SequenceCandidatePrediction>& rows);
// Whether two row maps hold exactly the same keys.
bool aligned_rows(const SequenceRowMap& a, const SequenceRowMap& b);

void validate_blend_weights(const BlendWeights& weights);
BlendWeights normalize_blend_weights(BlendWeights weights);
BlendWeights fixed_blend_weights(BlendWeights weights);
BlendWeights validation_derived_blend_weights(const std::vector<SequenceCandidate>& candidates,
                                              const std::vector<SequenceCandidatePrediction>& actuals);
BlendWeights constrained_nonnegative_blend_weights(const std::vector<SequenceCandidate>& candidates,
                                                   const std::vector<SequenceCandidatePrediction>& actuals);
// The blended rows in ascending row-key order.
std::vector<SequenceCandidatePrediction>
blend_sequence_candidates(const BlendWeights& weights, const std::vector<SequenceCandidate>& candidates);

// ---- kernels

struct IndexedCandidate {
    std::string name;
    SequenceRowMap rows;
};

// A candidate's name with its predictions indexed by row key.
IndexedCandidate indexed_candidate_predictions(const SequenceCandidate& candidate);
// One row per map entry, in key order.
std::vector<SequenceCandidatePrediction> blended_sequence_rows(const SequenceRowMap& blended);

enum class SequenceBlendMode { Fixed, Validation, Constrained };

// The mode a normalised text names (normalised_sequence_option), or none.
std::optional<SequenceBlendMode> sequence_blend_mode(std::string_view normalised) noexcept;

// ---- JSON

const json::RecordDesc& json_record(const SequenceCandidatePrediction*);
const json::RecordDesc& json_record(const SequenceCandidate*);

std::vector<SequenceCandidate> sequence_candidates_from_json(std::string_view text);
std::vector<SequenceCandidatePrediction> sequence_actuals_from_json(std::string_view text);
BlendWeights blend_weights_from_json(std::string_view text);
// {"predictions":[{"row_id","series_id","value"}...],"weights":{name: weight}}, compact.
std::string sequence_blend_json(const std::vector<SequenceCandidatePrediction>& rows,
                                const BlendWeights& weights);

} // namespace zandrel::core

// Out-of-fold meta-training rows for a model that learns to combine sequence candidates. A fold holds out
// one validation group; its candidates predicted that group's rows with models trained on other groups only.
// One row per actual row carries the actual and every candidate's prediction; the rows are checked for
// leakage (a row's own group among its training groups). Also the error summary of predictions per group.
#pragma once

#include "core/forecasting/sequence/blending.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

struct SequenceOofFold {
    std::string validation_group_id;
    std::vector<std::string> train_group_ids;
    std::vector<SequenceCandidatePrediction> actuals; // series id = the group id
    std::vector<SequenceCandidate> candidates;
};

struct SequenceOofCandidateRow {
    std::string group_id;
    std::string row_id;
    double actual = 0.0;
    std::map<std::string, double> candidate_predictions;
    std::vector<std::string> train_group_ids;
};

struct SequenceGroupPrediction {
    std::string group_id;
    std::string row_id;
    double actual = 0.0;
    double prediction = 0.0;
};

struct SequenceGroupErrorSummary {
    std::uint64_t count = 0;
    double rmse = 0.0;
    double mae = 0.0;
};

using SequenceGroupSummaries = std::map<std::string, SequenceGroupErrorSummary>;

// Rows in ascending row-key order of the actuals.
std::vector<SequenceOofCandidateRow> generate_group_oof_candidate_rows(const SequenceOofFold& fold);
void validate_oof_meta_training_rows(const std::vector<SequenceOofCandidateRow>& rows);
SequenceGroupSummaries summarize_group_errors(const std::vector<SequenceGroupPrediction>& rows);

// ---- kernels

// One row per actual entry, each with every (aligned) candidate's prediction for it.
std::vector<SequenceOofCandidateRow> oof_candidate_rows(const SequenceRowMap& actual,
                                                        const SequenceOofFold& fold,
                                                        const std::vector<IndexedCandidate>& candidates);

struct GroupErrorSums {
    std::uint64_t count = 0;
    double squared = 0.0;
    double absolute = 0.0;
};
SequenceGroupSummaries group_error_summaries(const std::map<std::string, GroupErrorSums>& sums);

// ---- JSON

const json::RecordDesc& json_record(const SequenceOofFold*);
const json::RecordDesc& json_record(const SequenceOofCandidateRow*);
const json::RecordDesc& json_record(const SequenceGroupPrediction*);
const json::RecordDesc& json_record(const SequenceGroupErrorSummary*);

SequenceOofFold sequence_oof_fold_from_json(std::string_view text);
std::vector<SequenceOofCandidateRow> sequence_oof_rows_from_json(std::string_view text);
std::vector<SequenceGroupPrediction> sequence_group_predictions_from_json(std::string_view text);
std::string to_json(const std::vector<SequenceOofCandidateRow>& rows);
std::string to_json(const SequenceGroupSummaries& summaries);

} // namespace zandrel::core

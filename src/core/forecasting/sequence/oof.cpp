/*
 * Builds and checks out-of-fold meta-training rows for one fold. The generator first validates the
 * fold's group ids and rejects a validation group that is among its own training groups. It then
 * requires every actual's series id to equal the validation group, indexes each uniquely named
 * candidate, and aligns it to the actuals. Finally it emits one row per actual, holding every
 * candidate's prediction, and passes the result through the same row validator used on external
 * rows. Group error summaries accumulate a count and squared and absolute error sums per group,
 * then turn them into RMSE and MAE.
 */
#include "core/forecasting/sequence/oof.h"

#include "base/interrupt.h"
#include "core/error.h"
#include "core/forecasting/sequence/sequence.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace zandrel::core {

namespace {

[[noreturn]] void raise_leakage(const std::string& group) {
    raise_invalid_input("leakage check failed: validation group '" + group +
                        "' appears in its training groups");
}

// A linear scan, so the cost grows with the list length. The interrupt budgets below charge for
// this.
bool among(const std::string& id, const std::vector<std::string>& ids) noexcept {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

void validate_oof_meta_training_rows(const std::vector<SequenceOofCandidateRow>& rows) {
    if (rows.empty()) raise_invalid_input("OOF meta-training rows must be nonempty");
    // Every row carries (and is checked against) the fold's whole list of training groups.
    InterruptBudget budget;
    for (const SequenceOofCandidateRow& row : rows) {
        // Charges a fixed 16 plus one unit per candidate prediction and per training group, in
        // proportion to the checks below.
        budget.spend(16 + row.candidate_predictions.size() + row.train_group_ids.size());
        if (blank_text(row.group_id) || blank_text(row.row_id))
            raise_invalid_input("OOF group_id and row_id must be non-empty");
        if (!std::isfinite(row.actual))
            raise_invalid_input("OOF actuals and candidate predictions must be finite");
        for (const auto& [name, value] : row.candidate_predictions)
            if (!std::isfinite(value))
                raise_invalid_input("OOF actuals and candidate predictions must be finite");
        // A row whose own group is among its training groups counts as leakage.
        if (among(row.group_id, row.train_group_ids)) raise_leakage(row.group_id);
    }
}

std::vector<SequenceOofCandidateRow> oof_candidate_rows(const SequenceRowMap& actual,
                                                        const SequenceOofFold& fold,
                                                        const std::vector<IndexedCandidate>& candidates) {
    std::vector<SequenceOofCandidateRow> out;
    out.reserve(actual.size());
    InterruptBudget budget;
    for (const auto& [key, value] : actual) {
        budget.spend(16 + 8 * candidates.size() + 4 * fold.train_group_ids.size());
        // The group id comes from the fold and the row id from the key. The series id is dropped,
        // because it has been checked to equal the validation group. Every row gets its own copy
        // of the training group list.
        SequenceOofCandidateRow row{fold.validation_group_id, key.second, value, {}, fold.train_group_ids};
        for (const IndexedCandidate& candidate : candidates)
            row.candidate_predictions.emplace(candidate.name, candidate.rows.at(key));
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<SequenceOofCandidateRow> generate_group_oof_candidate_rows(const SequenceOofFold& fold) {
    if (blank_text(fold.validation_group_id))
        raise_invalid_input("OOF validation_group_id must be non-empty");
    if (fold.train_group_ids.empty()) raise_invalid_input("OOF train_group_ids must be nonempty");
    for (const std::string& id : fold.train_group_ids)
        if (blank_text(id)) raise_invalid_input("OOF train_group_ids must be non-empty");
    // Leakage is rejected before any actuals or candidates are indexed.
    if (among(fold.validation_group_id, fold.train_group_ids)) raise_leakage(fold.validation_group_id);
    if (fold.candidates.empty())
        raise_invalid_input("OOF candidate generation requires at least one candidate");
    const SequenceRowMap actual = index_candidate_predictions(fold.actuals);
    std::size_t seen = 0;
    for (const auto& [key, value] : actual) {
        if ((seen++ & 0x1fff) == 0) check_interrupt();
        // Actuals hold only the validation group's rows; their series id is the group id.
        if (key.first != fold.validation_group_id)
            raise_invalid_input("OOF actual series_id '" + key.first + "' does not match validation group '" +
                                fold.validation_group_id + "'");
    }
    std::vector<IndexedCandidate> candidates;
    std::set<std::string_view> names;
    for (const SequenceCandidate& candidate : fold.candidates) {
        if (blank_text(candidate.name)) raise_invalid_input("OOF candidate names must be non-empty");
        // Unlike blending, where a later candidate of the same name replaces an earlier one,
        // duplicate names are rejected here.
        if (!names.insert(candidate.name).second)
            raise_invalid_input("duplicate OOF candidate name '" + candidate.name + "'");
        IndexedCandidate indexed = indexed_candidate_predictions(candidate);
        if (!aligned_rows(indexed.rows, actual))
            raise_invalid_input("OOF candidate '" + candidate.name +
                                "' is not aligned to validation actual rows");
        candidates.push_back(std::move(indexed));
    }
    std::vector<SequenceOofCandidateRow> rows = oof_candidate_rows(actual, fold, candidates);
    // Repeats the finiteness and leakage checks on the finished rows with the validator used for
    // rows from elsewhere.
    validate_oof_meta_training_rows(rows);
    return rows;
}

SequenceGroupSummaries group_error_summaries(const std::map<std::string, GroupErrorSums>& sums) {
    SequenceGroupSummaries out;
    for (const auto& [group, s] : sums) {
        const auto count = static_cast<double>(s.count);
        // The source map is sorted, so every group arrives after the last one inserted and the end
        // hint is always correct. Example: errors 1 and −3 give count 2, squared 10, absolute 4,
        // so RMSE is √5 ≈ 2.236 and MAE is 2.
        out.emplace_hint(
            out.end(), group,
            SequenceGroupErrorSummary{s.count, std::sqrt(s.squared / count), s.absolute / count});
    }
    return out;
}

SequenceGroupSummaries summarize_group_errors(const std::vector<SequenceGroupPrediction>& rows) {
    if (rows.empty()) raise_invalid_input("group predictions must be nonempty");
    std::map<std::string, GroupErrorSums> sums;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if ((k & 0x1fff) == 0) check_interrupt();
        const SequenceGroupPrediction& row = rows[k];
        if (blank_text(row.group_id) || blank_text(row.row_id))
            raise_invalid_input("group prediction ids must be non-empty");
        if (!std::isfinite(row.actual) || !std::isfinite(row.prediction))
            raise_invalid_input("group prediction actuals and predictions must be finite");
        const double e = row.actual - row.prediction;
        // A group seen for the first time starts from all-zero sums.
        GroupErrorSums& s = sums[row.group_id];
        s.count += 1;
        s.squared += e * e;
        s.absolute += std::fabs(e);
    }
    return group_error_summaries(sums);
}

} // namespace zandrel::core

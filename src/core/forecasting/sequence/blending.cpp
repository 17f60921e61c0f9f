/*
 * Indexes candidate predictions by (series id, row id), checks that row sets match, validates and
 * normalises blend weights, and combines candidates into one weighted sum per row.
 * Validation-derived weights are the normalised inverse mean squared errors against the actuals.
 * Constrained weights start from those and take a fixed number of projected gradient steps on the
 * blend's mean squared error: each step clips weights at zero and renormalises them. Blending
 * needs a weight for every candidate, the first candidate's row keys in every other candidate, and
 * a candidate for every weight. Long row loops look for Ctrl-C once every 8192 rows.
 */
#include "core/forecasting/sequence/blending.h"

#include "base/interrupt.h"
#include "core/error.h"
#include "core/forecasting/sequence/sequence.h"

#include <cmath>
#include <set>

namespace zandrel::core {

namespace {

constexpr int kConstrainedIterations = 200;
constexpr double kConstrainedStep = 0.05;
// Caps an inverse-error weight at 1e12, so a candidate that matches the actuals exactly still gets
// a finite weight.
constexpr double kErrorFloor = 1e-12;

// Rows between two looks for Ctrl-C in the passes over candidate rows (a map insertion each, at most).
constexpr std::size_t kRowCheckMask = 0x1fff;

// The weights of a validation-derived blend, before normalising: 1 / max(mse, floor) per name, a later
// candidate of a name replacing an earlier one.
BlendWeights inverse_error_weights(const std::vector<SequenceCandidate>& candidates,
                                   const SequenceRowMap& actual) {
    BlendWeights weights;
    for (const SequenceCandidate& candidate : candidates) {
        const SequenceRowMap rows = index_candidate_predictions(candidate.predictions);
        // aligned_rows proves both ordered maps hold the same keys in the same order, so stepping
        // `it` alongside `rows` pairs each prediction with the actual for its own key.
        if (!aligned_rows(rows, actual))
            raise_invalid_input("candidate '" + candidate.name +
                                "' is not aligned to validation actual rows");
        double sse = 0.0;
        auto it = actual.begin();
        std::size_t k = 0;
        for (const auto& [key, value] : rows) {
            if ((k++ & kRowCheckMask) == 0) check_interrupt();
            const double e = value - (it++)->second;
            sse += e * e;
        }
        // rows is never empty here, because index_candidate_predictions rejects empty input.
        // Example: errors 1 and 3 give sse 10, mse 5, weight 0.2.
        const double mse = sse / static_cast<double>(rows.size());
        // With mse 0 the floor applies and the weight is 1e12. With no candidates the map stays
        // empty and the normalisation that follows raises.
        weights.insert_or_assign(candidate.name, 1.0 / (mse > kErrorFloor ? mse : kErrorFloor));
    }
    return weights;
}

} // namespace

SequenceRowMap index_candidate_predictions(const std::vector<SequenceCandidatePrediction>& rows) {
    // Checks run in input order, so the first bad row decides which error is raised.
    if (rows.empty()) raise_invalid_input("candidate predictions must be nonempty");
    SequenceRowMap out;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if ((k & kRowCheckMask) == 0) check_interrupt();
        const SequenceCandidatePrediction& row = rows[k];
        if (blank_text(row.series_id) || blank_text(row.row_id))
            raise_invalid_input("candidate prediction ids must be non-empty");
        if (!std::isfinite(row.value)) raise_invalid_input("candidate prediction values must be finite");
        // emplace leaves an existing key untouched and reports false, so a repeated (series id,
        // row id) pair raises instead of overwriting.
        if (!out.emplace(SequenceRowKey{row.series_id, row.row_id}, row.value).second)
            raise_invalid_input("duplicate candidate prediction row");
    }
    return out;
}

// Values are ignored. Because both maps are sorted, equal size plus pairwise-equal keys in order
// means equal key sets.
bool aligned_rows(const SequenceRowMap& a, const SequenceRowMap& b) {
    if (a.size() != b.size()) return false;
    std::size_t k = 0;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if ((k++ & kRowCheckMask) == 0) check_interrupt();
        if (i->first != j->first) return false;
    }
    return true;
}

void validate_blend_weights(const BlendWeights& weights) {
    if (weights.empty()) raise_invalid_input("sequence blend weights must be nonempty");
    double sum = 0.0;
    for (const auto& [name, weight] : weights) {
        if (blank_text(name)) raise_invalid_input("sequence blend candidate names must be non-empty");
        // The negated form also rejects NaN, since every comparison with NaN is false.
        if (!(std::isfinite(weight) && weight >= 0.0))
            raise_invalid_input("sequence blend weights must be finite and non-negative");
    }
    for (const auto& [name, weight] : weights)
        sum += weight;
    // All weights are already known to be non-negative, so a positive sum means at least one
    // weight is positive. The negated test also catches a NaN sum.
    if (!(sum > 0.0)) raise_invalid_input("sequence blend requires at least one positive weight");
}

// Divides each weight by the total, so {a:1, b:3} becomes {a:0.25, b:0.75}. Zero weights stay
// zero.
BlendWeights normalize_blend_weights(BlendWeights weights) {
    validate_blend_weights(weights);
    double sum = 0.0;
    for (const auto& [name, weight] : weights)
        sum += weight;
    for (auto& [name, weight] : weights)
        weight /= sum;
    return weights;
}

// Returns the weights unscaled, so a fixed blend's weights need not sum to 1.
BlendWeights fixed_blend_weights(BlendWeights weights) {
    validate_blend_weights(weights);
    return weights;
}

BlendWeights validation_derived_blend_weights(const std::vector<SequenceCandidate>& candidates,
                                              const std::vector<SequenceCandidatePrediction>& actuals) {
    const SequenceRowMap actual = index_candidate_predictions(actuals);
    // If two candidates share a name, the later one's error sets that name's weight.
    return normalize_blend_weights(inverse_error_weights(candidates, actual));
}

BlendWeights constrained_nonnegative_blend_weights(const std::vector<SequenceCandidate>& candidates,
                                                   const std::vector<SequenceCandidatePrediction>& actuals) {
    // The starting point. This call has also checked that every candidate is aligned with the
    // actuals, so the loop below can take rows by position.
    BlendWeights w = validation_derived_blend_weights(candidates, actuals);
    const SequenceRowMap actual = index_candidate_predictions(actuals);
    // Every candidate is aligned with the actual rows by now; a shared name reads the last of them.
    std::map<std::string, std::vector<double>> predictions;
    for (const SequenceCandidate& candidate : candidates) {
        std::vector<double> values;
        values.reserve(actual.size());
        // Values come out in row-key order, which matches the order of `actual`. Index r therefore
        // names the same row in every candidate and in y.
        for (const auto& [key, value] : index_candidate_predictions(candidate.predictions)) {
            if ((values.size() & kRowCheckMask) == 0) check_interrupt();
            values.push_back(value);
        }
        predictions.insert_or_assign(candidate.name, std::move(values));
    }
    const std::size_t rows = actual.size();
    std::vector<double> y;
    y.reserve(rows);
    for (const auto& [key, value] : actual)
        y.push_back(value);
    std::vector<const std::vector<double>*> p;
    // p follows w's name order, so p[k] is the prediction column of the k-th weight in the loops
    // below. at() finds every name, because w's keys are the candidates' names.
    for (const auto& [name, weight] : w)
        p.push_back(&predictions.at(name));
    // rows is at least 1, because the actuals were rejected when empty.
    const double inverse_rows = 1.0 / static_cast<double>(rows);
    std::vector<double> residual(rows), gradient(w.size());
    for (int iteration = 0; iteration < kConstrainedIterations; ++iteration) {
        check_interrupt();
        for (std::size_t r = 0; r < rows; ++r) {
            double blended = 0.0;
            std::size_t k = 0;
            for (const auto& [name, weight] : w)
                blended += weight * (*p[k++])[r];
            residual[r] = blended - y[r];
        }
        // The gradient of the mean squared error (1/n)·Σᵣ(Σₖ wₖ·pₖ[r] − y[r])² with respect to wₖ
        // is (2/n)·Σᵣ residual[r]·pₖ[r].
        for (std::size_t k = 0; k < p.size(); ++k) {
            double sum = 0.0;
            for (std::size_t r = 0; r < rows; ++r)
                sum += 2.0 * residual[r] * (*p[k])[r];
            gradient[k] = inverse_rows * sum;
        }
        std::size_t k = 0;
        for (auto& [name, weight] : w) {
            // A plain gradient step, then projection onto w ≥ 0. Example: weights 0.5 and 0.5 with
            // gradient 0.4 and −0.4 become 0.48 and 0.52.
            const double stepped = weight - kConstrainedStep * gradient[k++];
            weight = stepped > 0.0 ? stepped : 0.0;
        }
        // Renormalising keeps the weights summing to 1. If every weight was clipped to zero,
        // normalisation raises because no weight is positive.
        w = normalize_blend_weights(std::move(w));
    }
    return w;
}

IndexedCandidate indexed_candidate_predictions(const SequenceCandidate& candidate) {
    return {candidate.name, index_candidate_predictions(candidate.predictions)};
}

std::vector<SequenceCandidatePrediction> blended_sequence_rows(const SequenceRowMap& blended) {
    std::vector<SequenceCandidatePrediction> out;
    out.reserve(blended.size());
    for (const auto& [key, value] : blended) {
        if ((out.size() & kRowCheckMask) == 0) check_interrupt();
        // key.first is the series id and key.second the row id.
        out.push_back({key.first, key.second, value});
    }
    return out;
}

std::vector<SequenceCandidatePrediction>
blend_sequence_candidates(const BlendWeights& weights, const std::vector<SequenceCandidate>& candidates) {
    // Weights are validated but not normalised, so they scale predictions exactly as given.
    validate_blend_weights(weights);
    SequenceRowMap blended;
    SequenceRowMap ensemble;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const SequenceCandidate& candidate = candidates[c];
        const auto weight = weights.find(candidate.name);
        if (weight == weights.end())
            raise_invalid_input("missing blend weight for candidate '" + candidate.name + "'");
        IndexedCandidate indexed = indexed_candidate_predictions(candidate);
        // The first candidate's rows define the ensemble, and every later candidate must carry
        // exactly those keys.
        if (c == 0)
            ensemble = indexed.rows;
        else if (!aligned_rows(indexed.rows, ensemble))
            raise_invalid_input("candidate '" + candidate.name + "' is not aligned to ensemble rows");
        std::size_t k = 0;
        for (const auto& [key, value] : indexed.rows) {
            if ((k++ & kRowCheckMask) == 0) check_interrupt();
            // operator[] starts a new key at 0.0. Example: weights 0.25 and 0.75 with predictions
            // 4 and 8 give 1 + 6 = 7. Two candidates with the same name both add, each with that
            // name's weight.
            blended[key] += weight->second * value;
        }
    }
    // The string_views point into the candidates' names, which outlive this set.
    std::set<std::string_view> borne;
    for (const SequenceCandidate& candidate : candidates)
        borne.insert(candidate.name);
    // This runs after blending, so an unused weight still fails the call. With no candidates, any
    // weight fails here, since validation requires at least one weight.
    for (const auto& [name, weight] : weights)
        if (!borne.contains(name))
            raise_invalid_input("blend weight references unknown candidate '" + name + "'");
    return blended_sequence_rows(blended);
}

// Compares exactly, with no trimming or case folding. Several spellings map to each mode.
std::optional<SequenceBlendMode> sequence_blend_mode(std::string_view normalised) noexcept {
    if (normalised == "fixed") return SequenceBlendMode::Fixed;
    if (normalised == "validation" || normalised == "validation_derived")
        return SequenceBlendMode::Validation;
    if (normalised == "constrained" || normalised == "nonnegative" ||
        normalised == "constrained_nonnegative_linear_blend")
        return SequenceBlendMode::Constrained;
    return std::nullopt;
}

} // namespace zandrel::core

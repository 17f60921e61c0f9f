/*
 * Checks sequence series and reference signals and evaluates the reference as a piecewise-linear
 * curve. SequenceSeries::validate walks the rows once, checking ids, positions, optional values
 * and that targets form an unbroken leading prefix, and returns that prefix's length;
 * prediction_row_ids and sequence_frame_check both build on it. value_at and slope_at share
 * segment_end, which relies on an axis already passed by ReferenceSignal::validate (sorted, at
 * least two knots). Every failed check goes through raise_invalid_input.
 */
#include "core/forecasting/sequence/sequence.h"

#include "base/interrupt.h"
#include "core/error.h"
#include "core/utilities/text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace zandrel::core {

bool blank_text(std::string_view text) noexcept {
    return trim_unicode_whitespace(text).empty();
}

// The test is negated so that NaN, which fails every comparison, is rejected along with zero and
// negative values.
void check_finite_positive(double value, const char* name) {
    if (!(std::isfinite(value) && value > 0.0))
        raise_invalid_input(std::string(name) + " must be finite and positive");
}

void check_finite_non_negative(double value, const char* name) {
    if (!(std::isfinite(value) && value >= 0.0))
        raise_invalid_input(std::string(name) + " must be finite and non-negative");
}

// Only bytes 'A'..'Z' change, so UTF-8 multibyte sequences, whose bytes are all at least 0x80,
// pass through untouched.
std::string normalised_sequence_option(std::string_view text) {
    std::string name(trim_unicode_whitespace(text));
    for (char& ch : name)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return name;
}

namespace {

void check_optional_finite(const std::optional<double>& value, const char* what) {
    if (value && !std::isfinite(*value))
        raise_invalid_input(std::string(what) + " must be finite when provided");
}

// The number of knots strictly below x, kept within 1..m-1 so that a segment is always named; a NaN x
// lands on the first segment instead of before the knots.
std::size_t segment_end(const std::vector<double>& axis, double x) noexcept {
    // lower_bound finds the first knot not below x. With axis {0,1,2}: x = 1.5 gives 2, the
    // segment [1,2]; x = 1 gives 1, the segment [0,1] that ends at that knot; x = −5 gives 0,
    // clamped to 1.
    const auto j = static_cast<std::size_t>(std::lower_bound(axis.begin(), axis.end(), x) - axis.begin());
    // The upper limit m − 1 needs at least two knots, which ReferenceSignal::validate guarantees.
    return std::clamp<std::size_t>(j, 1, axis.size() - 1);
}

} // namespace

std::size_t SequenceSeries::validate() const {
    if (blank_text(series_id)) raise_invalid_input("sequence series_id must be non-empty");
    if (rows.size() < 2) raise_invalid_input("sequence series requires at least two rows");
    // The views point into the rows' own strings, so they stay valid for the whole loop.
    std::set<std::string_view> seen;
    // Starting at −∞ lets any finite first position pass the strict-order test.
    double previous = -std::numeric_limits<double>::infinity();
    std::size_t known = 0;
    bool previous_has_target = true; // the first row has no previous row
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // The mask makes this true at k = 0, 8192, 16384, …, so long series can be interrupted
        // without paying for a check on every row.
        if ((k & 0x1fff) == 0) check_interrupt();
        const SequenceRow& row = rows[k];
        if (blank_text(row.row_id)) raise_invalid_input("sequence row_id must be non-empty");
        if (!seen.insert(row.row_id).second)
            raise_invalid_input("duplicate sequence row_id '" + row.row_id + "'");
        // The negated comparison rejects NaN and equal neighbours, so positions must strictly
        // increase.
        if (!std::isfinite(row.position) || !(row.position > previous))
            raise_invalid_input("sequence positions must be finite and strictly ordered");
        previous = row.position;
        check_optional_finite(row.target, "sequence targets");
        check_optional_finite(row.reference_axis, "sequence reference axes");
        check_optional_finite(row.reference_signal, "sequence reference signals");
        check_optional_finite(row.auxiliary_rate, "sequence auxiliary rates");
        // A target is allowed only when the previous row also had one. With targets on rows 0 and
        // 1, none on row 2 and one on row 3, row 3 raises the leakage error.
        if (row.target) {
            if (!previous_has_target)
                raise_invalid_input(
                    "target leakage: prediction rows must not contain targets after the known prefix");
            ++known;
        }
        previous_has_target = row.target.has_value();
    }
    // Together these keep the returned prefix length between 1 and rows.size() − 1.
    if (known == 0) raise_invalid_input("known prefix must be nonempty");
    if (known == rows.size()) raise_invalid_input("prediction suffix must be nonempty");
    return known;
}

std::vector<std::string> SequenceSeries::prediction_row_ids() const {
    // Validation comes first, so an invalid series raises instead of returning ids.
    const std::size_t known = validate();
    std::vector<std::string> ids;
    ids.reserve(rows.size() - known);
    for (std::size_t i = known; i < rows.size(); ++i)
        ids.push_back(rows[i].row_id);
    return ids;
}

void sequence_frame_check(const std::vector<SequenceSeries>& series) {
    if (series.empty()) raise_invalid_input("sequence frame requires at least one series");
    std::set<std::string_view> seen;
    for (const SequenceSeries& s : series) {
        // Each series is fully validated before its id is compared, so a series that is both
        // invalid and a duplicate reports its own fault first.
        s.validate();
        if (!seen.insert(s.series_id).second)
            raise_invalid_input("duplicate sequence series_id '" + s.series_id + "'");
    }
}

void ReferenceSignal::validate() const {
    if (axis.size() < 2 || axis.size() != signal.size())
        raise_invalid_input("reference signal requires matching axis/signal arrays with at least two points");
    double previous = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < axis.size(); ++i) {
        if (!std::isfinite(axis[i]) || !std::isfinite(signal[i]))
            raise_invalid_input("reference axis and signal values must be finite");
        if (!(axis[i] > previous))
            raise_invalid_input("reference axis must be strictly monotonic and deduplicated");
        previous = axis[i];
    }
}

double ReferenceSignal::value_at(double x) const noexcept {
    const std::size_t m = axis.size();
    // Flat extrapolation: x at or beyond an end knot returns that knot's signal.
    if (x <= axis[0]) return signal[0];
    if (x >= axis[m - 1]) return signal[m - 1];
    const std::size_t j = segment_end(axis, x);
    // Linear interpolation within segment [j−1, j]. With axis {0,2}, signal {10,20} and x = 0.5: j
    // = 1, giving (20 − 10)·(0.5 / 2) + 10 = 12.5.
    return (signal[j] - signal[j - 1]) * ((x - axis[j - 1]) / (axis[j] - axis[j - 1])) + signal[j - 1];
}

double ReferenceSignal::slope_at(double x) const noexcept {
    const std::size_t m = axis.size();
    // The end knots themselves still get their segment's slope. NaN passes both tests and
    // segment_end maps it to the first segment, so the first slope is returned.
    if (x < axis[0] || x > axis[m - 1]) return 0.0;
    const std::size_t j = segment_end(axis, x);
    return (signal[j] - signal[j - 1]) / (axis[j] - axis[j - 1]);
}

std::pair<bool, double> initial_reference_axis(const std::vector<SequenceRow>& rows,
                                               const ReferenceSignal& reference) noexcept {
    const SequenceRow& first = rows.front();
    // An explicit axis on the first row wins and is reported as not derived.
    if (first.reference_axis) return {false, *first.reference_axis};
    // A first row without a target is matched against 0.0.
    const double y = first.target.value_or(0.0);
    std::size_t best = 0;
    double best_distance = std::fabs(reference.signal[0] - y);
    for (std::size_t i = 1; i < reference.signal.size(); ++i) {
        const double distance = std::fabs(reference.signal[i] - y);
        // The strict comparison keeps the earliest knot on ties: signal {5,3,3} with y = 3 picks
        // index 1.
        if (distance < best_distance) best = i, best_distance = distance;
    }
    return {true, reference.axis[best]};
}

} // namespace zandrel::core

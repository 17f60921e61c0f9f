// Sequence series and reference signals: the records every sequence model reads, their validation, and the
// piecewise-linear reference with flat extrapolation. A series is a known prefix of rows with targets
// followed by a prediction suffix; a reference maps strictly increasing axis knots to signal values. Every
// failure is invalid input.
#pragma once

#include "json/fwd.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::core {

struct SequenceRow {
    std::string row_id;
    double position = 0.0;
    std::optional<double> target;
    std::optional<double> reference_axis;
    std::optional<double> reference_signal;
    std::optional<double> auxiliary_rate;
};

struct SequenceSeries {
    std::string series_id;
    std::vector<SequenceRow> rows;

    // Checks the series and returns the length of its known prefix.
    std::size_t validate() const;
    // The row ids after the known prefix, in row order, once the series is valid.
    std::vector<std::string> prediction_row_ids() const;
};

struct SequenceFrame {
    std::vector<SequenceSeries> series;
};

// At least one series, each valid, no series id twice; checked series by series.
void sequence_frame_check(const std::vector<SequenceSeries>& series);

struct ReferenceSignal {
    std::vector<double> axis;
    std::vector<double> signal;

    void validate() const;
    // Piecewise-linear with flat extrapolation; at an interior knot, the segment that ends there.
    double value_at(double x) const noexcept;
    // The segment's slope; the left segment at an interior knot, 0 outside the knot range.
    double slope_at(double x) const noexcept;
};

// (derived, axis): the first row's reference axis when it has one; else the first knot whose signal is
// nearest the first target (derived = true: that target has placed the start).
std::pair<bool, double> initial_reference_axis(const std::vector<SequenceRow>& rows,
                                               const ReferenceSignal& reference) noexcept;

// Whether a text is empty once Unicode white space is trimmed from both ends.
bool blank_text(std::string_view text) noexcept;
// Configuration checks: "{name} must be finite and positive" / "... finite and non-negative" (−0 passes).
void check_finite_positive(double value, const char* name);
void check_finite_non_negative(double value, const char* name);

// A method or mode name as matched: Unicode white space trimmed, ASCII letters lower-cased.
std::string normalised_sequence_option(std::string_view text);

// ---- JSON

const json::RecordDesc& json_record(const SequenceRow*);
const json::RecordDesc& json_record(const SequenceSeries*);
const json::RecordDesc& json_record(const SequenceFrame*);
const json::RecordDesc& json_record(const ReferenceSignal*);

// Whole documents; a shape fault is json::ReadError with its position.
SequenceFrame sequence_frame_from_json(std::string_view text);
SequenceSeries sequence_series_from_json(std::string_view text);
ReferenceSignal reference_signal_from_json(std::string_view text);

// Validates the frame and writes its summary: {"series":[{"known_prefix_rows","prediction_row_ids",
// "series_id"}]}, one object per series in frame order.
std::string sequence_frame_summary_json(const SequenceFrame& frame);

} // namespace zandrel::core

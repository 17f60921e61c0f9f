// The records that describe a geographic table's rows: a time index (one instant per row), a panel index (one
// entity per row, optionally with its time index) and a coordinate matrix (one planar or geographic point per
// row). Each is checked by its `create` and read back from JSON through the same checks.
#pragma once

#include "json/fwd.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::geo {

// An instant in UTC: whole seconds since 1970-01-01T00:00:00Z and the nanoseconds within that second.
struct Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;

    auto operator<=>(const Instant&) const = default;
};

// The constructor's reading: an RFC 3339 date-time with offset, then a naive date-time to whole seconds,
// then a date alone (midnight), each taken as UTC. Anything else fails with "invalid timestamp {text}".
Instant parse_geo_timestamp(std::string_view text);
// The JSON reading: only an RFC 3339 date-time with offset (leniently: t or a space as separator, white space
// before the offset, "UTC" as offset). Absent when the text does not read.
std::optional<Instant> parse_rfc3339_instant(std::string_view text);
// "2024-03-01T12:00:00.250Z"; `suffix` replaces the final Z ("+00:00" for Python's view).
std::string format_instant(Instant instant, std::string_view suffix = "Z");

struct TimeIndex {
    std::vector<Instant> timestamps;
    std::optional<std::string> frequency;
    std::string timezone;

    bool operator==(const TimeIndex&) const = default;

    static TimeIndex create(const std::vector<std::string>& texts, std::optional<std::string> frequency,
                            std::optional<std::string> timezone);
    static TimeIndex from_json(std::string_view text);
    std::vector<std::string> timestamp_strings() const; // with the offset +00:00
    std::string to_json() const;
};

struct PanelIndex {
    std::vector<std::string> entity_ids;
    std::optional<TimeIndex> time;

    bool operator==(const PanelIndex&) const = default;

    static PanelIndex create(std::vector<std::string> entity_ids, std::optional<TimeIndex> time);
    static PanelIndex from_json(std::string_view text);
    std::string to_json() const;
};

struct CoordinateMatrix {
    std::vector<double> x;
    std::vector<double> y;
    std::optional<std::string> crs;
    std::optional<std::string> id_col;

    bool operator==(const CoordinateMatrix&) const = default;

    static CoordinateMatrix create(std::vector<double> x, std::vector<double> y,
                                   std::optional<std::string> crs, std::optional<std::string> id_col);
    static CoordinateMatrix from_json(std::string_view text);
    std::size_t size() const noexcept { return x.size(); }
    std::string to_json() const;
};

const json::RecordDesc& json_record(const TimeIndex*);
const json::RecordDesc& json_record(const PanelIndex*);
const json::RecordDesc& json_record(const CoordinateMatrix*);

} // namespace zandrel::geo

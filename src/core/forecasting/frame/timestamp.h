// The forecasting time base: naive calendar date-times (no zone) to the nanosecond, their text forms and
// the gaps between them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel::core {

// A proleptic Gregorian date and time of day, as seconds since 1970-01-01 00:00:00 plus a nanosecond part in
// [0, 10^9). Years run from -32767 to 32767, the range of the calendar types; there are no leap seconds.
struct Timestamp {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;

    friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// A non-negative or negative gap as whole seconds plus a nanosecond remainder in [0, 10^9).
struct TimeSpan {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;

    friend bool operator==(const TimeSpan&, const TimeSpan&) = default;
};

struct CivilDateTime {
    std::int64_t year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    std::uint32_t nanos = 0;
};

// The timestamp of calendar fields, or nothing when they name no valid date and time in range.
std::optional<Timestamp> timestamp_from_civil(const CivilDateTime& civil) noexcept;
CivilDateTime civil_from_timestamp(Timestamp timestamp) noexcept;
// Adds whole seconds; nothing when the sum leaves the calendar range.
std::optional<Timestamp> add_seconds(Timestamp timestamp, std::int64_t seconds) noexcept;
TimeSpan time_between(Timestamp earlier, Timestamp later) noexcept;

// "2024-03-01 06:30:00", with ".250" (3, 6 or 9 digits) when the sub-second part is not zero: the form of
// timestamps inside messages.
std::string timestamp_display_text(Timestamp timestamp);
// "2024-03-01T06:30:00.250": the one text form of forecasting records.
std::string forecast_datetime_text(Timestamp timestamp);
// "TimeSpan { seconds: 3600, nanoseconds: 0 }".
std::string time_span_debug_text(TimeSpan span);

// Reads a user's timestamp text: trimmed, then the layouts "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S",
// "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M", a date alone (midnight), and last RFC 3339 text with an offset, taken
// to UTC. Invalid input: "forecast timestamp must not be empty", "forecast timestamp {} is not parseable".
Timestamp parse_forecast_timestamp(std::string_view text);

// Why a record's date-time text did not read.
enum class DateTimeTextIssue : std::uint8_t { TooShort, TooLong, Invalid, OutOfRange };
std::string_view date_time_text_issue_message(DateTimeTextIssue issue) noexcept;

// Reads the record form "YYYY-MM-DDTHH:MM:SS" with an optional fraction; white space may stand before every
// field and separator and at the end.
struct DateTimeTextResult {
    Timestamp timestamp;
    std::optional<DateTimeTextIssue> issue;
};
DateTimeTextResult parse_forecast_datetime_text(std::string_view text) noexcept;

} // namespace zandrel::core

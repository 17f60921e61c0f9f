/*
 * Converts between Timestamp values (seconds from 1970-01-01 UTC plus nanoseconds) and civil
 * date-time fields, using std::chrono's proleptic Gregorian calendar for years -32767 to 32767.
 * format_timestamp writes a timestamp with a blank or a "T" between date and time. Three readers
 * share the Cursor: the plain layout and RFC 3339, which parse_forecast_timestamp tries in that
 * order and which throw on failure, and the whitespace-tolerant layout of
 * parse_forecast_datetime_text, which returns an issue code instead. Each reader only splits the
 * text into fields, and timestamp_from_civil then checks ranges and calendar validity.
 */
#include "core/forecasting/frame/timestamp.h"

#include "core/error.h"
#include "core/utilities/text.h"

#include <chrono>

namespace zandrel::core {
namespace {

// The year bounds are the range of std::chrono::year.
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kMinYear = -32767;
constexpr std::int64_t kMaxYear = 32767;

// No validation; used only for the two range constants below.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    using namespace std::chrono;
    return sys_days(year_month_day{year{static_cast<int>(y)}, month{m}, day{d}}).time_since_epoch().count();
}

// The first second of -32767-01-01 and the last of 32767-12-31, the range add_seconds keeps to.
const std::int64_t kMinSeconds = days_from_civil(kMinYear, 1, 1) * kSecondsPerDay;
const std::int64_t kMaxSeconds = days_from_civil(kMaxYear, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

// Rounds toward negative infinity: floor_div(-1, 86400) is -1 where -1 / 86400 is 0, so second -1
// falls on day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Decimal digits, zero-padded to `width`; by hand, since every forecast row formats a timestamp.
void append_padded(std::string& out, std::uint64_t value, int width) {
    // Digits are stored least significant first and copied out reversed; 7 at width 2 is stored
    // "70" and written "07".
    char buffer[24];
    int n = 0;
    do {
        buffer[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n < width)
        buffer[n++] = '0';
    while (n > 0)
        out += buffer[--n];
}

// Date, separator, time, and the fraction (3, 6 or 9 digits) unless it is zero.
std::string format_timestamp(Timestamp timestamp, char separator) {
    const CivilDateTime t = civil_from_timestamp(timestamp);
    std::string out;
    out.reserve(32);
    // Years outside 0 to 9999 get a sign and at least four digits: -50 gives "-0050" and 12345
    // gives "+12345".
    if (t.year >= 0 && t.year <= 9999) {
        append_padded(out, static_cast<std::uint64_t>(t.year), 4);
    } else {
        out += t.year < 0 ? '-' : '+';
        append_padded(out, static_cast<std::uint64_t>(t.year < 0 ? -t.year : t.year), 4);
    }
    out += '-';
    append_padded(out, t.month, 2);
    out += '-';
    append_padded(out, t.day, 2);
    out += separator;
    append_padded(out, t.hour, 2);
    out += ':';
    append_padded(out, t.minute, 2);
    out += ':';
    append_padded(out, t.second, 2);
    if (t.nanos != 0) {
        out += '.';
        // The shortest exact width is chosen: 500'000'000 ns gives ".500", 1'500'000 ns gives
        // ".001500", and 1'500 ns gives ".000001500".
        if (t.nanos % 1'000'000 == 0)
            append_padded(out, t.nanos / 1'000'000, 3);
        else if (t.nanos % 1'000 == 0)
            append_padded(out, t.nanos / 1'000, 6);
        else
            append_padded(out, t.nanos, 9);
    }
    return out;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A left-to-right reader of one timestamp text.
struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const { return pos >= text.size(); }
    char peek() const { return text[pos]; }
    bool take(char c) {
        if (at_end() || text[pos] != c) return false;
        ++pos;
        return true;
    }
    // Up to max_digits digits, at least min_digits; false (nothing consumed) when fewer stand here.
    bool number(std::size_t min_digits, std::size_t max_digits, std::uint64_t& out) {
        std::size_t n = 0;
        std::uint64_t value = 0;
        while (n < max_digits && pos + n < text.size() && is_digit(text[pos + n])) {
            value = value * 10 + static_cast<std::uint64_t>(text[pos + n] - '0');
            ++n;
        }
        if (n < min_digits) return false;
        pos += n;
        out = value;
        return true;
    }
    // A year: a sign and one to ten digits, or one to max_unsigned digits.
    bool year(std::size_t max_unsigned, std::int64_t& out) {
        const std::size_t start = pos;
        bool negative = false;
        bool is_signed = false;
        if (!at_end() && (peek() == '+' || peek() == '-')) {
            negative = peek() == '-';
            is_signed = true;
            ++pos;
        }
        std::uint64_t magnitude = 0;
        if (!number(1, is_signed ? 10 : max_unsigned, magnitude)) {
            pos = start;
            return false;
        }
        out = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
        return true;
    }
    // A fraction after the point: at least one digit; digits past the ninth are read and dropped.
    bool fraction(std::uint32_t& nanos) {
        if (at_end() || !is_digit(peek())) return false;
        std::uint32_t value = 0;
        std::size_t n = 0;
        while (!at_end() && is_digit(peek())) {
            if (n < 9) value = value * 10 + static_cast<std::uint32_t>(peek() - '0');
            ++n;
            ++pos;
        }
        for (; n < 9; ++n)
            value *= 10;
        nanos = value;
        return true;
    }
};

// "%Y-%m-%d" optionally followed by a blank or "T" and "%H:%M" or "%H:%M:%S", the whole text.
std::optional<Timestamp> parse_plain_layout(std::string_view text) {
    Cursor c{text};
    CivilDateTime t;
    std::uint64_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!c.year(4, t.year) || !c.take('-') || !c.number(1, 2, month) || !c.take('-') || !c.number(1, 2, day))
        return std::nullopt;
    if (!c.at_end()) {
        if (!c.take(' ') && !c.take('T')) return std::nullopt;
        if (!c.number(1, 2, hour) || !c.take(':') || !c.number(1, 2, minute)) return std::nullopt;
        if (!c.at_end() && (!c.take(':') || !c.number(1, 2, second))) return std::nullopt;
        if (!c.at_end()) return std::nullopt;
    }
    t.month = static_cast<unsigned>(month);
    t.day = static_cast<unsigned>(day);
    t.hour = static_cast<unsigned>(hour);
    t.minute = static_cast<unsigned>(minute);
    t.second = static_cast<unsigned>(second);
    return timestamp_from_civil(t);
}

// RFC 3339 with a zone: "2024-03-01T12:30:00.5+02:00", "...Z"; the instant taken to UTC.
std::optional<Timestamp> parse_rfc3339(std::string_view text) {
    Cursor c{text};
    std::uint64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!c.number(4, 4, year) || !c.take('-') || !c.number(2, 2, month) || !c.take('-') ||
        !c.number(2, 2, day))
        return std::nullopt;
    if (!c.take('T') && !c.take('t') && !c.take(' ')) return std::nullopt;
    if (!c.number(2, 2, hour) || !c.take(':') || !c.number(2, 2, minute) || !c.take(':') ||
        !c.number(2, 2, second))
        return std::nullopt;
    std::uint32_t nanos = 0;
    // A point must be followed by at least one digit.
    if (c.take('.') && !c.fraction(nanos)) return std::nullopt;
    std::int64_t offset_seconds = 0;
    if (!c.take('Z') && !c.take('z')) {
        int sign = 0;
        // The Unicode minus sign is accepted as a negative offset too.
        constexpr std::string_view kMinusSign = "\xE2\x88\x92"; // U+2212
        if (c.take('+')) {
            sign = 1;
        } else if (c.take('-')) {
            sign = -1;
        } else if (c.text.substr(c.pos).starts_with(kMinusSign)) {
            c.pos += kMinusSign.size();
            sign = -1;
        } else {
            return std::nullopt;
        }
        std::uint64_t offset_hours = 0, offset_minutes = 0;
        if (!c.number(2, 2, offset_hours) || !c.take(':') || !c.number(2, 2, offset_minutes))
            return std::nullopt;
        if (offset_hours > 23 || offset_minutes > 59) return std::nullopt;
        offset_seconds = sign * static_cast<std::int64_t>(offset_hours * 3600 + offset_minutes * 60);
    }
    if (!c.at_end()) return std::nullopt;
    CivilDateTime t{static_cast<std::int64_t>(year),
                    static_cast<unsigned>(month),
                    static_cast<unsigned>(day),
                    static_cast<unsigned>(hour),
                    static_cast<unsigned>(minute),
                    static_cast<unsigned>(second),
                    nanos};
    std::optional<Timestamp> local = timestamp_from_civil(t);
    if (!local) return std::nullopt;
    // Subtracting the offset gives UTC: 12:30+02:00 becomes 10:30; it fails when the shifted
    // instant leaves the year range.
    return add_seconds(*local, -offset_seconds);
}

} // namespace

// Year and time fields are checked first; date.ok() then refuses days past the month's end, such
// as 2023-02-29, and a second of 60 is refused.
std::optional<Timestamp> timestamp_from_civil(const CivilDateTime& t) noexcept {
    using namespace std::chrono;
    if (t.year < kMinYear || t.year > kMaxYear) return std::nullopt;
    if (t.hour > 23 || t.minute > 59 || t.second > 59 || t.nanos >= kNanosPerSecond) return std::nullopt;
    const year_month_day date{year{static_cast<int>(t.year)}, month{t.month}, day{t.day}};
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || !date.ok()) return std::nullopt;
    const std::int64_t days = sys_days(date).time_since_epoch().count();
    return Timestamp{days * kSecondsPerDay + t.hour * 3600 + t.minute * 60 + t.second, t.nanos};
}

// floor_div keeps second_of_day in [0, 86399] for negative seconds: -1 gives day -1 and second
// 86399, 1969-12-31 23:59:59.
CivilDateTime civil_from_timestamp(Timestamp timestamp) noexcept {
    using namespace std::chrono;
    const std::int64_t days = floor_div(timestamp.seconds, kSecondsPerDay);
    const std::int64_t second_of_day = timestamp.seconds - days * kSecondsPerDay;
    const year_month_day date{sys_days{std::chrono::days{days}}};
    CivilDateTime t;
    t.year = static_cast<int>(date.year());
    t.month = static_cast<unsigned>(date.month());
    t.day = static_cast<unsigned>(date.day());
    t.hour = static_cast<unsigned>(second_of_day / 3600);
    t.minute = static_cast<unsigned>(second_of_day / 60 % 60);
    t.second = static_cast<unsigned>(second_of_day % 60);
    t.nanos = timestamp.nanos;
    return t;
}

std::optional<Timestamp> add_seconds(Timestamp timestamp, std::int64_t seconds) noexcept {
    // Both magnitudes are far below 2^62, so the sum cannot wrap before the range check.
    if (seconds > kMaxSeconds - kMinSeconds || seconds < kMinSeconds - kMaxSeconds) return std::nullopt;
    const std::int64_t sum = timestamp.seconds + seconds;
    if (sum < kMinSeconds || sum > kMaxSeconds) return std::nullopt;
    return Timestamp{sum, timestamp.nanos};
}

// Borrows a second when the nanosecond difference is negative: from 10.8 s to 12.3 s gives 1 s and
// 500'000'000 ns; the order is not checked, so a reversed pair gives negative seconds.
TimeSpan time_between(Timestamp earlier, Timestamp later) noexcept {
    std::int64_t seconds = later.seconds - earlier.seconds;
    std::int64_t nanos = static_cast<std::int64_t>(later.nanos) - static_cast<std::int64_t>(earlier.nanos);
    if (nanos < 0) {
        nanos += kNanosPerSecond;
        seconds -= 1;
    }
    return TimeSpan{seconds, static_cast<std::uint32_t>(nanos)};
}

std::string timestamp_display_text(Timestamp timestamp) {
    return format_timestamp(timestamp, ' ');
}

std::string forecast_datetime_text(Timestamp timestamp) {
    return format_timestamp(timestamp, 'T');
}

std::string time_span_debug_text(TimeSpan span) {
    return "TimeSpan { seconds: " + std::to_string(span.seconds) +
           ", nanoseconds: " + std::to_string(span.nanos) + " }";
}

// Whitespace is trimmed first, but the error message quotes the untrimmed text.
Timestamp parse_forecast_timestamp(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) raise_invalid_input("forecast timestamp must not be empty");
    if (std::optional<Timestamp> t = parse_plain_layout(trimmed)) return *t;
    if (std::optional<Timestamp> t = parse_rfc3339(trimmed)) return *t;
    raise_invalid_input("forecast timestamp " + std::string(text) + " is not parseable");
}

std::string_view date_time_text_issue_message(DateTimeTextIssue issue) noexcept {
    switch (issue) {
    case DateTimeTextIssue::TooShort:
        return "premature end of input";
    case DateTimeTextIssue::TooLong:
        return "trailing input";
    case DateTimeTextIssue::Invalid:
        return "input contains invalid characters";
    case DateTimeTextIssue::OutOfRange:
        break;
    }
    return "input is out of range";
}

// Needs year-month-day, uppercase "T", then hour, minute and second, with whitespace allowed
// before every field and separator and at both ends; it returns an issue code instead of throwing.
DateTimeTextResult parse_forecast_datetime_text(std::string_view text) noexcept {
    Cursor c{text};
    using Issue = DateTimeTextIssue;
    // Moves pos to where the text remaining after leading Unicode whitespace begins.
    auto skip_space = [&] {
        c.pos = text.size() - trim_leading_unicode_whitespace(text.substr(c.pos)).size();
    };
    // What is wrong where a field or separator was wanted.
    auto missing = [&] { return DateTimeTextResult{{}, c.at_end() ? Issue::TooShort : Issue::Invalid}; };
    auto separator = [&](char s) {
        skip_space();
        return c.take(s);
    };
    auto field = [&](std::uint64_t low, std::uint64_t high, unsigned& out) -> std::optional<Issue> {
        skip_space();
        std::uint64_t value = 0;
        if (!c.number(1, 2, value)) return c.at_end() ? Issue::TooShort : Issue::Invalid;
        if (value < low || value > high) return Issue::OutOfRange;
        out = static_cast<unsigned>(value);
        return std::nullopt;
    };

    CivilDateTime t;
    skip_space();
    if (!c.year(4, t.year)) return missing();
    struct Step {
        char separator;
        std::uint64_t low, high;
        unsigned* out;
    };
    // Seconds may be 60 here; timestamp_from_civil then refuses it, giving OutOfRange.
    const Step steps[] = {{'-', 1, 12, &t.month},
                          {'-', 1, 31, &t.day},
                          {'T', 0, 23, &t.hour},
                          {':', 0, 59, &t.minute},
                          {':', 0, 60, &t.second}};
    for (const Step& step : steps) {
        if (!separator(step.separator)) return missing();
        if (std::optional<Issue> issue = field(step.low, step.high, *step.out)) return {{}, *issue};
    }
    if (c.take('.') && !c.fraction(t.nanos)) return missing();
    skip_space();
    // Anything left after the fields and trailing whitespace is reported as TooLong.
    if (!c.at_end()) return {{}, Issue::TooLong};
    // A leap second has no place in this calendar.
    std::optional<Timestamp> timestamp = timestamp_from_civil(t);
    // Also catches day 30 in February, which passes the 1-to-31 field check.
    if (!timestamp) return {{}, Issue::OutOfRange};
    return {*timestamp, std::nullopt};
}

} // namespace zandrel::core

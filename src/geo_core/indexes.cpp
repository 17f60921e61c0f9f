/*
 * Turns timestamp texts into instants of whole seconds since the epoch plus nanoseconds, writes
 * instants back as text, and checks the inputs of the time, panel and coordinate indexes. A Cursor
 * walks the text left to right; the date, time and offset readers each consume one field or fail,
 * and three read functions combine them into the accepted forms. parse_geo_timestamp tries those
 * forms in turn and raises when none accepts the text, while the RFC 3339 entry point reads
 * leniently and returns nothing instead. Every form keeps results within years 0 to 9999.
 */
#include "geo_core/indexes.h"

#include "base/interrupt.h"
#include "geo_core/error.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace zandrel::geo {
namespace {

// kEntityIdsEmpty serves both an empty id list and an empty id within it.
constexpr std::string_view kTimestampsEmpty = "timestamps must not be empty";
constexpr std::string_view kEntityIdsEmpty = "entity ids must be non-empty";
constexpr std::string_view kTimeLength = "time length must match entity ids";
constexpr std::string_view kCoordinateLength = "x and y must have the same positive length";
constexpr std::string_view kCoordinatesFinite = "coordinates must be finite";

constexpr std::int64_t kSecondsPerDay = 86400;

// Proleptic Gregorian days counted from 1970-01-01, negative before it; 1970-01-02 gives 1.
std::int64_t days_from_civil(int year, unsigned month, unsigned day) {
    using namespace std::chrono;
    return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}}
        .time_since_epoch()
        .count();
}

// Instants written as four-digit years only: every instant stored reads back.
const std::int64_t kFirstSecond = days_from_civil(0, 1, 1) * kSecondsPerDay;
// The -1 makes this the last second of 9999-12-31.
const std::int64_t kLastSecond = days_from_civil(10000, 1, 1) * kSecondsPerDay - 1;

// A left-to-right reader of one timestamp text.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool take_any(std::string_view set) {
        if (pos_ < text_.size() && set.find(text_[pos_]) != std::string_view::npos) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool take_word_ignoring_case(std::string_view word) {
        // pos_ never passes the size, so the subtraction cannot wrap. Only lower-case ASCII
        // letters are raised, so word must be given in upper case.
        if (text_.size() - pos_ < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = text_[pos_ + i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != word[i]) return false;
        }
        pos_ += word.size();
        return true;
    }
    void skip_spaces() {
        while (take_any(" \t\n\r")) {
        }
    }
    // Exactly `count` decimal digits.
    bool digits(int count, int& value) {
        value = 0;
        for (int i = 0; i < count; ++i) {
            if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
            // Digits consumed before a failure stay consumed; every caller abandons the parse on
            // failure.
            value = value * 10 + (text_[pos_++] - '0');
        }
        return true;
    }
    // One or more digits after a point; digits beyond the ninth are dropped.
    bool fraction(std::uint32_t& nanos) {
        nanos = 0;
        int n = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
            ++n;
            ++pos_;
        }
        // Pads to nine digits: ".5" reads as 5 and becomes 500000000.
        for (int k = n; k < 9; ++k)
            nanos *= 10;
        return n > 0;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

bool leap_year(int year) {
    // Gregorian rule: 1900 is not a leap year, 2000 is.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// YYYY-MM-DD as days since the epoch.
bool read_date(Cursor& c, std::int64_t& days) {
    int year = 0, month = 0, day = 0;
    if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') || !c.digits(2, day))
        return false;
    static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    const int last = kMonthDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
    // 2023-02-29 fails here; 2024-02-29 passes.
    if (day > last) return false;
    days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return true;
}

// HH:MM:SS as seconds of the day.
bool read_time(Cursor& c, std::int64_t& seconds) {
    int hour = 0, minute = 0, second = 0;
    if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute) || !c.take(':') || !c.digits(2, second))
        return false;
    // A leap second of 60 is rejected.
    if (hour > 23 || minute > 59 || second > 59) return false;
    seconds = hour * 3600 + minute * 60 + second;
    return true;
}

// Z, z, +hh:mm or -hh:mm (and, when lenient, UTC in any case) as seconds east of UTC.
bool read_offset(Cursor& c, bool lenient, std::int64_t& offset) {
    offset = 0;
    if (c.take_any("Zz")) return true;
    if (lenient && c.take_word_ignoring_case("UTC")) return true;
    const bool east = c.take('+');
    if (!east && !c.take('-')) return false;
    int hours = 0, minutes = 0;
    if (!c.digits(2, hours) || !c.take(':') || !c.digits(2, minutes)) return false;
    if (hours > 23 || minutes > 59) return false;
    // -hh:mm gives a negative offset; +05:30 gives 19800 seconds.
    offset = (east ? 1 : -1) * (hours * 3600 + minutes * 60);
    return true;
}

std::optional<Instant> within_range(std::int64_t seconds, std::uint32_t nanos) {
    if (seconds < kFirstSecond || seconds > kLastSecond) return std::nullopt;
    return Instant{seconds, nanos};
}

std::optional<Instant> read_with_offset(std::string_view text, bool lenient) {
    Cursor c(text);
    std::int64_t days = 0, seconds = 0, offset = 0;
    std::uint32_t nanos = 0;
    // With an offset, the date and time may be split by T, t or a space; the naive form below
    // accepts only T.
    if (!read_date(c, days) || !c.take_any("Tt ") || !read_time(c, seconds)) return std::nullopt;
    // A point must be followed by at least one digit.
    if (c.take('.') && !c.fraction(nanos)) return std::nullopt;
    // Lenient reading allows spaces before the offset.
    if (lenient) c.skip_spaces();
    // Any text left after the offset rejects the whole form.
    if (!read_offset(c, lenient, offset) || !c.at_end()) return std::nullopt;
    // Subtracting the offset yields UTC: 12:00:00+05:30 becomes 06:30:00Z, and an offset can move
    // a date just inside the range out of it.
    return within_range(days * kSecondsPerDay + seconds - offset, nanos);
}

std::optional<Instant> read_naive_seconds(std::string_view text) {
    Cursor c(text);
    std::int64_t days = 0, seconds = 0;
    // No fraction or offset is allowed; the reading is taken as UTC.
    if (!read_date(c, days) || !c.take('T') || !read_time(c, seconds) || !c.at_end()) return std::nullopt;
    return within_range(days * kSecondsPerDay + seconds, 0);
}

std::optional<Instant> read_date_alone(std::string_view text) {
    Cursor c(text);
    std::int64_t days = 0;
    if (!read_date(c, days) || !c.at_end()) return std::nullopt;
    return within_range(days * kSecondsPerDay, 0);
}

} // namespace

Instant parse_geo_timestamp(std::string_view text) {
    // The offset form is read strictly here: no UTC word and no space before the offset.
    if (auto instant = read_with_offset(text, false)) return *instant;
    if (auto instant = read_naive_seconds(text)) return *instant;
    if (auto instant = read_date_alone(text)) return *instant;
    raise_invalid_input("invalid timestamp " + std::string(text));
}

// Accepts only the offset form, read leniently, and returns nothing rather than raising.
std::optional<Instant> parse_rfc3339_instant(std::string_view text) {
    return read_with_offset(text, true);
}

std::string format_instant(Instant instant, std::string_view suffix) {
    using namespace std::chrono;
    std::int64_t days = instant.seconds / kSecondsPerDay;
    std::int64_t in_day = instant.seconds % kSecondsPerDay;
    // % truncates toward zero, so negative seconds are shifted to a floor split: -1 gives day -1
    // and 86399, that is 1969-12-31T23:59:59.
    if (in_day < 0) {
        in_day += kSecondsPerDay;
        --days;
    }
    const year_month_day date{sys_days{std::chrono::days{days}}};
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d",
                          static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                          static_cast<unsigned>(date.day()), static_cast<int>(in_day / 3600),
                          static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60));
    std::string out(buffer, static_cast<std::size_t>(n));
    const std::uint32_t ns = instant.nanos;
    if (ns != 0) {
        // Uses the shortest of three, six or nine digits that keeps the value exact: 500000000
        // prints .500, and 1500000 prints .001500.
        if (ns % 1000000 == 0)
            n = std::snprintf(buffer, sizeof buffer, ".%03u", ns / 1000000);
        else if (ns % 1000 == 0)
            n = std::snprintf(buffer, sizeof buffer, ".%06u", ns / 1000);
        else
            n = std::snprintf(buffer, sizeof buffer, ".%09u", ns);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    out += suffix;
    return out;
}

TimeIndex TimeIndex::create(const std::vector<std::string>& texts, std::optional<std::string> frequency,
                            std::optional<std::string> timezone) {
    // The first unreadable text raises, so no partial index is returned; a missing timezone
    // becomes "UTC".
    if (texts.empty()) raise_invalid_input(kTimestampsEmpty);
    TimeIndex index;
    index.timestamps.reserve(texts.size());
    InterruptBudget budget;
    for (const std::string& text : texts) {
        budget.spend(text.size());
        index.timestamps.push_back(parse_geo_timestamp(text));
    }
    index.frequency = std::move(frequency);
    index.timezone = timezone ? std::move(*timezone) : std::string("UTC");
    return index;
}

std::vector<std::string> TimeIndex::timestamp_strings() const {
    std::vector<std::string> out;
    out.reserve(timestamps.size());
    InterruptBudget budget;
    for (const Instant& t : timestamps) {
        budget.spend(32);
        // Written with +00:00 whatever the timezone field holds.
        out.push_back(format_instant(t, "+00:00"));
    }
    return out;
}

PanelIndex PanelIndex::create(std::vector<std::string> entity_ids, std::optional<TimeIndex> time) {
    if (entity_ids.empty()) raise_invalid_input(kEntityIdsEmpty);
    for (const std::string& id : entity_ids)
        if (id.empty()) raise_invalid_input(kEntityIdsEmpty);
    // A time index, when given, needs one timestamp per entity id.
    if (time && time->timestamps.size() != entity_ids.size()) raise_invalid_input(kTimeLength);
    return PanelIndex{std::move(entity_ids), std::move(time)};
}

CoordinateMatrix CoordinateMatrix::create(std::vector<double> x, std::vector<double> y,
                                          std::optional<std::string> crs, std::optional<std::string> id_col) {
    if (x.empty() || x.size() != y.size()) raise_invalid_input(kCoordinateLength);
    // NaN and infinities in either column are rejected.
    for (const std::vector<double>* column : {&x, &y})
        for (double v : *column)
            if (!std::isfinite(v)) raise_invalid_input(kCoordinatesFinite);
    return CoordinateMatrix{std::move(x), std::move(y), std::move(crs), std::move(id_col)};
}

} // namespace zandrel::geo

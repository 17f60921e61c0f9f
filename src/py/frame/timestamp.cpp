/*
 * Turns a zone-free date-time into ISO 8601 text: a four-digit year, signed when outside 0 to
 * 9999, then month, day, hour, minute and second, and a fraction only when nonzero. The chrono
 * overload splits a nanosecond local time into those fields and hands them to the field overload,
 * so both overloads give the same text.
 */
#include "py/frame/timestamp.h"

#include <cstdio>

namespace zandrel::py {
namespace {

// Zero-pads to at least width digits and prints wider values in full, so year 12345 becomes
// +12345. Any 64-bit value fits the buffer.
void append_digits(std::string& out, std::uint64_t value, int width) {
    char buffer[24];
    int n = std::snprintf(buffer, sizeof buffer, "%0*llu", width, static_cast<unsigned long long>(value));
    out.append(buffer, static_cast<std::size_t>(n));
}

} // namespace

std::string format_timestamp_iso(const LocalDateTime& t) {
    std::string out;
    out.reserve(32);
    if (t.year >= 0 && t.year <= 9999) {
        append_digits(out, static_cast<std::uint64_t>(t.year), 4);
    } else {
        out += t.year < 0 ? '-' : '+';
        // Widened before negating, so the most negative 32-bit year does not overflow.
        std::int64_t magnitude = t.year < 0 ? -static_cast<std::int64_t>(t.year) : t.year;
        append_digits(out, static_cast<std::uint64_t>(magnitude), 4);
    }
    out += '-';
    append_digits(out, t.month, 2);
    out += '-';
    append_digits(out, t.day, 2);
    out += 'T';
    append_digits(out, t.hour, 2);
    out += ':';
    append_digits(out, t.minute, 2);
    out += ':';
    // Second 59 with nanosecond 1,250,000,000 prints as 60.250.
    bool leap = t.nanosecond >= 1'000'000'000u;
    append_digits(out, leap ? t.second + 1 : t.second, 2);
    std::uint32_t fraction = leap ? t.nanosecond - 1'000'000'000u : t.nanosecond;
    if (fraction != 0) {
        out += '.';
        // Uses the shortest width that loses no digits: 250,500,000 ns gives .250500.
        if (fraction % 1'000'000 == 0) {
            append_digits(out, fraction / 1'000'000, 3);
        } else if (fraction % 1'000 == 0) {
            append_digits(out, fraction / 1'000, 6);
        } else {
            append_digits(out, fraction, 9);
        }
    }
    return out;
}

std::string format_timestamp_iso(std::chrono::local_time<std::chrono::nanoseconds> timestamp) {
    using namespace std::chrono;
    // floor rounds toward earlier days, so one nanosecond before 1970 gives
    // 1969-12-31T23:59:59.999999999.
    auto day = floor<days>(timestamp);
    year_month_day date{day};
    hh_mm_ss<nanoseconds> time{timestamp - day};
    LocalDateTime t;
    t.year = static_cast<int>(date.year());
    t.month = static_cast<unsigned>(date.month());
    t.day = static_cast<unsigned>(date.day());
    t.hour = static_cast<std::uint32_t>(time.hours().count());
    t.minute = static_cast<std::uint32_t>(time.minutes().count());
    t.second = static_cast<std::uint32_t>(time.seconds().count());
    t.nanosecond = static_cast<std::uint32_t>(time.subseconds().count());
    return format_timestamp_iso(t);
}

} // namespace zandrel::py

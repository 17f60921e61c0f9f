// The text Python callers see for fold and backtest timestamps: "2024-03-01T06:30:00.250".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zandrel::py {

// A calendar date-time without zone. A nanosecond part of 1,000,000,000 or more marks a leap second at the
// end of a minute (second 59), shown as second 60.
struct LocalDateTime {
    std::int32_t year = 1970;
    std::uint32_t month = 1;
    std::uint32_t day = 1;
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;
    std::uint32_t nanosecond = 0;
};

std::string format_timestamp_iso(const LocalDateTime& timestamp);
std::string format_timestamp_iso(std::chrono::local_time<std::chrono::nanoseconds> timestamp);

} // namespace zandrel::py

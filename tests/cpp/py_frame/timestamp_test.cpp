/*
 * Tests format_timestamp_iso on LocalDateTime fields (year through nanoseconds) and on std::chrono
 * local times. The tests cover the fraction width, year signs and padding, and leap seconds.
 */
#include "py/frame/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zandrel::py {
namespace {

using namespace std::chrono;

TEST(TimestampText, WritesDateTheLetterTAndTimeWithoutFractionWhenWhole) {
    EXPECT_EQ(format_timestamp_iso(LocalDateTime{2024, 3, 1, 6, 30, 0, 0}), "2024-03-01T06:30:00");
}

// The fraction uses the shortest of 3, 6 or 9 digits that holds the nanoseconds exactly: 250 ms
// gives .250, 123 µs gives .000123, and 1500 ns needs all nine digits. 10 ms keeps .010 rather
// than trimming to .01.
TEST(TimestampText, ChoosesThreeSixOrNineFractionDigits) {
    EXPECT_EQ(format_timestamp_iso(LocalDateTime{2024, 3, 1, 6, 30, 0, 250'000'000}),
              "2024-03-01T06:30:00.250");
    EXPECT_EQ(format_timestamp_iso(LocalDateTime{2024, 3, 1, 6, 30, 0, 123'000}),
              "2024-03-01T06:30:00.000123");
    EXPECT_EQ(format_timestamp_iso(LocalDateTime{2024, 3, 1, 6, 30, 0, 1'500}),
              "2024-03-01T06:30:00.000001500");
    EXPECT_EQ(format_timestamp_iso(LocalDateTime{2024, 3, 1, 6, 30, 0, 10'000'000}),
              "2024-03-01T06:30:00.010");
}

// Years 0 to 9999 get four unsigned digits. Larger years get a "+", and negative years get a "−"
// and are padded to four digits.
TEST(TimestampText, SignsYearsOutsideFourDigits) {
    EXPECT_EQ(format_timestamp_iso(LocalDateTime{10000, 1, 1, 0, 0, 0, 0}), "+10000-01-01T00:00:00");
    EXPECT_EQ(format_timestamp_iso(LocalDateTime{-1, 1, 1, 0, 0, 0, 0}), "-0001-01-01T00:00:00");
    EXPECT_EQ(format_timestamp_iso(LocalDateTime{-12345, 6, 7, 8, 9, 10, 0}), "-12345-06-07T08:09:10");
    EXPECT_EQ(format_timestamp_iso(LocalDateTime{0, 1, 1, 0, 0, 0, 0}), "0000-01-01T00:00:00");
}

TEST(TimestampText, ShowsALeapSecondAsSixty) {
    // A nanosecond field of one billion or more shows as second 60; the remaining 7 ns then needs
    // nine digits.
    EXPECT_EQ(format_timestamp_iso(LocalDateTime{2016, 12, 31, 23, 59, 59, 1'000'000'000}),
              "2016-12-31T23:59:60");
    EXPECT_EQ(format_timestamp_iso(LocalDateTime{2016, 12, 31, 23, 59, 59, 1'000'000'007}),
              "2016-12-31T23:59:60.000000007");
}

TEST(TimestampText, ReadsChronoLocalTimes) {
    local_days day = local_days{year{2024} / March / 1};
    auto t = day + hours{6} + minutes{30} + milliseconds{250};
    // The chrono overload gives the same text as the field form for the same instant.
    EXPECT_EQ(format_timestamp_iso(local_time<nanoseconds>{t}), "2024-03-01T06:30:00.250");
    // nanosecond ticks in 64 bits reach about 292 years either side of 1970
    local_days early = local_days{year{1900} / February / 28};
    EXPECT_EQ(format_timestamp_iso(local_time<nanoseconds>{early + hours{23} + seconds{5}}),
              "1900-02-28T23:00:05");
}

} // namespace
} // namespace zandrel::py

/*
 * Tests the forecast time helpers: two timestamp parsers of different strictness, the writers that
 * print timestamps, frequency parsing and naming, and stepping and subtracting timestamps.
 * parse_forecast_timestamp takes loose user text with a date only, space or T, zone offsets and
 * Unicode blanks trimmed. It fails with a message quoting the untrimmed text.
 * parse_forecast_datetime_text takes only the full T record form and reports a DateTimeTextIssue,
 * whose messages match those the frame JSON reader raises. Instants are compared as seconds and
 * nanoseconds since 1970 UTC, built through at or timestamp_from_civil.
 */
#include "core/forecasting/frame/frequency.h"
#include "core/forecasting/frame/timestamp.h"
#include "forecast_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::at;
using testing::fails_with;

// Seconds since 1970-01-01 worked out with Python's datetime in UTC.
TEST(ParseForecastTimestamp, ReadsEveryAcceptedLayoutToTheSameInstant) {
    struct Case {
        const char* text;
        std::int64_t seconds;
        std::uint32_t nanos;
    };
    // Every spelling of 2024-01-01 midnight gives 1704067200. Offsets are taken off to reach UTC,
    // so 02:00+02:00 is the same instant. A Unicode minus sign works as -, and a lowercase t or z
    // is accepted. A ten-digit fraction .1234567891 gives 123456789 nanoseconds, and years 0001
    // and 9999 both parse.
    const std::vector<Case> cases = {
        {"2024-01-01", 1704067200, 0},
        {"2024-01-01 00:00", 1704067200, 0},
        {" 2024-01-01T00:00:00 ", 1704067200, 0},
        {"2024-01-01 00:00:00", 1704067200, 0},
        {"2024-01-01T00:00", 1704067200, 0},
        {"2024-01-01T00:00:00Z", 1704067200, 0},
        {"2024-01-01T02:00:00+02:00", 1704067200, 0},
        {"\u00a0\t2024-03-01\u3000", 1709251200, 0},
        {"2024-03-01 12:30:00+02:00", 1709289000, 0},
        {"2024-03-01T23:30:00-01:00", 1709339400, 0},
        {"2024-03-01t23:30:00\u221201:00", 1709339400, 0},
        {"2024-03-01T10:30:00.25z", 1709289000, 250000000},
        {"2024-03-01T10:30:00.1234567891Z", 1709289000, 123456789},
        {"1969-12-31T23:59:59", -1, 0},
        {"0001-01-01", -62135596800, 0},
        {"9999-12-31 23:59:59", 253402300799, 0},
    };
    for (const Case& c : cases) {
        const Timestamp t = parse_forecast_timestamp(c.text);
        EXPECT_EQ(t.seconds, c.seconds) << c.text;
        EXPECT_EQ(t.nanos, c.nanos) << c.text;
    }
}

TEST(ParseForecastTimestamp, RefusesOtherTextsQuotingThemUntrimmed) {
    // Other date orders, impossible dates and hours or seconds past their range are refused. A
    // fraction with no zone is refused here, though with z it was accepted above. So are an offset
    // of +24:00 or one without a colon, and an hour with no minutes. Each message quotes the text
    // as passed, outer blanks included.
    for (const char* text : {"05/01/2024", "2024-02-30", "2024-01-01T00:00:00.5", " 2024-13-01 ",
                             "2024-01-01T24:00", "2024-01-01 00:00:60", "2024-01-01T00:00:00+24:00",
                             "2024-01-01T00:00:00+0200", "2024-01-01 00", "2024-01-01T00:00:00.Z", "x"}) {
        EXPECT_TRUE(fails_with([&] { parse_forecast_timestamp(text); },
                               "forecast timestamp " + std::string(text) + " is not parseable"));
    }
    // Text that is empty after trimming, including tab and em space, gets a separate message.
    for (const char* blank : {"", "   ", "\t\u2003"})
        EXPECT_TRUE(
            fails_with([&] { parse_forecast_timestamp(blank); }, "forecast timestamp must not be empty"));
}

// Nanoseconds print as three digits when they are whole milliseconds, six when whole microseconds,
// and nine otherwise; zero prints no fraction. The two writers differ only in T versus a space.
TEST(TimestampText, ShowsFractionsWithTheFewestOfThreeSixOrNineDigits) {
    Timestamp t = at("2024-03-01T12:00:00");
    EXPECT_EQ(forecast_datetime_text(t), "2024-03-01T12:00:00");
    EXPECT_EQ(timestamp_display_text(t), "2024-03-01 12:00:00");
    const std::vector<std::pair<std::uint32_t, std::string>> fractions = {{500000000, ".500"},
                                                                          {1000, ".000001"},
                                                                          {1, ".000000001"},
                                                                          {120000, ".000120"},
                                                                          {123456789, ".123456789"}};
    for (const auto& [nanos, text] : fractions) {
        t.nanos = nanos;
        EXPECT_EQ(forecast_datetime_text(t), "2024-03-01T12:00:00" + text);
        EXPECT_EQ(timestamp_display_text(t), "2024-03-01 12:00:00" + text);
    }
}

TEST(TimestampText, WritesYearsOutsideFourDigitsWithASign) {
    // Years past 9999 get a leading +, and years below zero a - with four-digit padding. Year 0
    // prints as 0000 with no sign.
    const Timestamp late = *timestamp_from_civil({12345, 6, 7, 8, 9, 10, 0});
    EXPECT_EQ(forecast_datetime_text(late), "+12345-06-07T08:09:10");
    const Timestamp early = *timestamp_from_civil({-44, 3, 15, 0, 0, 0, 0});
    EXPECT_EQ(forecast_datetime_text(early), "-0044-03-15T00:00:00");
    EXPECT_EQ(forecast_datetime_text(*timestamp_from_civil({0, 1, 1, 0, 0, 0, 0})), "0000-01-01T00:00:00");
}

TEST(DateTimeText, ReadsTheRecordFormWithBlanksBeforeFields) {
    struct Case {
        const char* text;
        const char* written;
    };
    // Blanks, including a no-break space, may stand before any field, and fields may drop their
    // leading zeros. The writer pads them back: 3 becomes 03 and year -1 becomes -0001. A fraction
    // with no zone is accepted in this form.
    const std::vector<Case> cases = {
        {"2024-03-01T12:00:00", "2024-03-01T12:00:00"},
        {"2024-03-01T12:00:00.5", "2024-03-01T12:00:00.500"},
        {" 2024 - 3 -1 T 2: 5 :\u00a09.000001 ", "2024-03-01T02:05:09.000001"},
        {"+12345-01-01T00:00:00", "+12345-01-01T00:00:00"},
        {"-1-01-01T00:00:00", "-0001-01-01T00:00:00"},
    };
    for (const Case& c : cases) {
        const DateTimeTextResult r = parse_forecast_datetime_text(c.text);
        ASSERT_FALSE(r.issue.has_value()) << c.text;
        EXPECT_EQ(forecast_datetime_text(r.timestamp), c.written) << c.text;
    }
}

TEST(DateTimeText, NamesWhatIsWrongWithARefusedText) {
    using I = DateTimeTextIssue;
    // A space or lowercase t separator is invalid, and missing seconds or a bare dot is too short.
    // Any zone or text after the seconds is too long. A five-digit year without + is invalid,
    // while impossible field values are out of range.
    const std::vector<std::pair<const char*, I>> cases = {
        {"2024-03-01 12:00:00", I::Invalid},
        {"2024-03-01t12:00:00", I::Invalid},
        {"2024-03-01", I::TooShort},
        {"2024-03-01T12:00", I::TooShort},
        {"2024-03-01T12:00:00Z", I::TooLong},
        {"2024-03-01T12:00:00+01:00", I::TooLong},
        {"2024-03-01T12:00:00 .5", I::TooLong},
        {"2024-13-01T12:00:00", I::OutOfRange},
        {"2024-02-30T12:00:00", I::OutOfRange},
        {"2024-03-01T24:00:00", I::OutOfRange},
        {"2024-03-01T23:59:60", I::OutOfRange},
        {"2024-03-01T12:00:00.", I::TooShort},
        {"", I::TooShort},
        {"20245-01-01T00:00:00", I::Invalid},
    };
    for (const auto& [text, issue] : cases) {
        const DateTimeTextResult r = parse_forecast_datetime_text(text);
        ASSERT_TRUE(r.issue.has_value()) << text;
        EXPECT_EQ(date_time_text_issue_message(*r.issue), date_time_text_issue_message(issue)) << text;
    }
    EXPECT_EQ(date_time_text_issue_message(I::Invalid), "input contains invalid characters");
    EXPECT_EQ(date_time_text_issue_message(I::TooShort), "premature end of input");
    EXPECT_EQ(date_time_text_issue_message(I::TooLong), "trailing input");
    EXPECT_EQ(date_time_text_issue_message(I::OutOfRange), "input is out of range");
}

TEST(ParseFrequency, AcceptsExactAliasesOnly) {
    // Only these twelve spellings are accepted. Other casing and surrounding blanks are refused,
    // and the message lists only H, D and W.
    const std::vector<std::pair<const char*, Frequency>> accepted = {
        {"H", Frequency::Hourly},      {"h", Frequency::Hourly},    {"hour", Frequency::Hourly},
        {"hourly", Frequency::Hourly}, {"D", Frequency::Daily},     {"d", Frequency::Daily},
        {"day", Frequency::Daily},     {"daily", Frequency::Daily}, {"W", Frequency::Weekly},
        {"w", Frequency::Weekly},      {"week", Frequency::Weekly}, {"weekly", Frequency::Weekly},
    };
    for (const auto& [text, frequency] : accepted)
        EXPECT_EQ(parse_frequency(text), frequency) << text;
    for (const char* text : {"Daily", " D", "", "Weekly", "HOURLY", "d "})
        EXPECT_TRUE(
            fails_with([&] { parse_frequency(text); },
                       "unsupported forecast frequency " + std::string(text) + "; expected H, D, or W"));
    EXPECT_EQ(frequency_name(Frequency::Hourly), "hourly");
    EXPECT_EQ(frequency_name(Frequency::Daily), "daily");
    EXPECT_EQ(frequency_name(Frequency::Weekly), "weekly");
    EXPECT_EQ(frequency_step_seconds(Frequency::Hourly), 3600);
    EXPECT_EQ(frequency_step_seconds(Frequency::Daily), 86400);
    EXPECT_EQ(frequency_step_seconds(Frequency::Weekly), 604800);
}

// A step is a fixed number of seconds times the count, so month ends need no calendar. 20 hours
// from 2024-01-31 06:15 lands on 02:15 the next day, and nanoseconds carry over unchanged.
TEST(AdvanceTimestamp, StepsByFixedSecondsAndRefusesHugeOrOverflowingSteps) {
    const Timestamp t = at("2024-01-31 06:15:00");
    EXPECT_EQ(advance_timestamp(t, Frequency::Daily, 0), t);
    EXPECT_EQ(advance_timestamp(at("2024-01-31"), Frequency::Weekly, 1), at("2024-02-07"));
    EXPECT_EQ(advance_timestamp(t, Frequency::Hourly, 20), at("2024-02-01 02:15:00"));
    EXPECT_EQ(advance_timestamp(at("2023-02-28"), Frequency::Daily, 1), at("2023-03-01"));
    Timestamp fractional = t;
    fractional.nanos = 7;
    EXPECT_EQ(advance_timestamp(fractional, Frequency::Hourly, 1).nanos, 7u);
    // A count of 2147483648 is refused as too large at every frequency. 2147483647 weeks passes
    // that check and then fails as an overflow.
    for (Frequency f : {Frequency::Hourly, Frequency::Daily, Frequency::Weekly})
        EXPECT_TRUE(
            fails_with([&] { advance_timestamp(t, f, 2147483648u); }, "forecast horizon is too large"));
    EXPECT_TRUE(fails_with([&] { advance_timestamp(t, Frequency::Weekly, 2147483647u); },
                           "forecast timestamp overflow"));
    // From midnight on 32767-12-31, 23 hours is accepted while one more day is refused as an
    // overflow.
    const Timestamp last_day = *timestamp_from_civil({32767, 12, 31, 0, 0, 0, 0});
    EXPECT_TRUE(
        fails_with([&] { advance_timestamp(last_day, Frequency::Daily, 1); }, "forecast timestamp overflow"));
    EXPECT_EQ(advance_timestamp(last_day, Frequency::Hourly, 23),
              *timestamp_from_civil({32767, 12, 31, 23, 0, 0, 0}));
}

TEST(TimeBetween, GivesWholeSecondsAndANonNegativeNanosecondRemainder) {
    Timestamp a = at("2024-01-01 00:00:00");
    Timestamp b = at("2024-01-02 00:00:00");
    b.nanos = 500000000;
    // time_between returns b minus a as whole seconds plus nanoseconds in [0, 1e9). 86400.5 s
    // minus 0.75 s borrows a second, giving 86399 s and 750000000 ns.
    EXPECT_EQ(time_between(a, b), (TimeSpan{86400, 500000000}));
    a.nanos = 750000000;
    EXPECT_EQ(time_between(a, b), (TimeSpan{86399, 750000000}));
    EXPECT_EQ(time_span_debug_text({3600, 0}), "TimeSpan { seconds: 3600, nanoseconds: 0 }");
}

} // namespace
} // namespace zandrel::core

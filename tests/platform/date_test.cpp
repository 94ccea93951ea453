/*
 * Checks the conversion between seconds since 1970 and ISO 8601 text in both directions.
 * Formatting is compared with fixed instants and with gmtime_r, and its output is parsed back to
 * the same second. Parsing also takes fractions and offsets that formatting does not write. Both
 * directions answer bad input with std::nullopt and do not throw.
 */
#include "platform/date.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace orvek::platform {
namespace {

TEST(Date, FormatsKnownInstants) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Fractions are floored, not cut off: -0.5 becomes second -1, the last one of 1969. For the
    // same reason half a second past the maximum still falls within its last second.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-0.5, "1969-12-31T23:59:59Z"},  // the fraction goes towards the past
        {951782400.999, "2000-02-29T00:00:00Z"},
        {1704067199, "2023-12-31T23:59:59Z"},
        {double(minISO8601Seconds), "0001-01-01T00:00:00Z"},
        {double(maxISO8601Seconds), "9999-12-31T23:59:59Z"},
        {double(maxISO8601Seconds) + 0.5, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatISO8601(c.seconds), c.text) << c.seconds;
}

TEST(Date, FormatRefusesWhatItCannotWrite) {
    // Half a second below the minimum is floored to a second before year 1 and refused, while at
    // the upper end it takes a whole second to leave the range.
    for (double bad : {double(minISO8601Seconds) - 0.5, double(maxISO8601Seconds) + 1, 1e300, -1e300,
                       std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(formatISO8601(bad), std::nullopt) << bad;
    }
}

// Every step lands on a different time of day and day of the year, across the whole range; glibc's
// gmtime_r (64-bit time_t) is the independent witness.
TEST(Date, RoundTripsAcrossAllYearsAgainstGmtime) {
    // The step is 371 days, 1 hour and 7 seconds. It need not land on the last second, so both
    // ends are parsed separately after the loop.
    for (std::int64_t t = minISO8601Seconds; t <= maxISO8601Seconds; t += 7 * 86400 * 53 + 3607) {
        const auto text = formatISO8601(double(t));
        ASSERT_TRUE(text) << t;
        const std::time_t tt = t;
        std::tm tm{};
        ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
        char expected[64];
        std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        ASSERT_EQ(*text, expected) << t;
        ASSERT_EQ(parseISO8601(*text), double(t)) << *text;
    }
    EXPECT_EQ(parseISO8601("9999-12-31T23:59:59Z"), double(maxISO8601Seconds));
    EXPECT_EQ(parseISO8601("0001-01-01T00:00:00Z"), double(minISO8601Seconds));
}

TEST(Date, ParsesFractionsAndOffsets) {
    struct Case {
        const char* text;
        double seconds;
    };
    // The offset is subtracted from the written time: 01:00 at +01:00 is midnight UTC, and 23:30
    // at -00:30 is midnight of the next day.
    const Case cases[] = {
        {"1970-01-01T00:00:00.25Z", 0.25},
        {"1970-01-01T00:00:00.000000001Z", 1e-9},
        {"2024-01-01T01:00:00+01:00", 1704067200},
        {"2023-12-31T23:30:00-00:30", 1704067200},
        {"2024-01-01T00:00:00-00:00", 1704067200},
        {"2024-01-01T05:45:30.5+05:45", 1704067230.5},
        {"2000-02-29T00:00:00Z", 951782400},
    };
    for (const auto& c : cases) {
        auto parsed = parseISO8601(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_NEAR(*parsed, c.seconds, 1e-6) << c.text;
    }
}

TEST(Date, ParseRefusesEverythingElse) {
    // Among the dates, 1900 has no 29 February because a century year is a leap year only when 400
    // divides it, as it does 2000.
    for (const char* bad : {
             "", "1970-01-01T00:00:00", "1970-01-01 00:00:00Z", "1970-01-01t00:00:00Z", "1970-01-01T00:00:00z",
             "1970-01-01T24:00:00Z", "1970-01-01T00:60:00Z", "1970-01-01T00:00:60Z", "1970-13-01T00:00:00Z",
             "1970-00-01T00:00:00Z", "1970-01-00T00:00:00Z", "1970-04-31T00:00:00Z", "1900-02-29T00:00:00Z",
             "2001-02-29T00:00:00Z", "0000-01-01T00:00:00Z", "1970-01-01T00:00:00.Z", "1970-01-01T00:00:00+0100",
             "1970-01-01T00:00:00+01", "1970-01-01T00:00:00+24:00", "1970-01-01T00:00:00+01:60",
             "1970-01-01T00:00:00Zjunk", " 1970-01-01T00:00:00Z", "+1970-01-01T00:00:00Z", "1970-1-01T00:00:00Z",
             "19700101T000000Z", "1970-01-01T00:00:00.1.2Z", "1970-01-01T0a:00:00Z"}) {
        EXPECT_EQ(parseISO8601(bad), std::nullopt) << bad;
    }
}

TEST(Date, NowIsNearTheSystemClock) {
    // std::time gives whole seconds, so the two can differ by almost one even when read together;
    // 2 leaves room for that.
    EXPECT_NEAR(nowSeconds(), double(std::time(nullptr)), 2.0);
}

}  // namespace
}  // namespace orvek::platform

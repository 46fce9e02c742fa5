#include "internal/sys/timetext.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/env.h"

namespace fenlo::sys {
namespace {

TimePoint at(long long unixSeconds, long long nanos = 0) {
  return TimePoint(std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos));
}

TEST(RFC3339, ParsesAndRejects) {
  struct Good {
    const char* text;
    TimePoint want;
  } good[] = {
      {"2025-01-31T00:00:00Z", at(1738281600)},
      {"2025-01-31T01:30:00+01:30", at(1738281600)},
      {"2025-01-30T23:00:00-01:00", at(1738281600)},
      {"2025-01-31T00:00:00.123456789Z", at(1738281600, 123456789)},
      {"2025-01-31T00:00:00.1234567891Z", at(1738281600, 123456789)},
      {"2024-02-29T12:00:00Z", at(1709208000)},
      {"0001-01-01T00:00:00Z", TimePoint{}},
  };
  for (const Good& g : good) {
    Result<TimePoint> got = ParseRFC3339(g.text);
    ASSERT_TRUE(got) << g.text << ": " << got.error().text();
    EXPECT_EQ(*got, g.want) << g.text;
  }
  for (const char* bad : {"", "2025-01-31", "2025-01-31T00:00:00", "2025-01-31t00:00:00Z", "2025-01-31T00:00:00z",
                          "2025-02-30T00:00:00Z", "2025-13-01T00:00:00Z", "2025-01-31T24:00:00Z",
                          "2025-01-31T00:00:60Z", "2025-01-31T00:00:00.Z", "2025-01-31T00:00:00+0100",
                          "2025-01-31T00:00:00+24:00", "2025-01-31T00:00:00 Z", "0001-01-01T00:00:01Z",
                          "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(RFC3339, FormatsWholeSecondsInUTCAndReadsBack) {
  EXPECT_EQ(FormatRFC3339(at(1738281600, 999999999)), "2025-01-31T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(at(-1)), "1969-12-31T23:59:59Z");
  Result<TimePoint> back = ParseRFC3339(FormatRFC3339(at(1709208000)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, at(1709208000));
}

// Each UTC form of one point in time. Times before 1970 round down to the
// second, so their date is the day they fall on; the clock's own ends (in
// 1677 and 2262) are what a certificate beyond them is clamped to.
TEST(TimeText, WritesEachUTCForm) {
  struct Case {
    TimePoint t;
    const char* rfc3339;
    const char* date;
    const char* dateTime;
  } cases[] = {
      {at(0), "1970-01-01T00:00:00Z", "1970-01-01", "1970-01-01 00:00:00 +0000 UTC"},
      {at(1709208000, 500000000), "2024-02-29T12:00:00Z", "2024-02-29", "2024-02-29 12:00:00.5 +0000 UTC"},
      {at(1709251199, 999999999), "2024-02-29T23:59:59Z", "2024-02-29", "2024-02-29 23:59:59.999999999 +0000 UTC"},
      {at(1704067199), "2023-12-31T23:59:59Z", "2023-12-31", "2023-12-31 23:59:59 +0000 UTC"},
      {at(1704067200, 1000), "2024-01-01T00:00:00Z", "2024-01-01", "2024-01-01 00:00:00.000001 +0000 UTC"},
      {at(951782400), "2000-02-29T00:00:00Z", "2000-02-29", "2000-02-29 00:00:00 +0000 UTC"},
      {at(-1), "1969-12-31T23:59:59Z", "1969-12-31", "1969-12-31 23:59:59 +0000 UTC"},
      {at(-1, 250000000), "1969-12-31T23:59:59Z", "1969-12-31", "1969-12-31 23:59:59.25 +0000 UTC"},
      {at(0, -1), "1969-12-31T23:59:59Z", "1969-12-31", "1969-12-31 23:59:59.999999999 +0000 UTC"},
      {at(-631152000), "1950-01-01T00:00:00Z", "1950-01-01", "1950-01-01 00:00:00 +0000 UTC"},
      {at(-2208988800), "1900-01-01T00:00:00Z", "1900-01-01", "1900-01-01 00:00:00 +0000 UTC"},
      {TimePoint::min(), "1677-09-21T00:12:43Z", "1677-09-21", "1677-09-21 00:12:43.145224192 +0000 UTC"},
      {TimePoint::max(), "2262-04-11T23:47:16Z", "2262-04-11", "2262-04-11 23:47:16.854775807 +0000 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
    EXPECT_EQ(FormatUTCDate(c.t), c.date);
    EXPECT_EQ(FormatUTCDateTime(c.t), c.dateTime);
  }
}

// The local form under fixed POSIX zones (no zone database needed); the
// zone is read again once the old TZ is back.
TEST(TimeText, WritesTheLocalDateAndTime) {
  struct Case {
    const char* zone;
    TimePoint t;
    const char* want;
  } cases[] = {
      {"UTC0", at(1740823200, 999999999), "2025/03/01 10:00:00"},
      {"UTC-2", at(1740823200), "2025/03/01 12:00:00"},  // POSIX sign: two hours east of UTC
      {"UTC-2", at(1735687800), "2025/01/01 01:30:00"},  // 2024-12-31 23:30 UTC: a new year here
      {"UTC+5", at(1709265600), "2024/02/29 23:00:00"},  // 2024-03-01 04:00 UTC: still the leap day here
      {"UTC+2", at(-3600), "1969/12/31 21:00:00"},
      {"UTC-1", at(-1), "1970/01/01 00:59:59"},
      // Central European time with its summer rule: the hour before and after the change.
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(1743296399), "2025/03/30 01:59:59"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(1743296400), "2025/03/30 03:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    SCOPED_TRACE(c.want);
    testing::ScopedEnv zone{{"TZ", c.zone}};
    tzset();
    EXPECT_EQ(FormatLocalDateTime(c.t), c.want);
  }
  tzset();
}

}  // namespace
}  // namespace fenlo::sys

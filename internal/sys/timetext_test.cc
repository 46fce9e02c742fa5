#include "internal/sys/timetext.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace fenlo::sys

#include "internal/sys/plainlog.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/env.h"

namespace fenlo::sys {
namespace {

// Runs with a fixed zone so the local time is known; the zone is read again
// once the old TZ is back.
TEST(PlainLogTest, PrefixesLocalDateAndTime) {
  {
    testing::ScopedEnv zone{{"TZ", "UTC-2"}};  // POSIX sign: two hours east of UTC
    tzset();
    const std::time_t when = 1740823200;  // 2025-03-01 10:00:00 UTC
    EXPECT_EQ(PlainLogLine(when, "load config: boom"), "2025/03/01 12:00:00 load config: boom\n");
    EXPECT_EQ(PlainLogLine(when, "ends in a break\n"), "2025/03/01 12:00:00 ends in a break\n");
  }
  tzset();
}

}  // namespace
}  // namespace fenlo::sys

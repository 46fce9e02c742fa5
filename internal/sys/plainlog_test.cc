#include "internal/sys/plainlog.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fenlo::sys {
namespace {

// Runs with a fixed zone so the local time is known.
class PlainLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) oldTZ_ = tz;
    hadTZ_ = tz != nullptr;
    setenv("TZ", "UTC-2", 1);  // POSIX sign: two hours east of UTC
    tzset();
  }
  void TearDown() override {
    if (hadTZ_) setenv("TZ", oldTZ_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string oldTZ_;
  bool hadTZ_ = false;
};

TEST_F(PlainLogTest, PrefixesLocalDateAndTime) {
  const std::time_t when = 1740823200;  // 2025-03-01 10:00:00 UTC
  EXPECT_EQ(PlainLogLine(when, "load config: boom"), "2025/03/01 12:00:00 load config: boom\n");
  EXPECT_EQ(PlainLogLine(when, "ends in a break\n"), "2025/03/01 12:00:00 ends in a break\n");
}

}  // namespace
}  // namespace fenlo::sys

/*
 * Runs ParseDuration over two tables, one of texts that must give an exact nanosecond count and
 * one of texts that must give nothing.
 */
#include "internal/daemon/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace fenlo::daemon {
namespace {

using std::chrono::nanoseconds;

// The last two rows are the ends of int64_t: the negative side reaches one further, so
// 9223372036854775808ns passes only with a minus sign.
TEST(ParseDurationTest, AcceptsSignsFractionsAndUnits) {
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"720h", 720LL * 3600 * 1000000000},
      {"1h30m", 5400LL * 1000000000},
      {"48h", 48LL * 3600 * 1000000000},
      {"0s", 0},
      {"-0s", 0},
      {"+5s", 5000000000},
      {"-1.5h", -5400LL * 1000000000},
      {"1.h", 3600LL * 1000000000},
      {".5s", 500000000},
      {"1ns", 1},
      {"1us", 1000},
      {"1\u00b5s", 1000},
      {"2ms", 2000000},
      {"1m1s1ms", 61001000000},
      {"0.000000001s", 1},
      {"1.0000000009s", 1000000000},  // beyond nanoseconds is cut
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<nanoseconds> d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->count(), c.ns);
  }
}

// 2562048h is 9223372800000000000 ns, past the largest int64_t, and 1h-1m fails because a sign is
// read only before the first term.
TEST(ParseDurationTest, RejectsWhatIsNotADuration) {
  for (const char* text : {"", "abc", "30d", "1", "-", "+", ".s", "h", "1h 30m", " 1h", "1h-1m", "1x",
                           "9223372036854775808ns", "2562048h", "1e3s", "1hh", "\u03bcs1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDuration(text).has_value());
  }
}

}  // namespace
}  // namespace fenlo::daemon

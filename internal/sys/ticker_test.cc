#include "internal/sys/ticker.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fakes.h"

namespace fenlo::sys {
namespace {

using std::chrono::seconds;

TEST(TickerTest, TicksOnAGridCountedFromCreation) {
  testing::FakeClock fc;
  const TimePoint start = fc.now;
  Ticker ticker(seconds(10), fc);
  fc.now += seconds(3);  // a first cycle that took three seconds
  EXPECT_EQ(ticker.Next(), start + seconds(10));
  const Context ctx = Context::Background();
  ASSERT_TRUE(ticker.Wait(ctx));
  EXPECT_EQ(fc.now, start + seconds(10));
  EXPECT_EQ(ticker.Next(), start + seconds(20));
  ASSERT_TRUE(ticker.Wait(ctx));
  EXPECT_EQ(fc.now, start + seconds(20));
}

// The ticks after a cycle that overran: by default one missed tick is taken
// at once; with kDropAll none, unless the grid point is exactly now.
TEST(TickerTest, MissedTicks) {
  struct Case {
    const char* name;
    Missed missed;
    seconds cycle;  // how long the first cycle took
    seconds first, second;  // the next two ticks, from the start
  } cases[] = {
      {"keep one: the waiting tick at once, then the grid", Missed::kKeepOne, seconds(35), seconds(35), seconds(40)},
      {"drop all: the next grid point", Missed::kDropAll, seconds(35), seconds(40), seconds(50)},
      {"drop all: a grid point that is now is due", Missed::kDropAll, seconds(30), seconds(30), seconds(40)},
      {"drop all, no overrun: the grid", Missed::kDropAll, seconds(3), seconds(10), seconds(20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock fc;
    const TimePoint start = fc.now;
    Ticker ticker(seconds(10), fc, c.missed);
    const Context ctx = Context::Background();
    fc.now += c.cycle;
    ASSERT_TRUE(ticker.Wait(ctx));
    EXPECT_EQ(fc.now, start + c.first);
    ASSERT_TRUE(ticker.Wait(ctx));
    EXPECT_EQ(fc.now, start + c.second);
  }
}

TEST(TickerTest, OneMissedTickWaitsAndTheRestAreDropped) {
  testing::FakeClock fc;
  const TimePoint start = fc.now;
  Ticker ticker(seconds(10), fc);
  const Context ctx = Context::Background();
  fc.now += seconds(35);  // a cycle that overran three ticks
  EXPECT_EQ(ticker.Next(), start + seconds(10)) << "due since the overrun";
  ASSERT_TRUE(ticker.Wait(ctx));
  EXPECT_EQ(fc.now, start + seconds(35)) << "the waiting tick is taken at once";
  EXPECT_EQ(ticker.Next(), start + seconds(40)) << "the dropped ticks are not next";
  ASSERT_TRUE(ticker.Wait(ctx));
  EXPECT_EQ(fc.now, start + seconds(40)) << "then back on the grid";
}

TEST(TickerTest, EndedContextStopsTheWait) {
  testing::FakeClock fc;
  Ticker ticker(seconds(10), fc);
  const Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_FALSE(ticker.Wait(ctx));
}

TEST(TickerTest, SystemClockWaitEndsOnCancel) {
  sys::RealClock clock;
  Ticker ticker(std::chrono::hours(6), clock);
  const Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.Cancel();
  });
  EXPECT_FALSE(ticker.Wait(ctx));
  canceller.join();
}

}  // namespace
}  // namespace fenlo::sys

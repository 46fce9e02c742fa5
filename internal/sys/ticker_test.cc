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

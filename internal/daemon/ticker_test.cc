/*
 * The ticker is driven by a hand-moved clock, so the grid can be checked without real waiting; the
 * last test alone uses the system clock, to show that a cancel ends a real sleep.
 */
#include "internal/daemon/ticker.h"

#include <gtest/gtest.h>

#include <vector>

namespace fenlo::daemon {
namespace {

using std::chrono::seconds;

// A clock that jumps to the wake-up time instead of sleeping, and records
// every wake-up time it was asked for.
struct FakeClock {
  sys::TimePoint now{};
  std::vector<sys::TimePoint> sleeps;

  // The functions capture this, so the FakeClock has to outlive the clock it hands out.
  TickerClock clock() {
    return TickerClock{
        [this] { return now; },
        [this](const sys::Context& ctx, sys::TimePoint until) {
          if (ctx.Done()) return false;
          sleeps.push_back(until);
          // A wake-up time already past leaves now alone, as a real sleep would return at once and
          // never turn time back.
          if (until > now) now = until;
          return true;
        },
    };
  }
};

TEST(TickerTest, TicksOnAGridCountedFromCreation) {
  FakeClock fc;
  const sys::TimePoint start = fc.now;
  Ticker ticker(seconds(10), fc.clock());
  fc.now += seconds(3);  // a first cycle that took three seconds
  const sys::Context ctx = sys::Context::Background();
  ASSERT_TRUE(ticker.Wait(ctx));
  EXPECT_EQ(fc.now, start + seconds(10));
  ASSERT_TRUE(ticker.Wait(ctx));
  EXPECT_EQ(fc.now, start + seconds(20));
}

TEST(TickerTest, OneMissedTickWaitsAndTheRestAreDropped) {
  FakeClock fc;
  const sys::TimePoint start = fc.now;
  Ticker ticker(seconds(10), fc.clock());
  const sys::Context ctx = sys::Context::Background();
  // The first tick was due at 10. At 35 the ticker is 25 behind, so two further ticks are dropped
  // and the next is due at 10 + 10 * 3 = 40.
  fc.now += seconds(35);  // a cycle that overran three ticks
  ASSERT_TRUE(ticker.Wait(ctx));
  EXPECT_EQ(fc.now, start + seconds(35)) << "the waiting tick is taken at once";
  ASSERT_TRUE(ticker.Wait(ctx));
  EXPECT_EQ(fc.now, start + seconds(40)) << "then back on the grid";
}

TEST(TickerTest, EndedContextStopsTheWait) {
  FakeClock fc;
  Ticker ticker(seconds(10), fc.clock());
  const sys::Context ctx = sys::Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_FALSE(ticker.Wait(ctx));
}

TEST(TickerTest, SystemClockWaitEndsOnCancel) {
  Ticker ticker(std::chrono::hours(6), TickerClock::System());
  const sys::Context ctx = sys::Context::Background().WithCancel();
  // The context is captured by copy, and cancelling the copy also ends the wait on the original.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.Cancel();
  });
  EXPECT_FALSE(ticker.Wait(ctx));
  // Destroying a thread that was not joined would end the program.
  canceller.join();
}

}  // namespace
}  // namespace fenlo::daemon

/*
 * Checks how an end spreads through derived contexts and how it wakes a sleeper. The one-hour
 * limits are far longer than a test should run, so an expected end has to come from a cancel or a
 * short deadline, not from the hour passing.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/sys/context.h"

namespace fenlo::sys {
namespace {

using std::chrono::milliseconds;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  const Context root = Context::Background();
  const Context child = root.WithCancel();
  const Context grandchild = child.WithTimeout(std::chrono::hours(1));
  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  // The grandchild's own hour has not passed, so its error must name the cancel that came down
  // from child.
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
  EXPECT_TRUE(child.WithCancel().Done());  // derived from an ended context
}

// A must-finish context ignores its caller's end, and says what it is to
// whatever is derived from it (a time limit of its own, say).
TEST(ContextTest, WithoutCancelIsMustFinishAndUntouchedByTheCaller) {
  const Context caller = Context::Background().WithCancel();
  const Context mustFinish = caller.WithoutCancel();
  caller.Cancel();
  EXPECT_FALSE(mustFinish.Done());
  EXPECT_TRUE(mustFinish.MustFinish());
  EXPECT_TRUE(mustFinish.WithTimeout(std::chrono::hours(1)).MustFinish());
  EXPECT_FALSE(caller.MustFinish());
  EXPECT_FALSE(Context::Background().WithCancel().MustFinish());
}

TEST(ContextTest, DeadlineEndsContextAndKeepsTheEarlierOne) {
  const Context ctx = Context::Background().WithTimeout(milliseconds(20));
  const Context later = ctx.WithTimeout(std::chrono::hours(1));
  // WithTimeout starts from the parent's deadline, and an hour from now is later than 20 ms, so
  // both report the same point in time.
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_TRUE(later.Done());
  EXPECT_TRUE(later.Err().Is(ErrDeadlineExceeded));
}

TEST(ContextTest, SleepIsInterruptedByCancel) {
  const Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(milliseconds(50));
    ctx.Cancel();
  });
  EXPECT_FALSE(ctx.SleepFor(std::chrono::hours(1)));
  canceller.join();
  EXPECT_TRUE(Context::Background().SleepFor(milliseconds(10)));
  // The 10 ms deadline cuts the hour short, which counts as not having slept the full length.
  EXPECT_FALSE(Context::Background().WithTimeout(milliseconds(10)).SleepFor(std::chrono::hours(1)));
}

}  // namespace
}  // namespace fenlo::sys

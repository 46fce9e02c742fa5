/*
 * Runs real programs such as sh, printf and sleep through the free process functions, and checks
 * captured output, exit errors and early ends. The tests share no state. Those that cancel or time
 * out use a sleep far longer than the wait they expect, so a child that was not killed would show.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/sys/process.h"

namespace fenlo::sys {
namespace {

using std::chrono::milliseconds;

TEST(ProcessTest, CaptureModes) {
  const Context ctx = Context::Background();
  const Command cmd{"sh", {"-c", "echo out; echo err >&2"}};
  ProcessOutput out = RunProcess(ctx, cmd, Capture::kStdout);
  EXPECT_TRUE(out.status);
  EXPECT_EQ(out.output, "out\n");
  ProcessOutput both = RunProcess(ctx, cmd, Capture::kCombined);
  // One shell writes both lines in turn into the same pipe, so their order is fixed.
  EXPECT_EQ(both.output, "out\nerr\n");
  EXPECT_TRUE(RunProcess(ctx, cmd, Capture::kNone).status);
}

TEST(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
  ProcessOutput out =
      RunProcess(Context::Background(), {"printf", {"%s|", "a b", "$HOME", ";", "*"}}, Capture::kStdout);
  // printf repeats its format for each argument, so the bars mark where one ends: "a b" stays
  // whole and $HOME, ; and * arrive unexpanded.
  EXPECT_EQ(out.output, "a b|$HOME|;|*|");
}

TEST(ProcessTest, NonZeroExitAndMissingProgramBothFail) {
  for (Capture mode : {Capture::kNone, Capture::kStdout}) {
    ProcessOutput exit3 = RunProcess(Context::Background(), {"sh", {"-c", "exit 3"}}, mode);
    ASSERT_FALSE(exit3.status);
    EXPECT_EQ(exit3.status.error().text(), "exit status 3");
    EXPECT_TRUE(exit3.status.error().Is(ErrExitStatus));
    ProcessOutput missing = RunProcess(Context::Background(), {"fenlo-no-such-tool", {}}, mode);
    EXPECT_FALSE(missing.status);
  }
  EXPECT_FALSE(LookPath("fenlo-no-such-tool"));
  EXPECT_TRUE(LookPath("sh"));
}

TEST(ProcessTest, CancelledContextKillsChild) {
  for (Capture mode : {Capture::kNone, Capture::kStdout}) {
    const Context ctx = Context::Background().WithCancel();
    std::thread canceller([ctx] {
      // Gives the child time to start, so the cancel arrives during the wait and not before the
      // launch.
      std::this_thread::sleep_for(milliseconds(100));
      ctx.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    ProcessOutput out = RunProcess(ctx, {"sleep", {"30"}}, mode);
    // Joined before the ASSERT below can return, because destroying a joinable thread terminates
    // the program.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(out.status);
    EXPECT_TRUE(out.status.error().Is(ErrCanceled));
  }
}

TEST(ProcessTest, DeadlineKillsChild) {
  const Context ctx = Context::Background().WithTimeout(milliseconds(100));
  ProcessOutput out = RunProcess(ctx, {"sleep", {"30"}}, Capture::kStdout);
  ASSERT_FALSE(out.status);
  // An expired deadline must stay distinct from ErrCanceled, though both kill the child.
  EXPECT_TRUE(out.status.error().Is(ErrDeadlineExceeded));
}

TEST(ProcessTest, StartDoesNotWait) {
  EXPECT_TRUE(StartProcess({"sleep", {"5"}}));
  // A program that cannot be launched is reported by the call itself.
  EXPECT_FALSE(StartProcess({"fenlo-no-such-tool", {}}));
}

}  // namespace
}  // namespace fenlo::sys

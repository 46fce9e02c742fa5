#include "internal/sys/worker.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace fenlo::sys {
namespace {

using std::chrono::milliseconds;

WorkerOptions quick() {
  WorkerOptions o;
  o.limit = std::chrono::seconds(20);
  o.grace = milliseconds(100);
  return o;
}

ProcessOutput runSh(const Context& ctx, const std::string& script, std::string_view input = "",
                    WorkerOptions options = quick()) {
  return RunWorker(ctx, Command{"/bin/sh", {"-c", script}}, input, options);
}

// Whether a process is still there and not yet a zombie.
bool alive(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(RunWorkerTest, HandsOverInputAndReadsTheAnswer) {
  // More than a pipe holds, so the input must go in as the worker reads it.
  const std::string big(1 << 20, 'x');
  ProcessOutput out = runSh(Context::Background(), "wc -c; echo done", big);
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.output, "1048576\ndone\n");
}

TEST(RunWorkerTest, EndsOfAWorker) {
  WorkerOptions tight = quick();
  tight.limit = milliseconds(200);
  struct Case {
    std::string name;
    std::string script;
    WorkerOptions options;
    std::string want;
    const ErrorKind* kind;
  } cases[] = {
      {"exit status", "exit 3", quick(), "exit status 3", &ErrExitStatus},
      {"killed", "kill -KILL $$", quick(), "signal: Killed", &ErrExitStatus},
      {"over its limit", "exec sleep 30", tight, "time limit of 200ms exceeded", &ErrTimeLimit},
      {"missing program", "", quick(), "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    ProcessOutput out = c.script.empty()
                            ? RunWorker(Context::Background(), Command{"/nonexistent/worker", {}}, "", c.options)
                            : runSh(Context::Background(), c.script, "", c.options);
    ASSERT_FALSE(out.status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (c.kind == nullptr) continue;
    EXPECT_EQ(out.status.error().text(), c.want);
    EXPECT_TRUE(out.status.error().Is(*c.kind));
  }
}

// A worker that ignores the polite stop goes after the grace period, with
// whatever it started, and a child holding its output open cannot keep the
// wait going.
TEST(RunWorkerTest, StoppedWorkerIsKilledWithItsGroupAfterTheGrace) {
  const Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(milliseconds(100));
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  ProcessOutput out = runSh(ctx, "sleep 30 & echo $!; trap '' TERM; sleep 30; sleep 30");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(), "signal: Killed");
  const std::string child = out.output.substr(0, out.output.find('\n'));
  ASSERT_FALSE(child.empty());
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(alive(child)) << child;
}

// A step the worker announced as must-finish (on descriptor 3) is never
// cut short, by a stop or by the limit: the kill waits for it, and the
// grace period starts again once it has ended. The stand-in worker ignores
// SIGTERM, as a worker that goes on with its step does.
TEST(RunWorkerTest, AnnouncedStepRunsToItsEnd) {
  struct Case {
    std::string name;
    std::string script;
    bool stop;  // cancel the context 50 ms in; otherwise the limit ends it
    std::string want;     // the worker's end
    std::string output;   // what it wrote
  } cases[] = {
      {"stop during the step", "printf + >&3; sleep 0.6; echo finished; printf - >&3", true, "", "finished\n"},
      {"limit during the step", "printf + >&3; sleep 0.6; echo finished; printf - >&3", false,
       "time limit of 50ms exceeded", "finished\n"},
      {"two steps, one after the other", "printf + >&3; sleep 0.3; printf - >&3; printf + >&3; sleep 0.3; echo finished; printf - >&3",
       true, "", "finished\n"},
      {"lingering after the step", "printf + >&3; sleep 0.6; echo finished; printf - >&3; sleep 30", true,
       "signal: Killed", "finished\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerOptions options = quick();
    if (!c.stop) options.limit = milliseconds(50);
    const Context ctx = Context::Background().WithCancel();
    std::thread canceller([ctx, stop = c.stop] {
      std::this_thread::sleep_for(milliseconds(50));
      if (stop) ctx.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    ProcessOutput out = runSh(ctx, "trap '' TERM; " + c.script, "", options);
    canceller.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(600));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(out.output, c.output);
    EXPECT_EQ(out.status ? "" : out.status.error().text(), c.want);
  }
}

// Stop signals read during the wait cancel the context and so stop the
// worker; a sleep on the signal clock ends at once when one is pending.
TEST(RunWorkerTest, StopSignalCancelsTheContextAndStopsTheWorker) {
  const Context ctx = Context::Background().WithCancel();
  Result<StopSignals> stops = StopSignals::Block(ctx);
  ASSERT_TRUE(stops);
  pthread_kill(pthread_self(), SIGTERM);  // pending for this thread until read
  WorkerOptions options = quick();
  options.stops = &*stops;
  ProcessOutput out = runSh(ctx, "exec sleep 30", "", options);
  EXPECT_TRUE(ctx.Done());
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(), "signal: Killed");

  const Context later = Context::Background().WithCancel();
  Result<StopSignals> again = StopSignals::Block(later);
  ASSERT_TRUE(again);
  SignalClock clock(*again);
  pthread_kill(pthread_self(), SIGINT);
  EXPECT_FALSE(clock.SleepUntil(later, clock.Now() + std::chrono::hours(1)));
  EXPECT_TRUE(later.Done());
  EXPECT_TRUE(clock.SleepUntil(Context::Background(), clock.Now() + milliseconds(20)));
}

}  // namespace
}  // namespace fenlo::sys

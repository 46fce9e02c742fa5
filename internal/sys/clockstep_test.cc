// Waits and time limits against a wall clock that steps (NTP at boot, a
// resumed virtual machine): each must last its own length, measured on the
// monotonic clock, whichever way the time of day jumps meanwhile.
//
// The step is real for the code under test: this program runs its own
// WallClockStepChild case again under libfaketime, with only the wall clock
// faked and its offset read from a file that the case rewrites half way
// through the waits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/sys/clock.h"
#include "internal/sys/runner.h"
#include "internal/sys/signals.h"
#include "internal/sys/worker.h"
#include "tests/support/tempdir.h"

#if defined(__SANITIZE_ADDRESS__)
#define FENLO_CLOCKSTEP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FENLO_CLOCKSTEP_ASAN 1
#endif
#endif

namespace fenlo::sys {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kWait{400};
constexpr milliseconds kStepAfter{100};
// Slack for a loaded machine; a wait that followed the wall clock would be
// early by 300 ms or late by three hours.
constexpr auto kLate = std::chrono::seconds(5);

std::string fakedLibrary() {
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/usr/lib", ec)) {
    const std::filesystem::path lib = dir.path() / "faketime" / "libfaketime.so.1";
    if (std::filesystem::exists(lib, ec)) return lib;
  }
  return "";
}

// Replaced whole, so libfaketime never reads half a line.
void setOffset(const std::string& file, const std::string& offset) {
  const std::string tmp = file + ".new";
  std::ofstream(tmp) << offset << "\n";
  std::filesystem::rename(tmp, file);
}

class WallClockStepTest : public testing::TempDirTest {};

TEST_F(WallClockStepTest, WaitsKeepTheirMonotonicLength) {
#ifdef FENLO_CLOCKSTEP_ASAN
  GTEST_SKIP() << "libfaketime cannot load into a program built with AddressSanitizer";
#endif
  const std::string lib = fakedLibrary();
  if (lib.empty()) GTEST_SKIP() << "libfaketime is not installed (Debian package libfaketime)";
  const std::string offset = path("faketime");
  setOffset(offset, "+0");
  const Command child{"/usr/bin/env",
                      {"LD_PRELOAD=" + lib, "FAKETIME_TIMESTAMP_FILE=" + offset, "FAKETIME_NO_CACHE=1",
                       "FAKETIME_DONT_FAKE_MONOTONIC=1", std::filesystem::read_symlink("/proc/self/exe"),
                       "--gtest_also_run_disabled_tests", "--gtest_filter=WallClockStepChild.*"}};
  RealRunner runner;
  const ProcessOutput out = runner.Run(Context::Background().WithTimeout(std::chrono::seconds(60)), child,
                                       Capture::kCombined);
  EXPECT_TRUE(out.status) << out.output;
  EXPECT_NE(out.output.find("[       OK ] WallClockStepChild.DISABLED_WaitsEndAfterTheirLength"), std::string::npos)
      << out.output;
}

struct waitCase {
  std::string name;
  // Runs the wait of kWait and says how it ended: "" when as expected.
  std::function<std::string()> wait;
};

std::string expectKind(const Status& st, const ErrorKind& kind) {
  if (st) return "ended without an error";
  return st.error().Is(kind) ? "" : "ended with " + st.error().text();
}

std::string expectText(const Status& st, const std::string& want) {
  const std::string got = st ? "" : st.error().text();
  return got == want ? "" : "ended with \"" + got + "\"";
}

std::vector<waitCase> waitCases() {
  const auto sh = [](const std::string& script) { return Command{"/bin/sh", {"-c", script}}; };
  return {
      {"context timeout",
       []() -> std::string {
         const Context ctx = Context::Background().WithTimeout(kWait);
         ctx.Wait();
         return expectKind(ctx.Err(), ErrDeadlineExceeded);
       }},
      {"sleep until a wall time",
       []() -> std::string {
         RealClock clock;
         return clock.SleepUntil(Context::Background(), clock.Now() + kWait) ? "" : "cut short";
       }},
      {"sleep cut by the context's timeout",
       []() -> std::string {
         RealClock clock;
         const Context ctx = Context::Background().WithTimeout(kWait);
         return clock.SleepUntil(ctx, clock.Now() + std::chrono::hours(1)) ? "slept an hour" : "";
       }},
      {"signal clock sleep",
       []() -> std::string {
         const Context ctx = Context::Background().WithCancel();
         Result<StopSignals> stops = StopSignals::Block(ctx);
         if (!stops) return stops.error().text();
         SignalClock clock(*stops);
         return clock.SleepUntil(ctx, clock.Now() + kWait) ? "" : "cut short";
       }},
      {"command under a timeout",
       [sh]() -> std::string {
         RealRunner runner;
         const Context ctx = Context::Background().WithTimeout(kWait);
         return expectKind(runner.Run(ctx, sh("exec sleep 30"), Capture::kNone).status, ErrDeadlineExceeded);
       }},
      {"worker limit",
       [sh]() -> std::string {
         WorkerOptions options;
         options.limit = kWait;
         options.grace = milliseconds(50);
         return expectKind(RunWorker(Context::Background(), sh("exec sleep 30"), "", options).status, ErrTimeLimit);
       }},
      {"worker grace after a stop",
       [sh]() -> std::string {
         // The worker keeps its stop signals blocked, so only the kill ends it.
         WorkerOptions options;
         options.grace = kWait;
         const Context ctx = Context::Background().WithCancel();
         ctx.Cancel();
         return expectText(RunWorker(ctx, sh("exec sleep 30"), "", options).status, "signal: Killed");
       }},
  };
}

// Run only by WaitsKeepTheirMonotonicLength, under libfaketime.
TEST(WallClockStepChild, DISABLED_WaitsEndAfterTheirLength) {
  const char* file = std::getenv("FAKETIME_TIMESTAMP_FILE");
  ASSERT_NE(file, nullptr) << "run by WallClockStepTest only";
  for (const std::string step : {"+3h", "-3h"}) {
    SCOPED_TRACE("wall clock " + step);
    setOffset(file, "+0");
    const auto wallBefore = std::chrono::system_clock::now();
    const auto start = steady_clock::now();
    // Every wait at once, so the one step falls inside all of them.
    struct waitEnd {
      std::string how;
      steady_clock::duration took;
    };
    std::vector<std::pair<std::string, std::future<waitEnd>>> running;
    for (waitCase& c : waitCases()) {
      running.emplace_back(c.name, std::async(std::launch::async, [wait = std::move(c.wait), start] {
                             std::string how = wait();
                             return waitEnd{std::move(how), steady_clock::now() - start};
                           }));
    }
    std::this_thread::sleep_for(kStepAfter);
    setOffset(file, step);
    for (auto& [name, future] : running) {
      SCOPED_TRACE(name);
      if (future.wait_until(start + kWait + kLate) != std::future_status::ready) {
        // A wait stalled by the step would hold this case for hours.
        ADD_FAILURE() << "still waiting after " << (kWait + kLate).count() << " ms";
        std::fflush(stdout);
        std::_Exit(1);
      }
      const waitEnd e = future.get();
      EXPECT_EQ(e.how, "");
      EXPECT_GE(e.took, kWait);
      EXPECT_LT(e.took, kWait + kLate);
    }
    // The fake took effect: the time of day moved by about three hours.
    const auto moved = std::chrono::abs(std::chrono::system_clock::now() - wallBefore);
    EXPECT_GT(moved, std::chrono::hours(2));
    EXPECT_LT(moved, std::chrono::hours(4));
  }
  setOffset(file, "+0");
}

}  // namespace
}  // namespace fenlo::sys

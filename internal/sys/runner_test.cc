#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/sys/cmderror.h"
#include "internal/sys/runner.h"
#include "tests/support/env.h"
#include "tests/support/tempdir.h"

namespace fenlo::sys {
namespace {

using std::chrono::milliseconds;

TEST(RunnerTest, CaptureModes) {
  const Context ctx = Context::Background();
  const Command cmd{"sh", {"-c", "echo out; echo err >&2"}};
  ProcessOutput out = RealRunner().Run(ctx, cmd, Capture::kStdout);
  EXPECT_TRUE(out.status);
  EXPECT_EQ(out.output, "out\n");
  ProcessOutput both = RealRunner().Run(ctx, cmd, Capture::kCombined);
  EXPECT_EQ(both.output, "out\nerr\n");
  EXPECT_TRUE(RealRunner().Run(ctx, cmd, Capture::kNone).status);
}

TEST(RunnerTest, InputReachesStandardInputAndAProgramThatIgnoresItStillEnds) {
  const Context ctx = Context::Background();
  ProcessOutput read = RealRunner().Run(ctx, Command{"cat", {}, "-/etc/ssl/certs/a.pem\n"}, Capture::kStdout);
  ASSERT_TRUE(read.status) << read.status.error().text();
  EXPECT_EQ(read.output, "-/etc/ssl/certs/a.pem\n");
  EXPECT_TRUE(RealRunner().Run(ctx, Command{"true", {}, "unread"}, Capture::kNone).status);
  ProcessOutput none = RealRunner().Run(ctx, Command{"cat", {}}, Capture::kStdout);
  EXPECT_EQ(none.output, "") << "no input is /dev/null, never a wait";
  EXPECT_FALSE(RealRunner().Run(ctx, Command{"cat", {}, std::string(kMaxInput + 1, 'x')}, Capture::kNone).status);
}

// What systemd hands the daemon is the daemon's alone: a host tool (or the
// cycle worker) that inherited NOTIFY_SOCKET would talk to the manager in
// its name. Everything else is passed on.
TEST(RunnerTest, ChildrenDoNotInheritTheServiceManagersVariables) {
  const testing::ScopedEnv env{{"NOTIFY_SOCKET", "/run/systemd/notify"},
                               {"WATCHDOG_PID", "1"},
                               {"WATCHDOG_USEC", "30000000"},
                               {"FENLO_KEPT", "yes"}};
  ProcessOutput out = RealRunner().Run(Context::Background(), {"env", {}}, Capture::kStdout);
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_NE(out.output.find("FENLO_KEPT=yes\n"), std::string::npos) << out.output;
  for (const char* name : {"NOTIFY_SOCKET=", "WATCHDOG_PID=", "WATCHDOG_USEC="}) {
    EXPECT_EQ(out.output.find(name), std::string::npos) << name;
  }
}

TEST(RunnerTest, ArgumentsAreNotInterpretedByAShell) {
  ProcessOutput out =
      RealRunner().Run(Context::Background(), {"printf", {"%s|", "a b", "$HOME", ";", "*"}}, Capture::kStdout);
  EXPECT_EQ(out.output, "a b|$HOME|;|*|");
}

TEST(RunnerTest, NonZeroExitAndMissingProgramBothFail) {
  for (Capture mode : {Capture::kNone, Capture::kStdout}) {
    ProcessOutput exit3 = RealRunner().Run(Context::Background(), {"sh", {"-c", "exit 3"}}, mode);
    ASSERT_FALSE(exit3.status);
    EXPECT_EQ(exit3.status.error().text(), "exit status 3");
    EXPECT_TRUE(exit3.status.error().Is(ErrExitStatus));
    ProcessOutput missing = RealRunner().Run(Context::Background(), {"fenlo-no-such-tool", {}}, mode);
    EXPECT_FALSE(missing.status);
  }
  EXPECT_FALSE(RealRunner().LookPath("fenlo-no-such-tool"));
  EXPECT_TRUE(RealRunner().LookPath("sh"));
}

// A failed program's own words follow its status, one line, bounded and
// escaped; with kCombined they are in the output already.
TEST(RunnerTest, FailureCarriesStandardError) {
  struct Case {
    std::string name;
    std::string script;
    Capture capture;
    std::string want;
  } cases[] = {
      {"systemctl's complaint", "echo 'Unit nebula-fenlo.service not found.' >&2; exit 5", Capture::kNone,
       "exit status 5 (Unit nebula-fenlo.service not found.)"},
      {"lines joined, blanks dropped, stdout left out", "echo out; printf '\\n  E: one\\n\\nE: two\\n' >&2; exit 100",
       Capture::kStdout, "exit status 100 (E: one; E: two)"},
      {"control characters escaped", "printf 'red \\033[31m\\a' >&2; exit 1", Capture::kNone,
       "exit status 1 (red \\x1b[31m\\x07)"},
      {"silent failure", "exit 3", Capture::kNone, "exit status 3"},
      {"combined output keeps it", "echo oops >&2; exit 2", Capture::kCombined, "exit status 2"},
      {"success ignores it", "echo noise >&2", Capture::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOutput out = RealRunner().Run(Context::Background(), {"sh", {"-c", c.script}}, c.capture);
    EXPECT_EQ(out.status ? "" : out.status.error().text(), c.want);
    if (!out.status) {
      EXPECT_TRUE(out.status.error().Is(ErrExitStatus));
      // The code is a number, whatever text follows it.
      EXPECT_EQ(ExitCode(out.status.error()), std::stoi(c.want.substr(c.want.find_first_of("0123456789"))));
    }
  }
  // Only a program's own exit has a code: not a signal, not a text that
  // merely reads like one, not an error that wraps one.
  EXPECT_EQ(ExitCode(RealRunner().Run(Context::Background(), {"sh", {"-c", "kill -KILL $$"}}, Capture::kNone).status.error()),
            std::nullopt);
  EXPECT_EQ(ExitCode(Error("exit status 3", ErrExitStatus)), std::nullopt);
  EXPECT_EQ(ExitCode(Error::Wrap("apt-get", Error::FromExitStatus(3))), std::nullopt);
}

// Only the end of a long complaint is kept, cut on a character boundary.
TEST(RunnerTest, LongStandardErrorIsCutToItsEnd) {
  const std::string script = "i=0; while [ $i -lt 2000 ]; do printf 'é' >&2; i=$((i+1)); done; echo ' the end' >&2; exit 1";
  ProcessOutput out = RealRunner().Run(Context::Background(), {"sh", {"-c", script}}, Capture::kNone);
  ASSERT_FALSE(out.status);
  const std::string text = out.status.error().text();
  EXPECT_EQ(text.rfind("exit status 1 (...é", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 9), " the end)");
  EXPECT_LE(text.size(), std::string("exit status 1 (...)").size() + kStderrInError);
}

TEST(RunnerTest, CancelledContextKillsChild) {
  for (Capture mode : {Capture::kNone, Capture::kStdout}) {
    const Context ctx = Context::Background().WithCancel();
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(milliseconds(100));
      ctx.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    ProcessOutput out = RealRunner().Run(ctx, {"sleep", {"30"}}, mode);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(out.status);
    EXPECT_TRUE(out.status.error().Is(ErrCanceled));
  }
}

TEST(RunnerTest, DeadlineKillsChild) {
  const Context ctx = Context::Background().WithTimeout(milliseconds(100));
  ProcessOutput out = RealRunner().Run(ctx, {"sleep", {"30"}}, Capture::kStdout);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().Is(ErrDeadlineExceeded));
}

// The wait ends with the child: output it wrote is kept, and a grandchild
// that keeps the pipe open does not hold the caller.
TEST(RunnerTest, GrandchildHoldingTheOutputDoesNotHoldTheWait) {
  const auto start = std::chrono::steady_clock::now();
  ProcessOutput out = RealRunner().Run(Context::Background(), {"sh", {"-c", "echo before; sleep 30 &"}}, Capture::kStdout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(out.status);
  EXPECT_EQ(out.output, "before\n");
}

class RunnerStartTest : public testing::TempDirTest {};

// Commands on a must-finish context are announced before they start (the
// command sees the announcement already made) and until they have been
// reaped; other commands are not announced.
TEST_F(RunnerStartTest, MustFinishCommandsAreAnnouncedAroundTheirRun) {
  const std::string marker = path("announced");
  std::vector<std::string> notices;
  RealRunner runner([&](bool running) {
    notices.push_back(running ? "start" : "end");
    if (running) std::ofstream(marker).put('+');
  });
  const Context caller = Context::Background();
  EXPECT_TRUE(runner.Run(caller, {"sh", {"-c", "exit 0"}}, Capture::kNone).status);
  EXPECT_TRUE(notices.empty());
  ProcessOutput out = runner.Run(caller.WithoutCancel(), {"test", {"-e", marker}}, Capture::kNone);
  EXPECT_TRUE(out.status) << "started before it was announced";
  EXPECT_EQ(notices, (std::vector<std::string>{"start", "end"}));
  notices.clear();
  EXPECT_FALSE(runner.Run(caller.WithoutCancel(), {"fenlo-no-such-tool", {}}, Capture::kNone).status);
  EXPECT_EQ(notices, (std::vector<std::string>{"start", "end"})) << "every start announced is ended";
}

// Start is back while the program it started still has most of its 30
// seconds to run, so it did not wait for it; and the program's output is
// /dev/null, so it cannot keep a reader of ours (ctest's pipe) waiting.
TEST_F(RunnerStartTest, ReturnsWhileTheProgramRunsWithOutputToDevNull) {
  const std::string pidFile = path("pid");
  const std::string script = R"(echo $$ > "$0.part" && mv "$0.part" "$0" && exec sleep 30)";
  ASSERT_TRUE(RealRunner().Start({"sh", {"-c", script, pidFile}}));
  pid_t pid = 0;
  for (int i = 0; i < 1000 && pid == 0; ++i) {
    std::ifstream(pidFile) >> pid;
    if (pid == 0) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GT(pid, 0) << "the started program never wrote its pid";
  EXPECT_EQ(::kill(pid, 0), 0) << "the program had already ended";
  const std::filesystem::path out = "/proc/" + std::to_string(pid) + "/fd/1";
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(out, ec), "/dev/null") << ec.message();
  ::kill(pid, SIGKILL);
}

TEST(RunnerTest, StartOfAMissingProgramFails) {
  EXPECT_FALSE(RealRunner().Start({"fenlo-no-such-tool", {}}));
}

}  // namespace
}  // namespace fenlo::sys

/*
 * Checks the leave command's printed report and its rules for consent. The report test compares
 * text made from hand-built reports. The command tests run the whole command on a fake host, with
 * a string stream as the terminal or a null pointer for none, and use the key file, the file
 * journal and the recorded calls to tell whether the machine was touched.
 */
#include "internal/cli/leave.h"

#include "internal/cli/detail.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/cli/run_test.h"
#include "tests/support/fakes.h"

namespace fenlo::cli {
namespace {

TEST(LeaveReportTest, OneLinePerStepThenWhatStaysAndTheOutcome) {
  const Styles plain = NewStyles(sys::ColorMode::kPlain);
  // Gives one step to each of the three marks. The failure must decide the closing line although
  // another step removed something, and the raw escape character in its detail must come out as
  // the visible text \x1b.
  const leave::Report mixed{{
      {"Agent daemon", leave::Outcome::kNothing, "not running"},
      {"Trust anchors", leave::Outcome::kRemoved, "removed fenlo-root-ca.crt; trust store refreshed"},
      {"Collector", leave::Outcome::kFailed, "disable fenlo-alloy: exit status 1\x1b[2J"},
  }};
  const std::string stays =
      "\n  Left in place: the packages the agent installed (remove them with the package manager if\n"
      "  they should go too) and whatever was changed by someone else since the agent wrote it.\n\n";
  EXPECT_EQ(detail::printLeaveReport(mixed, plain),
            "\nfenlo leave\n\n"
            "  ○ Agent daemon   not running\n"
            "  ✓ Trust anchors  removed fenlo-root-ca.crt; trust store refreshed\n"
            "  ✗ Collector      disable fenlo-alloy: exit status 1\\x1b[2J\n" +
                stays + "✗ not everything was removed; run fenlo leave again once the cause is fixed\n\n");
  const leave::Report done{{{"Identity", leave::Outcome::kRemoved, "removed identity.json"}}};
  EXPECT_TRUE(detail::printLeaveReport(done, plain).ends_with(stays + "✓ this machine has left the fleet\n\n"));
  // With no step that changed anything, the closing line must say there was nothing to do instead
  // of claiming that the machine has left.
  const leave::Report nothing{{{"Identity", leave::Outcome::kNothing, "nothing to remove"}}};
  EXPECT_TRUE(detail::printLeaveReport(nothing, plain)
                  .ends_with(stays + "✓ nothing to do: nothing of the fleet was left on this machine\n\n"));
}

class LeaveCmdTest : public ::testing::Test {
 protected:
  LeaveCmdTest() {
    fake.files.Add("/etc/fenlo/fenlo.yaml", "provision_url: https://p\nrole: laptop\n");
    fake.files.Add("/etc/fenlo/tls/host.key", "key");
    // Exit status 3 is what systemctl is-active gives for a unit that is not running, so the runs
    // start with the agent daemon stopped.
    fake.runner.On("systemctl is-active --quiet fenlo-agentd.service", "", testing::FakeRunner::ExitStatus(3));
  }
  cmdRun run(std::vector<std::string> args, std::istream* terminal) {
    return runCommand(newLeaveCmd(NewStyles(sys::ColorMode::kPlain), fake.host), std::move(args),
                      sys::Context::Background(), terminal);
  }
  testing::FakeHost fake;
};

TEST_F(LeaveCmdTest, AsksOnATerminalAndRefusesWithoutYesElsewhere) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    bool terminal;
    std::string answer;
    int code;
    std::string error;  // all that standard error shows
  } cases[] = {
      {"no terminal, no --yes", {}, false, "", 1,
       "refusing to leave the fleet without --yes: standard input is not a terminal"},
      {"declined", {}, true, "n\n", 1, "leave cancelled; nothing was changed"},
      {"just enter", {}, true, "\n", 1, "leave cancelled; nothing was changed"},
      {"end of input", {}, true, "", 1, "leave cancelled; nothing was changed"},
      {"confirmed", {}, true, "yes\n", 0, ""},
      {"--yes without a terminal", {"--yes"}, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back for each case, since a confirmed run removes the key and the next one checks for
    // its removal again.
    fake.files.Add("/etc/fenlo/tls/host.key", "key");
    // Cleared after the key is added, so the journal holds only what the run itself does.
    fake.files.journal.clear();
    // An empty answer is end of input, where getline fails, while "\n" is read as an empty line;
    // the two are declined on different paths.
    std::istringstream in(c.answer);
    const cmdRun r = run(c.args, c.terminal ? &in : nullptr);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Compares two truth values, so it fails both when the question is missing and when it appears
    // with --yes or without a terminal.
    EXPECT_EQ(c.terminal && c.args.empty(), r.out.starts_with("This machine will leave the fleet")) << r.out;
    if (c.code == 0) {
      EXPECT_FALSE(fake.files.Exists("/etc/fenlo/tls/host.key"));
      EXPECT_NE(r.out.find("✓ this machine has left the fleet"), std::string::npos) << r.out;
      // A completed leave removes the configuration too, and the next case needs it to resolve its
      // target.
      fake.files.Add("/etc/fenlo/fenlo.yaml", "provision_url: https://p\nrole: laptop\n");
    } else {
      EXPECT_EQ(r.err, "Error: " + c.error + "\n") << "one line, no usage";
      EXPECT_TRUE(fake.files.journal.empty()) << "nothing changes before the answer";
      EXPECT_TRUE(fake.runner.calls.empty());
    }
    // Dropped so that the check for no calls in a later refused case sees only that case's own.
    fake.runner.calls.clear();
  }
}

TEST_F(LeaveCmdTest, ABrokenConfigurationStopsBeforeAnything) {
  fake.files.Add("/etc/fenlo/fenlo.yaml", "role: [unclosed\n");
  // Passing --yes rules out the missing consent as the reason for stopping, which leaves the
  // configuration.
  const cmdRun r = run({"--yes"}, nullptr);
  EXPECT_EQ(r.code, 1);
  // Only the start of the message is fixed here; what follows it is the loader's own account of
  // the problem.
  EXPECT_NE(r.err.find("load config /etc/fenlo/fenlo.yaml: "), std::string::npos) << r.err;
  EXPECT_TRUE(fake.files.Exists("/etc/fenlo/tls/host.key"));
  EXPECT_TRUE(fake.runner.calls.empty());
}

}  // namespace
}  // namespace fenlo::cli

/*
 * Tests the setup-repo command: first the report text for hand-built reports, then the exit status
 * and both output streams when a lambda plays the configuring step, and last the command's place
 * in the real root. The lambdas fill the report and return a status separately, because the
 * command decides from both whether a summary is printed and which mark it gets.
 */
#include "internal/cli/setuprepo.h"

#include "internal/cli/detail.h"

#include <gtest/gtest.h>

#include "internal/cli/root.h"
#include "internal/cli/run_test.h"
#include "tests/support/fakes.h"

namespace fenlo::cli {
namespace {

TEST(SetupRepoReportTest, TickOrCrossLine) {
  const Styles plain = NewStyles(sys::ColorMode::kPlain);
  // The reports are filled by position: Skipped, BlockChanged, SourceAdded, KeyImported, Reason,
  // then UpdateFailed, which only the last case sets. A skipped report prints its reason without
  // the three flags.
  struct Case {
    repo::Report report;
    std::string want;
  } cases[] = {
      {{true, false, false, false, "neither pacman nor apt-get found"},
       "\nfenlo setup-repo\n  ✗ neither pacman nor apt-get found\n\n"},
      {{false, true, false, true, "repo + signing key configured"},
       "\nfenlo setup-repo\n  ✓ repo + signing key configured (block_changed=true source_added=false "
       "key_imported=true)\n\n"},
      {{false, false, false, false, "already configured"},
       "\nfenlo setup-repo\n  ✓ already configured (block_changed=false source_added=false key_imported=false)\n\n"},
      // Not an error of the call, but not done: never a tick.
      {{false, false, true, true, "source added; apt-get update failed: exit status 100", true},
       "\nfenlo setup-repo\n  ✗ source added; apt-get update failed: exit status 100 (block_changed=false "
       "source_added=true key_imported=true)\n\n"},
  };
  // The outcome is left at its default, which does not count as failed, so the cross in the last
  // case comes from UpdateFailed alone.
  for (const Case& c : cases) EXPECT_EQ(detail::printSetupRepoReport(c.report, plain), c.want);

  const Styles colour = NewStyles(sys::ColorMode::kColor);
  EXPECT_TRUE(detail::printSetupRepoReport(cases[0].report, colour)
                  .starts_with("\n" + colour.headerStyle.Render("fenlo setup-repo") + "\n  " + colour.crossMark));
}

class SetupRepoCmdTest : public ::testing::Test {
 protected:
  int run(repoConfigurer configure, std::vector<std::string> args,
          const sys::Context& ctx = sys::Context::Background()) {
    cmdRun r =
        runCommand(newSetupRepoCmd(NewStyles(sys::ColorMode::kPlain), std::move(configure)), std::move(args), ctx);
    out_ = std::move(r.out);
    err_ = std::move(r.err);
    return r.code;
  }
  std::string out_, err_;
};

TEST_F(SetupRepoCmdTest, ErrorsExitOneAndOnlyAFailedKeyShowsItsReason) {
  // Fails with an empty Reason: the command returns the error and prints no summary, even though
  // KeyImported is set.
  const auto failing = [](const sys::Context&, repo::Report& r) -> sys::Status {
    r.KeyImported = true;
    return sys::Error("write sources.list: disk full");
  };
  EXPECT_EQ(run(failing, {}), 1);
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(err_.ends_with("\nwrite sources.list: disk full\n")) << err_;

  // Nothing configured: the summary with the cross, and a failure.
  const auto keyFailed = [](const sys::Context&, repo::Report& r) -> sys::Status {
    // Reason and error carry the same text, so it appears on both streams. UpdateFailed stays
    // false here; the cross comes from the failed status.
    r.Reason = "repo not added; key import failed: fetch key from https://pkg.fenlo.dev/k: status 404";
    return sys::Error(r.Reason);
  };
  EXPECT_EQ(run(keyFailed, {}), 1);
  EXPECT_EQ(out_,
            "\nfenlo setup-repo\n  ✗ repo not added; key import failed: fetch key from https://pkg.fenlo.dev/k: "
            "status 404 (block_changed=false source_added=false key_imported=false)\n\n");
  EXPECT_TRUE(
      err_.ends_with("\nrepo not added; key import failed: fetch key from https://pkg.fenlo.dev/k: status 404\n"))
      << err_;

  // A skip is a cross in the summary but no error, so the status is 0 and standard error stays
  // empty. The extra arguments are ignored.
  const auto skipped = [](const sys::Context&, repo::Report& r) -> sys::Status {
    r.Skipped = true;
    r.Reason = "neither pacman nor apt-get found";
    return sys::Ok();
  };
  EXPECT_EQ(run(skipped, {"extra", "args"}), 0);
  EXPECT_EQ(out_, "\nfenlo setup-repo\n  ✗ neither pacman nor apt-get found\n\n");
  EXPECT_EQ(err_, "");
}

TEST_F(SetupRepoCmdTest, ConfiguresWithinTheProgramsContext) {
  const sys::Context program = sys::Context::Background().WithCancel();
  program.Cancel();
  // Stays empty if the step is never called, which the comparison with true below would also
  // catch.
  std::optional<bool> sawDone;
  const auto configure = [&](const sys::Context& ctx, repo::Report&) -> sys::Status {
    sawDone = ctx.Done();
    return sys::Ok();
  };
  // Success prints a summary even with an empty Reason; this case looks only at the status and the
  // context.
  EXPECT_EQ(run(configure, {}, program), 0);
  EXPECT_EQ(sawDone, true);
}

TEST(SetupRepoCmdPlaceTest, ListedBetweenStatusAndConfig) {
  testing::FakeHost fake;
  Command root = NewRootCmd(NewStyles(sys::ColorMode::kPlain), fake.host);
  std::vector<std::string> names;
  for (const Command& c : root.children) names.push_back(c.app->get_name());
  // Compares the whole list in order, so adding, removing or moving any top-level command means
  // changing this line, not only a change to setup-repo.
  EXPECT_EQ(names, (std::vector<std::string>{"join", "rotate", "status", "setup-repo", "config", "leave", "doctor", "version",
                                              "completion", "help"}));
}

}  // namespace
}  // namespace fenlo::cli

/*
 * Tests the rotate command at two levels: the text printRotationReport makes from a hand-built
 * report, and the whole command run through runCommand on a fake host. In the command tests a
 * lambda plays the rotation, so each case picks the report and error itself, then checks what
 * reached the lambda and what came out as exit status, out_ and err_. The configuration is a file
 * added to the fake file system and named with --config. The last case passes no runner, so the
 * command's own key loading is reached.
 */
#include "internal/cli/rotate.h"

#include <gtest/gtest.h>

#include <ctime>

#include "internal/cli/root.h"
#include "internal/cli/run_test.h"
#include "internal/fleet/fleet.h"
#include "tests/support/env.h"
#include "tests/support/fakes.h"

namespace fenlo::cli {
namespace {

using std::chrono::hours;

// The last minute of 31 January in UTC: a zone even one minute ahead is already in February, so a
// date formatted in local time would show up as a different day.
const sys::TimePoint kJan31 =
    std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + hours(23) + std::chrono::minutes(59);

using enum daemon::RotationOutcome;

daemon::CertStatus line(const char* kind, daemon::RotationOutcome outcome, const std::string& reason) {
  return daemon::CertStatus{"/etc/fenlo/tls/x.crt", kind, kJan31, outcome, reason};
}

// The outcome alone must choose the mark and wording. The last row is kNotDue with the word
// "error" in its reason, and still gets the circle, so a printer that searched the reason text
// would fail here. The expiry date belongs to the rotated row only.
TEST(RotationReportTest, ThreeLineKindsPlain) {
  const Styles styles = NewStyles(sys::ColorMode::kPlain);
  daemon::RotationReport report{{
      line("tls-server", kFailed, "error: certs: reading /etc/fenlo/tls/host.crt: open: No such file or directory"),
      line("tls-client", kRotated, "within renew window"),
      line("tls-client", kNotDue, "not due"),
      line("tls-server", kNotDue, "no error at the start"),
  }};
  EXPECT_EQ(printRotationReport(&report, styles),
            "\n"
            "fenlo rotate\n"
            "\n"
            "  ✗ tls-server failed: error: certs: reading /etc/fenlo/tls/host.crt: open: No such file or directory\n"
            "  ✓ tls-client rotated (expires 2025-01-31)\n"
            "  ○ tls-client not rotated (not due)\n"
            "  ○ tls-server not rotated (no error at the start)\n"
            "\n");
  // No report means no output at all, not even the heading.
  EXPECT_EQ(printRotationReport(nullptr, styles), "");
}

TEST(RotationReportTest, ColouredMarksAndWords) {
  const Styles styles = NewStyles(sys::ColorMode::kColor);
  daemon::RotationReport report{{line("tls-server", kNotDue, "not due"), line("tls-client", kRotated, "x"),
                                 line("tls-client", kFailed, "error: boom")}};
  const std::string out = printRotationReport(&report, styles);
  EXPECT_NE(out.find(styles.headerStyle.Render("fenlo rotate")), std::string::npos);
  // The escapes are spelled out here, so this check also pins the dim colour 245 that NewStyles
  // chooses; the checks below compare with the styles' own rendering. Mark and name are dim, while
  // "not rotated" stays unstyled.
  EXPECT_NE(out.find("  \x1b[38;5;245m○\x1b[0m \x1b[38;5;245mtls-server\x1b[0m not rotated (not due)\n"),
            std::string::npos);
  EXPECT_NE(out.find(styles.tickMark + " " + styles.dimStyle.Render("tls-client") + " " +
                     styles.successStyle.Render("rotated")),
            std::string::npos);
  // Only the word "failed" is styled; the colon and the reason follow after the reset.
  EXPECT_NE(out.find(styles.crossMark + " " + styles.dimStyle.Render("tls-client") + " " +
                     styles.failureStyle.Render("failed") + ": error: boom\n"),
            std::string::npos);
}

TEST(RotationReportTest, ExpiryDateIsUTCWhereLocalTimeIsADayAhead) {
  const daemon::RotationReport report{{line("tls-server", kRotated, "due")}};
  std::string text;
  {
    // In POSIX notation a negative offset lies east of Greenwich, so this zone is UTC+05:30 and
    // kJan31 reads 05:29 on 1 February there. The C library picks up a changed TZ at tzset, hence
    // one call inside the scope and another after it, so that later tests do not run in this zone.
    testing::ScopedEnv zone({{"TZ", "XST-05:30"}});
    ::tzset();
    text = printRotationReport(&report, NewStyles(sys::ColorMode::kPlain));
  }
  ::tzset();
  EXPECT_NE(text.find("(expires 2025-01-31)"), std::string::npos) << text;
}

class RotateCmdTest : public ::testing::Test {
 protected:
  // Runs `fenlo rotate ARGS` with the runner; returns the exit status and
  // keeps standard output and error.
  int run(rotateRunner runner, std::vector<std::string> args, const sys::Context& ctx = sys::Context::Background()) {
    cmdRun r =
        runCommand(newRotateCmd(NewStyles(sys::ColorMode::kPlain), host_, std::move(runner)), std::move(args), ctx);
    out_ = std::move(r.out);
    err_ = std::move(r.err);
    return r.code;
  }

  // fs_ and host_ refer into fake_, so a file added through fs_ is what the command finds through
  // host_.
  testing::FakeHost fake_;
  testing::FakeFileSystem& fs_ = fake_.files;
  sys::Host& host_ = fake_.host;
  const std::string dir_ = "/etc/fenlo";
  std::string out_, err_;
};

// A failed rotation still prints its whole report to standard output; the error goes to standard
// error and makes the status 1. The case also shows that tls_dir reaches the runner and that a
// stray positional argument is accepted.
TEST_F(RotateCmdTest, PrintsTheReportAlsoOnFailure) {
  const std::string cfgPath = dir_ + "/fenlo.yaml";
  fs_.Add(cfgPath, "role: laptop\ntls_dir: /srv/tls\n");
  std::string sawTLSDir;
  auto runner = [&](const sys::Context&, const config::Config& cfg) {
    sawTLSDir = cfg.TLSDir;
    daemon::RotationReport report{{line("tls-server", kFailed, "error: x"), line("tls-client", kNotDue, "not due")}};
    return rotateResult{report, sys::Error::Join({sys::Error::Wrap("tls-server", sys::Error("x"))})};
  };
  EXPECT_EQ(run(runner, {"--config", cfgPath, "ignored-positional"}), 1);
  EXPECT_EQ(sawTLSDir, "/srv/tls");
  EXPECT_EQ(out_, "\nfenlo rotate\n\n  ✗ tls-server failed: error: x\n  ○ tls-client not rotated (not due)\n\n");
  // Wrap puts "tls-server: " before the inner text. Only the end is compared, which leaves open
  // what is printed ahead of the error.
  EXPECT_TRUE(err_.ends_with("\ntls-server: x\n")) << err_;
}

TEST_F(RotateCmdTest, SuccessExitsZero) {
  const std::string cfgPath = dir_ + "/fenlo.yaml";
  fs_.Add(cfgPath, "role: server\n");
  auto runner = [&](const sys::Context&, const config::Config&) {
    return rotateResult{daemon::RotationReport{{line("tls-server", kRotated, "within renew window")}}, sys::Ok()};
  };
  EXPECT_EQ(run(runner, {"--config", cfgPath}), 0);
  EXPECT_EQ(out_, "\nfenlo rotate\n\n  ✓ tls-server rotated (expires 2025-01-31)\n\n");
  EXPECT_EQ(err_, "");
}

TEST_F(RotateCmdTest, RunsWithinTheProgramsContext) {
  const std::string cfgPath = dir_ + "/fenlo.yaml";
  fs_.Add(cfgPath, "role: server\n");
  const sys::Context program = sys::Context::Background().WithCancel();
  program.Cancel();
  // Optional, so that a runner that was never called (empty) differs from one called with some
  // other, uncancelled context (false).
  std::optional<bool> sawDone;
  auto runner = [&](const sys::Context& ctx, const config::Config&) {
    sawDone = ctx.Done();
    return rotateResult{daemon::RotationReport{}, sys::Ok()};
  };
  // The context is cancelled before the start, yet the status is 0: it follows the runner's
  // result, not the context.
  EXPECT_EQ(run(runner, {"--config", cfgPath}, program), 0);
  EXPECT_EQ(sawDone, true);
}

TEST_F(RotateCmdTest, ConfigFailureStopsBeforeTheRunner) {
  bool ran = false;
  auto runner = [&](const sys::Context&, const config::Config&) {
    ran = true;
    return rotateResult{};
  };
  const std::string missing = dir_ + "/none.yaml";
  EXPECT_EQ(run(runner, {"--config", missing}), 1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(out_, "");
  // The path appears twice, once from the command's "load config" prefix and once from the file
  // system's own open error.
  EXPECT_TRUE(err_.ends_with("\nload config " + missing + ": open " + missing + ": No such file or directory\n"))
      << err_;
}

TEST_F(RotateCmdTest, UnloadableKeyPairPrintsNoReport) {
  const std::string cfgPath = dir_ + "/fenlo.yaml";
  fs_.Add(cfgPath, "role: laptop\ntls_dir: " + dir_ + "/tls\nstate_dir: " + dir_ + "\n");
  // With an empty runner the command loads the key pairs itself. The test adds none under tls_dir,
  // so it fails before there is a report to print.
  EXPECT_EQ(run(nullptr, {"--config", cfgPath}), 1);
  EXPECT_EQ(out_, "");
  EXPECT_NE(err_.find("\nloading client cert: "), std::string::npos) << err_;
  // The expected path comes from KeyPairsIn, so the test follows the fleet's file naming instead
  // of repeating it.
  EXPECT_NE(err_.find(fleet::KeyPairsIn(dir_ + "/tls").Client.Cert), std::string::npos) << err_;
}

}  // namespace
}  // namespace fenlo::cli

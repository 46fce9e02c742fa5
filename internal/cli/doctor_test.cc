/*
 * Tests the doctor table on hand-made reports and the command on a fake host. The first part fixes
 * the exact layout and the summary lines, the second the exit code and the empty error stream in
 * both output formats.
 */
#include "internal/cli/doctor.h"

#include "internal/cli/detail.h"

#include <gtest/gtest.h>

#include "internal/cli/run_test.h"
#include "tests/support/fakes.h"

namespace fenlo::cli {
namespace {

TEST(DoctorReportTest, MarksReasonsAndHintsOnlyWhereSomethingIsWrong) {
  const doctor::Report report{{
      {"configuration", doctor::Verdict::kOk, "/etc/fenlo/fenlo.yaml parses", ""},
      {"client certificate", doctor::Verdict::kWarn, "expires soon", "fenlo rotate renews it now"},
      {"provisioning server", doctor::Verdict::kFail, "TLS: bad\x1b[2J", "check the clock"},
  }};
  // Names are padded to 22 columns and followed by one space, so "configuration", with 13
  // characters, has ten spaces after it. The escape byte in the failed reason must appear as the
  // visible text \x1b.
  EXPECT_EQ(detail::printDoctorReport(report, sys::ColorMode::kPlain),
            "\nFenlo Fleet Doctor\n\n"
            "  ✓ configuration          /etc/fenlo/fenlo.yaml parses\n"
            "  ⚠ client certificate     expires soon\n"
            "      → fenlo rotate renews it now\n"
            "  ✗ provisioning server    TLS: bad\\x1b[2J\n"
            "      → check the clock\n"
            "\n  ✗ 1 failed, 1 warning(s)\n\n");
  // A warning without a failure must select the middle summary line, which the mixed report above
  // cannot show.
  const doctor::Report warned{{{"clock", doctor::Verdict::kWarn, "w", "h"}}};
  EXPECT_TRUE(detail::printDoctorReport(warned, sys::ColorMode::kPlain).ends_with("  ⚠ nothing failed, 1 warning(s)\n\n"));
  const doctor::Report fine{{{"clock", doctor::Verdict::kOk, "fine", ""}}};
  EXPECT_TRUE(detail::printDoctorReport(fine, sys::ColorMode::kPlain).ends_with("  ✓ every check passed\n\n"));
}

// A failed check exits 1 with the report alone: no error line, no usage.
TEST(DoctorCmdTest, FailureIsTheReportAndExitOne) {
  testing::FakeHost fake;  // no configuration, no daemon: checks fail
  const cmdRun text = runCommand(newDoctorCmd(fake.host), {});
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.err, "");
  EXPECT_NE(text.out.find("✗ configuration"), std::string::npos) << text.out;

  const cmdRun json = runCommand(newDoctorCmd(fake.host), {"--json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.err, "");
  // Just the start is compared, since the reason and the later checks are not what this test is
  // about.
  EXPECT_TRUE(json.out.starts_with(R"([{"name":"configuration","result":"fail",)")) << json.out;
}

}  // namespace
}  // namespace fenlo::cli

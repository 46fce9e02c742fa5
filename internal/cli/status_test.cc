/*
 * Tests the text of the status table for hand-built reports: one whole table without colour, then
 * single rows for the edge cases, then the colour escapes. A default-built report serves as the
 * base, and it reads as mesh down, agent not installed and certificates unreadable.
 */
#include "internal/cli/status.h"

#include "internal/cli/detail.h"

#include <gtest/gtest.h>

namespace fenlo::cli {
namespace {

TEST(StatusTableTest, WholeTablePlain) {
  status::StatusReport r;
  r.Nebula = {true, "nebula0"};
  // Valid with one day left, so the row has a tick and the warning sign together; File is left at
  // its default because a valid certificate does not need it.
  r.Certs.Client = {true, 1, "x"};
  r.Certs.Host = {true, 200, "y"};
  r.Wazuh = {true, false};
  r.Repos = {true, false, false};
  EXPECT_EQ(detail::printStatusTable(r, sys::ColorMode::kPlain),
            "\n"
            "Fenlo Fleet Status\n"
            "\n"
            "  ✓ Nebula    nebula0 (mesh up)\n"
            "  ✓   Client TLS  1 days remaining ⚠\n"
            "  ✓   Host TLS    200 days remaining\n"
            "  ✗ Wazuh     agent installed, disconnected\n"
            "  ✓   Pacman      configured\n"
            "  ✗   npmrc       not configured\n"
            "  ✗   Docker      not configured\n"
            "\n");
}

// Reports are nested by position as Nebula, Certs (Client, Host), Wazuh, Repos. Cases with an
// empty report rely on the defaults.
TEST(StatusTableTest, RowVariants) {
  struct Case {
    std::string name;
    status::StatusReport report;
    std::string wantLine;
  } cases[] = {
      {"seven days has no warning", {{}, {{true, 7, ""}, {}}, {}, {}}, "  ✓   Client TLS  7 days remaining\n"},
      {"six days warns", {{}, {{true, 6, ""}, {}}, {}, {}}, "  ✓   Client TLS  6 days remaining ⚠\n"},
      {"under a day warns", {{}, {{true, 0, ""}, {}}, {}, {}}, "  ✓   Client TLS  0 days remaining ⚠\n"},
      {"missing host certificate", {{}, {{}, {false, 0, "", status::CertFile::kMissing}}, {}, {}}, "  ✗   Host TLS    missing\n"},
      {"unreadable host certificate", {}, "  ✗   Host TLS    unreadable\n"},
      {"expired client certificate",
       {{}, {{false, -3, "2026-01-01T00:00:00Z", status::CertFile::kRead}, {}}, {}, {}},
       "  ✗   Client TLS  expired\n"},
      {"mesh down", {}, "  ✗ Nebula    mesh down\n"},
      {"wazuh missing", {}, "  ✗ Wazuh     agent not installed\n"},
      {"wazuh connected", {{}, {}, {true, true}, {}}, "  ✓ Wazuh     agent installed, connected\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Finds one line anywhere in the table. The newline in wantLine matters: "7 days remaining"
    // with a warning sign after it would not match.
    EXPECT_NE(detail::printStatusTable(c.report, sys::ColorMode::kPlain).find(c.wantLine), std::string::npos);
  }
}

TEST(StatusTableTest, ColouredMarksAndTitle) {
  status::StatusReport r;
  r.Nebula = {true, "fenlo0"};
  std::string table = detail::printStatusTable(r, sys::ColorMode::kColor);
  // Codes 1 and 4 are bold and underline; below, colours "2" and "1" come out as 32 (green) and 31
  // (red).
  EXPECT_NE(table.find("\x1b[1;4mFenlo Fleet Status\x1b[0m"), std::string::npos);
  EXPECT_NE(table.find("  \x1b[32m✓\x1b[0m Nebula    fenlo0 (mesh up)\n"), std::string::npos);
  EXPECT_NE(table.find("  \x1b[31m✗\x1b[0m   Host TLS    unreadable\n"), std::string::npos);
}

}  // namespace
}  // namespace fenlo::cli

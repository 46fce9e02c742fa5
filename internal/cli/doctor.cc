/*
 * Runs the health checks through doctor::Examine and prints the report either as JSON or as a
 * table with a closing summary. The verdict leaves the command twice: in the printed report and,
 * when a check failed, as an error that sets the exit code. The table is built as a string for a
 * given colour mode, so it can be tested without a terminal.
 */
#include "internal/cli/doctor.h"

#include "internal/cli/detail.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "internal/sys/text.h"

namespace fenlo::cli {
namespace {

// There is no default case, so a compiler that warns about incomplete switches points out a new
// verdict; until it is handled, it would show as a cross.
std::string mark(doctor::Verdict v, sys::ColorMode mode) {
  switch (v) {
    case doctor::Verdict::kOk:
      return sys::Style(mode).Foreground("2").Render("✓");
    case doctor::Verdict::kWarn:
      return sys::Style(mode).Foreground("3").Render("⚠");
    case doctor::Verdict::kFail:
      break;
  }
  return sys::Style(mode).Foreground("1").Render("✗");
}

std::string summary(const doctor::Report& report, sys::ColorMode mode) {
  const auto count = [&report](doctor::Verdict v) {
    return std::count_if(report.Checks.begin(), report.Checks.end(), [v](const doctor::Check& c) { return c.Result == v; });
  };
  const auto failed = count(doctor::Verdict::kFail);
  const auto warned = count(doctor::Verdict::kWarn);
  // Failures take precedence over warnings: one of each gives "1 failed, 1 warning(s)" behind a
  // cross. A report without checks falls through to "every check passed".
  if (failed > 0) {
    return fmt::format("  {} {} failed, {} warning(s)\n", mark(doctor::Verdict::kFail, mode), failed, warned);
  }
  if (warned > 0) return fmt::format("  {} nothing failed, {} warning(s)\n", mark(doctor::Verdict::kWarn, mode), warned);
  return fmt::format("  {} every check passed\n", mark(doctor::Verdict::kOk, mode));
}

}  // namespace

std::string detail::printDoctorReport(const doctor::Report& report, sys::ColorMode mode) {
  std::string out = "\n" + sys::Style(mode).Bold().Underline().Render("Fenlo Fleet Doctor") + "\n\n";
  for (const doctor::Check& c : report.Checks) {
    // Reasons quote files, commands and servers; a terminal must not act on them.
    out += fmt::format("  {} {:<22} {}\n", mark(c.Result, mode), c.Name, sys::EscapeControls(c.Reason, sys::LineBreaks::kEscape));
    // A hint on a passed check is dropped even when it is set.
    if (c.Result != doctor::Verdict::kOk && !c.Hint.empty()) {
      out += fmt::format("      → {}\n", sys::EscapeControls(c.Hint, sys::LineBreaks::kEscape));
    }
  }
  return out + "\n" + summary(report, mode) + "\n";
}

Command newDoctorCmd(const sys::Host& host, doctor::Options options) {
  Command cmd = newCommand("doctor", "Check the health of this machine's fleet identity");
  cmd.app->footer(
      "Checks the configuration, the TLS keys and certificates against the clock, the agent daemon and its\n"
      "last cycle, the provisioning server (one authenticated read), the Nebula mesh and its DNS, the\n"
      "fleet's trust anchors, the package repository and the collector. Changes nothing; ends within 15\n"
      "seconds. Exits 1 when a check failed; warnings alone exit 0. Run as root.");
  auto json = std::make_shared<bool>(false);
  cmd.app->add_flag("--json", *json, "output in JSON format");
  ignorePositionals(cmd);
  // The host is held by reference and must outlive the command; the options are moved in and owned
  // by it.
  cmd.run = [json, &host, options = std::move(options)](const Invocation& io) -> sys::Status {
    const doctor::Report report = doctor::Examine(io.ctx, host, options);
    if (*json) {
      io.out << report.JSON() << "\n" << std::flush;
    } else {
      io.out << detail::printDoctorReport(report, sys::DetectColorMode(stdout, host.env)) << std::flush;
    }
    // The report has been flushed by now. ErrShown marks the failure as already displayed, so the
    // exit code becomes 1 without a further error line.
    if (report.Failed()) return sys::Error("doctor: a check failed", ErrShown);
    return sys::Ok();
  };
  return cmd;
}

}  // namespace fenlo::cli

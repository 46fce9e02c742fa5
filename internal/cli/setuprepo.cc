#include "internal/cli/setuprepo.h"

#include "internal/cli/detail.h"

#include <fmt/format.h>

#include <ostream>

#include "internal/sys/text.h"

namespace fenlo::cli {

std::string detail::printSetupRepoReport(const repo::Report& report, const Styles& styles,
                                         SetupRepoOutcome outcome) {
  std::string out = "\n" + styles.headerStyle.Render("fenlo setup-repo") + "\n";
  // A reason may quote a server's answer or a tool's output.
  const std::string reason = sys::EscapeControls(report.Reason, sys::LineBreaks::kEscape);
  if (report.Skipped) return out + fmt::format("  {} {}\n\n", styles.crossMark, reason);
  // An update that failed after the entry was written is no error of the
  // call, but it is not done either.
  const bool failed = outcome == detail::SetupRepoOutcome::kFailed || report.UpdateFailed;
  const std::string& mark = failed ? styles.crossMark : styles.tickMark;
  return out + fmt::format("  {} {} (block_changed={} source_added={} key_imported={})\n\n", mark,
                           reason, report.BlockChanged, report.SourceAdded, report.KeyImported);
}

Command newSetupRepoCmd(const Styles& styles, repoConfigurer configure) {
  Command cmd = newCommand("setup-repo", "Configure the fenloarch package repository (pacman or apt) for updates");
  cmd.app->footer(
      "Adds the fenloarch repository (pacman on Arch, apt on Debian/Ubuntu) and trusts its\n"
      "signing key so that the system package manager keeps fenlo-agent and the other fenloarch tools\n"
      "current. The package registry is public-readable, so no credential is written to config.\n"
      "Idempotent; run as root.");
  ignorePositionals(cmd);
  cmd.run = [styles, configure = std::move(configure)](const Invocation& io) -> sys::Status {
    // A stop signal cancels io.ctx: it ends the running tool and lets the
    // staged key file be removed, rather than killing the process mid-way.
    repo::Report report;
    sys::Status st = configure(io.ctx, report);
    // A failure that left nothing configured still says why in the summary,
    // with the cross; other failures have no report to show.
    if (!st && report.Reason.empty()) return st;
    const detail::SetupRepoOutcome outcome = st ? detail::SetupRepoOutcome::kDone : detail::SetupRepoOutcome::kFailed;
    io.out << detail::printSetupRepoReport(report, styles, outcome) << std::flush;
    return st;
  };
  return cmd;
}

}  // namespace fenlo::cli

#include "internal/cli/setuprepo.h"

#include <fmt/format.h>

#include <ostream>

namespace fenlo::cli {

std::string printSetupRepoReport(const repo::Report& report, const Styles& styles) {
  std::string out = "\n" + styles.headerStyle.Render("fenlo setup-repo") + "\n";
  if (report.Skipped) return out + fmt::format("  {} {}\n\n", styles.crossMark, report.Reason);
  return out + fmt::format("  {} {} (block_changed={} source_added={} key_imported={})\n\n", styles.tickMark,
                           report.Reason, report.BlockChanged, report.SourceAdded, report.KeyImported);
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
    // temporary key file be removed, rather than killing the process mid-way.
    repo::Report report;
    TRY(configure(io.ctx, report));
    io.out << printSetupRepoReport(report, styles) << std::flush;
    return sys::Ok();
  };
  return cmd;
}

}  // namespace fenlo::cli

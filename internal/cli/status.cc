/*
 * Prints the local fleet state, either as JSON or as a table of ticks and crosses. The command
 * gathers one StatusReport per run and hands it to one of the two printers; a bad row is part of
 * the answer and does not become an error. The table is built as one string, with small helpers
 * for the certificate and repository rows.
 */
#include "internal/cli/status.h"

#include "internal/cli/detail.h"

#include <fmt/format.h>

namespace fenlo::cli {
namespace {

// The marks are rendered with their colour once per table, so the row helpers insert them as plain
// text and need no colour mode.
struct TableMarks {
  std::string good;
  std::string bad;
};

std::string printCertRow(const std::string& label, const status::CertInfo& cert, const TableMarks& marks) {
  // Only a certificate whose end date was read can have expired; one not
  // there at all (after a leave) is missing.
  if (!cert.Valid && cert.File != status::CertFile::kRead) {
    return fmt::format("  {} {}  {}\n", marks.bad, label,
                       cert.File == status::CertFile::kMissing ? "missing" : "unreadable");
  }
  // The test above has taken out the missing and unreadable files, so an invalid certificate that
  // gets here was read and is past its time. For a valid one, File is not consulted.
  if (!cert.Valid) return fmt::format("  {} {}  expired\n", marks.bad, label);
  std::string remaining = fmt::format("{} days remaining", cert.DaysRemaining);
  // Seven days gives no warning, six down to zero does. The row keeps its good mark, since the
  // certificate still works.
  if (cert.DaysRemaining < 7) remaining += " ⚠";
  return fmt::format("  {} {}  {}\n", marks.good, label, remaining);
}

std::string printRepoRow(const std::string& label, bool configured, const TableMarks& marks) {
  if (configured) return fmt::format("  {} {}  configured\n", marks.good, label);
  return fmt::format("  {} {}  not configured\n", marks.bad, label);
}

}  // namespace

std::string detail::printStatusTable(const status::StatusReport& r, sys::ColorMode mode) {
  const TableMarks marks{sys::Style(mode).Foreground("2").Render("✓"), sys::Style(mode).Foreground("1").Render("✗")};
  const std::string title = sys::Style(mode).Bold().Underline().Render("Fenlo Fleet Status");
  std::string out = "\n" + title + "\n\n";
  if (r.Nebula.Up) {
    out += fmt::format("  {} Nebula    {} ({})\n", marks.good, r.Nebula.Interface, "mesh up");
  } else {
    out += fmt::format("  {} Nebula    mesh down\n", marks.bad);
  }
  // The labels of the certificate and repository rows are padded by hand to twelve characters so
  // that their values line up; a new row needs the same width.
  out += printCertRow("  Client TLS", r.Certs.Client, marks);
  out += printCertRow("  Host TLS  ", r.Certs.Host, marks);
  // Installed is tested first, so Connected has no effect for an agent that is not there.
  if (!r.Wazuh.Installed) {
    out += fmt::format("  {} Wazuh     agent not installed\n", marks.bad);
  } else if (r.Wazuh.Connected) {
    out += fmt::format("  {} Wazuh     agent installed, connected\n", marks.good);
  } else {
    out += fmt::format("  {} Wazuh     agent installed, disconnected\n", marks.bad);
  }
  out += printRepoRow("  Pacman    ", r.Repos.Pacman, marks);
  out += printRepoRow("  npmrc     ", r.Repos.Npmrc, marks);
  out += printRepoRow("  Docker    ", r.Repos.Docker, marks);
  out += "\n";
  return out;
}

Command newStatusCmd(const sys::Host& host) {
  Command cmd = newCommand("status", "Show local fleet identity state");
  cmd.app->footer(
      "Displays the status of Fenlo fleet components:\n  - Nebula mesh interface\n  - TLS certificates\n"
      "  - Wazuh agent\n  - Repository configuration");
  // The parser writes the flag through a reference after this function has returned. Shared
  // ownership, with a copy held by cmd.run, keeps the bool alive until then.
  auto json = std::make_shared<bool>(false);
  cmd.app->add_flag("--json", *json, "output in JSON format");
  ignorePositionals(cmd);
  // The host is captured by reference and must outlive the command.
  cmd.run = [json, &host](const Invocation& io) -> sys::Status {
    const status::StatusReport report = status::Gather(io.ctx, host);
    if (*json) {
      io.out << report.JSON() << "\n";
    } else {
      io.out << detail::printStatusTable(report, sys::DetectColorMode(stdout, host.env));
    }
    return sys::Ok();
  };
  return cmd;
}

}  // namespace fenlo::cli

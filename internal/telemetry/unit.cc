/*
 * Renders the systemd unit that runs the collector and brings the file on disk in line with it.
 * The whole text is rebuilt on each call and compared with the current file, so an unchanged unit
 * costs one read and no write.
 */
#include <fmt/format.h>

#include "internal/fleet/fleet.h"
#include "internal/ledger/ledger.h"
#include "internal/telemetry/reconcile.h"

namespace fenlo::telemetry {

// The five placeholders are filled by position, so their order must match the argument list; %H
// and $MAINPID pass through for systemd to expand.
std::string renderUnit(const std::string& binPath, const std::string& configPath) {
  return fmt::format(
      "[Unit]\n"
      "Description=Fenlo-managed Grafana Alloy (fleet telemetry → mesh)\n"
      "Documentation={}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "User=root\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "StateDirectory=fenlo/alloy\n"
      "Environment=HOSTNAME=%H\n"
      "ExecStart={} run --storage.path={} --server.http.listen-addr={} {}\n"
      "ExecReload=/usr/bin/env kill -HUP $MAINPID\n"
      "TimeoutStopSec=20s\n"
      "SendSIGKILL=no\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fleet::CollectorDocsURL, binPath, StatePath, ListenAddress, configPath);
}

sys::Result<bool> Reconciler::ensureUnit(const std::string& binPath, const std::string& configPath) {
  const std::string text = renderUnit(binPath, configPath);
  // A failed read counts as a difference, so a missing unit is simply written.
  if (sys::Result<std::string> current = host_.files.ReadFile(UnitPath); current && *current == text) return false;
  // Comes before the write, and a failure here skips it, so the unit file is not touched unless
  // this step succeeded.
  sys::Status written = oweReload();
  if (written) {
    written = ledger::Ledger(host_).WriteFile(UnitPath, text, {.mode = 0644, .parents = sys::Parents::kCreate});
  }
  // Covers both steps: a failed oweReload is also reported as a failure to write the unit.
  if (!written) {
    return sys::Error::Wrap(fmt::format("telemetry: writing unit {}", UnitPath), std::move(written).error());
  }
  return true;
}

}  // namespace fenlo::telemetry

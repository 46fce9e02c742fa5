/*
 * Runs one pass that brings the collector to the configured level, as a chain of steps that stops
 * at the first failure and leaves a short Reason in the report beside the returned error. A pass
 * first retries a reload still owed, then renders the configuration, sees to package and unit,
 * writes the configuration if it differs, and ends in reload. The debt lives in two places, the
 * reloadOwed_ flag and a marker file; oweReload sets both and reloadNow clears both, but only
 * after success.
 */
#include "internal/telemetry/reconcile.h"

#include "internal/fleet/fleet.h"
#include "internal/ledger/ledger.h"
#include "internal/sys/services.h"
#include "internal/telemetry/render.h"

namespace fenlo::telemetry {

Reconciler::Reconciler(const sys::Host& host, repo::KeyFetcher fetchKey) : host_(host), fetchKey_(std::move(fetchKey)) {
  // A missing fetcher becomes one that fails with the URL in its message, so the install path can
  // call fetchKey_ without testing it.
  if (!fetchKey_) {
    fetchKey_ = [](const sys::Context&, const std::string& url) -> sys::Result<std::string> {
      return sys::Error("no key download here: " + url);
    };
  }
}

bool Reconciler::dockerSocketPresent() { return host_.files.Exists(DockerSocketPath); }

sys::Status Reconciler::ReconcileOnce(const sys::Context& ctx, Report& report) {
  report = Report{};
  report.Level = Level;
  report.ConfigPath = ConfigPath.empty() ? DefaultConfigPath : ConfigPath;
  if (report.Level == config::TelemetryLevel::kOff) return turnOff(ctx, report);
  // What an earlier pass owes comes first, whatever this one then finds.
  std::optional<sys::Status> owed = SkipSystemd ? std::nullopt : reloadIfOwed(ctx);

  const bool containerLogs = dockerSocketPresent() && report.Level == config::TelemetryLevel::kFull;
  // Rendered before the package, unit or configuration is touched, so settings that cannot be
  // rendered change nothing on the machine.
  sys::Result<std::string> rendered =
      RenderAlloyConfig(Identity, report.Level, PromRemoteWriteURL, LokiPushURL, JournalMaxAge, containerLogs);
  if (!rendered) {
    report.Reason = "render failed";
    return sys::Error::Wrap("telemetry", std::move(rendered).error());
  }

  bool unitChanged = false;
  if (!SkipSystemd) unitChanged = TRY(installAndEnsureUnit(ctx, report));

  // A missing or unreadable file counts as empty text, which differs from the rendered one and so
  // leads to a write.
  const bool configChanged = host_.files.ReadFile(report.ConfigPath).value_or("") != *rendered;
  if (configChanged) {
    // The debt is recorded before the write: a process killed between the two leaves a needless
    // reload, not a forgotten one. If the marker cannot be written, the configuration stays
    // untouched and the pass reports "write failed".
    sys::Status written = SkipSystemd ? sys::Ok() : oweReload();
    if (written) {
      // The package's own configuration is kept, to be put back on leaving.
      written = ledger::Ledger(host_).WriteFile(report.ConfigPath, *rendered,
                                                {.mode = 0644, .parents = sys::Parents::kCreate});
    }
    if (!written) {
      report.Reason = "write failed";
      return sys::Error::Wrap("telemetry: writing config", std::move(written).error());
    }
  }

  if (SkipSystemd) {
    report.Changed = configChanged;
    report.Reason = configChanged ? "config updated" : "in sync";
    return sys::Ok();
  }
  return reload(ctx, configChanged, unitChanged, std::move(owed), report);
}

sys::Status Reconciler::turnOff(const sys::Context& ctx, Report& report) {
  if (SkipSystemd) {
    report.Reason = "off";
    return sys::Ok();
  }
  // A unit never written was never enabled: nothing to turn off.
  if (!host_.files.Exists(UnitPath)) {
    report.Reason = "telemetry off";
    return sys::Ok();
  }
  TRY(sys::Services(host_.runner).Disable(ctx, UnitName, sys::Now::kYes).wrap_error("telemetry: disable fenlo-alloy"));
  report.Reason = "telemetry off — alloy disabled";
  return sys::Ok();
}

sys::Result<bool> Reconciler::installAndEnsureUnit(const sys::Context& ctx, Report& report) {
  // An unreadable os-release gives an empty release of unknown family, for which installPackage
  // accepts a collector program that is already in place and otherwise fails.
  const sys::OSRelease release = sys::ReadOSRelease(host_.files).value_or(sys::OSRelease{});
  const AlloyLayout layout = alloyLayoutFor(sys::FamilyOf(release));
  if (sys::Status installed = installPackage(ctx, release, layout); !installed) {
    report.Reason = "alloy install failed";
    return sys::Error::Wrap("telemetry: installing alloy", std::move(installed).error());
  }
  sys::Result<bool> unit = ensureUnit(layout.binPath, report.ConfigPath);
  if (!unit) report.Reason = "unit write failed";
  return unit;
}

sys::Status Reconciler::reload(const sys::Context& ctx, bool configChanged, bool unitChanged,
                               std::optional<sys::Status> owed, Report& report) {
  // Unit changes are made whole once begun, whatever the caller's context.
  sys::Services services(host_.runner);
  // A changed unit the service manager has not read is not in effect.
  if (sys::Status read = unitChanged ? services.DaemonReload(ctx) : sys::Ok(); !read) {
    report.Reason = "daemon-reload failed";
    return sys::Error::Wrap("telemetry: daemon-reload", std::move(read).error());
  }
  // Enabled for the next boot but not started here; reload-or-restart below also starts a unit
  // that is not running.
  if (sys::Status enabled = ledger::Ledger(host_).EnableUnit(ctx, UnitName, sys::Now::kNo); !enabled) {
    report.Reason = "enable failed";
    return sys::Error::Wrap("telemetry: enabling fenlo-alloy", std::move(enabled).error());
  }
  sys::Status reloaded = sys::Ok();
  // A change made in this pass needs a reload of its own, even if the owed one has just succeeded.
  // The owed result is then dropped, since the new attempt covers it.
  if (configChanged || unitChanged) {
    reloaded = reloadNow(ctx);
  } else if (owed) {
    reloaded = std::move(*owed);
  } else {
    report.Reason = "in sync";
    return sys::Ok();
  }
  // Set before the outcome is looked at, so a failed reload still reports Changed without
  // Reloaded.
  report.Changed = true;
  if (!reloaded) {
    report.Reason = "written; reload failed";
    return sys::Error::Wrap("telemetry: reloading alloy", std::move(reloaded).error());
  }
  report.Reloaded = true;
  report.Reason = "config updated";
  return sys::Ok();
}

std::optional<sys::Status> Reconciler::reloadIfOwed(const sys::Context& ctx) {
  // Either record is enough: the flag covers this process, the marker an earlier one. The flag is
  // then set so that both agree until reloadNow succeeds.
  if (!reloadOwed_ && !host_.files.Exists(fleet::CollectorReloadOwedPath)) return std::nullopt;
  reloadOwed_ = true;
  // The unit file may have been replaced without the service manager reading it.
  (void)sys::Services(host_.runner).DaemonReload(ctx);
  return reloadNow(ctx);
}

sys::Status Reconciler::oweReload() {
  reloadOwed_ = true;
  return host_.files.AtomicReplace(fleet::CollectorReloadOwedPath, "fenlo-alloy is to be reloaded\n",
                                   {.mode = 0644, .parents = sys::Parents::kCreate});
}

sys::Status Reconciler::reloadNow(const sys::Context& ctx) {
  sys::Status reloaded = sys::Services(host_.runner).ReloadOrRestart(ctx, UnitName);
  // Leaves flag and marker as they are, so a later pass tries again.
  if (!reloaded) return reloaded;
  reloadOwed_ = false;
  (void)host_.files.Remove(fleet::CollectorReloadOwedPath);  // a marker left behind costs one more reload
  return reloaded;
}

}  // namespace fenlo::telemetry

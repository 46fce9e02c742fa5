#include "internal/telemetry/reconcile.h"

#include "internal/sys/path.h"
#include "internal/telemetry/render.h"

namespace fenlo::telemetry {

sys::Status Reconciler::runCommand(const std::string& program, std::vector<std::string> args) {
  return runner_.Run(sys::Context::Background(), sys::Command{program, std::move(args)}, sys::Capture::kNone).status;
}

bool Reconciler::dockerSocketPresent() { return files_.Exists(DockerSocketPath); }

sys::Status Reconciler::atomicWrite(const std::string& path, const std::string& content, mode_t mode) {
  TRY(files_.MkdirAll(sys::Dir(path)));
  return files_.AtomicReplace(path, content, mode);
}

sys::Status Reconciler::ReconcileOnce(const sys::Context&, Report& report) {
  report = Report{};
  report.Level = Level.empty() ? "full" : Level;
  report.ConfigPath = ConfigPath.empty() ? DefaultConfigPath : ConfigPath;

  if (report.Level == "off") {
    if (SkipSystemd) {
      report.Reason = "off";
      return sys::Ok();
    }
    (void)runCommand("systemctl", {"disable", "--now", UnitName});
    report.Reason = "telemetry off — alloy disabled";
    return sys::Ok();
  }

  const bool containerLogs = dockerSocketPresent() && report.Level == "full";
  sys::Result<std::string> rendered =
      RenderAlloyConfig(Identity, report.Level, PromRemoteWriteURL, LokiPushURL, JournalMaxAge, containerLogs);
  if (!rendered) {
    report.Reason = "render failed";
    return sys::Error::Wrap("telemetry", std::move(rendered).error());
  }

  bool unitChanged = false;
  if (!SkipSystemd) {
    if (sys::Status installed = installPackage(); !installed) {
      report.Reason = "alloy install failed";
      return sys::Error::Wrap("telemetry: installing alloy", std::move(installed).error());
    }
    const alloyLayout layout = alloyLayoutFor(detectDistroID());
    sys::Result<bool> unit = ensureUnit(layout.binPath, report.ConfigPath);
    if (!unit) {
      report.Reason = "unit write failed";
      return std::move(unit).error();
    }
    unitChanged = *unit;
  }

  const bool configChanged = files_.ReadFile(report.ConfigPath).value_or("") != *rendered;
  if (configChanged) {
    if (sys::Status written = atomicWrite(report.ConfigPath, *rendered, 0644); !written) {
      report.Reason = "write failed";
      return sys::Error::Wrap("telemetry: writing config", std::move(written).error());
    }
  }

  if (SkipSystemd) {
    report.Changed = configChanged;
    report.Reason = configChanged ? "config updated" : "in sync";
    return sys::Ok();
  }
  if (unitChanged) (void)runCommand("systemctl", {"daemon-reload"});
  (void)runCommand("systemctl", {"enable", UnitName});
  if (!configChanged && !unitChanged && !reloadOwed_) {
    report.Reason = "in sync";
    return sys::Ok();
  }
  report.Changed = true;
  if (sys::Status reloaded = runCommand("systemctl", {"reload-or-restart", UnitName}); !reloaded) {
    reloadOwed_ = true;
    report.Reason = "written; reload failed";
    return sys::Error::Wrap("telemetry: reloading alloy", std::move(reloaded).error());
  }
  reloadOwed_ = false;
  report.Reloaded = true;
  report.Reason = "config updated";
  return sys::Ok();
}

}  // namespace fenlo::telemetry

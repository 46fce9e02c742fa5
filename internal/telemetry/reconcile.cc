#include "internal/telemetry/reconcile.h"

#include "internal/telemetry/render.h"

namespace fenlo::telemetry {

Reconciler::Reconciler(const sys::Host& host, repo::KeyFetcher fetchKey) : host_(host), fetchKey_(std::move(fetchKey)) {
  if (!fetchKey_) {
    fetchKey_ = [](const sys::Context&, const std::string& url) -> sys::Result<std::string> {
      return sys::Error("no key download here: " + url);
    };
  }
}

bool Reconciler::dockerSocketPresent() { return host_.files.Exists(DockerSocketPath); }

sys::Status Reconciler::ReconcileOnce(const sys::Context& ctx, Report& report) {
  report = Report{};
  report.Level = Level.empty() ? "full" : Level;
  report.ConfigPath = ConfigPath.empty() ? DefaultConfigPath : ConfigPath;
  if (report.Level == "off") return turnOff(ctx, report);

  const bool containerLogs = dockerSocketPresent() && report.Level == "full";
  sys::Result<std::string> rendered =
      RenderAlloyConfig(Identity, report.Level, PromRemoteWriteURL, LokiPushURL, JournalMaxAge, containerLogs);
  if (!rendered) {
    report.Reason = "render failed";
    return sys::Error::Wrap("telemetry", std::move(rendered).error());
  }

  bool unitChanged = false;
  if (!SkipSystemd) unitChanged = TRY(installAndEnsureUnit(ctx, report));

  const bool configChanged = host_.files.ReadFile(report.ConfigPath).value_or("") != *rendered;
  if (configChanged) {
    sys::Status written =
        host_.files.AtomicReplace(report.ConfigPath, *rendered, {.mode = 0644, .parents = sys::Parents::kCreate});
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
  return reload(ctx, configChanged, unitChanged, report);
}

sys::Status Reconciler::turnOff(const sys::Context& ctx, Report& report) {
  if (SkipSystemd) {
    report.Reason = "off";
    return sys::Ok();
  }
  (void)host_.runner.RunQuiet(ctx.WithoutCancel(), "systemctl", {"disable", "--now", UnitName});
  report.Reason = "telemetry off — alloy disabled";
  return sys::Ok();
}

sys::Result<bool> Reconciler::installAndEnsureUnit(const sys::Context& ctx, Report& report) {
  const sys::OSRelease release = sys::ReadOSRelease(host_.files).value_or(sys::OSRelease{});
  const alloyLayout layout = alloyLayoutFor(sys::FamilyOf(release));
  if (sys::Status installed = installPackage(ctx, release, layout); !installed) {
    report.Reason = "alloy install failed";
    return sys::Error::Wrap("telemetry: installing alloy", std::move(installed).error());
  }
  sys::Result<bool> unit = ensureUnit(layout.binPath, report.ConfigPath);
  if (!unit) report.Reason = "unit write failed";
  return unit;
}

sys::Status Reconciler::reload(const sys::Context& ctx, bool configChanged, bool unitChanged, Report& report) {
  // Unit changes are made whole once begun, whatever the caller's context.
  const sys::Context mustFinish = ctx.WithoutCancel();
  if (unitChanged) (void)host_.runner.RunQuiet(mustFinish, "systemctl", {"daemon-reload"});
  (void)host_.runner.RunQuiet(mustFinish, "systemctl", {"enable", UnitName});
  if (!configChanged && !unitChanged && !reloadOwed_) {
    report.Reason = "in sync";
    return sys::Ok();
  }
  report.Changed = true;
  if (sys::Status reloaded = host_.runner.RunQuiet(mustFinish, "systemctl", {"reload-or-restart", UnitName}); !reloaded) {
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

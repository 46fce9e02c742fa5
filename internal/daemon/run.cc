#include "internal/daemon/run.h"

#include <fmt/format.h>

#include "internal/daemon/duration.h"

namespace fenlo::daemon {
namespace {

// Rotation stage: one pass, a record per certificate. The pass's error is
// returned for the caller to log, since the caller knows which cycle it was.
sys::Status rotationStage(const sys::Context& ctx, Rotator& rotator, Logger& log) {
  RotationReport report;
  sys::Status err = rotator.RotateOnce(ctx, report);
  for (const CertStatus& c : report.Checked) {
    if (c.Rotated) {
      log.Info("rotated cert", {{"kind", c.Kind}, {"path", c.Path}, {"not_after", c.NotAfter}});
    } else {
      log.Info("cert status", {{"kind", c.Kind}, {"path", c.Path}, {"reason", c.Reason}, {"not_after", c.NotAfter}});
    }
  }
  return err;
}

}  // namespace

std::string cycleStatus(const sys::Status& rotation, sys::TimePoint at) {
  return fmt::format("last cycle {}: {}", Field::LogTimeText(at),
                     rotation ? "certificates checked" : "rotation failed, see the log");
}

std::chrono::nanoseconds renewWindow(const config::Config& cfg) {
  if (cfg.Rotation.RenewBefore.empty()) return DefaultRenewWindow;
  return ParseDuration(cfg.Rotation.RenewBefore).value_or(DefaultRenewWindow);
}

sys::Status runOnce(const sys::Context& ctx, Rotator& rotator, const Stages& stages, Logger& log) {
  log.Info("running rotation check");
  sys::Status err = rotationStage(ctx, rotator, log);
  for (const Stage* stage : {&stages.trust, &stages.repository, &stages.telemetry}) {
    if (*stage) (*stage)(ctx);
  }
  return err;
}

sys::Status runWith(const sys::Context& ctx, const config::Config& cfg, std::chrono::nanoseconds period,
                    const runDeps& deps) {
  sys::Result<std::shared_ptr<machineClient>> client = deps.newProvisioner(cfg);
  if (!client) return sys::Error::Wrap("daemon: loading client cert", std::move(client).error());
  Rotator rotator;
  rotator.Cfg = &cfg;
  rotator.Provisioner = *client;
  rotator.RenewWindow = renewWindow(cfg);
  rotator.Now = &deps.host.clock;
  rotator.Files = &deps.host.files;

  // Built once, telemetry first so its warnings come before anything else.
  Stages stages;
  sys::Host& host = deps.host;
  if (std::unique_ptr<telemetry::Reconciler> telemetry = buildTelemetryReconciler(cfg, deps.log, host)) {
    stages.telemetry = telemetryStage(std::move(telemetry), deps.log);
  }
  if (std::unique_ptr<trust::Reconciler> trust = buildTrustReconciler(cfg, *client, host)) {
    stages.trust = trustStage(std::move(trust), deps.log);
  }
  stages.repository = repoStage(
      [&host](const sys::Context& c, repo::Report& report) {
        return repo::Configurer(host.runner, host.files).Configure(c, report);
      },
      deps.log);

  sys::Ticker ticker(period.count() > 0 ? period : DefaultPeriod, deps.host.clock);
  deps.notify.Ready();  // service manager: start-up is done
  sys::Status first = runOnce(ctx, rotator, stages, deps.log);
  if (!first) deps.log.Error("startup rotation failed", {{"err", first.error()}});
  deps.notify.Status(cycleStatus(first, deps.host.clock.Now()));  // service manager
  while (ticker.Wait(ctx)) {
    sys::Status err = runOnce(ctx, rotator, stages, deps.log);
    if (!err) deps.log.Error("rotation failed", {{"err", err.error()}});
    deps.notify.Status(cycleStatus(err, deps.host.clock.Now()));  // service manager
  }
  deps.notify.Stopping();  // service manager
  deps.log.Info("daemon shutting down");
  return ctx.Err();
}

sys::Status Run(const sys::Context& ctx, const config::Config& cfg, std::chrono::nanoseconds period,
               sys::Host& host) {
  Logger log = Logger::Stderr();
  const auto newMachineClient = [&host](const config::Config& c) { return NewMachineClient(host.files, c); };
  return runWith(ctx, cfg, period, runDeps{log, newMachineClient, host, sys::Notifier::FromEnvironment()});
}

}  // namespace fenlo::daemon

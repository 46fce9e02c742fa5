#include "internal/daemon/run_cycle.h"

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

// The stages after rotation; the names of those that failed, in order.
std::vector<std::string> runStages(const sys::Context& ctx, const Stages& stages) {
  const std::pair<const char*, const Stage*> named[] = {
      {"trust", &stages.trust}, {"repository", &stages.repository}, {"telemetry", &stages.telemetry}};
  std::vector<std::string> failed;
  for (const auto& [name, stage] : named) {
    if (*stage && !(*stage)(ctx)) failed.emplace_back(name);
  }
  return failed;
}

// "rotation" first when it failed, then the stages that did.
std::vector<std::string> failedParts(const sys::Status& rotation, std::vector<std::string> stages) {
  if (!rotation) stages.insert(stages.begin(), "rotation");
  return stages;
}

// Stands in for the provisioning client when the key pair on disk does not
// load (removed or broken since start-up): every call fails with that error,
// so the stages that need the server say why and the others still run.
class unavailableClient final : public machineClient {
 public:
  explicit unavailableClient(sys::Error why) : why_(std::move(why)) {}
  sys::Result<std::string> FetchWebRootCA(const sys::Context&) override { return why_; }
  sys::Result<provision::SignTLSResponse> SignTLSClient(const sys::Context&,
                                                        const provision::SignTLSClientRequest&) override {
    return why_;
  }
  sys::Result<provision::SignTLSResponse> SignTLSServer(const sys::Context&,
                                                        const provision::SignTLSServerRequest&) override {
    return why_;
  }

 private:
  sys::Error why_;
};

}  // namespace

std::chrono::nanoseconds renewWindow(const config::Config& cfg) {
  if (cfg.Rotation.RenewBefore.empty()) return DefaultRenewWindow;
  return ParseDuration(cfg.Rotation.RenewBefore).value_or(DefaultRenewWindow);
}

cycleOutcome runOnce(const sys::Context& ctx, Rotator& rotator, const Stages& stages, Logger& log) {
  log.Info("running rotation check");
  sys::Status err = rotationStage(ctx, rotator, log);
  std::vector<std::string> failed = failedParts(err, runStages(ctx, stages));
  return {std::move(err), std::move(failed)};
}

sys::Result<cycleResult> runCycle(const sys::Context& ctx, const cycleRequest& req, const cycleDeps& deps) {
  const std::unique_ptr<config::Config> cfg = TRY(config::Parse(req.config, deps.host.env));
  sys::Result<std::shared_ptr<machineClient>> client = deps.newProvisioner(*cfg);
  if (req.kind == cycleRequest::Kind::kCheck) return cycleResult{client ? "" : client.error().text(), req.reloadOwed, {}};
  std::optional<sys::Error> noClient;
  if (!client) noClient = sys::Error::Wrap("daemon: loading client cert", client.error());
  const std::shared_ptr<machineClient> provisioner =
      client ? *client : std::make_shared<unavailableClient>(*noClient);

  sys::Host& host = deps.host;
  Stages stages;
  std::shared_ptr<telemetry::Reconciler> telemetry;
  if (req.telemetry) {
    telemetry = newTelemetryReconciler(*cfg, req.identity, host, [](const sys::Context& c, const std::string& url) {
      return repo::fetchKeyFromURL(c, url);
    });
    if (req.reloadOwed) telemetry->OweReload();
    stages.telemetry = telemetryStage(telemetry, deps.log);
  }
  if (std::unique_ptr<trust::Reconciler> trust = buildTrustReconciler(*cfg, provisioner, host)) {
    stages.trust = trustStage(std::move(trust), deps.log);
  }
  stages.repository = repoStage(
      [&host](const sys::Context& c, repo::Report& report) {
        return repo::Configurer(host).Configure(c, report);
      },
      deps.log);

  cycleOutcome outcome;
  if (noClient) {
    // Nothing to rotate with; the cycle's error says why.
    deps.log.Info("running rotation check");
    outcome.rotation = *noClient;
    outcome.failed = failedParts(outcome.rotation, runStages(ctx, stages));
  } else {
    Rotator rotator;
    rotator.Cfg = cfg.get();
    rotator.Provisioner = provisioner;
    rotator.RenewWindow = renewWindow(*cfg);
    rotator.Now = &host.clock;
    rotator.Files = &host.files;
    outcome = runOnce(ctx, rotator, stages, deps.log);
  }
  if (!outcome.rotation) {
    const bool first = req.kind == cycleRequest::Kind::kFirst;
    deps.log.Error(first ? "startup rotation failed" : "rotation failed", {{"err", outcome.rotation.error()}});
  }
  return cycleResult{"", telemetry ? telemetry->ReloadOwed() : req.reloadOwed, std::move(outcome.failed)};
}

sys::Result<std::string> RunCycleWorker(const sys::Context& ctx, std::string_view request, sys::Host& host) {
  const cycleRequest req = TRY(decodeRequest(request));
  Logger log = Logger::Stderr(host.env, host.clock);
  const auto newMachineClient = [&host](const config::Config& c) { return NewMachineClient(host.files, c); };
  const cycleResult result = TRY(runCycle(ctx, req, cycleDeps{log, newMachineClient, host}));
  return encodeResult(result);
}

}  // namespace fenlo::daemon

#include "internal/daemon/run_cycle.h"

#include "internal/adopt/adopt.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/daemon/duration.h"
#include "internal/sys/timetext.h"

namespace fenlo::daemon {
namespace {

// A log record per certificate that rotation checked. The pass's error is
// for the caller to log, since the caller knows which cycle it was.
void logRotation(const RotationReport& report, Logger& log) {
  for (const CertStatus& c : report.Checked) {
    if (c.Outcome == RotationOutcome::kRotated) {
      log.Info("rotated cert", {{"kind", c.Kind}, {"path", c.Path}, {"not_after", c.NotAfter}});
    } else {
      log.Info("cert status", {{"kind", c.Kind}, {"path", c.Path}, {"reason", c.Reason}, {"not_after", c.NotAfter}});
    }
  }
}

// The stages after rotation, in order, after rotation's record.
std::vector<StageRecord> runStages(const sys::Context& ctx, const Stages& stages, StageRecord rotation) {
  const std::pair<const char*, const Stage*> named[] = {
      {"trust", &stages.trust}, {"repository", &stages.repository}, {"telemetry", &stages.telemetry}};
  std::vector<StageRecord> records{std::move(rotation)};
  for (const auto& [name, stage] : named) {
    records.push_back(*stage ? (*stage)(ctx) : StageRecord{name, StageOutcome::kSkipped, "not built", {}});
  }
  return records;
}

// The record is the doctor's view of the cycle, not part of it: a failure
// to write it is logged and changes nothing else.
void writeRecord(const cycleDeps& deps, const CycleRecord& record) {
  if (sys::Status written = WriteCycleRecord(deps.host.files, deps.lastCyclePath, record); !written) {
    deps.log.Error("last cycle record failed", {{"err", written.error()}});
  }
}

// A worker that did not finish, added to the record beside the last
// finished cycle's stages; a record that cannot be read is replaced, since
// the attempt is what is known now.
void recordAttempt(const cycleRequest& req, const cycleDeps& deps) {
  sys::Result<CycleRecord> record = ReadCycleRecord(deps.host.files, deps.lastCyclePath);
  if (!record && !record.error().Is(sys::ErrNotExist)) {
    deps.log.Error("last cycle record failed", {{"err", record.error()}});
  }
  CycleRecord updated = record ? std::move(*record) : CycleRecord{};
  updated.failedAttempt = req.failedAttempt;
  updated.nextDue = req.nextDue;
  writeRecord(deps, updated);
}

// Start-up, for the supervisor: the configuration with its period and cycle
// limit, then the key pair, each failure said and nothing after it run; then
// the telemetry stage's settings, whose warnings come before anything else.
cycleResult checkStart(const cycleRequest& req, const cycleDeps& deps) {
  cycleResult res;
  res.reloadOwed = req.reloadOwed;
  sys::Result<std::unique_ptr<config::Config>> cfg = config::Parse(req.config, deps.host.env);
  sys::Result<std::chrono::nanoseconds> period = cfg ? CyclePeriod(**cfg) : sys::Result<std::chrono::nanoseconds>(cfg.error());
  sys::Result<std::chrono::nanoseconds> limit = period ? CycleLimit(**cfg) : period;
  if (!limit) {
    res.configError = limit.error().text();
    return res;
  }
  res.period = *period;
  res.cycleLimit = *limit;
  if (sys::Result<std::shared_ptr<MachineClient>> client = deps.newProvisioner(**cfg); !client) {
    res.startError = client.error().text();
    return res;
  }
  if (std::unique_ptr<telemetry::Reconciler> t = buildTelemetryReconciler(**cfg, deps.log, deps.host)) {
    res.telemetry = true;
    res.identity = t->Identity;
  }
  return res;
}

// Stands in for the provisioning client when the key pair on disk does not
// load (removed or broken since start-up): every call fails with that error,
// so the stages that need the server say why and the others still run.
class unavailableClient final : public MachineClient {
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

std::chrono::nanoseconds ConfiguredRenewWindow(const config::Config& cfg) {
  if (cfg.Rotation.RenewBefore.empty()) return DefaultRenewWindow;
  return ParseDuration(cfg.Rotation.RenewBefore).value_or(DefaultRenewWindow);
}

StageRecord rotationRecord(const RotationReport& report, const sys::Status& err) {
  std::vector<std::string> reasons;
  std::vector<CertEnd> ends;
  bool rotated = false;
  for (const CertStatus& c : report.Checked) {
    rotated = rotated || c.Outcome == RotationOutcome::kRotated;
    reasons.push_back(c.Kind + ": " + c.Reason);
    ends.push_back(CertEnd{c.Kind, c.NotAfter ? sys::FormatRFC3339(*c.NotAfter) : ""});
  }
  StageRecord record = stageRecord("rotation", err, rotated, fmt::format("{}", fmt::join(reasons, "; ")));
  record.certs = std::move(ends);
  return record;
}

std::vector<std::string> failedStages(const std::vector<StageRecord>& stages) {
  std::vector<std::string> failed;
  for (const StageRecord& s : stages) {
    if (s.outcome == StageOutcome::kFailed) failed.push_back(s.name);
  }
  return failed;
}

cycleOutcome runOnce(const sys::Context& ctx, const Rotator& rotator, const Stages& stages, Logger& log) {
  log.Info("running rotation check");
  RotationReport report;
  sys::Status err = rotator.RotateOnce(ctx, report);
  logRotation(report, log);
  StageRecord rotation = rotationRecord(report, err);
  return {std::move(err), runStages(ctx, stages, std::move(rotation))};
}

sys::Result<cycleResult> runCycle(const sys::Context& ctx, const cycleRequest& req, const cycleDeps& deps) {
  if (req.kind == cycleRequest::Kind::kAttempt) {
    recordAttempt(req, deps);
    cycleResult res;
    res.reloadOwed = req.reloadOwed;
    return res;
  }
  if (req.kind == cycleRequest::Kind::kCheck) return checkStart(req, deps);
  const std::unique_ptr<config::Config> cfg = TRY(config::Parse(req.config, deps.host.env));
  const sys::TimePoint started = deps.host.clock.Now();
  sys::Result<std::shared_ptr<MachineClient>> client = deps.newProvisioner(*cfg);
  std::optional<sys::Error> noClient;
  if (!client) noClient = sys::Error::Wrap("daemon: loading client cert", client.error());
  const std::shared_ptr<MachineClient> provisioner =
      client ? *client : std::make_shared<unavailableClient>(*noClient);

  sys::Host& host = deps.host;
  // A machine enrolled before the ledger: what the agent can prove it wrote
  // is recorded before any stage changes something.
  if (sys::Status adopted = adopt::EarlierEnrolment(ctx, host, *cfg); !adopted) {
    deps.log.Error("adopting the earlier enrolment failed", {{"err", adopted.error()}});
  }
  Stages stages;
  std::shared_ptr<telemetry::Reconciler> telemetry;
  if (req.telemetry) {
    telemetry = newTelemetryReconciler(*cfg, req.identity, host, [](const sys::Context& c, const std::string& url) {
      return repo::fetchKeyFromURL(c, url);
    });
    if (req.reloadOwed) telemetry->OweReload();
    stages.telemetry = telemetryStage(telemetry, deps.log);
  } else {
    stages.telemetry = skippedStage("telemetry", telemetryNotBuiltReason(*cfg));
  }
  if (std::unique_ptr<trust::Reconciler> trust = buildTrustReconciler(*cfg, provisioner, host)) {
    stages.trust = trustStage(std::move(trust), deps.log);
  } else {
    stages.trust = skippedStage("trust", "trust disabled");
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
    outcome.stages = runStages(ctx, stages, stageRecord("rotation", outcome.rotation, false, ""));
  } else {
    RotatorOptions options;
    options.RenewWindow = ConfiguredRenewWindow(*cfg);
    const Rotator rotator(*cfg, provisioner, host.clock, host.files, std::move(options));
    outcome = runOnce(ctx, rotator, stages, deps.log);
  }
  if (!outcome.rotation) {
    const bool first = req.kind == cycleRequest::Kind::kFirst;
    deps.log.Error(first ? "startup rotation failed" : "rotation failed", {{"err", outcome.rotation.error()}});
  }
  // Stopped, the supervisor plans no next cycle, and the record says none.
  const std::optional<sys::TimePoint> next = ctx.Done() ? std::nullopt : req.nextDue;
  writeRecord(deps, CycleRecord{started, host.clock.Now(), outcome.stages, next, std::nullopt});
  cycleResult res;
  res.reloadOwed = telemetry ? telemetry->ReloadOwed() : req.reloadOwed;
  res.failed = failedStages(outcome.stages);
  return res;
}

sys::Result<std::string> RunCycleWorker(const sys::Context& ctx, std::string_view request, sys::Host& host) {
  const cycleRequest req = TRY(decodeRequest(request));
  Logger log = Logger::Stderr(host.env, host.clock);
  const auto newMachineClient = [&host](const config::Config& c) { return NewMachineClient(host.files, c); };
  const cycleResult result = TRY(runCycle(ctx, req, cycleDeps{log, newMachineClient, host}));
  return encodeResult(result);
}

}  // namespace fenlo::daemon

#include "internal/daemon/run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/daemon/lastcycle.h"
#include "internal/daemon/duration.h"
#include "internal/daemon/run_handover.h"
#include "internal/daemon/stages.h"
#include "internal/sys/ticker.h"

namespace fenlo::daemon {
namespace {

// What one worker came back with: the parts that failed, for the service
// manager's status line, and the attempt itself when it did not finish.
struct supervised {
  std::vector<std::string> failed;
  std::optional<FailedAttempt> attempt;
};

// One cycle in a worker. A worker that crashed or was stopped is logged and
// the next tick starts a fresh one.
supervised superviseCycle(const sys::Context& ctx, cycleRequest& req, const runDeps& deps) {
  const sys::TimePoint started = deps.host.clock.Now();
  const sys::ProcessOutput out = deps.runWorker(ctx, encodeRequest(req));
  sys::Result<cycleResult> result = out.status ? decodeResult(out.output) : sys::Result<cycleResult>(out.status.error());
  if (!result) {
    deps.log.Error("cycle worker failed", {{"err", result.error()}});
    // It may have rewritten the collector's configuration without
    // reloading it; one reload too many is harmless, one too few is not.
    if (req.telemetry) req.reloadOwed = true;
    return {{"cycle worker"}, FailedAttempt{started, deps.host.clock.Now(), result.error().text()}};
  }
  req.reloadOwed = result->reloadOwed;
  return {std::move(result->failed), std::nullopt};
}

// What only the supervisor knows, added to the record the worker left in
// one read and one write: a worker that did not finish, as a failed attempt
// (so the last finished cycle's stages do not stand for the machine's state
// now), and when the next cycle is due.
void updateRecord(const runDeps& deps, const std::optional<FailedAttempt>& attempt,
                  std::optional<sys::TimePoint> next) {
  if (!attempt && !next) return;
  sys::Result<CycleRecord> record = ReadCycleRecord(deps.host.files, deps.lastCyclePath);
  if (!record && !attempt) {
    if (!record.error().Is(sys::ErrNotExist)) deps.log.Error("last cycle record failed", {{"err", record.error()}});
    return;
  }
  // A record that cannot be read is replaced: the attempt is what is known now.
  CycleRecord updated = record ? std::move(*record) : CycleRecord{};
  if (attempt) updated.failedAttempt = attempt;
  if (next) updated.nextDue = next;
  if (sys::Status written = WriteCycleRecord(deps.host.files, deps.lastCyclePath, updated); !written) {
    deps.log.Error("last cycle record failed", {{"err", written.error()}});
  }
}

}  // namespace

sys::Result<std::chrono::nanoseconds> CyclePeriod(const config::Config& cfg) {
  const std::string& text = cfg.Daemon.Period;
  if (text.empty()) return DefaultPeriod;
  const std::optional<std::chrono::nanoseconds> parsed = ParseDuration(text);
  if (!parsed || parsed->count() <= 0) return sys::Error("daemon.period: not a positive duration: " + text);
  return *parsed;
}

std::string cycleStatus(const std::vector<std::string>& failed, sys::TimePoint at) {
  const std::string when = Field::LogTimeText(std::chrono::floor<std::chrono::seconds>(at));
  if (failed.empty()) return fmt::format("last cycle {}: all stages succeeded", when);
  return fmt::format("last cycle {}: {} failed, see the log", when, fmt::join(failed, ", "));
}

sys::Status runWith(const sys::Context& ctx, const config::Config& cfg, const std::string& configBytes,
                    std::chrono::nanoseconds period, const runDeps& deps) {
  cycleRequest req;
  req.config = configBytes;
  // The key pair is parsed only where TLS is loaded: a worker checks it
  // before anything is logged, as loading it at start always did.
  req.kind = cycleRequest::Kind::kCheck;
  const sys::ProcessOutput checked = deps.runWorker(ctx, encodeRequest(req));
  if (!checked.status) return sys::Error::Wrap("daemon: cycle worker", checked.status.error());
  const cycleResult check = TRY(decodeResult(checked.output));
  if (!check.startError.empty()) {
    return sys::Error::Wrap("daemon: loading client cert", sys::Error(check.startError));
  }

  // Built once, telemetry first so its warnings come before anything else;
  // the workers get what it was built from.
  if (std::unique_ptr<telemetry::Reconciler> t = buildTelemetryReconciler(cfg, deps.log, deps.host)) {
    req.telemetry = true;
    req.identity = t->Identity;
  }

  sys::Ticker ticker(period.count() > 0 ? period : DefaultPeriod, deps.host.clock);
  deps.notify.Ready();  // service manager: start-up is done
  req.kind = cycleRequest::Kind::kFirst;
  for (bool tick = true; tick; tick = ticker.Wait(ctx)) {
    const supervised cycle = superviseCycle(ctx, req, deps);
    req.kind = cycleRequest::Kind::kNext;
    // After a stop no next cycle is planned, and the record says none.
    updateRecord(deps, cycle.attempt, ctx.Done() ? std::nullopt : std::optional(ticker.Next()));
    deps.notify.Status(cycleStatus(cycle.failed, deps.host.clock.Now()));  // service manager
  }
  deps.notify.Stopping();  // service manager
  deps.log.Info("daemon shutting down");
  return ctx.Err();
}

sys::Status Run(const sys::Context& ctx, const config::Config& cfg, std::chrono::nanoseconds period,
                sys::Host& host, const Supervision& supervision) {
  Logger log = Logger::Stderr(host.env, host.clock);
  const auto runWorker = [&supervision](const sys::Context& c, const std::string& request) {
    return sys::RunWorker(c, sys::Command{supervision.workerPath, {}}, request, supervision.worker);
  };
  return runWith(ctx, cfg, supervision.configBytes, period,
                 runDeps{log, host, runWorker, sys::Notifier::FromEnvironment(host.env)});
}

}  // namespace fenlo::daemon

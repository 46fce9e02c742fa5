#include "internal/daemon/run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// A worker that did not finish is recorded by a fresh one: the record's
// code lives only in the worker. After a stop the attempt is still worth
// its record, so that worker gets a short time of its own.
void recordAttempt(const sys::Context& ctx, const cycleRequest& req, const FailedAttempt& attempt,
                   std::optional<sys::TimePoint> next, const runDeps& deps) {
  cycleRequest recording = req;
  recording.kind = cycleRequest::Kind::kAttempt;
  recording.failedAttempt = attempt;
  recording.nextDue = next;
  const sys::Context recordCtx = ctx.Done() ? sys::Context::Background().WithTimeout(kRecordLimit) : ctx;
  const sys::ProcessOutput out = deps.runWorker(recordCtx, encodeRequest(recording));
  if (!out.status) deps.log.Error("last cycle record failed", {{"err", out.status.error()}});
}

}  // namespace

namespace {

sys::Result<std::chrono::nanoseconds> positiveDuration(const char* key, const std::string& text,
                                                       std::chrono::nanoseconds unset) {
  if (text.empty()) return unset;
  const std::optional<std::chrono::nanoseconds> parsed = ParseDuration(text);
  if (!parsed || parsed->count() <= 0) return sys::Error(std::string(key) + ": not a positive duration: " + text);
  return *parsed;
}

}  // namespace

sys::Result<std::chrono::nanoseconds> CyclePeriod(const config::Config& cfg) {
  return positiveDuration("daemon.period", cfg.Daemon.Period, DefaultPeriod);
}

sys::Result<std::chrono::nanoseconds> CycleLimit(const config::Config& cfg) {
  return positiveDuration("daemon.cycle_limit", cfg.Daemon.CycleLimit, DefaultCycleLimit);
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
    // The tick after this cycle; a cycle that overruns it is followed at once.
    req.nextDue = ticker.Next();
    const supervised cycle = superviseCycle(ctx, req, deps);
    req.kind = cycleRequest::Kind::kNext;
    // After a stop no next cycle is planned, and the record says none.
    if (cycle.attempt) recordAttempt(ctx, req, *cycle.attempt, ctx.Done() ? std::nullopt : req.nextDue, deps);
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

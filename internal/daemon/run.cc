#include "internal/daemon/run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/daemon/run_handover.h"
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
supervised superviseCycle(const sys::Context& ctx, cycleRequest& req, std::chrono::nanoseconds limit,
                          const runDeps& deps) {
  const sys::TimePoint started = deps.host.clock.Now();
  const sys::ProcessOutput out = deps.runWorker(ctx, encodeRequest(req), limit);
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
  const sys::ProcessOutput out = deps.runWorker(recordCtx, encodeRequest(recording), kRecordLimit);
  if (!out.status) deps.log.Error("last cycle record failed", {{"err", out.status.error()}});
}

}  // namespace

std::string cycleStatus(const std::vector<std::string>& failed, sys::TimePoint at) {
  const std::string when = Field::LogTimeText(std::chrono::floor<std::chrono::seconds>(at));
  if (failed.empty()) return fmt::format("last cycle {}: all stages succeeded", when);
  return fmt::format("last cycle {}: {} failed, see the log", when, fmt::join(failed, ", "));
}

namespace {

// The first worker's answer to what start-up needs.
sys::Result<cycleResult> askStartUp(const sys::Context& ctx, cycleRequest& req, const runDeps& deps) {
  req.kind = cycleRequest::Kind::kCheck;
  const sys::ProcessOutput checked = deps.runWorker(ctx, encodeRequest(req), kCheckLimit);
  if (!checked.status) return sys::Error::Wrap("daemon: cycle worker", checked.status.error());
  cycleResult check = TRY(decodeResult(checked.output));
  if (!check.configError.empty()) return sys::Error(check.configError, ErrConfig);
  // The key pair is parsed only where TLS is loaded; nothing is logged
  // before it loaded.
  if (!check.startError.empty()) {
    return sys::Error::Wrap("daemon: loading client cert", sys::Error(check.startError));
  }
  if (check.period.count() <= 0 || check.cycleLimit.count() <= 0) {
    return sys::Error("daemon: cycle worker: start-up answer without period or cycle limit");
  }
  return check;
}

}  // namespace

sys::Status runWith(const sys::Context& ctx, const std::string& configBytes, const runDeps& deps) {
  cycleRequest req;
  req.config = configBytes;
  const cycleResult check = TRY(askStartUp(ctx, req, deps));
  // The telemetry stage as start-up settled it, for every worker.
  req.telemetry = check.telemetry;
  req.identity = check.identity;

  sys::Ticker ticker(check.period, deps.host.clock);
  deps.notify.Ready();  // service manager: start-up is done
  req.kind = cycleRequest::Kind::kFirst;
  for (bool tick = true; tick; tick = ticker.Wait(ctx)) {
    // The tick after this cycle; a cycle that overruns it is followed at once.
    req.nextDue = ticker.Next();
    const supervised cycle = superviseCycle(ctx, req, check.cycleLimit, deps);
    req.kind = cycleRequest::Kind::kNext;
    // After a stop no next cycle is planned, and the record says none.
    if (cycle.attempt) recordAttempt(ctx, req, *cycle.attempt, ctx.Done() ? std::nullopt : req.nextDue, deps);
    deps.notify.Status(cycleStatus(cycle.failed, deps.host.clock.Now()));  // service manager
  }
  deps.notify.Stopping();  // service manager
  deps.log.Info("daemon shutting down");
  return ctx.Err();
}

sys::Status Run(const sys::Context& ctx, sys::Host& host, const Supervision& supervision) {
  Logger log = Logger::Stderr(host.env, host.clock);
  const auto runWorker = [&supervision](const sys::Context& c, const std::string& request,
                                        std::chrono::nanoseconds limit) {
    sys::WorkerOptions options = supervision.worker;
    options.limit = limit;
    return sys::RunWorker(c, sys::Command{supervision.workerPath, {}}, request, options);
  };
  return runWith(ctx, supervision.configBytes,
                 runDeps{log, host, runWorker, sys::Notifier::FromEnvironment(host.env)});
}

}  // namespace fenlo::daemon

/*
 * Factories here turn a reconciler or a configure function into a closure that runs one pass, logs
 * it and folds the returned status and the filled report into a StageRecord. An error decides the
 * record before the report's flags are looked at. The trust and telemetry closures share ownership
 * of their reconciler, while the logger is captured by reference and must outlive the stages.
 */
#include "internal/daemon/stages.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace fenlo::daemon {
namespace {

// Both parts' reasons, each named, the empty ones left out.
std::string trustReason(const trust::Report& report) {
  // With "in sync" and "resolved ok" the result is "web CA: in sync; DNS: resolved ok"; with both
  // reasons empty it is an empty string.
  std::vector<std::string> parts;
  if (!report.WebCAReason.empty()) parts.push_back("web CA: " + report.WebCAReason);
  if (!report.DNSReason.empty()) parts.push_back("DNS: " + report.DNSReason);
  return fmt::format("{}", fmt::join(parts, "; "));
}

// A name that does not resolve is no error of the pass, but the stage has
// not reached its goal; a repair that was needed is worth a warning.
StageRecord trustRecord(const sys::Status& result, const trust::Report& report) {
  StageRecord record =
      stageRecord("trust", result, report.WebCAChanged || report.DNSResolverChanged, trustReason(report));
  // After an error stageRecord has already set failed with the error's text, and the DNS outcome
  // must not replace it.
  if (!result) return record;
  if (report.DNS == trust::DNSOutcome::kNotResolving) {
    record.outcome = StageOutcome::kFailed;
  } else if (report.DNS == trust::DNSOutcome::kRepaired) {
    // Replaces ok and changed alike, so a repair shows as degraded even when the web CA was
    // changed in the same pass.
    record.outcome = StageOutcome::kDegraded;
  }
  return record;
}

}  // namespace

StageRecord stageRecord(std::string name, const sys::Status& err, bool changed, std::string_view reason) {
  // The status tests false when it holds an error; changed and reason are then ignored.
  if (!err) return StageRecord{std::move(name), StageOutcome::kFailed, RecordText(err.error().text()), {}};
  return StageRecord{std::move(name), changed ? StageOutcome::kChanged : StageOutcome::kOk, RecordText(reason), {}};
}

Stage skippedStage(std::string name, std::string reason) {
  // The record is built once and copied out on each call; the context is not looked at.
  return [record = StageRecord{std::move(name), StageOutcome::kSkipped, std::move(reason), {}}](const sys::Context&) {
    return record;
  };
}

std::unique_ptr<trust::Reconciler> buildTrustReconciler(const config::Config& cfg,
                                                        const std::shared_ptr<trust::webRootFetcher>& client, sys::Host& host) {
  // trustStage calls through its reconciler without a null test, so the caller has to sort out
  // this null first.
  if (!cfg.TrustEnabledEffective()) return nullptr;
  return trust::New(cfg, client, host);
}

Stage trustStage(std::shared_ptr<const trust::Reconciler> reconciler, Logger& log) {
  return [reconciler = std::move(reconciler), &log](const sys::Context& ctx) -> StageRecord {
    trust::Report report;
    sys::Status result = reconciler->ReconcileOnce(ctx, report);
    if (!result) log.Error("trust reconcile failed", {{"err", result.error()}});
    // Each part's outcome, also when the other part failed.
    log.Info("trust", {{"web_ca_changed", report.WebCAChanged},
                       {"web_ca", report.WebCAReason},
                       {"dns_healthy", report.DNSHealthy},
                       {"dns_changed", report.DNSResolverChanged},
                       {"dns", report.DNSReason}});
    return trustRecord(result, report);
  };
}

Stage telemetryStage(std::shared_ptr<telemetry::Reconciler> reconciler, Logger& log) {
  return [reconciler = std::move(reconciler), &log](const sys::Context& ctx) -> StageRecord {
    telemetry::Report report;
    if (sys::Status err = reconciler->ReconcileOnce(ctx, report); !err) {
      log.Error("telemetry reconcile failed", {{"err", err.error()}});
      return stageRecord("telemetry", err, false, "");
    }
    log.Info("telemetry", {{"tier", config::LevelName(report.Level)},
                           {"config", report.ConfigPath},
                           {"changed", report.Changed},
                           {"reloaded", report.Reloaded},
                           {"reason", report.Reason}});
    // Tested ahead of the flags, so a pass at level off that sets Changed or Reloaded is still
    // recorded as skipped.
    if (report.Level == config::TelemetryLevel::kOff) return StageRecord{"telemetry", StageOutcome::kSkipped, report.Reason, {}};
    return stageRecord("telemetry", sys::Ok(), report.Changed || report.Reloaded, report.Reason);
  };
}

Stage repoStage(repoConfigure configure, Logger& log) {
  return [configure = std::move(configure), &log](const sys::Context& ctx) -> StageRecord {
    repo::Report report;
    if (sys::Status err = configure(ctx, report); !err) {
      log.Error("repo configure failed", {{"err", err.error()}});
      return stageRecord("repository", err, false, "");
    }
    if (report.Skipped) return StageRecord{"repository", StageOutcome::kSkipped, report.Reason, {}};
    // Logged ahead of the UpdateFailed test, so a failed update still leaves a line with what was
    // changed.
    log.Info("repo", {{"block_changed", report.BlockChanged},
                      {"source_added", report.SourceAdded},
                      {"key_imported", report.KeyImported},
                      {"reason", report.Reason}});
    // No error of the call, but the package lists are not what they should be.
    if (report.UpdateFailed) return StageRecord{"repository", StageOutcome::kFailed, RecordText(report.Reason), {}};
    return stageRecord("repository", sys::Ok(), report.BlockChanged || report.SourceAdded || report.KeyImported,
                       report.Reason);
  };
}

}  // namespace fenlo::daemon

#include "internal/daemon/stages.h"

namespace fenlo::daemon {

std::unique_ptr<trust::Reconciler> buildTrustReconciler(const config::Config& cfg,
                                                        const std::shared_ptr<trust::webRootFetcher>& client, sys::Host& host) {
  if (!cfg.TrustEnabledEffective()) return nullptr;
  return trust::New(cfg, client, host);
}

Stage trustStage(std::shared_ptr<const trust::Reconciler> reconciler, Logger& log) {
  return [reconciler = std::move(reconciler), &log](const sys::Context& ctx) -> sys::Status {
    trust::Report report;
    sys::Status result = reconciler->ReconcileOnce(ctx, report);
    if (!result) log.Error("trust reconcile failed", {{"err", result.error()}});
    // Each part's outcome, also when the other part failed.
    log.Info("trust", {{"web_ca_changed", report.WebCAChanged},
                       {"web_ca", report.WebCAReason},
                       {"dns_healthy", report.DNSHealthy},
                       {"dns_changed", report.DNSResolverChanged},
                       {"dns", report.DNSReason}});
    return result;
  };
}

Stage telemetryStage(std::shared_ptr<telemetry::Reconciler> reconciler, Logger& log) {
  return [reconciler = std::move(reconciler), &log](const sys::Context& ctx) -> sys::Status {
    telemetry::Report report;
    if (sys::Status err = reconciler->ReconcileOnce(ctx, report); !err) {
      log.Error("telemetry reconcile failed", {{"err", err.error()}});
      return err;
    }
    log.Info("telemetry", {{"tier", report.Level},
                           {"config", report.ConfigPath},
                           {"changed", report.Changed},
                           {"reloaded", report.Reloaded},
                           {"reason", report.Reason}});
    return sys::Ok();
  };
}

Stage repoStage(repoConfigure configure, Logger& log) {
  return [configure = std::move(configure), &log](const sys::Context& ctx) -> sys::Status {
    repo::Report report;
    if (sys::Status err = configure(ctx, report); !err) {
      log.Error("repo configure failed", {{"err", err.error()}});
      return err;
    }
    if (report.Skipped) return sys::Ok();
    log.Info("repo", {{"block_changed", report.BlockChanged},
                      {"source_added", report.SourceAdded},
                      {"key_imported", report.KeyImported},
                      {"reason", report.Reason}});
    return sys::Ok();
  };
}

}  // namespace fenlo::daemon

#pragma once
// The stages a cycle runs after certificate rotation, in this order: trust,
// repository, telemetry. Each is built once at start-up; one that was not
// built (switched off, or missing settings) is empty and skipped. A stage
// logs its own outcome and never changes the cycle's result.
#include <functional>

#include "internal/config/config.h"
#include "internal/daemon/log.h"
#include "internal/repo/repo.h"
#include "internal/sys/context.h"
#include "internal/telemetry/reconcile.h"
#include "internal/trust/reconcile.h"

namespace fenlo::daemon {

using Stage = std::function<void(const sys::Context& ctx)>;

struct Stages {
  Stage trust;
  Stage repository;
  Stage telemetry;
};

// The trust reconciler when TrustEnabledEffective, else none; the shared
// provisioning client serves the web root CA.
std::unique_ptr<trust::Reconciler> buildTrustReconciler(const config::Config& cfg,
                                                        std::shared_ptr<trust::webRootFetcher> client, sys::Host& host);

// One trust pass per call: the "trust" record, or "trust reconcile failed".
Stage trustStage(std::shared_ptr<const trust::Reconciler> reconciler, Logger& log);

// The telemetry reconciler for the effective level, labelled with the
// identity file's values (the host name and the configured role where it
// has none). At a level whose endpoint is not configured it warns once and
// returns none.
std::unique_ptr<telemetry::Reconciler> buildTelemetryReconciler(const config::Config& cfg, Logger& log,
                                                                sys::Host& host);

// One telemetry pass per call: the "telemetry" record, or "telemetry
// reconcile failed". The reconciler lives as long as the stage, so a reload
// it owes carries over to the next cycle.
Stage telemetryStage(std::shared_ptr<telemetry::Reconciler> reconciler, Logger& log);

// One repository Configure per call, bound to the logger: the "repo" record,
// the "repo configure failed" record, or nothing when no package manager is
// supported.
using repoConfigure = std::function<sys::Status(const sys::Context& ctx, repo::Report& report)>;
Stage repoStage(repoConfigure configure, Logger& log);

}  // namespace fenlo::daemon

#pragma once
// The stages a cycle runs after certificate rotation, in this order: trust,
// repository, telemetry. Whether each is built is settled once at start-up
// (the telemetry warnings are written then); a cycle worker builds the
// objects afresh from those settings. One that was not built (switched off,
// or missing settings) is a skipped stage that says why. A stage logs its
// own outcome and never changes the cycle's result; it hands back its record
// for the last cycle's file, from which the cycle also learns which stages
// failed.
#include <functional>
#include <string>

#include "internal/config/config.h"
#include "internal/daemon/lastcycle.h"
#include "internal/daemon/log.h"
#include "internal/repo/repo.h"
#include "internal/sys/context.h"
#include "internal/telemetry/reconcile.h"
#include "internal/trust/reconcile.h"

namespace fenlo::daemon {

// Runs the stage once and logs its outcome; its record: failed with the
// error it logged, changed, ok, or skipped.
using Stage = std::function<StageRecord(const sys::Context& ctx)>;

// A stage's record from its pass: failed with the error's text when there
// is one, else changed or ok with the report's reason.
StageRecord stageRecord(std::string name, const sys::Status& err, bool changed, std::string_view reason);

// A stage that was not built this run: it logs nothing, and its record is
// skipped with the reason.
Stage skippedStage(std::string name, std::string reason);

struct Stages {
  Stage trust;
  Stage repository;
  Stage telemetry;
};

// The trust reconciler when TrustEnabledEffective, else none; the shared
// provisioning client serves the web root CA.
std::unique_ptr<trust::Reconciler> buildTrustReconciler(const config::Config& cfg,
                                                        const std::shared_ptr<trust::webRootFetcher>& client, sys::Host& host);

// One trust pass per call: the "trust" record, or "trust reconcile failed".
// Changed when the web CA or the resolver unit was.
Stage trustStage(std::shared_ptr<const trust::Reconciler> reconciler, Logger& log);

// The telemetry reconciler for the effective level, labelled with the
// identity file's values (the host name and the configured role where it
// has none). At a level whose endpoint is not configured it warns once and
// returns none.
std::unique_ptr<telemetry::Reconciler> buildTelemetryReconciler(const config::Config& cfg, Logger& log,
                                                                const sys::Host& host);

// The telemetry reconciler for the effective level with a given identity:
// what a cycle worker builds from the identity read at start-up, with its
// key download.
std::unique_ptr<telemetry::Reconciler> newTelemetryReconciler(const config::Config& cfg, telemetry::Identity identity,
                                                              const sys::Host& host, repo::KeyFetcher fetchKey = nullptr);

// Why the telemetry stage was not built from this configuration: "telemetry
// off", or the setting its level lacks.
std::string telemetryNotBuiltReason(const config::Config& cfg);

// One telemetry pass per call: the "telemetry" record, or "telemetry
// reconcile failed". A reload it owes is handed back to the supervisor and
// on to the next cycle's worker. At level off the collector is only kept
// stopped, so the stage counts as skipped.
Stage telemetryStage(std::shared_ptr<telemetry::Reconciler> reconciler, Logger& log);

// One repository Configure per call, bound to the logger: the "repo" record,
// the "repo configure failed" record, or nothing when no package manager is
// supported (skipped, with the report's reason).
using repoConfigure = std::function<sys::Status(const sys::Context& ctx, repo::Report& report)>;
Stage repoStage(repoConfigure configure, Logger& log);

}  // namespace fenlo::daemon

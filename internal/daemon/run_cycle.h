#pragma once
// One reconciliation cycle, as a worker of the daemon's supervisor runs it:
// the machine's mutual-TLS client from the key pair on disk (so a client
// certificate renewed in one cycle is presented from the next), the
// rotator, then each stage that was built; a failing stage is logged and
// never stops the next, and only the rotation error is the cycle's result.
// A cycle ends by replacing the last cycle's record on disk (lastcycle.h),
// with when the supervisor runs the next; a request of kind kAttempt runs no
// cycle and only adds a worker that did not finish to that record.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/daemon/lastcycle.h"
#include "internal/daemon/log.h"
#include "internal/daemon/rotate.h"
#include "internal/daemon/run_handover.h"
#include "internal/daemon/stages.h"
#include "internal/fleet/fleet.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/result.h"

namespace fenlo::daemon {

// What the daemon asks of the provisioning server: rotation's signing calls
// and the trust stage's web root CA, over one shared client.
using MachineClient = provision::MachineAPI;

// The machine's mutual-TLS provisioning client: the client key pair in
// TLSDir (fleet::KeyPairsIn), the fleet root CA StateDir +
// "/fenlo-root-ca.pem" (unreadable: none, so only the system roots are
// trusted) and ProvisionURL. Fails only when the key pair cannot be loaded;
// the error is the load's own, for each caller to word.
sys::Result<std::shared_ptr<MachineClient>> NewMachineClient(sys::FileSystem& fs, const config::Config& cfg);

// The configured renew_before, or DefaultRenewWindow when it is empty or
// does not parse.
std::chrono::nanoseconds ConfiguredRenewWindow(const config::Config& cfg);

// What one cycle came to: the rotation error (the cycle's result) and every
// stage's record, in cycle order ("rotation", "trust", "repository",
// "telemetry").
struct cycleOutcome {
  sys::Status rotation = sys::Ok();
  std::vector<StageRecord> stages;
};

// One cycle: rotation, then each stage (an empty one is skipped).
cycleOutcome runOnce(const sys::Context& ctx, const Rotator& rotator, const Stages& stages, Logger& log);

// Rotation's record: failed with the pass's error, changed when a
// certificate was rotated, else ok; the reason is each certificate's, and
// each certificate's end date after the pass is kept.
StageRecord rotationRecord(const RotationReport& report, const sys::Status& err);

// The names of the stages that failed, in order, for the service manager's
// status line.
std::vector<std::string> failedStages(const std::vector<StageRecord>& stages);

// What a cycle reaches beyond its request, replaceable in tests.
struct cycleDeps {
  Logger& log;
  std::function<sys::Result<std::shared_ptr<MachineClient>>(const config::Config&)> newProvisioner;
  sys::Host& host;  // the clock is the rotation's due test and times the cycle's record
  std::string lastCyclePath = fleet::LastCyclePath;
};
// The request's cycle (or, for kCheck, the key pair's load alone) and what
// the supervisor keeps of it. Fails only when the request is unusable; a
// record that cannot be written is logged and the cycle goes on.
sys::Result<cycleResult> runCycle(const sys::Context& ctx, const cycleRequest& req, const cycleDeps& deps);

// The worker program's whole work: a request's bytes in, the result's out,
// the records on standard error.
sys::Result<std::string> RunCycleWorker(const sys::Context& ctx, std::string_view request, sys::Host& host);

}  // namespace fenlo::daemon

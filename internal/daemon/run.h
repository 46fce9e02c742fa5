#pragma once
// The agent daemon's start-up and cycle. Run builds the collaborators once
// (logger, the machine's mutual-TLS provisioning client, the rotator), runs a
// cycle at once and then one per period until the context ends. A cycle runs
// its stages in order; a failing stage is logged and never stops the next,
// and only the rotation error is the cycle's result.
#include <chrono>
#include <functional>
#include <memory>

#include "internal/config/config.h"
#include "internal/daemon/log.h"
#include "internal/daemon/rotate.h"
#include "internal/daemon/stages.h"
#include "internal/sys/ticker.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/notify.h"
#include "internal/sys/result.h"

namespace fenlo::daemon {

// The cycle period when Run is given 0.
inline constexpr std::chrono::nanoseconds DefaultPeriod = std::chrono::hours(6);

// What the daemon asks of the provisioning server: rotation's signing calls
// and the trust stage's web root CA, over one shared client.
using machineClient = provision::MachineAPI;

// The machine's mutual-TLS provisioning client: the key pair TLSDir +
// "/client.crt" and "/client.key", the fleet root CA StateDir +
// "/fenlo-root-ca.pem" (unreadable: none, so only the system roots are
// trusted) and ProvisionURL. Fails only when the key pair cannot be loaded;
// the error is the load's own, for each caller to word.
sys::Result<std::shared_ptr<machineClient>> NewMachineClient(sys::FileSystem& fs, const config::Config& cfg);

// The configured renew_before, or DefaultRenewWindow when it is empty or
// does not parse.
std::chrono::nanoseconds renewWindow(const config::Config& cfg);

// Start-up and the cycle loop until ctx ends; period 0 means DefaultPeriod.
// Returns the context's error after a stop, or a start-up failure.
sys::Status Run(const sys::Context& ctx, const config::Config& cfg, std::chrono::nanoseconds period,
               sys::Host& host);

// What Run reaches beyond its arguments, replaceable in tests.
struct runDeps {
  Logger& log;
  std::function<sys::Result<std::shared_ptr<machineClient>>(const config::Config&)> newProvisioner;
  sys::Host& host;  // the clock drives the ticker and the rotation's due test
  sys::Notifier notify{};  // the service manager: ready, a status per cycle, stopping
};
sys::Status runWith(const sys::Context& ctx, const config::Config& cfg, std::chrono::nanoseconds period,
                    const runDeps& deps);

// One cycle: rotation, then each stage that was built; returns the rotation
// error.
sys::Status runOnce(const sys::Context& ctx, Rotator& rotator, const Stages& stages, Logger& log);

// The service manager's one-line status after a cycle that ended at `at`
// with the rotation result `rotation`.
std::string cycleStatus(const sys::Status& rotation, sys::TimePoint at);

}  // namespace fenlo::daemon

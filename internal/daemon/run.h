#pragma once
// The agent daemon's start-up and cycle loop. `fenlo-agentd` is a small
// supervisor that never loads a TLS library: it keeps the configuration and
// the stage settings read at start, waits for ticks and stop signals, and for
// each cycle starts a short-lived worker (`fenlo-agentd-worker`, run_cycle.h)
// that runs the cycle, writes its records to the same standard error and
// exits. TLS, the key pair and libcurl live only as long as one cycle.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/daemon/log.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/notify.h"
#include "internal/sys/result.h"
#include "internal/sys/worker.h"

namespace fenlo::daemon {

// The cycle period when Run is given 0.
inline constexpr std::chrono::nanoseconds DefaultPeriod = std::chrono::hours(6);
// How long one cycle may run before its worker is stopped: far above any
// healthy cycle (a package installation included), far below the period.
inline constexpr std::chrono::nanoseconds DefaultCycleLimit = std::chrono::hours(1);
// How long a worker may take to record a failed attempt after a stop.
inline constexpr std::chrono::nanoseconds kRecordLimit = std::chrono::seconds(30);

// The configuration's daemon.period, or DefaultPeriod when unset; an error
// for text that is not a positive duration.
sys::Result<std::chrono::nanoseconds> CyclePeriod(const config::Config& cfg);
// The configuration's daemon.cycle_limit, or DefaultCycleLimit, alike.
sys::Result<std::chrono::nanoseconds> CycleLimit(const config::Config& cfg);

// How the cycle workers are run.
struct Supervision {
  std::string configBytes;  // the configuration file as read at start
  std::string workerPath;   // the worker program
  sys::WorkerOptions worker;
};

// Start-up and the cycle loop until ctx ends; period 0 means DefaultPeriod.
// Returns the context's error after a stop, or a start-up failure.
sys::Status Run(const sys::Context& ctx, const config::Config& cfg, std::chrono::nanoseconds period,
                sys::Host& host, const Supervision& supervision);

// What Run reaches beyond its arguments, replaceable in tests.
struct runDeps {
  Logger& log;
  sys::Host& host;  // the clock drives the ticker; the identity is read through the files
  // Runs one worker with the encoded request: its standard output and end.
  std::function<sys::ProcessOutput(const sys::Context& ctx, const std::string& request)> runWorker;
  sys::Notifier notify{};  // the service manager: ready, a status per cycle, stopping
};
sys::Status runWith(const sys::Context& ctx, const config::Config& cfg, const std::string& configBytes,
                    std::chrono::nanoseconds period, const runDeps& deps);

// The service manager's one-line status after a cycle that ended at `at`
// (to the second): which parts failed ("rotation", "trust", "repository",
// "telemetry", or "cycle worker" when the worker itself did), or that all
// stages succeeded.
std::string cycleStatus(const std::vector<std::string>& failed, sys::TimePoint at);

}  // namespace fenlo::daemon

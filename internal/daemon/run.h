#pragma once
// The agent daemon's start-up and cycle loop. `fenlo-agentd` is a small
// supervisor: it reads the configuration's bytes once, waits for ticks and
// stop signals, and for each cycle starts a short-lived worker
// (`fenlo-agentd-worker`, run_cycle.h) that runs the cycle, writes its
// records to the same standard error and exits. Start-up itself is the first
// worker's (the configuration, the key pair, the telemetry stage's
// settings), so the supervisor links no TLS library, no configuration parser
// and no stage: TLS, the key pair and libcurl live only as long as one cycle.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/daemon/log.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/notify.h"
#include "internal/sys/result.h"
#include "internal/sys/worker.h"

namespace fenlo::daemon {

// How long the start-up check may take.
inline constexpr std::chrono::nanoseconds kCheckLimit = std::chrono::minutes(5);
// How long a worker may take to record a failed attempt after a stop.
inline constexpr std::chrono::nanoseconds kRecordLimit = std::chrono::seconds(30);

// Run's error when the configuration was refused; the program writes it as
// "load config: %v".
inline const sys::ErrorKind ErrConfig{"configuration refused"};

// How the cycle workers are run; the cycle limit is the configuration's.
struct Supervision {
  std::string configBytes;  // the configuration file as read at start
  std::string workerPath;   // the worker program
  sys::WorkerOptions worker;
};

// Start-up and the cycle loop until ctx ends. Returns the context's error
// after a stop, or a start-up failure (ErrConfig for the configuration).
sys::Status Run(const sys::Context& ctx, sys::Host& host, const Supervision& supervision);

// What Run reaches beyond its arguments, replaceable in tests.
struct runDeps {
  Logger& log;
  sys::Host& host;  // the clock drives the ticker; the identity is read through the files
  // Runs one worker with the encoded request, stopped after `limit`: its
  // standard output and end.
  std::function<sys::ProcessOutput(const sys::Context& ctx, const std::string& request, std::chrono::nanoseconds limit)>
      runWorker;
  sys::Notifier notify{};  // the service manager: ready, a status per cycle, stopping
};
sys::Status runWith(const sys::Context& ctx, const std::string& configBytes, const runDeps& deps);

// The service manager's one-line status after a cycle that ended at `at`
// (to the second): which parts failed ("rotation", "trust", "repository",
// "telemetry", or "cycle worker" when the worker itself did), or that all
// stages succeeded.
std::string cycleStatus(const std::vector<std::string>& failed, sys::TimePoint at);

}  // namespace fenlo::daemon

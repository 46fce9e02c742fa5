#pragma once
// What the daemon's supervisor hands each cycle worker, and what the worker
// hands back. The supervisor read the configuration and the identity once,
// at start; the worker gets those bytes and values, never the files, so a
// file changed later still takes effect only after a restart. The first
// request checks what start-up needs (the configuration, the key pair, the
// telemetry stage's settings) and hands back what it settled, so the
// supervisor links neither the configuration's parser nor anything of the
// stages. State a stage
// keeps across cycles (a collector reload still owed) makes the round trip.
//
// The worker is the only writer of the cycle record: the supervisor says
// when the next cycle is due, and hands a worker that did not finish to a
// fresh one to record, so the long-lived supervisor carries no record code.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/lastcycle.h"
#include "internal/sys/result.h"
#include "internal/telemetry/identity.h"

namespace fenlo::daemon {

struct cycleRequest {
  enum class Kind {
    kCheck,  // start-up: load the client key pair and report, run nothing
    kFirst,  // the cycle at start; its rotation error is "startup rotation failed"
    kNext,   // a cycle on a tick
    kAttempt,  // no cycle: add failedAttempt to the record
  };
  Kind kind = Kind::kFirst;
  bool telemetry = false;  // the telemetry stage was built at start-up
  telemetry::Identity identity;
  bool reloadOwed = false;
  // When the cycle after this one is due, for the record; none after a stop.
  std::optional<sys::TimePoint> nextDue;
  std::optional<FailedAttempt> failedAttempt;  // kAttempt only
  std::string config;  // the configuration file as read at start
};

struct cycleResult {
  // kCheck: why the configuration was refused, or "".
  std::string configError;
  std::string startError;  // kCheck: why the key pair did not load, or ""
  // kCheck: what start-up settled for every later request: the period and
  // cycle limit of the configuration, and whether the telemetry stage was
  // built, with the identity it labels by.
  std::chrono::nanoseconds period{0};
  std::chrono::nanoseconds cycleLimit{0};
  bool telemetry = false;
  telemetry::Identity identity;
  bool reloadOwed = false;
  // The parts of the cycle that failed, in order, for the service
  // manager's status line ("rotation", "trust", ...).
  std::vector<std::string> failed;
};

// A JSON line with the small values, then the configuration's bytes as they
// are (they need not be valid UTF-8, which JSON text must be).
std::string encodeRequest(const cycleRequest& req);
sys::Result<cycleRequest> decodeRequest(std::string_view bytes);

std::string encodeResult(const cycleResult& res);
sys::Result<cycleResult> decodeResult(std::string_view bytes);

}  // namespace fenlo::daemon

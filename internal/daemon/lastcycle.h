#pragma once
// The record of the daemon's last cycle on disk (fleet::LastCyclePath):
// when it started and ended, each stage's outcome and reason, the end dates
// rotation left the certificates with, and when the supervisor will run the
// next one. Only cycle workers write it: one when its cycle ends, with the
// next due time the supervisor gave it, and a fresh one for a worker that
// did not finish, as a failed attempt (the last finished cycle's stages stay
// beside it, as such). `fenlo doctor` reads it.
//
// Every reason is kept to one line of at most kReasonLimit bytes with its
// control characters escaped, written and read alike: a program's whole
// output does not belong in a one-line report.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/context.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/result.h"

namespace fenlo::daemon {

enum class StageOutcome {
  kOk,       // ran, nothing needed doing
  kChanged,  // ran and changed the machine
  kFailed,   // did not reach its goal
  kSkipped,  // not built this run, or nothing it applies to
  kDegraded, // reached its goal only after a repair
};

// "ok", "changed", "failed", "skipped", "degraded".
std::string_view OutcomeName(StageOutcome o);

// A certificate rotation checked, and its end date after the check.
struct CertEnd {
  std::string kind;      // "tls-server", "tls-client"
  std::string notAfter;  // RFC 3339, or "" when unknown
};

struct StageRecord {
  std::string name;  // "rotation", "trust", "repository", "telemetry"
  StageOutcome outcome = StageOutcome::kOk;
  std::string reason;
  std::vector<CertEnd> certs;  // rotation only
};

inline constexpr size_t kReasonLimit = 512;

// A worker that did not finish its cycle: it exited with an error, was
// killed by a signal or outlived the cycle limit.
struct FailedAttempt {
  sys::TimePoint started;
  sys::TimePoint ended;
  std::string failure;  // how it ended: "exit status 1", "signal: KILL", ...
};

struct CycleRecord {
  // The last cycle a worker finished; no stages when none has yet.
  sys::TimePoint started;
  sys::TimePoint ended;
  std::vector<StageRecord> stages;  // in cycle order
  std::optional<sys::TimePoint> nextDue;
  // The latest attempt, when it failed after that cycle.
  std::optional<FailedAttempt> failedAttempt;

  [[nodiscard]] bool Finished() const { return !stages.empty(); }
};

// text as one line for the record: lines joined with "; ", control
// characters escaped, cut at kReasonLimit bytes with "...".
std::string RecordText(std::string_view text);

// The file's JSON text and back. Decoding checks every field's type and
// refuses an unknown outcome, so a reader never acts on half a record; a
// record of a failed attempt alone has no cycle fields.
std::string EncodeCycleRecord(const CycleRecord& record);
sys::Result<CycleRecord> DecodeCycleRecord(std::string_view text);

// Replaces the record atomically, 0644, at `path` (fleet::LastCyclePath
// outside tests); its directory must exist.
sys::Status WriteCycleRecord(sys::FileSystem& files, const std::string& path, const CycleRecord& record);
sys::Result<CycleRecord> ReadCycleRecord(sys::FileSystem& files, const std::string& path);

}  // namespace fenlo::daemon

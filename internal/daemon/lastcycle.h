#pragma once
// The record of the daemon's last cycle on disk (fleet::LastCyclePath):
// when it started and ended, each stage's outcome and reason, the end dates
// rotation left the certificates with, and when the supervisor will run the
// next one. The cycle worker writes it when a cycle ends; the supervisor
// adds the next due time. `fenlo doctor` reads it.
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
  kFailed,
  kSkipped,  // not built this run, or nothing it applies to
};

// "ok", "changed", "failed", "skipped".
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

struct CycleRecord {
  sys::TimePoint started;
  sys::TimePoint ended;
  std::vector<StageRecord> stages;  // in cycle order
  std::optional<sys::TimePoint> nextDue;
};

// The file's JSON text and back. Decoding checks every field's type and
// refuses an unknown outcome, so a reader never acts on half a record.
std::string EncodeCycleRecord(const CycleRecord& record);
sys::Result<CycleRecord> DecodeCycleRecord(std::string_view text);

// Replaces the record atomically, 0644, at `path` (fleet::LastCyclePath
// outside tests); its directory must exist.
sys::Status WriteCycleRecord(sys::FileSystem& files, const std::string& path, const CycleRecord& record);
sys::Result<CycleRecord> ReadCycleRecord(sys::FileSystem& files, const std::string& path);

}  // namespace fenlo::daemon

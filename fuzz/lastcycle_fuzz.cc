// The daemon's record of its last cycle, as fenlo doctor reads it: any
// bytes are refused or read whole; a record read has every reason on one
// bounded line without a raw control character or bidi override; and what is read is
// written back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/daemon/lastcycle.h"

namespace {

using fenlo::daemon::CycleRecord;
using fenlo::daemon::StageRecord;

void checkLine(const std::string& text) {
  if (text.size() > fenlo::daemon::kReasonLimit) std::abort();
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) std::abort();
  }
  // Nor a right-to-left override, which would reorder what a terminal shows.
  if (text.find("\xE2\x80\xAE") != std::string::npos) std::abort();
}

bool sameStage(const StageRecord& a, const StageRecord& b) {
  if (a.name != b.name || a.outcome != b.outcome || a.reason != b.reason) return false;
  // Only rotation carries its certificates through a write.
  return a.name != "rotation" || a.certs.size() == b.certs.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fenlo::sys::Result<CycleRecord> read = fenlo::daemon::DecodeCycleRecord(text);
  if (!read) return 0;
  for (const StageRecord& s : read->stages) checkLine(s.reason);
  if (read->failedAttempt) checkLine(read->failedAttempt->failure);

  const fenlo::sys::Result<CycleRecord> again = fenlo::daemon::DecodeCycleRecord(EncodeCycleRecord(*read));
  if (!again) std::abort();
  if (again->Finished() != read->Finished() || again->stages.size() != read->stages.size()) std::abort();
  if (read->Finished() && (again->started != read->started || again->ended != read->ended)) std::abort();
  for (size_t i = 0; i < read->stages.size(); ++i) {
    if (!sameStage(read->stages[i], again->stages[i])) std::abort();
  }
  if (again->nextDue != read->nextDue || again->failedAttempt.has_value() != read->failedAttempt.has_value()) {
    std::abort();
  }
  if (read->failedAttempt && (again->failedAttempt->failure != read->failedAttempt->failure ||
                              again->failedAttempt->started != read->failedAttempt->started)) {
    std::abort();
  }
  return 0;
}

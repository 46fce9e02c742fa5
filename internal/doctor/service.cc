// The agent daemon: its unit, and what its last cycle on disk says.
#include <fmt/format.h>

#include "internal/daemon/lastcycle.h"
#include "internal/daemon/run.h"
#include "internal/doctor/checks.h"
#include "internal/sys/services.h"
#include "internal/sys/text.h"
#include "internal/sys/timetext.h"

namespace fenlo::doctor {
namespace {

constexpr const char* kJournalHint = "journalctl -u fenlo-agentd shows why; the next cycle tries again";

// The cycle period the record implies (the supervisor's next due time is
// one period after the cycle's own tick), or the default when it has none.
std::chrono::nanoseconds periodOf(const daemon::CycleRecord& r) {
  if (r.nextDue && *r.nextDue > r.started) return *r.nextDue - r.started;
  return daemon::DefaultPeriod;
}

Check ageCheck(const daemon::CycleRecord& r, sys::TimePoint now) {
  const auto period = periodOf(r);
  const std::string due = r.nextDue ? ", next due " + sys::FormatRFC3339(*r.nextDue) : "";
  if (now - r.ended > 2 * period) {
    return fail("last cycle",
                fmt::format("ended {}, more than two periods ({} minutes each) ago{}", sys::FormatRFC3339(r.ended),
                            std::chrono::duration_cast<std::chrono::minutes>(period).count(), due),
                "the daemon is not running its cycles: systemctl status fenlo-agentd");
  }
  return pass("last cycle", fmt::format("ended {}{}", sys::FormatRFC3339(r.ended), due));
}

Check stageCheck(const daemon::StageRecord& s) {
  const std::string name = "cycle: " + s.name;
  const std::string outcome(daemon::OutcomeName(s.outcome));
  const std::string reason = s.reason.empty() ? outcome : outcome + ": " + s.reason;
  if (s.outcome == daemon::StageOutcome::kFailed) return fail(name, reason, kJournalHint);
  return pass(name, reason);
}

// What `systemctl is-active UNIT` says, as a sentence: "UNIT is active",
// "UNIT is inactive", or why it could not say.
std::string unitState(const examination& e, const std::string& unit) {
  sys::Result<std::string> said = sys::Services(e.host.runner).ActiveState(e.ctx.WithTimeout(kCommandLimit), unit);
  if (said) return unit + " is " + *said;
  return fmt::format("{} is not active ({})", unit, said.error().text());
}

}  // namespace

Check unitCheck(const examination& e, const std::string& name, const std::string& unit, const std::string& hint) {
  const std::string state = unitState(e, unit);
  if (state == unit + " is active") return pass(name, state);
  return fail(name, state, hint);
}

std::vector<Check> daemonChecks(const examination& e) {
  std::vector<Check> checks{
      unitCheck(e, "agent daemon", fleet::AgentUnitName, "systemctl enable --now fenlo-agentd")};
  sys::Result<daemon::CycleRecord> record = daemon::ReadCycleRecord(e.host.files, e.options.lastCyclePath);
  if (!record) {
    if (record.error().Is(sys::ErrNotExist)) {
      checks.push_back(fail("last cycle", "no cycle recorded in " + e.options.lastCyclePath,
                            "start the daemon: systemctl enable --now fenlo-agentd"));
    } else {
      checks.push_back(fail("last cycle", record.error().text(), "the next cycle of the daemon writes it anew"));
    }
    return checks;
  }
  checks.push_back(ageCheck(*record, e.host.clock.Now()));
  for (const daemon::StageRecord& s : record->stages) checks.push_back(stageCheck(s));
  return checks;
}

}  // namespace fenlo::doctor

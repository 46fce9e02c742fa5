// The agent daemon: its unit, and what its last attempt at a cycle on disk
// says, judged against the daemon's own period, the clock and the
// certificates' start.
#include <fmt/format.h>

#include "internal/daemon/lastcycle.h"
#include "internal/daemon/duration.h"
#include "internal/doctor/checks.h"
#include "internal/sys/services.h"
#include "internal/sys/text.h"
#include "internal/sys/timetext.h"

namespace fenlo::doctor {
namespace {

constexpr const char* kJournalHint = "journalctl -u fenlo-agentd shows why; the next cycle tries again";
constexpr const char* kClockHint = "set the clock: timedatectl set-ntp true; the next cycle writes a new record";
// How far the clocks of two moments may disagree before a time counts as
// impossible: the record's writer and the doctor read the same clock.
constexpr std::chrono::minutes kClockSlack{5};

long long wholeMinutes(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}

// What makes the record's times impossible, if anything.
std::optional<std::string> impossibleTime(const daemon::CycleRecord& r, sys::TimePoint now, std::chrono::nanoseconds period,
                           std::optional<sys::TimePoint> certStart) {
  std::vector<std::pair<const char*, sys::TimePoint>> times;
  if (r.Finished()) times = {{"started", r.started}, {"ended", r.ended}};
  if (r.failedAttempt) {
    times.emplace_back("failed attempt started", r.failedAttempt->started);
    times.emplace_back("failed attempt ended", r.failedAttempt->ended);
  }
  for (const auto& [what, t] : times) {
    if (t > now + kClockSlack) {
      return fmt::format("{} {}, in the future (the clock says {})", what, sys::FormatRFC3339(t),
                         sys::FormatRFC3339(now));
    }
  }
  if (r.nextDue && *r.nextDue > now + period + kClockSlack) {
    return fmt::format("next due {}, more than one period ({} minutes) ahead", sys::FormatRFC3339(*r.nextDue),
                       wholeMinutes(period));
  }
  // A cycle cannot have run with certificates that did not exist yet (one
  // renewed by hand since may start a little after it).
  const sys::TimePoint last = r.failedAttempt ? r.failedAttempt->ended : r.ended;
  if (certStart && last + period < *certStart) {
    return fmt::format("ended {}, before the certificates' start {}", sys::FormatRFC3339(last),
                       sys::FormatRFC3339(*certStart));
  }
  return std::nullopt;
}

// The last attempt decides: failed, old, or with a time that cannot be.
Check attemptCheck(const daemon::CycleRecord& r, sys::TimePoint now, std::chrono::nanoseconds period,
                   std::optional<sys::TimePoint> certStart) {
  if (std::optional<std::string> why = impossibleTime(r, now, period, certStart)) {
    return fail("last cycle", *why, kClockHint);
  }
  const std::string due = r.nextDue ? ", next due " + sys::FormatRFC3339(*r.nextDue) : "";
  if (const std::optional<daemon::FailedAttempt>& a = r.failedAttempt) {
    const std::string good =
        r.Finished() ? "last finished cycle ended " + sys::FormatRFC3339(r.ended) : "no cycle has finished yet";
    return fail("last cycle",
                fmt::format("attempt of {} failed: {}; {}{}", sys::FormatRFC3339(a->started), a->failure, good, due),
                kJournalHint);
  }
  if (now - r.ended > 2 * period) {
    return fail("last cycle",
                fmt::format("ended {}, more than two periods ({} minutes each) ago{}", sys::FormatRFC3339(r.ended),
                            wholeMinutes(period), due),
                "the daemon is not running its cycles: systemctl status fenlo-agentd");
  }
  return pass("last cycle", fmt::format("ended {}{}", sys::FormatRFC3339(r.ended), due));
}

// A stage of a cycle that is not the machine's present state (a later
// attempt failed, or the record is old) is shown, but never as passed.
Check stageCheck(const daemon::StageRecord& s, const std::optional<sys::TimePoint>& staleSince) {
  const std::string name = "cycle: " + s.name;
  std::string reason(daemon::OutcomeName(s.outcome));
  if (!s.reason.empty()) reason += ": " + s.reason;
  if (s.outcome == daemon::StageOutcome::kFailed) return fail(name, reason, kJournalHint);
  if (staleSince) {
    return warn(name,
                fmt::format("{} (in the cycle that ended {}, not the latest attempt)", reason,
                            sys::FormatRFC3339(*staleSince)),
                "see the last cycle check");
  }
  if (s.outcome == daemon::StageOutcome::kDegraded) return warn(name, reason, kJournalHint);
  return pass(name, reason);
}

// What `systemctl is-active UNIT` says, as a sentence: "UNIT is active",
// "UNIT is inactive", or why it could not say.
struct unitAnswer {
  bool active = false;
  std::string sentence;
};

unitAnswer unitState(const examination& e, const std::string& unit) {
  sys::Result<std::string> said = sys::Services(e.host.runner).ActiveState(e.ctx.WithTimeout(kCommandLimit), unit);
  if (said) return {*said == "active", unit + " is " + *said};
  return {false, fmt::format("{} is not active ({})", unit, said.error().text())};
}

}  // namespace

Check unitCheck(const examination& e, const std::string& name, const std::string& unit, const std::string& hint) {
  const unitAnswer state = unitState(e, unit);
  if (state.active) return pass(name, state.sentence);
  return fail(name, state.sentence, hint);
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
  // The daemon's own setting: a record cannot vouch for its own age.
  sys::Result<std::chrono::nanoseconds> period =
      e.cfg != nullptr ? daemon::CyclePeriod(*e.cfg) : sys::Result<std::chrono::nanoseconds>(daemon::DefaultPeriod);
  if (!period) {
    checks.push_back(fail("last cycle", period.error().text(), "fenlo config set daemon.period 6h"));
    return checks;
  }
  const Check attempt = attemptCheck(*record, e.host.clock.Now(), *period, certificateStart(e));
  std::optional<sys::TimePoint> staleSince;
  if (attempt.Result != Verdict::kOk) staleSince = record->ended;
  checks.push_back(attempt);
  for (const daemon::StageRecord& s : record->stages) checks.push_back(stageCheck(s, staleSince));
  return checks;
}

}  // namespace fenlo::doctor

/*
 * Carries out the parts of leaving that change the host and turns each result into a Step. A
 * failure becomes a step with kFailed and not an error to the caller, so the steps after it still
 * run. undoRecord does the largest part: it takes the ledger's entries from newest to oldest,
 * undoes each and drops it from the record. Systemd's reload and the trust store's refresh wait
 * until after that loop, so each happens at most once however many entries call for it.
 */
#include "internal/leave/steps.h"

#include <fmt/format.h>

#include "internal/certs/certs.h"
#include "internal/fleet/fleet.h"
#include "internal/ledger/ledger.h"
#include "internal/pacmanconf/pacmanconf.h"
#include "internal/sys/path.h"
#include "internal/sys/services.h"

namespace fenlo::leave {
namespace {

using ledger::Kind;
using ledger::Undone;

Step removed(std::string name, const std::vector<std::string>& what) {
  if (what.empty()) return {std::move(name), Outcome::kNothing, "nothing to remove"};
  return {std::move(name), Outcome::kRemoved, fmt::format("removed {}", fmt::join(what, ", "))};
}

// done holds what went before the failure. With host.key removed and why as "busy" the detail is
// "removed host.key; then busy"; with done empty it is why alone.
Step failed(std::string name, const std::vector<std::string>& done, const std::string& why) {
  std::string detail = why;
  if (!done.empty()) detail = fmt::format("removed {}; then {}", fmt::join(done, ", "), why);
  return {std::move(name), Outcome::kFailed, std::move(detail)};
}

// Removes each path that exists; the base names of those removed.
sys::Status removeEach(sys::FileSystem& files, const std::vector<std::string>& paths, std::vector<std::string>& done) {
  // done is filled through a reference, so the names gathered so far survive the early return when
  // a removal fails.
  for (const std::string& path : paths) {
    // ReadLink is asked as well, so a link for which Exists is false still gets removed.
    if (!files.Exists(path) && !files.ReadLink(path)) continue;
    TRY(files.Remove(path));
    done.push_back(std::string(sys::Base(path)));
  }
  return sys::Ok();
}

std::string stepName(Kind kind) {
  switch (kind) {
    case Kind::kFile:
      return "File";
    case Kind::kAnchor:
      return "Trust anchor";
    case Kind::kLink:
      return "Link";
    case Kind::kUnitEnabled:
    case Kind::kUnitStarted:
    case Kind::kUnitMasked:
      return "Unit";
    case Kind::kKey:
      return "Signing key";
    case Kind::kSection:
      return "Section";
    case Kind::kPackage:
      return "Package";
  }
  return "Change";
}

// kLeft and kStays both become kKept, which Report::Failed does not count. A file someone changed
// or a package that stays therefore does not hold back the removal of the configuration.
Outcome outcomeOf(Undone::Outcome o) {
  switch (o) {
    case Undone::Outcome::kDone:
      return Outcome::kRemoved;
    case Undone::Outcome::kNothing:
      return Outcome::kNothing;
    case Undone::Outcome::kLeft:
    case Undone::Outcome::kStays:
      return Outcome::kKept;
  }
  return Outcome::kNothing;
}

// Undoes one entry through the owner of its kind.
sys::Result<Undone> undoEntry(const sys::Context& ctx, const sys::Host& host, ledger::Ledger& ledger,
                              const ledger::Entry& entry) {
  if (entry.kind == Kind::kSection) return pacmanconf::RemoveSection(host, entry);
  return ledger.Undo(ctx, entry);
}

// Only files directly in this folder count, such as /etc/systemd/system/fenlo-resolved.service; a
// file in a subfolder has a different sys::Dir.
bool isUnitFile(const ledger::Entry& entry) {
  return entry.kind == Kind::kFile && sys::Dir(entry.Target) == "/etc/systemd/system";
}

// The refresh after anchors went, and the news of it for the store's hooks,
// which the refresh itself never gives for a local anchor: also the news a
// run whose refresh failed still owes them.
Step refreshStep(const sys::Context& ctx, const sys::Host& host) {
  const std::string name = "Trust store";
  if (sys::Status refreshed = certs::RefreshTrustStore(ctx, host, certs::Refresh::kFresh); !refreshed) {
    return {name, Outcome::kFailed, "refresh failed: " + refreshed.error().text()};
  }
  // Reached only after a successful refresh. A failure here still makes the step kFailed, so the
  // configuration and the record stay for another run.
  sys::Result<bool> told = certs::TellHooksRemoved(ctx, host);
  if (!told) return {name, Outcome::kFailed, "refreshed; then " + told.error().text()};
  return {name, Outcome::kRemoved, *told ? "refreshed; its hooks told of the removal" : "refreshed"};
}

}  // namespace

Step stopAgent(const sys::Context& ctx, const sys::Host& host) {
  const std::string name = "Agent daemon";
  sys::Services services(host.runner);
  if (!services.IsActive(ctx, fleet::AgentUnitName)) return {name, Outcome::kNothing, "not running"};
  if (sys::Status stopped = services.Stop(ctx, fleet::AgentUnitName); !stopped) {
    return failed(name, {}, "stop " + std::string(fleet::AgentUnitName) + ": " + stopped.error().text());
  }
  return {name, Outcome::kRemoved, "stopped " + std::string(fleet::AgentUnitName)};
}

std::vector<Step> undoRecord(const sys::Context& ctx, const sys::Host& host) {
  std::vector<Step> steps;
  ledger::Ledger ledger(host);
  sys::Result<std::vector<ledger::Entry>> entries = ledger.Entries();
  // An unreadable record undoes nothing. The failed step also makes configurationStep keep the
  // record.
  if (!entries) return {{"Record", Outcome::kFailed, entries.error().text()}};
  bool anchorGone = false;
  bool unitFileGone = false;
  // Walks a list read once before the loop. Forget edits the record on disk and not this list, so
  // the iterators stay valid.
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    const ledger::Entry& entry = *it;
    const std::string name = stepName(entry.kind);
    const std::string anchor = sys::Base(entry.Target);
    if (entry.kind == Kind::kAnchor) {
      // Owed from before the anchor goes until a refresh succeeded, and the
      // hooks' news until they were told.
      sys::Status owed = certs::OweTrustRefresh(host);
      // If either mark cannot be written, the anchor is not touched and its entry stays in the
      // record.
      if (owed) owed = certs::OweHooksNews(host, anchor);
      if (!owed) {
        steps.push_back({name, Outcome::kFailed, owed.error().text()});
        continue;
      }
    }
    sys::Result<Undone> undone = undoEntry(ctx, host, ledger, entry);
    // An anchor someone changed stays, and nothing is to be told of it.
    if (entry.kind == Kind::kAnchor && undone && undone->outcome == Undone::Outcome::kLeft) {
      (void)certs::ForgetHooksNews(host, anchor);
    }
    // Skips Forget, so the next run finds the entry and tries again.
    if (!undone) {
      steps.push_back({name, Outcome::kFailed, undone.error().text()});
      continue;
    }
    // A copy of the original stays kept beside a file someone changed.
    using Copy = ledger::Ledger::Copy;
    const Copy copy = undone->outcome == Undone::Outcome::kLeft ? Copy::kKeep : Copy::kRemove;
    // Dropped only after the undo: if the run is cut off in between, the next one still sees the
    // entry, whereas the other order could lose track of a change that is still in place.
    if (sys::Status forgotten = ledger.Forget(entry, copy); !forgotten) {
      steps.push_back({name, Outcome::kFailed, undone->detail + "; then " + forgotten.error().text()});
      continue;
    }
    if (undone->outcome == Undone::Outcome::kDone) {
      anchorGone = anchorGone || entry.kind == Kind::kAnchor;
      unitFileGone = unitFileGone || isUnitFile(entry);
    }
    steps.push_back({name, outcomeOf(undone->outcome), undone->detail});
  }
  // Only systemd's view of the unit is stale now; its answer changes nothing.
  if (unitFileGone) (void)sys::Services(host.runner).DaemonReload(ctx);
  // The marks are checked besides the flag because an earlier run may have removed the anchor and
  // then failed to refresh; no anchor entry is left then to set anchorGone.
  if (anchorGone || host.files.Exists(fleet::TrustRefreshOwedPath) || host.files.Exists(fleet::TrustHooksOwedPath)) {
    steps.push_back(refreshStep(ctx, host));
  }
  return steps;
}

// Callers rely on the order of paths: configurationStep puts the configuration file last, so a
// failure on an earlier path leaves it for the next run.
Step removeFiles(const sys::Host& host, std::string name, const std::vector<std::string>& paths) {
  std::vector<std::string> done;
  if (sys::Status gone = removeEach(host.files, paths, done); !gone) {
    return failed(std::move(name), done, gone.error().text());
  }
  return removed(std::move(name), done);
}

}  // namespace fenlo::leave

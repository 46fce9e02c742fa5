// Undoing the record's entries, one at a time, for `fenlo leave`.
#include <fmt/format.h>

#include "internal/ledger/detail.h"
#include "internal/ledger/ledger.h"
#include "internal/sys/path.h"

namespace fenlo::ledger {
namespace {

using Outcome = Undone::Outcome;

// 16 MiB, the limit given for reading both a recorded path and its kept copy.
constexpr size_t kFileLimit = 16 << 20;

Undone done(std::string detail) { return {Outcome::kDone, std::move(detail)}; }
Undone nothing(std::string detail) { return {Outcome::kNothing, std::move(detail)}; }

}  // namespace

// Stays is looked at before the kind, so such an entry runs no command and touches no file. With
// Stays "with the package alloy" the detail reads "<target> stays with the package alloy". The
// record is not changed here, so after an error the entry is still there for another try.
sys::Result<Undone> Ledger::Undo(const sys::Context& ctx, const Entry& entry) {
  if (!entry.Stays.empty()) return Undone{Outcome::kStays, fmt::format("{} stays {}", entry.Target, entry.Stays)};
  switch (entry.kind) {
    case Kind::kFile:
    case Kind::kAnchor:
      return undoFile(entry);
    case Kind::kLink:
      return undoLink(entry);
    case Kind::kUnitEnabled:
    case Kind::kUnitStarted:
    case Kind::kUnitMasked:
      return undoUnit(ctx, entry);
    case Kind::kKey:
      return undoKey(ctx, entry);
    case Kind::kPackage:
      return Undone{Outcome::kStays, fmt::format("package {} stays installed", entry.Target)};
    // Breaks out to the error below. The switch has no default label, so a compiler can warn when
    // a new Kind is given no case.
    case Kind::kSection:
      break;
  }
  return sys::Error(
      fmt::format("ledger: {} of {} is undone by its file's owner", detail::KindName(entry.kind), entry.Target));
}

// Does not look at what is at the path now: the callers must first have settled that it may be
// replaced or removed. A kept link is tried first, then no original at all, then a kept copy.
sys::Status Ledger::putBack(const Entry& entry) {
  const std::string& path = entry.Target;
  if (!entry.KeptLink.empty()) return host_.files.Symlink(entry.KeptLink, path);
  if (entry.KeptCopy.empty()) {
    sys::Status gone = host_.files.Remove(path);
    // The aim is that nothing is at the path, so a file that vanished in the meantime is a
    // success.
    if (!gone && gone.error().Is(sys::ErrNotExist)) return sys::Ok();
    return gone;
  }
  // Read before the path is touched, so a copy that cannot be read leaves the current file as it
  // is. The copy itself stays until Forget.
  const std::string original =
      TRY(host_.files.ReadRegularFile(entry.KeptCopy, kFileLimit).wrap_error("ledger: the kept original"));
  TRY(host_.files.AtomicReplace(path, original, sys::ReplaceOptions{.mode = entry.KeptMode}));
  // The replacement is a new file, so the original's owner has to be set again. 0:0, which is also
  // what an entry holds by default, is skipped.
  if (entry.KeptUID != 0 || entry.KeptGID != 0) TRY(host_.files.Chown(path, entry.KeptUID, entry.KeptGID));
  return sys::Ok();
}

// Decides by content, not by time or size. The tests go from a link, a missing file and an
// unreadable one to the agent's own bytes, then the original's, and whatever is left over belongs
// to someone else.
sys::Result<Undone> Ledger::undoFile(const Entry& entry) {
  const std::string& path = entry.Target;
  const bool hadOriginal = !entry.KeptCopy.empty() || !entry.KeptLink.empty();
  // ReadLink succeeds only on a link. It is asked first, so a link is left alone even when it
  // leads to a file with the very bytes the agent wrote.
  if (host_.files.ReadLink(path)) {
    return Undone{Outcome::kLeft, fmt::format("{} is a link now, not what the agent wrote; left in place", path)};
  }
  sys::Result<std::string> current = host_.files.ReadRegularFile(path, kFileLimit);
  // A missing file is no reason to skip the original: when one was kept it goes back, and only
  // without one is there nothing to do.
  if (!current && current.error().Is(sys::ErrNotExist)) {
    if (!hadOriginal) return nothing(fmt::format("{} was already gone", path));
    TRY(putBack(entry));
    return done(fmt::format("put back the original {}", path));
  }
  // Content that cannot be read cannot be shown to be the agent's, so it is left, and the entry's
  // undo does not fail.
  if (!current) {
    return Undone{Outcome::kLeft, fmt::format("{} is not what the agent wrote ({}); left in place", path,
                                              current.error().text())};
  }
  const std::string digest = Digest(*current);
  // After a kill in the middle of an update from "old" to "new", Written holds the digest of "old"
  // and Pending that of "new", and either one on disk is enough. Pending is empty when no write is
  // under way and is then not compared.
  if (digest == entry.Written || (!entry.Pending.empty() && digest == entry.Pending)) {
    TRY(putBack(entry));
    return done(hadOriginal ? fmt::format("put back the original {}", path) : fmt::format("removed {}", path));
  }
  // Reached, for one, after a kill before the first write landed: the entry is pending while the
  // original was never replaced.
  if (!entry.KeptCopy.empty()) {
    sys::Result<std::string> original = host_.files.ReadRegularFile(entry.KeptCopy, kFileLimit);
    if (original && *original == *current) return nothing(fmt::format("{} is its original again", path));
  }
  // An empty Written means that no write was ever confirmed. The bytes are not the pending ones
  // either, so another program put this file there.
  if (entry.Written.empty() && !hadOriginal) return nothing(fmt::format("{} was never written", path));
  std::string detail = fmt::format("{} was changed since the agent wrote it; left in place", path);
  if (!entry.KeptCopy.empty()) detail += fmt::format(" (its original is kept as {})", entry.KeptCopy);
  return Undone{Outcome::kLeft, std::move(detail)};
}

sys::Result<Undone> Ledger::undoLink(const Entry& entry) {
  const std::string& path = entry.Target;
  sys::Result<std::string> link = host_.files.ReadLink(path);
  // Only the last part of the two paths is compared, so a link made as "../run/x/stub.conf" still
  // matches a recorded "/run/x/stub.conf".
  if (link && sys::Base(*link) == sys::Base(entry.Written)) {
    TRY(putBack(entry));
    return done(entry.KeptCopy.empty() && entry.KeptLink.empty() ? fmt::format("removed the link {}", path)
                                                                  : fmt::format("put back the original {}", path));
  }
  // Only this error means that the path is empty; after another one something is there that is not
  // a link, which is dealt with further down.
  if (!link && link.error().Is(sys::ErrNotExist)) {
    if (entry.KeptCopy.empty() && entry.KeptLink.empty()) return nothing(fmt::format("{} was already gone", path));
    TRY(putBack(entry));
    return done(fmt::format("put back the original {}", path));
  }
  // The other program never changed the link, or it was set back. A link's target is not empty, so
  // an entry without a KeptLink cannot match here.
  if (link && *link == entry.KeptLink) return nothing(fmt::format("{} is its original again", path));
  // The path holds a file and not a link. If its bytes equal the kept copy, the expected link was
  // never made.
  if (!link && !entry.KeptCopy.empty()) {
    sys::Result<std::string> now = host_.files.ReadRegularFile(path, kFileLimit);
    sys::Result<std::string> original = host_.files.ReadRegularFile(entry.KeptCopy, kFileLimit);
    if (now && original && *now == *original) return nothing(fmt::format("{} is its original still", path));
  }
  std::string detail = fmt::format("{} was changed since; left in place", path);
  if (!entry.KeptCopy.empty()) detail += fmt::format(" (its original is kept as {})", entry.KeptCopy);
  return Undone{Outcome::kLeft, std::move(detail)};
}

// Each kind asks for the unit's present state first, so a unit the administrator has already
// stopped, disabled or unmasked counts as nothing to undo. A unit both enabled and started has two
// entries, and each call reverses one of them.
sys::Result<Undone> Ledger::undoUnit(const sys::Context& ctx, const Entry& entry) {
  const std::string& unit = entry.Target;
  switch (entry.kind) {
    case Kind::kUnitStarted:
      if (!services_.IsActive(ctx, unit)) {
        // Not active may still be starting (is-active says "activating"):
        // a stop cancels that too, and fails harmlessly on a unit gone.
        (void)services_.Stop(ctx, unit);
        return nothing(fmt::format("{} was not running", unit));
      }
      TRY(services_.Stop(ctx, unit).wrap_error("stop " + unit));
      return done("stopped " + unit);
    case Kind::kUnitEnabled:
      if (!services_.IsEnabled(ctx, unit)) return nothing(fmt::format("{} was not enabled", unit));
      TRY(services_.Disable(ctx, unit).wrap_error("disable " + unit));
      return done("disabled " + unit);
    case Kind::kUnitMasked:
      if (!services_.IsMasked(ctx, unit)) return nothing(fmt::format("{} was not masked", unit));
      TRY(services_.Unmask(ctx, unit).wrap_error("unmask " + unit));
      return done("unmasked " + unit);
    // Undo sends only the three unit kinds here; any other ends in the error below.
    default:
      break;
  }
  return sys::Error("ledger: not a unit entry: " + unit);
}

sys::Result<Undone> Ledger::undoKey(const sys::Context& ctx, const Entry& entry) {
  // pacman's keyring is the only one keys are added to; apt keyrings are files.
  const sys::Context mustFinish = ctx.WithoutCancel();
  const std::string& fingerprint = entry.Target;
  if (!host_.runner.RunQuiet(ctx, "pacman-key", {"--list-keys", fingerprint})) {
    return nothing(fmt::format("key {} was not in {}'s keyring", fingerprint, entry.Written));
  }
  // The deletion runs on the context without cancel: a cancelled leave may drop the query above,
  // but must not break off pacman-key while it is changing the keyring.
  TRY(host_.runner.RunQuiet(mustFinish, "pacman-key", {"--delete", fingerprint})
          .wrap_error("pacman-key --delete " + fingerprint));
  return done(fmt::format("deleted key {} from {}'s keyring", fingerprint, entry.Written));
}

}  // namespace fenlo::ledger

/*
 * Keeps an on-disk record of the changes made to the machine, with what is needed to undo them. A
 * change takes two passes through update(): the first records it as pending before anything is
 * touched, the second settles or drops the entry once the outcome is known. A run cut off in
 * between thus leaves a trace of what it had begun. The lock is held within a pass but not between
 * the two, so the second pass looks its entry up again.
 */
#include "internal/ledger/ledger.h"

#include "internal/ledger/detail.h"

#include <algorithm>
#include <chrono>

#include "internal/sys/path.h"

namespace fenlo::ledger {
namespace {

// The record stays small (a few dozen entries); anything larger is not ours.
constexpr size_t kRecordLimit = 4 << 20;
// Originals are configuration files; a larger one is refused, not copied.
constexpr size_t kOriginalLimit = 16 << 20;
constexpr std::chrono::seconds kLockWait{30};
// Stands in Pending for changes made through Change; WriteFile puts the digest of the new contents
// there instead.
constexpr const char* kBegun = "begun";

std::vector<Entry>::iterator find(std::vector<Entry>& entries, const Entry& like) {
  return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.Same(like); });
}

}  // namespace

Ledger::Ledger(const sys::Host& host, std::string recordPath, std::string originalsDir)
    : host_(host), services_(host.runner), recordPath_(std::move(recordPath)), originalsDir_(std::move(originalsDir)) {}

// Tells a missing record from an empty one, which Entries() does not: both give an empty list
// there.
bool Ledger::Exists() { return host_.files.Exists(recordPath_); }

sys::Result<std::vector<Entry>> Ledger::Entries() {
  sys::Result<std::string> text = host_.files.ReadRegularFile(recordPath_, kRecordLimit);
  if (!text && text.error().Is(sys::ErrNotExist)) return std::vector<Entry>{};
  if (!text) return sys::Error::Wrap("ledger: reading " + recordPath_, std::move(text).error());
  return detail::DecodeRecord(*text);
}

sys::Status Ledger::update(const std::function<sys::Status(std::vector<Entry>&)>& edit) {
  TRY(host_.files.MkdirAll(sys::Dir(recordPath_)).wrap_error("ledger"));
  const std::unique_ptr<sys::FileLock> lock =
      TRY(host_.files.Lock(recordPath_ + ".lock", kLockWait).wrap_error("ledger"));
  // Read under the lock, so the edit starts from what the last writer left. If the edit fails, the
  // function returns before the replace and the record stays as it was.
  std::vector<Entry> entries = TRY(Entries());
  TRY(edit(entries));
  return host_.files.AtomicReplace(recordPath_, detail::EncodeRecord(entries), 0600)
      .wrap_error("ledger: writing the record");
}

sys::Result<Entry> Ledger::keepOriginal(const std::string& path, Entry entry) {
  // Asked first, so a link is kept as its target and not as a copy of the file it leads to. An
  // error other than ErrNotExist falls through, and the path is read as a regular file.
  if (sys::Result<std::string> link = host_.files.ReadLink(path); link) {
    entry.KeptLink = *link;
    return entry;
  } else if (link.error().Is(sys::ErrNotExist)) {
    return entry;  // nothing there to keep
  }
  sys::Result<std::string> original = host_.files.ReadRegularFile(path, kOriginalLimit);
  if (!original && original.error().Is(sys::ErrNotExist)) return entry;
  if (!original) return sys::Error::Wrap("ledger: keeping the original of " + path, std::move(original).error());
  const sys::FileInfo info = TRY(host_.files.Stat(path).wrap_error("ledger: keeping the original of " + path));
  TRY(host_.files.MakePrivateDir(originalsDir_).wrap_error("ledger"));
  // Synced to disk because the caller goes on to replace the original. The "*" in the name lets
  // files with the same base name from different folders be kept side by side.
  entry.KeptCopy = TRY(host_.files
                           .CreateTemp(originalsDir_, std::string(sys::Base(path)) + "-*", *original, 0600,
                                       sys::Durability::kSync)
                           .wrap_error("ledger: keeping the original of " + path));
  // Keeps the permission bits with setuid, setgid and sticky, and drops file type bits: 0100640
  // becomes 0640.
  entry.KeptMode = info.mode & 07777;
  entry.KeptUID = info.owner;
  entry.KeptGID = info.group;
  return entry;
}

sys::Status Ledger::WriteFile(const std::string& path, std::string_view data, const FileOptions& options) {
  const std::string digest = Digest(data);
  const Entry like = Entry::Of(options.kind, path);
  bool isNew = false;
  TRY(update([&](std::vector<Entry>& entries) -> sys::Status {
    // A path already recorded keeps its first original; copying again would store the agent's own
    // text as the original. Written still holds the old digest, so during the write the record
    // knows both versions.
    if (auto it = find(entries, like); it != entries.end()) {
      it->Pending = digest;
      return sys::Ok();
    }
    Entry entry = TRY(keepOriginal(path, like));
    entry.Pending = digest;
    entry.Stays = options.stays;
    entries.push_back(std::move(entry));
    isNew = true;
    return sys::Ok();
  }));
  // The result is held back and not returned at once, because the entry must be settled after a
  // failure too.
  sys::Status written =
      host_.files.AtomicReplace(path, data, sys::ReplaceOptions{.mode = options.mode, .parents = options.parents});
  TRY(update([&](std::vector<Entry>& entries) -> sys::Status {
    auto it = find(entries, like);
    if (it == entries.end()) return sys::Ok();
    if (written) {
      it->Written = digest;
      it->Pending.clear();
    } else if (isNew) {
      // Nothing was replaced: the copy of the original is not needed.
      if (!it->KeptCopy.empty()) (void)host_.files.Remove(it->KeptCopy);
      entries.erase(it);
    } else {
      it->Pending.clear();
    }
    return sys::Ok();
  }));
  return written;
}

sys::Status Ledger::KeepBeforeLink(const std::string& path, const std::string& target) {
  const Entry like = Entry::Of(Kind::kLink, path);
  return update([&](std::vector<Entry>& entries) -> sys::Status {
    if (find(entries, like) != entries.end()) return sys::Ok();
    // Only the base names are compared, so "../run/systemd/resolve/stub-resolv.conf" and
    // "/run/systemd/resolve/stub-resolv.conf" count as the same target.
    if (sys::Result<std::string> link = host_.files.ReadLink(path); link && sys::Base(*link) == sys::Base(target)) {
      return sys::Ok();  // it leads there already: nothing of ours to undo
    }
    Entry entry = TRY(keepOriginal(path, like));
    entry.Written = target;
    entries.push_back(std::move(entry));
    return sys::Ok();
  });
}

sys::Status Ledger::EnableUnit(const sys::Context& ctx, const std::string& unit, sys::Now now) {
  std::vector<Entry> begun;
  // Only what is not yet so gets recorded, so a unit that was already enabled is not disabled on
  // leaving. Enabled comes before started, so undoing newest first stops the unit before it
  // disables it.
  if (!services_.IsEnabled(ctx, unit)) begun.push_back(Entry::Of(Kind::kUnitEnabled, unit));
  if (now == sys::Now::kYes && !services_.IsActive(ctx, unit)) {
    begun.push_back(Entry::Of(Kind::kUnitStarted, unit));
  }
  if (begun.empty()) return sys::Ok();
  for (const Entry& entry : begun) TRY(Change(entry, [] { return sys::Ok(); }));
  // Recorded before and left begun on a failure: a half-done enable is
  // undone like a whole one.
  return services_.Enable(ctx, unit, now);
}

sys::Status Ledger::MaskUnit(const sys::Context& ctx, const std::string& unit) {
  // A mask that was there before is not recorded, and so is not lifted on leaving.
  if (services_.IsMasked(ctx, unit)) return sys::Ok();
  return Change(Entry::Of(Kind::kUnitMasked, unit), [&] { return services_.Mask(ctx, unit); });
}

sys::Status Ledger::Change(const Entry& entry, const std::function<sys::Status()>& make, OnFailure onFailure) {
  bool isNew = false;
  TRY(update([&](std::vector<Entry>& entries) -> sys::Status {
    if (find(entries, entry) != entries.end()) return sys::Ok();
    Entry begun = entry;
    begun.Pending = kBegun;
    entries.push_back(std::move(begun));
    isNew = true;
    return sys::Ok();
  }));
  sys::Status made = make();
  // After a failure the entry is dropped only if this call added it and the caller chose kForget.
  // Otherwise it stays, and a new one still reads "begun".
  if (!made && !(isNew && onFailure == OnFailure::kForget)) return made;
  TRY(update([&](std::vector<Entry>& entries) -> sys::Status {
    auto it = find(entries, entry);
    if (it == entries.end()) return sys::Ok();
    if (made) {
      it->Pending.clear();
    } else {
      entries.erase(it);
    }
    return sys::Ok();
  }));
  return made;
}

// An edit that changes nothing still writes the file: a missing record becomes an empty one, and
// existing entries are kept.
sys::Status Ledger::Create() {
  return update([](std::vector<Entry>&) { return sys::Ok(); });
}

// Adds the entry as given, without making a change or keeping an original; one already recorded
// wins.
sys::Status Ledger::Adopt(const Entry& entry) {
  return update([&](std::vector<Entry>& entries) -> sys::Status {
    if (find(entries, entry) == entries.end()) entries.push_back(entry);
    return sys::Ok();
  });
}

sys::Status Ledger::Forget(const Entry& entry, Copy copy) {
  TRY(update([&](std::vector<Entry>& entries) -> sys::Status {
    if (auto it = find(entries, entry); it != entries.end()) entries.erase(it);
    return sys::Ok();
  }));
  // The copy goes after the entry, so a run cut off in between leaves a spare copy and not an
  // entry whose copy is gone. A copy that is already missing is no error.
  if (entry.KeptCopy.empty() || copy == Copy::kKeep) return sys::Ok();
  sys::Status gone = host_.files.Remove(entry.KeptCopy);
  if (!gone && !gone.error().Is(sys::ErrNotExist)) return gone;
  return sys::Ok();
}

}  // namespace fenlo::ledger

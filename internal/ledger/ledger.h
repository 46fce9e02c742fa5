#pragma once
// The ledger is the agent's record of every change it makes to the machine
// outside its own folders, kept as dpkg keeps its conffiles: a file written
// for other software with a digest of what was written and what was there
// before (nothing, or a kept copy of the original), a unit enabled, started
// or masked, a key added to a keyring, a text added to a shared file, a
// package installed. It is the one way such changes are made, so that
// `fenlo leave` can undo exactly them, newest first, and touch nothing else.
//
// Each change is recorded before it is made (its entry marked pending) and
// confirmed after, so a kill in between leaves an entry that both the next
// writer and leave understand: a pending file entry names the bytes that
// may be on disk, and either version counts as the agent's. The record is
// replaced atomically (0600) under a lock of its own, so the daemon and
// `fenlo join` may record at the same time.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/context.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/host.h"
#include "internal/sys/result.h"
#include "internal/sys/services.h"

namespace fenlo::ledger {

inline constexpr const char* RecordPath = "/var/lib/fenlo/owned.json";
// Copies of the originals the agent replaced, only root may read them.
inline constexpr const char* OriginalsDir = "/var/lib/fenlo/originals";

enum class Kind {
  kFile,         // Target: a path; Written: SHA-256 of the bytes written
  kAnchor,       // as kFile, in the trust store's anchor folder: its removal owes a refresh
  kLink,         // Target: a path another program turns into a link; Written: where it leads
  kUnitEnabled,  // Target: a unit
  kUnitStarted,
  kUnitMasked,
  kKey,          // Target: a key's fingerprint; Written: the keyring ("pacman")
  kSection,      // Target: a shared file; Written: the exact text added to it
  kPackage,      // Target: a package; Written: its package manager
};

struct Entry {
  Kind kind = Kind::kFile;
  std::string Target;
  std::string Written;
  // A change begun and not confirmed: for a file, the digest of the bytes
  // being written; for the other kinds, "begun".
  std::string Pending;
  // What a file or link replaced: a kept copy of a file (KeptCopy, with its
  // mode and owner) or a link's target (KeptLink); both empty when there was
  // nothing at the path.
  std::string KeptCopy;
  std::string KeptLink;
  mode_t KeptMode = 0644;
  uid_t KeptUID = 0;
  gid_t KeptGID = 0;
  // Non-empty: the change stays when the agent leaves, and this says why
  // ("with the package alloy").
  std::string Stays;

  static Entry Of(Kind kind, std::string target) {
    Entry e;
    e.kind = kind;
    e.Target = std::move(target);
    return e;
  }
  [[nodiscard]] bool Same(const Entry& other) const { return kind == other.kind && Target == other.Target; }
};

// SHA-256 of data, lower-case hex.
std::string Digest(std::string_view data);

// How WriteFile writes.
struct FileOptions {
  mode_t mode = 0644;  // set exactly, whatever the umask
  sys::Parents parents = sys::Parents::kMustExist;
  Kind kind = Kind::kFile;  // or kAnchor
  std::string stays{};      // Entry::Stays
};

// What undoing an entry came to.
struct Undone {
  enum class Outcome {
    kDone,     // the change was undone
    kNothing,  // nothing of it was left to undo
    kLeft,     // someone changed it since; left in place
    kStays,    // it stays by design (Entry::Stays, a package)
  };
  Outcome outcome = Outcome::kNothing;
  std::string detail;  // one line: "removed /etc/nebula/host.key"
};

class Ledger {
 public:
  explicit Ledger(const sys::Host& host, std::string recordPath = RecordPath,
                  std::string originalsDir = OriginalsDir);

  // The record, oldest first; none when there is no record yet.
  sys::Result<std::vector<Entry>> Entries();
  // Whether the record exists at all (a machine enrolled by an earlier
  // version has none).
  bool Exists();

  // Replaces the file at path whole with data, recorded: on its first write
  // a file already there is kept as a copy (a link as its target), to be
  // put back when the agent leaves.
  sys::Status WriteFile(const std::string& path, std::string_view data, const FileOptions& options);

  // Records that another program will turn path into a link to target
  // (systemd's stub resolver), keeping what is there now, unless it already
  // leads there or is recorded.
  sys::Status KeepBeforeLink(const std::string& path, const std::string& target);

  // Makes sure the unit is enabled (and with now, running) through
  // `systemctl enable [--now]`, recording only what changes: enabled when it
  // was not, started when it was not running. Nothing runs when both hold.
  sys::Status EnableUnit(const sys::Context& ctx, const std::string& unit, sys::Now now);
  // `systemctl mask`, recorded when the unit was not masked already.
  sys::Status MaskUnit(const sys::Context& ctx, const std::string& unit);

  // Any other change: entry is recorded as begun, make runs, and a success
  // confirms it. After a failure a new entry is forgotten again (kForget,
  // for a make that changes nothing when it fails) or stays begun (kKeep,
  // for one that may have done part of its work).
  enum class OnFailure { kForget, kKeep };
  sys::Status Change(const Entry& entry, const std::function<sys::Status()>& make,
                     OnFailure onFailure = OnFailure::kKeep);

  // Writes an empty record when there is none, so that adoption runs once.
  sys::Status Create();

  // Adds a confirmed entry for a change made before there was a record (a
  // machine enrolled by an earlier version), unless one is recorded.
  sys::Status Adopt(const Entry& entry);

  // Undoes one entry: a file is removed, or its original put back, only
  // while its bytes are what the agent wrote; a link likewise while it leads
  // where it was recorded to; units are stopped, disabled or unmasked; a key
  // is deleted from its keyring. Sections are the shared file's owner's to
  // take out. The entry stays recorded until Forget.
  sys::Result<Undone> Undo(const sys::Context& ctx, const Entry& entry);

  // Drops an entry once it has been undone, and its kept copy with it,
  // unless the original stays kept (keepCopy: the file was changed by
  // someone else and the copy may still be wanted).
  enum class Copy { kRemove, kKeep };
  sys::Status Forget(const Entry& entry, Copy copy = Copy::kRemove);

 private:
  // Runs edit on the record under its lock and saves it.
  sys::Status update(const std::function<sys::Status(std::vector<Entry>&)>& edit);
  sys::Result<Entry> keepOriginal(const std::string& path, Entry entry);
  sys::Result<Undone> undoFile(const Entry& entry);
  sys::Result<Undone> undoLink(const Entry& entry);
  sys::Result<Undone> undoUnit(const sys::Context& ctx, const Entry& entry);
  sys::Result<Undone> undoKey(const sys::Context& ctx, const Entry& entry);
  // Puts the original of entry back at its path (or removes the path when
  // there was none).
  sys::Status putBack(const Entry& entry);

  const sys::Host& host_;
  sys::Services services_;
  std::string recordPath_;
  std::string originalsDir_;
};

}  // namespace fenlo::ledger

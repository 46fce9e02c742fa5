#pragma once
// FileSystem: the one seam through which modules read and write files.
//
// RealFileSystem turns errno into Error values ("open /path: No such file or
// directory", kind ErrNotExist); tests use the recording in-memory fake of
// tests/support instead. Modes apply when a file is created and are subject
// to the process's umask, as with open(2), except for AtomicReplace, whose
// files get exactly the mode asked for: other software reads them, and
// root's umask of 077 would lock it out.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/path.h"
#include "internal/sys/result.h"

namespace fenlo::sys {

struct FileInfo {
  mode_t mode = 0;  // type and permission bits, as in st_mode
  int64_t size = 0;
  uid_t owner = 0;
  gid_t group = 0;
  [[nodiscard]] bool IsDir() const;
};

// kSync flushes a written file to stable storage before it is renamed into
// place, and the directory after, so that a power cut leaves the old or the
// new file and never an empty one.
enum class Durability { kNoSync, kSync };

// What AtomicReplace does with the mode and the parent directory.
enum class ModeRule {
  kSet,   // the new file gets exactly `mode`, whatever the umask
  kKeep,  // a file already at the path keeps its permission bits; `mode` for a new one
};
enum class Parents { kMustExist, kCreate };
// What AtomicReplace does with a symbolic link at the path.
enum class Links {
  kReplace,  // the link itself is replaced by the new file
  kFollow,   // the file it leads to is replaced, beside itself, and the link stays
};

struct ReplaceOptions {
  mode_t mode = 0644;
  ModeRule modeRule = ModeRule::kSet;  // kKeep keeps the owner and group too
  Parents parents = Parents::kMustExist;
  Links links = Links::kReplace;
};

// An advisory lock held until the object is destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// What FileSystem::ReadFile reads at most; a caller that needs more names
// its own cap.
inline constexpr size_t kReadLimit = size_t{1} << 20;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The content of a regular file of at most maxBytes, for files anyone may
  // have put in place: opening never waits (a FIFO would wait for a
  // writer), anything but a regular file (a FIFO, /dev/zero, a directory)
  // fails with ErrNotRegular and a longer file with ErrTooLarge, found on
  // what is read, so nothing past the cap is ever held. Symbolic links are
  // followed (resolv.conf is one).
  virtual Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes) = 0;
  // Whatever path is, read to its end and waiting for it, up to maxBytes:
  // only for what the user names on the command line as a stream (standard
  // input, a pipe), never for a file another user or tool may have put in
  // place.
  virtual Result<std::string> ReadStream(const std::string& path, size_t maxBytes) = 0;
  // Creates or truncates path in place.
  virtual Status WriteFile(const std::string& path, std::string_view data, mode_t mode) = 0;
  // The one way to replace a file whole: data goes to a new temporary file
  // of this writer's own beside path ("path.tmp" and random digits, created
  // exclusively, so concurrent writers never touch each other's), is
  // flushed, renamed over path, and the directory is flushed; readers see
  // the old or the new content, and a power cut leaves one of them. The
  // temporary file is removed on any failure. A symbolic link at path is
  // itself replaced by the new file, unless options.links says to follow it.
  virtual Status AtomicReplace(const std::string& path, std::string_view data, const ReplaceOptions& options) = 0;
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Creates path and every missing parent with mode 0755.
  virtual Status MkdirAll(const std::string& path) = 0;
  // A directory only this process's user can enter: path is created 0700
  // (its missing parents 0755), or, when it exists, must be a directory of
  // this user, not a link, and is set to 0700. Errors "private dir PATH: ...".
  virtual Status MakePrivateDir(const std::string& path) = 0;
  // Removes a file or an empty directory.
  virtual Status Remove(const std::string& path) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // The names in a directory (no "." or ".."), sorted.
  virtual Result<std::vector<std::string>> List(const std::string& dir) = 0;
  virtual Status Chown(const std::string& path, uid_t uid, gid_t gid) = 0;
  // What the symbolic link at path points to; a path that is not a link
  // fails with ErrNotLink, a missing one with ErrNotExist.
  virtual Result<std::string> ReadLink(const std::string& path) = 0;
  // Puts a symbolic link to target at path in one step (a new link renamed
  // over whatever was there).
  virtual Status Symlink(const std::string& target, const std::string& path) = 0;
  // Creates a new file in dir whose name is pattern with its "*" replaced by
  // random digits, exclusively (an existing name, link included, is never
  // reused), writes data and returns the path. The file is removed again if
  // the write fails.
  virtual Result<std::string> CreateTemp(const std::string& dir, std::string_view pattern, std::string_view data,
                                         mode_t mode, Durability durability) = 0;
  // Flushes a directory's entries (a rename in it) to stable storage.
  virtual Status SyncDir(const std::string& dir) = 0;
  // An exclusive advisory lock on the file at path (created 0600 when
  // missing), waiting up to `wait` for another holder to let go; then
  // "lock PATH: held by another process" (kind ErrLocked).
  virtual Result<std::unique_ptr<FileLock>> Lock(const std::string& path, std::chrono::milliseconds wait) = 0;

  // Shorthands over the operations above.
  // Every file the agent reads is one of these unless it says otherwise: a
  // regular file of at most kReadLimit, never waited for.
  Result<std::string> ReadFile(const std::string& path) { return ReadRegularFile(path, kReadLimit); }
  Result<std::string> CreateTemp(const std::string& dir, std::string_view pattern, std::string_view data,
                                 mode_t mode) {
    return CreateTemp(dir, pattern, data, mode, Durability::kNoSync);
  }
  Status AtomicReplace(const std::string& path, std::string_view data, mode_t mode) {
    return AtomicReplace(path, data, ReplaceOptions{.mode = mode});
  }
  bool Exists(const std::string& path) { return Stat(path).has_value(); }
};

class RealFileSystem final : public FileSystem {
 public:
  using FileSystem::AtomicReplace;
  Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes) override;
  Result<std::string> ReadStream(const std::string& path, size_t maxBytes) override;
  Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override;
  Status AtomicReplace(const std::string& path, std::string_view data, const ReplaceOptions& options) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Status MkdirAll(const std::string& path) override;
  Status MakePrivateDir(const std::string& path) override;
  Status Remove(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Result<std::vector<std::string>> List(const std::string& dir) override;
  Status Chown(const std::string& path, uid_t uid, gid_t gid) override;
  Result<std::string> ReadLink(const std::string& path) override;
  Status Symlink(const std::string& target, const std::string& path) override;
  using FileSystem::CreateTemp;
  Result<std::string> CreateTemp(const std::string& dir, std::string_view pattern, std::string_view data,
                                 mode_t mode, Durability durability) override;
  Status SyncDir(const std::string& dir) override;
  Result<std::unique_ptr<FileLock>> Lock(const std::string& path, std::chrono::milliseconds wait) override;
};

inline const ErrorKind ErrLocked{"locked by another process"};
inline const ErrorKind ErrNotRegular{"not a regular file"};
inline const ErrorKind ErrTooLarge{"file too large"};
inline const ErrorKind ErrNotLink{"not a symbolic link"};

// The errors of ReadRegularFile, shared with its fake:
// "read PATH: not a regular file", "read PATH: larger than 1 MiB" (the cap
// in MiB or KiB when it is a whole number of them, else in bytes).
Error NotRegularError(const std::string& path);
Error TooLargeError(const std::string& path, size_t maxBytes);

}  // namespace fenlo::sys

#include "internal/sys/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>

#include "internal/sys/syscalls.h"

namespace fenlo::sys {

namespace {

// The contents of a new temporary file, flushed when asked, and closed.
Status fillTemp(FD& fd, std::string_view data, Durability durability, const std::string& path) {
  TRY(WriteAll(fd, data, path));
  if (durability == Durability::kSync) TRY(Fsync(fd, path));
  return fd.Close(path);
}

}  // namespace

bool FileInfo::IsDir() const { return S_ISDIR(mode); }

Error NotRegularError(const std::string& path) { return Error("read " + path + ": not a regular file", ErrNotRegular); }

Error TooLargeError(const std::string& path, size_t maxBytes) {
  std::string cap = std::to_string(maxBytes) + " bytes";
  if (maxBytes >= (1 << 20) && maxBytes % (1 << 20) == 0) {
    cap = std::to_string(maxBytes >> 20) + " MiB";
  } else if (maxBytes >= (1 << 10) && maxBytes % (1 << 10) == 0) {
    cap = std::to_string(maxBytes >> 10) + " KiB";
  }
  return Error("read " + path + ": larger than " + cap, ErrTooLarge);
}

namespace {

// Reads to the end, failing as soon as more than maxBytes came, so a
// device or a file that grows while it is read never fills the memory.
Result<std::string> readCapped(const FD& fd, const std::string& path, size_t maxBytes) {
  std::string out;
  std::array<char, 16384> buf{};
  for (;;) {
    const size_t want = std::min(buf.size(), maxBytes - out.size() + 1);
    const size_t n = TRY(Read(fd, std::span(buf.data(), want), path));
    if (n == 0) return out;
    out.append(buf.data(), n);
    if (out.size() > maxBytes) return TooLargeError(path, maxBytes);
  }
}

}  // namespace

Result<std::string> RealFileSystem::ReadRegularFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK so that a FIFO opens at once instead of waiting for a
  // writer; it changes nothing for the regular files that are read.
  const FD fd = TRY(Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const struct stat st = TRY(Fstat(fd, path));
  if (!S_ISREG(st.st_mode)) return NotRegularError(path);
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return TooLargeError(path, maxBytes);
  // The size is checked again on what is read: sysfs gives every attribute
  // a size of 4096, and a file may grow while it is read.
  return readCapped(fd, path, maxBytes);
}

Result<std::string> RealFileSystem::ReadStream(const std::string& path, size_t maxBytes) {
  const FD fd = TRY(Open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
  return readCapped(fd, path, maxBytes);
}

Status RealFileSystem::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  FD fd = TRY(Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  TRY(WriteAll(fd, data, path));
  return fd.Close(path);
}

Status RealFileSystem::MkdirAll(const std::string& path) {
  namespace fs = std::filesystem;
  // Down from the first element, so an error names the element that is in
  // the way or could not be made.
  fs::path prefix;
  for (const fs::path& element : fs::path(path)) {
    if (element.empty()) continue;  // what a trailing separator leaves
    prefix /= element;
    std::error_code ec;
    const fs::file_status st = fs::status(prefix, ec);
    if (fs::is_directory(st)) continue;
    if (fs::exists(st)) return Error::FromErrno("mkdir", prefix.native(), ENOTDIR);
    // mkdir(2) itself, because create_directory asks for 0777 and the
    // directories made here are 0755 whatever the umask lets through.
    if (Status made = Mkdir(prefix.native(), 0755); !made && !made.error().Is(ErrExist)) return made;
  }
  return Ok();
}

Status RealFileSystem::MakePrivateDir(const std::string& path) {
  TRY(MkdirAll(Dir(path)).wrap_error("private dir " + path));
  if (Status made = Mkdir(path, 0700); !made && !made.error().Is(ErrExist)) {
    return std::move(made).wrap_error("private dir");
  }
  // Checked and set on the directory opened without following a link, so
  // what is checked is what is used.
  const FD fd = TRY(Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC).wrap_error("private dir"));
  const struct stat st = TRY(Fstat(fd, path).wrap_error("private dir"));
  if (st.st_uid != Geteuid()) return Error("private dir " + path + ": owned by another user", ErrPermission);
  if ((st.st_mode & 07777) != 0700) TRY(Fchmod(fd, 0700, path).wrap_error("private dir"));
  return Ok();
}

Status RealFileSystem::AtomicReplace(const std::string& given, std::string_view data, const ReplaceOptions& options) {
  std::string path = given;
  if (options.links == Links::kFollow) {
    // The file a link leads to is the one to replace; a path that does not
    // resolve (nothing there yet) is written as it is.
    if (char* real = ::realpath(given.c_str(), nullptr); real != nullptr) {
      path = real;
      ::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's buffer
    }
  }
  const std::string dir = Dir(path);
  if (options.parents == Parents::kCreate) TRY(MkdirAll(dir));
  std::optional<struct stat> kept;
  if (options.modeRule == ModeRule::kKeep) {
    if (Result<struct stat> st = sys::Stat(path)) kept = *st;
  }
  const std::string tmp = TRY(CreateTemp(dir, Base(path) + ".tmp*", data, options.mode, Durability::kSync));
  Status st = Ok();
  // The kept mode is set exactly: the umask already had its say when the
  // original file was made. Owner first, since chown may clear set-id bits.
  if (kept && (kept->st_uid != Geteuid() || kept->st_gid != Getegid())) st = sys::Chown(tmp, kept->st_uid, kept->st_gid);
  // A new mode is set exactly too: the umask must not lock other software
  // out of a file written for it.
  const mode_t mode = kept ? (kept->st_mode & 07777) : (options.mode & 07777);
  if (st) st = Chmod(tmp, mode);
  if (st) st = sys::Rename(tmp, path);
  if (!st) {
    (void)Unlink(tmp);
    return st;
  }
  return SyncDir(dir);
}

Status RealFileSystem::SyncDir(const std::string& dir) {
  const FD fd = TRY(Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return Fsync(fd, dir);
}

namespace {

class flockHandle final : public FileLock {
 public:
  explicit flockHandle(FD fd) : fd_(std::move(fd)) {}

 private:
  FD fd_;  // closing it lets go of the lock
};

}  // namespace

Result<std::unique_ptr<FileLock>> RealFileSystem::Lock(const std::string& path, std::chrono::milliseconds wait) {
  FD fd = TRY(Open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // Polled rather than blocking so the wait stays bounded; it only spins
  // while another writer holds the lock, which is brief.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!TRY(TryLock(fd, path))) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("lock " + path + ": held by another process", ErrLocked);
    }
    Nanosleep(std::chrono::milliseconds(20));
  }
  return std::unique_ptr<FileLock>(std::make_unique<flockHandle>(std::move(fd)));
}

Result<FileInfo> RealFileSystem::Stat(const std::string& path) {
  const struct stat st = TRY(sys::Stat(path));
  return FileInfo{st.st_mode, static_cast<int64_t>(st.st_size), st.st_uid, st.st_gid};
}

Status RealFileSystem::Remove(const std::string& path) {
  Status removed = Unlink(path);
  if (!removed && removed.error().errnum() == EISDIR) removed = Rmdir(path);
  if (!removed) return Error::FromErrno("remove", path, removed.error().errnum());
  return Ok();
}

Status RealFileSystem::Rename(const std::string& from, const std::string& to) { return sys::Rename(from, to); }

Result<std::vector<std::string>> RealFileSystem::List(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error::FromErrno("open", dir, ec.value());
  std::vector<std::string> names;
  // The iterator leaves out "." and "..".
  for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename());
  if (ec) return Error::FromErrno("readdir", dir, ec.value());
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> RealFileSystem::ReadLink(const std::string& path) {
  Result<std::string> target = Readlink(path);
  if (!target && target.error().errnum() == EINVAL) return Error("readlink " + path + ": not a symbolic link", ErrNotLink);
  return target;
}

Status RealFileSystem::Symlink(const std::string& target, const std::string& path) {
  // A new link beside path, renamed over it, so path is never missing.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t random = TRY(Getrandom());
    const std::string tmp = path + ".tmp" + std::to_string(random % 10000000000ULL);
    if (Status linked = sys::Symlink(target, tmp); !linked) {
      if (linked.error().Is(ErrExist)) continue;
      return linked;
    }
    if (Status renamed = sys::Rename(tmp, path); !renamed) {
      (void)Unlink(tmp);
      return renamed;
    }
    return SyncDir(Dir(path));
  }
  return Error::FromErrno("symlink", path, EEXIST);
}

Status RealFileSystem::Chown(const std::string& path, uid_t uid, gid_t gid) { return sys::Chown(path, uid, gid); }

Result<std::string> RealFileSystem::CreateTemp(const std::string& dir, std::string_view pattern,
                                               std::string_view data, mode_t mode, Durability durability) {
  const size_t star = pattern.find('*');
  const std::string_view prefix = pattern.substr(0, star);
  const std::string_view suffix = star == std::string_view::npos ? "" : pattern.substr(star + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t random = TRY(Getrandom());
    const std::string path = JoinPath(dir, std::string(prefix) + std::to_string(random % 10000000000ULL) + std::string(suffix));
    Result<FD> fd = Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (!fd && fd.error().Is(ErrExist)) continue;
    if (!fd) return std::move(fd).error();
    if (Status st = fillTemp(*fd, data, durability, path); !st) {
      (void)Unlink(path);
      return st.error();
    }
    return path;
  }
  return Error::FromErrno("open", JoinPath(dir, std::string(pattern)), EEXIST);
}

}  // namespace fenlo::sys

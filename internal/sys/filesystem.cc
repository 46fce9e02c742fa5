#include "internal/sys/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

namespace fenlo::sys {
namespace {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

bool FileInfo::IsDir() const { return S_ISDIR(mode); }

Result<std::string> RealFileSystem::ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::FromErrno("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status RealFileSystem::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  Status written = writeAll(fd, data, path);
  if (::close(fd) != 0 && written) return Error::FromErrno("close", path, errno);
  return written;
}

Status RealFileSystem::MkdirAll(const std::string& path) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno("mkdir", path, ENOTDIR);
  }
  std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") TRY(MkdirAll(parent));
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Error::FromErrno("mkdir", path, errno);
  return Ok();
}

Status RealFileSystem::AtomicReplace(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  const std::string dir = Dir(path);
  if (options.parents == Parents::kCreate) TRY(MkdirAll(dir));
  std::optional<mode_t> kept;
  if (struct stat st {}; options.modeRule == ModeRule::kKeep && ::stat(path.c_str(), &st) == 0) {
    kept = st.st_mode & 07777;
  }
  const std::string tmp = TRY(CreateTemp(dir, Base(path) + ".tmp*", data, options.mode, Durability::kSync));
  Status st = Ok();
  // The kept mode is set exactly: the umask already had its say when the
  // original file was made.
  if (kept && ::chmod(tmp.c_str(), *kept) != 0) st = Error::FromErrno("chmod", tmp, errno);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Error::FromErrno("rename " + tmp, path, errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return SyncDir(dir);
}

Status RealFileSystem::SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", dir, errno);
  Status st = ::fsync(fd) == 0 ? Ok() : Error::FromErrno("sync", dir, errno);
  ::close(fd);
  return st;
}

namespace {

class flockHandle final : public FileLock {
 public:
  explicit flockHandle(int fd) : fd_(fd) {}
  ~flockHandle() override { ::close(fd_); }  // closing lets go of the lock
  flockHandle(const flockHandle&) = delete;
  flockHandle& operator=(const flockHandle&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<FileLock>> RealFileSystem::Lock(const std::string& path, std::chrono::milliseconds wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  // Polled rather than blocking so the wait stays bounded; it only spins
  // while another writer holds the lock, which is brief.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<FileLock>(std::make_unique<flockHandle>(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return Error::FromErrno("lock", path, err);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return Error("lock " + path + ": held by another process", ErrLocked);
    }
    ::usleep(20000);
  }
}

Result<FileInfo> RealFileSystem::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat", path, errno);
  return FileInfo{st.st_mode, static_cast<int64_t>(st.st_size)};
}

Status RealFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  if (errno == EISDIR && ::rmdir(path.c_str()) == 0) return Ok();
  return Error::FromErrno("remove", path, errno);
}

Status RealFileSystem::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::FromErrno("rename " + from, to, errno);
  return Ok();
}

Result<std::vector<std::string>> RealFileSystem::List(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::FromErrno("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Error::FromErrno("readdir", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

Status RealFileSystem::Chown(const std::string& path, uid_t uid, gid_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) return Error::FromErrno("chown", path, errno);
  return Ok();
}

Result<std::string> RealFileSystem::CreateTemp(const std::string& dir, std::string_view pattern,
                                               std::string_view data, mode_t mode, Durability durability) {
  const size_t star = pattern.find('*');
  const std::string_view prefix = pattern.substr(0, star);
  const std::string_view suffix = star == std::string_view::npos ? "" : pattern.substr(star + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) return Error::FromErrno("getrandom", dir, errno);
    const std::string path = JoinPath(dir, std::string(prefix) + std::to_string(random % 10000000000ULL) + std::string(suffix));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Error::FromErrno("open", path, errno);
    }
    Status st = writeAll(fd, data, path);
    if (st && durability == Durability::kSync && ::fsync(fd) != 0) st = Error::FromErrno("sync", path, errno);
    if (::close(fd) != 0 && st) st = Error::FromErrno("close", path, errno);
    if (!st) {
      ::unlink(path.c_str());
      return std::move(st).error();
    }
    return path;
  }
  return Error::FromErrno("open", JoinPath(dir, std::string(pattern)), EEXIST);
}

}  // namespace fenlo::sys

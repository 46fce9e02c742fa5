/*
 * Reads and writes whole files through POSIX calls, reporting failures as Errors that name the
 * operation and the path. Both writers push their bytes through writeAll: one truncates the target
 * in place, the other fills a ".tmp" sibling and renames it over the target, so a reader opening
 * the path gets the old or the new content. The path helpers at the end work on text alone, and
 * MkdirAll relies on Dir to climb to the parents.
 */
#include "internal/sys/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace fenlo::sys {
namespace {

// write may take only part of the data, so the view shrinks by n until it is empty; empty data
// makes no call at all.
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

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read's error is saved first.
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

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  Status written = writeAll(fd, data, path);
  // A close error counts only after a good write, so the first failure is the one reported.
  if (::close(fd) != 0 && written) return Error::FromErrno("close", path, errno);
  return written;
}

Status MkdirAll(const std::string& path) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno("mkdir", path, ENOTDIR);
  }
  std::string parent = Dir(path);
  // For "a/b" this makes "a" first and stops there, since Dir("a") is ".".
  if (parent != path && parent != "." && parent != "/") TRY(MkdirAll(parent));
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Error::FromErrno("mkdir", path, errno);
  return Ok();
}

Status AtomicReplace(const std::string& path, std::string_view data, mode_t mode, Durability durability) {
  const std::string tmp = path + ".tmp";
  // O_EXCL below would fail on a leftover, and reusing one would keep its old mode.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Error::FromErrno("remove", tmp, errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno("open", tmp, errno);
  Status st = writeAll(fd, data, tmp);
  // Flushed before the rename, so the final name does not lead to unflushed data.
  if (st && durability == Durability::kSync && ::fsync(fd) != 0) st = Error::FromErrno("sync", tmp, errno);
  if (::close(fd) != 0 && st) st = Error::FromErrno("close", tmp, errno);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Error::FromErrno("rename " + tmp, path, errno);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat", path, errno);
  return st;
}

bool FileExists(const std::string& path) { return Stat(path).has_value(); }

std::string Dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // "/a//b" has its last slash at 3; end backs up to 2, giving "/a".
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  return path.substr(0, end);
}

// A dir of "/" is stripped to nothing, so joining "b" gives "/b", not "//b".
std::string JoinPath(std::string_view dir, std::string_view name) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

}  // namespace fenlo::sys

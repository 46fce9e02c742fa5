#include "internal/sys/logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/sys/error.h"

namespace fenlo::sys {

std::string ServiceLogsDirectory() {
  const char* dirs = std::getenv("LOGS_DIRECTORY");
  if (dirs == nullptr) return "";
  const std::string_view all(dirs);
  return std::string(all.substr(0, all.find(':')));
}

Status AppendToFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  // One write per record: with O_APPEND it lands whole at the end even
  // when another writer appends too.
  const ssize_t n = ::write(fd, data.data(), data.size());
  const int err = errno;
  ::close(fd);
  if (n < 0) return Error::FromErrno("write", path, err);
  if (static_cast<size_t>(n) != data.size()) return Error("write " + path + ": short write");
  return Ok();
}

}  // namespace fenlo::sys

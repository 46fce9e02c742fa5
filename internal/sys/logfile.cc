#include "internal/sys/logfile.h"

#include <fcntl.h>

#include <cstdlib>

#include "internal/sys/error.h"
#include "internal/sys/syscalls.h"

namespace fenlo::sys {

std::string ServiceLogsDirectory(const Environment& env) {
  const std::string all = env.Value("LOGS_DIRECTORY");
  return all.substr(0, all.find(':'));
}

Status AppendToFile(const std::string& path, std::string_view data) {
  const FD fd = TRY(Open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  // One write per record: with O_APPEND it lands whole at the end even
  // when another writer appends too.
  if (TRY(Write(fd, data, path)) != data.size()) return Error("write " + path + ": short write");
  return Ok();
}

}  // namespace fenlo::sys

#include "internal/sys/fd.h"

#include <unistd.h>

#include <cerrno>

namespace fenlo::sys {

Status FD::Close(std::string_view name) {
  if (fd_ < 0) return Ok();
  // Linux frees the descriptor even when close fails, so it is never retried.
  const int rc = ::close(Release());
  if (rc != 0) return Error::FromErrno("close", name, errno);
  return Ok();
}

void FD::Reset() {
  if (fd_ >= 0) ::close(Release());
}

}  // namespace fenlo::sys

#include "internal/sys/names.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace fenlo::sys {

Result<std::string> RealNameService::Hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) return Error::FromErrno("gethostname", "", errno);
  if (name[0] == '\0') return Error("gethostname: empty host name");
  return std::string(name);
}

}  // namespace fenlo::sys

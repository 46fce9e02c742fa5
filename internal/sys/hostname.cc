/*
 * An error from Gethostname returns early through TRY; an empty name becomes one here.
 */
#include "internal/sys/names.h"

#include "internal/sys/syscalls.h"

namespace fenlo::sys {

Result<std::string> RealNameService::Hostname() {
  std::string name = TRY(Gethostname());
  if (name.empty()) return Error("gethostname: empty host name");
  return name;
}

}  // namespace fenlo::sys

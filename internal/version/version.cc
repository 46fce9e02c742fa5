/*
 * Renders the fields of Build() as one line of text, with os and arch joined by a slash.
 */
#include "internal/version/version.h"

#include <fmt/format.h>

namespace fenlo::version {

std::string String() {
  const BuildInfo& b = Build();
  return fmt::format("fenlo {} (commit {}, built {}, {}/{}, {})", b.version, b.commit, b.time, b.os, b.arch,
                     b.compiler);
}

}  // namespace fenlo::version

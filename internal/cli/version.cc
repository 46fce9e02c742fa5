/*
 * Prints the build information, or with --short the bare version string.
 */
#include "internal/cli/version.h"

#include <ostream>

#include "internal/version/version.h"

namespace fenlo::cli {

Command newVersionCmd() {
  Command cmd = newCommand("version", "Print the agent version and build info");
  // Shared with cmd.run, because the parser fills it only after this function has returned.
  auto shortOnly = std::make_shared<bool>(false);
  cmd.app->add_flag("--short", *shortOnly, "print just the version string");
  ignorePositionals(cmd);
  cmd.run = [shortOnly](const Invocation& io) -> sys::Status {
    if (*shortOnly) {
      io.out << version::Build().version << "\n";
    } else {
      io.out << version::String() << "\n";
    }
    return sys::Ok();
  };
  return cmd;
}

}  // namespace fenlo::cli

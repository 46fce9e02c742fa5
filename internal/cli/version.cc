#include "internal/cli/version.h"

#include <fmt/format.h>

#include "internal/version/version.h"

namespace fenlo::cli {

Command newVersionCmd() {
  Command cmd = newCommand("version", "Print the agent version and build info");
  auto shortOnly = std::make_shared<bool>(false);
  cmd.app->add_flag("--short", *shortOnly, "print just the version string");
  ignorePositionals(cmd);
  cmd.run = [shortOnly]() -> sys::Status {
    if (*shortOnly) {
      fmt::print("{}\n", version::Build().version);
    } else {
      fmt::print("{}\n", version::String());
    }
    return sys::Ok();
  };
  return cmd;
}

}  // namespace fenlo::cli

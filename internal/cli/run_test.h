#pragma once
// Runs one command as `fenlo NAME ARGS...` under a bare root, through
// Execute, with its output and errors kept: the fixture the command tests
// share.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/cli/command.h"
#include "internal/cli/root.h"

namespace fenlo::cli {

struct cmdRun {
  int code = 0;
  std::string out;
  std::string err;
};

inline cmdRun runCommand(Command cmd, std::vector<std::string> args,
                         const sys::Context& ctx = sys::Context::Background(), std::istream* terminal = nullptr) {
  Command root = newCommand("fenlo", "test root");
  args.insert(args.begin(), {"fenlo", cmd.app->get_name()});
  root.app->add_subcommand(cmd.app);
  root.children.push_back(std::move(cmd));
  std::ostringstream out, err;
  cmdRun run;
  run.code = Execute(root, args, {ctx, out, err, terminal});
  run.out = out.str();
  run.err = err.str();
  return run;
}

}  // namespace fenlo::cli
